// The generic library: directory listings (over one directory, or over the directories an
// environment variable names), local calendar time, and per-thread error contexts.
#ifndef ORVANE_PLATFORM_GEN_H
#define ORVANE_PLATFORM_GEN_H

#include <stddef.h>

struct Gen_Dir;

// Opens a listing. `name` is either an environment variable naming one directory or several
// separated by ':' (used when such a variable is set), or a directory path. `mode` 'R' lists
// regular files only; any other mode lists every entry but "." and "..".
// Returns 0, 6 for a bad argument, 8 when no directory can be opened.
int Gen_OpenDir(const char* name, char mode, Gen_Dir** dir);

// Writes the next entry's name (cut to `size` - 1 bytes). Returns 0, or 5 after the last.
int Gen_ReadDir(Gen_Dir* dir, char* name, size_t size);

// Writes the directory holding the entry last read (empty before the first). Returns 0,
// or 7 when it does not fit.
int Gen_DirEntryInfo(Gen_Dir* dir, char* directory, size_t size);

// Closes and frees a listing. Returns 0.
int Gen_CloseDir(Gen_Dir* dir);

// Local calendar fields of a moment.
struct Gen_Time {
  int year;    // e.g. 2007
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60
  int millis;  // 0 to 999
};

// Fills `t` with the current local time. Safe from any thread. Returns 0.
int Gen_LocalTime(Gen_Time* t);

// The offset from UTC, in seconds east, of the local time `t` names (its millis ignored), as
// the local time zone rules have it on that date. 0, or 6 for fields that name no time.
// Safe from any thread.
int Gen_LocalOffset(const Gen_Time* t, long* offsetSeconds);

// Per-thread error context: the last error a thread recorded.
struct Gen_ErrorContext {
  int code;          // 0: none
  char text[256];    // what failed
};

// The calling thread's context, created empty on first use (lives as long as the thread).
Gen_ErrorContext* Gen_CreateErrorContext();

// Records an error in the calling thread's context.
void Gen_SetError(int code, const char* text);

#endif
