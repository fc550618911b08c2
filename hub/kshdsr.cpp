// kshdsr: the SQL client wrapper's state machine over the Sql_* library. Every handle is
// checked before the library is called with it (a stale one gives status 2 and no call), and
// every failure status goes to the hub, which drops its connection on communication failures.
#include "hub/kshdsr.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "hub/kshhub.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshdsr");

namespace {

constexpr uint32_t kLookupFlags = 0x40000000;

// Attribute numbers of the first-contact probe and the national-language list.
constexpr int32_t kAttrVersion = 100;
constexpr int32_t kAttrBuild = 110;
constexpr int32_t kAttrLevel = 103;
constexpr int32_t kAttrServerKind = 111;
constexpr int32_t kAttrValidation = 112;
constexpr int32_t kAttrMaxStatement = 108;
constexpr int32_t kAttrNls = 11;
constexpr int32_t kAttrUtf8 = 12;
constexpr int32_t kAttrCodePage = 9;
constexpr int32_t kAttrNlsOptions = 10;
constexpr int32_t kCodePageUtf8 = 1208;
constexpr int32_t kNlsOptions = 0x03480001;

// Shown in place of any password: a fixed width, so that not even its length is traced.
const char kPasswordMask[] = "xxxxxxxxxxxxxxxx";
constexpr int kPasswordMaskLength = 16;

class HubLock {
 public:
  explicit HubLock(WSQL_Hub* hub) : lock_(hub->getLock()) { lock_->Lock(); }
  ~HubLock() { unlock(); }
  void unlock() {
    if (lock_ != nullptr) lock_->Unlock();
    lock_ = nullptr;
  }
  HubLock(const HubLock&) = delete;
  HubLock& operator=(const HubLock&) = delete;

 private:
  WSQL_Lock* lock_;
};

void traceLogon(const Sql_Logon* logon) {
  if (logon == nullptr) return;
  Trace_Printf(&traceAnchor, TRACE_STATE, "Create Path Logon '%.16s' '%.*s' '%.16s'",
               logon->userId, kPasswordMaskLength, kPasswordMask, logon->clientHost);
}

void tracePathError(int status, const Sql_Logon* logon) {
  static const Sql_Logon empty = {};
  if (logon == nullptr) logon = &empty;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Create Path Error st=%d for '%.16s' '%.*s' '%.16s'",
               status, logon->userId, kPasswordMaskLength, kPasswordMask, logon->clientHost);
}

// Sets the national-language list on a path.
int setNationalLanguage(const SqlHandle& path) {
  if (!Sql_HandleValid(path)) return DS_STALE_HANDLE;
  Sql_AttributeList<2> list = {2, {{kAttrCodePage, kCodePageUtf8}, {kAttrNlsOptions, kNlsOptions}}};
  return Sql_SetPathAttributes(path, &list, 0, 0);
}

int readAttributes(const SqlHandle& path, Sql_AttributeList<4>* list) {
  if (!Sql_HandleValid(path)) return DS_STALE_HANDLE;
  int32_t filled = 0;
  return Sql_GetPathAttributes(path, list, &filled, 0);
}

// Learns version, build, national-language capability and the validation level of a hub
// through its global path. Never fails: a probe that cannot read counts as validation mode 2.
void probeHub(WSQL_Hub* hub) {
  const SqlHandle& path = *hub->getGlobalPathHdl();
  Sql_AttributeList<4> first = {
      4, {{kAttrVersion, 0}, {kAttrBuild, 0}, {kAttrLevel, 0}, {kAttrServerKind, 0}}};
  int mode = 2;
  int32_t level = 0;
  int rc = readAttributes(path, &first);
  if (rc == 0) {
    int32_t version = first.items[0].value;
    level = first.items[2].value;
    hub->setTAVVersion(version);
    hub->setTAVBuild(first.items[1].value);
    if (level > 399) {
      Sql_AttributeList<4> second = {
          4, {{kAttrValidation, 0}, {kAttrMaxStatement, 0}, {kAttrNls, 0}, {kAttrUtf8, 0}}};
      rc = readAttributes(path, &second);
      if (rc == 0) {
        if (version > 350 && level > 350 && second.items[2].value > 0 &&
            second.items[3].value > 0) {
          hub->setHubIsNLS();
        }
        mode = second.items[0].value;
      }
    }
  }
  int validate = mode == 1 ? 3 : mode == 0 ? 1 : 2;
  hub->setValidate(validate);
  Trace_Printf(&traceAnchor, TRACE_STATE,
               "Probe of TAV %s: status %d, version %d, build %d, level %d, validate %d, NLS %s",
               hub->getTAVName(), rc, hub->getTAVVersion(), hub->getTAVBuild(),
               static_cast<int>(level), validate, hub->isHubNLS() ? "yes" : "no");
}

}  // namespace

DS_SQLRequest::DS_SQLRequest(WSQL_Hub* hub, const char* sql)
    : state(SQL_INIT),
      cursorHandle(),
      cursorList(&cursorHandle),
      pathHandle(),
      statementHandle(),
      requestHandle(),
      inputSQLDA(nullptr),
      outputSQLDA(nullptr),
      logon(),
      sqlStatement(sql),
      hubError{},
      deadline{},
      hasDeadline(false),
      deadlineApplied(false),
      cancelHandle(),
      globalPath(0),
      hubRef(hub) {
  const Sql_Logon* defaults = Sql_DefaultLogon();
  if (defaults != nullptr) logon = *defaults;
}

DS_SQLRequest::~DS_SQLRequest() {
  if (state == SQL_CREATED) drop();
  if (statementHandle.object != nullptr && Sql_HandleValid(statementHandle)) {
    Sql_FreeStatement(statementHandle);
  }
  statementHandle = SqlHandle();
  if (state != SQL_INIT && globalPath == 0) {
    int rc = destroyOwnPath();
    if (rc != 0) report(rc);
  }
  // The credentials do not outlive the request.
  volatile char* p = reinterpret_cast<volatile char*>(&logon);
  for (size_t i = 0; i < sizeof logon; i++) p[i] = 0;
}

void DS_SQLRequest::noteFailure(int status) {
  if (status == 0 || status == SQL_END_OF_DATA) return;
  const char* text = Sql_GetLastError();
  if (text != nullptr && *text != '\0') snprintf(hubError, sizeof hubError, "%s", text);
}

void DS_SQLRequest::report(int status) {
  if (status != 0 && hubRef != nullptr) hubRef->setGlobalPathStatus(status);
}

int DS_SQLRequest::destroyOwnPath() {
  int rc = Sql_HandleValid(pathHandle) ? Sql_DestroyPath(pathHandle) : DS_STALE_HANDLE;
  pathHandle = SqlHandle();
  return rc;
}

// The first part of login, under the hub's lock: the load-balancing lookup of a hub without a
// server path. 0 or 5.
int DS_SQLRequest::lookupServer() {
  const char* serverName = nullptr;
  const char* address = nullptr;
  int count = 1;
  SqlHandle lookup = SqlHandle();
  int rc = Sql_LbLookup(kLookupFlags, hubRef->getTAVName(), nullptr, nullptr, nullptr, nullptr,
                        &serverName, &address, &count, &lookup);
  Trace_Printf(&traceAnchor, TRACE_STATE, "Lookup of TAV %s: status %d, %d found",
               hubRef->getTAVName(), rc, count);
  int status = 0;
  if (rc == 0 && count > 0 && serverName != nullptr && address != nullptr) {
    if (hubRef->setServerPath(address, serverName) < 0) status = DS_LOOKUP_FAILED;
  } else {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Lookup of hub %s failed: status %d, %d servers found. Check the location "
                 "broker (ORVANE_BROKER) names this TAV.",
                 hubRef->getTAVName(), rc, rc == 0 ? count : 0);
    status = DS_LOOKUP_FAILED;
  }
  if (lookup.object != nullptr) {
    int drc = Sql_HandleValid(lookup) ? Sql_DestroyLbLookup(lookup) : DS_STALE_HANDLE;
    if (drc != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Release of the lookup of hub %s failed: %d",
                   hubRef->getTAVName(), drc);
    }
  }
  return status;
}

// The second part of login: the hub's global path, created and probed once per connection.
int DS_SQLRequest::loginGlobalPath(int options, const char* serverPath, bool* reconnectable,
                                   bool* reported) {
  HubLock guard(hubRef);
  if (hubRef->getGlobalState() != 1) {
    const Sql_Logon* defaults = Sql_DefaultLogon();
    traceLogon(defaults);
    SqlHandle created = SqlHandle();
    int rc = Sql_CreatePath(serverPath, defaults, &created);
    if (rc != 0) {
      tracePathError(rc, defaults);
      guard.unlock();
      report(rc);
      *reported = true;
      return rc;
    }
    *hubRef->getGlobalPathHdl() = created;
  }
  hubRef->setGlobalState(1);
  *reconnectable = false;
  if (hubRef->getValidate() == 0) probeHub(hubRef);

  int status = hubRef->isHubNLS() ? setNationalLanguage(*hubRef->getGlobalPathHdl())
                                  : DS_HUB_NOT_NLS;
  if (globalPath == 1 && (options & 1) != 0 && hubRef->getValidate() > 1) globalPath = 0;
  // Copied under the lock: another thread may drop the global path once it is released;
  // the copy then turns stale and is refused with status 2.
  if (status == 0 && globalPath == 1 && hubRef->getGlobalState() == 1) {
    pathHandle = *hubRef->getGlobalPathHdl();
    state = SQL_LOGGED_IN;
  }
  return status;
}

// The third part of login, on a validating hub: a path of the request's own, with its credentials.
int DS_SQLRequest::loginOwnPath(const char* serverPath, bool* reconnectable, bool* reported) {
  traceLogon(&logon);
  SqlHandle created = SqlHandle();
  int rc = Sql_CreatePath(serverPath, &logon, &created);
  noteFailure(rc);
  if (rc != 0) {
    tracePathError(rc, &logon);
    report(rc);
    *reported = true;
    return rc;
  }
  pathHandle = created;
  *reconnectable = false;
  *reported = true;
  if (hubRef->isHubNLS()) {
    // A failure here is the login's status but not the hub's concern: the path is up.
    state = SQL_LOGGED_IN;
    return setNationalLanguage(pathHandle);
  }
  // The path is of no use to a request that cannot log on; close it rather than leave it
  // open behind a request in SQL_INIT.
  destroyOwnPath();
  report(DS_HUB_NOT_NLS);
  return DS_HUB_NOT_NLS;
}

int DS_SQLRequest::login(int options) {
  Trace_Scope scope(&traceAnchor, "DS_SQLRequest::login");
  if (hubRef == nullptr) return scope.rc = DS_NO_HUB;
  if (state != SQL_INIT) return scope.rc = DS_WRONG_STATE;

  int status = 0;
  for (;;) {
    bool reconnectable = false;
    bool reported = false;
    // The server path is copied under the lock: a communication failure reported by another
    // thread frees the hub's text at any time.
    std::string serverPath;
    {
      HubLock guard(hubRef);
      if (hubRef->getServerPath() == nullptr) {
        status = lookupServer();
      } else {
        reconnectable = true;
      }
      if (status == 0) {
        try {
          serverPath = hubRef->getServerPath();
        } catch (const std::bad_alloc&) {
          status = DS_NO_MEMORY;
        }
      }
    }
    if (status == 0 && !(globalPath == 0 && hubRef->getValidate() != 0)) {
      status = loginGlobalPath(options, serverPath.c_str(), &reconnectable, &reported);
    }
    if (status == 0 && globalPath == 0) {
      status = loginOwnPath(serverPath.c_str(), &reconnectable, &reported);
    }
    if (status != 0 && !reported) report(status);

    if (reconnectable && status != 0) {
      if (DS_IsCommFailure(status)) {
        bool gone;
        {
          HubLock guard(hubRef);
          gone = hubRef->getServerPath() == nullptr;
        }
        if (gone) {
          Trace_Printf(&traceAnchor, TRACE_STATE, "Attempting re-connect to hub %s for status %d",
                       hubRef->getTAVName(), status);
          hubRef->countReconnect();
          status = 0;
          continue;
        }
        Trace_Printf(&traceAnchor, TRACE_STATE, "Abandon re-connect to hub %s for status %d",
                     hubRef->getTAVName(), status);
      } else {
        Trace_Printf(&traceAnchor, TRACE_STATE, "Abandon re-connect to hub %s for %d",
                     hubRef->getTAVName(), status);
      }
    }
    break;
  }
  return scope.rc = status;
}

int DS_SQLRequest::create(int option, Sql_Exit* exit) {
  Trace_Scope scope(&traceAnchor, "DS_SQLRequest::create");
  if (state != SQL_LOGGED_IN) return scope.rc = DS_WRONG_STATE;

  // A request created again after drop prepares anew; the earlier statement is freed first.
  if (statementHandle.object != nullptr) {
    if (Sql_HandleValid(statementHandle)) Sql_FreeStatement(statementHandle);
    statementHandle = SqlHandle();
  }
  int rc = Sql_HandleValid(pathHandle)
               ? Sql_PrepareStatement(pathHandle, sqlStatement, &statementHandle)
               : DS_STALE_HANDLE;
  if (rc == 0) {
    rc = Sql_HandleValid(pathHandle) && Sql_HandleValid(statementHandle)
             ? Sql_CreateRequest(pathHandle, &requestHandle, 0, option, exit, 0, 1,
                                 statementHandle, cursorList, 0)
             : DS_STALE_HANDLE;
  }
  noteFailure(rc);
  if (rc == 0) {
    {
      std::lock_guard<std::mutex> guard(cancelLock);
      cancelHandle = requestHandle;
    }
    deadlineApplied = false;
    inputSQLDA = nullptr;
    outputSQLDA = nullptr;
    if (Sql_HandleValid(requestHandle)) Sql_GetInputSQLDA(requestHandle, &inputSQLDA);
    if (Sql_HandleValid(cursorHandle)) Sql_GetOutputSQLDA(cursorHandle, &outputSQLDA);
    state = SQL_CREATED;
    return scope.rc = 0;
  }

  Trace_Printf(&traceAnchor, TRACE_ERROR, "Error: unable to create request; rc = <%d>", rc);
  if (globalPath == 0) {
    destroyOwnPath();
    state = SQL_INIT;
  }
  // Reported last: a communication failure may make the hub delete the request it owns
  // (its node status request), so nothing of this request is touched after the report.
  report(rc);
  return scope.rc = rc;
}

bool DS_SQLRequest::changesData() const {
  if (state != SQL_CREATED || !Sql_HandleValid(statementHandle)) return true;
  int changes = 1;
  return Sql_StatementChanges(statementHandle, &changes) != 0 || changes != 0;
}

void DS_SQLRequest::setDeadline(const timespec* at) {
  hasDeadline = at != nullptr;
  if (at != nullptr) deadline = *at;
}

void DS_SQLRequest::cancel() {
  SqlHandle handle;
  {
    std::lock_guard<std::mutex> guard(cancelLock);
    handle = cancelHandle;
  }
  // A request dropped meanwhile has a stale handle, which the library refuses.
  if (Sql_HandleValid(handle)) Sql_CancelRequest(handle);
}

namespace {

// True when the statement text changes rows (an INSERT, UPDATE or DELETE).
bool changesRows(const char* sql) {
  if (sql == nullptr) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') sql++;
  for (const char* verb : {"INSERT", "UPDATE", "DELETE"}) {
    if (strncasecmp(sql, verb, 6) == 0) return true;
  }
  return false;
}

}  // namespace

int DS_SQLRequest::open() {
  Trace_Scope scope(&traceAnchor, "DS_SQLRequest::open");
  if (state != SQL_CREATED) return scope.rc = DS_WRONG_STATE;
  int rc = 0;
  if ((hasDeadline || deadlineApplied) && Sql_HandleValid(requestHandle)) {
    rc = Sql_SetRequestDeadline(requestHandle, hasDeadline ? &deadline : nullptr);
    deadlineApplied = hasDeadline;
  }
  if (rc == 0) {
    rc = Sql_HandleValid(requestHandle) ? Sql_OpenRequest(requestHandle, inputSQLDA)
                                        : DS_STALE_HANDLE;
  }
  noteFailure(rc);
  if (hubRef != nullptr) hubRef->noteStatement(rc, changesRows(sqlStatement));
  if (rc == 0) {
    state = SQL_OPEN;
    return scope.rc = 0;
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR, "SQL <%s> open failed. %d",
               sqlStatement != nullptr ? sqlStatement : "", rc);
  drop();
  if (globalPath == 0) {
    destroyOwnPath();
    state = SQL_INIT;
  }
  // Reported last (see create): the hub may delete this request on the report.
  report(rc);
  return scope.rc = rc;
}

int DS_SQLRequest::close() {
  Trace_Scope scope(&traceAnchor, "DS_SQLRequest::close");
  if (state != SQL_OPEN) return scope.rc = DS_WRONG_STATE;
  int rc = Sql_HandleValid(requestHandle) ? Sql_CloseRequest(requestHandle) : DS_STALE_HANDLE;
  state = SQL_CREATED;
  report(rc);
  return scope.rc = rc;
}

int DS_SQLRequest::drop() {
  Trace_Scope scope(&traceAnchor, "DS_SQLRequest::drop");
  if (state != SQL_CREATED) return scope.rc = DS_WRONG_STATE;
  {
    std::lock_guard<std::mutex> guard(cancelLock);
    cancelHandle = SqlHandle();
  }
  int rc = Sql_HandleValid(requestHandle) ? Sql_DropRequest(requestHandle) : DS_STALE_HANDLE;
  // The areas went with the request.
  inputSQLDA = nullptr;
  outputSQLDA = nullptr;
  requestHandle = SqlHandle();
  cursorHandle = SqlHandle();
  state = SQL_LOGGED_IN;
  report(rc);
  return scope.rc = rc;
}

struct sqlvar* DS_SQLRequest::inputEntry(int index) const {
  if (state != SQL_CREATED || inputSQLDA == nullptr) return nullptr;
  if (index < 0 || index >= inputSQLDA->sqln) return nullptr;
  return Sql_Var(inputSQLDA, index);
}

struct sqlvar* DS_SQLRequest::cleanInputValue(int index) {
  struct sqlvar* var = inputEntry(index);
  if (var == nullptr || var->sqltype == SQL_TYPE_VARCHAR) return var;
  if (var->sqldata == nullptr) return var;
  int length = var->sqllen;
  if (length > var->sqlcapacity) length = var->sqlcapacity;
  if (length > 0) {
    bool blank = var->sqltype == SQL_TYPE_CHAR || var->sqltype == SQL_TYPE_NCHAR;
    memset(var->sqldata, blank ? ' ' : 0, static_cast<size_t>(length));
  }
  return var;
}

namespace {

// Stores the low `width` bytes of a converted value; refused when the entry is smaller.
template <typename T>
int storeNumber(struct sqlvar* var, T value) {
  if (var->sqlcapacity < static_cast<int>(sizeof value)) return DS_WRONG_STATE;
  memcpy(var->sqldata, &value, sizeof value);
  return 0;
}

}  // namespace

int DS_SQLRequest::setInputValue(int index, const char* text, short length) {
  if (text == nullptr || length < -1) return DS_WRONG_STATE;
  struct sqlvar* var = cleanInputValue(index);
  if (var == nullptr || var->sqldata == nullptr) return DS_WRONG_STATE;

  size_t full = length == -1 ? strlen(text) : static_cast<size_t>(length);
  size_t capacity = var->sqlcapacity > 0 ? static_cast<size_t>(var->sqlcapacity) : 0;
  size_t cut = full < capacity ? full : capacity;

  switch (var->sqltype) {
    case SQL_TYPE_VARCHAR:
    case SQL_TYPE_NVARCHAR:
      memcpy(var->sqldata, text, cut);
      var->sqllen = static_cast<int16_t>(cut);
      return 0;
    case SQL_TYPE_CHAR:
    case SQL_TYPE_NCHAR:
      memcpy(var->sqldata, text, cut);
      return 0;
    default:
      break;
  }
  // Every other type takes NUL-terminated text only.
  if (length != -1) return DS_WRONG_STATE;

  // Conversions read the whole text; only copied text is cut to the capacity (a number of
  // more digits than the entry has bytes must not lose its last digits).
  switch (var->sqltype) {
    case SQL_TYPE_INTEGER:
      return storeNumber(var, static_cast<int32_t>(strtol(text, nullptr, 0)));
    case SQL_TYPE_SMALLINT:
      return storeNumber(var, static_cast<int16_t>(strtol(text, nullptr, 0)));
    case SQL_TYPE_UINT16:
      return storeNumber(var, static_cast<uint16_t>(strtoul(text, nullptr, 0)));
    case SQL_TYPE_UINT32:
      return storeNumber(var, static_cast<uint32_t>(strtoul(text, nullptr, 0)));
    case SQL_TYPE_DOUBLE:
    case SQL_TYPE_FLOAT:
      return storeNumber(var, strtod(text, nullptr));
    case SQL_TYPE_RAW:
      if (full > 2 && capacity <= 4 && capacity != 3 && capacity != 0 && text[0] == '0' &&
          (text[1] == 'x' || text[1] == 'X')) {
        unsigned long value = strtoul(text, nullptr, 16);
        if (capacity == 1) return storeNumber(var, static_cast<uint8_t>(value));
        if (capacity == 2) return storeNumber(var, static_cast<uint16_t>(value));
        return storeNumber(var, static_cast<uint32_t>(value));
      }
      memcpy(var->sqldata, text, cut);
      return 0;
    case SQL_TYPE_STRING:
      memcpy(var->sqldata, text, cut);
      if (cut < capacity) var->sqldata[cut] = '\0';
      return 0;
    default:
      memcpy(var->sqldata, text, cut);
      return 0;
  }
}

// The raw form has a name of its own: as an overload of setInputValue, a row cell (char*)
// would pick the text form and be converted as text, which a numeric entry refuses.
int DS_SQLRequest::setInputBytes(int index, const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return DS_WRONG_STATE;
  struct sqlvar* var = cleanInputValue(index);
  if (var == nullptr || var->sqldata == nullptr) return DS_WRONG_STATE;
  int capacity = var->sqlcapacity > 0 ? var->sqlcapacity : 0;
  int stored = length < capacity ? length : capacity;
  if (stored > 0) memcpy(var->sqldata, data, static_cast<size_t>(stored));
  var->sqllen = static_cast<int16_t>(stored);
  return 0;
}

int DS_SQLRequest::setInputValue(int index, int value) {
  struct sqlvar* var = inputEntry(index);
  if (var == nullptr || var->sqltype != SQL_TYPE_INTEGER || var->sqldata == nullptr) {
    return DS_WRONG_STATE;
  }
  return storeNumber(var, static_cast<int32_t>(value));
}

int DS_SQLSelect::fetch() {
  if (state != SQL_OPEN) return DS_WRONG_STATE;
  int rc = Sql_HandleValid(cursorHandle) ? Sql_Fetch(cursorHandle, outputSQLDA)
                                         : DS_STALE_HANDLE;
  noteFailure(rc);
  report(rc);
  return rc;
}

int DS_SQLSelect::visitRows(Sql_RowVisitor visitor, void* context) {
  if (state != SQL_OPEN) return DS_WRONG_STATE;
  int rc = Sql_HandleValid(cursorHandle) ? Sql_VisitRows(cursorHandle, visitor, context)
                                         : DS_STALE_HANDLE;
  noteFailure(rc);
  report(rc);
  return rc;
}

int DS_SQLSelect::GetOutputValue(int index, void* dest) {
  if (state != SQL_OPEN || outputSQLDA == nullptr || dest == nullptr) return DS_WRONG_STATE;
  if (index < 0 || index >= outputSQLDA->sqld || index >= outputSQLDA->sqln) {
    return DS_WRONG_STATE;
  }
  struct sqlvar* var = Sql_Var(outputSQLDA, index);
  int length = var->sqllen;
  if (length > var->sqlcapacity) length = var->sqlcapacity;
  if (length > 0 && var->sqldata != nullptr) memcpy(dest, var->sqldata, static_cast<size_t>(length));
  return 0;
}

int DS_SQLTransaction::executeTransaction() {
  Trace_Scope scope(&traceAnchor, "DS_SQLTransaction::executeTransaction");
  int rc = open();
  if (rc == 0) rc = close();
  return scope.rc = rc;
}
