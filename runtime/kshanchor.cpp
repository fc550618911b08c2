// kshanchor: the gateway-wide state and the readers of the host's local server record. The
// file directory setting KSH_DIRECTORY is read here; the hub list is guarded by
// gHubListLock for run-time additions and removals.
#include "runtime/kshanchor.h"

#include <string.h>

#include <new>

#include "platform/base/base.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshanchor");

WSQL_Anchor* gAnchor = nullptr;
const char* WSQL_FileDirectory = nullptr;
LinkedList* gHubList = nullptr;
WSQL_Lock gHubListLock;

namespace {

constexpr size_t kMaxDirectory = 4096;
char fileDirectory[kMaxDirectory];

int copyBounded(const char* field, size_t fieldSize, char* out, size_t size) {
  if (out == nullptr || size == 0) return 7;
  size_t n = strnlen(field, fieldSize);
  if (n >= size) {
    out[0] = '\0';
    return 7;
  }
  memcpy(out, field, n);
  out[n] = '\0';
  return 0;
}

}  // namespace

int WSQL_LocalTavNameCount(const LocalServerInfo* info) {
  if (info == nullptr || info->tavNameCount <= 0) return 0;
  if (info->tavNameCount > LOCALSERVER_MAX_TAV_NAMES) return LOCALSERVER_MAX_TAV_NAMES;
  return info->tavNameCount;
}

int WSQL_CopyLocalAlias(const LocalServerInfo* info, char* out, size_t size) {
  if (info == nullptr) return 5;
  size_t field = sizeof info->aliasName;
  if (info->aliasLength < field) field = info->aliasLength;
  return copyBounded(info->aliasName, field, out, size);
}

int WSQL_CopyLocalTavName(const LocalServerInfo* info, int index, char* out, size_t size) {
  if (index < 0 || index >= WSQL_LocalTavNameCount(info)) return 5;
  return copyBounded(info->tavNames[index].name, sizeof info->tavNames[index].name, out, size);
}

bool WSQL_LocalServerIsNLS(const LocalServerInfo* info) {
  return info != nullptr && (info->capabilities & LOCALSERVER_NLS_CAPS) == LOCALSERVER_NLS_CAPS;
}

int WSQL_InitFileDirectory() {
  const char* dir = Base_GetEnv("KSH_DIRECTORY", "HTML");
  size_t n = strlen(dir);
  if (n >= kMaxDirectory) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "KSH_DIRECTORY is %zu characters long; set a directory of at most %zu.", n,
                 kMaxDirectory - 1);
    return 6;
  }
  memcpy(fileDirectory, dir, n + 1);
  WSQL_FileDirectory = fileDirectory;
  Trace_Printf(&traceAnchor, TRACE_STATE, "File directory: %s", WSQL_FileDirectory);
  return 0;
}

const char* WSQL_GetFileDirectory() { return WSQL_FileDirectory; }

int WSQL_HubListAppend(WSQL_Hub* hub) {
  if (hub == nullptr) return 6;
  WSQL_HubListGuard guard;
  if (gHubList == nullptr) {
    gHubList = new (std::nothrow) LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
    if (gHubList == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory for the hub list.");
      return 7;
    }
  }
  return gHubList->AppendEntry(hub);
}

int WSQL_HubListRemove(WSQL_Hub* hub) {
  WSQL_HubListGuard guard;
  if (gHubList == nullptr) return 5;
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
  while (void* value = iter.Next()) {
    int rc = visit(static_cast<WSQL_Hub*>(value));
    if (rc != 0) return rc;
  }
  return 0;
}

WSQL_Hub* WSQL_HubListFind(const std::function<bool(WSQL_Hub*)>& match) {
  WSQL_Hub* found = nullptr;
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
  gHubList = nullptr;
}
