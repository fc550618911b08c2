// kshgact: the GET action table and its handlers. Query actions fill a request descriptor from
// the decoded query items and run it through the request engine, logged on as the client; the
// login action asks the hub to log a user on; the hub actions rewrite the hub list file through
// the start unit, for administration clients only (WSQL_IsAdminClient).
#include "gateway/kshgact.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "engine/kshreq.h"
#include "gateway/kshrender.h"
#include "hub/kshanchor.h"
#include "hub/kshaudit.h"
#include "hub/kshdsr.h"
#include "hub/kshfile.h"
#include "platform/base/base.h"
#include "platform/history/history.h"
#include "platform/soap/soap.h"
#include "platform/trace/trace.h"
#include "protocol/kshprs.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshgact");

namespace {
std::atomic<const WSQL_HubListEditor*> hubListEditor{nullptr};
}  // namespace

void WSQL_SetHubListEditor(const WSQL_HubListEditor* editor) { hubListEditor.store(editor); }

const char events_str[] = "events";
const char addHub_str[] = "addhub";
const char delHub_str[] = "delhub";

namespace {

typedef int (*ActionHandler)(WSQL_HttpServer*, WSQL_Hub*);

struct Action {
  const char* name;
  ActionHandler handler;
};

// Searched in order, names compared exactly.
const Action kActions[] = {
    {"start", WSQL_StartRequest},
    {"login", WSQL_TAV_Login},
    {"insert", WSQL_StartRequest},
    {"delete", WSQL_StartRequest},
    {"update", WSQL_StartRequest},
    {events_str, WSQL_StartRequest},
    {addHub_str, WSQL_AddHub},
    {delHub_str, WSQL_DeleteHub},
    {"setup", WSQL_GatewaySetup},
    {nullptr, nullptr},
};

const char kBadActionPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query "
    "string.</P></BODY></HTML>";
const char kBadLoginPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>The login action takes a user ID and a "
    "password, and nothing else.</P></BODY></HTML>";
const char kLoginFailedPage[] =
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE>"
    "</HEAD><BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>";
// A refusal by the client's address, which no logon changes: 403, as for /metrics.
const char kNotAdminPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 403</H1><P>Refused: hubs are added and removed "
    "only from an administration client of the gateway (this machine, or an address that "
    "KSH_ADMIN_CLIENTS lists).</P></BODY></HTML>";
const char kCannotStart[] = "Unable to start request.";
const char kCrossOriginPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 403</H1><P>A page of another origin may not "
    "change data or the gateway (KSH_ALLOWED_ORIGINS lists the origins that may).</P></BODY>"
    "</HTML>";

// Sends one of the gateway's fixed pages with `status`.
void sendPage(WSQL_HttpServer* server, HttpStatus status, const char* page) {
  server->writeHeaders(status, HTTP_MEDIA_HTML, 0, 0, nullptr);
  server->append(page);
  server->writeClientBuffer();
}

bool named(const char* name, const char* expected) {
  return name != nullptr && WSQL_CaseCompare(name, expected) == 0;
}

bool prefixed(const char* name, const char* prefix) {
  return name != nullptr && WSQL_NCaseCompare(name, prefix, strlen(prefix)) == 0;
}

// A decimal value of the client, clamped to the descriptor's 32-bit field.
int32_t toInt32(const char* text) {
  long long value = strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The descriptor of one GET query action with the texts split from its query items. The
// pieces are copies (the items themselves are echoed in the answer as the client sent them);
// a deque never moves its strings, so the descriptor's pointers stay valid.
struct GetRequest {
  WSQL_Request_t d{};
  std::deque<std::string> pieces;
  const char* sheet = nullptr;  // the first item xsl: the style sheet the answer names

  const char* keep(const char* text, size_t n) {
    pieces.emplace_back(text, n);
    return pieces.back().c_str();
  }
};

int addParma(WSQL_HttpServer* server, GetRequest* g, const char* name, const char* value,
             bool quiet) {
  WSQL_Request_t& d = g->d;
  if (d.parmaCount >= WSQL_MAX_PARMA) {
    if (!quiet) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %.256s has too many parma settings.",
                   server->getPathInfo());
    }
    return KSH_BAD_INPUT;
  }
  d.parma[d.parmaCount].name = name;
  d.parma[d.parmaCount].value = value;
  d.parmaCount++;
  return 0;
}

// "name;value", split at the first ';'.
int addSplitParma(WSQL_HttpServer* server, GetRequest* g, const char* text) {
  const char* semi = strchr(text, ';');
  if (semi == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %.256s has incorrectly formatted parma.",
                 server->getPathInfo());
    return KSH_BAD_INPUT;
  }
  const char* name = g->keep(text, static_cast<size_t>(semi - text));
  return addParma(server, g, name, g->keep(semi + 1, strlen(semi + 1)), false);
}

// "attribute;operator;value", split at the first two ';'.
int addFilter(GetRequest* g, const char* text, bool isAfilter) {
  WSQL_Request_t& d = g->d;
  const char* first = strchr(text, ';');
  const char* second = first != nullptr ? strchr(first + 1, ';') : nullptr;
  if (second == nullptr || d.filterCount >= WSQL_MAX_FILTERS) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Malformed filter: %.256s", text);
    return KSH_BAD_INPUT;
  }
  WSQL_Filter_t& f = d.filters[d.filterCount];
  f.name = g->keep(text, static_cast<size_t>(first - text));
  f.oper = g->keep(first + 1, static_cast<size_t>(second - first - 1));
  f.value = g->keep(second + 1, strlen(second + 1));
  f.isAfilter = isAfilter ? 1 : 0;
  d.filterCount++;
  return 0;
}

// What the echoed password item points at instead of the client's value (never written).
char kMaskedPassword[] = "xxxxxxx";

// The client's host (the address without port, at most 16 characters) for the logon record.
void setClientHost(WSQL_Request_t* d, const char* client) {
  if (client == nullptr) return;
  const char* start = client;
  const char* end;
  if (*client == '[') {
    start = client + 1;
    end = strchr(start, ']');
  } else {
    end = strchr(client, ':');
    if (end != nullptr && strchr(end + 1, ':') != nullptr) end = nullptr;  // a bare IPv6
    if (end == nullptr) end = client + strlen(client);
  }
  if (end == nullptr) return;
  size_t n = static_cast<size_t>(end - start);
  if (n > static_cast<size_t>(WSQL_ID_FIELD_LENGTH)) n = WSQL_ID_FIELD_LENGTH;
  char host[WSQL_ID_FIELD_LENGTH + 1];
  memcpy(host, start, n);
  host[n] = '\0';
  WSQL_SetIdField(d->clientHost, host);
}

// Fills the descriptor from the query items in their order; stops at the first failure.
// The request logs on as the client (the items userid and password, empty when absent), as a
// SOAP request does: on a hub that validates logons a query action is then checked like any
// other client's instead of running on the gateway's own logon.
int fillFromQuery(WSQL_HttpServer* server, GetRequest* g) {
  WSQL_Request_t& d = g->d;
  d.reqType |= REQTYPE_METHOD_SEEN;
  setClientHost(&d, server->getRequestClient());
  char** items = server->getQueryItems();
  for (int i = 0; i < server->getNumQueryItems(); i++) {
    const char* name = items[2 * i];
    const char* value = items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
    if (name == nullptr) continue;
    int rc = 0;
    if (named(name, "table")) {
      d.table = value;
    } else if (named(name, "type")) {
      // ignored
    } else if (named(name, "results")) {
      if (WSQL_CaseCompare(value, "parse") == 0) d.parse = 1;
    } else if (named(name, "intv")) {
      d.intv = toInt32(value);
    } else if (named(name, "targets")) {
      rc = addParma(server, g, "NODELIST", value, false);
    } else if (named(name, "parma")) {
      rc = addSplitParma(server, g, value);
    } else if (prefixed(name, "filter") || prefixed(name, "afilter")) {
      rc = addFilter(g, value, name[0] == 'a' || name[0] == 'A');
    } else if (named(name, "name")) {
      rc = addParma(server, g, "SITNAME", value, true);
    } else if (named(name, "xsl")) {
      rc = server->addXSLReference(value);
      if (g->sheet == nullptr) g->sheet = value;
    } else if (named(name, "history")) {
      if (value[0] == 'Y' || value[0] == 'y') d.history = 1;
    } else if (named(name, "column")) {
      if (d.columnCount < static_cast<uint32_t>(WSQL_MAX_COLUMNS)) d.columns[d.columnCount++] = value;
    } else if (named(name, "sql")) {
      d.sql = value;
    } else if (named(name, "thrunode")) {
      d.thrunode = value;
    } else if (named(name, "userid")) {
      rc = WSQL_SetIdField(d.userid, value);
    } else if (named(name, "password")) {
      rc = WSQL_SetIdField(d.password, value);
      // The answer echoes the query items; a password is shown masked.
      items[2 * i + 1] = kMaskedPassword;
    }
    if (rc != 0) return rc;
  }
  if (d.table == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Must specify a table with request.");
    return KSH_BAD_INPUT;
  }
  return 0;
}

// Set by an action that wrote its audit line itself (before its answer); the dispatcher writes
// the line of the others once their handler is done.
thread_local bool auditedHere = false;

// Runs the filled descriptor: set-up, start, the answer, then the end of the request. A GET
// request never persists (no query item asks for it), so it is always finished here.
int runQuery(WSQL_HttpServer* server, WSQL_Hub* hub, GetRequest* g, const char* action) {
  WSQL_ActiveSlot slot;
  if (!slot.admit(server, g->d.userid)) return KSH_NO_ROOM;
  std::unique_ptr<WSQL_Request> request(new (std::nothrow) WSQL_Request(hub, server));
  if (request == nullptr) return KSH_NO_ROOM;
  int rc = request->InitReq(&g->d, action);
  if (rc == 0) rc = request->Start();
  if (rc != 0) server->setStartError(rc, request->hubMessage());
  // A change is committed (or refused) now: its audit line goes out before its answer does.
  WSQL_AuditGetAction(server, hub, action, rc);
  auditedHere = true;
  if (rc == 0) {
    // A browser that asks for HTML gets the answer rendered with its style sheet.
    WSQL_AnswerRenderer renderer(server, g->sheet);
    renderer.begin();
    rc = request->WriteResponse();
    if (rc == 0) renderer.finish();
    if (rc != 0) server->setStartError(rc, request->hubMessage());
  }
  if (request->hasTimedOut()) {
    // Its statement may still run: the page goes out now, the request ends later.
    WSQL_Request::abandon(request.release());
    return rc;
  }
  request->Done(0);
  return rc;
}

// The first query item named `name` without regard to case, or null.
const char* firstItem(WSQL_HttpServer* server, const char* name) {
  char** items = server->getQueryItems();
  for (int i = 0; i < server->getNumQueryItems(); i++) {
    if (named(items[2 * i], name)) return items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
  }
  return nullptr;
}

// Refuses an action that changes data or the gateway when a browser sends it from a page of
// another origin (an <img> or a form of a foreign page would act with the client's address
// and logon); addhub and delhub come only from the gateway's own pages (or from a script,
// which sends no origin). True when refused (the 403 page is sent).
bool refusedAsCrossOrigin(WSQL_HttpServer* server, const char* action) {
  WSQL_RequestOrigin origin = WSQL_OriginOf(server);
  bool hubAction = action == addHub_str || action == delHub_str;
  bool refused = (origin == WSQL_ORIGIN_FOREIGN && WSQL_GetActionChanges(server, action)) ||
                 (hubAction && origin == WSQL_ORIGIN_ALLOWED);
  if (!refused) return false;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Action %s refused: a page of another origin sent it",
               action);
  server->setRequestError(true, "Cross-origin request refused.", nullptr, 0,
                          HTTP_STATUS_FORBIDDEN);
  sendPage(server, HTTP_STATUS_FORBIDDEN, kCrossOriginPage);
  return true;
}

// Refuses a hub action of a client that may not reconfigure the gateway. True when refused
// (the answer is then sent).
bool refusedAsNotAdmin(WSQL_HttpServer* server, const char* action) {
  const char* client = server->getRequestClient();
  if (WSQL_IsAdminClient(client)) return false;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Action %s refused for client %.64s", action,
               client != nullptr ? client : "(none)");
  sendPage(server, HTTP_STATUS_FORBIDDEN, kNotAdminPage);
  return true;
}

}  // namespace

int WSQL_ParseRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  Trace_Scope scope(&traceAnchor, "WSQL_ParseRequest");
  server->dump();
  server->parseQueryString();
  const char* action = server->getQueryValue("action");
  if (action != nullptr) {
    for (const Action* a = kActions; a->name != nullptr; a++) {
      if (strcmp(action, a->name) == 0) {
        if (refusedAsCrossOrigin(server, a->name)) {
          WSQL_AuditGetAction(server, hub, a->name, 1);
          return scope.rc = 1;
        }
        auditedHere = false;
        scope.rc = a->handler(server, hub);
        // The table's name: a handler that serves a file decodes the query again, which
        // frees the text `action` points into.
        if (!auditedHere) WSQL_AuditGetAction(server, hub, a->name, scope.rc);  // changes of hub data
        auditedHere = false;
        return scope.rc;
      }
    }
  }
  sendPage(server, HTTP_STATUS_BAD_REQUEST, kBadActionPage);
  return 0;
}

int WSQL_StartRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  Trace_Scope scope(&traceAnchor, "WSQL_StartRequest");
  const char* action = server->getQueryValue("action");
  int rc;
  bool malformed = false;  // the query items themselves were refused
  try {
    GetRequest g;
    rc = fillFromQuery(server, &g);
    if (rc == 0 && hub == nullptr) rc = KSH_BAD_INPUT;
    malformed = rc != 0;
    if (rc == 0) rc = runQuery(server, hub, &g, action != nullptr ? action : "");
  } catch (const std::bad_alloc&) {
    rc = KSH_NO_ROOM;
  }
  if (rc != 0 && WSQL_IsLimitError(server)) {
    // A limit of the gateway: the page names it (the message is the gateway's own text).
    bool busy = strncmp(server->getErrorMessage(), "Server busy", 11) == 0;
    server->returnError(busy ? HTTP_STATUS_UNAVAILABLE : HTTP_STATUS_BAD_REQUEST,
                        server->getErrorMessage(), static_cast<unsigned>(rc));
  } else if (rc != 0 && server->isRequestErrorSet()) {
    // The page says why, as a SOAP fault would, with the status of the cause.
    std::string message = kCannotStart;
    const char* recorded = server->getErrorMessage() != nullptr ? server->getErrorMessage() : "";
    bool generic = strncmp(recorded, kCannotStart, sizeof kCannotStart - 2) == 0;
    if (!generic) message += std::string(" ") + recorded;
    const char* detail = server->getErrorDetail();
    if (server->isClientError() && detail != nullptr && *detail != '\0') {
      message += std::string(generic ? " " : ": ") + detail;
    }
    server->returnError(server->getErrorHttpStatus(), message.c_str(),
                        static_cast<unsigned>(rc));
  } else if (rc != 0) {
    server->returnError(malformed ? HTTP_STATUS_BAD_REQUEST : HTTP_STATUS_REQUEST_FAILED,
                        kCannotStart, static_cast<unsigned>(rc));
  }
  return scope.rc = rc;
}

int WSQL_TAV_Login(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  Trace_Scope scope(&traceAnchor, "WSQL_TAV_Login");
  const char* user = nullptr;
  const char* password = nullptr;
  bool unknown = false;
  char** items = server->getQueryItems();
  for (int i = 0; i < server->getNumQueryItems() && !unknown; i++) {
    const char* name = items[2 * i];
    const char* value = items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
    if (named(name, "action")) continue;
    if (named(name, "userid")) {
      user = value;
    } else if (named(name, "password")) {
      password = value;
    } else {
      unknown = true;
    }
  }
  if (unknown || user == nullptr || password == nullptr) {
    sendPage(server, HTTP_STATUS_BAD_REQUEST, kBadLoginPage);
    return scope.rc = 1;
  }

  // A value the 16-character fields cannot hold is refused, never cut: a shortened user id or
  // password could log on as something the client did not send.
  int rc = KSH_BAD_INPUT;
  size_t userLength = strlen(user);
  size_t passwordLength = strlen(password);
  if (hub != nullptr && userLength <= static_cast<size_t>(WSQL_ID_FIELD_LENGTH) &&
      passwordLength <= static_cast<size_t>(WSQL_ID_FIELD_LENGTH)) {
    std::unique_ptr<DS_SQLRequest> request(new (std::nothrow) DS_SQLRequest(hub, nullptr));
    if (request == nullptr) {
      rc = KSH_NO_ROOM;
    } else {
      char* logon = request->loginId();
      memset(logon, 0, 2 * WSQL_ID_FIELD_LENGTH);
      memcpy(logon, user, userLength);
      memcpy(logon + WSQL_ID_FIELD_LENGTH, password, passwordLength);
      rc = request->login(0);
      memset(logon + WSQL_ID_FIELD_LENGTH, 0, WSQL_ID_FIELD_LENGTH);
    }
  }
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Login of user %.16s failed: status %d", user, rc);
    sendPage(server, HTTP_STATUS_UNAUTHORIZED, kLoginFailedPage);
    return 0;
  }
  return scope.rc = WSQL_FileServer::serveFile(server, hub);
}

int WSQL_AddHub(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  Trace_Scope scope(&traceAnchor, "WSQL_AddHub");
  if (refusedAsNotAdmin(server, addHub_str)) return scope.rc = 1;
  const char* tavName = firstItem(server, "tavname");
  const char* serviceName = firstItem(server, "servicename");
  const char* alias = firstItem(server, "aliasname");
  const char* port = firstItem(server, "portno");
  if (port != nullptr && *port == '\0') port = nullptr;
  if (tavName == nullptr || serviceName == nullptr || alias == nullptr) {
    server->returnError(HTTP_STATUS_BAD_REQUEST, kCannotStart, 1);
    return scope.rc = 1;
  }
  const WSQL_HubListEditor* editor = hubListEditor.load();
  int rc = editor != nullptr ? editor->add(tavName, serviceName, alias, port) : KSH_NOT_FOUND;
  if (rc != 0) {
    // The client learns that nothing was added rather than seeing the page of a success.
    server->returnError(rc == WSQL_HUB_BAD_VALUE ? HTTP_STATUS_BAD_REQUEST
                                                 : HTTP_STATUS_REQUEST_FAILED,
                        "Unable to add the hub.", static_cast<unsigned>(rc));
    return scope.rc = rc;
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "Hub %.256s added as %.256s", tavName, alias);
  return scope.rc = WSQL_FileServer::serveFile(server, hub);
}

int WSQL_DeleteHub(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  Trace_Scope scope(&traceAnchor, "WSQL_DeleteHub");
  if (refusedAsNotAdmin(server, delHub_str)) return scope.rc = 1;
  const char* list = firstItem(server, "DelHubList");
  if (list == nullptr || list[0] != '#' || !isdigit(static_cast<unsigned char>(list[1]))) {
    server->returnError(HTTP_STATUS_BAD_REQUEST, kCannotStart, 1);
    return scope.rc = 1;
  }
  const WSQL_HubListEditor* editor = hubListEditor.load();
  int rc = editor != nullptr ? editor->remove(list) : KSH_NOT_FOUND;
  if (rc != 0) {
    server->returnError(HTTP_STATUS_REQUEST_FAILED, "Unable to remove the hubs.",
                        static_cast<unsigned>(rc));
    return scope.rc = rc;
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "Hubs %.256s removed from the hub list", list);
  return scope.rc = WSQL_FileServer::serveFile(server, hub);
}

int WSQL_GatewaySetup(WSQL_HttpServer* server, WSQL_Hub*) {
  if (server == nullptr) return KSH_BAD_INPUT;
  Trace_Scope scope(&traceAnchor, "WSQL_GatewaySetup");
  // Which receivers and endpoints are allowed is the administrators' to know; that a hub is
  // listed, anyone may read in the hub list file.
  bool admin = WSQL_IsAdminClient(server->getRequestClient());
  std::string body = "<SETUP>\n";
  try {
    char** items = server->getQueryItems();
    for (int i = 0; i < server->getNumQueryItems(); i++) {
      const char* name = items[2 * i];
      const char* value = items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
      const char* answer = nullptr;
      const char* element = nullptr;
      const char* attribute = nullptr;
      if (named(name, "hub")) {
        element = "HUB";
        attribute = "alias";
        answer = *value != '\0' && searchHubList(value) != nullptr ? "listed=\"yes\"" : "listed=\"no\"";
      } else if (named(name, "receiver")) {
        element = "RECEIVER";
        attribute = "address";
        answer = !admin ? "allowed=\"unknown\""
                 : Mail_RecipientsAllowed(value, nullptr) ? "allowed=\"yes\"" : "allowed=\"no\"";
      } else if (named(name, "endpoint")) {
        element = "ENDPOINT";
        attribute = "url";
        answer = !admin ? "allowed=\"unknown\""
                 : Soap_EndpointAllowed(value, nullptr) ? "allowed=\"yes\"" : "allowed=\"no\"";
      }
      if (element == nullptr) continue;
      body += std::string("<") + element + " " + attribute + "=\"";
      WSQL_AppendXmlEscaped(body, value);
      body += std::string("\" ") + answer + "/>\n";
    }
    body += "</SETUP>\n";
  } catch (const std::bad_alloc&) {
    server->returnError(HTTP_STATUS_REQUEST_FAILED, "Unable to obtain memory.", KSH_NO_ROOM);
    return scope.rc = KSH_NO_ROOM;
  }
  static const char kNoCache[] = "no-cache";
  static const char kNoSniff[] = "nosniff";
  HttpSendHeader headers[] = {{HTTP_HEADER_CACHE_CONTROL, sizeof kNoCache - 1, kNoCache},
                              {HTTP_HEADER_CONTENT_TYPE_OPTIONS, sizeof kNoSniff - 1, kNoSniff}};
  server->writeXMLHeader(2, headers);
  server->append(body.c_str());
  server->writeClientBufferUTF8();
  return scope.rc = 0;
}
