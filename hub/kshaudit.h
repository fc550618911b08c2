// kshaudit: the gateway's audit trail. Every request that changes or tries to change hub data
// (status, activation, threshold, WTO and take-action methods, insert/update/delete actions,
// client SQL that is not a plain SELECT, hub addition and removal), and every request file
// (export, mail, redirect, execute), writes one JSON line to the file KSH_AUDIT_FILE: time,
// user, client, hub alias, method, table, outcome and request id. Unset: no audit file is
// written. Passwords never reach a line.
#ifndef ORVANE_HUB_KSHAUDIT_H
#define ORVANE_HUB_KSHAUDIT_H

#include <stdint.h>
#include <time.h>

#include <string>

#include "core/kshutil.h"

class WSQL_HttpServer;
class WSQL_Hub;
struct WSQL_Request_t;

// One audit line's fields. Texts are the caller's; null counts as empty.
struct WSQL_AuditRecord {
  const char* user;     // user id of the request ("" when it carried none)
  const char* client;   // client address as the exchange gives it ("a.b.c.d:port")
  const char* hub;      // alias of the hub addressed
  const char* method;   // SOAP method ("QX_Alert") or GET action ("insert", "addhub")
  const char* table;    // table addressed, or the hub list entry of a hub action
  bool ok;              // the request ran
  const char* refusal;  // when not ok: the fault text or status that refused it
  const char* requestId;  // the request's X-Request-Id ("" when none; then not written)
};

// The JSON line (with its final newline) of `record` stamped with `when` (UTC, ISO 8601).
// Every text is JSON-escaped (quotes, backslashes, control characters; bytes that are not
// UTF-8 become U+FFFD). Safe from any thread.
std::string WSQL_AuditLine(const WSQL_AuditRecord& record, time_t when);

// Appends the line of `record`, stamped now, to KSH_AUDIT_FILE (read at every call; the file
// is opened with O_APPEND, created with mode 0600, and kept open while the setting names it).
// Each line goes out in one write under a lock, so lines of concurrent requests never mix.
// 0 when written or when no audit file is set; 8 when the file cannot be opened or written
// (traced, the request itself is not affected). Safe from any thread.
int WSQL_AuditWrite(const WSQL_AuditRecord& record);

// Whether client SQL may change data: anything but a SELECT or WITH query, a query that holds
// INSERT, UPDATE, DELETE, REPLACE or DROP outside its literals (behind a WITH, or a second
// statement), and a SELECT of the take-action tables, which records the command it runs. Null
// or empty: false. It chooses what is audited; the hub's SQL layer decides what may run.
bool WSQL_AuditSqlChanges(const char* sql);

// Whether a table name is a take-action table (Z9SRV.CLACTRMT, Z9SRV.CLACTLCL; any case,
// with or without the schema): reading it runs and records a command.
bool WSQL_AuditIsActionTable(const char* table);

// Whether a SOAP request may change hub data or the gateway's files: the methods the audit
// trail records (above: status, activation, threshold, WTO and take-action methods, changes by
// QX_Get and client SQL, request files). `action` is the request's action text (may be null).
bool WSQL_SoapRequestChanges(const WSQL_Request_t* desc, const char* action);

// Whether a GET action may change hub data or the gateway: insert, delete, update, addhub,
// delhub, and a query of a take-action table or with client SQL that changes data (from the
// exchange's decoded query items).
bool WSQL_GetActionChanges(WSQL_HttpServer* server, const char* action);

// The SOAP method name of a descriptor's method bits ("QX_Get", ...), or "unknown".
const char* WSQL_MethodName(uint32_t methods);

// Audit of one run of the SOAP entry: writes a line when the descriptor's method changes data
// (see the header comment; QX_Get only with an insert, delete or update action, QX_SQL only
// with SQL that changes data). The outcome is the exchange's recorded error (refused, with its
// message and detail) or ok. `hub` is the service's hub, used when the request named none.
void WSQL_AuditSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, const WSQL_Request_t* desc,
                           const char* action);

// Audit of one GET action after its handler returned `status`, from the exchange's decoded
// query items (`action` must not point into them: a handler may decode them again): insert, update and delete, a query action whose table is a take-action table
// or whose sql item changes data, addhub and delhub. The table is the table item (for a hub
// action the tavname or DelHubList item), the user the userid item. Refused when the status
// is not 0 or the exchange recorded an error: the recorded message, "not an administration
// client" for a hub action of another client, else the status.
void WSQL_AuditGetAction(WSQL_HttpServer* server, WSQL_Hub* hub, const char* action,
                         int status);

#endif
