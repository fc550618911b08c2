// kshanchor: the gateway-wide state, the readers of the host's local server record and the
// hand-over of that record to the hubs. The file directory setting KSH_DIRECTORY is read here;
// the hub list is guarded by gHubListLock for run-time additions and removals.
#include "runtime/kshanchor.h"

#include <string.h>

#include <new>

#include "core/kshstatus.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"

// Holds the process-wide pointers and turns the host's fixed-size record into bounded, terminated
// values. WSQL_SetAnchor stores the start block, has WSQL_LocalHubFromAnchor build a summary of
// its record and passes that to WSQL_Hub. The hub list comes into being with the first append;
// each list helper holds gHubListLock for its whole run, WSQL_HubListFind by way of
// WSQL_HubListWalk.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshanchor");

WSQL_Anchor* gAnchor = nullptr;
const char* WSQL_FileDirectory = nullptr;
LinkedList* gHubList = nullptr;
WSQL_Lock gHubListLock;

namespace {

constexpr size_t kMaxDirectory = 4096;
char fileDirectory[kMaxDirectory];

// strnlen stops at fieldSize, so a field without a terminator is not read past its end. Names are
// never cut short: with size 64, 63 characters fit, while 64 leave out empty and return
// KSH_NO_ROOM.
int copyBounded(const char* field, size_t fieldSize, char* out, size_t size) {
  if (out == nullptr || size == 0) return KSH_NO_ROOM;
  size_t n = strnlen(field, fieldSize);
  if (n >= size) {
    out[0] = '\0';
    return KSH_NO_ROOM;
  }
  memcpy(out, field, n);
  out[n] = '\0';
  return 0;
}

}  // namespace

int WSQL_LocalTavNameCount(const LocalServerInfo* info) {
  if (info == nullptr || info->tavNameCount <= 0) return 0;
  // A count of 12 becomes 9, which keeps index checks based on this result inside tavNames.
  if (info->tavNameCount > LOCALSERVER_MAX_TAV_NAMES) return LOCALSERVER_MAX_TAV_NAMES;
  return info->tavNameCount;
}

int WSQL_CopyLocalAlias(const LocalServerInfo* info, char* out, size_t size) {
  if (info == nullptr) return KSH_NOT_FOUND;
  size_t field = sizeof info->aliasName;
  // aliasLength can only shorten the scan: 8 limits it to 8 bytes, 200 leaves it at the field's
  // 64.
  if (info->aliasLength < field) field = info->aliasLength;
  return copyBounded(info->aliasName, field, out, size);
}

int WSQL_CopyLocalTavName(const LocalServerInfo* info, int index, char* out, size_t size) {
  // A null info counts as 0 names, so every index is refused before info is dereferenced.
  if (index < 0 || index >= WSQL_LocalTavNameCount(info)) return KSH_NOT_FOUND;
  return copyBounded(info->tavNames[index].name, sizeof info->tavNames[index].name, out, size);
}

bool WSQL_LocalServerIsNLS(const LocalServerInfo* info) {
  // Both bits must be set: 0x100 alone masks to 0x100, which differs from 0x110.
  return info != nullptr && (info->capabilities & LOCALSERVER_NLS_CAPS) == LOCALSERVER_NLS_CAPS;
}

int WSQL_LocalHubFromAnchor(const WSQL_Anchor* anchor, WSQL_LocalHub* out) {
  if (anchor == nullptr || anchor->localServer == nullptr || out == nullptr) return KSH_NOT_FOUND;
  const LocalServerInfo* info = anchor->localServer;
  // The record comes from the host: a length beyond the field, or a NUL inside the name, can
  // equal no node id, so such a record names no local hub.
  size_t length = info->aliasLength;
  // The length tests must precede memchr, which would otherwise scan beyond the field.
  if (length > sizeof info->aliasName || length >= sizeof out->nodeName ||
      memchr(info->aliasName, '\0', length) != nullptr) {
    return KSH_NOT_FOUND;
  }
  // Zeroing also terminates nodeName, because the memcpy adds no NUL and length is below the
  // array's size.
  memset(out, 0, sizeof *out);
  memcpy(out->nodeName, info->aliasName, length);
  out->validate = (anchor->flags & ANCHOR_VALIDATE) != 0 ? 3 : 1;
  out->tavVersion = static_cast<int>(info->tavVersion);
  out->tavBuild = static_cast<int>(info->tavBuild);
  out->nls = WSQL_LocalServerIsNLS(info);
  return KSH_OK;
}

void WSQL_SetAnchor(WSQL_Anchor* anchor) {
  gAnchor = anchor;
  WSQL_LocalHub local;
  bool known = WSQL_LocalHubFromAnchor(anchor, &local) == KSH_OK;
  WSQL_Hub::setLocalHub(known ? &local : nullptr);
}

int WSQL_InitFileDirectory() {
  const char* dir = Base_GetEnv("KSH_DIRECTORY", "HTML");
  size_t n = strlen(dir);
  // The terminator needs a byte too, so 4095 characters fit and 4096 are refused before anything
  // is overwritten.
  if (n >= kMaxDirectory) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "KSH_DIRECTORY is %zu characters long; set a directory of at most %zu.", n,
                 kMaxDirectory - 1);
    return KSH_BAD_INPUT;
  }
  memcpy(fileDirectory, dir, n + 1);
  WSQL_FileDirectory = fileDirectory;
  Trace_Printf(&traceAnchor, TRACE_STATE, "File directory: %s", WSQL_FileDirectory);
  return 0;
}

const char* WSQL_GetFileDirectory() { return WSQL_FileDirectory; }

int WSQL_HubListAppend(WSQL_Hub* hub) {
  if (hub == nullptr) return KSH_BAD_INPUT;
  WSQL_HubListGuard guard;
  if (gHubList == nullptr) {
    // Creation happens under the guard, so two simultaneous first appends cannot each build a
    // list.
    gHubList = new (std::nothrow) LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
    if (gHubList == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory for the hub list.");
      return KSH_NO_ROOM;
    }
  }
  return gHubList->AppendEntry(hub);
}

int WSQL_HubListRemove(WSQL_Hub* hub) {
  WSQL_HubListGuard guard;
  if (gHubList == nullptr) return KSH_NOT_FOUND;
  return gHubList->RemoveEntry(hub);
}

uint32_t WSQL_HubListCount() {
  WSQL_HubListGuard guard;
  return gHubList != nullptr ? gHubList->NumEntries() : 0;
}

int WSQL_HubListWalk(const std::function<int(WSQL_Hub*)>& visit) {
  WSQL_HubListGuard guard;
  if (gHubList == nullptr) return 0;
  LinkedListIter iter(gHubList);
  // Null ends the loop, so a null entry would hide the hubs after it; WSQL_HubListAppend refuses
  // null hubs.
  while (void* value = iter.Next()) {
    int rc = visit(static_cast<WSQL_Hub*>(value));
    if (rc != 0) return rc;
  }
  return 0;
}

WSQL_Hub* WSQL_HubListFind(const std::function<bool(WSQL_Hub*)>& match) {
  WSQL_Hub* found = nullptr;
  // Returning 1 stops the walk at the first match. The lock is already released when the caller
  // receives found.
  WSQL_HubListWalk([&](WSQL_Hub* hub) {
    if (!match(hub)) return 0;
    found = hub;
    return 1;
  });
  return found;
}

void WSQL_HubListDelete() {
  WSQL_HubListGuard guard;
  delete gHubList;
  // Cleared under the same guard as the delete, so the next helper sees no list and a later append
  // builds a new one.
  gHubList = nullptr;
}
