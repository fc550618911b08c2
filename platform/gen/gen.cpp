// Generic library on opendir/readdir, localtime_r and thread-local storage.
#include "platform/gen/gen.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

// Lists one or several directories as a single stream of names, and adds local time and a
// per-thread error slot. Gen_OpenDir fills a queue of directories and opens the first that it can;
// Gen_ReadDir drains the current one and moves along the queue through openNext. The caller owns
// the Gen_Dir until Gen_CloseDir, and nothing in it is locked.
struct Gen_Dir {
  std::vector<std::string> dirs;  // directories still to list, in order
  size_t next = 0;                // index of the next directory to open
  DIR* current = nullptr;
  std::string currentDir;         // directory of the entry last read
  bool filesOnly = false;
};

namespace {
bool openNext(Gen_Dir* d) {
  while (d->next < d->dirs.size()) {
    // next moves on before opendir is tried, so a directory that cannot be opened is skipped and
    // not tried again.
    d->currentDir = d->dirs[d->next++];
    d->current = opendir(d->currentDir.c_str());
    if (d->current != nullptr) return true;
  }
  return false;
}
}  // namespace

int Gen_OpenDir(const char* name, char mode, Gen_Dir** dir) {
  if (name == nullptr || *name == '\0' || dir == nullptr) return 6;
  Gen_Dir* d = new (std::nothrow) Gen_Dir;
  if (d == nullptr) return 7;
  d->filesOnly = (mode == 'R');
  const char* var = getenv(name);
  // A name holding a slash is taken as a path even if a variable of that name exists.
  if (var != nullptr && *var != '\0' && strchr(name, '/') == nullptr) {
    std::string list = var;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string::npos) end = list.size();
      // Empty parts are dropped: "a::b" gives a and b, while ":" alone gives no directory and the
      // open ends with 8.
      if (end > pos) d->dirs.push_back(list.substr(pos, end - pos));
      pos = end + 1;
    }
  } else {
    d->dirs.push_back(name);
  }
  if (!openNext(d)) {
    delete d;
    return 8;
  }
  *dir = d;
  return 0;
}

int Gen_ReadDir(Gen_Dir* d, char* name, size_t size) {
  if (d == nullptr || name == nullptr || size == 0) return 6;
  while (d->current != nullptr) {
    struct dirent* e = readdir(d->current);
    if (e == nullptr) {
      closedir(d->current);
      // A null current marks the end, so further reads after the last entry return 5 again without
      // touching a closed stream.
      d->current = nullptr;
      if (!openNext(d)) break;
      continue;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (d->filesOnly) {
      std::string path = d->currentDir + "/" + e->d_name;
      struct stat st;
      // stat follows symbolic links, so a link to a regular file is listed and a dangling one is
      // skipped.
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    snprintf(name, size, "%s", e->d_name);
    return 0;
  }
  return 5;
}

int Gen_DirEntryInfo(Gen_Dir* d, char* directory, size_t size) {
  if (d == nullptr || directory == nullptr || size == 0) return 6;
  if (d->currentDir.size() >= size) {
    directory[0] = '\0';
    return 7;
  }
  memcpy(directory, d->currentDir.c_str(), d->currentDir.size() + 1);
  return 0;
}

int Gen_CloseDir(Gen_Dir* d) {
  if (d == nullptr) return 0;
  if (d->current != nullptr) closedir(d->current);
  delete d;
  return 0;
}

int Gen_LocalTime(Gen_Time* t) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  t->year = tmv.tm_year + 1900;
  t->month = tmv.tm_mon + 1;
  t->day = tmv.tm_mday;
  t->hour = tmv.tm_hour;
  t->minute = tmv.tm_min;
  t->second = tmv.tm_sec;
  t->millis = static_cast<int>(tv.tv_usec / 1000);
  return 0;
}

int Gen_LocalOffset(const Gen_Time* t, long* offsetSeconds) {
  if (t == nullptr || offsetSeconds == nullptr) return 6;
  struct tm tmv = {};
  tmv.tm_year = t->year - 1900;
  tmv.tm_mon = t->month - 1;
  tmv.tm_mday = t->day;
  tmv.tm_hour = t->hour;
  tmv.tm_min = t->minute;
  tmv.tm_sec = t->second;
  // The fields read as UTC, then moved by the offset found there: mktime would set the time
  // zone up again on every call (tzset), which other threads read meanwhile.
  time_t asUtc = timegm(&tmv);
  if (asUtc == static_cast<time_t>(-1)) return 6;
  struct tm local;
  if (localtime_r(&asUtc, &local) == nullptr) return 6;
  // The first offset is only a guess near a clock change. Say the zone goes from 3600 to 7200 at
  // 01:00 UTC: local 01:30 read as UTC finds 7200, which moves it to 23:30 UTC the day before, and
  // the second lookup there finds the right 3600.
  time_t when = asUtc - local.tm_gmtoff;
  if (localtime_r(&when, &local) == nullptr) return 6;
  *offsetSeconds = local.tm_gmtoff;
  return 0;
}

Gen_ErrorContext* Gen_CreateErrorContext() {
  static thread_local Gen_ErrorContext context = {0, ""};
  return &context;
}

void Gen_SetError(int code, const char* text) {
  Gen_ErrorContext* c = Gen_CreateErrorContext();
  c->code = code;
  // Text beyond 255 characters is cut, and null is recorded as an empty text.
  snprintf(c->text, sizeof c->text, "%s", text ? text : "");
}
