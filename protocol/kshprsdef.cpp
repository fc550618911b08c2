// kshprsdef: the method defaults. WSQL_SetupMethodDefaults completes a parsed status,
// activation, threshold or WTO request: its fixed hub table, the columns and values the client
// did not give, the situation-status text, the hub's own values and, for acknowledge, reset and
// resurface, the status-history subquery. Everything it creates is written into the caller's
// scratch buffer, which the descriptor then points into.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "catalog/kshcat.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "core/kshxmlxp.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshprsdef");

namespace {

constexpr int kRefused = 400;        // a refused request (client fault recorded)
constexpr int kBadAlertAttr = 1;     // an alert attribute that names no catalog attribute

constexpr size_t kRequesterMax = 16; // the requester, whole
constexpr size_t kRequesterCut = 10; // the requester where it is cut

const char kStatusTable[] = "Z9SRV.TSITSTSH";
const char kStatusIndexTable[] = "Z9SRV.ISITSTSH";
const char kActivationTable[] = "Z9SRV.TOBJACCL";
const char kThresholdTable[] = "Z9SRV.CLACTRMT";
const char kMessageTable[] = "Z9SRV.CLACTLCL";

// The status methods: the DELTASTAT each writes and the one its history subquery looks for
// (null: the method has no subquery).
struct StatusMethod {
  uint32_t method;
  const char* written;
  const char* lookedFor;
};
const StatusMethod kStatusMethods[] = {
    {METHOD_ALERT, "Y", nullptr},
    {METHOD_ACKNOWLEDGE, "A", "Y"},
    {METHOD_RESET, "N", "Y"},
    {METHOD_RESURFACE, "E", "A"},
    {0, nullptr, nullptr},
};

// Field separators of the situation-status text ("USR=...;DATA=...~") and of the WTO command
// text ("message:severity=...;Category=...;message=..."). A client value holding one would
// add fields of its own, so it is refused.
const char kStatusSeparators[] = ";~";
const char kCommandSeparators[] = ";";

// The override templates of QX_Thresholds (values XML-escaped before they are formatted in).
const char kOverridesDocument[] = "thresh:<?xml version=\"1.0\"?><overrides>%s</overrides>";
const char kKeyWithDefault[] =
    "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><key column=\"%.10s\" "
    "value=\"%s\"><threshold column=\"%.10s\">%s</threshold></key><default><threshold "
    "column=\"%.10s\">%s</threshold></default></situation></overrides>";
const char kKeyOnly[] =
    "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><key column=\"%.10s\" "
    "value=\"%s\"><threshold column=\"%.10s\">%s</threshold></key></situation></overrides>";
const char kDefaultOnly[] =
    "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><threshold "
    "column=\"%.10s\">%s</threshold><default><threshold column=\"%.10s\">%s</threshold>"
    "</default></situation></overrides>";
const char kThresholdOnly[] =
    "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><threshold "
    "column=\"%.10s\">%s</threshold></situation></overrides>";

// At most `limit` bytes of text, cut before a character rather than inside one.
std::string cutText(const char* text, size_t limit) {
  size_t n = strnlen(text, limit + 1);
  if (n <= limit) return std::string(text, n);
  n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return std::string(text, n);
}

// Text for an XML attribute value or element content: the five special characters as
// entities.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Formats with the system's own template; the arguments are escaped client texts.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// A literal of the hub's SQL between double quotes: each double quote doubled.
std::string sqlQuoted(const char* value) {
  std::string out = "\"";
  for (const char* p = value != nullptr ? value : ""; *p != '\0'; p++) {
    out += *p;
    if (*p == '"') out += '"';
  }
  out += '"';
  return out;
}

// The scratch buffer: a write position and the room left advance together, and every text is
// stored only when it fits with its terminator.
class Scratch {
 public:
  Scratch(char* buffer, unsigned int length) : pos_(buffer), left_(buffer != nullptr ? length : 0) {
    if (left_ > 0) memset(buffer, 0, left_);
  }
  // A terminated copy of n bytes of text, or null when it does not fit.
  const char* store(const char* text, size_t n) {
    if (n >= left_) return nullptr;
    char* copy = pos_;
    memcpy(copy, text, n);
    copy[n] = '\0';
    pos_ += n + 1;
    left_ -= n + 1;
    return copy;
  }
  const char* store(const std::string& text) { return store(text.data(), text.size()); }

 private:
  char* pos_;
  size_t left_;
};

// One run of the method defaults over one descriptor.
class MethodDefaults {
 public:
  MethodDefaults(WSQL_HttpServer* exchange, const char* hubNode, WSQL_Request_t* desc, char* scratch,
                 unsigned int scratchLength, uint32_t method)
      : x_(exchange), hubNode_(hubNode), d_(desc), scratch_(scratch, scratchLength), method_(method) {}

  int run();

 private:
  int status();
  int statusResults(const StatusMethod& m, const char* timestamp);
  int alertAttributeResults();
  int statusHistory(const StatusMethod& m, const char* sitName, const char* origin,
                    const char* atomize);
  int activation();
  int thresholds();
  int thresholdText(std::string* text);
  int message();

  // Appends the pair column = value; 7 (memory error recorded) when 200 are used.
  int addPair(const char* column, const char* value);
  // The index of the column named `name` (any case), or -1.
  int findColumn(const char* name) const;
  // A copy of `text` in the scratch buffer, or null after recording the memory error.
  const char* keep(const std::string& text);
  int noRoom();
  // Records a client fault and returns rc.
  int refuse(const char* message, const char* detail, int rc);
  // 0 when `value` holds none of `separators`; else the client fault naming `element`.
  int checkSeparators(const char* element, const char* value, const char* separators);

  // The name that stands for the client in the request's values: its user id, else its host,
  // at most `limit` bytes.
  std::string requester(size_t limit) const;
  const char* requesterElement() const { return d_->userid[0] != '\0' ? "userid" : "client host"; }
  const char* nodeId() const { return hubNode_ != nullptr ? hubNode_ : ""; }
  // The value of the filter named `name` (any case) that the grammar stored, or null.
  const char* filterValue(const char* name) const;
  // Replaces the filters by {ACTSECURE EQ requester} and {CLCMD EQ command}.
  int commandFilters(const std::string& command);
  const char* path() { return x_ != nullptr ? x_->getPathInfo() : "(no exchange)"; }

  WSQL_HttpServer* x_;
  const char* hubNode_;  // the hub's node id; not owned, may be null
  WSQL_Request_t* d_;
  Scratch scratch_;
  uint32_t method_;
};

int MethodDefaults::run() {
  if ((method_ & METHODS_STATUS) != 0) return status();
  if ((method_ & METHODS_ACTIVATION) != 0) return activation();
  if (method_ == METHOD_THRESHOLDS) return thresholds();
  if (method_ == METHOD_WTO) return message();
  return KSH_OK;  // no defaults for other methods
}

std::string MethodDefaults::requester(size_t limit) const {
  char field[WSQL_ID_FIELD_LENGTH + 1];
  if (d_->userid[0] != '\0') {
    WSQL_GetIdField(d_->userid, field);
  } else {
    WSQL_GetIdField(d_->clientHost, field);
  }
  return cutText(field, limit);
}

const char* MethodDefaults::keep(const std::string& text) {
  const char* copy = scratch_.store(text);
  if (copy == nullptr) noRoom();
  return copy;
}

int MethodDefaults::noRoom() {
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s Insufficient storage for Method default values",
               path());
  if (x_ != nullptr) x_->setRequestMemoryError();
  return KSH_NO_ROOM;
}

int MethodDefaults::refuse(const char* message, const char* detail, int rc) {
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s %s %.64s", path(), message,
               detail != nullptr ? detail : "");
  if (x_ != nullptr) x_->setRequestError(true, message, detail, 0);
  return rc;
}

int MethodDefaults::checkSeparators(const char* element, const char* value,
                                    const char* separators) {
  if (value == nullptr) return KSH_OK;
  const char* hit = strpbrk(value, separators);
  if (hit == nullptr) return KSH_OK;
  std::string message = formatted("Invalid %s value: it may not hold the character '%c'.",
                                  element, *hit);
  return refuse(message.c_str(), element, kRefused);
}

int MethodDefaults::addPair(const char* column, const char* value) {
  if (d_->columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS) || d_->valueCount < 0 ||
      d_->valueCount >= WSQL_MAX_COLUMNS) {
    return noRoom();
  }
  d_->columns[d_->columnCount++] = column;
  d_->values[d_->valueCount++] = value;
  return KSH_OK;
}

int MethodDefaults::findColumn(const char* name) const {
  int pairs = static_cast<int>(d_->columnCount);
  if (d_->valueCount < pairs) pairs = d_->valueCount;
  for (int i = 0; i < pairs && i < WSQL_MAX_COLUMNS; i++) {
    if (d_->columns[i] != nullptr && WSQL_CaseCompare(d_->columns[i], name) == 0) return i;
  }
  return -1;
}

const char* MethodDefaults::filterValue(const char* name) const {
  for (int i = 0; i < d_->filterCount && i < WSQL_MAX_FILTERS; i++) {
    const WSQL_Filter_t& f = d_->filters[i];
    if (f.name != nullptr && WSQL_CaseCompare(f.name, name) == 0) {
      return f.value != nullptr ? f.value : "";
    }
  }
  return nullptr;
}

// ---- Status methods ----

int MethodDefaults::status() {
  if ((d_->elements & ELEMENT_NAME) == 0) return KSH_OK;  // the SOAP entry requires a name
  const StatusMethod* m = kStatusMethods;
  while (m->method != 0 && m->method != method_) m++;
  if (m->method == 0) return KSH_OK;

  d_->table = kStatusTable;
  d_->reqType |= REQTYPE_VALUE_PARAMETERS;
  const bool alert = method_ == METHOD_ALERT;
  int rc = KSH_OK;

  // Columns the client did not give.
  if ((d_->elements & ELEMENT_SOURCE) == 0) rc = addPair("ORIGINNODE", "");
  if (rc == 0 && (d_->elements & ELEMENT_ITEM) == 0) rc = addPair("ATOMIZE", "");
  if (rc == 0 && (d_->elements & ELEMENT_TYPE) == 0) {
    rc = addPair("TYPE", alert ? "0" : "");
    if (!alert) d_->reqType |= REQTYPE_STATUS_HISTORY;
  }
  if (rc != 0) return rc;

  // With the history subquery, its rows fill the first four values: the columns go first, in
  // the subquery's order.
  const bool history = (d_->reqType & REQTYPE_STATUS_HISTORY) != 0;
  const char* kept[4] = {nullptr, nullptr, nullptr, nullptr};
  if (history) {
    static const char* const order[4] = {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE"};
    for (int target = 0; target < 4; target++) {
      int at = findColumn(order[target]);
      if (at < 0) continue;
      if (at != target && target < static_cast<int>(d_->columnCount) && target < d_->valueCount) {
        const char* column = d_->columns[target];
        const char* value = d_->values[target];
        d_->columns[target] = d_->columns[at];
        d_->values[target] = d_->values[at];
        d_->columns[at] = column;
        d_->values[at] = value;
        at = target;
      }
      kept[target] = d_->values[at];
    }
  }

  rc = addPair("DELTASTAT", m->written);
  if (rc != 0) return rc;

  char timestamp[17];
  genTimeStamp(timestamp);
  if ((d_->elements & ELEMENT_RESULTS) == 0) {
    rc = d_->alertAttrCount <= 0 ? statusResults(*m, timestamp) : alertAttributeResults();
    if (rc != 0) return rc;
  }

  // The hub's own values.
  const bool expiry = method_ == METHOD_ACKNOWLEDGE && d_->expire != nullptr && *d_->expire != '\0';
  const char* local = keep(timestamp);
  const char* node = local != nullptr ? keep(nodeId()) : nullptr;
  if (node == nullptr) return KSH_NO_ROOM;
  if ((d_->elements & ELEMENT_TIMESTAMP) == 0) rc = addPair("LCLTMSTMP", local);
  if (rc == 0) rc = addPair("GBLTMSTMP", expiry ? d_->expire : local);
  if (rc == 0) rc = addPair("LOCFLAG", "  ");
  if (rc == 0) rc = addPair("NODE", node);
  if (rc != 0) return rc;

  if (!history || m->lookedFor == nullptr) return KSH_OK;
  const char* sitName = kept[0] != nullptr ? kept[0] : d_->sitName;
  return statusHistory(*m, sitName, (d_->elements & ELEMENT_SOURCE) != 0 ? kept[1] : nullptr,
                       (d_->elements & ELEMENT_ITEM) != 0 ? kept[2] : nullptr);
}

int MethodDefaults::statusResults(const StatusMethod& m, const char* timestamp) {
  const bool acknowledge = m.method == METHOD_ACKNOWLEDGE;
  const bool alert = m.method == METHOD_ALERT;
  const bool expiry = acknowledge && d_->expire != nullptr && *d_->expire != '\0';
  const std::string user = requester(kRequesterMax);
  int rc = checkSeparators(requesterElement(), user.c_str(), kStatusSeparators);
  if (rc == 0 && expiry) rc = checkSeparators("expire", d_->expire, kStatusSeparators);
  if (rc != 0) return rc;

  std::string text = "USR=" + user;
  if (expiry) {
    text += ";IUS=" + user;
    text += ";GTM=";
    text += timestamp;
    text += ";LTM=";
    text += timestamp;
    text += ";ATM=";
    text += timestamp;
    text += ";EXP=";
    text += d_->expire;
  }

  // A "data" value was stored by the grammar as the RESULTS column.
  int data = (d_->elements & ELEMENT_DATA) != 0 ? findColumn("results") : -1;
  if (data >= 0) {
    const char* value = d_->values[data] != nullptr ? d_->values[data] : "";
    rc = checkSeparators("data", value, kStatusSeparators);
    if (rc != 0) return rc;
    text += acknowledge ? ";TXT=" : ";DATA=";
    text += value;
    text += acknowledge ? ";~" : "~";
    const char* results = keep(text);
    if (results == nullptr) return KSH_NO_ROOM;
    d_->values[data] = results;
    return KSH_OK;
  }
  text += alert ? ";DATA=No data was provided~" : "~";
  const char* results = keep(text);
  if (results == nullptr) return KSH_NO_ROOM;
  return addPair("RESULTS", results);
}

int MethodDefaults::alertAttributeResults() {
  const char* sitName = d_->sitName;
  if (sitName == nullptr || *sitName == '\0') return KSH_OK;
  int rc = checkSeparators("name", sitName, kStatusSeparators);
  if (rc != 0) return rc;
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  if (catalog == nullptr) return noRoom();

  std::string text = "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", ";
  text += sqlQuoted(sitName);
  text += formatted(", %d)", static_cast<int>(strlen(sitName)));
  for (int i = 0; i < d_->alertAttrCount && i < WSQL_MAX_ALERT_ATTRS; i++) {
    const WSQL_Filter_t& attr = d_->alertAttrs[i];
    const char* name = attr.name != nullptr ? attr.name : "";
    const char* dot = strchr(name, '.');
    if (dot == nullptr) {
      return refuse("Invalid alert attribute.  Must be of form object.attribute.", name,
                    kBadAlertAttr);
    }
    std::string object(name, static_cast<size_t>(dot - name));
    WSQL_Table* table = catalog->GetTableByObject(object.c_str());
    if (table == nullptr) {
      return refuse("Invalid alert attribute.  Object name not found.", object.c_str(),
                    kBadAlertAttr);
    }
    WSQL_Column* column = table->GetAttr(dot + 1);
    if (column == nullptr) {
      return refuse("Invalid alert attribute.  Attribute name not found.", dot + 1, kBadAlertAttr);
    }
    const char* value = attr.value != nullptr ? attr.value : "";
    rc = checkSeparators(name, value, kStatusSeparators);
    if (rc != 0) return rc;
    text += formatted(";%s.%s=", table->UnqualifiedTableName(), column->ColName());
    text += value;
  }
  text += "~";
  const char* results = keep(text);
  if (results == nullptr) return KSH_NO_ROOM;
  return addPair("RESULTS", results);
}

int MethodDefaults::statusHistory(const StatusMethod& m, const char* sitName, const char* origin,
                                  const char* atomize) {
  std::string sql = "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM ";
  sql += kStatusIndexTable;
  sql += " AT (\"*HUB\") WHERE SITNAME = ";
  sql += sqlQuoted(sitName);
  sql += " AND DELTASTAT = ";
  sql += sqlQuoted(m.lookedFor);
  if (origin != nullptr) {
    sql += " AND ORIGINNODE = ";
    sql += sqlQuoted(origin);
  }
  if (atomize != nullptr) {
    sql += " AND ATOMIZE = N";
    sql += sqlQuoted(atomize);
  }
  const char* text = keep(sql);
  if (text == nullptr) return KSH_NO_ROOM;
  d_->subSql = text;
  return KSH_OK;
}

// ---- Activation methods ----

int MethodDefaults::activation() {
  d_->table = kActivationTable;
  int rc = KSH_OK;
  if ((d_->elements & ELEMENT_SOURCE) == 0) {
    const char* node = keep(nodeId());
    if (node == nullptr) return KSH_NO_ROOM;
    rc = addPair("NODEL", node);
  }
  const char* user = rc == 0 ? keep(requester(kRequesterCut)) : nullptr;
  if (rc != 0) return rc;
  if (user == nullptr) return KSH_NO_ROOM;
  rc = addPair("LSTUSRPRF", user);
  if (rc == 0) rc = addPair("OPERATION", method_ == METHOD_ACTIVATE ? "R" : "T");
  if (rc == 0) rc = addPair("QIBCLASSID", "5625");
  if (rc == 0) rc = addPair("LSTDATE", " ");
  return rc;
}

// ---- Take-action methods ----

int MethodDefaults::commandFilters(const std::string& command) {
  if (d_->filterCount >= WSQL_MAX_FILTERS) return noRoom();
  const char* user = keep(requester(kRequesterCut));
  const char* text = user != nullptr ? keep(command) : nullptr;
  if (text == nullptr) return KSH_NO_ROOM;
  memset(d_->filters, 0, sizeof d_->filters);
  d_->filters[0] = WSQL_Filter_t{"ACTSECURE", "EQ", user, 0};
  d_->filters[1] = WSQL_Filter_t{"CLCMD", "EQ", text, 0};
  d_->filterCount = 2;
  return KSH_OK;
}

int MethodDefaults::thresholds() {
  std::string text;
  int rc = thresholdText(&text);
  if (rc != 0) return rc;
  d_->table = kThresholdTable;
  d_->reqType |= REQTYPE_VALUE_PARAMETERS;
  return commandFilters(text);
}

int MethodDefaults::thresholdText(std::string* text) {
  const char* document = filterValue("overrides");
  if ((d_->elements & ELEMENT_OVERRIDES) != 0 && document != nullptr) {
    *text = formatted(kOverridesDocument, document);
    // The hub reads the text after "thresh:" as one XML document: the client's part must
    // leave it well-formed.
    const std::string xml = text->substr(strlen("thresh:"));
    KSH_XML parsed;
    int parsedRc = parsed.parseMessage(xml.data(), static_cast<unsigned int>(xml.size()));
    if (parsedRc == KSH_NO_ROOM) return noRoom();
    if (parsedRc != KSH_OK) {
      const char* why = parsed.getParseError();
      return refuse("Invalid overrides document for QX_Thresholds method.",
                    why != nullptr ? why : "not well-formed", kRefused);
    }
    return KSH_OK;
  }

  WSQL_Catalog* catalog = WSQL_GetCatalog();
  if (catalog == nullptr) return noRoom();
  WSQL_Table* table = d_->table != nullptr && *d_->table != '\0'
                          ? catalog->GetTableByObject(d_->table)
                          : nullptr;
  if (table == nullptr) {
    return refuse("Missing or Invalid Object for key, threshold Name for QX_Thresholds method.",
                  d_->table, kRefused);
  }

  // Key and threshold names are attribute names of that table; the override names columns.
  struct Named {
    const char* filter;
    const char* message;
    std::string column;
    bool present;
  } names[2] = {{"keyname", "Invalid keyname for QX_Thresholds method.", "", false},
                {"thresholdname", "Invalid thresholdname for QX_Thresholds method.", "", false}};
  for (Named& n : names) {
    const char* given = filterValue(n.filter);
    if (given == nullptr) continue;
    std::string attr = given;
    WSQL_ConvertAttr(&attr[0]);
    attr.resize(strlen(attr.c_str()));
    WSQL_Column* column = table->GetAttr(attr.c_str());
    if (column == nullptr) return refuse(n.message, given, kRefused);
    n.column = xmlEscaped(cutText(column->ColName(), 10));
    n.present = true;
  }
  if (!names[1].present) {
    return refuse("Invalid thresholdname for QX_Thresholds method.", nullptr, kRefused);
  }

  const char* sitName = filterValue("name");
  const std::string situation = xmlEscaped(cutText(sitName != nullptr ? sitName : "", 32));
  const char* keyValue = filterValue("keyvalue");
  const char* thresholdValue = filterValue("thresholdvalue");
  const char* thresholdDefault = filterValue("thresholddefault");
  const std::string key = xmlEscaped(keyValue != nullptr ? keyValue : "");
  const std::string value = xmlEscaped(thresholdValue != nullptr ? thresholdValue : "");
  const std::string fallback = xmlEscaped(thresholdDefault != nullptr ? thresholdDefault : "");
  const char* column = names[1].column.c_str();
  if (names[0].present && thresholdDefault != nullptr) {
    *text = formatted(kKeyWithDefault, situation.c_str(), names[0].column.c_str(), key.c_str(),
                      column, value.c_str(), column, fallback.c_str());
  } else if (names[0].present) {
    *text = formatted(kKeyOnly, situation.c_str(), names[0].column.c_str(), key.c_str(), column,
                      value.c_str());
  } else if (thresholdDefault != nullptr) {
    *text = formatted(kDefaultOnly, situation.c_str(), column, value.c_str(), column,
                      fallback.c_str());
  } else {
    *text = formatted(kThresholdOnly, situation.c_str(), column, value.c_str());
  }
  return KSH_OK;
}

int MethodDefaults::message() {
  d_->table = kMessageTable;
  const char* data = filterValue("data");
  const char* severity = filterValue("severity");
  const char* category = filterValue("category");
  int rc = checkSeparators("severity", severity, kCommandSeparators);
  if (rc == 0) rc = checkSeparators("category", category, kCommandSeparators);
  if (rc == 0) rc = checkSeparators("data", data, kCommandSeparators);
  if (rc != 0) return rc;
  auto part = [](const char* value) { return value != nullptr && *value != '\0' ? value : " "; };
  std::string command = "message:severity=";
  command += part(severity);
  command += ";Category=";
  command += part(category);
  command += ";message=";
  command += part(data);
  return commandFilters(command);
}

}  // namespace

int WSQL_SetupMethodDefaults(WSQL_HttpServer* exchange, const char* hubNode, WSQL_Request_t* desc,
                             char* scratch, unsigned int scratchLength, uint32_t method) {
  Trace_Scope scope(&traceAnchor, "WSQL_SetupMethodDefaults");
  int rc;
  if (desc == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "WSQL_SetupMethodDefaults needs a descriptor.");
    rc = KSH_BAD_INPUT;
  } else {
    Recovery_Frame frame;
    Recovery_Push(&frame, "WSQL_SetupMethodDefaults");
    rc = Recovery_Run(&frame, [&]() -> int {
      MethodDefaults defaults(exchange, hubNode, desc, scratch, scratchLength, method);
      return defaults.run();
    });
    if (frame.faulted) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected processing Method default values: %s",
                   frame.fault);
      if (exchange != nullptr) {
        exchange->setRequestError(true, "Method default values abnormal end", nullptr, 0);
      }
      rc = KSH_FAULT;
    }
    Recovery_Drop(&frame);
  }
  if (rc != KSH_OK && exchange != nullptr) {
    // Only a first error is kept: the specific one recorded above stays.
    exchange->setRequestError(true, "Method default values processing error", nullptr, 0);
  }
  scope.rc = rc;
  return rc;
}
