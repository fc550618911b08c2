// kshaudit: the audit trail's lines and file. Decides which requests change hub data, forms
// one JSON line per request and appends it whole to KSH_AUDIT_FILE (read here only, with
// KSH_AUDIT_SYNC). The SOAP entry and the GET actions call in once a request's change is
// committed or refused, before its answer is sent.
#include "hub/kshaudit.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "core/kshutil.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"

// Records requests that change data as JSON lines in the audit file. WSQL_AuditSoapRequest and
// WSQL_AuditGetAction decide whether there is something to record, gather user, client, target and
// outcome into a WSQL_AuditRecord and pass it to WSQL_AuditWrite, which forms the line and appends
// it. The decision rests on method bits, action names and a word scan of SQL text. The open
// descriptor is shared between threads under a mutex and reopened when the path setting changes. A
// failed write is traced, but neither entry reports it to its caller.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshaudit");

namespace {

// The open audit file and the setting it was opened for; guarded by `mutex`.
std::mutex mutex;
int auditFd = -1;
std::string auditPath;

const char* text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

namespace {

void appendField(std::string* out, const char* name, const char* value) {
  out->append(",\"");
  out->append(name);
  out->append("\":");
  WSQL_AppendJson(out, value);
}

// The next word of SQL at *p, upper-cased, skipping blanks, comments, literals and
// punctuation; empty at the end. Quoted texts are skipped whole, so words inside them never
// count.
std::string nextWord(const char** p) {
  const char* s = *p;
  for (;;) {
    while (*s != '\0' && !isalpha(static_cast<unsigned char>(*s)) && *s != '_') {
      if (s[0] == '-' && s[1] == '-') {
        while (*s != '\0' && *s != '\n') s++;
      } else if (s[0] == '/' && s[1] == '*') {
        const char* end = strstr(s + 2, "*/");
        s = end != nullptr ? end + 2 : s + strlen(s);
      } else if (*s == '\'' || *s == '"') {
        // A doubled quote inside a literal reads as the end of one literal and the start of the
        // next, so 'it''s' is skipped as a whole. An unterminated literal ends the scan.
        char quote = *s++;
        while (*s != '\0' && *s != quote) s++;
        if (*s != '\0') s++;
      } else if (isdigit(static_cast<unsigned char>(*s))) {
        while (isalnum(static_cast<unsigned char>(*s))) s++;
      } else {
        s++;
      }
    }
    if (*s == '\0') {
      *p = s;
      return std::string();
    }
    std::string word;
    // The dot belongs to the word so that a qualified table name comes back in one piece, as
    // WSQL_AuditIsActionTable expects it.
    while (isalnum(static_cast<unsigned char>(*s)) || *s == '_' || *s == '.') {
      word.push_back(static_cast<char>(toupper(static_cast<unsigned char>(*s))));
      s++;
    }
    *p = s;
    return word;
  }
}

}  // namespace

bool WSQL_SoapRequestChanges(const WSQL_Request_t* desc, const char* action) {
  uint32_t method = WSQL_RequestMethod(desc);
  if ((method & (METHODS_STATUS | METHODS_ACTIVATION | METHOD_THRESHOLDS | METHOD_WTO)) != 0) {
    return true;
  }
  if (method == METHOD_ACTION) return true;  // QX_Action: a command run through the hub
  // A request file writes a file or the warehouse, mails, forwards or runs stored requests.
  if ((method & METHODS_SUBREQUEST) != 0) return true;
  if ((method & METHOD_SQL) != 0 && WSQL_AuditSqlChanges(desc->sql)) return true;
  if ((method & METHOD_GET) != 0) {
    // The action can arrive as a bit in desc->methods or as the action text; either is enough. The
    // text must be in lower case to match.
    if ((desc->methods & (METHOD_ACTION_INSERT | METHOD_ACTION_DELETE | METHOD_ACTION_UPDATE)) !=
        0) {
      return true;
    }
    if (action != nullptr && (strcmp(action, "insert") == 0 || strcmp(action, "delete") == 0 ||
                              strcmp(action, "update") == 0)) {
      return true;
    }
  }
  // Naming an action table is enough here, even for a plain query.
  return (method & (METHOD_GET | METHOD_SQL)) != 0 && WSQL_AuditIsActionTable(desc->table);
}

namespace {

// The recorded error of an exchange as one text: message, and ": detail" when there is one.
std::string recordedError(WSQL_HttpServer* server) {
  std::string reason = text(server->getErrorMessage());
  const char* detail = server->getErrorDetail();
  if (detail != nullptr && *detail != '\0') {
    reason += ": ";
    reason += detail;
  }
  return reason;
}

// The first query item named `name` without regard to case, or null.
const char* queryItem(WSQL_HttpServer* server, const char* name) {
  // Names and values alternate in one array: for i = 3 the name is at index 6 and the value at 7.
  // An item without a value gives "", so null means that the name is absent.
  char** items = server->getQueryItems();
  for (int i = 0; i < server->getNumQueryItems(); i++) {
    if (items[2 * i] != nullptr && WSQL_CaseCompare(items[2 * i], name) == 0) {
      return text(items[2 * i + 1]);
    }
  }
  return nullptr;
}

}  // namespace

bool WSQL_GetActionChanges(WSQL_HttpServer* server, const char* action) {
  if (action == nullptr) return false;
  if (strcmp(action, "addhub") == 0 || strcmp(action, "delhub") == 0) return true;
  if (strcmp(action, "insert") == 0 || strcmp(action, "delete") == 0 ||
      strcmp(action, "update") == 0) {
    return true;
  }
  bool queries = strcmp(action, "start") == 0 || strcmp(action, "events") == 0;
  return queries && (WSQL_AuditIsActionTable(queryItem(server, "table")) ||
                     WSQL_AuditSqlChanges(queryItem(server, "sql")));
}

std::string WSQL_AuditLine(const WSQL_AuditRecord& record, time_t when) {
  struct tm utc;
  char stamp[32] = "";
  // gmtime_r writes into a local buffer, so threads can form lines at the same time. If the
  // conversion fails, the time is an empty text. A when of 0 gives 1970-01-01T00:00:00Z.
  if (gmtime_r(&when, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = "{\"time\":";
  WSQL_AppendJson(&line, stamp);
  appendField(&line, "user", record.user);
  appendField(&line, "client", record.client);
  appendField(&line, "hub", record.hub);
  appendField(&line, "method", record.method);
  appendField(&line, "table", record.table);
  appendField(&line, "outcome", record.ok ? "ok" : "refused");
  if (!record.ok) appendField(&line, "reason", record.refusal);
  if (record.requestId != nullptr && *record.requestId != '\0') {
    appendField(&line, "request_id", record.requestId);
  }
  line += "}\n";
  return line;
}

int WSQL_AuditWrite(const WSQL_AuditRecord& record) {
  const char* path = Base_GetEnv("KSH_AUDIT_FILE", nullptr);
  if (path == nullptr || *path == '\0') return 0;
  // Running out of memory must not escape into the request being answered; unwinding also releases
  // the lock.
  try {
    // Formed before the lock is taken, so threads wait for each other only during the file work,
    // flush included.
    std::string line = WSQL_AuditLine(record, time(nullptr));
    std::lock_guard<std::mutex> guard(mutex);
    // A changed setting is noticed at the next line. With an unchanged path the descriptor stays
    // open, so a file renamed meanwhile goes on receiving lines. After a failed open the next call
    // tries again.
    if (auditFd < 0 || auditPath != path) {
      if (auditFd >= 0) close(auditFd);
      // O_APPEND puts each write at the current end of the file, also when another process
      // appends. O_CLOEXEC keeps the descriptor out of programs started later, and 0600 limits a
      // newly created file to its owner.
      auditFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      auditPath = auditFd >= 0 ? path : "";
      if (auditFd < 0) {
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Audit file %.512s cannot be opened: %s", path,
                     strerror(errno));
        return KSH_FAULT;
      }
    }
    ssize_t written;
    do {
      written = write(auditFd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size())) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Audit line for %s not written to %.512s: %s",
                   text(record.method), path, written < 0 ? strerror(errno) : "short write");
      return KSH_FAULT;
    }
    // Written, the line survives a crash of the gateway; flushed to the disk, a crash of the
    // machine too (at the cost of a disk flush per audited request).
    if (Base_GetEnvRange("KSH_AUDIT_SYNC", 0, 0, 1) == 1 && fdatasync(auditFd) != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Audit line for %s not flushed to %.512s: %s",
                   text(record.method), path, strerror(errno));
      return KSH_FAULT;
    }
  } catch (const std::bad_alloc&) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory for the audit line of %s",
                 text(record.method));
    return KSH_FAULT;
  }
  return 0;
}

bool WSQL_AuditIsActionTable(const char* table) {
  if (table == nullptr) return false;
  const char* dot = strrchr(table, '.');
  const char* name = dot != nullptr ? dot + 1 : table;
  // A qualifier must be exactly Z9SRV: "z9srv.clactrmt" has its dot at offset 5 and passes,
  // "Z9SRVX.CLACTRMT" has it at 6 and fails. An unqualified name goes straight to the comparison
  // below.
  if (dot != nullptr && !(dot - table == 5 && WSQL_NCaseCompare(table, "Z9SRV", 5) == 0)) {
    return false;
  }
  return WSQL_CaseCompare(name, "CLACTRMT") == 0 || WSQL_CaseCompare(name, "CLACTLCL") == 0;
}

bool WSQL_AuditSqlChanges(const char* sql) {
  if (sql == nullptr) return false;
  const char* p = sql;
  std::string first = nextWord(&p);
  if (first.empty()) return false;
  // Any other leading verb counts as a change, so an unfamiliar statement is recorded rather than
  // missed.
  if (first != "SELECT" && first != "WITH") return true;
  // A change anywhere counts: behind a WITH, or as a second statement after a query.
  for (std::string word = nextWord(&p); !word.empty(); word = nextWord(&p)) {
    // Whole words are compared, so a column UPDATE_TIME does not count. "SELECT 'DELETE' FROM T"
    // yields SELECT, FROM and T, and is no change.
    if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" ||
        word == "DROP") {
      return true;
    }
    if (WSQL_AuditIsActionTable(word.c_str())) return true;
  }
  return false;
}

const char* WSQL_MethodName(uint32_t methods) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {METHOD_GET, "QX_Get"},           {METHOD_SQL, "QX_SQL"},
      {METHOD_ALERT, "QX_Alert"},       {METHOD_ACKNOWLEDGE, "QX_Acknowledge"},
      {METHOD_RESET, "QX_Reset"},       {METHOD_RESURFACE, "QX_Resurface"},
      {METHOD_ACTIVATE, "QX_Activate"}, {METHOD_DEACTIVATE, "QX_Deactivate"},
      {METHOD_THRESHOLDS, "QX_Thresholds"}, {METHOD_WTO, "QX_WTO"},
      {METHOD_EXPORT, "QX_Export"},     {METHOD_EMAIL, "QX_EMail"},
      {METHOD_REDIRECT, "QX_Redirect"}, {METHOD_EXECUTE, "QX_Execute"},
      {METHOD_ACTION, "QX_Action"},     {0, nullptr},
  };
  uint32_t method = methods & METHODS_REQUEST;
  for (int i = 0; kNames[i].name != nullptr; i++) {
    // With several bits set the earlier row wins, so the order of kNames decides the name
    // recorded.
    if ((method & kNames[i].bit) != 0) return kNames[i].name;
  }
  return "unknown";
}

void WSQL_AuditSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, const WSQL_Request_t* desc,
                           const char* action) {
  if (server == nullptr || desc == nullptr || !WSQL_SoapRequestChanges(desc, action)) return;
  char user[WSQL_ID_FIELD_LENGTH + 1];
  WSQL_GetIdField(desc->userid, user);
  std::string method = WSQL_MethodName(desc->methods);
  // Tells the kinds of QX_Get apart: the action insert gives "QX_Get(insert)", while start, or no
  // action, leaves the plain name.
  if ((WSQL_RequestMethod(desc) & METHOD_GET) != 0 && action != nullptr && *action != '\0' &&
      strcmp(action, "start") != 0) {
    method = method + "(" + action + ")";
  }
  std::string reason;
  bool ok = !server->isRequestErrorSet();
  if (!ok) reason = recordedError(server);
  // The record borrows pointers to user, method and reason, which therefore have to outlive the
  // WSQL_AuditWrite call.
  WSQL_AuditRecord record = {};
  record.user = user;
  record.client = server->getRequestClient();
  record.requestId = server->getRequestId();
  record.hub = desc->hub != nullptr ? desc->hub : hub != nullptr ? hub->getAliasName() : "";
  record.method = method.c_str();
  record.table = desc->table;
  record.ok = ok;
  record.refusal = reason.c_str();
  WSQL_AuditWrite(record);
}

void WSQL_AuditGetAction(WSQL_HttpServer* server, WSQL_Hub* hub, const char* action,
                         int status) {
  if (server == nullptr || action == nullptr) return;
  bool hubAction = strcmp(action, "addhub") == 0 || strcmp(action, "delhub") == 0;
  const char* table = nullptr;
  if (hubAction) {
    // The target of a hub action goes into the table field; the two actions carry it in different
    // query items.
    table = queryItem(server, strcmp(action, "addhub") == 0 ? "tavname" : "DelHubList");
  } else {
    table = queryItem(server, "table");
    if (!WSQL_GetActionChanges(server, action)) return;
  }
  std::string reason;
  // Either sign of failure makes the line a refusal: a non-zero status or an error recorded on the
  // exchange.
  bool ok = status == 0 && !server->isRequestErrorSet();
  if (!ok) {
    // The most specific reason is taken first: the recorded error, then the client check, and last
    // the bare number, such as "status 5".
    if (server->isRequestErrorSet()) {
      reason = recordedError(server);
    } else if (hubAction && !WSQL_IsAdminClient(server->getRequestClient())) {
      reason = "not an administration client";
    } else {
      reason = "status " + std::to_string(status);
    }
  }
  WSQL_AuditRecord record = {};
  record.user = hubAction ? "" : queryItem(server, "userid");
  record.client = server->getRequestClient();
  record.requestId = server->getRequestId();
  record.hub = hub != nullptr ? hub->getAliasName() : "";
  record.method = action;
  record.table = table;
  record.ok = ok;
  record.refusal = reason.c_str();
  WSQL_AuditWrite(record);
}
