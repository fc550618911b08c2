// kshjson: the JSON face (/api/v1/). Each request is read into a request descriptor
// (protocol/kshjsonreq) and run through the SOAP entry's own checks and the request engine
// (WSQL_RunDescribedRequest), so both faces share the SQL, the access lists, the limits, the
// audit trail and the metrics; the rows come back as typed JSON (JsonRowSink below writes
// them), errors as application/problem+json (RFC 9457). The face's description is served
// from gateway/kshjsonapi.
#ifndef ORVANE_GATEWAY_KSHJSON_H
#define ORVANE_GATEWAY_KSHJSON_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog/kshcol.h"
#include "engine/kshreqrow.h"
#include "protocol/kshprs.h"

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_Table;
struct sqlvar;

// True when `path` belongs to the JSON face: it begins with /api/v1 (at the root, or after
// the service name when `underService`).
bool WSQL_IsJsonPath(const char* path, bool underService);

// True when `path` (under a service) is a read of a table's or an object's rows, which the
// listener may try on its poll thread and make again on a worker.
bool WSQL_IsJsonRowRead(const char* path);

// Answers one request of the JSON face on `hub`'s service (`hub` null: at the listener's
// root, where only the hub list and the description are). Runs on the exchange's thread;
// every answer, error or not, is written before it returns. Returns the request's status
// (0 also for a refused request: the problem document tells the client).
int WSQL_JsonService(WSQL_HttpServer* server, WSQL_Hub* hub);

// How a column's values are written, from its catalog entry and the result entry's SQL
// type: "integer", "number" (a scaled integer: a JSON number with the scale's decimals),
// "enumeration" (the value's name), "timestamp" (a hub timestamp as an RFC 3339 text) or
// "text".
const char* WSQL_JsonColumnType(const WSQL_Column* column, int sqlType);

// The RFC 3339 text of a 16-character hub timestamp (CYYMMDDHHMMSSmmm, local time) into
// *out, with the local offset of that date. False (nothing written) when `text` (n bytes)
// is not one.
bool WSQL_JsonTimestamp(const char* text, size_t n, std::string* out);

// `value` with `scale` decimals as the text of a JSON number (-1234, 2 -> "-12.34"), exact.
std::string WSQL_JsonScaled(long long value, int scale);

// Appends `text` to the exchange's response buffer. 0, or 7 with the memory error recorded.
int WSQL_JsonPut(WSQL_HttpServer* server, const std::string& text);

// One QX_Get of `table` the gateway runs for a resource of its own (a listing, the status
// stream): `items` as a read's query items ("thrunode" routes it through a monitoring server),
// with the credentials of `outer` (the client's request), through the SOAP entry's shared path
// (not as the outermost request: no place among the running requests, no streaming), its rows
// to `sink`. 0, or the request's status with its error recorded on `server`.
class WSQL_JsonRequest;
int WSQL_JsonQuery(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* outer,
                   const char* table,
                   const std::vector<std::pair<std::string, std::string>>& items,
                   WSQL_RowSink* sink);

// True when the request's Content-Type is application/json (any case, parameters allowed).
// A page of another origin cannot post that type without the browser asking first.
bool WSQL_JsonContentIsJson(WSQL_HttpServer* server);

// The rows of a table read as one JSON object: {"hub", "table", "object", "columns": [{name,
// attribute, type, scale, enumeration}], "rows": [{COLUMN: value}], "next": cursor or null},
// written into the exchange's buffer (which streams it once it grows large). A page is
// `limit` rows after the first `after`; "next" is the cursor of the page after it (the rows
// read so far), null on the last page. With `raw` an enumerated value is {"name", "value"}
// (its stored value beside its name); without, its name. Used by the exchange's thread.
class JsonRowSink : public WSQL_RowSink {
 public:
  JsonRowSink(WSQL_HttpServer* server, const char* hubAlias, WSQL_Request_t* desc, long limit,
              unsigned long long after, bool raw);
  int openAnswer(WSQL_Table* table, unsigned handle) override;
  int openRows(const std::vector<WSQL_Column*>& columns, sqlda* area) override;
  int writeRow(sqlda* area, const Sql_Cell* cells, int count,
               const std::vector<WSQL_Column*>& columns) override;
  int closeAnswer() override;
  const char* closeRowsText() const override { return "]"; }
  const char* closeAnswerText() const override { return "}\n"; }

  unsigned long long rowsWritten() const { return written_; }

 private:
  int put(const std::string& text);
  // One value of the column, written as its kind (the ValueKind formed at the first row).
  void appendValue(std::string* out, const Sql_Cell& cell, int type, const WSQL_Column* column,
                   int kind);
  void noteReplaced(size_t count, const WSQL_Column* column);

  WSQL_HttpServer* server_;  // not owned
  std::string hub_;
  WSQL_Request_t* desc_;     // not owned; the columns asked for
  WSQL_Table* table_ = nullptr;  // the request's; valid while it runs
  long limit_;
  unsigned long long after_;
  bool raw_;
  bool rowsOpen_ = false;
  bool more_ = false;
  unsigned long long seen_ = 0;
  unsigned long long written_ = 0;
  std::string row_;
  std::vector<std::string> keys_;  // per result column: its quoted name and ':'
  std::vector<int> kinds_;         // per result column: how its values are written
  std::string stampRaw_;           // the last hub timestamp written, and its RFC 3339 text
  std::string stamp_;
};

// The base of the sinks that keep rows for the gateway's own resources (listings, the status
// stream): nothing is written around the rows, and each result column is found by its name.
class WSQL_KeepingSink : public WSQL_RowSink {
 public:
  int openAnswer(WSQL_Table*, unsigned) override { return 0; }
  int openRows(const std::vector<WSQL_Column*>& columns, sqlda*) override {
    for (size_t i = 0; i < columns.size(); i++) index_[columns[i]->ColName()] = i;
    return 0;
  }
  int closeAnswer() override { return 0; }
  const char* closeRowsText() const override { return ""; }
  const char* closeAnswerText() const override { return ""; }

 protected:
  std::map<std::string, size_t> index_;  // result column's name -> its entry
};

// The answer of a status or activation method: {"situation", "method", "table", "done"}, and
// for the four status methods "message", what the SOAP answer's MESSAGE says
// (WSQL_StatusMessage).
class WSQL_StatusSink : public WSQL_RowSink {
 public:
  WSQL_StatusSink(WSQL_HttpServer* server, const std::string& name, const std::string& method,
                  const WSQL_Request_t* desc);
  int openAnswer(WSQL_Table* table, unsigned handle) override;
  int openRows(const std::vector<WSQL_Column*>&, sqlda*) override { return 0; }
  int writeRow(sqlda*, const Sql_Cell*, int, const std::vector<WSQL_Column*>&) override {
    return 0;
  }
  int closeAnswer() override;
  const char* closeRowsText() const override { return ""; }
  const char* closeAnswerText() const override { return ""; }

 private:
  WSQL_HttpServer* server_;
  std::string name_;
  std::string method_;
  std::string table_;
  const WSQL_Request_t* desc_;  // not owned; complete (method defaults) once the rows come
};

#endif
