// kshgact: the GET actions of a hub's service. WSQL_ParseRequest looks the query item "action"
// up in the action table and runs its handler: the query actions through the request engine,
// the hub login, and the run-time addition and removal of hubs, which only administration
// clients (WSQL_IsAdminClient, hub/kshanchor.h) may use.
#ifndef ORVANE_GATEWAY_KSHGACT_H
#define ORVANE_GATEWAY_KSHGACT_H

#include "protocol/kshhttp.h"

class WSQL_Hub;

// Status of the hub list editor's add for a value that cannot be written into the hub list
// file (it holds a line break, or is empty where a value is required).
constexpr int WSQL_HUB_BAD_VALUE = 6;

// What the addhub and delhub actions change, given by the unit that owns the hub list file and
// the service threads (the start unit registers it when the module is loaded): `add` starts a
// hub's service and writes it into the file (0, WSQL_HUB_BAD_VALUE, or another status: nothing
// added); `remove` removes the numbered HUB blocks from the file (0 or a status).
struct WSQL_HubListEditor {
  int (*add)(const char* tavName, const char* serviceName, const char* alias, const char* port);
  int (*remove)(const char* list);
};
// Registers the editor (the record must live as long as the module). Without one the two
// actions fail with the error page.
void WSQL_SetHubListEditor(const WSQL_HubListEditor* editor);

// Action names of the table that other units compare against.
extern const char events_str[];  // "events"
extern const char addHub_str[];  // "addhub"
extern const char delHub_str[];  // "delhub"

// Every handler runs on the exchange's thread and writes the whole answer; the exchange's
// query items are decoded by WSQL_ParseRequest before a handler runs. `hub` is the hub of the
// service point that was called (null gives the handlers' failure answers).

// Traces and decodes the query string, then runs the handler of the action named by the query
// item "action" (exact, case-sensitive): start, login, insert, delete, update, events, addhub,
// delhub, setup. A missing or unknown action gets the "Error 400" page and 0. Otherwise the
// handler's result.
int WSQL_ParseRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// Query actions: builds a request descriptor from the query items (names without regard to
// case: table, results, intv, targets, parma, filter*/afilter*, name, xsl, history, column,
// sql, thrunode, userid, password; others are ignored) and runs it with the request engine,
// which writes the XML answer (the query items echoed escaped, a password as "xxxxxxx").
// The request logs on to the hub as the client (userid and password, empty when absent, and
// the client's host), so a hub that validates logons checks it as it checks a SOAP client.
// Split values (parma "name;value", filter "attribute;operator;value") are copies: the query
// items stay as the client sent them. Returns 0 after the answer; on a failure the "Unable to
// start request." page is sent and the status returned: 6 a malformed parma or filter, too
// many parma settings or filters, a user id or password over 16 characters, no table, no hub;
// 7 no memory; else the engine's status (InitReq, Start; a refused logon among them). A limit
// of the engine (KSH_MAX_ACTIVE, KSH_MAX_ROWS, KSH_MAX_SECONDS) answers with the error page
// showing the recorded message that names it instead (the page reads 503 for a busy user or
// address).
int WSQL_StartRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// Hub login: the query items may be "action", "userid" and "password" only (without regard
// to case). With both values the hub is asked to log them on; success serves the requested
// file, a refusal (or a value longer than 16 characters, which no logon record can hold) the
// "Error 401" page with a refresh to login.htm. Returns 0 after either answer; 1 when a value
// is missing or another item is present (answered with the "Error 400" page). The password is
// never traced, and its copy in the logon record is cleared after use.
int WSQL_TAV_Login(WSQL_HttpServer* server, WSQL_Hub* hub);

// Adds a hub at run time (query items tavname, servicename, aliasname and an optional portno,
// without regard to case; the first of repeated items counts) with WSQL_Add_New_Hub and serves
// the requested file. Refused with the "Error 403" page (status 403) and 1 for a client that
// is not an administration client. Without the first three items: the "Unable to start request." page
// and 1; a failed add: the "Unable to add the hub." page and its status. 0 after success.
int WSQL_AddHub(WSQL_HttpServer* server, WSQL_Hub* hub);

// Removes hubs from the hub list file (the first item "DelHubList", without regard to case,
// holding "#n" numbers such as "#2#3") with WSQL_Remove_Hubs and serves the requested file.
// Refused as WSQL_AddHub for a client that is not an administration client. A value that does
// not begin with '#' and a digit: the "Unable to start request." page and 1; a failed rewrite:
// the "Unable to remove the hubs." page and its status. 0 after success.
int WSQL_DeleteHub(WSQL_HttpServer* server, WSQL_Hub* hub);

// What this gateway is set up for, so that the console can tell which of its examples will
// work here: for each query item "hub" whether the hub list has that alias, for each
// "receiver" whether mail may go to it (ORVANE_MAIL_ALLOW) and for each "endpoint" whether
// forwarded requests may be posted there (KSH_ROUTE_ALLOW), as XML:
//   <SETUP><HUB alias="east" listed="no"/><RECEIVER address="..." allowed="yes"/>
//   <ENDPOINT url="..." allowed="no"/></SETUP>
// Receivers and endpoints are answered "unknown" to a client that is not an administration
// client (WSQL_IsAdminClient). Reads nothing but the settings and the hub list; returns 0.
int WSQL_GatewaySetup(WSQL_HttpServer* server, WSQL_Hub* hub);


#endif
