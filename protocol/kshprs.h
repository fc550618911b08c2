// kshprs: request intake. This header holds the request descriptor (WSQL_Request_t, the
// plain record one client request is parsed into) with the named bits of its methods,
// elements and reqType words and its count limits, the SOAP grammar that fills it from a
// request's XML body, and the method setups that complete it. The GET actions are declared in
// gateway/kshgact.h, the SOAP entry in gateway/kshsoap.h.
#ifndef ORVANE_PROTOCOL_KSHPRS_H
#define ORVANE_PROTOCOL_KSHPRS_H

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "core/kshstatus.h"

// =======================================================================================
// Request descriptor
//
// The record owns nothing: every string member points into storage of the exchange (the
// request's parsed XML document, the decoded query items, the SOAP entry's scratch buffer)
// or at a literal, and is null when absent. The caller zero-fills it (WSQL_Request_t d{};),
// the fillers complete it, and it lives only for the exchange that created it. A request
// that outlives its exchange keeps copies of what it needs and never refers back to it.
// =======================================================================================

// Count limits. Fillers test the count before every addition and never write past them.
constexpr int WSQL_MAX_PARMA = 10;         // parma settings
constexpr int WSQL_MAX_FILTERS = 20;       // filters (also threshold tags, WTO parts, overrides)
constexpr int WSQL_MAX_ALERT_ATTRS = 10;   // object.attribute = value pairs of status methods
constexpr int WSQL_MAX_COLUMNS = 200;      // columns and values
constexpr int WSQL_ID_FIELD_LENGTH = 16;   // userid, password, clientHost

// --- methods: method and action bits ---
constexpr uint32_t METHOD_ACTION_UPDATE = 0x1;         // action "update"
constexpr uint32_t METHOD_ACTION_DELETE = 0x2;         // action "delete"
constexpr uint32_t METHOD_ACTION_INSERT = 0x4;         // action "insert"
constexpr uint32_t METHOD_ACTION_START = 0x8;          // action "start"
constexpr uint32_t METHOD_ACTION_EVENTS = 0x10;        // action "events"
constexpr uint32_t METHOD_EXECUTE = 0x10000;           // QX_Execute
constexpr uint32_t METHOD_REDIRECT = 0x20000;          // QX_Redirect
constexpr uint32_t METHOD_EXPORT = 0x40000;            // QX_Export
constexpr uint32_t METHOD_EMAIL = 0x80000;             // QX_EMail or QX_Email
constexpr uint32_t METHOD_LOGIN = 0x100000;            // QX_Login
constexpr uint32_t METHOD_THRESHOLDS = 0x200000;       // QX_Thresholds
constexpr uint32_t METHOD_DEACTIVATE = 0x400000;       // QX_Deactivate
constexpr uint32_t METHOD_ACTIVATE = 0x800000;         // QX_Activate
constexpr uint32_t METHOD_ACTION = 0x1000000;          // QX_Action; also any "action" element
constexpr uint32_t METHOD_WTO = 0x2000000;             // QX_WTO
constexpr uint32_t METHOD_SQL = 0x4000000;             // QX_SQL
constexpr uint32_t METHOD_GET = 0x8000000;             // QX_Get
constexpr uint32_t METHOD_RESURFACE = 0x10000000;      // QX_Resurface
constexpr uint32_t METHOD_RESET = 0x20000000;          // QX_Reset
constexpr uint32_t METHOD_ACKNOWLEDGE = 0x40000000;    // QX_Acknowledge
constexpr uint32_t METHOD_ALERT = 0x80000000;          // QX_Alert

// Groups of methods bits.
constexpr uint32_t METHODS_ACTIONS = 0x1F;             // the action bits
constexpr uint32_t METHODS_SUBREQUEST = 0xF0000;       // read the request XML themselves
constexpr uint32_t METHODS_STATUS = 0xF0000000;        // alert, acknowledge, reset, resurface
constexpr uint32_t METHODS_ACTIVATION = 0xC00000;      // activate, deactivate
constexpr uint32_t METHODS_REQUEST = 0xFFEF0000;       // the method: no action bits, no login

// --- elements: optional elements that were present ---
constexpr uint32_t ELEMENT_USERID = 0x1;               // "userid"
constexpr uint32_t ELEMENT_PASSWORD = 0x2;             // "password"
constexpr uint32_t ELEMENT_TIMESTAMP = 0x8;            // "timestamp"
constexpr uint32_t ELEMENT_ROW = 0x10;                 // "row"
constexpr uint32_t ELEMENT_DATA = 0x20;                // "data" with a value or children
constexpr uint32_t ELEMENT_RESULTS = 0x40;             // "results"
constexpr uint32_t ELEMENT_TYPE = 0x80;                // "type" (cleared when the method ignores it)
constexpr uint32_t ELEMENT_ITEM = 0x100;               // "item"
constexpr uint32_t ELEMENT_SEVERITY = 0x200;           // "severity" (WTO)
constexpr uint32_t ELEMENT_CATEGORY = 0x400;           // "category" (WTO)
constexpr uint32_t ELEMENT_TARGET = 0x1000;            // "target" or "targets"
constexpr uint32_t ELEMENT_OBJECT = 0x2000;            // `table` holds an object name
constexpr uint32_t ELEMENT_SOURCE = 0x4000;            // "source"
constexpr uint32_t ELEMENT_NAME = 0x8000;              // "name"
constexpr uint32_t ELEMENT_PERSIST = 0x10000;          // "PersistRequest" or persist="yes"
constexpr uint32_t ELEMENT_THRESHOLD_DEFAULT = 0x20000;  // "thresholddefault"
constexpr uint32_t ELEMENT_THRESHOLD_VALUE = 0x40000;    // "thresholdvalue"
constexpr uint32_t ELEMENT_THRESHOLD_NAME = 0x80000;     // "thresholdname"
constexpr uint32_t ELEMENT_KEY_VALUE = 0x200000;         // "keyvalue"
constexpr uint32_t ELEMENT_KEY_NAME = 0x400000;          // "keyname"
constexpr uint32_t ELEMENT_OVERRIDES = 0x800000;         // "overrides"

// --- reqType: request-type bits set before the request engine sees the record ---
// (the engine's own bits are defined with the engine)
constexpr uint32_t REQTYPE_METHOD_SEEN = 0x80000000;       // grammar: a method element was recognised
constexpr uint32_t REQTYPE_ALL_MANAGED = 0x20000000;       // QX_Get addressed to target "*ALL"
constexpr uint32_t REQTYPE_STATUS_HISTORY = 0x10000000;    // status method other than QX_Alert:
                                                           // subSql holds the history subquery
constexpr uint32_t REQTYPE_VALUE_PARAMETERS = 0x800000;    // values (or filter values) are passed
                                                           // to the statement as parameters
constexpr uint32_t REQTYPE_THRESHOLD_OVERRIDES = 0x800;    // QX_Thresholds with a complete
                                                           // overrides document

// One name/value setting handed to the hub with the query.
struct WSQL_Parma_t {
  const char* name;
  const char* value;
};

// One row filter. For threshold tags, WTO parts and overrides stored by the grammar `oper`
// is null and `name` is the element's tag name; the method defaults leave "EQ" filters for
// QX_Thresholds and QX_WTO; alert attributes use "=".
struct WSQL_Filter_t {
  const char* name;
  const char* oper;
  const char* value;
  uint8_t isAfilter;  // 1 when it came from an "afilter" element or key
};

struct WSQL_Request_t {
  const char* table;        // table or object name addressed (see ELEMENT_OBJECT)
  int32_t intv;             // "intv" value
  const char* target;       // "target"/"targets" value (SOAP only)
  int32_t parmaCount;       // used entries of parma, 0..WSQL_MAX_PARMA
  WSQL_Parma_t parma[WSQL_MAX_PARMA];
  int32_t filterCount;      // used entries of filters, 0..WSQL_MAX_FILTERS
  WSQL_Filter_t filters[WSQL_MAX_FILTERS];
  WSQL_Filter_t alertAttrs[WSQL_MAX_ALERT_ATTRS];
  uint8_t parse;            // "results" was "parse" (non-status methods)
  uint16_t history;         // history data requested ("history" beginning with Y or y)
  uint32_t reqType;         // REQTYPE_* bits (and the engine's own)
  uint32_t methods;         // METHOD_* bits
  uint32_t elements;        // ELEMENT_* bits
  uint32_t columnCount;     // used entries of columns, 0..WSQL_MAX_COLUMNS
  const char* columns[WSQL_MAX_COLUMNS];  // column or attribute names; for inserting methods
                                          // paired by index with values
  int32_t numRows;          // 1 once a "row" element was seen
  int32_t valueCount;       // used entries of values, 0..WSQL_MAX_COLUMNS
  int32_t alertAttrCount;   // used entries of alertAttrs, 0..WSQL_MAX_ALERT_ATTRS
  const char* values[WSQL_MAX_COLUMNS];
  // The three fixed fields are NUL-padded and not terminated when exactly 16 characters
  // long: write them with WSQL_SetIdField, read them with WSQL_GetIdField.
  char userid[WSQL_ID_FIELD_LENGTH];
  char password[WSQL_ID_FIELD_LENGTH];
  char clientHost[WSQL_ID_FIELD_LENGTH];
  const char* sql;          // client SQL ("sql" element or GET key)
  uint8_t viewName;         // engine: name given as prefix.Vname, statement uses it as given
  uint8_t attributeMode;    // 1: columns are catalog attribute names; 0: column names
  const char* thrunode;     // node the query is routed through
  const char* subSql;       // second statement built by the method defaults
  const char* handle;       // handle of a persistent request to resume
  const char* hub;          // alias of the hub addressed
  const char* sitName;      // situation name of a status method
  const char* expire;       // expiry of an acknowledgement
};

static_assert(std::is_trivial<WSQL_Request_t>::value && std::is_standard_layout<WSQL_Request_t>::value,
              "the request descriptor is a plain record, zero-filled by its creator");

// The method of a request (no action bits, no login bit).
inline uint32_t WSQL_RequestMethod(const WSQL_Request_t* d) { return d->methods & METHODS_REQUEST; }
inline bool WSQL_IsSubRequest(const WSQL_Request_t* d) { return (d->methods & METHODS_SUBREQUEST) != 0; }
inline bool WSQL_IsStatusMethod(const WSQL_Request_t* d) { return (d->methods & METHODS_STATUS) != 0; }
inline bool WSQL_IsActivationMethod(const WSQL_Request_t* d) {
  return (d->methods & METHODS_ACTIVATION) != 0;
}

// Stores `text` in a 16-character field, NUL-padded (a text of exactly 16 characters fills
// it without terminator). Returns 0, or 6 for a null text or one longer than 16 characters
// (the field is then left unchanged).
inline int WSQL_SetIdField(char (&field)[WSQL_ID_FIELD_LENGTH], const char* text) {
  if (text == nullptr) return KSH_BAD_INPUT;
  size_t n = strnlen(text, WSQL_ID_FIELD_LENGTH + 1);
  if (n > static_cast<size_t>(WSQL_ID_FIELD_LENGTH)) return KSH_BAD_INPUT;
  memset(field, 0, sizeof field);
  memcpy(field, text, n);
  return 0;
}

// Copies a 16-character field into `out` as a terminated text; returns out.
inline char* WSQL_GetIdField(const char (&field)[WSQL_ID_FIELD_LENGTH],
                             char (&out)[WSQL_ID_FIELD_LENGTH + 1]) {
  size_t n = strnlen(field, WSQL_ID_FIELD_LENGTH);
  memcpy(out, field, n);
  out[n] = '\0';
  return out;
}

class WSQL_HttpServer;
class WSQL_Hub;
class KSH_XML;

// =======================================================================================
// SOAP grammar
// =======================================================================================

// Fills the zero-filled descriptor `desc` from a SOAP request. With `body` set, its
// *bodyLength bytes (strlen(body) when bodyLength is null) are parsed into the empty
// `document`; with `body` null the document is used as it stands (a sub-request's fragment).
// The method element is the first element named in the method table on the chain of first
// children below "SOAP-ENV:Body" (or from the document element when there is no
// "SOAP-ENV:Envelope"); names are compared as written, prefixes included, and the known
// elements are then looked up anywhere in the document. *action receives the action text (a
// literal or text of the document). `hub` is the service point's hub; the grammar does not
// use it.
//
// Every string stored in desc points into `document` (values that are split, such as
// "parma" and "filter", are cut in place with NUL characters), at a literal, or, for an
// overrides document, at the document's extraction text (valid until its next
// extractMessage). The document must outlive the descriptor's use.
//
// Returns 0 when the descriptor was filled. 1 when the request is refused: the body is not
// XML ("XML parse error", the parser's message as detail), an envelope has no body ("Invalid
// SOAP message"), or a limit or form of the descriptor is broken (11th parma, parma without
// ';', malformed or 21st filter, 201st column, user id or password over 16 characters, 21st
// threshold tag, overrides without an element inside); each of the latter records a client
// error that names the limit, and the remaining elements are still read. 6 when a filter
// value holds a date/time variable that cannot be read (client error "Invalid afilter
// date/time stamp variable.", the value as detail). 8 when a fault was caught (server error
// "Internal error parsing client XML request."). Errors go to `exchange` (only its first is
// kept); with a null exchange they are only traced. The password never reaches the trace.
// Runs on the exchange's thread; the document and descriptor are not shared.
int WSQL_ParseSoapRequest(WSQL_HttpServer* exchange, WSQL_Hub* hub, const char* body,
                          unsigned long* bodyLength, WSQL_Request_t* desc, const char** action,
                          KSH_XML* document);

// =======================================================================================
// Method setups (protocol/kshprsdef.cpp, protocol/kshprsget.cpp)
// =======================================================================================

// Completes a parsed status, activation, QX_Thresholds or QX_WTO request; `method` is
// WSQL_RequestMethod(desc) (other methods get nothing). Sets the method's hub table, adds
// the columns and values the client did not give, the situation-status text (RESULTS), the
// hub's timestamps and node id (`hubNode`, the hub's node id; null or empty: none), the
// status-history
// subquery (subSql) of acknowledge, reset and resurface, and for QX_Thresholds and QX_WTO
// replaces the filters by the requester (ACTSECURE) and the command text (CLCMD).
// The scratch buffer (scratchLength bytes) is zero-filled first; every text created is
// written into it and the descriptor points there, so it must live as long as the
// descriptor. A client value that would hold a separator of the text it goes into (';' or
// '~' of the status text, ';' of the WTO command) is refused; values in the threshold
// override document are XML-escaped, and a client's overrides document must leave it
// well-formed; values in the subquery are escaped literals.
// Returns 0; 7 when the scratch buffer or the 200 columns would overflow (server error
// "Unable to obtain memory."); 400 for a refused request (client fault); 1 for an alert
// attribute that names no catalog attribute; 8 after a caught fault. On any non-zero result
// an error is recorded on `exchange` (when it is not null); the descriptor may then be
// partly completed and must not be run. Runs on the exchange's thread.
int WSQL_SetupMethodDefaults(WSQL_HttpServer* exchange, const char* hubNode,
                             WSQL_Request_t* desc, char* scratch, unsigned int scratchLength,
                             uint32_t method);

// Completes a parsed QX_Get request from the catalog: without a target (and without an
// action) it is addressed to all managed systems (parma NODELIST = "*ALL"); its columns and
// filters must name columns (column mode) or attributes (attribute mode, afilters) of the
// table (a table name APPL.Vname of a hub view is found as APPL.name, as the request engine
// finds it). Attribute names are converted to their identifier form in place, so in attribute
// mode the column and afilter name texts must be writable (they point into the exchange's
// document or query items). Returns 0; 400 for an unknown table, object, column, attribute
// or filter (client fault naming it); 7 when the 10 parma settings are used (server error
// "Unable to obtain memory."); 8 after a caught fault. On any non-zero result an error is
// recorded on `exchange` (when it is not null). Runs on the exchange's thread.
int WSQL_SetupGetMethod(WSQL_HttpServer* exchange, WSQL_Request_t* desc);

// Sets desc->clientHost to the host of server->getRequestClient() ("a.b.c.d:port", or
// "[v6 address]:port", whose host is the text inside the brackets), at most 16 characters;
// leaves it alone when the client text has no port.
void WSQL_TakeClientHost(WSQL_HttpServer* server, WSQL_Request_t* desc);

// The SOAP entry's action check, also applied to QX_Get sub-requests: an action is required,
// and a QX_Action request may only start, insert, delete or ask for events.
bool WSQL_ActionAccepted(const WSQL_Request_t* desc, const char* action);

#endif
