// kshanchor: the gateway-wide state, the readers of the host's local server record and the
// hand-over of that record to the hubs, who may administer the gateway and where a browser's
// request comes from. The settings KSH_DIRECTORY, KSH_ADMIN_CLIENTS and KSH_ALLOWED_ORIGINS
// (and KSH_PUBLIC_URL, for the gateway's own origin) are read here; the hub list is guarded
// by gHubListLock for run-time additions and removals.
#include "hub/kshanchor.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"

// Keeps the running gateway's start block, file directory and hub list in globals, and judges from
// environment settings who may administer it and where a browser request belongs. WSQL_SetAnchor
// and WSQL_InitFileDirectory write their globals without a lock, so they have to run before any
// thread that reads them. The list helpers take gHubListLock for their whole work. The access
// checks keep no state: on each call they turn texts, headers and settings into comparable values,
// addresses as bytes and origins as text.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshanchor");

WSQL_Anchor* gAnchor = nullptr;
const char* WSQL_FileDirectory = nullptr;
LinkedList* gHubList = nullptr;
WSQL_Lock gHubListLock;

namespace {

constexpr size_t kMaxDirectory = 4096;
char fileDirectory[kMaxDirectory];

// strnlen stops at the first NUL or at fieldSize, so a field without a terminator is not read past
// its end. A name is copied whole or not at all: 10 characters need a size of 11, and with 10 the
// result is an empty text and KSH_NO_ROOM.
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

// The clamp keeps an index checked against this count inside tavNames whatever the host wrote: a
// count of 12 gives 9, so the last index accepted is 8.
int WSQL_LocalTavNameCount(const LocalServerInfo* info) {
  if (info == nullptr || info->tavNameCount <= 0) return 0;
  if (info->tavNameCount > LOCALSERVER_MAX_TAV_NAMES) return LOCALSERVER_MAX_TAV_NAMES;
  return info->tavNameCount;
}

int WSQL_CopyLocalAlias(const LocalServerInfo* info, char* out, size_t size) {
  if (info == nullptr) return KSH_NOT_FOUND;
  size_t field = sizeof info->aliasName;
  // The smaller bound wins: an aliasLength of 5 limits the copy to 5 bytes, while 70 is ignored in
  // favour of the 64-byte field.
  if (info->aliasLength < field) field = info->aliasLength;
  return copyBounded(info->aliasName, field, out, size);
}

int WSQL_CopyLocalTavName(const LocalServerInfo* info, int index, char* out, size_t size) {
  if (index < 0 || index >= WSQL_LocalTavNameCount(info)) return KSH_NOT_FOUND;
  return copyBounded(info->tavNames[index].name, sizeof info->tavNames[index].name, out, size);
}

bool WSQL_LocalServerIsNLS(const LocalServerInfo* info) {
  return info != nullptr && (info->capabilities & LOCALSERVER_NLS_CAPS) == LOCALSERVER_NLS_CAPS;
}

int WSQL_LocalHubFromAnchor(const WSQL_Anchor* anchor, WSQL_LocalHub* out) {
  if (anchor == nullptr || anchor->localServer == nullptr || out == nullptr) return KSH_NOT_FOUND;
  const LocalServerInfo* info = anchor->localServer;
  // The record comes from the host: a length beyond the field, or a NUL inside the name, can
  // equal no node id, so such a record names no local hub.
  size_t length = info->aliasLength;
  // The length is tested first because memchr must not run past the field. A length equal to the
  // size of nodeName is refused too, since the terminator needs a byte.
  if (length > sizeof info->aliasName || length >= sizeof out->nodeName ||
      memchr(info->aliasName, '\0', length) != nullptr) {
    return KSH_NOT_FOUND;
  }
  // Nothing is written to out before this point, so a refused record leaves it unchanged. The zero
  // fill also supplies the NUL behind nodeName.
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
  // local was not filled when the record is unusable, hence the null. It lives on the stack, so
  // its address is good only during this call.
  WSQL_Hub::setLocalHub(known ? &local : nullptr);
}

int WSQL_InitFileDirectory() {
  const char* dir = Base_GetEnv("KSH_DIRECTORY", "HTML");
  size_t n = strlen(dir);
  if (n >= kMaxDirectory) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "KSH_DIRECTORY is %zu characters long; set a directory of at most %zu.", n,
                 kMaxDirectory - 1);
    return KSH_BAD_INPUT;
  }
  memcpy(fileDirectory, dir, n + 1);
  WSQL_FileDirectory = fileDirectory;
  Trace_Printf(&traceAnchor, TRACE_STATE, "File directory: %s", WSQL_FileDirectory);
  struct stat st;
  bool found = stat(dir, &st) == 0;
  // st is filled only when stat succeeded, so found has to be tested before the mode. For the same
  // reason errno goes into the message only when stat failed.
  if (!found || !S_ISDIR(st.st_mode)) {
    // The gateway runs on (a folder made later is found), but nothing of it serves meanwhile.
    const char* why = found ? "not a folder" : strerror(errno);
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "KSH_DIRECTORY %s is no folder (%s): no page, request file or hub list is found "
                 "and no export is written; set KSH_DIRECTORY to the file directory", dir, why);
    fprintf(stderr,
            "warning: setting KSH_DIRECTORY=%s names no folder (%s): pages, request files, the "
            "hub list and exports are not found there\n", dir, why);
  }
  return 0;
}

const char* WSQL_GetFileDirectory() { return WSQL_FileDirectory; }

int WSQL_HubListAppend(WSQL_Hub* hub) {
  if (hub == nullptr) return KSH_BAD_INPUT;
  // Testing for the list and creating it happen under one lock, so two first appends cannot each
  // create a list.
  WSQL_HubListGuard guard;
  if (gHubList == nullptr) {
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

// The lock is held across every visit, so a slow callback keeps other threads from appending,
// removing or counting.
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
  // The lock is already released here, so the caller must make sure by other means that the hub is
  // not deleted while in use.
  return found;
}

void WSQL_HubListDelete() {
  WSQL_HubListGuard guard;
  delete gHubList;
  gHubList = nullptr;
}

namespace {

// An IP address by value: IPv4-mapped IPv6 addresses become IPv4.
struct Address {
  int family = 0;  // AF_INET or AF_INET6; 0 when unreadable
  unsigned char bytes[16] = {};

  bool operator==(const Address& other) const {
    // IPv4 uses the first 4 bytes. Family 0 equals nothing, not even another unreadable address,
    // so two bad texts cannot match each other.
    size_t n = family == AF_INET ? 4 : 16;
    return family != 0 && family == other.family && memcmp(bytes, other.bytes, n) == 0;
  }
};

// Takes a length because the text may go on behind the address; inet_pton needs a terminated
// string, hence the copy. On any failure family stays 0.
Address readAddress(const char* text, size_t n) {
  Address a;
  if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
    text++;
    n -= 2;
  }
  char copy[64];
  if (n == 0 || n >= sizeof copy) return a;
  memcpy(copy, text, n);
  copy[n] = '\0';
  if (inet_pton(AF_INET, copy, a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, copy, a.bytes) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a.bytes, kMapped, sizeof kMapped) == 0) {
      memmove(a.bytes, a.bytes + 12, 4);
      memset(a.bytes + 4, 0, 12);
      a.family = AF_INET;
    } else {
      a.family = AF_INET6;
    }
  }
  return a;
}

// The address part of a client text: "[v6]:port", "v4:port", or a bare address.
Address clientAddress(const char* client) {
  size_t n = strlen(client);
  if (client[0] == '[') {
    const char* close = strchr(client, ']');
    // The closing bracket stays in the length because readAddress strips brackets only as a pair:
    // from "[::1]:8080" it gets the 5 characters "[::1]".
    return close != nullptr ? readAddress(client, static_cast<size_t>(close - client) + 1)
                            : Address();
  }
  const char* colon = strchr(client, ':');
  if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
    n = static_cast<size_t>(colon - client);
  }
  return readAddress(client, n);
}

bool isLoopback(const Address& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.family == AF_INET6 && memcmp(a.bytes, kLoopback6, 16) == 0;
}

}  // namespace

bool WSQL_IsAdminClient(const char* client) {
  if (client == nullptr || *client == '\0') return false;
  Address address = clientAddress(client);
  if (address.family == 0) return false;
  // Tested before the setting, so loopback clients are accepted even when KSH_ADMIN_CLIENTS is
  // unset.
  if (isLoopback(address)) return true;
  return WSQL_AnyListItem(Base_GetEnv("KSH_ADMIN_CLIENTS", ""), [&](const char* p, size_t n) {
    // An entry is an address without a port; one with a port or a network prefix length is
    // unreadable, is traced and matches nothing.
    Address entry = readAddress(p, n);
    if (entry.family == 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "KSH_ADMIN_CLIENTS: %.*s is not an address",
                   static_cast<int>(n < 64 ? n : 64), p);
      return false;
    }
    return entry == address;
  });
}

namespace {

// "scheme://authority" of a URL, lower-cased; "" when it has no scheme.
std::string originOfUrl(const char* url) {
  std::string text = url != nullptr ? url : "";
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return std::string();
  size_t end = text.find('/', scheme + 3);
  std::string origin = text.substr(0, end);
  for (char& c : origin) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool listedOrigin(const std::string& origin) {
  return WSQL_AnyListItem(Base_GetEnv("KSH_ALLOWED_ORIGINS", ""), [&](const char* p, size_t n) {
    std::string entry(p, n);
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    // Only trailing slashes are forgiven: an entry with a path matches nothing, because origin has
    // none.
    return WSQL_CaseCompare(entry.c_str(), origin.c_str()) == 0;
  });
}

}  // namespace

WSQL_RequestOrigin WSQL_OriginOf(WSQL_HttpServer* server) {
  if (server == nullptr) return WSQL_ORIGIN_UNMARKED;
  const char* origin = server->getHeaderField("Origin");
  const char* site = server->getHeaderField("Sec-Fetch-Site");
  if (origin == nullptr) {
    if (site == nullptr) return WSQL_ORIGIN_UNMARKED;
    return WSQL_CaseCompare(site, "same-origin") == 0 || WSQL_CaseCompare(site, "none") == 0
               ? WSQL_ORIGIN_OWN
               : WSQL_ORIGIN_FOREIGN;
  }
  std::string given = originOfUrl(origin);
  if (given.empty()) return WSQL_ORIGIN_FOREIGN;  // "null", or not an origin at all
  // The gateway's own origin is its Host on either scheme: one port is served by one listener,
  // plain or TLS, so no other page can share that authority.
  const char* host = server->getHeaderField("Host");
  std::string plain = host != nullptr ? originOfUrl((std::string("http://") + host).c_str()) : "";
  std::string secure = host != nullptr ? originOfUrl((std::string("https://") + host).c_str()) : "";
  // Reduced to its origin as well, so the setting may carry a path. Unset, it gives an empty text,
  // which the test below keeps from matching.
  std::string published = originOfUrl(Base_GetEnv("KSH_PUBLIC_URL", ""));
  if ((!plain.empty() && (given == plain || given == secure)) ||
      (!published.empty() && given == published)) {
    return WSQL_ORIGIN_OWN;
  }
  return listedOrigin(given) ? WSQL_ORIGIN_ALLOWED : WSQL_ORIGIN_FOREIGN;
}
