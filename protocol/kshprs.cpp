// kshprs: the SOAP method grammar. WSQL_ParseSoapRequest finds the method element of a request
// body, reads its attributes and the elements the gateway knows, and fills the request
// descriptor within its count limits. Which elements a method requires, and its defaults, are
// left to the SOAP entry and the method setups.
#include "protocol/kshprs.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "core/kshxmlxp.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshprs");

namespace {

// Refusal of the grammar (the request is not run).
constexpr int kRefused = 1;

// Longest piece of client text a trace line shows.
constexpr int kTraceTextLimit = 64;

// The method table, searched in this order with an exact comparison of the element name.
struct MethodEntry {
  const char* element;
  const char* action;  // default action
  uint32_t bit;        // METHOD_* bit
};
const MethodEntry kMethods[] = {
    {"QX_EMail", "start", METHOD_EMAIL},
    {"QX_Email", "start", METHOD_EMAIL},
    {"QX_Export", "start", METHOD_EXPORT},
    {"QX_Redirect", "start", METHOD_REDIRECT},
    {"QX_Execute", "start", METHOD_EXECUTE},
    {"QX_Get", "start", METHOD_GET},
    {"QX_Alert", "insert", METHOD_ALERT},
    {"QX_Acknowledge", "insert", METHOD_ACKNOWLEDGE},
    {"QX_Reset", "insert", METHOD_RESET},
    {"QX_Resurface", "insert", METHOD_RESURFACE},
    {"QX_SQL", "sql", METHOD_SQL},
    {"QX_WTO", "start", METHOD_WTO},
    {"QX_Activate", "insert", METHOD_ACTIVATE},
    {"QX_Deactivate", "insert", METHOD_DEACTIVATE},
    {"QX_Thresholds", "start", METHOD_THRESHOLDS},
    {"QX_Login", "login", METHOD_LOGIN},
    {"QX_Action", "", METHOD_ACTION},
    {nullptr, nullptr, 0},
};

// Tags of QX_Thresholds without an overrides document, in this order.
struct ThresholdTag {
  const char* element;
  uint32_t bit;            // ELEMENT_* bit
  bool objectAttribute;    // the value may be object.attribute
};
const ThresholdTag kThresholdTags[] = {
    {"keyname", ELEMENT_KEY_NAME, true},
    {"keyvalue", ELEMENT_KEY_VALUE, false},
    {"thresholdname", ELEMENT_THRESHOLD_NAME, true},
    {"thresholdvalue", ELEMENT_THRESHOLD_VALUE, false},
    {"thresholddefault", ELEMENT_THRESHOLD_DEFAULT, false},
    {nullptr, 0, false},
};

// Action element values and their bits (exact comparison).
struct ActionEntry {
  const char* name;
  uint32_t bit;
};
const ActionEntry kActions[] = {
    {"start", METHOD_ACTION_START},   {"insert", METHOD_ACTION_INSERT},
    {"delete", METHOD_ACTION_DELETE}, {"update", METHOD_ACTION_UPDATE},
    {"events", METHOD_ACTION_EVENTS}, {nullptr, 0},
};

// Leading-digits conversion: optional blanks and sign, then digits; saturates at the limits
// of 32 bits instead of overflowing on a huge value.
int32_t leadingNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  if (negative) n = -n;
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

const char kSoapEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";

// The namespace bound to the prefix of `node`'s name where the node stands (a declaration on
// it or on an element around it), or null when the name has no prefix or the prefix is bound
// to none.
const char* prefixNamespace(KSH_DOMNode* node) {
  const char* name = node->getName();
  const char* colon = strchr(name, ':');
  if (colon == nullptr) return nullptr;
  std::string declaration = "xmlns:";
  declaration.append(name, static_cast<size_t>(colon - name));
  for (KSH_DOMNode* n = node; n != nullptr; n = n->getParent()) {
    char* value = nullptr;
    if (n->getAttribute(declaration.c_str(), &value) == KSH_OK && value != nullptr) return value;
  }
  return nullptr;
}

// The local name of a method element: the name as written when it has no prefix (whatever
// default namespace it carries: bodies written so have always been read this way), else the
// part after the prefix when the prefix is bound to the gateway's namespace. Null for a name in
// another namespace.
const char* methodLocalName(KSH_DOMNode* node) {
  const char* name = node->getName();
  const char* colon = strchr(name, ':');
  if (colon == nullptr) return name;
  const char* uri = prefixNamespace(node);
  return uri != nullptr && strcmp(uri, WSQL_SoapNamespace()) == 0 ? colon + 1 : nullptr;
}

// True for the SOAP 1.1 element `local` ("Envelope", "Body") as clients write it: with the
// prefix SOAP-ENV, or with any prefix bound to the SOAP 1.1 envelope namespace (clients write
// soapenv:, S:, soap-env:, ...).
bool isEnvelopePart(KSH_DOMNode* node, const char* local) {
  const char* name = node->getName();
  const char* colon = strchr(name, ':');
  if (colon == nullptr || strcmp(colon + 1, local) != 0) return false;
  if (static_cast<size_t>(colon - name) == 8 && strncmp(name, "SOAP-ENV", 8) == 0) return true;
  const char* uri = prefixNamespace(node);
  return uri != nullptr && strcmp(uri, kSoapEnvelopeNamespace) == 0;
}

// One run of the grammar over one descriptor.
class SoapGrammar {
 public:
  SoapGrammar(WSQL_HttpServer* exchange, WSQL_Request_t* desc, KSH_XML* doc,
              const char** action)
      : x_(exchange), d_(desc), doc_(doc), action_(action) {}

  int run(const char* body, unsigned long* bodyLength);

 private:
  int parseBody(const char* body, unsigned long* bodyLength);
  KSH_DOMNode* methodSearchStart(int* rc);
  void findMethod(KSH_DOMNode* start);
  void readMethodAttributes(KSH_DOMNode* method);
  void readElements();
  void readTargets();
  void readParmas();
  void readFilters();
  void readName(char* value);
  void readSource(char* value);
  void readAction();
  void readColumns();
  void readData();
  void readRow();
  void readType(char* value);
  void readUserid(char* value);
  void readPassword(char* value);
  void readThresholdTags();
  void readOverrides();

  // Non-empty value of the first element named `name`, or null (an empty element counts as
  // absent).
  char* valueOf(const char* name);
  // The first element named `name`, even empty, or null.
  KSH_DOMNode* elementOf(const char* name);

  // Name of the request in trace lines.
  const char* path();
  // Marks the request refused and records a client error for it (unless one is recorded).
  void refuse(const char* message, const char* detail);
  // The document's array of the elements named `name` (KSH_XML::getArray); a request whose
  // array could not be built for want of memory is refused, rather than read without it.
  int arrayOf(const char* name, unsigned int* count);
  void setAction(const char* action) {
    if (action_ != nullptr) *action_ = action;
  }

  bool isStatus() const { return (method_ & METHODS_STATUS) != 0; }
  bool isActivation() const { return (method_ & METHODS_ACTIVATION) != 0; }

  // Additions within the limits; each returns false (and adds nothing) when full.
  bool addParma(const char* name, const char* value);
  bool addFilter(const char* name, const char* oper, const char* value, bool isAfilter);
  bool addColumnValue(const char* column, const char* value);
  // Column and value "counts permitting": dropped without notice when full.
  void addColumnValueIfRoom(const char* column, const char* value) {
    addColumnValue(column, value);
  }
  // Each of these refuses the request when full.
  void addParmaOrRefuse(const char* name, const char* value);
  void addColumnValueOrRefuse(const char* column, const char* value);

  WSQL_HttpServer* x_;
  WSQL_Request_t* d_;
  KSH_XML* doc_;
  const char** action_;
  uint32_t method_ = 0;  // the method recognised (no action bits)
  int rc_ = 0;
};

const char* SoapGrammar::path() {
  if (x_ == nullptr) return "(no exchange)";
  const char* p = x_->getPathInfo();
  return p != nullptr ? p : "";
}

void SoapGrammar::refuse(const char* message, const char* detail) {
  if (rc_ == 0) rc_ = kRefused;
  if (x_ != nullptr) x_->setRequestError(true, message, detail, 0);
}

int SoapGrammar::arrayOf(const char* name, unsigned int* count) {
  int rc = doc_->getArray(name, count);
  if (rc == KSH_NO_ROOM) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s: no memory for its %s elements.", path(),
                 name);
    if (rc_ == 0) rc_ = kRefused;
    if (x_ != nullptr) x_->setRequestMemoryError();
  }
  return rc;
}

char* SoapGrammar::valueOf(const char* name) {
  char* value = nullptr;
  unsigned int length = 0;
  if (doc_->getElementValue(name, &value, &length) != KSH_OK) return nullptr;
  return value;
}

KSH_DOMNode* SoapGrammar::elementOf(const char* name) {
  if (doc_->getElementValue(name, nullptr, nullptr) != KSH_OK) return nullptr;
  return doc_->getCurrentNode();
}

bool SoapGrammar::addParma(const char* name, const char* value) {
  if (d_->parmaCount < 0 || d_->parmaCount >= WSQL_MAX_PARMA) return false;
  d_->parma[d_->parmaCount++] = WSQL_Parma_t{name, value};
  return true;
}

bool SoapGrammar::addFilter(const char* name, const char* oper, const char* value,
                            bool isAfilter) {
  if (d_->filterCount < 0 || d_->filterCount >= WSQL_MAX_FILTERS) return false;
  d_->filters[d_->filterCount++] =
      WSQL_Filter_t{name, oper, value, static_cast<uint8_t>(isAfilter ? 1 : 0)};
  return true;
}

bool SoapGrammar::addColumnValue(const char* column, const char* value) {
  if (d_->columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS) || d_->valueCount < 0 ||
      d_->valueCount >= WSQL_MAX_COLUMNS) {
    return false;
  }
  d_->columns[d_->columnCount++] = column;
  d_->values[d_->valueCount++] = value;
  return true;
}

void SoapGrammar::addParmaOrRefuse(const char* name, const char* value) {
  if (addParma(name, value)) return;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s has too many parma settings.", path());
  refuse("Too many parma settings: at most 10 are allowed.", name);
}

void SoapGrammar::addColumnValueOrRefuse(const char* column, const char* value) {
  if (addColumnValue(column, value)) return;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s has too many column values.", path());
  refuse("Too many column values: at most 200 are allowed.", column);
}

int SoapGrammar::parseBody(const char* body, unsigned long* bodyLength) {
  unsigned long length = bodyLength != nullptr ? *bodyLength : strlen(body);
  if (length > UINT_MAX) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s body of %lu bytes is too large to parse.",
                 path(), length);
    refuse("XML parse error", "the request body is too large");
    return kRefused;
  }
  int parsed = doc_->parseMessage(body, static_cast<unsigned int>(length));
  if (parsed == KSH_OK) return KSH_OK;
  if (parsed == KSH_NO_ROOM) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s: no memory to parse its body.", path());
    if (x_ != nullptr) x_->setRequestMemoryError();
    return kRefused;
  }
  const char* why = doc_->getParseError();
  refuse("XML parse error", why != nullptr ? why : "the body is not well-formed XML");
  return kRefused;
}

KSH_DOMNode* SoapGrammar::methodSearchStart(int* rc) {
  KSH_DOMNode* root = doc_->getRootNode();
  if (root == nullptr || !isEnvelopePart(root, "Envelope")) return root;
  for (KSH_DOMNode* child = root->firstChildNode(); child != nullptr;
       child = child->nextSiblingNode()) {
    if (isEnvelopePart(child, "Body")) return child->firstChildNode();
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s has an envelope without a body.", path());
  refuse("Invalid SOAP message", nullptr);
  *rc = kRefused;
  return nullptr;
}

void SoapGrammar::findMethod(KSH_DOMNode* start) {
  // The chain of first children is walked without recursion: a hostile body may nest deeply.
  for (KSH_DOMNode* node = start; node != nullptr; node = node->firstChildNode()) {
    const char* local = methodLocalName(node);
    if (local == nullptr) continue;
    for (const MethodEntry* m = kMethods; m->element != nullptr; ++m) {
      if (strcmp(local, m->element) != 0) continue;
      setAction(m->action);
      d_->methods |= m->bit;
      d_->reqType |= REQTYPE_METHOD_SEEN;
      method_ = d_->methods & METHODS_REQUEST;
      readMethodAttributes(node);
      return;
    }
  }
}

void SoapGrammar::readMethodAttributes(KSH_DOMNode* method) {
  for (int32_t i = 0; i < method->getAttributeCount(); ++i) {
    char* name = nullptr;
    char* value = nullptr;
    if (method->getAttributeAt(i, &name, &value) != KSH_OK || name == nullptr ||
        value == nullptr) {
      continue;
    }
    if (strcmp(name, "persist") == 0 && WSQL_CaseCompare(value, "yes") == 0) {
      d_->elements |= ELEMENT_PERSIST;
    } else if (strcmp(name, "handle") == 0 && *value != '\0') {
      d_->handle = value;
    }
  }
}

void SoapGrammar::readTargets() {
  char* target = valueOf("targets");
  if (target == nullptr) target = valueOf("target");
  if (target == nullptr) return;
  d_->elements |= ELEMENT_TARGET;
  d_->target = target;
  addParmaOrRefuse("NODELIST", target);
  if (method_ == METHOD_GET && strcmp(target, "*ALL") == 0) d_->reqType |= REQTYPE_ALL_MANAGED;
}

void SoapGrammar::readParmas() {
  unsigned int count = 0;
  if (arrayOf("parma", &count) != KSH_OK) return;
  for (unsigned int i = 0; i < count; ++i, doc_->nextNode()) {
    char* value = nullptr;
    if (doc_->getNodeValue(&value, nullptr) != KSH_OK) continue;  // empty: absent
    char* semicolon = strchr(value, ';');
    if (semicolon == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s has incorrectly formatted parma.",
                   path());
      refuse("Malformed parma: a name and a value separated by ';' are required.", value);
      return;
    }
    *semicolon = '\0';
    if (!addParma(value, semicolon + 1)) {
      addParmaOrRefuse(value, semicolon + 1);  // refuses, naming the setting
      return;
    }
  }
}

void SoapGrammar::readFilters() {
  unsigned int count = 0;
  bool isAfilter = false;
  if (arrayOf("filter", &count) != KSH_OK) {
    if (arrayOf("afilter", &count) != KSH_OK) return;
    isAfilter = true;
  }
  for (unsigned int i = 0; i < count; ++i, doc_->nextNode()) {
    char* value = nullptr;
    if (doc_->getNodeValue(&value, nullptr) != KSH_OK) continue;  // empty: absent
    char* first = strchr(value, ';');
    char* second = first != nullptr ? strchr(first + 1, ';') : nullptr;
    if (second == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s Malformed filter: %.*s", path(),
                   kTraceTextLimit, value);
      refuse("Malformed filter: attribute;operator;value is required.", value);
      return;
    }
    if (d_->filterCount >= WSQL_MAX_FILTERS) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s Malformed filter: %.*s", path(),
                   kTraceTextLimit, value);
      refuse("Too many filters: at most 20 are allowed.", value);
      return;
    }
    *first = '\0';
    *second = '\0';
    char* filterValue = second + 1;
    addFilter(value, first + 1, filterValue, isAfilter);
    dateTimeVariableParms parms;
    int checked = parseDateTimeVariable(filterValue, &parms);
    if (checked != KSH_OK && checked != KSH_NOT_FOUND) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "Request %s filter value has an unreadable date/time variable: %.*s", path(),
                   kTraceTextLimit, filterValue);
      if (x_ != nullptr) {
        x_->setRequestError(true, "Invalid afilter date/time stamp variable.", filterValue, 0);
      }
      rc_ = checked;
      return;
    }
  }
}

void SoapGrammar::readName(char* value) {
  d_->elements |= ELEMENT_NAME;
  if (method_ == METHOD_ACTION) {
    addParmaOrRefuse("SITNAME", value);
  } else if (isStatus()) {
    d_->sitName = value;
    addColumnValueOrRefuse("SITNAME", value);
  } else if (isActivation()) {
    addColumnValueOrRefuse("OBJNAME", value);
  } else if (method_ == METHOD_THRESHOLDS) {
    if (!addFilter("name", nullptr, value, false)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s QX_Thresholds has too many tag values.",
                   path());
      refuse("Too many threshold tag values: at most 20 filters are allowed.", "name");
    }
  }
}

void SoapGrammar::readSource(char* value) {
  if (method_ == METHOD_ACTION) return;
  d_->elements |= ELEMENT_SOURCE;
  if (isStatus()) {
    addColumnValueOrRefuse("ORIGINNODE", value);
  } else if (isActivation()) {
    addColumnValueOrRefuse("NODEL", value);
  }
}

void SoapGrammar::readAction() {
  char* value = valueOf("action");
  if (value != nullptr) {
    setAction(value);
    d_->methods |= METHOD_ACTION;
    for (const ActionEntry* a = kActions; a->name != nullptr; ++a) {
      if (strcmp(value, a->name) == 0) {
        d_->methods |= a->bit;
        break;
      }
    }
  } else if (method_ == METHOD_GET) {
    setAction("start");
    d_->methods |= METHOD_ACTION_START;
  }
}

void SoapGrammar::readColumns() {
  if ((d_->methods & METHOD_ACTION_START) == 0) return;
  unsigned int count = 0;
  uint8_t attributeMode = 0;
  if (arrayOf("column", &count) != KSH_OK) {
    if (arrayOf("attribute", &count) != KSH_OK) return;
    attributeMode = 1;
  }
  d_->attributeMode = attributeMode;
  for (unsigned int i = 0; i < count; ++i, doc_->nextNode()) {
    char* value = nullptr;
    if (doc_->getNodeValue(&value, nullptr) != KSH_OK) continue;  // empty: absent
    if (d_->columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s has too many column values.", path());
      refuse("Too many column values: at most 200 are allowed.", value);
      return;
    }
    char* column = value;
    char* dot = attributeMode ? strchr(value, '.') : nullptr;
    if (dot != nullptr) {
      *dot = '\0';
      column = dot + 1;
      if (d_->table == nullptr || *d_->table == '\0') {
        d_->table = value;
        d_->elements |= ELEMENT_OBJECT;
      }
    }
    d_->columns[d_->columnCount++] = column;
  }
}

void SoapGrammar::readData() {
  KSH_DOMNode* data = elementOf("data");
  if (data == nullptr) return;
  if (isStatus()) {
    if (data->firstChildNode() != nullptr) {
      d_->elements |= ELEMENT_DATA;
      // Children beyond the limit are dropped.
      for (KSH_DOMNode* child = data->firstChildNode();
           child != nullptr && d_->alertAttrCount < WSQL_MAX_ALERT_ATTRS;
           child = child->nextSiblingNode()) {
        const char* value = child->getValue() != nullptr ? child->getValue() : "";
        d_->alertAttrs[d_->alertAttrCount++] = WSQL_Filter_t{child->getName(), "=", value, 0};
      }
    } else if (data->getValue() != nullptr && data->getValue()[0] != '\0') {
      d_->elements |= ELEMENT_DATA;
      addColumnValueIfRoom("RESULTS", data->getValue());
    }
  } else if (method_ == METHOD_WTO) {
    if (data->getValue() == nullptr || data->getValue()[0] == '\0') return;
    d_->elements |= ELEMENT_DATA;
    addFilter("data", nullptr, data->getValue(), false);
  }
}

void SoapGrammar::readRow() {
  KSH_DOMNode* row = elementOf("row");
  if (row == nullptr) return;
  d_->elements |= ELEMENT_ROW;
  d_->numRows = 1;
  for (KSH_DOMNode* child = row->firstChildNode(); child != nullptr;
       child = child->nextSiblingNode()) {
    if (strcmp(child->getName(), "column") != 0) continue;
    char* name = nullptr;
    if (child->getAttribute("name", &name) != KSH_OK || name == nullptr || *name == '\0') continue;
    if (child->getValue() == nullptr || child->getValue()[0] == '\0') continue;
    if (!addColumnValue(name, child->getValue())) {
      addColumnValueOrRefuse(name, child->getValue());
      return;
    }
  }
}

void SoapGrammar::readType(char* value) {
  d_->elements |= ELEMENT_TYPE;
  if (isActivation()) {
    addColumnValueIfRoom("OBJCLASS", WSQL_CaseCompare(value, "policy") == 0 ? "5130" : "5140");
  } else if (method_ == METHOD_ALERT) {
    const char* type = "0";
    if (WSQL_CaseCompare(value, "pure") == 0 || strcmp(value, "1") == 0) {
      type = "1";
    } else if (WSQL_CaseCompare(value, "meta") == 0 || strcmp(value, "2") == 0) {
      type = "2";
    }
    addColumnValueIfRoom("TYPE", type);
  } else if (isStatus()) {
    d_->elements &= ~ELEMENT_TYPE;  // the other status methods have no type
  }
}

void SoapGrammar::readUserid(char* value) {
  d_->elements |= ELEMENT_USERID;
  if (WSQL_SetIdField(d_->userid, value) == KSH_OK) return;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s Userid '%.*s' Length exceeds %d.", path(),
               kTraceTextLimit, value, WSQL_ID_FIELD_LENGTH);
  refuse("Userid length exceeds 16 characters.", nullptr);
}

void SoapGrammar::readPassword(char* value) {
  d_->elements |= ELEMENT_PASSWORD;
  if (WSQL_SetIdField(d_->password, value) == KSH_OK) return;
  // Only the length: the password itself never reaches the trace or the client.
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s Password Length %zu exceeds %d.", path(),
               strlen(value), WSQL_ID_FIELD_LENGTH);
  refuse("Password length exceeds 16 characters.", nullptr);
}

void SoapGrammar::readThresholdTags() {
  for (const ThresholdTag* t = kThresholdTags;
       t->element != nullptr && d_->filterCount < WSQL_MAX_FILTERS; ++t) {
    char* value = valueOf(t->element);
    if (value == nullptr) continue;
    d_->elements |= t->bit;
    char* dot = t->objectAttribute ? strchr(value, '.') : nullptr;
    if (dot != nullptr) {
      *dot = '\0';
      if (d_->table == nullptr || *d_->table == '\0') d_->table = value;
      value = dot + 1;
    }
    addFilter(t->element, nullptr, value, false);
  }
}

void SoapGrammar::readOverrides() {
  KSH_DOMNode* overrides = elementOf("overrides");
  if (overrides == nullptr) {
    readThresholdTags();
    return;
  }
  d_->elements |= ELEMENT_OVERRIDES;
  d_->reqType |= REQTYPE_THRESHOLD_OVERRIDES;
  // An overrides element holding no document would mark the request as carrying one while
  // handing nothing on: refused with a clear error instead.
  KSH_DOMNode* document = overrides->firstChildNode();
  if (document == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s has overrides without a document.",
                 path());
    refuse("Malformed overrides: an element with the threshold overrides is required inside.",
           nullptr);
    return;
  }
  char* xml = nullptr;
  unsigned int length = 0;
  if (doc_->extractMessage(document, &xml, &length) != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s: no memory for its overrides.", path());
    if (rc_ == 0) rc_ = kRefused;
    if (x_ != nullptr) x_->setRequestMemoryError();
    return;
  }
  addFilter("overrides", nullptr, xml, false);
}

void SoapGrammar::readElements() {
  char* v;
  if ((v = valueOf("table")) != nullptr) {
    d_->table = v;
    d_->elements &= ~ELEMENT_OBJECT;
  }
  if ((v = valueOf("object")) != nullptr) {
    d_->table = v;
    d_->elements |= ELEMENT_OBJECT;
  }
  if ((v = valueOf("results")) != nullptr) {
    d_->elements |= ELEMENT_RESULTS;
    if (isStatus()) {
      addColumnValueIfRoom("RESULTS", v);
    } else if (WSQL_CaseCompare(v, "parse") == 0) {
      d_->parse = 1;
    }
  }
  if ((v = valueOf("timestamp")) != nullptr) {
    d_->elements |= ELEMENT_TIMESTAMP;
    if (isStatus()) addColumnValueIfRoom("LCLTMSTMP", v);
  }
  if ((v = valueOf("intv")) != nullptr) d_->intv = leadingNumber(v);
  readTargets();
  readParmas();
  readFilters();
  if ((v = valueOf("hub")) != nullptr) d_->hub = v;
  if ((v = valueOf("name")) != nullptr) readName(v);
  if ((v = valueOf("source")) != nullptr) readSource(v);
  if ((v = valueOf("xsl")) != nullptr && x_ != nullptr && x_->addXSLReference(v) != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request %s: no memory for its style sheet line.",
                 path());
  }
  if ((v = valueOf("history")) != nullptr && (v[0] == 'Y' || v[0] == 'y')) d_->history = 1;
  readAction();
  readColumns();
  if ((v = valueOf("sql")) != nullptr) d_->sql = v;
  if ((v = valueOf("thrunode")) != nullptr) d_->thrunode = v;
  readData();
  if ((v = valueOf("expire")) != nullptr) d_->expire = v;
  readRow();
  if (method_ == METHOD_WTO) {
    if ((v = valueOf("severity")) != nullptr) {
      d_->elements |= ELEMENT_SEVERITY;
      addFilter("severity", nullptr, v, false);
    }
    if ((v = valueOf("category")) != nullptr) {
      d_->elements |= ELEMENT_CATEGORY;
      addFilter("category", nullptr, v, false);
    }
  }
  if ((v = valueOf("item")) != nullptr) {
    d_->elements |= ELEMENT_ITEM;
    if (isStatus()) addColumnValueIfRoom("ATOMIZE", v);
  }
  if ((v = valueOf("type")) != nullptr) readType(v);
  if ((v = valueOf("userid")) != nullptr) readUserid(v);
  if ((v = valueOf("password")) != nullptr) readPassword(v);
  if (elementOf("PersistRequest") != nullptr) d_->elements |= ELEMENT_PERSIST;
  if ((v = valueOf("handle")) != nullptr) d_->handle = v;
  if (method_ == METHOD_THRESHOLDS) readOverrides();
}

int SoapGrammar::run(const char* body, unsigned long* bodyLength) {
  if (body != nullptr && parseBody(body, bodyLength) != KSH_OK) return kRefused;
  int rc = KSH_OK;
  KSH_DOMNode* start = methodSearchStart(&rc);
  if (rc != KSH_OK) return rc;
  findMethod(start);
  // Sub-requests read the document themselves.
  if ((method_ & METHODS_SUBREQUEST) != 0) return KSH_OK;
  readElements();
  return rc_;
}

}  // namespace

int WSQL_ParseSoapRequest(WSQL_HttpServer* exchange, WSQL_Hub* hub, const char* body,
                          unsigned long* bodyLength, WSQL_Request_t* desc, const char** action,
                          KSH_XML* document) {
  Trace_Scope scope(&traceAnchor, "WSQL_ParseSoapRequest");
  (void)hub;
  if (desc == nullptr || document == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "WSQL_ParseSoapRequest needs a descriptor and a document.");
    scope.rc = kRefused;
    return kRefused;
  }
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_ParseSoapRequest");
  int rc = Recovery_Run(&frame, [&]() -> int {
    SoapGrammar grammar(exchange, desc, document, action);
    return grammar.run(body, bodyLength);
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    if (exchange != nullptr) {
      exchange->setRequestError(false, "Internal error parsing client XML request.", nullptr, 0);
    }
    rc = KSH_FAULT;
  }
  Recovery_Drop(&frame);
  scope.rc = rc;
  return rc;
}

bool WSQL_ActionAccepted(const WSQL_Request_t* desc, const char* action) {
  if (action == nullptr || *action == '\0') return false;
  if ((desc->methods & METHOD_ACTION) == 0) return true;
  static const char* const kActions[] = {"start", "insert", "delete", "events", nullptr};
  for (const char* const* a = kActions; *a != nullptr; ++a) {
    if (strcmp(action, *a) == 0) return true;
  }
  return false;
}

void WSQL_TakeClientHost(WSQL_HttpServer* server, WSQL_Request_t* desc) {
  const char* client = server->getRequestClient();
  if (client == nullptr) return;
  const char* start = client;
  const char* end = nullptr;
  if (*client == '[') {
    start = client + 1;
    end = strchr(start, ']');
  } else {
    end = strchr(client, ':');
  }
  if (end == nullptr) return;
  size_t n = static_cast<size_t>(end - start);
  if (n > WSQL_ID_FIELD_LENGTH) n = WSQL_ID_FIELD_LENGTH;
  char host[WSQL_ID_FIELD_LENGTH + 1];
  memcpy(host, start, n);
  host[n] = '\0';
  WSQL_SetIdField(desc->clientHost, host);
}
