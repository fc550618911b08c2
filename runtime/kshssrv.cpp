// kshssrv: the gateway's main routine between kshstart and kshstop, and the hub list file.
// Settings read here: KSH_HUB_FILE (the hub list file in the file directory), KSH_TASK_NAME
// (service and alias of the fallback hub) and KDC_GLBSITES (the sites file naming it).
// Run-time rewrites of the hub list file are serialised, since they share two temporary names.
#include "runtime/kshssrv.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "catalog/kshcat.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "core/kshwait.h"
#include "core/kshxmlxp.h"
#include "engine/kshreq.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/http/http.h"
#include "platform/sql/sql.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "requests/kshexprt.h"
#include "requests/kshxslt.h"
#include "runtime/kshstrt.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshssrv");

// Defaults for programs that load the module without being a server host: no local server,
// and no configuration value equals anything.
extern "C" __attribute__((weak)) int Host_GetLocalServer(void*, LocalServerInfo**, int) {
  return 1;
}
extern "C" __attribute__((weak)) int Host_ConfigEquals(const char*, const char*) { return 1; }

namespace {

constexpr char kDefaultHubFile[] = "kshxhubs.xml";
constexpr size_t kNameCopy = 256;           // alias and TAV name copies for the messages
constexpr size_t kMaxHubFileBytes = 16u << 20;  // a hub list larger than this is refused

// The two temporary names of a rewrite are fixed, so rewrites must not overlap.
std::mutex rewriteMutex;

// True from kshstart (or startServerThread) until the main routine is about to end. A stop
// that comes while it runs stays marked until the routine ends, so a stop that overtakes the
// start still ends it; a stop with no routine running leaves no mark for the next start.
std::atomic<bool> mainRunning{false};

void mainEnded() {
  WSQL_KDH_ResetStop();
  mainRunning.store(false);
}

const char* hubFileName() { return Base_GetEnv("KSH_HUB_FILE", kDefaultHubFile); }

uint32_t anchorFlags(const WSQL_Anchor* anchor) {
  return __atomic_load_n(&anchor->flags, __ATOMIC_ACQUIRE);
}
void setAnchorFlag(WSQL_Anchor* anchor, uint32_t bit) {
  __atomic_fetch_or(&anchor->flags, bit, __ATOMIC_ACQ_REL);
}
void clearAnchorFlag(WSQL_Anchor* anchor, uint32_t bit) {
  __atomic_fetch_and(&anchor->flags, ~bit, __ATOMIC_ACQ_REL);
}
bool isHosted(const WSQL_Anchor* anchor) {
  return anchor != nullptr && (anchorFlags(anchor) & ANCHOR_HOSTED) != 0;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string pathIn(const char* directory, const char* name) {
  std::string path = directory != nullptr ? directory : "";
  path += "/";
  path += name;
  return path;
}

// Reads one whole line (with its newline) into line; false at the end of the file.
bool readLine(FILE* file, std::string* line) {
  line->clear();
  int c;
  while ((c = fgetc(file)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return !line->empty();
}

// The texts of every element named `name` directly below `parent`, skipping empty ones.
std::vector<std::string> userIds(KSH_XML* fragment, KSH_DOMNode* parent) {
  std::vector<std::string> users;
  for (KSH_DOMNode* child = parent->firstChildNode(); child != nullptr;
       child = child->nextSiblingNode()) {
    if (strcmp(child->getName(), "User") != 0) continue;
    char* value = nullptr;
    if (fragment->getNodeValue(child, &value, nullptr) == 0) users.emplace_back(value);
  }
  return users;
}

// Hands the user list named `listName` of an Access block to the hub.
void takeUserList(KSH_XML* fragment, WSQL_Hub* hub, const char* listName, bool update) {
  if (fragment->getElementValue(listName, nullptr, nullptr) != 0) return;
  KSH_DOMNode* parent = fragment->getCurrentNode();
  if (parent == nullptr) return;
  std::vector<std::string> users = userIds(fragment, parent);
  if (users.empty()) return;
  LinkedList* list = new (std::nothrow) LinkedList(WSQL_FreeListText);
  if (list == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory for the %s list of hub %s", listName,
                 hub->getAliasName());
    return;
  }
  for (const std::string& user : users) {
    char* copy = WSQL_Strdup(user.c_str(), 0);
    if (copy == nullptr || list->AppendEntry(copy) != 0) {
      free(copy);
      continue;
    }
    Trace_Printf(&traceAnchor, TRACE_STATE, "Added \"%s\" to %s list", user.c_str(),
                 update ? "Update" : "Query");
  }
  if (update) {
    hub->setUpdateUserList(list);
  } else {
    hub->setQueryUserList(list);
  }
}

// Appends hub to list, creating the list (no lock, no destructor) on the first hub. False
// when memory is short (the hub is then deleted).
bool appendHub(LinkedList** list, WSQL_Hub* hub) {
  if (*list == nullptr) {
    *list = new (std::nothrow) LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
  }
  if (*list == nullptr || (*list)->AppendEntry(hub) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to list hub %s", hub->getAliasName());
    delete hub;
    return false;
  }
  return true;
}

// The name of the fallback hub: the first non-empty line of the sites file, else "ip:vorlan".
std::string fallbackName() {
  std::string name = "ip:vorlan";
  std::string parent = std::string(WSQL_FileDirectory != nullptr ? WSQL_FileDirectory : ".") +
                       "/..";
  File sites(WSQL_open_file(Base_GetEnv("KDC_GLBSITES", "./glb_site.txt"), parent.c_str(),
                            "read"));
  if (sites == nullptr) return name;
  char line[1024];
  while (fgets(line, sizeof line, sites.get()) != nullptr) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    if (n > 0) {
      name = line;
      break;
    }
  }
  return name;
}

// Writes text XML-escaped, for values placed into the hub list file.
void appendEscaped(std::string* out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default: out->push_back(*p);
    }
  }
}

bool holdsLineBreak(const char* text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// The position of the first '<' of a line, or npos.
size_t firstTag(const std::string& line) { return line.find('<'); }

bool tagIs(const std::string& line, size_t lt, bool closing, const char* name) {
  if (lt == std::string::npos) return false;
  size_t at = lt + 1;
  if (closing) {
    if (at >= line.size() || line[at] != '/') return false;
    at++;
  }
  return WSQL_NCaseCompare(line.c_str() + at, name, strlen(name)) == 0;
}

// Parses the next "#number" of a removal list; 0 when there is none.
long nextHubNumber(const char** cursor) {
  const char* p = strchr(*cursor, '#');
  if (p == nullptr) {
    *cursor += strlen(*cursor);
    return 0;
  }
  char* end = nullptr;
  long n = strtol(p + 1, &end, 10);
  *cursor = end != nullptr && end != p + 1 ? end : p + 1;
  return n > 0 ? n : 0;
}

struct RewriteNames {
  std::string file, newFile, backup;
};

RewriteNames rewriteNames() {
  RewriteNames names;
  names.file = hubFileName();
  names.newFile = "_" + names.file;
  names.backup = "_" + names.file + "~";
  return names;
}

// The GET actions addhub and delhub edit the hub list through these; registered when the
// module is loaded, so that the actions work before and without a start.
const WSQL_HubListEditor kHubListEditor = {WSQL_Add_New_Hub, WSQL_Remove_Hubs};
struct EditorRegistration {
  EditorRegistration() { WSQL_SetHubListEditor(&kHubListEditor); }
} editorRegistration;

void* startServerBody(void*) {
  startServer(nullptr);
  return nullptr;
}

}  // namespace

FILE* WSQL_open_file(const char* name, const char* directory, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  if (directory == nullptr) directory = WSQL_FileDirectory;
  std::string path = pathIn(directory != nullptr ? directory : ".", name);
  Trace_Printf(&traceAnchor, TRACE_STATE, "Using %s as path to hubs file", path.c_str());
  bool reading = strcmp(mode, "read") == 0;
  FILE* file = fopen(path.c_str(), reading ? "r" : "w");
  if (file == nullptr) {
    int error = errno;
    if (isHosted(gAnchor) && strcmp(name, kDefaultHubFile) == 0 && error == ENOENT) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "Unable to open %s, errno=%d (ENOENT)",
                   path.c_str(), error);
    } else {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to open %s, errno=%d", path.c_str(), error);
    }
  }
  return file;
}

LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* file) {
  if (file == nullptr) return nullptr;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.append(chunk, n);
    if (text.size() > kMaxHubFileBytes) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "The hub list file is larger than %zu bytes",
                   kMaxHubFileBytes);
      return nullptr;
    }
  }
  KSH_XML document;
  if (document.parseMessage(text.c_str(), static_cast<unsigned int>(text.size())) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The hub list file is not well-formed: %s",
                 document.getParseError() != nullptr ? document.getParseError() : "");
    return nullptr;
  }
  unsigned int count = 0;
  if (document.getArray("HUB", &count) != 0) return nullptr;
  std::vector<KSH_DOMNode*> hubs;
  for (unsigned int i = 0; i < count; i++) {
    hubs.push_back(document.getCurrentNode());
    document.nextNode();
  }

  LinkedList* list = nullptr;
  for (KSH_DOMNode* node : hubs) {
    KSH_XML* fragment = document.createFragment(node);  // deleted with the document
    if (fragment == nullptr) break;
    char* alias = nullptr;
    char* tavName = nullptr;
    if (fragment->getElementValue("Alias", &alias, nullptr) != 0 ||
        fragment->getElementValue("TAV_Name", &tavName, nullptr) != 0) {
      break;  // this and every later HUB are ignored
    }
    char* serviceName = nullptr;
    if (fragment->getElementValue("Service_Name", &serviceName, nullptr) != 0) serviceName = nullptr;
    const char* service = serviceName != nullptr ? serviceName : "";
    if (WSQL_CaseCompare(alias, "soap") == 0) {
      service = "soap";
      if (anchor != nullptr) setAnchorFlag(anchor, ANCHOR_LOCAL_LISTED);
    }
    WSQL_Hub* hub = new (std::nothrow) WSQL_Hub(tavName, service, alias, nullptr);
    if (hub == nullptr || !appendHub(&list, hub)) break;
    Trace_Printf(&traceAnchor, TRACE_STATE, "Hub TAV_Name=%s Service_Name=%s Alias_Name=%s",
                 hub->getTAVName(), hub->getServiceName(), hub->getAliasName());
    if (fragment->getElementValue("Access", nullptr, nullptr) == 0) {
      takeUserList(fragment, hub, "Query", false);
      takeUserList(fragment, hub, "Update", true);
    }
  }
  return list;
}

LinkedList* WSQL_build_hub_list(void* arg) {
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(arg);
  if (anchor != nullptr) clearAnchorFlag(anchor, ANCHOR_LOCAL_LISTED);
  LinkedList* list = nullptr;
  {
    File file(WSQL_open_file(hubFileName(), nullptr, "read"));
    if (file != nullptr) list = WSQL_process_hub_file(anchor, file.get());
  }

  if (isHosted(anchor) && (anchorFlags(anchor) & ANCHOR_LOCAL_LISTED) == 0) {
    char tavName[LOCALSERVER_MAX_TAV_NAMES * 140];
    char alias[HUB_LOCAL_NODE_SIZE];
    if (WSQL_CopyLocalTavName(anchor->localServer, 0, tavName, sizeof tavName) != 0 ||
        WSQL_CopyLocalAlias(anchor->localServer, alias, sizeof alias) != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "The host's local server record names no local hub: no local web service");
    } else {
      Trace_Printf(&traceAnchor, TRACE_STATE,
                   "Web service for Local TAV_Name=%s Service_Name=soap Alias_Name=%s", tavName,
                   alias);
      WSQL_Hub* hub = new (std::nothrow) WSQL_Hub(tavName, "soap", alias, nullptr);
      if (hub != nullptr) {
        hub->setServerPath(tavName, alias);
        appendHub(&list, hub);
      }
    }
  }

  if (list == nullptr && anchor != nullptr && !isHosted(anchor)) {
    std::string name = fallbackName();
    const char* task = Base_GetEnv("KSH_TASK_NAME", "websql");
    Trace_Printf(&traceAnchor, TRACE_STATE, "Fallback hub TAV_Name=%s Service_Name=%s",
                 name.c_str(), task);
    WSQL_Hub* hub = new (std::nothrow) WSQL_Hub(name.c_str(), task, task, nullptr);
    if (hub != nullptr) appendHub(&list, hub);
  }
  return list;
}

int WSQL_Backup_and_Save(const char* file, const char* backup, const char* newFile) {
  std::string filePath = pathIn(WSQL_FileDirectory, file);
  std::string backupPath = pathIn(WSQL_FileDirectory, backup);
  std::string newPath = pathIn(WSQL_FileDirectory, newFile);
  remove(backupPath.c_str());
  int rc = rename(filePath.c_str(), backupPath.c_str());
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error: could not rename %s to %s: RC=%d",
                 filePath.c_str(), backupPath.c_str(), rc);
    return rc;
  }
  rc = rename(newPath.c_str(), filePath.c_str());
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error: could not rename %s to %s: RC=%d",
                 newPath.c_str(), filePath.c_str(), rc);
  }
  return rc;
}

int WSQL_Add_New_Hub(const char* tavName, const char* serviceName, const char* alias,
                     const char* port) {
  // The file is rewritten line by line and read back as XML: a value must neither break a line
  // nor be empty where the reader requires one (markup in it is escaped below).
  if (tavName == nullptr || *tavName == '\0' || alias == nullptr || *alias == '\0' ||
      holdsLineBreak(tavName) || holdsLineBreak(serviceName) || holdsLineBreak(alias) ||
      holdsLineBreak(port)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Hub not added: a value is empty or breaks a line");
    return WSQL_HUB_BAD_VALUE;
  }
  if (serviceName == nullptr) serviceName = "";
  WSQL_Hub* hub = new (std::nothrow) WSQL_Hub(tavName, serviceName, alias, port);
  if (hub == nullptr) return KSH_NO_ROOM;
  int rc = WSQL_KDH_StartThread(hub);
  if (rc != 0) {
    delete hub;
    return rc;
  }
  rc = WSQL_HubListAppend(hub);
  if (rc != 0) {
    // Without a place in the list nobody would join the thread or delete the hub: stop it.
    uint32_t handle = 0;
    for (int i = 0; i < 500 && (handle = WSQL_KDH_ServiceHandle(hub)) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (handle != 0) Http_Delete(handle);
    WSQL_KDH_JoinThread(hub);
    delete hub;
    return rc;
  }
  // Answer only once the new service takes requests, so a client that was told the hub was
  // added can use it at once (bounded: a service that cannot start is traced by its thread).
  for (int i = 0; i < 500 && WSQL_KDH_ServiceHandle(hub) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::lock_guard<std::mutex> guard(rewriteMutex);
  RewriteNames names = rewriteNames();
  File in(WSQL_open_file(names.file.c_str(), nullptr, "read"));
  if (in == nullptr) return 0;
  File out(WSQL_open_file(names.newFile.c_str(), nullptr, "write"));
  if (out == nullptr) return 0;

  std::string block = "<HUB>\n<TAV_Name>";
  appendEscaped(&block, hub->getTAVName());
  block += "</TAV_Name>\n<Service_Name>";
  appendEscaped(&block, serviceName);
  block += "</Service_Name>\n<Alias>";
  appendEscaped(&block, alias);
  block += "</Alias>\n</HUB>\n\n";

  std::string line;
  bool failed = false;
  bool inserted = false;
  while (readLine(in.get(), &line)) {
    size_t lt = firstTag(line);
    std::string written = line;
    if (tagIs(line, lt, true, "ENTERPRISE")) {
      written = line.substr(0, lt) + "\n" + block + line.substr(lt);
      inserted = true;
    }
    if (fwrite(written.data(), 1, written.size(), out.get()) != written.size()) failed = true;
  }
  if (!inserted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "No line of %s begins with the closing ENTERPRISE tag: hub %s runs but is not "
                 "written to the file",
                 names.file.c_str(), alias);
  }
  in.reset();
  if (fclose(out.release()) != 0 || failed) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The new hub list %s could not be written",
                 names.newFile.c_str());
    remove(pathIn(WSQL_FileDirectory, names.newFile.c_str()).c_str());
    return 0;
  }
  return WSQL_Backup_and_Save(names.file.c_str(), names.backup.c_str(), names.newFile.c_str());
}

int WSQL_Remove_Hubs(const char* list) {
  if (list == nullptr) list = "";
  std::lock_guard<std::mutex> guard(rewriteMutex);
  RewriteNames names = rewriteNames();
  File in(WSQL_open_file(names.file.c_str(), nullptr, "read"));
  if (in == nullptr) return -1;
  File out(WSQL_open_file(names.newFile.c_str(), nullptr, "write"));
  if (out == nullptr) return -1;

  const char* cursor = list;
  long target = nextHubNumber(&cursor);
  long count = 0;
  bool lastBlank = false;
  bool failed = false;
  std::string line;
  while (readLine(in.get(), &line)) {
    size_t lt = firstTag(line);
    if (tagIs(line, lt, false, "HUB")) {
      count++;
      if (count == target) continue;
    } else if (target > 0 && count == target) {
      if (tagIs(line, lt, true, "HUB")) target = nextHubNumber(&cursor);
      continue;
    }
    bool blank = line == "\n";
    if (blank && lastBlank) continue;
    lastBlank = blank;
    if (fwrite(line.data(), 1, line.size(), out.get()) != line.size()) failed = true;
  }
  in.reset();
  if (fclose(out.release()) != 0 || failed) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The new hub list %s could not be written",
                 names.newFile.c_str());
    remove(pathIn(WSQL_FileDirectory, names.newFile.c_str()).c_str());
    return -1;
  }
  return WSQL_Backup_and_Save(names.file.c_str(), names.backup.c_str(), names.newFile.c_str());
}

int startServer(void* arg) {
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(arg);
  bool ready = WSQL_InitFileDirectory() == 0;
  WSQL_SetAnchor(anchor);

  if (ready) {
    KSH_XML::initializeXML();
    WSQL_XSLT::initOnce();
    if (WSQL_GetCatalog() == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "No attribute catalog: check QX_ATTRLIB or ATTRLIB");
    }
    int rc = WSQL_Request::initialize();
    if (rc != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "The request engine could not start: %d", rc);
    }
    // The warehouse export's metafile (a failure is traced; an export writes it again).
    WSQL_ExportRequest::initOnce();
    LinkedList* list = WSQL_build_hub_list(anchor);
    {
      WSQL_HubListGuard guard;
      delete gHubList;  // what an earlier run left: an emptied list
      gHubList = list;
    }
  } else {
    WSQL_HubListDelete();
  }

  if (gHubList == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error : No hub list");
  } else {
    if (!WSQL_KDH_Stopping()) WSQL_KDH_StartServers();
    // Every hub's thread is joined before any hub is deleted: a request of one hub's service
    // may use another hub (the request's hub alias), and it has ended only once every listen
    // loop has returned. Hubs added while the earlier ones are joined are joined too.
    std::vector<WSQL_Hub*> joinedHubs;
    for (;;) {
      WSQL_Hub* next = WSQL_HubListFind([&](WSQL_Hub* hub) {
        return std::find(joinedHubs.begin(), joinedHubs.end(), hub) == joinedHubs.end();
      });
      if (next == nullptr) break;
      char alias[kNameCopy];
      char tavName[kNameCopy];
      snprintf(alias, sizeof alias, "%s", next->getAliasName());
      snprintf(tavName, sizeof tavName, "%s", next->getTAVName());
      Trace_Printf(&traceAnchor, TRACE_STATE, "Waiting for hub %s %s termination.", alias,
                   tavName);
      WSQL_KDH_JoinThread(next);
      Trace_Printf(&traceAnchor, TRACE_STATE, "Thread for hub %s %s has terminated.", alias,
                   tavName);
      joinedHubs.push_back(next);
    }
    for (WSQL_Hub* hub : joinedHubs) {
      WSQL_HubListRemove(hub);
      delete hub;
    }
    size_t joined = joinedHubs.size();
    if (joined == 0) Trace_Printf(&traceAnchor, TRACE_ERROR, "Error : No hubs on hub list");
  }

  // The services are gone: every hub file's log is copied into the file and emptied, so
  // that the file alone holds every committed row (a backup of the stopped gateway copies it).
  if (Sql_CheckpointHubs() != 0)
    Trace_Printf(&traceAnchor, TRACE_ERROR, "A hub file's log stays for its next open: %s",
                 Sql_GetLastError());
  Trace_Printf(&traceAnchor, TRACE_STATE, "main thread is terminating");
  mainEnded();
  if (isHosted(anchor)) {
    WaitEvent_Post(&anchor->stopSignal, 1);
  } else {
    Base_Sleep(5);
  }
  return 0;
}

int stopServer(void* arg) {
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(arg);
  WSQL_SetStopping(true);  // answers that stream end at their next row from now on
  WSQL_Request::terminate();
  WSQL_KDH_StopServer();
  if (isHosted(anchor)) {
    timespec deadline = WaitEvent_Deadline(120);
    unsigned value = 0;
    int rc = kglvmtwf(&anchor->stopSignal, &value, &deadline);
    Trace_Printf(&traceAnchor, TRACE_STATE, "Wait Complete for Server main thread rc = %d",
                 rc == 0 ? 0 : KSH_WAIT_TIMED_OUT);
    return rc;
  }
  return 0;
}

extern "C" int kshstart(WSQL_Anchor* anchor) {
  mainRunning.store(true);
  if (anchor == nullptr || anchor->parmCount == 0) {
    startServer(anchor);
    return 0;
  }
  char parm[sizeof anchor->parm + 1];
  size_t n = strnlen(anchor->parm, sizeof anchor->parm);
  memcpy(parm, anchor->parm, n);
  parm[n] = '\0';
  if (WSQL_CaseCompare(parm, "test") == 0) {
    startServer(anchor);
    return 0;
  }
  if (WSQL_CaseCompare(parm, "START") != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "*** Error *** Unsupported parm '%s'", parm);
    mainEnded();
    return 0;
  }
  if (Host_GetLocalServer(anchor->hostWord, &anchor->localServer, 0) != 0) {
    mainEnded();
    return 0;
  }
  if (Host_ConfigEquals("VALIDATE", "YES") == 0) {
    setAnchorFlag(anchor, ANCHOR_VALIDATE);
  } else if (Host_ConfigEquals("VALIDATE", "NO") == 0) {
    clearAnchorFlag(anchor, ANCHOR_VALIDATE);
  }
  int rc = WaitEvent_Initialize(&anchor->stopSignal);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The stop signal could not be set up: %d", rc);
    mainEnded();
    return 0;
  }
  setAnchorFlag(anchor, ANCHOR_HOSTED);
  startServer(anchor);
  return 0;
}

extern "C" int kshstop(WSQL_Anchor* anchor) {
  int rc = stopServer(anchor);
  if (!mainRunning.load()) WSQL_KDH_ResetStop();
  if (isHosted(anchor)) {
    // After a timed-out wait the main routine may still post the signal: keep it alive then.
    if (rc == 0) WaitEvent_Destroy(&anchor->stopSignal);
    clearAnchorFlag(anchor, ANCHOR_HOSTED);
  }
  return 0;
}

extern "C" void startServerThread() {
  pthread_t thread;
  mainRunning.store(true);
  int rc = pthread_create(&thread, nullptr, startServerBody, nullptr);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to start KDH server thread st=%d", rc);
    mainEnded();
    return;
  }
  pthread_detach(thread);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Running KDH server on separate thread.");
}
