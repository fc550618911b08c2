// kshjsonreq: the requests of the JSON face. Reads the path, the query items, the HTTP Basic
// credentials and the JSON body of an /api/v1/ request into a request descriptor, the way
// the SOAP grammar reads the QX_Get or status method it stands for, so that the SOAP entry's
// checks, the method setups and the engine run it as they run the SOAP request. Owns the
// texts the descriptor points to. The answers are the gateway's (gateway/kshjson).
#ifndef ORVANE_PROTOCOL_KSHJSONREQ_H
#define ORVANE_PROTOCOL_KSHJSONREQ_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "protocol/kshprs.h"

class WSQL_HttpServer;

// What an /api/v1/ path asks for.
enum WSQL_JsonRoute : int {
  JSON_ROUTE_UNKNOWN = 0,     // no such path (404)
  JSON_ROUTE_HUBS,            // /api/v1/ : the hubs
  JSON_ROUTE_OPENAPI,         // /api/v1/openapi.json
  JSON_ROUTE_TABLE,           // /<hub>/api/v1/tables/<table>
  JSON_ROUTE_OBJECT,          // /<hub>/api/v1/objects/<object>
  JSON_ROUTE_SITUATIONS,      // /<hub>/api/v1/situations
  JSON_ROUTE_EVENTS,          // /<hub>/api/v1/events
  JSON_ROUTE_STATUS_METHOD,   // POST /<hub>/api/v1/situations/<name>/<method>
  JSON_ROUTE_STREAM,          // /<hub>/api/v1/stream
  JSON_ROUTE_METRICS          // /<hub>/api/v1/metrics
};

// The one prefix of every path of the face, after the hub's service name (or at the root).
constexpr char WSQL_JSON_PREFIX[] = "/api/v1/";

// The route of `path` (the request path, service prefix included when `underService`) and,
// in *name, the table, object or situation it names (percent-decoded by the listener) and in
// *method the status method's last segment ("alert", ...). JSON_ROUTE_UNKNOWN when the path is
// none of the face's.
WSQL_JsonRoute WSQL_JsonRouteOf(const char* path, bool underService, std::string* name,
                                std::string* method);

// Bounds of the JSON face's paging.
constexpr long WSQL_JSON_DEFAULT_LIMIT = 1000;   // rows of one page without limit=
constexpr long WSQL_JSON_MAX_LIMIT = 100000;     // the largest limit= taken

// KSH_JSON_PAGE_ROWS, the rows of a page without limit= (default WSQL_JSON_DEFAULT_LIMIT,
// taken within 1 to WSQL_JSON_MAX_LIMIT). Read on each call.
long WSQL_JsonPageRows();

// One JSON request read into a descriptor. Used by the exchange's thread only.
class WSQL_JsonRequest {
 public:
  WSQL_JsonRequest() : limit_(WSQL_JsonPageRows()) {}
  WSQL_JsonRequest(const WSQL_JsonRequest&) = delete;
  WSQL_JsonRequest& operator=(const WSQL_JsonRequest&) = delete;

  // Reads the credentials of the Authorization header (HTTP Basic) into the descriptor, as
  // the SOAP grammar reads userid and password. 0 without the header or with good Basic
  // credentials; 400 (client error recorded, page status 401) for another scheme, text that
  // is not base64 of "user:password", or a user id or password over 16 characters.
  int readCredentials(WSQL_HttpServer* exchange);

  // A read of a table (or of an object, `object`) named `name` from the query string
  // `query` (raw, may be null): columns= (column names, comma-separated, repeatable),
  // filter=COLUMN,OPERATOR,VALUE (repeatable; the value is the rest after the second comma),
  // target=, history=yes|no, limit=, after=, raw=yes (enumerations with their stored value).
  // 0, or 400 with a client error recorded naming the item that is wrong.
  int readTableQuery(WSQL_HttpServer* exchange, const std::string& name, bool object,
                     const char* query);

  // The same, item by item: beginGet names the table (or object), addGetItem adds one item
  // (as readTableQuery reads it; 0 or 400 recorded).
  void beginGet(const std::string& name, bool object);
  int addGetItem(WSQL_HttpServer* exchange, const std::string& name, const std::string& value);
  // Routes the read through the monitoring server `node` (the SOAP grammar's thrunode: the
  // statement's AT list), for the gateway's own listings.
  void setThrunode(const std::string& node) { desc_.thrunode = keep(node); }

  // A status or activation method on situation `name`: `method` is "alert", "acknowledge",
  // "reset", "resurface", "activate" or "deactivate"; the body a JSON object with the
  // optional members source, item, data (a text, or an object of attribute texts), expire
  // and type. 0; 404 (recorded) for another method; 400 (recorded) for a body that is not
  // such an object.
  int readStatusMethod(WSQL_HttpServer* exchange, const std::string& name,
                       const std::string& method, const char* body, size_t length);

  // Query items of the listings (situations, events, stream): name=value pairs decoded, each
  // name one of `allowed` (a null-terminated list). 0, or 400 (recorded) naming an unknown
  // item. The pairs are kept in order in items().
  int readItems(WSQL_HttpServer* exchange, const char* query, const char* const* allowed);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  // The value of the first item `name`, or null.
  const char* item(const char* name) const;

  WSQL_Request_t* descriptor() { return &desc_; }
  const char* action() const { return action_; }
  long limit() const { return limit_; }
  unsigned long long after() const { return after_; }
  bool rawValues() const { return raw_; }
  bool hasCredentials() const { return (desc_.elements & ELEMENT_USERID) != 0; }

 private:
  // A copy of `text` that lives as long as this request (the descriptor points to it).
  char* keep(const std::string& text);
  int refuse(WSQL_HttpServer* exchange, const std::string& message);
  int addFilter(WSQL_HttpServer* exchange, const std::string& value);
  int addColumns(WSQL_HttpServer* exchange, const std::string& value);
  bool addColumnValue(const char* column, const char* value);

  WSQL_Request_t desc_{};
  const char* action_ = "";
  long limit_;
  unsigned long long after_ = 0;
  bool raw_ = false;
  std::deque<std::string> texts_;  // what the descriptor's texts point into
  std::vector<std::pair<std::string, std::string>> items_;
};

#endif
