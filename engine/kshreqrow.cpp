// kshreqrow: the row writer. A request's answer goes into the exchange's response buffer
// through the output here (escaped, CDATA or plain text); writeRows reads the rows of an open
// statement in place (the hub library's row visitor) and writeRow writes each as a ROW element
// straight into the buffer, with per-answer caches of the columns and their tags
// (kshreqrow.h) and the pieces a row needs on the way from the request's arena. The
// statement's opening and waits are kshreqexec's.
#include "engine/kshreqrow.h"

#include <ctype.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/kshutil.h"
#include "core/kshxmltext.h"
#include "engine/kshcache.h"
#include "engine/kshreq.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"

// The rows' trace lines keep the unit name of the engine's execution, which trace settings
// name ("kshreqexec=detail").
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshreqexec");

namespace {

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

// True once the realtime `deadline` has passed.
bool pastDeadline(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

size_t WSQL_EntryLength(const sqlvar* var) {
  if (var->sqldata == nullptr || var->sqlnull != 0 || var->sqllen <= 0) return 0;
  int n = var->sqllen < var->sqlcapacity ? var->sqllen : var->sqlcapacity;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string WSQL_EntryColumn(const sqlvar* var) {
  int n = var->sqlnamelen;
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof var->sqlname)) n = sizeof var->sqlname;
  std::string name(var->sqlname, static_cast<size_t>(n));
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(0, dot + 1);
  return name;
}

size_t WSQL_Unpadded(const char* text, size_t n) {
  while (n > 0 && text[n - 1] == ' ') n--;
  return n;
}

bool WSQL_PlainXmlName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  unsigned char first = static_cast<unsigned char>(name[0]);
  if (!(isalpha(first) || first == '_')) return false;
  for (const char* p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// Output to the response buffer. Text goes in through append with its length, or, while a row
// is written, through the row's span of the buffer (WSQL_RowSpan); nothing here formats
// directly at the buffer's end pointer (a length taken between handing it out and writing
// would lose the formatted text).
// ------------------------------------------------------------------------------------------

int WSQL_RowSpan::grow(size_t n) {
  if (failed_ || buffer_ == nullptr) {
    failed_ = true;
    return 1;
  }
  if (start_ != nullptr && buffer_->commit(static_cast<uint64_t>(at_ - start_)) != 0) {
    failed_ = true;
    start_ = at_ = end_ = nullptr;
    return 1;
  }
  // The reserve hands out all the free room, at least n bytes: most rows take one.
  const size_t kLeast = 1024;
  uint64_t room = 0;
  char* at = buffer_->reserve(n > kLeast ? n : kLeast, &room);
  if (at == nullptr) {
    failed_ = true;
    start_ = at_ = end_ = nullptr;
    return 1;
  }
  start_ = at_ = at;
  end_ = at + room;
  return 0;
}

int WSQL_RowSpan::end() {
  int rc = failed_ ? 1 : 0;
  if (start_ != nullptr && buffer_->commit(static_cast<uint64_t>(at_ - start_)) != 0) rc = 1;
  start_ = at_ = end_ = nullptr;
  return rc;
}

int WSQL_Request::outToBuffer(const char* data, size_t n) {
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

namespace {

// Room in the arena that KSH_AppendXmlChars writes into (sized for the worst case, each byte
// a U+FFFD of three).
struct ArenaText {
  char* data;
  size_t size;
  void append(const char* piece, size_t n) {
    memcpy(data + size, piece, n);
    size += n;
  }
};

}  // namespace

const char* WSQL_Request::carriedText(const char* what, const char* text, size_t* n) {
  if (KSH_XmlCarries(text, *n)) return text;
  if (*n > (SIZE_MAX - 1) / 3) return nullptr;
  ArenaText copy = {static_cast<char*>(arena.take(*n * 3 + 1)), 0};
  if (copy.data == nullptr) return nullptr;
  noteReplaced(exchange, what, KSH_AppendXmlChars(copy, text, *n));
  copy.data[copy.size] = '\0';
  *n = copy.size;
  return copy.data;
}

int WSQL_Request::outEscaped(const char* text, const char* what) {
  if (rowCache.span != nullptr) {
    // Escaped in place into the row's span, run by run.
    size_t n = strlen(text);
    text = carriedText(what, text, &n);
    if (text == nullptr) {
      rowCache.span->fail();
      return 1;
    }
    int rc = 0;
    const char* end = text + n;
    while (text < end) {
      size_t run = strcspn(text, "\"&'<>");
      if (run > static_cast<size_t>(end - text)) run = static_cast<size_t>(end - text);
      rc |= out(text, run);
      text += run;
      if (text == end) break;
      const char* entity = KSH_TextReference(*text);
      rc |= out(entity, strlen(entity));
      text++;
    }
    return rc;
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
// Rows of an open statement
// ------------------------------------------------------------------------------------------

int WSQL_Request::writeRows(const char* action, bool getForm) {
  const char* act = action != nullptr ? action : "";
  if (mainSelect == nullptr) return 0;
  if (WSQL_CaseCompare(act, "events") == 0) return buildEventsXML();
  bool any = false;
  int status = writeFetchedRows(getForm, &any);
  if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
  if (status != 0) return status;
  if (rowSink != nullptr) return 0;  // the sink closes its rows itself
  if (any) {
    out("</DATA>");
  } else if (WSQL_CaseCompare(act, "insert") == 0) {
    writeInsertAnswer(getForm);
  }
  return 0;
}

struct WSQL_Request::RowVisit {
  WSQL_Request* request;
  LinkedList* columns;  // the answer's column list, made at its first row
  sqlda* area;          // the output area: what the columns are (its values are not read)
  bool getForm;
  bool* any;
  long maxRows;
  long rows;  // counted also without a row limit: it paces the time-limit checks
  int status;
};

int WSQL_Request::visitRow(void* context, const Sql_Cell* cells, int count) {
  RowVisit& visit = *static_cast<RowVisit*>(context);
  return visit.request->writeVisitedRow(visit, cells, count);
}

int WSQL_Request::writeVisitedRow(RowVisit& visit, const Sql_Cell* cells, int count) {
  if (++visit.rows > visit.maxRows && visit.maxRows > 0) {
    // A cut answer would pass for a whole one: the answer becomes the fault alone (or, once
    // it streams, ends with the fault).
    recordRowLimit();
    visit.status = KSH_NO_ROOM;
    return 1;
  }
  if (!*visit.any) {
    if (rowSink == nullptr) out("<DATA>\n");
    cacheAttributes(visit.columns, visit.area);
    *visit.any = true;
    if (rowSink != nullptr) {
      visit.status = rowSink->openRows(rowCache.columns, visit.area);
      if (visit.status != 0) return 1;
    }
  }
  if (rowSink != nullptr) {
    int written = rowSink->writeRow(visit.area, cells, count, rowCache.columns);
    if (written == WSQL_ROWS_ENOUGH) return 1;  // the answer is whole without the rows after
    if (written != 0) {
      visit.status = written;
      return 1;
    }
  } else if (writeRow(visit.area, cells, count, visit.columns) != 0) {
    // A row that cannot be written whole must not leave an answer that passes for whole.
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Row %ld of %s could not be written: no memory",
                 visit.rows, catalogTable != nullptr ? catalogTable->TableName() : "");
    if (exchange != nullptr) {
      exchange->setRequestError(false, "No memory to write the rows of the answer; retry later "
                                "or narrow the request with filters or targets.", nullptr, 0);
    }
    visit.status = KSH_NO_ROOM;
    return 1;
  }
  // The hub library reads a large result batch by batch as the visit reaches them, so the
  // time limit holds for the reading too (looked at every 256 rows).
  if (timeLimited && (visit.rows & 255) == 0 && pastDeadline(runDeadline)) {
    recordTimeLimit();
    visit.status = KSH_CANCELLED;
    return 1;
  }
  // A large answer goes to the client in chunks as its rows come; a failure on the way (the
  // client gone, an error recorded) stops the rows.
  if (exchange != nullptr &&
      exchange->streamRows(rowSink != nullptr ? rowSink->closeRowsText() : kCloseRows,
                           rowSink != nullptr ? rowSink->closeAnswerText()
                                              : visit.getForm ? kCloseRequest : "") != 0) {
    visit.status = KSH_FAULT;
    return 1;
  }
  return 0;
}

int WSQL_Request::writeFetchedRows(bool getForm, bool* any) {
  LinkedList columns(nullptr, nullptr);
  rowCache.titleText[0] = '\0';
  // The tags of this answer's columns go when its rows end (a persistent request answers
  // many times).
  const KSH_Arena::Mark answerStart = arena.mark();
  RowVisit visit = {this, &columns, mainSelect->getOutputSQLDA(), getForm, any,
                    limits().maxRows, 0, 0};
  int fetched = KSH_END_OF_ROWS;
  if (visit.area != nullptr && mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) {
    fetched = mainSelect->visitRows(&WSQL_Request::visitRow, &visit);
  }
  int status = visit.status;
  if (status == 0 && fetched != 0 && fetched != KSH_END_OF_ROWS && exchange != nullptr &&
      exchange->isStreaming()) {
    // Rows already sent cannot be taken back: the answer must not pass for a whole one.
    char message[64];
    snprintf(message, sizeof message, "Unable to fetch the rows (%d)", fetched);
    exchange->setRequestError(false, message, nullptr, 0);
    status = fetched;
  }
  rowCache.forgetColumns();  // they were made from `columns`
  arena.rewind(answerStart);
  return status;
}

void WSQL_Request::writeInsertAnswer(bool getForm) {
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
        if (descriptor == nullptr || k >= descriptor->filterCount || k >= WSQL_MAX_FILTERS) {
          continue;
        }
        const WSQL_Filter_t& filter = descriptor->filters[k];
        if (!WSQL_PlainXmlName(filter.name)) continue;
        outFormat("<%s>", filter.name);
        outEscaped(filter.value != nullptr ? filter.value : "", filter.name);
        outFormat("</%s>", filter.name);
        continue;
      }
      if (!WSQL_PlainXmlName(name)) continue;
      outFormat("<%s>", name);
      outEscaped(value, name);
      outFormat("</%s>", name);
    }
  }
  out("</ROW>\n</DATA>\n");
}

// ------------------------------------------------------------------------------------------
// One row
// ------------------------------------------------------------------------------------------

int WSQL_Request::cacheAttributes(LinkedList* columns, sqlda* area) {
  rowCache.columns.clear();
  rowCache.tags.clear();
  rowCache.columnsList = columns;
  if (area == nullptr || catalogTable == nullptr) return 0;
  for (int i = 0; i < area->sqld && i < area->sqln; i++) {
    sqlvar* var = Sql_Var(area, i);
    std::string name = WSQL_EntryColumn(var);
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
    rowCache.columns.push_back(column);
  }
  return 0;
}

int WSQL_Request::writeRow(sqlda* area, LinkedList* columns) {
  return writeRowValues(area, nullptr, 0, columns);
}

int WSQL_Request::writeRow(sqlda* area, const Sql_Cell* cells, int count, LinkedList* columns) {
  if (cells == nullptr) return 0;
  return writeRowValues(area, cells, count, columns);
}

namespace {

// The value of entry `var` of an output area.
WSQL_RowValue entryValue(sqlvar* var) {
  size_t length = WSQL_EntryLength(var);
  return WSQL_RowValue{var->sqldata != nullptr ? var->sqldata : "", length, length,
                       baseType(var->sqltype), var,
                       var->sqldata != nullptr && var->sqllen > var->sqlcapacity};
}

// The value of a cell of a row read in place, whose column entry `var` describes.
WSQL_RowValue cellValue(const Sql_Cell& cell, const sqlvar* var) {
  size_t length = cell.null == 0 && cell.data != nullptr && cell.length > 0
                      ? static_cast<size_t>(cell.length) : 0;
  int type = baseType(var->sqltype);
  size_t padded = length;
  if ((type == SQL_TYPE_CHAR || type == SQL_TYPE_NCHAR) && var->sqlcapacity > 0 &&
      static_cast<size_t>(var->sqlcapacity) > length) {
    padded = static_cast<size_t>(var->sqlcapacity);
  }
  return WSQL_RowValue{length != 0 ? cell.data : "", length, padded, type, nullptr, false};
}

}  // namespace

int WSQL_Request::writeRowValues(sqlda* area, const Sql_Cell* cells, int count,
                                 LinkedList* columns) {
  if (area == nullptr) return 0;
  if (columns != rowCache.columnsList) adoptColumns(columns);
  int entries = area->sqld < area->sqln ? area->sqld : area->sqln;
  if (cells != nullptr && count < entries) entries = count;
  if (entries < 0) entries = 0;
  const char* tableName = catalogTable != nullptr ? catalogTable->TableName() : "";
  RowTable kind = ROWS_PLAIN;
  if (strcmp(tableName, "SYSTEM.SYSTABLES") == 0) {
    kind = ROWS_OF_TABLES;
  } else if (catalogTable != nullptr && catalogTable->dynamicAdd() &&
             WSQL_CaseCompare(tableName, "Z9SRV.INODESTS") == 0) {
    kind = ROWS_OF_NODES;
  }
  if (formTags(area, entries) != 0) return 1;
  rowCache.titleObject = nullptr;
  // The row goes straight into the response buffer; the pieces it needs on the way come from
  // the arena, given back when it ends.
  const KSH_Arena::Mark rowStart = arena.mark();
  WSQL_ResponseBuffer* buffer = exchange != nullptr ? exchange->getBuffer() : nullptr;
  if (exchange != nullptr && buffer == nullptr) return 1;
  WSQL_RowSpan span(buffer);
  // The span is left however the row ends (a throw included): output goes to the buffer again.
  struct Leave {
    WSQL_RowCache& cache;
    ~Leave() { cache.span = nullptr; }
  } leave{rowCache};
  if (buffer != nullptr) rowCache.span = &span;
  out("<ROW>\n", 6);
  for (int i = 0; i < entries; i++) {
    sqlvar* var = Sql_Var(area, i);
    size_t at = static_cast<size_t>(i);
    WSQL_Column* column = at < rowCache.columns.size() ? rowCache.columns[at] : _unknownColumn;
    const WSQL_RowCache::Tag& tag = rowCache.tags[at];
    out(tag.open, tag.openLength);
    writeValue(cells != nullptr ? cellValue(cells[i], var) : entryValue(var), column, kind);
    out(tag.close, tag.closeLength);
  }
  if (rowCache.titleObject != nullptr) {
    out("<Title>");
    outEscaped(rowCache.titleObject);
    out("</Title>");
  }
  out("</ROW>\n", 7);
  rowCache.span = nullptr;
  int rc = span.end();
  arena.rewind(rowStart);
  return rc;
}

void WSQL_Request::adoptColumns(LinkedList* columns) {
  // A column list this request did not build: take it as given.
  rowCache.columns.clear();
  rowCache.tags.clear();
  LinkedListIter it(columns);
  while (void* value = it.Next()) rowCache.columns.push_back(static_cast<WSQL_Column*>(value));
  rowCache.columnsList = columns;
}

int WSQL_Request::formTags(sqlda* area, int count) {
  // Formed at the first row of a result set, before the row's own pieces.
  for (size_t at = rowCache.tags.size(); at < static_cast<size_t>(count); at++) {
    WSQL_Column* column = at < rowCache.columns.size() ? rowCache.columns[at] : _unknownColumn;
    int type = baseType(Sql_Var(area, static_cast<int>(at))->sqltype);
    const char* name = column->AttrName() != nullptr ? column->AttrName() : column->ColName();
    size_t n = strlen(name);
    const char* mark = isNumberType(type) ? " dt=\"number\">" : ">";
    size_t markLength = strlen(mark);
    char* open = static_cast<char*>(arena.take(1 + n + markLength));
    char* close = static_cast<char*>(arena.take(2 + n + 2));
    if (open == nullptr || close == nullptr) return 1;
    open[0] = '<';
    memcpy(open + 1, name, n);
    memcpy(open + 1 + n, mark, markLength);
    memcpy(close, "</", 2);
    memcpy(close + 2, name, n);
    memcpy(close + 2 + n, ">\n", 2);
    try {
      rowCache.tags.push_back(WSQL_RowCache::Tag{open, 1 + n + markLength, close, 2 + n + 2});
    } catch (const std::bad_alloc&) {
      return 1;
    }
  }
  return 0;
}

void WSQL_Request::writeValue(const WSQL_RowValue& value, WSQL_Column* column, RowTable kind) {
  const char* data = value.data;
  size_t length = value.length;
  int type = value.type;

  if (parseResults && strcmp(column->ColName(), "RESULTS") == 0) {
    if (!value.over) {
      // Read to the length the value has in an output area, its last byte taken as its end.
      size_t padded = value.padded;
      char* text = static_cast<char*>(arena.take(padded + 1));
      if (text == nullptr) {
        if (rowCache.span != nullptr) rowCache.span->fail();
        return;
      }
      memcpy(text, data, length);
      memset(text + length, ' ', padded - length);
      text[padded] = '\0';
      writeResultColumn(text, static_cast<unsigned long>(padded), nullptr);
    }
  } else if (type == 1008) {
    if (length > 4) {
      const char* text = arena.copy(data, length);
      if (text == nullptr) {
        if (rowCache.span != nullptr) rowCache.span->fail();
        return;
      }
      outEscaped(text, column->ColName());
    } else {
      char number[64];
      snprintf(number, sizeof number, "%x",
               static_cast<unsigned>(getInt(data, static_cast<int>(length))));
      outEscaped(column->Enumerated() ? column->GetEnumeration(number) : number);
    }
  } else if (type == 496 || type == 500) {
    writeInteger(getInt(data, static_cast<int>(length)), column);
  } else if (type == 1018 && value.over) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Invalid Length - %d  Max Length - %d New Length - 0",
                 value.var->sqllen, value.var->sqlcapacity);
    value.var->sqllen = 0;
  } else if (type == 1022 || type == 1018) {
    writeText(data, WSQL_Unpadded(data, length), column->ColName(), true);
  } else if (type == 448 && value.over) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Invalid Length - %d  Max Length - %d  New Length - 0",
                 value.var->sqllen, value.var->sqlcapacity);
    value.var->sqllen = 0;
  } else {
    writeTextValue(data, length, column, kind);
  }
}

void WSQL_Request::writeInteger(int value, WSQL_Column* column) {
  char number[64];
  int scale = column->GetScale();
  if (scale != 0) {
    snprintf(number, sizeof number, "%.*lf", scale, value / pow(10.0, scale));
    outEscaped(number);
    return;
  }
  size_t digits = formatInt(value, number);
  if (column->Enumerated()) {
    outEscaped(column->GetEnumeration(number));
  } else {
    out(number, digits);
  }
}

void WSQL_Request::writeTextValue(const char* data, size_t length, WSQL_Column* column,
                                  RowTable kind) {
  size_t n = WSQL_Unpadded(data, length);
  const char* text = data;
  if (column->Enumerated() || kind != ROWS_PLAIN) {
    // A terminated copy: the enumeration, the title and the node cache take C strings.
    const char* copy = arena.copy(data, n);
    if (copy == nullptr) {
      if (rowCache.span != nullptr) rowCache.span->fail();
      return;
    }
    text = column->Enumerated() ? column->GetEnumeration(copy) : copy;
    n = strlen(text);
  }
  if (kind == ROWS_OF_TABLES) noteTitle(column->ColName(), text);
  const char* corrected = nullptr;
  if (kind == ROWS_OF_NODES && hubRef != nullptr &&
      correctThrunode(column->ColName(), text, &corrected)) {
    if (corrected == nullptr) {
      if (rowCache.span != nullptr) rowCache.span->fail();
      return;
    }
    text = corrected;
    n = strlen(corrected);
  }
  writeText(text, n, column->ColName(), false);
}

void WSQL_Request::noteTitle(const char* colName, const char* text) {
  if (strcmp(colName, "APPL_NAME") == 0) {
    snprintf(rowCache.titleText, sizeof rowCache.titleText, "%s.", text);
  } else if (strcmp(colName, "TABL_NAME") == 0) {
    size_t used = strlen(rowCache.titleText);
    snprintf(rowCache.titleText + used, sizeof rowCache.titleText - used, "%s", text);
    WSQL_Catalog* catalog = WSQL_GetCatalog();
    WSQL_Table* titled = catalog != nullptr ? catalog->GetTable(rowCache.titleText) : nullptr;
    if (titled != nullptr) rowCache.titleObject = titled->ObjectName();
  }
}

bool WSQL_Request::correctThrunode(const char* colName, const char* text,
                                   const char** corrected) {
  if (strcmp(colName, "NODE") == 0) {
    snprintf(rowCache.nodeName, sizeof rowCache.nodeName, "%s", text);
    return false;
  }
  if (strcmp(colName, "THRUNODE") != 0) return false;
  const char* own = hubRef->getNodeID();
  if (own != nullptr && strcmp(text, own) == 0) return false;
  std::lock_guard<std::recursive_mutex> cacheGuard(hubRef->getCacheLock());
  Node* node = hubRef->lookupCachedNode(text);
  if (node == nullptr || node->getThrunode()[0] == '\0' ||
      strcmp(node->getThrunode(), node->getName()) == 0) {
    return false;
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Changing thrunode of %s from %s to %s",
               rowCache.nodeName, text, node->getThrunode());
  // Copied under the cache's lock: the node may change once it is let go.
  *corrected = arena.copy(node->getThrunode(), strlen(node->getThrunode()));
  return true;
}

void WSQL_Request::writeText(const char* text, size_t n, const char* what, bool national) {
  if (plainAscii(text, n)) {
    out(text, n);
    return;
  }
  text = carriedText(what, text, &n);
  if (text == nullptr) {
    if (rowCache.span != nullptr) rowCache.span->fail();
    return;
  }
  if (needsCData(text, n, national)) {
    outCData(text, n);
  } else {
    outPlain(text, n);
  }
}

// ------------------------------------------------------------------------------------------
// RESULTS values and integers
// ------------------------------------------------------------------------------------------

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
    status = writeResultPredicate(&p, end);
    if (status != 0) return status;
  }
  bool firstRow = true;
  while (p < end && status == 0) {
    // One row: items up to "~" or the end.
    char* rowEnd = static_cast<char*>(memchr(p, '~', static_cast<size_t>(end - p)));
    if (rowEnd == nullptr) rowEnd = end;
    *rowEnd = '\0';
    if (!firstRow && current != nullptr) out("<ROW>\n");
    firstRow = false;
    for (char* item = p; item < rowEnd && status == 0;) {
      // Items end with ';', but the row's last one may end with the row itself (a status
      // written from structured data has none after its last item).
      char* semi = strchr(item, ';');
      char* next = semi != nullptr ? semi + 1 : rowEnd;
      if (semi != nullptr) *semi = '\0';
      status = writeResultItem(catalog, item, &current);
      item = next;
    }
    if (status == 0 && current != nullptr) out("</ROW>\n");
    p = rowEnd + 1;
  }
  // A value that cannot be read to its end still leaves the answer well-formed: the row that
  // is open (there is one whenever a table is) is closed with its table.
  if (current != nullptr) out(status != 0 ? "</ROW>\n</DATA>\n</TABLE>\n" : "</DATA>\n</TABLE>\n");
  return status;
}

int WSQL_Request::writeResultPredicate(char** p, char* end) {
  char* semi = static_cast<char*>(memchr(*p, ';', static_cast<size_t>(end - *p)));
  if (semi == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "*PREDICATE missing \";\", unknown predicate format. status %d", KSH_BAD_INPUT);
    return KSH_BAD_INPUT;
  }
  *semi = '\0';
  char* eq = strchr(*p, '=');
  if (eq != nullptr) {
    out("<PREDICATE>");
    outEscaped(eq + 1, "PREDICATE");
    out("</PREDICATE>\n");
  }
  *p = semi + 1;
  return 0;
}

int WSQL_Request::writeResultItem(WSQL_Catalog* catalog, char* item, WSQL_Table** current) {
  char* eq = strchr(item, '=');
  if (eq == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unknown column found missing \"=\": %.*s status %d",
                 static_cast<int>(strlen(item)), item, KSH_BAD_INPUT);
    return KSH_BAD_INPUT;
  }
  *eq = '\0';
  char* dot = strchr(item, '.');
  if (dot == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unqualified column name %s in result. status %d",
                 item, KSH_BAD_INPUT);
    return KSH_BAD_INPUT;
  }
  *dot = '\0';
  const char* tablePart = item;
  const char* columnPart = dot + 1;
  const char* value = eq + 1;
  if (*current == nullptr || strcmp((*current)->UnqualifiedTableName(), tablePart) != 0) {
    if (*current != nullptr) out("</ROW>\n</DATA>\n</TABLE>\n");
    *current = catalog != nullptr ? catalog->GetUnqualifiedTable(tablePart) : nullptr;
    if (*current == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "No table %s found in attr files.", tablePart);
      return 0;
    }
    out("<TABLE name=\"");
    outEscaped((*current)->TableName());
    out("\">\n<OBJECT>");
    outEscaped((*current)->ObjectName());
    out("</OBJECT>\n<DATA>\n<ROW>\n");
  }
  WSQL_Column* column = (*current)->GetColumn(columnPart);
  if (column != nullptr) {
    const char* tag = column->AttrName() != nullptr ? column->AttrName() : column->ColName();
    outFormat("<%s>", tag);
    outEscaped(value, tag);
    outFormat("</%s>", tag);
  }
  return 0;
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
