// Execution of a translated plan on a hub connection: binding the parameters (marker values
// and the statement's literals), evaluating queries into packed rows, applying changes, and the
// hub's behaviours (current status, distribution start and stop, the take-action log).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/base/base.h"
#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

// Runs one translated plan against a hub. Execute takes a plan with its marker values and picks a
// path by plan kind, while ExecuteQuery runs a plan's SQL on a pooled reader connection instead of
// the hub's main one. Both paths bind through BindAll, which evaluates the parameters and checks
// stored values, and rows reach the caller through Query in a packed byte layout. Changes that
// need several statements run inside a Transaction, whose destructor undoes the work on an early
// return. Results travel as int statuses where 0 is success, so most steps are guarded by a test
// that the previous one succeeded.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlexec");

namespace hubsql {

namespace {

// Gives the value of one parameter, from the caller's markers or from the literal kept in the
// plan. A marker index outside the supplied list yields a default Value instead of reading past
// the vector. The transforms apply to text alone, so numbers pass through unchanged.
Value Eval(const Flavour& f, const ParamSource& p, const std::vector<Value>& markers) {
  Value v = p.marker ? (p.markerIndex >= 0 && static_cast<size_t>(p.markerIndex) < markers.size()
                            ? markers[p.markerIndex] : Value())
                     : p.constant;
  if (v.kind != Value::TEXT) return v;
  switch (p.transform) {
    case Transform::TRIM_FIXED: v.s = TrimRight(v.s); break;
    case Transform::LIKE_PATTERN: v.s = f.Pattern(v.s); break;
    case Transform::LIKE_PATTERN_FIXED: v.s = f.Pattern(TrimRight(v.s)); break;
    case Transform::NONE: break;
  }
  return v;
}

int Bind(BackendStatement* stmt, int index, const Value& v) {
  switch (v.kind) {
    case Value::INT: return stmt->BindInt(index, v.i);
    case Value::REAL: return stmt->BindReal(index, v.d);
    case Value::TEXT: return stmt->BindText(index, v.s.data(), v.s.size());
    default: return stmt->BindNull(index);
  }
}

// Binds every parameter, a target set's its resolved value (`sets`, ResolveTargetSets); values
// stored into a column are checked first, so that a value that does not fit stores nothing.
int BindAll(HubDb* hub, const Plan& plan, BackendStatement* stmt, const std::vector<Value>& markers,
            const std::vector<Value>& sets) {
  stmt->Reset();
  for (size_t i = 0; i < plan.params.size(); i++) {
    const ParamSource& p = plan.params[i];
    Value v = p.targetSet < 0 ? Eval(hub->SqlFlavour(), p, markers)
              : static_cast<size_t>(p.targetSet) < sets.size() ? sets[p.targetSet] : Value();
    int status = p.target.checked ? FitValue(p.target, &v) : 0;
    if (status == 0) status = Bind(stmt, static_cast<int>(i + 1), v);
    if (status) return status;
  }
  return 0;
}

// An integer written as text: optional blanks and sign, decimal digits or 0x and hexadecimal
// digits, optional blanks; nothing else.
bool ParseInteger(const std::string& text, int64_t* out) {
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') i++;
  while (n > i && text[n - 1] == ' ') n--;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // At least one character must follow the prefix. A bare '0x' stays in base 10 and is refused at
  // the 'x'.
  if (n - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Reached with no digits left for empty text, blanks or a lone sign, none of which is a number.
  if (i == n) return false;
  uint64_t value = 0;
  for (; i < n; i++) {
    int digit;
    char c = text[i];
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently and a
    // wrapped value could pass the range check below.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // The magnitude has to fit int64_t before the sign is applied, so neither the cast nor the
  // negation can overflow.
  if (value > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

const char* TypeName(int16_t sqlType) {
  switch (sqlType) {
    case SQL_TYPE_INTEGER: return "INTEGER";
    case SQL_TYPE_SMALLINT: return "SMALLINT";
    case SQL_TYPE_CHAR: return "CHAR";
    case SQL_TYPE_NCHAR: return "NCHAR";
    case SQL_TYPE_NVARCHAR: return "NVARCHAR";
    default: return "VARCHAR";
  }
}

// The value as shown in a message: at most 40 bytes.
std::string Shown(const std::string& text) {
  return text.size() <= 40 ? text : text.substr(0, 40) + "...";
}

// Runs a statement that returns no rows to its end.
int StepDone(BackendStatement* stmt, const char* what) {
  // Starts as true so that the first Step runs. The statement is reset after a failure too, which
  // leaves it ready for another run.
  bool row = true;
  int status = 0;
  while (row && (status = stmt->Step(&row, what)) == 0) {
  }
  stmt->Reset();
  return status;
}

// Runs a change to its end; the row ids it returns (a change that keeps history returns them)
// are added to *rowids.
int StepChange(BackendStatement* stmt, const char* what, std::vector<int64_t>* rowids) {
  bool row = true;
  int status = 0;
  while ((status = stmt->Step(&row, what)) == 0 && row)
    if (stmt->ColumnCount() > 0) rowids->push_back(stmt->Int(0));
  stmt->Reset();
  return status;
}

// A statement of the engine itself, prepared, bound with the values and run; the row ids it
// returns go to *rowids (when not null).
int RunSql(HubDb* hub, const std::string& sql, const std::vector<Value>& values, const char* what,
           std::vector<int64_t>* rowids = nullptr) {
  BackendStatement* stmt = nullptr;
  int status = hub->WriterStatement(sql, what, &stmt);
  for (size_t i = 0; i < values.size() && status == 0; i++)
    status = Bind(stmt, static_cast<int>(i + 1), values[i]);
  std::vector<int64_t> ignored;
  if (status == 0) status = StepChange(stmt, what, rowids ? rowids : &ignored);
  return status;
}

// Appends the written rows to their table's history rows (historySql of the plan).
int AppendHistory(HubDb* hub, const std::string& sql, const std::vector<int64_t>& rowids) {
  if (sql.empty() || rowids.empty()) return 0;
  BackendStatement* stmt = nullptr;
  int status = hub->WriterStatement(sql, "keeping history rows", &stmt);
  const Value writeTime = Value::Text(HubTimestamp());
  for (size_t i = 0; status == 0 && i < rowids.size(); i++) {
    stmt->Reset();
    status = Bind(stmt, 1, writeTime);
    if (status == 0) status = Bind(stmt, 2, Value::Int(rowids[i]));
    if (status == 0) status = StepDone(stmt, "keeping history rows");
  }
  return status;
}

// Explicit transaction for changes made of several statements; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Backend* db) : db_(db) {}
  ~Transaction() {
    if (open_) db_->Rollback();
  }
  int Begin() {
    int status = db_->Begin();
    open_ = status == 0;
    return status;
  }
  int Commit() {
    int status = db_->Commit();
    if (status == 0) open_ = false;
    return status;
  }

 private:
  Backend* db_;
  bool open_ = false;
};

// Length of text cut to at most `capacity` bytes without splitting a UTF-8 character.
size_t CutLength(const unsigned char* text, size_t length, size_t capacity) {
  // Text that fits is returned whole, so below this line text[capacity] is a valid byte to
  // inspect. For the bytes 61 62 C3 A9 and capacity 3, text[3] is the continuation byte A9, so n
  // steps back to 2; C3 starts a character, and the cut keeps 2 bytes instead of half a character.
  if (length <= capacity) return length;
  // A UTF-8 character has at most three continuation bytes; other text is cut where it is.
  size_t n = capacity;
  while (n > 0 && capacity - n < 3 && (text[n] & 0xC0) == 0x80) n--;
  // Still on a continuation byte after stepping back means the text is not UTF-8, so it is cut at
  // the full capacity.
  return (text[n] & 0xC0) == 0x80 ? capacity : n;
}

// Most bytes one row of the plan's columns takes in a RowSet.
size_t MaxRowBytes(const Plan& plan) {
  size_t bytes = 0;
  // The 3 is the fixed head of every value: one byte for the NULL flag and two for the length.
  // Query and TakeAction reserve this much before writing, and PutValue does no bounds check of
  // its own.
  for (const OutputColumn& col : plan.outputs) bytes += 3 + static_cast<size_t>(col.capacity);
  return bytes;
}

// Writes one value at w (room for 3 + capacity bytes); returns the position after it.
char* PutValue(char* w, const OutputColumn& col, bool isNull, int64_t number,
               const unsigned char* text, size_t length) {
  // Each value is a flag byte (1 for NULL), a two-byte length in the machine's byte order, then
  // the data. NULL has length 0 and no data. A SMALLINT of 7 takes 5 bytes: flag 0, length 2 and
  // the two bytes of the number. The memcpy calls are needed because the fields are not aligned.
  if (isNull) {
    w[0] = 1;
    w[1] = w[2] = 0;
    return w + 3;
  }
  w[0] = 0;
  if (col.sqlType == SQL_TYPE_INTEGER || col.sqlType == SQL_TYPE_SMALLINT) {
    uint16_t n = col.sqlType == SQL_TYPE_INTEGER ? 4 : 2;
    memcpy(w + 1, &n, 2);
    if (n == 4) {
      int32_t v = static_cast<int32_t>(number);
      memcpy(w + 3, &v, 4);
    } else {
      int16_t v = static_cast<int16_t>(number);
      memcpy(w + 3, &v, 2);
    }
    return w + 3 + n;
  }
  uint16_t n = static_cast<uint16_t>(CutLength(text, length, static_cast<size_t>(col.capacity)));
  memcpy(w + 1, &n, 2);
  if (n) memcpy(w + 3, text, n);
  return w + 3 + n;
}

// Most bytes the rows of one result may hold (ORVANE_SQL_MAX_RESULT_MB, MB from 1 to 1048576),
// read at every evaluation so that a change takes effect at once.
size_t MaxResultBytes() {
  long mb = Base_GetEnvRange("ORVANE_SQL_MAX_RESULT_MB", 256, 1, 1024 * 1024);
  return static_cast<size_t>(mb) * 1024 * 1024;
}

// Steps the statement into rows. With `batch` non-zero it stops once the rows hold that many
// bytes, leaving the statement where it is and *more true, so that a large result is read a
// batch at a time (ContinueQuery) instead of whole; `earlier` counts the bytes of the batches
// before, which the bound on one result includes.
int Query(const Plan& plan, BackendStatement* stmt, RowSet* rows, size_t batch = 0,
          bool* more = nullptr, size_t earlier = 0) {
  if (more) *more = false;
  const int columns = static_cast<int>(plan.outputs.size());
  const size_t maxRow = MaxRowBytes(plan);
  const size_t limit = MaxResultBytes();
  bool row = true;
  int status = 0;
  while ((status = stmt->Step(&row, "reading rows")) == 0 && row) {
    char* const start = rows->Reserve(maxRow, limit);
    char* w = start;
    for (int j = 0; j < columns; j++) {
      const OutputColumn& col = plan.outputs[j];
      if (col.sqlType == SQL_TYPE_INTEGER || col.sqlType == SQL_TYPE_SMALLINT) {
        int64_t n = stmt->Int(j);
        // Only a zero can stand for NULL; ask for the kind then.
        bool isNull = n == 0 && stmt->Kind(j) == ColumnKind::NUL;
        w = PutValue(w, col, isNull, n, nullptr, 0);
      } else {
        size_t length = 0;
        const unsigned char* text = stmt->Text(j, &length);
        w = text ? PutValue(w, col, false, 0, text, length) : PutValue(w, col, true, 0, nullptr, 0);
      }
    }
    if (earlier + rows->Size() + static_cast<size_t>(w - start) > limit) {
      status = Fail(SQL_NO_MEMORY,
                    "the result of the query holds more than the %zu MB one result may hold after %zu rows "
                    "(ORVANE_SQL_MAX_RESULT_MB); select fewer columns or rows",
                    limit / (1024 * 1024), rows->rows);
      break;
    }
    rows->Commit(static_cast<size_t>(w - start));
    rows->rows++;
    if (batch != 0 && rows->Size() >= batch) {
      *more = true;
      return 0;
    }
  }
  stmt->Reset();
  if (status) rows->Release();
  return status;
}

int StatusInsert(HubDb* hub, Backend* db, const Plan& plan, BackendStatement* stmt, long* changed) {
  Transaction tx(db);
  int status = tx.Begin();
  std::vector<int64_t> inserted, current;
  if (status == 0) status = StepChange(stmt, "inserting a status row", &inserted);
  if (status) return status;
  std::vector<Value> rowid{Value::Int(db->LastInsertId())};
  status = AppendHistory(hub, plan.historySql, inserted);
  if (status == 0) status = RunSql(hub, plan.statusUpdateSql, rowid, "updating the current status", &current);
  if (status == 0 && db->Changes() == 0) {
    current.clear();
    status = RunSql(hub, plan.statusInsertSql, rowid, "inserting the current status");
    if (status == 0) current.push_back(db->LastInsertId());
  }
  if (status == 0) status = AppendHistory(hub, plan.currentHistorySql, current);
  if (status == 0 && !plan.statusIndexReplaceSql.empty())
    status = RunSql(hub, plan.statusIndexReplaceSql, rowid, "replacing the event in the status index");
  if (status == 0 && !plan.statusIndexSql.empty())
    status = RunSql(hub, plan.statusIndexSql, rowid, "indexing the status row");
  if (status == 0) status = tx.Commit();
  if (status == 0) *changed = 1;
  return status;
}

int DistributionInsert(HubDb* hub, Backend* db, const Plan& plan, BackendStatement* stmt,
                       const std::vector<Value>& markers, long* changed) {
  const Flavour& f = hub->SqlFlavour();
  std::string operation = Upper(TrimRight(Eval(f, plan.params[plan.operationParam], markers).AsText()));
  std::vector<int64_t> inserted;
  if (operation != "R" && operation != "T") {
    Transaction tx(db);
    int status = tx.Begin();
    if (status == 0) status = StepChange(stmt, "inserting a row", &inserted);
    if (status == 0) *changed = db->Changes();
    if (status == 0) status = AppendHistory(hub, plan.historySql, inserted);
    if (status == 0) status = tx.Commit();
    return status;
  }
  std::vector<Value> key;
  for (int index : plan.keyParams) key.push_back(Eval(f, plan.params[index], markers));
  Transaction tx(db);
  int status = tx.Begin();
  if (status == 0) status = RunSql(hub, plan.distributionDeleteSql, key, "stopping a distribution");
  long removed = status == 0 ? db->Changes() : 0;
  if (status == 0 && operation == "R") status = StepChange(stmt, "starting a distribution", &inserted);
  if (status == 0) status = AppendHistory(hub, plan.historySql, inserted);
  if (status == 0) status = tx.Commit();
  if (status == 0) {
    *changed = operation == "R" ? 1 : removed;
    Trace_Printf(&traceAnchor, TRACE_STATE, "distribution %s on hub %s",
                 operation == "R" ? "started" : "stopped", hub->file.c_str());
  }
  return status;
}

// Records the command in HUB_ACTIONLOG without running it, then answers with a single row built
// from the statement's own parameters. The log entry comes first, so a command that could not be
// recorded gets no answer row.
int TakeAction(HubDb* hub, const Plan& plan, const std::vector<Value>& markers,
               const std::string& userId, RowSet* rows) {
  const Flavour& f = hub->SqlFlavour();
  std::string command = Eval(f, plan.params[plan.commandParam], markers).AsText();
  std::string requester =
      plan.userParam >= 0 ? TrimRight(Eval(f, plan.params[plan.userParam], markers).AsText()) : "";
  // The order of these values must match the column list of the INSERT below. The userId passed by
  // the caller takes precedence over the user named in the statement, which is used when userId is
  // empty.
  std::vector<Value> log{Value::Text(HubTimestamp()), Value::Text(plan.actionTable),
                         Value::Text(plan.actionTarget), Value::Text(command),
                         Value::Text(userId.empty() ? requester : userId)};
  std::string sql = "INSERT INTO HUB_ACTIONLOG (WRITETIME, TABLENAME, TARGET, COMMAND, USERID) VALUES (";
  for (int i = 1; i <= 5; i++) sql += (i > 1 ? ", " : "") + f.Placeholder(i);
  int status = RunSql(hub, sql + ")", log, "recording a take-action command");
  if (status) return status;
  Trace_Printf(&traceAnchor, TRACE_STATE, "take-action command for %s at %s recorded, not run",
               plan.actionTable.c_str(), plan.actionTarget.c_str());
  char* const start = rows->Reserve(MaxRowBytes(plan));
  char* w = start;
  for (size_t j = 0; j < plan.outputs.size(); j++) {
    const OutputColumn& col = plan.outputs[j];
    // A negative entry marks an output column with no matching parameter. It is answered as empty
    // text, or as 0 in a numeric column, and not as NULL.
    Value v = plan.answerParams[j] >= 0 ? Eval(f, plan.params[plan.answerParams[j]], markers) : Value();
    if (v.kind == Value::NUL) v = Value::Text("");
    if (col.sqlType == SQL_TYPE_INTEGER || col.sqlType == SQL_TYPE_SMALLINT) {
      int64_t n = v.kind == Value::INT ? v.i : v.kind == Value::REAL ? static_cast<int64_t>(v.d)
                                                                     : strtoll(v.s.c_str(), nullptr, 0);
      w = PutValue(w, col, false, n, nullptr, 0);
    } else {
      std::string text = v.AsText();
      w = PutValue(w, col, false, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  rows->Commit(static_cast<size_t>(w - start));
  rows->rows = 1;
  return 0;
}

}  // namespace

// Checks a value against its column and rewrites it in the column's own type; on failure *value
// stays as it was. Whole numbers may arrive as integer, real or text: 3.0 becomes 3 and 3.5 is
// refused, and 40000 is refused for a SMALLINT, whose upper bound is 32767. NULL passes unchecked
// here.
int FitValue(const ValueTarget& target, Value* value) {
  const char* type = TypeName(target.sqlType);
  if (value->kind == Value::NUL) return 0;
  if (target.sqlType == SQL_TYPE_INTEGER || target.sqlType == SQL_TYPE_SMALLINT) {
    const int64_t low = target.sqlType == SQL_TYPE_INTEGER ? INT32_MIN : INT16_MIN;
    const int64_t high = target.sqlType == SQL_TYPE_INTEGER ? INT32_MAX : INT16_MAX;
    int64_t n = 0;
    // For reals the range is tested before the cast, because converting a double beyond int64_t is
    // undefined behaviour in C++.
    bool integer = true;
    if (value->kind == Value::INT) {
      n = value->i;
    } else if (value->kind == Value::REAL) {
      // A number with a fraction, or beyond any column's range, is no whole number here.
      integer = value->d >= -9.2e18 && value->d <= 9.2e18 &&
                value->d == static_cast<double>(static_cast<int64_t>(value->d));
      if (integer) n = static_cast<int64_t>(value->d);
    } else {
      integer = ParseInteger(value->s, &n);
    }
    if (!integer)
      return Fail(SQL_BAD_VALUE, "value '%s' is not a whole number: column %s is %s",
                  Shown(value->AsText()).c_str(), target.column.c_str(), type);
    if (n < low || n > high)
      return Fail(SQL_BAD_VALUE, "value %lld does not fit column %s (%s, %lld to %lld)",
                  static_cast<long long>(n), target.column.c_str(), type, static_cast<long long>(low),
                  static_cast<long long>(high));
    *value = Value::Int(n);
    return 0;
  }
  std::string text = value->AsText();
  // Trailing blanks do not count for fixed-width types, so 'AB  ' fits CHAR(2), while in a VARCHAR
  // they are kept and counted. The length compared is in bytes, so an accented letter in UTF-8
  // takes two or more.
  if (target.sqlType == SQL_TYPE_CHAR || target.sqlType == SQL_TYPE_NCHAR) text = TrimRight(text);
  if (text.size() > static_cast<size_t>(target.capacity))
    return Fail(SQL_BAD_VALUE, "value '%s' of %zu bytes does not fit column %s (%s(%d))",
                Shown(text).c_str(), text.size(), target.column.c_str(), type, target.capacity);
  *value = Value::Text(std::move(text));
  return 0;
}

// Sixteen digits of local time: a century digit (0 for the 1900s, 1 for the 2000s), then year,
// month, day, hour, minute, second and a fixed 000. For 5 March 2024 at 14:07:09, tm_year is 124,
// which gives 1 and 24, and the result is 1240305140709000.
std::string HubTimestamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%1d%02d%02d%02d%02d%02d%02d%.03s", (local.tm_year / 100) % 10,
           local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, "000");
  return buffer;
}

namespace {

// The status of a query stopped before a step of it ran (recorded).
int NotRun(HubDb* hub, const QueryStop* stop) {
  return Fail(SQL_CANCELLED, "the query on hub database %s was stopped before it ran: %s",
              hub->file.c_str(), stop->Why());
}

}  // namespace

int ExecuteQuery(HubDb* hub, const Plan& plan, const std::vector<Value>& markers, RowSet* rows,
                 QueryCursor* cursor, QueryStop* stop) {
  rows->Clear();
  if (cursor) EndQuery(cursor);
  if (stop && stop->Stopped()) return NotRun(hub, stop);
  std::unique_ptr<Reader> reader;
  int status = hub->TakeReader(&reader);
  if (status) return status;
  Backend* db = reader->db.get();
  reader->Follow(plan.schema);
  BackendStatement* ran = nullptr;
  bool more = false;
  {
    QueryStop::Step step(stop, db);
    StatementPtr& stmt = reader->statements[plan.sql];
    if (!stmt) status = db->Prepare(plan.sql, "preparing a query", &stmt);
    ran = stmt.get();
    std::vector<Value> sets;
    if (status == 0) status = ResolveTargetSets(db, plan, &reader->targets, &sets);
    if (status == 0) status = BindAll(hub, plan, ran, markers, sets);
    if (status == 0) status = Query(plan, ran, rows, cursor ? kQueryBatch : 0, &more);
  }
  // A stopped statement was only reset: it stays for the next query.
  if (status && status != SQL_CANCELLED) reader->statements.erase(plan.sql);
  if (status == 0 && more) {
    // The reader stays with the cursor, its statement part-read, until the rows are fetched
    // (or until the hub file's log needs it to let go: LetGo).
    std::lock_guard<std::mutex> guard(cursor->mutex);
    cursor->hub = hub;
    cursor->plan = &plan;
    cursor->stmt = ran;
    cursor->read = rows->Size();
    cursor->stop = stop;
    cursor->reader = std::move(reader);
    cursor->active.store(true, std::memory_order_release);
    hub->Hold(cursor);
    return 0;
  }
  hub->ReturnReader(std::move(reader));
  return status;
}

// Ends the cursor (its mutex held): the reader, when it still has it, goes back (closed
// instead when even that needs memory it cannot get), a spill file goes.
void ReleaseCursor(QueryCursor* cursor) {
  cursor->stmt = nullptr;
  cursor->spill.reset();
  cursor->spillFailure = 0;
  cursor->spillMessage.clear();
  cursor->active.store(false, std::memory_order_release);
  if (!cursor->reader) return;
  cursor->hub->Drop(cursor);
  std::unique_ptr<Reader> reader = std::move(cursor->reader);
  try {
    cursor->hub->ReturnReader(std::move(reader));
  } catch (const std::bad_alloc&) {
    // The connection closes with `reader`.
  }
}

// The next batch of a cursor whose rows were moved to a spill file (its mutex held); the
// failure met while moving them comes once the batches before it are read.
int ContinueSpilled(QueryCursor* cursor, RowSet* rows) {
  QueryStop* stop = cursor->stop;
  int status = 0;
  bool got = false;
  if (stop && stop->Stopped()) {
    status = NotRun(cursor->hub, stop);
  } else if (cursor->spill) {
    try {
      status = cursor->spill->Take(rows, &got);
    } catch (const std::bad_alloc&) {
      rows->Release();
      status = Fail(SQL_NO_MEMORY, "no memory for the next rows of the query");
    }
  }
  if (status == 0 && got) return 0;
  if (status == 0 && cursor->spillFailure)
    status = Fail(cursor->spillFailure, "%s", cursor->spillMessage.c_str());
  ReleaseCursor(cursor);
  return status;
}

// Called from a fetch, outside the open's guard: a failure is a status, never a throw.
int ContinueQuery(QueryCursor* cursor, RowSet* rows) {
  rows->Clear();
  std::lock_guard<std::mutex> guard(cursor->mutex);
  if (!cursor->Active()) return 0;
  if (!cursor->reader) return ContinueSpilled(cursor, rows);
  bool more = false;
  int status;
  QueryStop* stop = cursor->stop;
  Backend* db = cursor->reader->db.get();
  if (stop && stop->Stopped()) {
    db->Interrupt();  // the statement may still run on a server: it ends there now
    cursor->stmt->Reset();
    status = NotRun(cursor->hub, stop);
  } else {
    QueryStop::Step step(stop, db);
    try {
      status = Query(*cursor->plan, cursor->stmt, rows, kQueryBatch, &more, cursor->read);
    } catch (const std::bad_alloc&) {
      rows->Release();
      cursor->stmt->Reset();
      status = Fail(SQL_NO_MEMORY, "no memory for the next rows of the query");
    }
  }
  cursor->read += rows->Size();
  if (status && status != SQL_CANCELLED) cursor->reader->statements.erase(cursor->plan->sql);
  if (status || !more) ReleaseCursor(cursor);
  return status;
}

void EndQuery(QueryCursor* cursor) {
  std::lock_guard<std::mutex> guard(cursor->mutex);
  if (!cursor->Active()) return;
  if (cursor->reader) {
    // The rest of the rows are not read: a statement that still runs on a server is stopped
    // there rather than read to its end.
    cursor->reader->db->Interrupt();
    cursor->stmt->Reset();
  }
  ReleaseCursor(cursor);
}

void LetGo(QueryCursor* cursor, std::unique_ptr<Reader>* out) {
  if (!cursor->Active() || !cursor->reader) return;
  const std::string saved = LastError();  // the writer's, whose commit called for this
  int status = 0;
  bool more = true;
  try {
    std::unique_ptr<RowSpill> spill(new RowSpill);
    QueryStop::Step step(cursor->stop, cursor->reader->db.get());
    RowSet batch;
    while (status == 0 && more) {
      status = Query(*cursor->plan, cursor->stmt, &batch, kQueryBatch, &more, cursor->read);
      cursor->read += batch.Size();
      if (status == 0 && batch.rows != 0) status = spill->Put(batch);
      batch.Clear();
    }
    cursor->spill = std::move(spill);
  } catch (const std::bad_alloc&) {
    status = Fail(SQL_NO_MEMORY, "no memory for the rows of the query moved out of its reader");
  }
  if (more) cursor->stmt->Reset();  // stopped part way: nothing of it stays open
  if (status) {
    cursor->spillFailure = status;
    cursor->spillMessage = LastError();
    if (status != SQL_CANCELLED) cursor->reader->statements.erase(cursor->plan->sql);
  }
  cursor->stmt = nullptr;
  *out = std::move(cursor->reader);
  SetLastError(saved);
}

int Execute(HubDb* hub, const Plan& plan, BackendStatement* stmt, const std::vector<Value>& markers,
            const std::string& userId, RowSet* rows, long* changed) {
  rows->Clear();
  *changed = 0;
  Backend* db = nullptr;
  int status = hub->Writer(&db);
  if (status) return status;
  if (plan.kind == PlanKind::TAKE_ACTION) return TakeAction(hub, plan, markers, userId, rows);
  std::vector<Value> sets;
  status = ResolveTargetSets(db, plan, nullptr, &sets);
  if (status == 0) status = BindAll(hub, plan, stmt, markers, sets);
  if (status) return status;
  switch (plan.kind) {
    case PlanKind::QUERY:
      return Query(plan, stmt, rows);
    case PlanKind::CHANGE: {
      if (plan.historySql.empty()) {
        status = StepDone(stmt, "changing rows");
        if (status == 0) *changed = db->Changes();
        return status;
      }
      // The change and its history rows in one transaction.
      Transaction tx(db);
      std::vector<int64_t> written;
      status = tx.Begin();
      if (status == 0) status = StepChange(stmt, "changing rows", &written);
      if (status == 0) status = AppendHistory(hub, plan.historySql, written);
      if (status == 0) status = tx.Commit();
      if (status == 0) *changed = static_cast<long>(written.size());
      return status;
    }
    case PlanKind::STATUS_INSERT:
      return StatusInsert(hub, db, plan, stmt, changed);
    case PlanKind::DISTRIBUTION_INSERT:
      return DistributionInsert(hub, db, plan, stmt, markers, changed);
    default:
      return Fail(SQL_ENGINE_FAILURE, "unknown plan kind");
  }
}

}  // namespace hubsql
