// kshjsonreq: the JSON face's requests read into a request descriptor. Each reader fills the
// descriptor as the SOAP grammar does for the elements it stands for (table or object,
// column, filter, target, history; name, source, data, expire, item, type of the status
// methods), so the SOAP entry's checks and the method setups see the same record. The JSON
// body is read by a small strict parser of one object whose members are texts, numbers,
// booleans, null, or (for data) one object of such members. The one setting,
// KSH_JSON_PAGE_ROWS, is read in WSQL_JsonPageRows.
#include "protocol/kshjsonreq.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/kshcgi.h"
#include "core/kshutil.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshjsonreq");

namespace {

constexpr int kRefused = 400;
constexpr size_t kMaxItems = 64;       // query items of one request
constexpr size_t kMaxBody = 64 * 1024;  // bytes of a status method's body
constexpr int kMaxDepth = 2;           // the body object and one object inside it

// ------------------------------------------------------------------------------------------
// The body: one JSON object
// ------------------------------------------------------------------------------------------

struct JsonMember {
  std::string name;
  bool object = false;               // the value is an object (its members below)
  bool null = false;                 // the value is null
  std::string text;                  // a text, a number as written, true or false
  std::vector<JsonMember> members;
};

class JsonReader {
 public:
  JsonReader(const char* text, size_t n) : p_(text), end_(text + n) {}
  // The members of the one object the text holds. False with *why set when it is not one.
  bool readObject(std::vector<JsonMember>* members, std::string* why) {
    skip();
    if (!object(members, 1)) {
      *why = why_;
      return false;
    }
    skip();
    if (p_ != end_) {
      *why = "text after the object";
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool object(std::vector<JsonMember>* members, int depth) {
    if (p_ >= end_ || *p_ != '{') return fail("an object was expected");
    p_++;
    skip();
    if (p_ < end_ && *p_ == '}') {
      p_++;
      return true;
    }
    while (true) {
      JsonMember m;
      skip();
      if (!string(&m.name)) return false;
      skip();
      if (p_ >= end_ || *p_ != ':') return fail("':' was expected after a member name");
      p_++;
      skip();
      if (!value(&m, depth)) return false;
      members->push_back(std::move(m));
      skip();
      if (p_ < end_ && *p_ == ',') {
        p_++;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        p_++;
        return true;
      }
      return fail("',' or '}' was expected");
    }
  }
  bool value(JsonMember* m, int depth) {
    if (p_ >= end_) return fail("a value was expected");
    char c = *p_;
    if (c == '{') {
      if (depth >= kMaxDepth) return fail("objects nest too deeply");
      m->object = true;
      return object(&m->members, depth + 1);
    }
    if (c == '"') return string(&m->text);
    if (c == '[') return fail("arrays are not taken here");
    for (const char* word : {"true", "false", "null"}) {
      size_t n = strlen(word);
      if (static_cast<size_t>(end_ - p_) >= n && memcmp(p_, word, n) == 0) {
        p_ += n;
        if (word[0] == 'n') {
          m->null = true;
        } else {
          m->text = word;
        }
        return true;
      }
    }
    return number(&m->text);
  }
  bool number(std::string* out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') p_++;
    if (p_ >= end_ || !isdigit(static_cast<unsigned char>(*p_))) return fail("not a value");
    if (*p_ == '0') {
      p_++;
    } else {
      while (p_ < end_ && isdigit(static_cast<unsigned char>(*p_))) p_++;
    }
    if (p_ < end_ && *p_ == '.') {
      p_++;
      if (p_ >= end_ || !isdigit(static_cast<unsigned char>(*p_))) return fail("not a number");
      while (p_ < end_ && isdigit(static_cast<unsigned char>(*p_))) p_++;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ >= end_ || !isdigit(static_cast<unsigned char>(*p_))) return fail("not a number");
      while (p_ < end_ && isdigit(static_cast<unsigned char>(*p_))) p_++;
    }
    out->assign(start, static_cast<size_t>(p_ - start));
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool unit(uint32_t* out) {
    if (end_ - p_ < 4) return fail("a \\u escape needs four hex digits");
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      int h = hex(p_[i]);
      if (h < 0) return fail("a \\u escape needs four hex digits");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    *out = v;
    return true;
  }
  static void utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // A text; the descriptor's texts end at a NUL, so an escaped NUL is refused.
  bool string(std::string* out) {
    if (p_ >= end_ || *p_ != '"') return fail("a text was expected");
    p_++;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) return fail("a control character inside a text");
      if (c == '\\') {
        p_++;
        if (p_ >= end_) break;
        char e = *p_++;
        switch (e) {
          case '"': out->push_back('"'); break;
          case '\\': out->push_back('\\'); break;
          case '/': out->push_back('/'); break;
          case 'b': out->push_back('\b'); break;
          case 'f': out->push_back('\f'); break;
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case 'u': {
            uint32_t cp = 0;
            if (!unit(&cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low = 0;
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("a lone surrogate");
              p_ += 2;
              if (!unit(&low) || low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("a lone surrogate");
            }
            if (cp == 0) return fail("a NUL character inside a text");
            utf8(out, cp);
            break;
          }
          default:
            return fail("an unknown escape inside a text");
        }
        continue;
      }
      size_t n = WSQL_Utf8Sequence(reinterpret_cast<const unsigned char*>(p_),
                                   static_cast<size_t>(end_ - p_));
      if (n == 0) return fail("a text that is not UTF-8");
      out->append(p_, n);
      p_ += n;
    }
    return fail("a text without its closing quote");
  }

  const char* p_;
  const char* end_;
  std::string why_;
};

// The status and activation methods by their path segment.
struct StatusMethod {
  const char* segment;
  uint32_t bit;
};
const StatusMethod kStatusMethods[] = {
    {"alert", METHOD_ALERT},
    {"acknowledge", METHOD_ACKNOWLEDGE},
    {"reset", METHOD_RESET},
    {"resurface", METHOD_RESURFACE},
    {"activate", METHOD_ACTIVATE},
    {"deactivate", METHOD_DEACTIVATE},
    {nullptr, 0},
};

// The members a status method's body may have.
const char* const kBodyMembers[] = {"source", "item", "data", "expire", "type", nullptr};

bool listed(const char* const* names, const std::string& name) {
  for (const char* const* n = names; *n != nullptr; n++) {
    if (name == *n) return true;
  }
  return false;
}

// Splits a raw query string into decoded name/value pairs. False when it holds more than
// kMaxItems of them.
bool splitQuery(const char* query, std::vector<std::pair<std::string, std::string>>* out) {
  if (query == nullptr) return true;
  std::string text = query;
  size_t at = 0;
  while (at <= text.size()) {
    size_t amp = text.find('&', at);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(at, amp - at);
    at = amp + 1;
    if (pair.empty()) continue;
    if (out->size() >= kMaxItems) return false;
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    WSQL_UnescapeURL(&name[0]);
    WSQL_UnescapeURL(&value[0]);
    name.resize(strlen(name.c_str()));
    value.resize(strlen(value.c_str()));
    out->emplace_back(name, value);
  }
  return true;
}

// A whole decimal number in [min, max] (no sign, at most 18 digits).
bool wholeNumber(const std::string& text, unsigned long long min, unsigned long long max,
                 unsigned long long* out) {
  if (text.empty() || text.size() > 18) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool yesNo(const std::string& text, bool* out) {
  if (WSQL_CaseCompare(text.c_str(), "yes") == 0 || text == "true" || text == "1") {
    *out = true;
    return true;
  }
  if (WSQL_CaseCompare(text.c_str(), "no") == 0 || text == "false" || text == "0") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

long WSQL_JsonPageRows() {
  return Base_GetEnvRange("KSH_JSON_PAGE_ROWS", WSQL_JSON_DEFAULT_LIMIT, 1, WSQL_JSON_MAX_LIMIT);
}

WSQL_JsonRoute WSQL_JsonRouteOf(const char* path, bool underService, std::string* name,
                                std::string* method) {
  if (path == nullptr) return JSON_ROUTE_UNKNOWN;
  const char* p = path;
  if (underService) {
    if (*p != '/') return JSON_ROUTE_UNKNOWN;
    p = strchr(p + 1, '/');
    if (p == nullptr) return JSON_ROUTE_UNKNOWN;
  }
  size_t prefix = sizeof WSQL_JSON_PREFIX - 1;
  // "/api/v1" names the same as "/api/v1/".
  if (strcmp(p, "/api/v1") == 0) return underService ? JSON_ROUTE_UNKNOWN : JSON_ROUTE_HUBS;
  if (strncmp(p, WSQL_JSON_PREFIX, prefix) != 0) return JSON_ROUTE_UNKNOWN;
  std::string rest = p + prefix;
  if (!underService) {
    if (rest.empty()) return JSON_ROUTE_HUBS;
    if (rest == "openapi.json") return JSON_ROUTE_OPENAPI;
    return JSON_ROUTE_UNKNOWN;
  }
  if (rest == "openapi.json") return JSON_ROUTE_OPENAPI;
  if (rest == "situations") return JSON_ROUTE_SITUATIONS;
  if (rest == "events") return JSON_ROUTE_EVENTS;
  if (rest == "stream") return JSON_ROUTE_STREAM;
  if (rest == "metrics") return JSON_ROUTE_METRICS;
  struct Named {
    const char* prefix;
    WSQL_JsonRoute route;
  };
  for (const Named& n : {Named{"tables/", JSON_ROUTE_TABLE}, Named{"objects/", JSON_ROUTE_OBJECT}}) {
    size_t length = strlen(n.prefix);
    if (rest.compare(0, length, n.prefix) != 0) continue;
    std::string named = rest.substr(length);
    if (named.empty() || named.find('/') != std::string::npos) return JSON_ROUTE_UNKNOWN;
    if (name != nullptr) *name = named;
    return n.route;
  }
  const char kSituations[] = "situations/";
  if (rest.compare(0, sizeof kSituations - 1, kSituations) == 0) {
    std::string tail = rest.substr(sizeof kSituations - 1);
    size_t slash = tail.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == tail.size()) {
      return JSON_ROUTE_UNKNOWN;
    }
    if (name != nullptr) *name = tail.substr(0, slash);
    if (method != nullptr) *method = tail.substr(slash + 1);
    return JSON_ROUTE_STATUS_METHOD;
  }
  return JSON_ROUTE_UNKNOWN;
}

char* WSQL_JsonRequest::keep(const std::string& text) {
  texts_.push_back(text);
  return &texts_.back()[0];
}

int WSQL_JsonRequest::refuse(WSQL_HttpServer* exchange, const std::string& message) {
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s refused: %s",
               exchange != nullptr ? exchange->getPathInfo() : "(no exchange)", message.c_str());
  if (exchange != nullptr) exchange->setRequestError(true, message.c_str(), nullptr, 0);
  return kRefused;
}

const char* WSQL_JsonRequest::item(const char* name) const {
  for (const auto& i : items_) {
    if (i.first == name) return i.second.c_str();
  }
  return nullptr;
}

int WSQL_JsonRequest::readCredentials(WSQL_HttpServer* exchange) {
  const char* header = exchange != nullptr ? exchange->getHeaderField("Authorization") : nullptr;
  if (header == nullptr) return 0;
  auto refused = [&](const char* message) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s: %s", exchange->getPathInfo(), message);
    exchange->setRequestError(true, message, nullptr, 0, HTTP_STATUS_UNAUTHORIZED);
    return kRefused;
  };
  while (*header == ' ') header++;
  if (WSQL_NCaseCompare(header, "Basic ", 6) != 0) {
    return refused("Unsupported authorization: send HTTP Basic credentials of a hub user.");
  }
  const char* encoded = header + 6;
  while (*encoded == ' ') encoded++;
  size_t length = strlen(encoded);
  while (length > 0 && encoded[length - 1] == ' ') length--;
  unsigned char decoded[2 * WSQL_ID_FIELD_LENGTH + 2];
  size_t n = 0;
  if (Base_DecodeBase64(encoded, length, decoded, sizeof decoded, &n) != 0) {
    return refused("Malformed Basic credentials: base64 of user:password (each at most 16 "
                   "characters) is required.");
  }
  const unsigned char* colon = static_cast<const unsigned char*>(memchr(decoded, ':', n));
  if (colon == nullptr || memchr(decoded, '\0', n) != nullptr) {
    memset(decoded, 0, sizeof decoded);
    return refused("Malformed Basic credentials: base64 of user:password (each at most 16 "
                   "characters) is required.");
  }
  std::string user(reinterpret_cast<const char*>(decoded), static_cast<size_t>(colon - decoded));
  std::string password(reinterpret_cast<const char*>(colon + 1),
                       n - static_cast<size_t>(colon + 1 - decoded));
  memset(decoded, 0, sizeof decoded);
  // As the SOAP grammar does: a value the fields cannot hold is refused, never cut.
  int rc = 0;
  if (user.size() > static_cast<size_t>(WSQL_ID_FIELD_LENGTH)) {
    rc = refused("Userid length exceeds 16 characters.");
  } else if (password.size() > static_cast<size_t>(WSQL_ID_FIELD_LENGTH)) {
    rc = refused("Password length exceeds 16 characters.");
  } else {
    WSQL_SetIdField(desc_.userid, user.c_str());
    WSQL_SetIdField(desc_.password, password.c_str());
    desc_.elements |= ELEMENT_USERID | ELEMENT_PASSWORD;
  }
  std::fill(password.begin(), password.end(), '\0');
  return rc;
}

int WSQL_JsonRequest::addColumns(WSQL_HttpServer* exchange, const std::string& value) {
  size_t at = 0;
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    std::string column = value.substr(at, comma - at);
    at = comma + 1;
    if (column.empty()) continue;
    if (desc_.columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS)) {
      return refuse(exchange, "Too many column values: at most 200 are allowed.");
    }
    desc_.columns[desc_.columnCount++] = keep(column);
  }
  return 0;
}

int WSQL_JsonRequest::addFilter(WSQL_HttpServer* exchange, const std::string& value) {
  size_t first = value.find(',');
  size_t second = first == std::string::npos ? first : value.find(',', first + 1);
  if (second == std::string::npos || first == 0) {
    return refuse(exchange, "Malformed filter: COLUMN,OPERATOR,VALUE is required (\"" +
                                value.substr(0, 80) + "\").");
  }
  if (desc_.filterCount >= WSQL_MAX_FILTERS) {
    return refuse(exchange, "Too many filters: at most 20 are allowed.");
  }
  char* column = keep(value.substr(0, first));
  char* oper = keep(value.substr(first + 1, second - first - 1));
  char* text = keep(value.substr(second + 1));
  desc_.filters[desc_.filterCount++] = WSQL_Filter_t{column, oper, text, 0};
  dateTimeVariableParms parms;
  int checked = parseDateTimeVariable(text, &parms);
  if (checked != KSH_OK && checked != KSH_NOT_FOUND) {
    if (exchange != nullptr) {
      exchange->setRequestError(true, "Invalid afilter date/time stamp variable.", text, 0);
    }
    return kRefused;
  }
  return 0;
}

void WSQL_JsonRequest::beginGet(const std::string& name, bool object) {
  desc_.methods |= METHOD_GET | METHOD_ACTION_START;
  desc_.reqType |= REQTYPE_METHOD_SEEN;
  action_ = "start";
  desc_.table = keep(name);
  if (object) desc_.elements |= ELEMENT_OBJECT;
}

int WSQL_JsonRequest::addGetItem(WSQL_HttpServer* exchange, const std::string& n,
                                 const std::string& v) {
  if (n == "columns") return addColumns(exchange, v);
  if (n == "filter") return addFilter(exchange, v);
  if (n == "target") {
    if (desc_.target != nullptr) return refuse(exchange, "Give target= once.");
    if (v.empty()) {
      return refuse(exchange, "Invalid target: a managed system or server name is required.");
    }
    if (desc_.parmaCount >= WSQL_MAX_PARMA) {
      return refuse(exchange, "Too many parma settings: at most 10 are allowed.");
    }
    desc_.elements |= ELEMENT_TARGET;
    desc_.target = keep(v);
    desc_.parma[desc_.parmaCount++] = WSQL_Parma_t{"NODELIST", desc_.target};
    if (v == "*ALL") desc_.reqType |= REQTYPE_ALL_MANAGED;
    return 0;
  }
  if (n == "history") {
    bool on = false;
    if (!yesNo(v, &on)) return refuse(exchange, "Invalid history: yes or no is required.");
    desc_.history = on ? 1 : 0;
    return 0;
  }
  if (n == "limit") {
    unsigned long long l = 0;
    if (!wholeNumber(v, 1, WSQL_JSON_MAX_LIMIT, &l)) {
      return refuse(exchange, "Invalid limit: a whole number from 1 to " +
                                  std::to_string(WSQL_JSON_MAX_LIMIT) + " is required.");
    }
    limit_ = static_cast<long>(l);
    return 0;
  }
  if (n == "after") {
    if (!wholeNumber(v, 0, 999999999999ULL, &after_)) {
      return refuse(exchange, "Invalid after: give the cursor of the page before (its next).");
    }
    return 0;
  }
  if (n == "raw") {
    return yesNo(v, &raw_) ? 0 : refuse(exchange, "Invalid raw: yes or no is required.");
  }
  return refuse(exchange, "Unknown query item \"" + n.substr(0, 40) +
                              "\": columns, filter, target, history, limit, after and raw are "
                              "taken.");
}

int WSQL_JsonRequest::readTableQuery(WSQL_HttpServer* exchange, const std::string& name,
                                     bool object, const char* query) {
  if (!splitQuery(query, &items_)) return refuse(exchange, "Too many query items: at most 64.");
  beginGet(name, object);
  for (const auto& i : items_) {
    int rc = addGetItem(exchange, i.first, i.second);
    if (rc != 0) return rc;
  }
  return 0;
}

bool WSQL_JsonRequest::addColumnValue(const char* column, const char* value) {
  if (desc_.columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS) || desc_.valueCount < 0 ||
      desc_.valueCount >= WSQL_MAX_COLUMNS) {
    return false;
  }
  desc_.columns[desc_.columnCount++] = column;
  desc_.values[desc_.valueCount++] = value;
  return true;
}

int WSQL_JsonRequest::readStatusMethod(WSQL_HttpServer* exchange, const std::string& name,
                                       const std::string& method, const char* body,
                                       size_t length) {
  uint32_t bit = 0;
  for (const StatusMethod* m = kStatusMethods; m->segment != nullptr; m++) {
    if (method == m->segment) bit = m->bit;
  }
  if (bit == 0) {
    if (exchange != nullptr) {
      exchange->setRequestError(true,
                                "Unknown situation method: alert, acknowledge, reset, resurface, "
                                "activate or deactivate.",
                                method.substr(0, 40).c_str(), 0, HTTP_STATUS_NOT_FOUND);
    }
    return kRefused;
  }
  std::vector<JsonMember> members;
  if (body != nullptr && length > 0) {
    if (length > kMaxBody) return refuse(exchange, "Request body too large: at most 64 KiB.");
    std::string why;
    JsonReader reader(body, length);
    if (!reader.readObject(&members, &why)) {
      return refuse(exchange, "Malformed JSON body: " + why + ".");
    }
  }
  for (const JsonMember& m : members) {
    if (!listed(kBodyMembers, m.name)) {
      return refuse(exchange, "Unknown member \"" + m.name.substr(0, 40) +
                                  "\": source, item, data, expire and type are taken.");
    }
    if (m.object && m.name != "data") {
      return refuse(exchange, "Member \"" + m.name + "\" must be a text.");
    }
  }
  const bool status = (bit & METHODS_STATUS) != 0;
  desc_.methods |= bit;
  desc_.reqType |= REQTYPE_METHOD_SEEN;
  action_ = "insert";
  // The members in the SOAP grammar's order: name, source, data, expire, item, type.
  desc_.elements |= ELEMENT_NAME;
  char* sitName = keep(name);
  bool room = true;
  if (status) {
    desc_.sitName = sitName;
    room = addColumnValue("SITNAME", sitName);
  } else {
    room = addColumnValue("OBJNAME", sitName);
  }
  auto member = [&](const char* wanted) -> const JsonMember* {
    for (const JsonMember& m : members) {
      if (m.name == wanted && !m.null) return &m;
    }
    return nullptr;
  };
  if (const JsonMember* m = member("source")) {
    desc_.elements |= ELEMENT_SOURCE;
    room = room && addColumnValue(status ? "ORIGINNODE" : "NODEL", keep(m->text));
  }
  if (const JsonMember* m = member("data")) {
    if (status && m->object && !m->members.empty()) {
      desc_.elements |= ELEMENT_DATA;
      for (const JsonMember& a : m->members) {
        if (desc_.alertAttrCount >= WSQL_MAX_ALERT_ATTRS) break;  // as the grammar: dropped
        if (a.object) return refuse(exchange, "Member \"data\" holds texts only.");
        desc_.alertAttrs[desc_.alertAttrCount++] =
            WSQL_Filter_t{keep(a.name), "=", keep(a.null ? std::string() : a.text), 0};
      }
    } else if (status && !m->object && !m->text.empty()) {
      desc_.elements |= ELEMENT_DATA;
      addColumnValue("RESULTS", keep(m->text));
    }
  }
  if (const JsonMember* m = member("expire")) desc_.expire = keep(m->text);
  if (const JsonMember* m = member("item")) {
    desc_.elements |= ELEMENT_ITEM;
    if (status) addColumnValue("ATOMIZE", keep(m->text));
  }
  if (const JsonMember* m = member("type")) {
    desc_.elements |= ELEMENT_TYPE;
    if ((bit & METHODS_ACTIVATION) != 0) {
      addColumnValue("OBJCLASS", WSQL_CaseCompare(m->text.c_str(), "policy") == 0 ? "5130" : "5140");
    } else if (bit == METHOD_ALERT) {
      const char* type = "0";
      if (WSQL_CaseCompare(m->text.c_str(), "pure") == 0 || m->text == "1") {
        type = "1";
      } else if (WSQL_CaseCompare(m->text.c_str(), "meta") == 0 || m->text == "2") {
        type = "2";
      }
      addColumnValue("TYPE", type);
    } else {
      desc_.elements &= ~ELEMENT_TYPE;  // the other status methods have no type
    }
  }
  if (!room) return refuse(exchange, "Too many column values: at most 200 are allowed.");
  return 0;
}

int WSQL_JsonRequest::readItems(WSQL_HttpServer* exchange, const char* query,
                                const char* const* allowed) {
  if (!splitQuery(query, &items_)) return refuse(exchange, "Too many query items: at most 64.");
  for (const auto& i : items_) {
    if (!listed(allowed, i.first)) {
      std::string names;
      for (const char* const* n = allowed; *n != nullptr; n++) {
        if (!names.empty()) names += ", ";
        names += *n;
      }
      return refuse(exchange, "Unknown query item \"" + i.first.substr(0, 40) + "\": " +
                                  (names.empty() ? std::string("none are taken") : names + " are taken") +
                                  ".");
    }
  }
  return 0;
}
