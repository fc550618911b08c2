// The trace facility: per-unit trace anchors with a cached class mask, formatted lines, entry
// and exit events and hex dumps, written to ORVANE_TRACE_FILE or stderr. Settings come from
// ORVANE_TRACE and may change at run time; every anchor re-reads them through Trace_Sync when
// the settings generation moves. All operations are safe from any thread.
#ifndef ORVANE_PLATFORM_TRACE_H
#define ORVANE_PLATFORM_TRACE_H

#include <stddef.h>

#include <atomic>

// Trace classes.
enum : unsigned {
  TRACE_DETAIL = 0x01,
  TRACE_DUMP = 0x04,
  TRACE_STATE = 0x10,
  TRACE_FLOW = 0x40,
  TRACE_ERROR = 0x80,
  TRACE_ALL = 0xff
};

// One per source unit (a static of the unit). `flags` caches the unit's class mask for the
// settings generation in `generation` (0: never synchronised).
struct Trace_Anchor {
  const char* unit;
  std::atomic<unsigned> flags;
  std::atomic<unsigned> generation;
};
#define TRACE_ANCHOR(unitName) {unitName, {0u}, {0u}}

// Returns the anchor's class mask, re-reading the settings when they changed since last time.
unsigned Trace_Sync(Trace_Anchor* anchor);

// True when class `cls` is on for the anchor's unit.
inline bool Trace_On(Trace_Anchor* anchor, unsigned cls) { return (Trace_Sync(anchor) & cls) != 0; }

enum Trace_EventKind { TRACE_ENTRY = 0, TRACE_EXIT = 1 };

// Entry or exit event of `function` (flow class). `rc` is shown on exit events.
void Trace_Event(Trace_Anchor* anchor, const char* function, Trace_EventKind kind, long rc);

// One formatted line of class `cls`, written only when that class is on.
void Trace_Printf(Trace_Anchor* anchor, unsigned cls, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Hex and character dump of `length` bytes under `label`, written only when `cls` is on.
void Trace_Dump(Trace_Anchor* anchor, unsigned cls, const char* label, const void* data,
                size_t length);

// Replaces the settings (same syntax as ORVANE_TRACE: a mask such as "0x90", class names such
// as "error,state", and per-unit items such as "kshreq=0xff" or "kshreq=flow|error").
// Returns 0, or 6 when an item is not understood (the settings are then left unchanged).
int Trace_Configure(const char* settings);

// Sends trace output to `path` (appended), or to stderr when path is null or empty.
// Returns 0, or 8 when the file cannot be opened (output stays where it was).
int Trace_SetFile(const char* path);

// Tags every line the calling thread writes from now on with `id` (shown as "req=ID" after the
// unit), until it is called again; null or "" removes the tag. The text is copied (at most 64
// characters). Used to find every line of one HTTP request from the id its client saw.
void Trace_SetRequestId(const char* id);

// Sets the thread's request tag for as long as it lives, and restores the one before.
class Trace_RequestTag {
 public:
  explicit Trace_RequestTag(const char* id);
  ~Trace_RequestTag();
  Trace_RequestTag(const Trace_RequestTag&) = delete;
  Trace_RequestTag& operator=(const Trace_RequestTag&) = delete;

 private:
  char previous_[65];
};

// Writes the entry event on construction and the exit event, with `rc`, on destruction.
class Trace_Scope {
 public:
  Trace_Scope(Trace_Anchor* anchor, const char* function);
  ~Trace_Scope();
  Trace_Scope(const Trace_Scope&) = delete;
  Trace_Scope& operator=(const Trace_Scope&) = delete;
  long rc = 0;  // shown on the exit event; set it before returning

 private:
  Trace_Anchor* anchor_;
  const char* function_;
  bool on_;
};

#endif
