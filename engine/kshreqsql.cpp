// kshreqsql: set-up of a request from its descriptor and the statements built for it: the
// SELECT with its AT target list, HISTORY() and SYSTEM.PARMA predicates, and the INSERT,
// UPDATE and DELETE forms. Every value and name that comes from a client is composed so
// that the statement can never do more than its template says (see the rules below).
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "core/kshutil.h"
#include "engine/kshcache.h"
#include "engine/kshreq.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"

// Turns a request descriptor into the SQL text it runs and creates the statement objects for it.
// InitReq drives the steps: find the table, take over the descriptor, claim persistence, build the
// statement for the action, apply the time limit, create the selects. The builders share one
// buffer, sqlBuffer: a SqlText opened on it continues behind the text already there, so the parts
// of a SELECT must be built in the order they appear. SqlText remembers the first part that broke
// a rule or did not fit and ignores what follows, until a builder asks ok() and gives up. Types
// from the catalog decide how most values are written.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshreqsql");

namespace {

// The point belongs to the prefix: "Z9SRV.X" matches in hasPrefix, "Z9SRVX.Y" does not. Tables
// with this prefix are not expanded over the managed nodes and are not routed by the request's
// target.
const char kHubSchema[] = "Z9SRV.";
// Name of the cached node whose node list holds the members that buildAllManaged goes through. The
// same name is passed when the cached online states are refreshed.
const char kAllTav[] = "*ALL_TAV";
const char kHubTarget[] = "*HUB";

// Composition rules for text from a request:
// - a value between double quotes has each double quote doubled (the hub reads "" as one);
// - a value written without quotes is a numeric literal: optional sign, digits with an
//   optional fraction and exponent, or 0x and hexadecimal digits;
// - a name written outside quotes that is not a catalog name consists of letters, digits,
//   underscores and points only.
// A request that breaks a rule is not built (status 7).
bool isNumericLiteral(const char* text) {
  // Accepts "12", "12.", "3.5e-2" and "-0x1F". Refuses null, an empty text, ".5" (a digit must
  // come first), "0x" and "1e" (digits must follow), and anything with a blank or other text after
  // the number, because the scan has to stop exactly at the terminator.
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '+' || *p == '-') p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    while (isxdigit(static_cast<unsigned char>(*p))) p++;
    return *p == '\0';
  }
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) p++;
  if (*p == '.') {
    p++;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '+' || *p == '-') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
  }
  return *p == '\0';
}

// Points may stand anywhere, so a qualified name such as "APP.TABLE" passes whole. Null and empty
// fail, which makes a missing name fail the build instead of leaving a gap in the statement. The
// cast to unsigned char is needed because isalnum is undefined for negative values.
bool isPlainName(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '_' || c == '.')) return false;
  }
  return true;
}

// The statement buffer: each part is written only when it fits; the first part that does not
// fit, or that breaks a composition rule, fails the build.
class SqlText {
 public:
  // Starts at the end of the text already in the buffer, so the buffer must be terminated
  // beforehand. A builder that begins a new statement clears sqlBuffer[0] first; one that
  // continues a statement relies on what the builder before it left.
  SqlText(char* buffer, size_t size) : buf_(buffer), size_(size), len_(strlen(buffer)) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // Appends formatted text whose arguments are the system's own texts or checked names.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed, not what it wrote. With 10 bytes left a text of 9
    // fits beside its terminator, while 10 or more means it was cut. The cut piece is then taken
    // back, so the buffer ends at the last complete part.
    if (n < 0 || static_cast<size_t>(n) >= size_ - len_) {
      buf_[len_] = '\0';
      ok_ = false;
      return;
    }
    len_ += static_cast<size_t>(n);
  }
  // Goes through "%s" so that a percent sign in the text is copied and not read as a format.
  void put(const char* text) { format("%s", text); }
  void put(char c) { format("%c", c); }
  // A value that goes between quotes, with its double quotes doubled.
  void quoted(const char* value) {
    if (!ok_) return;
    // Remembered so that a value that does not fit is removed whole and never stays behind in
    // part.
    size_t start = len_;
    for (const char* p = value != nullptr ? value : ""; *p != '\0'; p++) {
      size_t need = *p == '"' ? 2 : 1;
      // Uses >= to keep one byte for the terminator. With size 10 and length 8 a plain character
      // fits (9 < 10), but a double quote needs two bytes (10 >= 10) and fails, so a doubled quote
      // is never split.
      if (len_ + need >= size_) {
        len_ = start;
        buf_[len_] = '\0';
        ok_ = false;
        return;
      }
      buf_[len_++] = *p;
      if (*p == '"') buf_[len_++] = '"';
    }
    buf_[len_] = '\0';
  }
  // A value written without quotes: a numeric literal only.
  void number(const char* value) {
    // Null and empty are not numbers, so a missing value fails the build here, while quoted()
    // writes it as an empty text.
    if (!isNumericLiteral(value)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Value \"%s\" is not a number: statement not built",
                   value != nullptr ? value : "");
      ok_ = false;
      return;
    }
    put(value);
  }
  // A name written outside quotes that is not a catalog name.
  void name(const char* text) {
    if (!isPlainName(text)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Name \"%s\" is not a plain name: statement not built",
                   text != nullptr ? text : "");
      ok_ = false;
      return;
    }
    put(text);
  }

 private:
  char* buf_;
  size_t size_;
  size_t len_;
  bool ok_ = true;
};

// Value classes of INSERT and UPDATE items.
enum ValueClass { VALUE_NUMBER, VALUE_NATIONAL, VALUE_TEXT };

// Types above 383 come in pairs whose odd member is folded onto the even one: 453 gives 452 and
// 497 gives 496. Lower types are left alone, so 2 stays 2.
int baseType(int type) { return type > 383 ? (type & ~1) : type; }

// A type not listed counts as text. That includes 0, which columnType gives for a column the
// catalog does not know, so the value of an unknown column is written between quotes.
ValueClass classOf(int type) {
  switch (baseType(type)) {
    case 496: case 2: case 480: case 484: case 1006: case 500: case 1000: case 1008:
      return VALUE_NUMBER;
    case 1018: case 1022:
      return VALUE_NATIONAL;
    default:
      return VALUE_TEXT;
  }
}

// Writes prefix, quote, value, quote for an INSERT/UPDATE value of class `cls`: "%c%c%s%c".
void classedValue(SqlText* sql, ValueClass cls, const char* value) {
  // The text "0" is written bare for every class, without the N and without quotes. So a national
  // value ab becomes N"ab", a text value ab becomes "ab" behind a blank, and 0 becomes a bare 0
  // with blanks around it. An empty value for a numeric column fails in number().
  bool zero = value != nullptr && strcmp(value, "0") == 0;
  char prefix = cls == VALUE_NATIONAL && !zero ? 'N' : ' ';
  bool unquoted = cls == VALUE_NUMBER || zero;
  sql->put(prefix);
  sql->put(unquoted ? ' ' : '"');
  if (unquoted) {
    sql->number(value);
  } else {
    sql->quoted(value);
  }
  sql->put(unquoted ? ' ' : '"');
}

// Writes a filter's value by its column's base type: national texts as N"...", type 496 as
// a number, types 452 and 448 between quotes (with `textValues` every other type too), the
// rest as a number. Varying texts are quoted like their fixed forms: an unquoted text is no
// value at all.
void filterValue(SqlText* sql, int columnType, const char* value, bool textValues) {
  // The order of the tests matters: 496 comes before textValues, so such a column takes a number
  // even when the other types are quoted. Without textValues a type not named here, such as 480,
  // must hold a numeric literal or the build fails.
  int type = baseType(columnType);
  if (value == nullptr) value = "";
  if (type == 1022 || type == 1018) {
    sql->put(" N\"");
    sql->quoted(value);
    sql->put('"');
  } else if (type == 496) {
    sql->number(value);
  } else if (type == 452 || type == 448 || textValues) {
    sql->put('"');
    sql->quoted(value);
    sql->put('"');
  } else {
    sql->number(value);
  }
}

// The column type of a name in the request's table (0 when the catalog does not know it).
int columnType(WSQL_Table* table, const char* name, WSQL_Column** found) {
  WSQL_Column* column = table != nullptr && name != nullptr ? table->GetColumn(name) : nullptr;
  if (found != nullptr) *found = column;
  return column != nullptr ? column->GetType() : 0;
}

// A column name from the request: catalog names go as they are, others must be plain names.
void columnName(SqlText* sql, WSQL_Table* table, const char* name) {
  // The exact comparison means that only text identical to the catalog's own spelling skips the
  // check, however GetColumn matches names. A null name reaches name() and fails the build.
  WSQL_Column* column = table != nullptr && name != nullptr ? table->GetColumn(name) : nullptr;
  if (column != nullptr && strcmp(column->ColName(), name) == 0) {
    sql->put(name);
  } else {
    sql->name(name);
  }
}

// The table name of a change statement: the descriptor's text, checked unless it is a
// catalog table.
void tableName(SqlText* sql, const char* table) {
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  if (catalog != nullptr && table != nullptr && catalog->GetTable(table) != nullptr) {
    sql->put(table);
  } else {
    sql->name(table);
  }
}

bool hasPrefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------

const char* WSQL_Request::filterOper(const char* oper) {
  // Only the right-hand texts of this table reach a statement, never the client's operator text:
  // GE gives >=. Null or an operator that is not listed gives an empty string.
  static const struct {
    const char* name;
    const char* sql;
  } kOperators[] = {
      {"EQ", "="},   {"NE", "<>"},    {"GE", ">="}, {"LE", "<="}, {"LT", "<"},
      {"GT", ">"},   {"AND", "AND"},  {"OR", "OR"}, {"LIKE", "LIKE"}, {nullptr, nullptr},
  };
  if (oper == nullptr) return "";
  for (int i = 0; kOperators[i].name != nullptr; i++) {
    if (WSQL_CaseCompare(oper, kOperators[i].name) == 0) return kOperators[i].sql;
  }
  return "";
}

// Gives a copy of the table with a WRITETIME column added, or null when a step fails. The caller
// owns the copy. It is a copy because the column belongs to history requests only and must not
// appear in the catalog's table, which other requests use.
WSQL_Table* WSQL_Request::CreateHistoricalTable(WSQL_Table* table) {
  if (table == nullptr) return nullptr;
  WSQL_Table* copy = new (std::nothrow) WSQL_Table(*table);
  if (copy == nullptr) return nullptr;
  WSQL_Column* writeTime = new (std::nothrow) WSQL_Column("WRITETIME", "Write_Time", false);
  if (writeTime == nullptr) {
    delete copy;
    return nullptr;
  }
  writeTime->SetType(452);
  // The table takes the column only when the insertion succeeds; after a failure it still belongs
  // to this method and is deleted separately from the copy.
  if (copy->InsertColumn(writeTime) != 0) {
    delete writeTime;
    delete copy;
    return nullptr;
  }
  return copy;
}

const char* WSQL_Request::localTarget() const {
  const WSQL_Anchor* anchor = gAnchor;
  // The hub's own node name is used only when all of these conditions hold; otherwise the general
  // hub target is written. The checks run from left to right, so anchor and localServer are tested
  // before they are read.
  if (anchor != nullptr && (anchor->flags & ANCHOR_HOSTED) != 0 && anchor->localServer != nullptr &&
      (anchor->localServer->capabilities & 0x80000000u) == 0 && hubRef != nullptr &&
      hubRef->getNodeID() != nullptr) {
    return hubRef->getNodeID();
  }
  return kHubTarget;
}

// Null means that no routing is needed: no thrunode was given, or it names the hub this request
// already talks to. The builders treat null differently: SELECT and UPDATE leave the AT clause
// out, INSERT and DELETE name the hub target in it.
const char* WSQL_Request::routingNode(const WSQL_Request_t* req) const {
  const char* node = req->thrunode;
  if (node == nullptr || *node == '\0') return nullptr;
  const char* own = hubRef != nullptr ? hubRef->getNodeID() : nullptr;
  if (own != nullptr && strcmp(own, node) == 0) return nullptr;
  return node;
}

// Sets up a request from a finished statement text. It bypasses InitReq, so no table is looked up,
// no descriptor is taken over and no composition rule is applied.
int WSQL_Request::InitializeAuxReq(const char* sql) {
  auxSql = sql;
  mainSelect = new (std::nothrow) DS_SQLSelect(hubRef, sql);
  return mainSelect != nullptr ? 0 : KSH_NO_ROOM;
}

namespace {

// Whether a statement text only reads: it begins with SELECT (after blanks and parentheses).
bool isQueryText(const char* sql) {
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r' || *sql == '(') sql++;
  // The character after the keyword is checked so that "SELECTED" is not taken for a query, while
  // "(SELECT" and a bare "SELECT" are. sql[6] is read only after six characters matched, so it
  // lies at the terminator at the latest.
  return WSQL_NCaseCompare(sql, "SELECT", 6) == 0 &&
         (sql[6] == '\0' || !isalnum(static_cast<unsigned char>(sql[6])));
}

}  // namespace

int WSQL_Request::InitReq(WSQL_Request_t* req, const char* action) {
  if (req == nullptr) return KSH_BAD_INPUT;
  if (alias == 0) {
    // Not registered (no memory): its completion, which finds requests by alias, could never
    // reach it, and nothing could resume or expire it.
    if (exchange != nullptr) exchange->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_Request::InitReq");
  // The order of these steps is fixed. takeDescriptor sets reqType, to which persistIfAsked adds
  // the async and parameter flags; armCompletion depends on the first and the builders on the
  // second. useTable sets the catalogTable the builders read, and the last two steps need the
  // finished sqlBuffer. The first status other than 0 skips the rest.
  int rc = Recovery_Run(&frame, [&]() -> int {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "req->methods = %#.08X", req->methods);
    WSQL_Table* table = nullptr;
    int status = pickTable(req, &table);
    if (status != 0) return status;
    takeDescriptor(req);
    status = persistIfAsked(req);
    if (status == 0 && (reqType & REQTYPE_ASYNC) != 0) armCompletion();
    if (status == 0) status = useTable(req, table);
    if (status == 0) status = buildStatement(req, action);
    if (status == 0) {
      limitTimeToQueries();
      status = createStatements(req);
    }
    return status;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected creating Client Request: %s",
                 frame.fault);
  }
  Recovery_Drop(&frame);
  return rc;
}

// Leaves *table null and still returns 0 when nothing was found; useTable turns that into the
// "Invalid object name" answer. Only a refused name gives a status here.
int WSQL_Request::pickTable(WSQL_Request_t* req, WSQL_Table** table) {
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  if (catalog == nullptr) return 0;
  const char* name = req->table != nullptr ? req->table : "";
  bool byObject = (req->methods & METHOD_GET) != 0 && (req->elements & ELEMENT_OBJECT) != 0;
  bool view = false;
  *table = catalog->ResolveTable(name, byObject ? WSQL_NAMED_BY_OBJECT : WSQL_NAMED_BY_TABLE,
                                 &view);
  // Tells buildFromClause to write the name from the request in place of the catalog table's own
  // name.
  if (view) req->viewName = 1;
  // A table missing from the catalog is created on the fly only when it was asked for by table
  // name and the request lists its columns. In the other cases it stays unknown.
  if (*table != nullptr || byObject || req->columnCount == 0) return 0;
  // Only a plain name becomes a table of the catalog (it is written into SQL as is).
  if (!isPlainName(name) || strlen(name) > WSQL_TABLE_NAME_MAX) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Table name \"%s\" refused for a dynamic table",
                 name);
    return KSH_NO_ROOM;
  }
  WSQL_Table* dynamic = new WSQL_Table(name, name, "DynamicObject");
  dynamic->setDynamic(true);
  // The catalog takes the table over only when AddTable returns 0. Otherwise the object is still
  // ours to delete, and the table that is already registered is used in its place.
  if (catalog->AddTable(dynamic) == 0) {
    *table = dynamic;
  } else {
    delete dynamic;
    *table = catalog->GetTable(name);  // another request added it meanwhile
  }
  return 0;
}

void WSQL_Request::takeDescriptor(WSQL_Request_t* req) {
  descriptor = req;
  reqType = req->reqType;
  credentials = userid;
  // The sizes are those of this request's own members, so the descriptor's arrays must be at least
  // as long. The bytes are copied as they are and no terminator is added.
  memcpy(userid, req->userid, sizeof userid);
  memcpy(password, req->password, sizeof password);
  memcpy(clientHost, req->clientHost, sizeof clientHost);
}

int WSQL_Request::persistIfAsked(WSQL_Request_t* req) {
  if ((req->elements & ELEMENT_PERSIST) == 0) return 0;
  long cap = 0;
  PersistRefusal refusal = claimPersisted(&cap);
  // Each refusal leaves its reason on the exchange, if there is one, because the status
  // KSH_NO_ROOM is the same for a lack of memory and for a limit that was reached.
  if (refusal == PERSIST_NO_MEMORY) {
    if (exchange != nullptr) exchange->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  if (refusal != PERSIST_OK) {
    const char* holder = refusal == PERSIST_USER      ? "this user already holds"
                         : refusal == PERSIST_ADDRESS ? "this client address already holds"
                                                      : "the gateway already holds";
    const char* setting = refusal == PERSIST_USER      ? "KSH_MAX_PERSISTED"
                          : refusal == PERSIST_ADDRESS ? "KSH_MAX_PERSISTED_PER_ADDRESS"
                                                       : "KSH_MAX_PERSISTED_TOTAL";
    // The precision in %.16s bounds the print, since userid was copied as raw bytes.
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Persistent request of user %.16s refused: %s %s (%ld)", userid, holder, setting,
                 cap);
    if (exchange != nullptr) {
      char message[200];
      snprintf(message, sizeof message,
               "Too many persistent requests: %s %s (%ld); finish or let one expire first.",
               holder, setting, cap);
      exchange->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
    }
    return KSH_NO_ROOM;
  }
  // Set before InitReq tests the flag, so a persistent request gets its completion event armed.
  // The parameter flag makes the SELECT and INSERT builders write a ? marker for each filter or
  // inserted value instead of its text, so it has to be set before they run.
  reqType |= REQTYPE_ASYNC;
  if (req->filterCount > 0 || req->valueCount > 0) reqType |= REQTYPE_VALUE_PARAMETERS;
  return 0;
}

void WSQL_Request::armCompletion() {
  // Two callers can arrive here, InitReq for async requests and limitTimeToQueries for
  // time-limited ones. The guard keeps the event from being initialized a second time while it is
  // in use.
  if (completionLive) return;
  WaitEvent_Initialize(&completion);
  completionLive = true;
  exitRecord.kind = SQL_EXIT_CALLBACK;
  exitRecord.callback = &WSQL_Request::Exit;
  // Hands over the alias number and not the object's address, so the callback has to look the
  // request up and does not depend on a pointer that may have outlived it.
  exitRecord.userParameter = reinterpret_cast<void*>(static_cast<uintptr_t>(alias));
}

int WSQL_Request::useTable(WSQL_Request_t* req, WSQL_Table* table) {
  if (table == nullptr) {
    const char* name = req->table != nullptr ? req->table : "";
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to find table/object %s", name);
    if (exchange != nullptr) {
      exchange->setRequestError(true, "Invalid object name", name, 0, HTTP_STATUS_NOT_FOUND);
    }
    return KSH_NOT_FOUND;
  }
  catalogTable = table;
  if (req->history) {
    WSQL_Table* copy = CreateHistoricalTable(table);
    // From here on catalogTable is this request's own copy, and ownsTable tells it apart from a
    // table that belongs to the catalog.
    if (copy == nullptr) return KSH_NO_ROOM;
    catalogTable = copy;
    ownsTable = 1;
  }
  return 0;
}

int WSQL_Request::buildStatement(WSQL_Request_t* req, const char* action) {
  int status;
  // An action that is null or none of insert, delete and update builds a SELECT. The BUILT flag is
  // set only after the builder succeeded, so it also tells that sqlBuffer holds a statement of
  // that kind.
  const char* act = action != nullptr ? action : "";
  if (WSQL_CaseCompare(act, "insert") == 0) {
    status = buildInsertSQL(req);
    if (status == 0) reqType |= REQTYPE_BUILT_INSERT;
  } else if (WSQL_CaseCompare(act, "delete") == 0) {
    status = buildDeleteSQL(req);
    if (status == 0) reqType |= REQTYPE_BUILT_DELETE;
  } else if (WSQL_CaseCompare(act, "update") == 0) {
    status = buildUpdateSQL(req);
    if (status == 0) reqType |= REQTYPE_BUILT_UPDATE;
  } else {
    status = buildSQL(req);
    if (status == 0) reqType |= REQTYPE_BUILT_SELECT;
  }
  return status;
}

void WSQL_Request::limitTimeToQueries() {
  // Only a client's query is stopped at KSH_MAX_SECONDS: a change the client was told had been
  // cancelled would still be applied afterwards, so changes run to their end.
  clientQuery = isQueryText(sqlBuffer) && exchange != nullptr;
  if (!clientQuery) timeLimited = false;
  // The query runs on this thread as an interruptible statement: the library stops it at the
  // deadline, and terminate and the scout stop it through the completion event, so it takes no
  // round trip through the library's completion threads. A persistent one still completes on
  // them (under the same deadline).
  if (timeLimited && !completionLive) {
    // An async request was armed earlier in InitReq, so its completionLive is already true and
    // keeps it out of this branch.
    syncQuery = true;
    armCompletion();
  }
}

int WSQL_Request::createStatements(WSQL_Request_t* req) {
  mainSelect = new WSQL_RequestSelect(this, hubRef, sqlBuffer);
  parseResults = req->parse;
  if ((reqType & REQTYPE_STATUS_HISTORY) != 0 && req->subSql != nullptr) {
    // The subquery outlives the exchange when the request persists.
    subSqlCopy = WSQL_Strdup(req->subSql, 0);
    if (subSqlCopy == nullptr) return KSH_NO_ROOM;
    auxSelect = new DS_SQLSelect(hubRef, subSqlCopy);
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// SELECT
// ------------------------------------------------------------------------------------------

int WSQL_Request::buildFrom(WSQL_Request_t* req, const char* tableText, bool routed,
                            const char* node, bool history, bool where) {
  // Continues behind the select list. For table T with a predicate to follow, the unrouted form is
  // FROM T WHERE, and the form routed to N1 is FROM T AT ("N1") WHERE. HISTORY() goes between the
  // table or its AT clause and WHERE.
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  sql.put(" FROM ");
  sql.put(tableText);
  if (routed) {
    sql.put(" AT (\"");
    sql.quoted(node);
    sql.format("\") %s %s", history ? "HISTORY()" : "", where ? "WHERE " : "");
  } else {
    sql.format("%s%s ", history ? " HISTORY()" : "", where ? " WHERE" : "");
  }
  (void)req;
  return sql.ok() ? 0 : static_cast<int>(KSH_NO_ROOM);
}

// Routing of an agent query addressed to one target: the target's managing server from the
// node cache, and the refusal of a server known to be offline. A target the hub does not know
// (the cache keeps no entry for it) is routed to itself: the hub then keeps only that name's
// rows, never every system's; so is a server the cache cannot find.
int WSQL_Request::routeAgentTarget(WSQL_Request_t* req) {
  // A thrunode the client gave itself wins over the cache, and without a target there is nothing
  // to look up. In both cases the request stays as it is.
  if (req->target == nullptr || *req->target == '\0' ||
      (req->thrunode != nullptr && *req->thrunode != '\0') || hubRef == nullptr) {
    return 0;
  }
  // Held to the end of the method, because the Node pointers used below belong to the cache.
  std::lock_guard<std::recursive_mutex> cacheGuard(hubRef->getCacheLock());
  Node* node = hubRef->lookupCachedNode(req->target);
  if (node == nullptr) {
    req->thrunode = req->target;
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "target %s unknown to the hub: routed to itself", req->target);
    return 0;
  }
  // A node whose thrunode is not its own name is reached through another one. If target A goes
  // through R, the check moves on to R: thrunode becomes R when R names itself, or H when R in
  // turn goes through H. The online test below then looks at R, not at A.
  if (strcmp(node->getThrunode(), node->getName()) != 0) {
    hubRef->refreshCachedNodeStatus(kAllTav);
    Node* through = hubRef->lookupCachedNode(node->getThrunode());
    if (through == nullptr) {
      req->thrunode = node->getThrunode();
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "thrunode set to %s (not known itself)", req->thrunode);
      return 0;
    }
    node = through;
  }
  if (node != nullptr && node->getThrunode()[0] != '\0') {
    req->thrunode = node->getThrunode();
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "thrunode set to %s", req->thrunode);
  }
  // Only 'N' refuses the request; any other state lets it pass. When the node was replaced above,
  // this is the state of the managing node.
  if (node != nullptr && node->getOnline()[0] == 'N') {
    const char* routing = req->thrunode != nullptr ? req->thrunode : "";
    if (exchange != nullptr) {
      exchange->setRequestError(false, "Managing system not online", routing, 0);
    }
    return KSH_NOT_FOUND;
  }
  return 0;
}

int WSQL_Request::buildAllManaged(WSQL_Request_t* req, const char* tableText, bool history,
                                  bool where) {
  (void)req;
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  sql.put(" FROM ");
  sql.put(tableText);
  if (hubRef != nullptr) {
    std::lock_guard<std::recursive_mutex> cacheGuard(hubRef->getCacheLock());
    // Goes through the members of the *ALL_TAV node and names in the AT clause those that are
    // online and have the table's application. If the node is not cached, has no list or no member
    // qualifies, no AT clause is written at all.
    Node* all = hubRef->lookupCachedNode(kAllTav);
    if (all != nullptr && all->getNodeList() != nullptr) {
      hubRef->refreshCachedNodeStatus(kAllTav);
      char application[WSQL_TABLE_NAME_MAX + 1] = "";
      const char* table = catalogTable->TableName();
      const char* dot = strchr(table, '.');
      // The application is the part of the table name before its first point: "APP1.CPU" gives
      // APP1. With no point, or a part too long for the array, it stays empty and every member is
      // skipped below.
      if (dot != nullptr && static_cast<size_t>(dot - table) < sizeof application) {
        memcpy(application, table, static_cast<size_t>(dot - table));
        application[dot - table] = '\0';
      }
      const char* own = hubRef->getNodeID();
      int written = 0;
      LinkedList* members = all->getNodeList();
      // The entry count is taken once and bounds the loop; a null entry also ends it early.
      uint32_t limit = members->NumEntries();
      LinkedListIter it(members);
      for (uint32_t i = 0; i < limit; i++) {
        Node* member = static_cast<Node*>(it.Next());
        if (member == nullptr) break;
        bool isHub = own != nullptr && strcmp(member->getName(), own) == 0;
        // The hub's own node is taken without looking at its online flag. Any other member must
        // say 'Y', so an unknown state is left out here, whereas routeAgentTarget refuses only
        // 'N'.
        if (!isHub && member->getOnline()[0] != 'Y') {
          Trace_Printf(&traceAnchor, TRACE_DETAIL,
                       "target=*all tav node %s offline=%.1s-excluded from AT for table %s",
                       member->getName(), member->getOnline(), table);
          continue;
        }
        if (application[0] == '\0') {
          Trace_Printf(&traceAnchor, TRACE_DETAIL,
                       "target=*all tav node %s Appl not specified-excluded from AT for table %s",
                       member->getName(), table);
          continue;
        }
        if (member->lookupNodeAppl(application) == nullptr) {
          Trace_Printf(&traceAnchor, TRACE_DETAIL,
                       "target=*all tav node %s Appl %s not available-excluded from AT for table %s",
                       member->getName(), application, table);
          continue;
        }
        // The clause is opened by the first member that qualifies, not before the loop, so that no
        // empty list can appear. Two members give AT ("N1","N2"), and the closing bracket depends
        // on the same counter. The hub itself is written as localTarget() gives it.
        sql.put(written == 0 ? " AT (" : ",");
        sql.put('"');
        sql.quoted(isHub ? localTarget() : member->getName());
        sql.put('"');
        written++;
        Trace_Printf(&traceAnchor, TRACE_DETAIL, "target=*all tav node %s added to AT \"%s\" for table %s",
                     member->getName(), isHub ? localTarget() : member->getName(), table);
      }
      if (written > 0) sql.put(") ");
    }
  }
  sql.format(" %s %s", history ? "HISTORY()" : "", where ? "WHERE " : "");
  return sql.ok() ? 0 : static_cast<int>(KSH_NO_ROOM);
}

int WSQL_Request::buildSQL(WSQL_Request_t* req) {
  if (req->sql != nullptr) return usePrebuiltSQL(req);
  // Needed because SqlText starts at the end of the existing text: without it the new statement
  // would be appended to whatever the buffer held. The four builders below each add their part,
  // and the first failure stops the chain.
  sqlBuffer[0] = '\0';
  int rc = buildSelectList(req);
  if (rc == 0) rc = buildFromClause(req);
  if (rc == 0) rc = buildParmaPredicates(req);
  if (rc == 0) rc = buildFilterPredicates(req);
  if (rc == 0) Trace_Printf(&traceAnchor, TRACE_DETAIL, "Using SQL: %s", sqlBuffer);
  return rc;
}

int WSQL_Request::usePrebuiltSQL(WSQL_Request_t* req) {
  size_t length = strlen(req->sql);
  // The longest text accepted is one less than the buffer size, which leaves room for the
  // terminator that the copy below takes along. The text is used verbatim; no select list, routing
  // or predicate is added to it.
  if (length > WSQL_SQL_BUFFER_SIZE - 1) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Error: Pre-built SQL length (%zu chars) exceeds maximum of %d", length,
                 WSQL_SQL_BUFFER_SIZE);
    return KSH_NO_ROOM;
  }
  memcpy(sqlBuffer, req->sql, length + 1);
  catalogTable->setDynamic(true);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Using pre-built SQL: %s", sqlBuffer);
  return 0;
}

int WSQL_Request::buildSelectList(WSQL_Request_t* req) {
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  sql.put("SELECT ");
  int names = 0;
  // Without a column list the request gets every column of the table that is not hidden, in
  // catalog order.
  if (req->columnCount == 0) {
    LinkedListIter it(catalogTable->Columns());
    while (void* value = it.Next()) {
      WSQL_Column* column = static_cast<WSQL_Column*>(value);
      if (column->Hidden()) continue;
      if (names++ > 0) sql.put(',');
      sql.put(column->ColName());
    }
  } else {
    for (uint32_t i = 0; i < req->columnCount && i < WSQL_MAX_COLUMNS; i++) {
      const char* entry = req->columns[i];
      // In this mode the entries are attribute names and are translated to column names. One that
      // the table does not have is left out with a trace line and the rest still go into the
      // SELECT; in the other mode a name that is neither in the catalog nor plain fails the build.
      if (req->attributeMode == 1) {
        WSQL_Column* column = entry != nullptr ? catalogTable->GetAttr(entry) : nullptr;
        if (column == nullptr) {
          Trace_Printf(&traceAnchor, TRACE_DETAIL,
                       "attribute '%s' not found excluded from select for table '%s'",
                       entry != nullptr ? entry : "", catalogTable->TableName());
          continue;
        }
        if (names++ > 0) sql.put(',');
        sql.put(column->ColName());
      } else {
        if (names++ > 0) sql.put(',');
        columnName(&sql, catalogTable, entry);
      }
    }
  }
  if (!sql.ok()) return KSH_NO_ROOM;
  if (names == 0 && exchange != nullptr) {
    exchange->setRequestError(true, "No valid attributes found for object",
                              catalogTable->ObjectName(), 0);
  }
  return 0;
}

int WSQL_Request::buildFromClause(WSQL_Request_t* req) {
  const char* tableText = catalogTable->TableName();
  if (req->viewName) {
    // The view form is written as the client gave it.
    if (!isPlainName(req->table)) return KSH_NO_ROOM;
    tableText = req->table;
  }
  // WHERE is written together with the FROM clause, before any predicate exists. The two predicate
  // builders that follow rely on it and begin without a WHERE of their own, so this count must
  // cover exactly what they write.
  bool where = req->parmaCount + req->filterCount >= 1;
  bool history = req->history != 0;
  bool hubTable = hasPrefix(catalogTable->TableName(), kHubSchema);
  if (!hubTable && (reqType & REQTYPE_ALL_MANAGED) != 0) {
    return buildAllManaged(req, tableText, history, where);
  }
  if (!hubTable) {
    // Has to run before routingNode, which reads the thrunode that this call may fill in. Hub
    // tables skip the lookup, but a thrunode given in the request still routes them.
    int rc = routeAgentTarget(req);
    if (rc != 0) return rc;
  }
  const char* node = routingNode(req);
  return buildFrom(req, tableText, node != nullptr, node, history, where);
}

int WSQL_Request::buildParmaPredicates(WSQL_Request_t* req) {
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  // Name NODE with value abc gives SYSTEM.PARMA("NODE", "abc", 3), and later ones are joined with
  // AND. The number is the length of the value before its quotes are doubled: a"b is written a""b
  // but counted as 3.
  for (int i = 0; i < req->parmaCount && i < WSQL_MAX_PARMA; i++) {
    const WSQL_Parma_t& parma = req->parma[i];
    const char* value = parma.value != nullptr ? parma.value : "";
    sql.format("%s SYSTEM.PARMA(\"", i == 0 ? "" : " AND");
    sql.quoted(parma.name);
    sql.put("\", \"");
    sql.quoted(value);
    sql.format("\", %d)", static_cast<int>(strlen(value)));
    if (!sql.ok()) return KSH_NO_ROOM;
  }
  return 0;
}

int WSQL_Request::buildFilterPredicates(WSQL_Request_t* req) {
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  // An action request that lists its columns quotes the values of more types (filterValue).
  bool textValues = (req->methods & METHOD_ACTION) != 0 && req->columnCount > 0;
  for (int i = 0; i < req->filterCount && i < WSQL_MAX_FILTERS; i++) {
    WSQL_Filter_t& filter = req->filters[i];
    WSQL_Column* column = nullptr;
    // Comes before the name is written, because it may replace filter.name with the column name of
    // an attribute. On success column is not null, so its type can be read below.
    int rc = filterColumn(req, &filter, &column);
    if (rc != 0) return rc;
    // Joins the first filter to the PARMA predicates when there are any; the filters after it
    // bring their own AND.
    if (req->parmaCount > 0 && i == 0) sql.put(" AND ");
    sql.format("%s ", i == 0 ? "" : " AND");
    columnName(&sql, catalogTable, filter.name != nullptr ? filter.name : "");
    sql.format(" %s ", filterOper(filter.oper));
    if ((reqType & REQTYPE_VALUE_PARAMETERS) != 0) {
      sql.put('?');
    } else {
      filterValue(&sql, column->GetType(), filter.value, textValues);
    }
    if (!sql.ok()) return KSH_NO_ROOM;
  }
  return 0;
}

int WSQL_Request::filterColumn(WSQL_Request_t* req, WSQL_Filter_t* filter,
                               WSQL_Column** found) {
  const char* fname = filter->name != nullptr ? filter->name : "";
  WSQL_Column* column = nullptr;
  // The translation is stored in the descriptor itself: the name becomes the column name and the
  // mark is cleared, so a later pass does not look it up as an attribute again. If no attribute
  // matches, the name is tried as a column name below.
  if (filter->isAfilter) {
    column = catalogTable->GetAttr(fname);
    if (column != nullptr) {
      filter->name = column->ColName();
      fname = filter->name;
      filter->isAfilter = 0;
    }
  }
  if (column == nullptr) column = catalogTable->GetColumn(fname);
  if (column == nullptr) {
    if (req->columnCount > 0) {
      // Without a catalog type there is no telling how the value must be written.
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Filter column %s not found in atr files.", fname);
      if (exchange != nullptr) {
        exchange->setRequestError(true, "Filter column not found", fname, 0);
      }
      return KSH_BAD_INPUT;
    }
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Warning: Filter column %s not found in atr files.",
                 fname);
    // A request without a column list may filter on a column the catalog lacks. The name is
    // checked because the new column makes it a catalog name, which columnName writes without a
    // further check. The column gets type 452, so its value goes between quotes.
    if (!isPlainName(fname) || strlen(fname) > WSQL_COLUMN_NAME_MAX) return KSH_NO_ROOM;
    WSQL_Column* added = new WSQL_Column(fname, fname, false);
    added->SetType(452);
    // Only a successful append hands the column over to the table; after a failure it must be
    // deleted here.
    if (catalogTable->AppendColumn(added) != 0) {
      delete added;
      return KSH_NO_ROOM;
    }
    column = added;
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "Dynamically added column %s to table %s : type %d",
                 fname, catalogTable->TableName(), 452);
  }
  *found = column;
  return 0;
}

// ------------------------------------------------------------------------------------------
// INSERT, UPDATE, DELETE
// ------------------------------------------------------------------------------------------

int WSQL_Request::buildInsertSQL(WSQL_Request_t* req) {
  // The pairs to insert come from columns and values when the request has values, otherwise from
  // its filters, read as name and value with their operators ignored. With neither there is
  // nothing to insert and the build ends. The count is capped at the size of the array it reads.
  int count = 0;
  bool fromValues = req->valueCount > 0;
  if (fromValues) {
    count = req->valueCount < WSQL_MAX_COLUMNS ? req->valueCount : WSQL_MAX_COLUMNS;
  } else if (req->filterCount > 0) {
    count = req->filterCount < WSQL_MAX_FILTERS ? req->filterCount : WSQL_MAX_FILTERS;
  } else {
    return KSH_NOT_FOUND;
  }
  auto nameOf = [&](int i) -> const char* {
    return fromValues ? req->columns[i] : req->filters[i].name;
  };
  auto valueOf = [&](int i) -> const char* {
    const char* v = fromValues ? req->values[i] : req->filters[i].value;
    return v != nullptr ? v : "";
  };
  sqlBuffer[0] = '\0';
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  // The AT clause is always present in an INSERT: without a routing node it names the hub target.
  // Column A with number 5 and column B with text x give VALUES( 5 , "x" ) apart from the extra
  // blanks.
  const char* node = routingNode(req);
  sql.put("INSERT INTO ");
  tableName(&sql, req->table);
  sql.put(" AT (\"");
  sql.quoted(node != nullptr ? node : kHubTarget);
  sql.put("\") (");
  for (int i = 0; i < count; i++) {
    sql.put(i == 0 ? ' ' : ',');
    columnName(&sql, catalogTable, nameOf(i));
    if (!sql.ok()) return KSH_NO_ROOM;
  }
  sql.put(") VALUES(");
  for (int i = 0; i < count; i++) {
    char separator = i + 1 < count ? ',' : ' ';
    // The markers stand in the order of the column list, so the values have to be supplied in that
    // same order.
    if ((reqType & REQTYPE_VALUE_PARAMETERS) != 0) {
      sql.format(" ?%c", separator);
      continue;
    }
    WSQL_Column* column = nullptr;
    int type = columnType(catalogTable, nameOf(i), &column);
    // An unknown column does not stop the INSERT: its type is 0, so its value is written as quoted
    // text. For hub tables this passes without a trace line.
    if (column == nullptr && !hasPrefix(catalogTable->TableName(), kHubSchema)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "Table %s Column %d: %p %s not found.  using default datatype.",
                   catalogTable->TableName(), i, static_cast<void*>(column),
                   nameOf(i) != nullptr ? nameOf(i) : "");
    }
    classedValue(&sql, classOf(type), valueOf(i));
    sql.put(separator);
    if (!sql.ok()) return KSH_NO_ROOM;
  }
  sql.put(")");
  if (!sql.ok()) return KSH_NO_ROOM;
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Using SQL: %s", sqlBuffer);
  return 0;
}

int WSQL_Request::buildUpdateSQL(WSQL_Request_t* req) {
  if (req->valueCount < 1) {
    // The request is at fault, not the gateway.
    if (exchange != nullptr) {
      exchange->setRequestError(true, "No values to update: an update sets at least one column.",
                                nullptr, 0);
    }
    return KSH_NOT_FOUND;
  }
  int count = req->valueCount < WSQL_MAX_COLUMNS ? req->valueCount : WSQL_MAX_COLUMNS;
  sqlBuffer[0] = '\0';
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  sql.put("UPDATE ");
  tableName(&sql, req->table);
  sql.put(' ');
  const char* node = routingNode(req);
  // Unlike INSERT and DELETE, an UPDATE with no routing node has no AT clause.
  if (node != nullptr) {
    sql.put("AT (\"");
    sql.quoted(node);
    sql.put("\") ");
  }
  sql.put("SET ");
  for (int i = 0; i < count; i++) {
    const char* name = req->columns[i];
    WSQL_Column* column = nullptr;
    int type = columnType(catalogTable, name, &column);
    // Only traced: the value is then written as quoted text, and columnName still requires the
    // name to be a plain one.
    if (column == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Table %s Column %s not found.  using default datatype.",
                   catalogTable->TableName(), name != nullptr ? name : "");
    }
    columnName(&sql, catalogTable, name);
    sql.put(" = ");
    classedValue(&sql, classOf(type), req->values[i] != nullptr ? req->values[i] : "");
    sql.put(i + 1 < count ? ',' : ' ');
    if (!sql.ok()) return KSH_NO_ROOM;
  }
  int filters = req->filterCount < WSQL_MAX_FILTERS ? req->filterCount : WSQL_MAX_FILTERS;
  // Without filters no WHERE is written and the UPDATE applies to every row of the table. Filter
  // values follow the same classes as the values being set, so a numeric column needs a numeric
  // literal here too.
  if (filters > 0) {
    sql.put("WHERE ");
    for (int i = 0; i < filters; i++) {
      const WSQL_Filter_t& filter = req->filters[i];
      WSQL_Column* column = nullptr;
      int type = columnType(catalogTable, filter.name, &column);
      if (column == nullptr) {
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Table %s Column %s not found.  using default datatype.",
                     catalogTable->TableName(), filter.name != nullptr ? filter.name : "");
      }
      columnName(&sql, catalogTable, filter.name);
      sql.format(" %s ", filterOper(filter.oper));
      classedValue(&sql, classOf(type), filter.value != nullptr ? filter.value : "");
      sql.format(" %s", i + 1 < filters ? "AND " : "");
      if (!sql.ok()) return KSH_NO_ROOM;
    }
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Using SQL: %s", sqlBuffer);
  return 0;
}

int WSQL_Request::buildDeleteSQL(WSQL_Request_t* req) {
  // With no filters the statement has no WHERE and covers every row. One filter on A gives DELETE
  // FROM T AT ("*HUB") WHERE A = "5" when no node is routed to.
  int filters = req->filterCount < WSQL_MAX_FILTERS ? req->filterCount : WSQL_MAX_FILTERS;
  sqlBuffer[0] = '\0';
  SqlText sql(sqlBuffer, sizeof sqlBuffer);
  const char* node = routingNode(req);
  sql.put("DELETE FROM ");
  tableName(&sql, req->table);
  sql.put(" AT (\"");
  sql.quoted(node != nullptr ? node : kHubTarget);
  sql.format("\") %s", filters > 0 ? "WHERE " : "");
  for (int i = 0; i < filters; i++) {
    const WSQL_Filter_t& filter = req->filters[i];
    sql.put(i == 0 ? "" : " AND ");
    sql.put(' ');
    columnName(&sql, catalogTable, filter.name);
    // The quotes are written whatever the column's type is, so the catalog is not asked for it
    // here, unlike in buildUpdateSQL. A null value becomes an empty text between them.
    sql.format(" %s \"", filterOper(filter.oper));
    sql.quoted(filter.value != nullptr ? filter.value : "");
    sql.put('"');
    if (!sql.ok()) return KSH_NO_ROOM;
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Using SQL: %s", sqlBuffer);
  return 0;
}
