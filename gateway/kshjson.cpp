// kshjson: the JSON face. WSQL_JsonService routes an /api/v1/ request, reads it into a
// descriptor (protocol/kshjsonreq), runs it through the SOAP entry's shared path
// (WSQL_RunDescribedRequest) with a JsonRowSink, which writes the rows as typed JSON into
// the exchange's buffer (streamed in chunks when large, as SOAP answers are), and answers
// errors as problem documents. The listings of situations and events, the status stream and
// the open-situation metrics are in kshjsonsit.cpp; the OpenAPI description in kshjsonapi.cpp.
#include "gateway/kshjson.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "catalog/kshcat.h"
#include "catalog/kshcol.h"
#include "catalog/kshtab.h"
#include "core/kshutil.h"
#include "engine/kshreq.h"
#include "engine/kshreqrow.h"
#include "gateway/kshjsonapi.h"
#include "gateway/kshjsonsit.h"
#include "gateway/kshjsonstream.h"
#include "gateway/kshmetrics.h"
#include "gateway/kshsoap.h"
#include "hub/kshanchor.h"
#include "hub/kshaudit.h"
#include "hub/kshhub.h"
#include "platform/gen/gen.h"
#include "protocol/kshhttp.h"
#include "protocol/kshjsonreq.h"

namespace {

int baseType(int type) { return type > 383 ? (type & ~1) : type; }
bool isIntegerType(int type) { return type == 496 || type == 500; }

// A hub timestamp column: a text column named as one by the attribute files (an attribute
// "...Timestamp"), or the history table's WRITETIME.
bool isTimestampColumn(const WSQL_Column* column) {
  const char* attr = column->AttrName();
  if (strcmp(column->ColName(), "WRITETIME") == 0) return true;
  if (attr == nullptr) return false;
  size_t n = strlen(attr);
  const char kSuffix[] = "Timestamp";
  size_t k = sizeof kSuffix - 1;
  return n >= k && WSQL_CaseCompare(attr + n - k, kSuffix) == 0;
}

enum ValueKind { KIND_INTEGER, KIND_NUMBER, KIND_ENUMERATION, KIND_TIMESTAMP, KIND_TEXT };

ValueKind kindOf(const WSQL_Column* column, int type) {
  if (column->Enumerated()) return KIND_ENUMERATION;
  if (isIntegerType(type)) return column->GetScale() != 0 ? KIND_NUMBER : KIND_INTEGER;
  if (isTimestampColumn(column)) return KIND_TIMESTAMP;
  return KIND_TEXT;
}

const char* kindName(ValueKind kind) {
  switch (kind) {
    case KIND_INTEGER: return "integer";
    case KIND_NUMBER: return "number";
    case KIND_ENUMERATION: return "enumeration";
    case KIND_TIMESTAMP: return "timestamp";
    default: return "text";
  }
}

void appendColumn(std::string* out, const WSQL_Column* column, int type) {
  *out += "{\"name\":";
  WSQL_AppendJson(out, column->ColName());
  *out += ",\"attribute\":";
  if (column->AttrName() != nullptr) {
    WSQL_AppendJson(out, column->AttrName());
  } else {
    *out += "null";
  }
  *out += ",\"type\":\"";
  *out += kindName(kindOf(column, type));
  *out += "\",\"scale\":" + std::to_string(column->GetScale());
  if (column->Enumerated()) {
    *out += ",\"enumeration\":[";
    bool first = true;
    LinkedListIter it(column->Enums());
    while (void* value = it.Next()) {
      const WSQL_Enum* pair = static_cast<const WSQL_Enum*>(value);
      if (!first) *out += ',';
      first = false;
      *out += "{\"name\":";
      WSQL_AppendJson(out, pair->Vale());
      *out += ",\"value\":";
      WSQL_AppendJson(out, pair->Vali());
      *out += '}';
    }
    *out += ']';
  }
  *out += '}';
}

}  // namespace

const char* WSQL_JsonColumnType(const WSQL_Column* column, int sqlType) {
  return column != nullptr ? kindName(kindOf(column, baseType(sqlType))) : "text";
}

std::string WSQL_JsonScaled(long long value, int scale) {
  bool negative = value < 0;
  unsigned long long magnitude =
      negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  if (scale > 0) {
    if (scale > 18) scale = 18;
    size_t s = static_cast<size_t>(scale);
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    digits.insert(digits.size() - s, 1, '.');
  } else if (scale < 0 && magnitude != 0) {
    digits.append(static_cast<size_t>(scale < -18 ? 18 : -scale), '0');
  }
  return negative && magnitude != 0 ? "-" + digits : digits;
}

bool WSQL_JsonTimestamp(const char* text, size_t n, std::string* out) {
  if (text == nullptr || n != 16) return false;
  int d[16];
  for (size_t i = 0; i < 16; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    d[i] = text[i] - '0';
  }
  Gen_Time t{};
  t.year = 1900 + d[0] * 100 + d[1] * 10 + d[2];
  t.month = d[3] * 10 + d[4];
  t.day = d[5] * 10 + d[6];
  t.hour = d[7] * 10 + d[8];
  t.minute = d[9] * 10 + d[10];
  t.second = d[11] * 10 + d[12];
  t.millis = d[13] * 100 + d[14] * 10 + d[15];
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return false;
  }
  long offset = 0;
  if (Gen_LocalOffset(&t, &offset) != 0) return false;
  char zone[40] = "Z";
  if (offset != 0) {
    long magnitude = offset < 0 ? -offset : offset;
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
             (magnitude / 60) % 60);
  }
  char formatted[96];
  snprintf(formatted, sizeof formatted, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", t.year, t.month,
           t.day, t.hour, t.minute, t.second, t.millis, zone);
  *out += formatted;
  return true;
}

// ------------------------------------------------------------------------------------------
// The rows as typed JSON
// ------------------------------------------------------------------------------------------

JsonRowSink::JsonRowSink(WSQL_HttpServer* server, const char* hubAlias, WSQL_Request_t* desc,
                         long limit, unsigned long long after, bool raw)
    : server_(server), hub_(hubAlias != nullptr ? hubAlias : ""), desc_(desc), limit_(limit),
      after_(after), raw_(raw) {}

int JsonRowSink::put(const std::string& text) {
  WSQL_ResponseBuffer* buffer = server_->getBuffer();
  if (buffer == nullptr) return 1;
  return buffer->append(text.data(), text.size()) != 0 ? KSH_NO_ROOM : 0;
}

int JsonRowSink::openAnswer(WSQL_Table* table, unsigned) {
  table_ = table;
  std::string text = "{\"hub\":";
  WSQL_AppendJson(&text, hub_.c_str());
  text += ",\"table\":";
  WSQL_AppendJson(&text, table != nullptr ? table->TableName() : "");
  text += ",\"object\":";
  WSQL_AppendJson(&text, table != nullptr ? table->ObjectName() : "");
  return put(text);
}

int JsonRowSink::openRows(const std::vector<WSQL_Column*>& columns, sqlda* area) {
  std::string text = ",\"columns\":[";
  keys_.clear();
  kinds_.clear();
  for (size_t i = 0; i < columns.size(); i++) {
    if (i != 0) text += ',';
    int type = i < static_cast<size_t>(area->sqld) ? baseType(Sql_Var(area, static_cast<int>(i))->sqltype)
                                                   : columns[i]->GetType();
    appendColumn(&text, columns[i], type);
    // What every row writes of the column, formed once.
    std::string key;
    WSQL_AppendJson(&key, columns[i]->ColName());
    keys_.push_back(key + ':');
    kinds_.push_back(kindOf(columns[i], type));
  }
  text += "],\"rows\":[";
  rowsOpen_ = true;
  return put(text);
}

void JsonRowSink::appendValue(std::string* out, const Sql_Cell& cell, int type,
                              const WSQL_Column* column, int kind) {
  if (cell.data == nullptr || cell.null != 0) {
    *out += "null";
    return;
  }
  const char* data = cell.data;
  size_t length = cell.length > 0 ? static_cast<size_t>(cell.length) : 0;
  const bool integer = isIntegerType(type);
  char digits[24];
  const char* raw = digits;
  size_t rawLength = 0;
  long long number = 0;
  if (integer) {
    number = WSQL_Request::getInt(data, static_cast<int>(length));
    // std::to_chars: snprintf's format parsing was a tenth of an answer's time.
    rawLength = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr -
                                    digits);
  } else if (type == 1008 && length <= 4) {
    rawLength = static_cast<size_t>(snprintf(
        digits, sizeof digits, "%x",
        static_cast<unsigned>(WSQL_Request::getInt(data, static_cast<int>(length)))));
  } else {
    raw = data;
    rawLength = WSQL_Unpadded(data, length);
  }
  switch (kind) {
    case KIND_INTEGER:
      if (integer) {
        out->append(raw, rawLength);
        return;
      }
      break;  // a text in an integer column: written as the text it is
    case KIND_NUMBER:
      if (integer) {
        *out += WSQL_JsonScaled(number, column->GetScale());
        return;
      }
      break;
    case KIND_ENUMERATION: {
      std::string value(raw, rawLength);
      const char* name = column->GetEnumeration(value.c_str());
      if (!raw_) {
        noteReplaced(WSQL_AppendJson(out, name), column);
        return;
      }
      *out += "{\"name\":";
      noteReplaced(WSQL_AppendJson(out, name), column);
      *out += ",\"value\":";
      if (integer) {
        *out += value;
      } else {
        noteReplaced(WSQL_AppendJson(out, value.data(), value.size()), column);
      }
      *out += '}';
      return;
    }
    case KIND_TIMESTAMP: {
      if (rawLength == 0) {
        *out += "null";
        return;
      }
      // The values of one answer are mostly the same few times: the last one is kept.
      if (stampRaw_.size() != rawLength || stampRaw_.compare(0, rawLength, raw, rawLength) != 0) {
        stampRaw_.assign(raw, rawLength);
        stamp_.clear();
        if (!WSQL_JsonTimestamp(raw, rawLength, &stamp_)) stamp_.clear();
      }
      if (!stamp_.empty()) {
        *out += '"';
        *out += stamp_;
        *out += '"';
        return;
      }
      break;  // not a hub timestamp: written as the text it is
    }
    default:
      break;
  }
  noteReplaced(WSQL_AppendJson(out, raw, rawLength), column);
}

void JsonRowSink::noteReplaced(size_t count, const WSQL_Column* column) {
  if (count == 0) return;
  WSQL_ResponseBuffer* buffer = server_->getBuffer();
  if (buffer != nullptr) buffer->noteReplaced(column->ColName(), count);
}

int JsonRowSink::writeRow(sqlda* area, const Sql_Cell* cells, int count,
                          const std::vector<WSQL_Column*>& columns) {
  seen_++;
  if (seen_ <= after_) return 0;
  if (written_ >= static_cast<unsigned long long>(limit_)) {
    more_ = true;
    return WSQL_ROWS_ENOUGH;
  }
  row_.clear();
  if (written_ != 0) row_ += ',';
  row_ += '{';
  for (int i = 0; i < area->sqld && i < area->sqln && i < count; i++) {
    size_t at = static_cast<size_t>(i);
    const WSQL_Column* column = at < columns.size() ? columns[at] : WSQL_Request::_unknownColumn;
    const sqlvar* var = Sql_Var(area, i);
    if (at >= keys_.size()) {
      // An entry the first row did not have (not expected): described as it comes.
      std::string key;
      WSQL_AppendJson(&key, column->ColName());
      keys_.push_back(key + ':');
      kinds_.push_back(kindOf(column, baseType(var->sqltype)));
    }
    if (i != 0) row_ += ',';
    row_ += keys_[at];
    appendValue(&row_, cells[i], baseType(var->sqltype), column, kinds_[at]);
  }
  row_ += '}';
  written_++;
  return put(row_);
}

int JsonRowSink::closeAnswer() {
  std::string text;
  if (!rowsOpen_) {
    // No row came: the columns asked for (or every column shown) from the catalog.
    text += ",\"columns\":[";
    bool first = true;
    auto add = [&](const WSQL_Column* column) {
      if (column == nullptr) return;
      if (!first) text += ',';
      first = false;
      appendColumn(&text, column, column->GetType());
    };
    if (table_ != nullptr && desc_ != nullptr && desc_->columnCount > 0) {
      for (uint32_t i = 0; i < desc_->columnCount && i < static_cast<uint32_t>(WSQL_MAX_COLUMNS); i++) {
        add(desc_->attributeMode ? table_->GetAttr(desc_->columns[i])
                                 : table_->GetColumn(desc_->columns[i]));
      }
    } else if (table_ != nullptr) {
      for (WSQL_Column* column : table_->ColumnSnapshot()) {
        if (!column->Hidden()) add(column);
      }
    }
    text += "],\"rows\":[";
  }
  text += "],\"next\":";
  if (more_) {
    text += "\"" + std::to_string(after_ + written_) + "\"";
  } else {
    text += "null";
  }
  text += "}\n";
  return put(text);
}

// ------------------------------------------------------------------------------------------
// Routing
// ------------------------------------------------------------------------------------------

namespace {

// Records a client error with its page status (the problem's status) and gives 400.
int refuse(WSQL_HttpServer* server, const char* message, HttpStatus status) {
  server->setRequestError(true, message, nullptr, 0, status);
  return 400;
}

// The hubs of the hub list with the base of each one's JSON face.
int listHubs(WSQL_HttpServer* server) {
  std::string text = "{\"hubs\":[";
  bool first = true;
  WSQL_HubListWalk([&](WSQL_Hub* hub) {
    if (!first) text += ',';
    first = false;
    text += "{\"alias\":";
    WSQL_AppendJson(&text, hub->getAliasName());
    text += ",\"tav\":";
    WSQL_AppendJson(&text, hub->getTAVName());
    text += ",\"service\":";
    WSQL_AppendJson(&text, hub->getServiceName());
    text += ",\"href\":";
    WSQL_AppendJson(&text, (std::string("/") + hub->getServiceName() + WSQL_JSON_PREFIX).c_str());
    text += '}';
    return 0;
  });
  text += "]}\n";
  return WSQL_JsonPut(server, text);
}

// A read of a table or an object: the descriptor of the QX_Get it stands for, run with the
// row sink.
int readTable(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request,
              const std::string& name, bool object) {
  int rc = request->readTableQuery(server, name, object, server->getQueryString());
  WSQL_Request_t* desc = request->descriptor();
  // An operator the statement builder does not know would reach the hub as a syntax error.
  for (int i = 0; rc == 0 && i < desc->filterCount && i < WSQL_MAX_FILTERS; i++) {
    if (*WSQL_Request::filterOper(desc->filters[i].oper) == '\0') {
      server->setRequestError(true,
                              "Unknown filter operator: EQ, NE, GT, GE, LT, LE or LIKE is required.",
                              desc->filters[i].oper, 0);
      rc = 400;
    }
  }
  WSQL_TakeClientHost(server, desc);
  WSQL_MetricsNoteMethod("QX_Get");
  JsonRowSink sink(server, hub->getAliasName(), desc, request->limit(), request->after(),
                   request->rawValues());
  return WSQL_RunDescribedRequest(server, hub, desc, request->action(), rc, true, nullptr, &sink);
}

// A status or activation method, run as the SOAP method it names; the answer says it was done.
int runStatusMethod(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request,
                    const std::string& name, const std::string& method) {
  int rc = 0;
  if (!WSQL_JsonContentIsJson(server)) {
    rc = refuse(server, "Unsupported content type: post the body as application/json.",
                HTTP_STATUS_UNSUPPORTED_MEDIA);
  }
  void* data = nullptr;
  unsigned long length = 0;
  if (rc == 0 && server->readClient(&data, &length) != 0) {
    server->setRequestError(false, "Unable to extract client data from posted request.",
                            nullptr, 0);
    rc = 400;
  }
  std::unique_ptr<void, decltype(&free)> body(data, &free);
  if (rc == 0) {
    rc = request->readStatusMethod(server, name, method, static_cast<const char*>(data), length);
  }
  WSQL_Request_t* desc = request->descriptor();
  WSQL_TakeClientHost(server, desc);
  WSQL_MetricsNoteMethod(WSQL_MethodName(desc->methods));
  WSQL_StatusSink sink(server, name, method, desc);
  return WSQL_RunDescribedRequest(server, hub, desc, request->action(), rc, true, nullptr, &sink);
}

}  // namespace

int WSQL_JsonPut(WSQL_HttpServer* server, const std::string& text) {
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  if (buffer == nullptr || buffer->append(text.data(), text.size()) != 0) {
    server->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  return 0;
}

int WSQL_JsonQuery(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* outer,
                   const char* table,
                   const std::vector<std::pair<std::string, std::string>>& items,
                   WSQL_RowSink* sink) {
  WSQL_JsonRequest q;
  q.beginGet(table, false);
  int rc = 0;
  for (const auto& item : items) {
    if (rc != 0) break;
    if (item.first == "thrunode") {
      q.setThrunode(item.second);
    } else {
      rc = q.addGetItem(server, item.first, item.second);
    }
  }
  WSQL_Request_t* desc = q.descriptor();
  const WSQL_Request_t* from = outer->descriptor();
  memcpy(desc->userid, from->userid, sizeof desc->userid);
  memcpy(desc->password, from->password, sizeof desc->password);
  desc->elements |= from->elements & (ELEMENT_USERID | ELEMENT_PASSWORD);
  WSQL_TakeClientHost(server, desc);
  rc = WSQL_RunDescribedRequest(server, hub, desc, q.action(), rc, false, nullptr, sink);
  if (rc == 0 && server->isRequestErrorSet()) rc = KSH_BAD_INPUT;
  return rc;
}

bool WSQL_JsonContentIsJson(WSQL_HttpServer* server) {
  const char* type = server->getHeaderField("Content-Type");
  if (type == nullptr) return false;
  while (*type == ' ' || *type == '\t') ++type;
  const char kJson[] = "application/json";
  size_t n = sizeof kJson - 1;
  if (WSQL_NCaseCompare(type, kJson, n) != 0) return false;
  char next = type[n];
  return next == '\0' || next == ';' || next == ' ' || next == '\t';
}

bool WSQL_IsJsonPath(const char* path, bool underService) {
  if (path == nullptr) return false;
  const char* p = path;
  if (underService) {
    if (*p != '/') return false;
    p = strchr(p + 1, '/');
    if (p == nullptr) return false;
  }
  return strncmp(p, "/api/v1", 7) == 0 && (p[7] == '\0' || p[7] == '/');
}

bool WSQL_IsJsonRowRead(const char* path) {
  WSQL_JsonRoute route = WSQL_JsonRouteOf(path, true, nullptr, nullptr);
  return route == JSON_ROUTE_TABLE || route == JSON_ROUTE_OBJECT;
}

WSQL_StatusSink::WSQL_StatusSink(WSQL_HttpServer* server, const std::string& name,
                                 const std::string& method, const WSQL_Request_t* desc)
    : server_(server), name_(name), method_(method), desc_(desc) {}

int WSQL_StatusSink::openAnswer(WSQL_Table* table, unsigned) {
  table_ = table != nullptr ? table->TableName() : "";
  return 0;
}

int WSQL_StatusSink::closeAnswer() {
  std::string text = "{\"situation\":";
  WSQL_AppendJson(&text, name_.c_str());
  text += ",\"method\":";
  WSQL_AppendJson(&text, method_.c_str());
  text += ",\"table\":";
  WSQL_AppendJson(&text, table_.c_str());
  char message[512];
  int n = desc_ != nullptr ? WSQL_StatusMessage(desc_, WSQL_RequestMethod(desc_), message,
                                                sizeof message)
                           : 0;
  if (n > 0) {
    text += ",\"message\":";
    WSQL_AppendJson(&text, message, static_cast<size_t>(n));
  }
  text += ",\"done\":true}\n";
  return WSQL_JsonPut(server_, text);
}

int WSQL_JsonService(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  server->dump();
  const bool underService = hub != nullptr;
  const char* method = server->getRequestMethod();
  const bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
  const bool post = strcmp(method, "POST") == 0;
  std::string name;
  std::string verb;
  WSQL_JsonRoute route = WSQL_JsonRouteOf(server->getPathInfo(), underService, &name, &verb);
  const char* realm = hub != nullptr ? hub->getAliasName() : "orvane";
  int rc = 0;
  try {
    WSQL_JsonRequest request;
    bool answered = false;
    if (route == JSON_ROUTE_UNKNOWN) {
      refuse(server, "No such resource: the JSON face's paths are described at "
                     "/api/v1/openapi.json.", HTTP_STATUS_NOT_FOUND);
    } else if (route == JSON_ROUTE_STATUS_METHOD ? !post : !get) {
      refuse(server, route == JSON_ROUTE_STATUS_METHOD
                         ? "Method not allowed: a situation method is posted."
                         : "Method not allowed: this resource is read with GET.",
             HTTP_STATUS_BAD_METHOD);
    } else if (request.readCredentials(server) != 0) {
      // recorded: the problem answers with a challenge
    } else {
      switch (route) {
        case JSON_ROUTE_HUBS:
          rc = listHubs(server);
          break;
        case JSON_ROUTE_OPENAPI:
          rc = WSQL_JsonPut(server, WSQL_JsonApiDescription());
          break;
        case JSON_ROUTE_TABLE:
        case JSON_ROUTE_OBJECT:
          rc = readTable(server, hub, &request, name, route == JSON_ROUTE_OBJECT);
          break;
        case JSON_ROUTE_STATUS_METHOD:
          rc = runStatusMethod(server, hub, &request, name, verb);
          break;
        case JSON_ROUTE_SITUATIONS:
          rc = WSQL_JsonSituations(server, hub, &request);
          break;
        case JSON_ROUTE_EVENTS:
          rc = WSQL_JsonEvents(server, hub, &request);
          break;
        case JSON_ROUTE_STREAM:
          rc = WSQL_JsonStream(server, hub, &request);
          answered = true;  // the stream writes its own answer
          break;
        case JSON_ROUTE_METRICS:
          rc = WSQL_JsonOpenMetrics(server, hub, &request);
          answered = true;
          break;
        default:
          break;
      }
    }
    if (server->streamMoved()) {
      // Nothing reached the client: the listener makes the answer again on a worker.
    } else if (!answered) {
      if (server->isRequestErrorSet() && !server->isStreaming()) {
        server->writeJsonErrorResponse(realm);
      } else {
        server->WriteJsonResponse();
      }
    }
  } catch (const std::bad_alloc&) {
    if (!server->isStreaming()) {
      server->setRequestMemoryError();
      server->writeJsonErrorResponse(realm);
    }
    rc = KSH_NO_ROOM;
  }
  return rc;
}
