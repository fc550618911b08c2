// Trace settings, their parsing, and the serialised writer of trace lines.
#include "platform/trace/trace.h"

#include <ctype.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>
#include <mutex>
#include <string>

namespace {

// Decides which trace lines are wanted and writes them one at a time to a file or stderr. A mask
// list is parsed into a global mask plus per-unit masks, taken from the environment on first need
// or from Trace_Configure. Trace_Sync copies a unit's mask into its anchor, so later checks need
// no lock until the generation number moves. Lines that pass the check go through writeLine, which
// escapes, stamps and prints them under stateMutex, the lock that also guards the settings and the
// output stream.
struct Settings {
  unsigned global = TRACE_ERROR;
  std::map<std::string, unsigned> perUnit;  // unit name (lower case) to mask
};

// State below is protected by stateMutex.
std::mutex stateMutex;
Settings settings;
bool loadedFromEnv = false;
FILE* out = nullptr;  // null: stderr
// True while `out` came from fopen here, so that Trace_SetFile knows it has a stream to close.
bool ownsOut = false;

// Stays 0 until the environment has been read, which forces the first Trace_Sync onto its locked
// path. Changed under stateMutex but read without it, hence atomic.
std::atomic<unsigned> generation{0};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A mask: a number ("0x90", "144") or class names joined by '|' or '+'. Returns false when
// a part is not understood.
bool parseMask(const std::string& text, unsigned* mask) {
  static const struct {
    const char* name;
    unsigned bits;
  } names[] = {{"detail", TRACE_DETAIL}, {"dump", TRACE_DUMP},  {"state", TRACE_STATE},
               {"flow", TRACE_FLOW},     {"error", TRACE_ERROR}, {"all", TRACE_ALL},
               {"none", 0},              {nullptr, 0}};
  unsigned m = 0;
  size_t pos = 0;
  // The test is <= so that a trailing separator still yields a last, empty part: "error|" is
  // refused, and so is an empty text.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("|+", pos);
    if (end == std::string::npos) end = text.size();
    std::string part = lower(text.substr(pos, end - pos));
    if (part.empty()) return false;
    if (isdigit(static_cast<unsigned char>(part[0]))) {
      char* stop = nullptr;
      // Base 0 accepts hex, decimal and octal: "0x90" and "144" both give 0x90, while "010" gives
      // 8.
      unsigned long v = strtoul(part.c_str(), &stop, 0);
      if (*stop != '\0' || v > 0xff) return false;
      m |= static_cast<unsigned>(v);
    } else {
      int i = 0;
      while (names[i].name != nullptr && part != names[i].name) i++;
      if (names[i].name == nullptr) return false;
      m |= names[i].bits;
    }
    pos = end + 1;
  }
  *mask = m;
  return true;
}

// Builds the outcome in a local and assigns it only on success, so a refused text leaves *result
// as it was. A unit's mask replaces the global one rather than adding to it: with
// "error,kshreq=flow" the unit kshreq gets 0x40 and its error lines are off.
bool parseSettings(const char* text, Settings* result) {
  Settings s;
  s.global = 0;
  bool anyGlobal = false;
  std::string all = text ? text : "";
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find_first_of(", \t;", pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    // Two separators in a row, as in "error, state", leave an empty item between them.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    unsigned mask = 0;
    if (eq == std::string::npos) {
      if (!parseMask(item, &mask)) return false;
      s.global |= mask;
      anyGlobal = true;
    } else {
      std::string unit = lower(item.substr(0, eq));
      if (unit.empty() || !parseMask(item.substr(eq + 1), &mask)) return false;
      s.perUnit[unit] = mask;
    }
  }
  // A text with per-unit items alone keeps errors on for the other units. An explicit "none" sets
  // anyGlobal, so there the mask stays 0.
  if (!anyGlobal) s.global = TRACE_ERROR;
  *result = s;
  return true;
}

// Called with stateMutex held.
void loadFromEnvLocked() {
  if (loadedFromEnv) return;
  // Set before parsing, so a bad value is reported once and not on each later call.
  loadedFromEnv = true;
  const char* env = getenv("ORVANE_TRACE");
  if (env != nullptr && *env != '\0' && !parseSettings(env, &settings)) {
    // Printed directly because writeLine would lock stateMutex, which the caller already holds.
    fprintf(stderr, "trace: ORVANE_TRACE=\"%s\" is not understood; tracing errors only. "
                    "Use a mask such as 0x90 or names such as error,state.\n", env);
  }
  const char* file = getenv("ORVANE_TRACE_FILE");
  if (file != nullptr && *file != '\0') {
    FILE* f = fopen(file, "a");
    if (f == nullptr) {
      fprintf(stderr, "trace: cannot open ORVANE_TRACE_FILE \"%s\"; tracing to stderr\n", file);
    } else {
      out = f;
      ownsOut = true;
    }
  }
  if (generation.load() == 0) generation.store(1);
}

// Control characters of a message are written escaped (\n, \r, \t, \\, \xNN), so that one
// trace call is one line and no message text can pass for a line of the trace's own.
std::string escapeControls(const char* text) {
  std::string escaped;
  for (const char* p = text; *p != '\0'; p++) {
    // Unsigned, so that bytes from 0x80 up (UTF-8 text) are not taken for control characters and
    // pass unchanged.
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '\\': escaped += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          escaped += hex;
        } else {
          escaped += static_cast<char>(c);
        }
    }
  }
  return escaped;
}

// The request the calling thread serves (Trace_SetRequestId); "" when none.
thread_local char requestTag[65] = "";

// Cuts the id at 64 characters and turns a space or other unprintable byte into '?', so "ab c"
// becomes "ab?c". Null gives an empty tag.
void setTag(const char* id) {
  size_t n = 0;
  // Only printable ASCII goes into a line's prefix (the id may come from a client).
  for (; id != nullptr && id[n] != '\0' && n < sizeof requestTag - 1; n++) {
    unsigned char c = static_cast<unsigned char>(id[n]);
    requestTag[n] = c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  requestTag[n] = '\0';
}

// Takes stateMutex itself, so it must not be called with that lock held.
void writeLine(const char* unit, const char* raw) {
  // Error lines are written where memory has run out too: such a line is replaced, never
  // thrown out of the caller (which may be a destructor or a no-memory handler).
  std::string safe;
  const char* text = "(a trace line left out: no memory to write it)";
  try {
    safe = escapeControls(raw);
    text = safe.c_str();
  } catch (const std::bad_alloc&) {
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  long tid = static_cast<long>(syscall(SYS_gettid));
  // Held through the print and flush: lines of different threads cannot mix, and Trace_SetFile
  // cannot close the stream in use.
  std::lock_guard<std::mutex> guard(stateMutex);
  FILE* f = out ? out : stderr;
  if (requestTag[0] != '\0') {
    fprintf(f, "%s.%03ld [%ld] %s req=%s: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
            tid, unit ? unit : "-", requestTag, text);
  } else {
    fprintf(f, "%s.%03ld [%ld] %s: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), tid,
            unit ? unit : "-", text);
  }
  fflush(f);
}

}  // namespace

unsigned Trace_Sync(Trace_Anchor* anchor) {
  unsigned gen = generation.load(std::memory_order_acquire);
  // The acquire load pairs with the release store below: a thread that sees the current generation
  // here also sees the flags stored before it.
  if (gen != 0 && anchor->generation.load(std::memory_order_acquire) == gen) {
    return anchor->flags.load(std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> guard(stateMutex);
  loadFromEnvLocked();
  unsigned mask = settings.global;
  try {
    auto it = settings.perUnit.find(lower(anchor->unit ? anchor->unit : ""));
    if (it != settings.perUnit.end()) mask = it->second;
  } catch (const std::bad_alloc&) {
    // Neither anchor field has been updated, so the fast path keeps missing and the lookup is
    // repeated.
    return mask;  // the unit's own setting is looked up again on its next line
  }
  anchor->flags.store(mask, std::memory_order_relaxed);
  anchor->generation.store(generation.load(), std::memory_order_release);
  return mask;
}

void Trace_Event(Trace_Anchor* anchor, const char* function, Trace_EventKind kind, long rc) {
  if (!Trace_On(anchor, TRACE_FLOW)) return;
  char line[300];
  if (kind == TRACE_ENTRY) {
    snprintf(line, sizeof line, "Entry %s", function ? function : "");
  } else {
    snprintf(line, sizeof line, "Exit %s rc=%ld", function ? function : "", rc);
  }
  writeLine(anchor->unit, line);
}

// Text past 4095 characters is cut before escaping, which may then lengthen the line.
void Trace_Printf(Trace_Anchor* anchor, unsigned cls, const char* format, ...) {
  if (!Trace_On(anchor, cls)) return;
  char line[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  writeLine(anchor->unit, line);
}

// Each row is its own writeLine call, so other threads' lines may fall between rows. Null data
// gives the heading alone.
void Trace_Dump(Trace_Anchor* anchor, unsigned cls, const char* label, const void* data,
                size_t length) {
  if (!Trace_On(anchor, cls)) return;
  char line[128];
  snprintf(line, sizeof line, "Dump %s (%zu bytes)", label ? label : "", length);
  writeLine(anchor->unit, line);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t off = 0; p != nullptr && off < length; off += 16) {
    int n = snprintf(line, sizeof line, "%08zx ", off);
    char chars[17];
    size_t i = 0;
    for (; i < 16 && off + i < length; i++) {
      n += snprintf(line + n, sizeof line - n, " %02x", p[off + i]);
      chars[i] = isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
    }
    chars[i] = '\0';
    // Pads a short last row to keep the character column aligned: for 20 bytes, the row at
    // 00000010 holds 4 bytes and gets 12 blank cells.
    for (; i < 16; i++) n += snprintf(line + n, sizeof line - n, "   ");
    snprintf(line + n, sizeof line - n, "  %s", chars);
    writeLine(anchor->unit, line);
  }
}

int Trace_Configure(const char* text) {
  Settings parsed;
  if (!parseSettings(text, &parsed)) return 6;
  std::lock_guard<std::mutex> guard(stateMutex);
  // The environment is read first, or a later first read would overwrite the settings made here.
  loadFromEnvLocked();
  settings = parsed;
  // Makes the cached masks stale, so anchors look theirs up again on their next check.
  generation.fetch_add(1);
  return 0;
}

void Trace_SetRequestId(const char* id) { setTag(id); }

Trace_RequestTag::Trace_RequestTag(const char* id) {
  // Saved before setTag overwrites it. Nested tags must end in reverse order, on the thread that
  // made them.
  memcpy(previous_, requestTag, sizeof previous_);
  setTag(id);
}

Trace_RequestTag::~Trace_RequestTag() { setTag(previous_); }

int Trace_SetFile(const char* path) {
  FILE* f = nullptr;
  if (path != nullptr && *path != '\0') {
    // Opened before the old stream is touched, so a failure leaves the output as it was.
    f = fopen(path, "a");
    if (f == nullptr) return 8;
  }
  std::lock_guard<std::mutex> guard(stateMutex);
  loadFromEnvLocked();
  if (ownsOut && out != nullptr) fclose(out);
  out = f;
  ownsOut = f != nullptr;
  return 0;
}

// Keeps the function pointer, not a copy, so the name must outlive the scope. The flow check is
// remembered: switching flow on midway gives no exit without its entry.
Trace_Scope::Trace_Scope(Trace_Anchor* anchor, const char* function)
    : anchor_(anchor), function_(function), on_(Trace_On(anchor, TRACE_FLOW)) {
  if (on_) Trace_Event(anchor_, function_, TRACE_ENTRY, 0);
}

Trace_Scope::~Trace_Scope() {
  // Trace_Event checks the class again, so no exit is written if flow was switched off meanwhile.
  if (on_) Trace_Event(anchor_, function_, TRACE_EXIT, rc);
}
