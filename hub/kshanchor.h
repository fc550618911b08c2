// kshanchor: the gateway-wide state. The host's start block (WSQL_Anchor) and its record of
// the local hub monitoring server (LocalServerInfo), both with host-fixed layouts; the
// running gateway's anchor (which hands the local server to the hubs), the list of configured
// hubs with the lock that guards it at run time, searchHubList, and the directory of served
// files.
#ifndef ORVANE_HUB_KSHANCHOR_H
#define ORVANE_HUB_KSHANCHOR_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "core/kshlst.h"
#include "core/kshwait.h"

class WSQL_Hub;
struct WSQL_LocalHub;

// --- Records laid out by the host (offsets are part of the interface) ---

// Capability bits of LocalServerInfo: both set means the local hub handles
// national-language text.
constexpr uint32_t LOCALSERVER_NLS_CAPS = 0x110;

// Room for names in the host's record of the local TAV.
constexpr int LOCALSERVER_MAX_TAV_NAMES = 9;

// One name of the local TAV: a length and the NUL-terminated name (at most 128 characters).
struct LocalServerTavName {
  int16_t length;
  char name[138];
};

// The local hub monitoring server, as the host describes it. Read only here.
struct LocalServerInfo {
  uint32_t tavVersion;    // version of the local TAV
  uint32_t capabilities;  // LOCALSERVER_NLS_CAPS; the top bit is read by the SQL builder
  char aliasName[64];     // the local hub's node name, NUL-terminated
  uint32_t aliasLength;   // bytes of aliasName
  uint8_t reserved1[12];
  int16_t tavNameCount;   // used entries of tavNames (read through WSQL_LocalTavNameCount)
  uint8_t reserved2[10];
  LocalServerTavName tavNames[LOCALSERVER_MAX_TAV_NAMES];  // the first is the TAV name
  uint8_t reserved3[132];
  uint32_t tavBuild;      // build level of the local TAV
};

// Bits of WSQL_Anchor::flags owned by the gateway; the host's other bits are left alone.
constexpr uint32_t ANCHOR_HOSTED = 0x10000000;        // started with "START"; stopSignal is live
constexpr uint32_t ANCHOR_VALIDATE = 0x08000000;      // the host's VALIDATE setting is "YES"
constexpr uint32_t ANCHOR_LOCAL_LISTED = 0x02000000;  // the hub list file lists the local hub

// The start block. The host allocates it, fills flags, parmCount and parm, and keeps it
// alive from kshstart until kshstop has returned; Host_GetLocalServer fills hostWord and
// localServer.
struct WSQL_Anchor {
  uint32_t flags;                // ANCHOR_* bits and the host's own
  uint32_t parmCount;            // start parameters; 0 means none
  char parm[48];                 // first start parameter ("START" or "test"), NUL-terminated
  uint8_t hostWord[8];           // the host's; not interpreted here
  LocalServerInfo* localServer;  // the host's; null when it supplied none
  WaitEvent stopSignal;          // posted with 1 when the main routine ends (hosted starts)
};

static_assert(sizeof(LocalServerTavName) == 140, "local TAV name entries are 140 bytes");
static_assert(offsetof(LocalServerInfo, tavVersion) == 0, "host layout");
static_assert(offsetof(LocalServerInfo, capabilities) == 4, "host layout");
static_assert(offsetof(LocalServerInfo, aliasName) == 8, "host layout");
static_assert(offsetof(LocalServerInfo, aliasLength) == 72, "host layout");
static_assert(offsetof(LocalServerInfo, tavNameCount) == 88, "host layout");
static_assert(offsetof(LocalServerInfo, tavNames) == 100, "host layout");
static_assert(offsetof(LocalServerInfo, tavNames[0].name) == 102, "host layout");
static_assert(offsetof(LocalServerInfo, tavBuild) == 1492, "host layout");
static_assert(offsetof(WSQL_Anchor, flags) == 0, "host layout");
static_assert(offsetof(WSQL_Anchor, parmCount) == 4, "host layout");
static_assert(offsetof(WSQL_Anchor, parm) == 8, "host layout");
static_assert(offsetof(WSQL_Anchor, hostWord) == 56, "host layout");
static_assert(offsetof(WSQL_Anchor, localServer) == 64, "host layout");
static_assert(offsetof(WSQL_Anchor, stopSignal) == 72, "host layout");

// Readers of the local server record that never trust its terminators or counts.
// Number of TAV names, clamped to 0..LOCALSERVER_MAX_TAV_NAMES; 0 for a null record.
int WSQL_LocalTavNameCount(const LocalServerInfo* info);
// Copies the node name, or TAV name `index`, into out (size bytes, NUL included).
// 0; 5 no record or no such entry; 7 the name does not fit (out is then empty).
int WSQL_CopyLocalAlias(const LocalServerInfo* info, char* out, size_t size);
int WSQL_CopyLocalTavName(const LocalServerInfo* info, int index, char* out, size_t size);
// True when the local hub handles national-language text.
bool WSQL_LocalServerIsNLS(const LocalServerInfo* info);

// --- Module-wide state ---
// gAnchor and WSQL_FileDirectory are set once, before any service thread runs, and only read
// afterwards; before that they are null. (The start routine that is to set them is not written
// yet; today the tests call WSQL_SetAnchor and WSQL_InitFileDirectory.)

extern WSQL_Anchor* gAnchor;             // the running gateway's start block; not owned
extern const char* WSQL_FileDirectory;  // directory of served files and the hub list file

// Sets gAnchor (null: none) and hands the hubs what they need of its local server record
// (WSQL_Hub::setLocalHub): node name, validation level from ANCHOR_VALIDATE, version, build and
// national-language capability. Call it again after changing the anchor's flags or record.
void WSQL_SetAnchor(WSQL_Anchor* anchor);
// Fills *out from the anchor's local server record. 0; 5 when there is no anchor or record, or
// the record's node name cannot match any node id (its length exceeds the field or it holds a
// NUL byte).
int WSQL_LocalHubFromAnchor(const WSQL_Anchor* anchor, WSQL_LocalHub* out);

// Sets WSQL_FileDirectory from KSH_DIRECTORY (default "HTML", relative to the working
// directory). Call only while no service thread runs. 0, or 6 when the value is longer than
// 4095 characters (the directory is then left as it was).
int WSQL_InitFileDirectory();
const char* WSQL_GetFileDirectory();  // WSQL_FileDirectory

// The configured hubs in file order (a hub the module adds itself comes last). The list has
// no lock of its own and no element destructor: hubs belong to the start routine. Null when
// no hub is configured.
//
// Hubs are appended (and removed) at run time while request threads walk the list, so every
// access after start goes through the helpers below or holds gHubListLock (directly or with
// WSQL_HubListGuard). The lock guards the list, not the hubs: a caller that removes a hub
// decides when it may be deleted. The lock is not recursive; callbacks must not call the
// helpers again.
extern LinkedList* gHubList;
extern WSQL_Lock gHubListLock;

class WSQL_HubListGuard {
 public:
  WSQL_HubListGuard() { gHubListLock.Lock(); }
  ~WSQL_HubListGuard() { gHubListLock.Unlock(); }
  WSQL_HubListGuard(const WSQL_HubListGuard&) = delete;
  WSQL_HubListGuard& operator=(const WSQL_HubListGuard&) = delete;
};

// Appends hub at the end, creating the list when there is none. 0; 2 no memory for the
// element; 6 null hub; 7 the list cannot be created.
int WSQL_HubListAppend(WSQL_Hub* hub);
// Removes hub from the list (the hub itself is not deleted). 0, or 5 when it is not listed.
int WSQL_HubListRemove(WSQL_Hub* hub);
// Number of hubs listed.
uint32_t WSQL_HubListCount();
// Calls visit for each hub in list order under the lock, until it returns non-zero; returns
// that result, or 0 after the last hub.
int WSQL_HubListWalk(const std::function<int(WSQL_Hub*)>& visit);
// The first hub for which match is true, or null.
WSQL_Hub* WSQL_HubListFind(const std::function<bool(WSQL_Hub*)>& match);
// Deletes the list (not the hubs) and sets gHubList to null.
void WSQL_HubListDelete();

// The hub whose alias equals `alias` without regard to case, first in list order; null when
// none, for a null alias, and when there is no hub list. Traces each alias visited (state
// class). Walks the list under gHubListLock; the hub returned is not locked.
extern "C" WSQL_Hub* searchHubList(const char* alias);

// Whether `client` (the exchange's client text: "a.b.c.d:port", "[v6]:port" or a bare address)
// may reconfigure the gateway: a loopback address (127.0.0.0/8, ::1, and IPv4-mapped forms),
// or an address listed in KSH_ADMIN_CLIENTS (addresses separated by commas or blanks; default
// none). Addresses are compared by value, so "::ffff:10.0.0.5" matches "10.0.0.5". Null,
// empty or unreadable texts are refused. Safe from any thread.
bool WSQL_IsAdminClient(const char* client);

// Where a browser says a request comes from (scripts and SOAP clients send neither header):
// WSQL_ORIGIN_UNMARKED without an Origin or Sec-Fetch-Site header; WSQL_ORIGIN_OWN for the
// gateway's own pages (an Origin equal to http://HOST of the request, or to the origin of
// KSH_PUBLIC_URL; without Origin, Sec-Fetch-Site "same-origin" or "none"); WSQL_ORIGIN_ALLOWED
// for an Origin that KSH_ALLOWED_ORIGINS lists (origins such as https://console.example.net,
// separated by commas or blanks, compared without regard to case); WSQL_ORIGIN_FOREIGN for
// anything else (another origin, "null", Sec-Fetch-Site "same-site" or "cross-site": a page
// on another port of the same host is another origin too). Safe from any thread.
enum WSQL_RequestOrigin {
  WSQL_ORIGIN_UNMARKED,
  WSQL_ORIGIN_OWN,
  WSQL_ORIGIN_ALLOWED,
  WSQL_ORIGIN_FOREIGN
};
class WSQL_HttpServer;
WSQL_RequestOrigin WSQL_OriginOf(WSQL_HttpServer* server);

#endif
