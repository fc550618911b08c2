// kshreqexec: running a request and writing its rows. Start logs on and creates the
// statements (the status-history mode runs the main statement once per row of its
// subquery), Fetch and WriteResponse write the rows as XML into the exchange's response
// buffer, GetResults reads rows into cache objects for the hub's cache.
#include <ctype.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/kshutil.h"
#include "core/kshxmltext.h"
#include "engine/kshcache.h"
#include "engine/kshreq.h"
#include "hub/kshhub.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshreqexec");

namespace {

const char kDatatypesUrn[] = "urn:schemas-microsoft-com:datatypes";
// What closes the elements open around the rows, and the GET answer's root: a streamed
// answer that fails after its first chunk ends with them around its error.
const char kCloseRows[] = "</DATA>\n</TABLE>\n";
const char kCloseRequest[] = "</REQUEST>\n";

int baseType(int type) { return type > 383 ? (type & ~1) : type; }

bool isNumberType(int type) {
  return type == 500 || type == 2 || type == 496 || type == 1006;
}

// Whether a text must go into CDATA: markup characters, control characters other than tab,
// line feed and carriage return, and (for text that is not national) any byte above 127.
bool needsCData(const char* text, size_t n, bool national) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': case '&': case '\'': case '<': case '>':
        return true;
      case '\t': case '\n': case '\r':
        continue;
      default:
        if (c < 0x20 || c == 0x7f) return true;
        if (c >= 0x80 && !national) return true;
    }
  }
  return false;
}

// True when every byte is printable ASCII other than the five markup characters: such a value
// goes into the answer as it is, which is what the checks of needsCData, carriedText and
// outPlain would make of it, without their three passes over it.
bool plainAscii(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
      return false;
    }
  }
  return true;
}

// Decimal text of value into out (room for 12 characters); returns its length.
size_t formatInt(int value, char* out) {
  char digits[12];
  size_t n = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (n > 0) out[length++] = digits[--n];
  out[length] = '\0';
  return length;
}

// Length without trailing blanks.
size_t unpadded(const char* text, size_t n) {
  while (n > 0 && text[n - 1] == ' ') n--;
  return n;
}

// An entry's current length, cut to its capacity (0 for NULL or no data).
size_t entryLength(const sqlvar* var) {
  if (var->sqldata == nullptr || var->sqlnull != 0 || var->sqllen <= 0) return 0;
  int n = var->sqllen < var->sqlcapacity ? var->sqllen : var->sqlcapacity;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The values of an output area's current row, each with its length, as one text.
std::string auxRowKey(sqlda* area) {
  std::string key;
  for (int i = 0; area != nullptr && i < area->sqld; i++) {
    const sqlvar* var = Sql_Var(area, i);
    size_t n = entryLength(var);
    key += std::to_string(var->sqlnull != 0 ? -1 : static_cast<long>(n));
    key += ':';
    if (n > 0) key.append(var->sqldata, n);
  }
  return key;
}

// The name of an output entry (not terminated in the area) as a text.
std::string entryName(const sqlvar* var) {
  int n = var->sqlnamelen;
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof var->sqlname)) n = sizeof var->sqlname;
  return std::string(var->sqlname, static_cast<size_t>(n));
}

// True once the realtime `deadline` has passed.
bool pastDeadline(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool plainXmlName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  unsigned char first = static_cast<unsigned char>(name[0]);
  if (!(isalpha(first) || first == '_')) return false;
  for (const char* p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Output to the response buffer. Text goes in through append with its length; nothing here
// formats directly into the buffer's storage (a length taken between handing out the end
// pointer and writing would lose the formatted text).
// ------------------------------------------------------------------------------------------

int WSQL_Request::out(const char* data, size_t n) {
  if (rowSink != nullptr) {
    rowSink->append(data, n);
    return 0;
  }
  if (exchange == nullptr) return 0;
  WSQL_ResponseBuffer* buffer = exchange->getBuffer();
  if (buffer == nullptr) return 1;
  return buffer->append(data, n);
}

int WSQL_Request::out(const char* text) { return out(text, strlen(text)); }

// Reports that count bytes of what were written as U+FFFD: once per answer through the
// exchange's buffer, or on each occasion when there is no buffer to remember it.
static void noteReplaced(WSQL_HttpServer* exchange, const char* what, size_t count) {
  if (count == 0) return;
  WSQL_ResponseBuffer* buffer = exchange != nullptr ? exchange->getBuffer() : nullptr;
  if (buffer != nullptr) {
    buffer->noteReplaced(what, count);
    return;
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR,
               "%s holds %llu byte(s) XML cannot carry; written as U+FFFD.",
               what != nullptr ? what : "A value", static_cast<unsigned long long>(count));
}

// text itself when XML carries it (the common case, checked without copying), else a copy
// in *copy with each byte XML cannot carry written as U+FFFD; *n follows the text returned.
static const char* carriedText(WSQL_HttpServer* exchange, const char* what, const char* text,
                               size_t* n, std::string* copy) {
  if (KSH_XmlCarries(text, *n)) return text;
  copy->clear();
  noteReplaced(exchange, what, KSH_AppendXmlChars(*copy, text, *n));
  *n = copy->size();
  return copy->data();
}

int WSQL_Request::outEscaped(const char* text, const char* what) {
  if (rowSink != nullptr) {
    size_t n = strlen(text);
    std::string copy;
    text = carriedText(exchange, what, text, &n, &copy);
    for (size_t i = 0; i < n; i++) {
      switch (text[i]) {
        case '"': rowSink->append("&quot;", 6); break;
        case '&': rowSink->append("&amp;", 5); break;
        case '\'': rowSink->append("&apos;", 6); break;
        case '<': rowSink->append("&lt;", 4); break;
        case '>': rowSink->append("&gt;", 4); break;
        default: rowSink->push_back(text[i]);
      }
    }
    return 0;
  }
  if (exchange == nullptr) return 0;
  WSQL_ResponseBuffer* buffer = exchange->getBuffer();
  if (buffer == nullptr) return 1;
  return buffer->appendEscaped(text, what);
}

int WSQL_Request::outFormat(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return 1;
  if (static_cast<size_t>(n) < sizeof line) return out(line, static_cast<size_t>(n));
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  vsnprintf(&longer[0], longer.size(), format, ap);
  va_end(ap);
  return out(longer.data(), static_cast<size_t>(n));
}

int WSQL_Request::outCData(const char* text, size_t n) {
  // "]]>" inside the value would end the section: it is split as "]]" + "]]><![CDATA[" + ">".
  // A carriage return would reach a reader as a line feed: it goes between two sections as a
  // character reference.
  int rc = out("<![CDATA[", 9);
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\r') {
      rc |= out(text + start, i - start);
      rc |= out("]]>&#13;<![CDATA[", 17);
      start = i + 1;
    } else if (i + 2 < n && text[i] == ']' && text[i + 1] == ']' && text[i + 2] == '>') {
      rc |= out(text + start, i + 2 - start);
      rc |= out("]]><![CDATA[", 12);
      start = i + 2;
      i++;
    }
  }
  rc |= out(text + start, n - start);
  rc |= out("]]>", 3);
  return rc;
}

int WSQL_Request::outPlain(const char* text, size_t n) {
  // Tab, line feed and carriage return go as character references: a reader drops a literal
  // piece of blanks as layout and turns a literal carriage return into a line feed.
  int rc = 0;
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    const char* reference = text[i] == '\t' ? "&#9;" : text[i] == '\n' ? "&#10;"
                            : text[i] == '\r' ? "&#13;" : nullptr;
    if (reference == nullptr) continue;
    rc |= out(text + start, i - start);
    rc |= out(reference);
    start = i + 1;
  }
  rc |= out(text + start, n - start);
  return rc;
}

// ------------------------------------------------------------------------------------------
// Start
// ------------------------------------------------------------------------------------------

int WSQL_Request::verifyUser() {
  if (hubRef == nullptr) return KSH_BAD_INPUT;
  char user[WSQL_ID_FIELD_LENGTH + 1];
  memcpy(user, userid, WSQL_ID_FIELD_LENGTH);
  user[WSQL_ID_FIELD_LENGTH] = '\0';
  int level = hubRef->verifyUser(user);
  uint32_t methods = descriptor != nullptr ? descriptor->methods : 0;
  if ((methods & 0xF0E00000u) != 0) return level == HUB_ACCESS_UPDATE ? 0 : KSH_BAD_INPUT;
  return level == HUB_ACCESS_NONE ? KSH_BAD_INPUT : 0;
}

int WSQL_Request::Start() {
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_Request::Start");
  int rc = Recovery_Run(&frame, [&]() -> int {
    if (mainSelect == nullptr) return static_cast<int>(KSH_NOT_FOUND);
    if (credentials != nullptr && verifyUser() != 0) {
      if (exchange != nullptr) {
        exchange->setRequestError(true, "Hub User Access List Validation Failed.", nullptr, 0,
                                  HTTP_STATUS_FORBIDDEN);
      }
      return static_cast<int>(KSH_BAD_INPUT);
    }
    int option = 0;
    if ((reqType & REQTYPE_METHOD_SEEN) != 0) {
      char* logon = mainSelect->loginId();
      memcpy(logon, userid, WSQL_ID_FIELD_LENGTH);
      memcpy(logon + 16, password, WSQL_ID_FIELD_LENGTH);
      memcpy(logon + 32, clientHost, WSQL_ID_FIELD_LENGTH);
      option = 1;
    } else {
      mainSelect->useGlobalPath();
    }
    int status = mainSelect->login(option);
    if (status != 0) {
      if (exchange != nullptr) {
        char user[WSQL_ID_FIELD_LENGTH + 1];
        memcpy(user, userid, WSQL_ID_FIELD_LENGTH);
        user[WSQL_ID_FIELD_LENGTH] = '\0';
        switch (status) {
          case 1021: case 1005: case 1006: case 1010: case 1011: case 11: case 1015: case 8:
            exchange->setRequestError(true, "TAV logon validation failed.", user, 0,
                                      HTTP_STATUS_UNAUTHORIZED);
            break;
          default:
            if (status == KSH_NOT_NLS && hubRef != nullptr && !hubRef->isHubNLS()) {
              exchange->setRequestError(true, "HUB Version is incompatible.",
                                        hubRef->getTAVName(), 0);
            } else {
              exchange->setRequestError(true, "Unable to connect to TAV.",
                                        hubRef != nullptr ? hubRef->getTAVName() : "", 0);
            }
        }
      }
      return status;
    }
    bool twoStatements = (reqType & REQTYPE_STATUS_HISTORY) != 0 &&
                         (reqType & REQTYPE_VALUE_PARAMETERS) != 0 && auxSelect != nullptr;
    if (twoStatements) {
      auxSelect->useGlobalPath();
      status = auxSelect->login(option);
      if (status == 0) status = auxSelect->create(0, nullptr);
      if (status == 0) status = mainSelect->create(0, nullptr);
      if (status == 0) status = auxSelect->open();
      // The index keeps every status row ever written, so one event comes back once per
      // time it was raised: an event is written once, not once per copy (which made every
      // acknowledge or reset write as many rows as the event had ever been raised).
      std::unordered_set<std::string> events;
      while (status == 0) {
        status = auxSelect->fetch();
        if (status != 0) break;
        bool first = true;
        try {
          first = events.insert(auxRowKey(auxSelect->getOutputSQLDA())).second;
        } catch (const std::bad_alloc&) {
          status = KSH_NO_ROOM;
          break;
        }
        if (!first) continue;
        if (mainSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Request not Created %d.",
                       mainSelect->CurrentState());
          status = KSH_BAD_INPUT;
          break;
        }
        status = buildInput(descriptor);
        if (status != 0) break;
        if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
        status = mainSelect->open();
        if (status == 0) status = mainSelect->close();
      }
      if (status == KSH_END_OF_ROWS) status = 0;
    } else {
      Sql_Exit* exitArg = nullptr;
      if ((reqType & REQTYPE_METHOD_SEEN) != 0 && (reqType & REQTYPE_ASYNC) != 0 &&
          completionLive) {
        exitArg = &exitRecord;
      }
      status = mainSelect->create(0, exitArg);
      exitArmed = status == 0 && exitArg != nullptr;
      if (status == 0 && (reqType & REQTYPE_VALUE_PARAMETERS) != 0) {
        if (mainSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Request not Created %d.",
                       mainSelect->CurrentState());
          status = KSH_BAD_INPUT;
        } else {
          status = buildInput(descriptor);
        }
      }
    }
    if (status == -1) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request Protocol Error (-1) %d.", status);
      status = KSH_BAD_INPUT;
    } else if (status != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request Error %d.", status);
    }
    return status;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected starting Client Request: %s",
                 frame.fault);
  }
  Recovery_Drop(&frame);
  return rc;
}

int WSQL_Request::buildInput(WSQL_Request_t* desc) {
  if (desc == nullptr || mainSelect == nullptr) return 0;
  int count = 0;
  bool fromValues = desc->valueCount > 0;
  if (fromValues) {
    count = desc->valueCount < WSQL_MAX_COLUMNS ? desc->valueCount : WSQL_MAX_COLUMNS;
  } else if (desc->filterCount > 0 && (reqType & REQTYPE_BUILT_SELECT) != 0) {
    count = desc->filterCount < WSQL_MAX_FILTERS ? desc->filterCount : WSQL_MAX_FILTERS;
  } else {
    return 0;
  }
  sqlda* auxRow = nullptr;
  if ((reqType & REQTYPE_STATUS_HISTORY) != 0 && (reqType & REQTYPE_VALUE_PARAMETERS) != 0 &&
      auxSelect != nullptr) {
    auxRow = auxSelect->getOutputSQLDA();
  }
  for (int i = 0; i < count; i++) {
    const char* name = fromValues ? desc->columns[i] : desc->filters[i].name;
    const char* text = fromValues ? desc->values[i] : desc->filters[i].value;
    int rc;
    if (auxRow != nullptr && (text == nullptr || *text == '\0') && i < auxRow->sqld) {
      // An empty value takes the subquery's current row.
      const sqlvar* var = Sql_Var(auxRow, i);
      int length = var->sqllen < var->sqlcapacity ? var->sqllen : var->sqlcapacity;
      if (length < 0 || var->sqlnull != 0) length = 0;
      rc = mainSelect->setInputBytes(i, var->sqldata, length);
    } else {
      rc = mainSelect->setInputValue(i, text != nullptr ? text : "", -1);
    }
    if (rc != 0) {
      if (rc == -1) rc = 1;
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Error %d Input [%d/%d] column: %s value: %s", rc,
                   i, count, name != nullptr ? name : "", text != nullptr ? text : "");
      return rc;
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// SOAP rows
// ------------------------------------------------------------------------------------------

int WSQL_Request::Fetch(const char* action, bool) {
  setExpiry();
  const char* tableName = catalogTable != nullptr ? catalogTable->TableName() : "";
  const char* objectName = catalogTable != nullptr ? catalogTable->ObjectName() : "";
  out("<TABLE name=\"");
  outEscaped(tableName);
  if (isPersisted()) outFormat("\" handle=\"%u", alias);
  out("\">\n<OBJECT>");
  outEscaped(objectName);
  out("</OBJECT>\n");

  int status = 0;
  bool twoStatements = (reqType & REQTYPE_STATUS_HISTORY) != 0 &&
                       (reqType & REQTYPE_VALUE_PARAMETERS) != 0 && auxSelect != nullptr;
  if (mainSelect != nullptr) {
    if (mainSelect->CurrentState() != DS_SQLRequest::SQL_OPEN && !twoStatements) {
      status = mainSelect->open();
    }
    if (status == 0) status = awaitOpen();
    if (status != 0 && exchange != nullptr) {
      if (timedOut) {
        recordTimeLimit();
      } else if (status == KSH_CANCELLED) {
        exchange->setRequestError(false, "Request has been cancelled", nullptr, 0);
      } else {
        char message[64];
        snprintf(message, sizeof message, "Unable to open request (%d)", status);
        exchange->setRequestError(false, message, nullptr, 0);
      }
    }
  }
  if (status == 0) status = writeRows(action, false);
  out("\n</TABLE>\n");
  return status;
}

int WSQL_Request::awaitOpen() {
  // Only a statement created with the completion record is ever completed through it.
  if (!exitArmed || !completionLive) return 0;
  pthread_mutex_lock(&completion.mutex);
  stateFlags.fetch_or(REQSTATE_WAITING);
  traceName("Request waiting...");
  unsigned value = 0;
  int status;
  if (timeLimited) {
    int rc = kglvmctw(&completion, &value, &runDeadline);
    timedOut = rc == 110;
    status = timedOut ? static_cast<int>(KSH_CANCELLED) : static_cast<int>(value);
  } else {
    kglvmcw(&completion, &value);
    status = static_cast<int>(value);
  }
  stateFlags.fetch_and(~REQSTATE_WAITING);
  pthread_mutex_unlock(&completion.mutex);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Request signaled  status=%d%s (%p) %u", status,
               timedOut ? " (past KSH_MAX_SECONDS)" : "", static_cast<void*>(this), alias);
  return status;
}

void WSQL_Request::recordRowLimit() {
  long maxRows = limits().maxRows;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Answer of %s passes KSH_MAX_ROWS (%ld rows)",
               catalogTable != nullptr ? catalogTable->TableName() : "", maxRows);
  if (exchange == nullptr) return;
  char message[160];
  snprintf(message, sizeof message,
           "Too many rows: the answer holds more than KSH_MAX_ROWS (%ld) rows; narrow the "
           "request with filters or targets.", maxRows);
  exchange->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
}

void WSQL_Request::recordTimeLimit() {
  if (exchange == nullptr) return;
  char message[160];
  snprintf(message, sizeof message,
           "Request cancelled: it ran longer than KSH_MAX_SECONDS (%ld seconds).",
           limits().maxSeconds);
  exchange->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
}

int WSQL_Request::Process(const char*) { return 0; }

int WSQL_Request::writeRows(const char* action, bool getForm) {
  const char* act = action != nullptr ? action : "";
  if (mainSelect == nullptr) return 0;
  if (WSQL_CaseCompare(act, "events") == 0) return buildEventsXML();
  LinkedList columns(nullptr, nullptr);
  bool any = false;
  titleText[0] = '\0';
  long maxRows = limits().maxRows;
  long rows = 0;  // counted also without a row limit: it paces the time-limit checks
  int status = 0;
  int fetched = 0;
  while (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN &&
         (fetched = mainSelect->fetch()) == 0) {
    sqlda* area = mainSelect->getOutputSQLDA();
    if (area == nullptr) break;
    if (++rows > maxRows && maxRows > 0) {
      // A cut answer would pass for a whole one: the answer becomes the fault alone (or, once
      // it streams, ends with the fault).
      recordRowLimit();
      status = KSH_NO_ROOM;
      break;
    }
    if (!any) {
      out("<DATA>\n");
      cacheAttributes(&columns, area);
      any = true;
    }
    writeRow(area, &columns);
    // The hub library reads a large result batch by batch as the fetches reach it, so the
    // time limit holds for the fetching too (looked at every 256 rows).
    if (timeLimited && (rows & 255) == 0 && pastDeadline(runDeadline)) {
      recordTimeLimit();
      status = KSH_CANCELLED;
      break;
    }
    // A large answer goes to the client in chunks as its rows come; a failure on the way (the
    // client gone, an error recorded) stops the fetching.
    if (exchange != nullptr &&
        exchange->streamRows(kCloseRows, getForm ? kCloseRequest : "") != 0) {
      status = KSH_FAULT;
      break;
    }
  }
  if (status == 0 && fetched != 0 && fetched != KSH_END_OF_ROWS && exchange != nullptr &&
      exchange->isStreaming()) {
    // Rows already sent cannot be taken back: the answer must not pass for a whole one.
    char message[64];
    snprintf(message, sizeof message, "Unable to fetch the rows (%d)", fetched);
    exchange->setRequestError(false, message, nullptr, 0);
    status = fetched;
  }
  if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
  rowColumns.clear();
  rowTags.clear();
  rowColumnsList = nullptr;
  if (status != 0) return status;
  if (any) {
    out("</DATA>");
  } else if (WSQL_CaseCompare(act, "insert") == 0) {
    out("<DATA>\n<ROW>\n");
    out("<RC>0</RC>");
    if (getForm && exchange != nullptr) {
      char** items = exchange->getQueryItems();
      int filterIndex = 0;
      for (int i = 0; i < exchange->getNumQueryItems(); i++) {
        const char* name = items[2 * i];
        const char* value = items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
        if (name == nullptr) continue;
        if (WSQL_CaseCompare(name, "xsl") == 0 || WSQL_CaseCompare(name, "table") == 0) continue;
        if (WSQL_CaseCompare(name, "filter") == 0) {
          // The item's column and value as the descriptor holds them (the k-th filter item
          // became the k-th filter), not read past the item's own text.
          int k = filterIndex++;
          if (descriptor == nullptr || k >= descriptor->filterCount || k >= WSQL_MAX_FILTERS) continue;
          const WSQL_Filter_t& filter = descriptor->filters[k];
          if (!plainXmlName(filter.name)) continue;
          outFormat("<%s>", filter.name);
          outEscaped(filter.value != nullptr ? filter.value : "", filter.name);
          outFormat("</%s>", filter.name);
          continue;
        }
        if (!plainXmlName(name)) continue;
        outFormat("<%s>", name);
        outEscaped(value, name);
        outFormat("</%s>", name);
      }
    }
    out("</ROW>\n</DATA>\n");
  }
  return 0;
}

int WSQL_Request::WriteResponse() {
  if (exchange == nullptr) return 0;
  exchange->allowStreaming(WSQL_STREAM_GET);  // a large answer goes out as its rows come
  // The body is formed first and the headers sent after it, so that a limit reached on the
  // way can still be answered with the error page.
  outFormat("<REQUEST xmlns:dt=\"%s\" >\n", kDatatypesUrn);
  out("<PARMS>\n");
  // Names and values come from the client: values are escaped, and an item whose name is
  // not a plain XML name is left out, so the answer's markup stays the gateway's own.
  char** items = exchange->getQueryItems();
  for (int i = 0; i < exchange->getNumQueryItems(); i++) {
    const char* name = items[2 * i];
    const char* value = items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
    if (!plainXmlName(name)) continue;
    outFormat("<%s>", name);
    if (WSQL_CaseCompare(name, "sql") != 0) outEscaped(value, name);
    outFormat("</%s>", name);
  }
  out("</PARMS>");
  const char* tableName = catalogTable != nullptr ? catalogTable->TableName() : "";
  const char* objectName = catalogTable != nullptr ? catalogTable->ObjectName() : "";
  out("<TABLE name=\"");
  outEscaped(tableName);
  out("\">\n<OBJECT>");
  outEscaped(objectName);
  out("</OBJECT>\n");
  int status = 0;
  if (mainSelect != nullptr) {
    if (mainSelect->CurrentState() != DS_SQLRequest::SQL_OPEN && mainSelect->open() == 0) {
      status = awaitOpen();
      if (timedOut) recordTimeLimit();
    }
    const char* action = exchange->getQueryValue("action");
    if (status == 0 && mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) {
      status = writeRows(action != nullptr ? action : "", true);
    }
  }
  if (exchange->isStreaming()) {
    // The head and rows are out: the answer ends with its error element, or whole.
    if (status != 0 || exchange->isRequestErrorSet() || exchange->streamBroken()) {
      return exchange->endStreamWithError();
    }
    out("\n</TABLE>\n</REQUEST>\n");
    exchange->writeClientBufferUTF8();
    return 0;
  }
  if (WSQL_IsLimitError(exchange)) {
    WSQL_ResponseBuffer* buffer = exchange->getBuffer();
    if (buffer != nullptr) buffer->clear();
    return status != 0 ? status : static_cast<int>(KSH_NO_ROOM);
  }
  out("\n</TABLE>\n</REQUEST>\n");
  HttpSendHeader header = {HTTP_HEADER_CACHE_CONTROL, 5, "cache"};
  exchange->writeXMLHeader(1, &header);
  exchange->writeClientBufferUTF8();
  return 0;
}

// ------------------------------------------------------------------------------------------
// Rows
// ------------------------------------------------------------------------------------------

int WSQL_Request::cacheAttributes(LinkedList* columns, sqlda* area) {
  rowColumns.clear();
  rowTags.clear();
  rowColumnsList = columns;
  if (area == nullptr || catalogTable == nullptr) return 0;
  for (int i = 0; i < area->sqld && i < area->sqln; i++) {
    sqlvar* var = Sql_Var(area, i);
    std::string name = entryName(var);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(0, dot + 1);
    int type = baseType(var->sqltype);
    WSQL_Column* column = catalogTable->GetColumn(name.c_str());
    if (column != nullptr) {
      column->SetType(type);
    } else if (catalogTable->dynamicAdd()) {
      WSQL_Column* added = new (std::nothrow) WSQL_Column(name.c_str(), name.c_str(), false);
      if (added != nullptr) {
        added->SetType(type);
        if (catalogTable->AppendColumn(added) == 0) {
          column = added;
          Trace_Printf(&traceAnchor, TRACE_DETAIL,
                       "Dynamically added column %s to table %s : type %d", name.c_str(),
                       catalogTable->TableName(), type);
        } else {
          delete added;
        }
      }
    }
    if (column == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to find attr: %s", name.c_str());
      column = _unknownColumn;
    }
    columns->AppendEntry(column);
    rowColumns.push_back(column);
  }
  return 0;
}

int WSQL_Request::writeRow(sqlda* area, LinkedList* columns) {
  if (area == nullptr) return 0;
  if (columns != rowColumnsList) {
    // A column list this request did not build: take it as given.
    rowColumns.clear();
    rowTags.clear();
    LinkedListIter it(columns);
    while (void* value = it.Next()) rowColumns.push_back(static_cast<WSQL_Column*>(value));
    rowColumnsList = columns;
  }
  const char* tableName = catalogTable != nullptr ? catalogTable->TableName() : "";
  bool titles = strcmp(tableName, "SYSTEM.SYSTABLES") == 0;
  bool thrunodes = catalogTable != nullptr && catalogTable->dynamicAdd() &&
                   WSQL_CaseCompare(tableName, "Z9SRV.INODESTS") == 0;
  titleObject = nullptr;
  // A text value: as it is when plain, else with the bytes XML cannot carry replaced, then
  // as CDATA or with character references.
  auto writeText = [this](const char* text, size_t n, const char* what, bool national) {
    if (plainAscii(text, n)) {
      out(text, n);
      return;
    }
    std::string carried;
    text = carriedText(exchange, what, text, &n, &carried);
    if (needsCData(text, n, national)) {
      outCData(text, n);
    } else {
      outPlain(text, n);
    }
  };
  // The row is formed apart and appended to the response buffer in one piece.
  rowText.clear();
  rowSink = &rowText;
  out("<ROW>\n", 6);
  char number[64];
  for (int i = 0; i < area->sqld && i < area->sqln; i++) {
    sqlvar* var = Sql_Var(area, i);
    WSQL_Column* column =
        static_cast<size_t>(i) < rowColumns.size() ? rowColumns[static_cast<size_t>(i)] : _unknownColumn;
    int type = baseType(var->sqltype);
    // The element's opening and closing tags, formed once per result set.
    if (rowTags.size() <= static_cast<size_t>(i)) {
      const char* tag = column->AttrName() != nullptr ? column->AttrName() : column->ColName();
      std::string open = std::string("<") + tag + (isNumberType(type) ? " dt=\"number\">" : ">");
      rowTags.emplace_back(open, std::string("</") + tag + ">\n");
    }
    const std::pair<std::string, std::string>& tags = rowTags[static_cast<size_t>(i)];
    out(tags.first.data(), tags.first.size());
    const char* data = var->sqldata != nullptr ? var->sqldata : "";
    size_t length = entryLength(var);
    bool lengthOver = var->sqldata != nullptr && var->sqllen > var->sqlcapacity;

    if (parseResults && strcmp(column->ColName(), "RESULTS") == 0) {
      if (!lengthOver) {
        std::string text(data, length);
        text.push_back('\0');  // the value's last byte is treated as its end
        std::string scratch(length + 2, '\0');
        writeResultColumn(&text[0], static_cast<unsigned long>(length), &scratch[0]);
      }
    } else if (type == 1008) {
      if (length > 4) {
        std::string text(data, length);
        outEscaped(text.c_str(), column->ColName());
      } else {
        snprintf(number, sizeof number, "%x",
                 static_cast<unsigned>(getInt(data, static_cast<int>(length))));
        outEscaped(column->Enumerated() ? column->GetEnumeration(number) : number);
      }
    } else if (type == 496 || type == 500) {
      int value = getInt(data, static_cast<int>(length));
      int scale = column->GetScale();
      if (scale != 0) {
        snprintf(number, sizeof number, "%.*lf", scale, value / pow(10.0, scale));
        outEscaped(number);
      } else {
        size_t digits = formatInt(value, number);
        if (column->Enumerated()) {
          outEscaped(column->GetEnumeration(number));
        } else {
          out(number, digits);
        }
      }
    } else if (type == 1018 && lengthOver) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Invalid Length - %d  Max Length - %d New Length - 0",
                   var->sqllen, var->sqlcapacity);
      var->sqllen = 0;
    } else if (type == 1022 || type == 1018) {
      writeText(data, unpadded(data, length), column->ColName(), true);
    } else if (type == 448 && lengthOver) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Invalid Length - %d  Max Length - %d  New Length - 0",
                   var->sqllen, var->sqlcapacity);
      var->sqllen = 0;
    } else {
      size_t n = unpadded(data, length);
      const char* text = data;
      std::string copy;
      if (column->Enumerated() || titles || thrunodes) {
        copy.assign(data, n);
        text = column->Enumerated() ? column->GetEnumeration(copy.c_str()) : copy.c_str();
        n = strlen(text);
      }
      if (titles) {
        const char* colName = column->ColName();
        if (strcmp(colName, "APPL_NAME") == 0) {
          snprintf(titleText, sizeof titleText, "%s.", text);
        } else if (strcmp(colName, "TABL_NAME") == 0) {
          size_t used = strlen(titleText);
          snprintf(titleText + used, sizeof titleText - used, "%s", text);
          WSQL_Catalog* catalog = WSQL_GetCatalog();
          WSQL_Table* titled = catalog != nullptr ? catalog->GetTable(titleText) : nullptr;
          if (titled != nullptr) titleObject = titled->ObjectName();
        }
      }
      std::string corrected;
      if (thrunodes && hubRef != nullptr) {
        const char* colName = column->ColName();
        if (strcmp(colName, "NODE") == 0) {
          snprintf(nodeName, sizeof nodeName, "%s", text);
        } else if (strcmp(colName, "THRUNODE") == 0) {
          const char* own = hubRef->getNodeID();
          if (own == nullptr || strcmp(text, own) != 0) {
            std::lock_guard<std::recursive_mutex> cacheGuard(hubRef->getCacheLock());
            Node* node = hubRef->lookupCachedNode(text);
            if (node != nullptr && node->getThrunode()[0] != '\0' &&
                strcmp(node->getThrunode(), node->getName()) != 0) {
              Trace_Printf(&traceAnchor, TRACE_DETAIL, "Changing thrunode of %s from %s to %s",
                           nodeName, text, node->getThrunode());
              corrected = node->getThrunode();
              text = corrected.c_str();
              n = corrected.size();
            }
          }
        }
      }
      writeText(text, n, column->ColName(), false);
    }
    out(tags.second.data(), tags.second.size());
  }
  if (titleObject != nullptr) {
    out("<Title>");
    outEscaped(titleObject);
    out("</Title>");
  }
  out("</ROW>\n", 7);
  rowSink = nullptr;
  return out(rowText.data(), rowText.size());
}

int WSQL_Request::writeResultColumn(char* text, unsigned long length, char* scratch) {
  (void)scratch;
  if (length < 2) return 0;
  text[length - 1] = '\0';  // the last byte is the value's end
  char* end = text + length - 1;
  char* p = text;
  int status = 0;
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  WSQL_Table* current = nullptr;

  if (strncmp(p, "*PREDICATE", 10) == 0) {
    char* semi = static_cast<char*>(memchr(p, ';', static_cast<size_t>(end - p)));
    if (semi == nullptr) {
      status = KSH_BAD_INPUT;
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "*PREDICATE missing \";\", unknown predicate format. status %d", status);
      return status;
    }
    *semi = '\0';
    char* eq = strchr(p, '=');
    if (eq != nullptr) {
      out("<PREDICATE>");
      outEscaped(eq + 1, "PREDICATE");
      out("</PREDICATE>\n");
    }
    p = semi + 1;
  }

  bool firstRow = true;
  while (p < end && status == 0) {
    // One row: items up to "~" or the end.
    char* rowEnd = static_cast<char*>(memchr(p, '~', static_cast<size_t>(end - p)));
    if (rowEnd == nullptr) rowEnd = end;
    *rowEnd = '\0';
    if (!firstRow && current != nullptr) out("<ROW>\n");
    firstRow = false;
    char* item = p;
    while (item < rowEnd) {
      char* semi = strchr(item, ';');
      if (semi == nullptr) {
        status = KSH_BAD_INPUT;
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Column missing \";\". status %d", status);
        break;
      }
      *semi = '\0';
      char* eq = strchr(item, '=');
      if (eq == nullptr) {
        status = KSH_BAD_INPUT;
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Unknown column found missing \"=\": %.*s status %d",
                     static_cast<int>(strlen(item)), item, status);
        break;
      }
      *eq = '\0';
      char* dot = strchr(item, '.');
      if (dot == nullptr) {
        status = KSH_BAD_INPUT;
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Unqualified column name %s in result. status %d",
                     item, status);
        break;
      }
      *dot = '\0';
      const char* tablePart = item;
      const char* columnPart = dot + 1;
      const char* value = eq + 1;
      if (current == nullptr || strcmp(current->UnqualifiedTableName(), tablePart) != 0) {
        if (current != nullptr) out("</ROW>\n</DATA>\n</TABLE>\n");
        current = catalog != nullptr ? catalog->GetUnqualifiedTable(tablePart) : nullptr;
        if (current != nullptr) {
          out("<TABLE name=\"");
          outEscaped(current->TableName());
          out("\">\n<OBJECT>");
          outEscaped(current->ObjectName());
          out("</OBJECT>\n<DATA>\n<ROW>\n");
        } else {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "No table %s found in attr files.", tablePart);
        }
      }
      if (current != nullptr) {
        WSQL_Column* column = current->GetColumn(columnPart);
        if (column != nullptr) {
          const char* tag = column->AttrName() != nullptr ? column->AttrName() : column->ColName();
          outFormat("<%s>", tag);
          outEscaped(value, tag);
          outFormat("</%s>", tag);
        }
      }
      item = semi + 1;
    }
    if (status == 0 && current != nullptr) out("</ROW>\n");
    p = rowEnd + 1;
  }
  if (current != nullptr) out("</DATA>\n</TABLE>\n");
  return status;
}

int WSQL_Request::getInt(const char* data, int length) {
  if (data == nullptr) return 0;
  switch (length) {
    case 1: {
      int8_t v;
      memcpy(&v, data, 1);
      return v;
    }
    case 2: {
      int16_t v;
      memcpy(&v, data, 2);
      return v;
    }
    case 4: {
      int32_t v;
      memcpy(&v, data, 4);
      return v;
    }
    default:
      return 0;
  }
}

// ------------------------------------------------------------------------------------------
// Rows for the hub's cache
// ------------------------------------------------------------------------------------------

LinkedList* WSQL_Request::GetResults(ResultsType type, char* thrunode, int length) {
  if (mainSelect == nullptr) return nullptr;
  if (mainSelect->CurrentState() != DS_SQLRequest::SQL_OPEN && mainSelect->open() != 0) {
    return nullptr;
  }
  static const char* const kNames[3][2] = {
      {"TEMPLATE", "STATE"}, {"NAME", "NODE"}, {"NODE", "NODETYPE"}};
  static const char* const kMissing[3] = {"Error: Can't find TEMPLATE or STATE",
                                          "Error: Can't find NODE or NAME",
                                          "Error: Can't find NODE or NODETYPE"};
  LinkedList* list = nullptr;
  int first = -1;
  int second = -1;
  bool located = false;
  bool stop = false;
  while (!stop && mainSelect->fetch() == 0) {
    sqlda* area = mainSelect->getOutputSQLDA();
    if (area == nullptr) break;
    if (!located) {
      for (int i = 0; i < area->sqld && i < area->sqln; i++) {
        std::string name = entryName(Sql_Var(area, i));
        size_t dot = name.find('.');
        if (dot != std::string::npos) name.erase(0, dot + 1);
        if (first < 0 && name == kNames[type][0]) first = i;
        if (second < 0 && name == kNames[type][1]) second = i;
      }
      if (first < 0 || second < 0) {
        Trace_Printf(&traceAnchor, TRACE_ERROR, "%s", kMissing[type]);
        break;
      }
      located = true;
    }
    const sqlvar* a = Sql_Var(area, first);
    const sqlvar* b = Sql_Var(area, second);
    const char* aData = a->sqldata != nullptr ? a->sqldata : "";
    const char* bData = b->sqldata != nullptr ? b->sqldata : "";
    size_t aLength = entryLength(a);
    size_t bLength = entryLength(b);
    void* object = nullptr;
    switch (type) {
      case RESULTS_TEMPLATES:
        if (!Cache_Fits(aData, aLength, CACHE_TEMPLATE_SIZE) ||
            !Cache_Fits(bData, bLength, CACHE_STATE_SIZE)) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Template %.*s or its state too long, skipped",
                       static_cast<int>(aLength), aData);
          continue;
        }
        object = new (std::nothrow) SitTemplate(aData, aLength, bData, bLength);
        break;
      case RESULTS_MANAGED_OBJECTS:
        // A NODE beginning with white space distributes to nothing.
        if (bLength == 0 || isspace(static_cast<unsigned char>(bData[0]))) continue;
        if (!Cache_Fits(aData, aLength, CACHE_MO_NAME_SIZE)) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Managed object name too long, skipped: %.*s",
                       static_cast<int>(aLength), aData);
          continue;
        }
        object = new (std::nothrow) ManagedObj(aData, aLength, bData, bLength);
        break;
      case RESULTS_NODES: {
        char nodeType = bLength > 0 ? bData[0] : ' ';
        if (!Cache_Fits(aData, aLength, CACHE_NODE_NAME_SIZE)) {
          // Too long for a node name: a member row is skipped, a server row is not taken
          // (and ends the reading as any server row does).
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Node name too long, skipped: %.*s",
                       static_cast<int>(aLength), aData);
          if (nodeType == 'M' || nodeType == ' ') continue;
          stop = true;
          break;
        }
        char node[CACHE_NODE_NAME_SIZE];
        Cache_CopyValue(node, sizeof node, aData, aLength);
        size_t n = strlen(node);
        if (n == 1 && node[0] == ' ') node[0] = '\0';
        if (nodeType == 'M' || nodeType == ' ') {
          bool duplicate = false;
          if (list != nullptr) {
            LinkedListIter it(list);
            while (void* value = it.Next()) {
              if (strcmp(static_cast<Node*>(value)->getName(), node) == 0) {
                duplicate = true;
                break;
              }
            }
          }
          if (duplicate) {
            Trace_Printf(&traceAnchor, TRACE_DETAIL, "Duplicate node name skipped \"%s\"", node);
            continue;
          }
          object = new (std::nothrow) Node(node);
        } else {
          if (nodeType == 'V' && thrunode != nullptr && length > 0) {
            size_t cut = aLength < static_cast<size_t>(length) ? aLength : static_cast<size_t>(length);
            Cache_CopyValue(thrunode, static_cast<size_t>(length) + 1, aData, cut);
          }
          stop = true;
        }
        break;
      }
    }
    if (object == nullptr) continue;
    if (list == nullptr) list = new (std::nothrow) LinkedList(nullptr, nullptr);
    if (list == nullptr || list->AppendEntry(object) != 0) {
      switch (type) {
        case RESULTS_TEMPLATES: delete static_cast<SitTemplate*>(object); break;
        case RESULTS_MANAGED_OBJECTS: delete static_cast<ManagedObj*>(object); break;
        case RESULTS_NODES: delete static_cast<Node*>(object); break;
      }
      break;
    }
  }
  if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
  return list;
}

// ------------------------------------------------------------------------------------------
// Situation events
// ------------------------------------------------------------------------------------------

int WSQL_Request::buildEventsXML() {
  if (mainSelect == nullptr) return 0;
  enum { SIT, ORIGIN, NODE, ATOM, LCL, GBL, DELTA, COLUMNS };
  static const char* const kColumns[COLUMNS] = {"SITNAME",   "ORIGINNODE", "NODE",     "ATOMIZE",
                                                "LCLTMSTMP", "GBLTMSTMP",  "DELTASTAT"};
  int index[COLUMNS];
  bool any = false;
  std::string value[COLUMNS];
  long maxRows = limits().maxRows;
  long rows = 0;
  while (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN && mainSelect->fetch() == 0) {
    sqlda* area = mainSelect->getOutputSQLDA();
    if (area == nullptr) break;
    if (maxRows > 0 && ++rows > maxRows) {
      recordRowLimit();
      mainSelect->close();
      return KSH_NO_ROOM;
    }
    if (!any) {
      out("<DATA>\n");
      any = true;
      for (int c = 0; c < COLUMNS; c++) {
        index[c] = -1;
        for (int i = 0; i < area->sqld && i < area->sqln; i++) {
          std::string name = entryName(Sql_Var(area, i));
          size_t dot = name.find('.');
          if (dot != std::string::npos) name.erase(0, dot + 1);
          if (name == kColumns[c]) {
            index[c] = i;
            break;
          }
        }
        if (index[c] < 0) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Events query has no column %s; written empty",
                       kColumns[c]);
        }
      }
    }
    for (int c = 0; c < COLUMNS; c++) {
      value[c].clear();
      if (index[c] < 0 || index[c] >= area->sqld) continue;
      const sqlvar* var = Sql_Var(area, index[c]);
      size_t n = entryLength(var);
      if (n == 0) continue;
      size_t kept = unpadded(var->sqldata, n);
      value[c].assign(var->sqldata, kept > 0 ? kept : 1);
    }
    if (!value[DELTA].empty() && value[DELTA][0] == 'N') continue;
    if (hubRef == nullptr) continue;
    // The cache's lists are read under its lock (their iterators change list state).
    std::lock_guard<std::recursive_mutex> cacheGuard(hubRef->getCacheLock());
    LinkedList* templates = hubRef->getCachedTempsForSit(value[SIT].c_str());
    if (templates == nullptr) continue;
    bool opened = false;
    LinkedListIter tIter(templates);
    while (void* t = tIter.Next()) {
      SitTemplate* sitTemplate = static_cast<SitTemplate*>(t);
      LinkedList* objects = sitTemplate->getMOList();
      if (objects == nullptr) continue;
      LinkedListIter oIter(objects);
      while (void* o = oIter.Next()) {
        ManagedObj* mo = static_cast<ManagedObj*>(o);
        bool reaches = false;
        LinkedListIter sIter(mo->getMSList());
        while (void* ms = sIter.Next()) {
          if (value[ORIGIN] == static_cast<Node*>(ms)->getName()) {
            reaches = true;
            break;
          }
        }
        if (!reaches) continue;
        if (!opened) {
          opened = true;
          char delta[2] = {value[DELTA].empty() ? '\0' : value[DELTA][0], '\0'};
          out("<Situation name='");
          outEscaped(value[SIT].c_str(), kColumns[SIT]);
          out("' atom='");
          outEscaped(value[ATOM].c_str(), kColumns[ATOM]);
          out("' gbltime='");
          outEscaped(value[GBL].c_str(), kColumns[GBL]);
          out("' lcltime='");
          outEscaped(value[LCL].c_str(), kColumns[LCL]);
          out("' origin='");
          outEscaped(value[ORIGIN].c_str(), kColumns[ORIGIN]);
          out("' node='");
          outEscaped(value[NODE].c_str(), kColumns[NODE]);
          out("' deltastat='");
          outEscaped(delta);
          out("'>");
        }
        out("<MO name='");
        outEscaped(mo->getName());
        out("' state='");
        outEscaped(sitTemplate->getState());
        out("' />");
      }
    }
    if (opened) out("</Situation>");
  }
  if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
  if (any) out("</DATA>");
  return 0;
}
