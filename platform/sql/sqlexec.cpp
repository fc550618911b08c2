// Execution of a translated plan on a hub connection: binding the parameters (marker values
// and the statement's literals), evaluating queries into packed rows, applying changes, and the
// hub's behaviours (current status, distribution start and stop, the take-action log).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlexec");

namespace hubsql {

namespace {

// LIKE pattern ('%' any run, '_' one character; the value must begin with what the pattern
// describes) as a case-sensitive GLOB pattern.
std::string LikeToGlob(const std::string& like) {
  std::string out;
  out.reserve(like.size() + 4);
  for (char c : like) {
    switch (c) {
      case '%': out += '*'; break;
      case '_': out += '?'; break;
      case '*': out += "[*]"; break;
      case '?': out += "[?]"; break;
      case '[': out += "[[]"; break;
      default: out += c;
    }
  }
  if (out.empty() || out.back() != '*') out += '*';
  return out;
}

Value Eval(const ParamSource& p, const std::vector<Value>& markers) {
  Value v = p.marker ? (p.markerIndex >= 0 && static_cast<size_t>(p.markerIndex) < markers.size()
                            ? markers[p.markerIndex] : Value())
                     : p.constant;
  if (v.kind != Value::TEXT) return v;
  switch (p.transform) {
    case Transform::TRIM_FIXED: v.s = TrimRight(v.s); break;
    case Transform::LIKE_PATTERN: v.s = LikeToGlob(v.s); break;
    case Transform::LIKE_PATTERN_FIXED: v.s = LikeToGlob(TrimRight(v.s)); break;
    case Transform::NONE: break;
  }
  return v;
}

int Bind(HubDb* hub, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc;
  switch (v.kind) {
    case Value::INT: rc = sqlite3_bind_int64(stmt, index, v.i); break;
    case Value::REAL: rc = sqlite3_bind_double(stmt, index, v.d); break;
    case Value::TEXT:
      rc = sqlite3_bind_text(stmt, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    default: rc = sqlite3_bind_null(stmt, index);
  }
  return rc == SQLITE_OK ? 0 : hub->SqliteFail(rc, "binding a value");
}

int BindAll(HubDb* hub, const Plan& plan, sqlite3_stmt* stmt, const std::vector<Value>& markers) {
  sqlite3_reset(stmt);
  for (size_t i = 0; i < plan.params.size(); i++) {
    int status = Bind(hub, stmt, static_cast<int>(i + 1), Eval(plan.params[i], markers));
    if (status) return status;
  }
  return 0;
}

// Runs a statement that returns no rows to its end.
int StepDone(HubDb* hub, sqlite3_stmt* stmt, const char* what) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  int status = rc == SQLITE_DONE ? 0 : hub->SqliteFail(rc, what);
  sqlite3_reset(stmt);
  return status;
}

// A statement of the engine itself, prepared, bound with the values and run.
int RunSql(HubDb* hub, const std::string& sql, const std::vector<Value>& values, const char* what) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(hub->db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return hub->SqliteFail(rc, what);
  int status = 0;
  for (size_t i = 0; i < values.size() && status == 0; i++)
    status = Bind(hub, stmt, static_cast<int>(i + 1), values[i]);
  if (status == 0) status = StepDone(hub, stmt, what);
  sqlite3_finalize(stmt);
  return status;
}

// Explicit transaction for changes made of several statements.
class Transaction {
 public:
  explicit Transaction(HubDb* hub) : hub_(hub) {}
  ~Transaction() {
    if (open_) sqlite3_exec(hub_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  int Begin() {
    int rc = sqlite3_exec(hub_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return hub_->SqliteFail(rc, "starting a transaction");
    open_ = true;
    return 0;
  }
  int Commit() {
    int rc = sqlite3_exec(hub_->db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return hub_->SqliteFail(rc, "committing a change");
    open_ = false;
    return 0;
  }

 private:
  HubDb* hub_;
  bool open_ = false;
};

// Length of text cut to at most `capacity` bytes without splitting a UTF-8 character.
size_t CutLength(const unsigned char* text, size_t length, size_t capacity) {
  if (length <= capacity) return length;
  // A UTF-8 character has at most three continuation bytes; other text is cut where it is.
  size_t n = capacity;
  while (n > 0 && capacity - n < 3 && (text[n] & 0xC0) == 0x80) n--;
  return (text[n] & 0xC0) == 0x80 ? capacity : n;
}

// Most bytes one row of the plan's columns takes in a RowSet.
size_t MaxRowBytes(const Plan& plan) {
  size_t bytes = 0;
  for (const OutputColumn& col : plan.outputs) bytes += 3 + static_cast<size_t>(col.capacity);
  return bytes;
}

// Writes one value at w (room for 3 + capacity bytes); returns the position after it.
char* PutValue(char* w, const OutputColumn& col, bool isNull, int64_t number,
               const unsigned char* text, size_t length) {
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

int Query(HubDb* hub, const Plan& plan, sqlite3_stmt* stmt, RowSet* rows) {
  const int columns = static_cast<int>(plan.outputs.size());
  const size_t maxRow = MaxRowBytes(plan);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    char* const start = rows->Reserve(maxRow);
    char* w = start;
    for (int j = 0; j < columns; j++) {
      const OutputColumn& col = plan.outputs[j];
      if (col.sqlType == SQL_TYPE_INTEGER || col.sqlType == SQL_TYPE_SMALLINT) {
        int64_t n = sqlite3_column_int64(stmt, j);
        // Only a zero can stand for NULL; ask for the type then.
        bool isNull = n == 0 && sqlite3_column_type(stmt, j) == SQLITE_NULL;
        w = PutValue(w, col, isNull, n, nullptr, 0);
      } else {
        const unsigned char* text = sqlite3_column_text(stmt, j);
        w = text ? PutValue(w, col, false, 0, text, static_cast<size_t>(sqlite3_column_bytes(stmt, j)))
                 : PutValue(w, col, true, 0, nullptr, 0);
      }
    }
    rows->Commit(static_cast<size_t>(w - start));
    rows->rows++;
  }
  int status = rc == SQLITE_DONE ? 0 : hub->SqliteFail(rc, "reading rows");
  sqlite3_reset(stmt);
  if (status) rows->Clear();
  return status;
}

int StatusInsert(HubDb* hub, const Plan& plan, sqlite3_stmt* stmt, long* changed) {
  Transaction tx(hub);
  int status = tx.Begin();
  if (status == 0) status = StepDone(hub, stmt, "inserting a status row");
  if (status) return status;
  std::vector<Value> rowid{Value::Int(sqlite3_last_insert_rowid(hub->db))};
  status = RunSql(hub, plan.statusUpdateSql, rowid, "updating the current status");
  if (status == 0 && sqlite3_changes(hub->db) == 0)
    status = RunSql(hub, plan.statusInsertSql, rowid, "inserting the current status");
  if (status == 0 && !plan.statusIndexSql.empty())
    status = RunSql(hub, plan.statusIndexSql, rowid, "indexing the status row");
  if (status == 0) status = tx.Commit();
  if (status == 0) *changed = 1;
  return status;
}

int DistributionInsert(HubDb* hub, const Plan& plan, sqlite3_stmt* stmt,
                       const std::vector<Value>& markers, long* changed) {
  std::string operation = Upper(TrimRight(Eval(plan.params[plan.operationParam], markers).AsText()));
  if (operation != "R" && operation != "T") {
    int status = StepDone(hub, stmt, "inserting a row");
    if (status == 0) *changed = sqlite3_changes(hub->db);
    return status;
  }
  std::vector<Value> key;
  for (int index : plan.keyParams) key.push_back(Eval(plan.params[index], markers));
  Transaction tx(hub);
  int status = tx.Begin();
  if (status == 0) status = RunSql(hub, plan.distributionDeleteSql, key, "stopping a distribution");
  long removed = status == 0 ? sqlite3_changes(hub->db) : 0;
  if (status == 0 && operation == "R") status = StepDone(hub, stmt, "starting a distribution");
  if (status == 0) status = tx.Commit();
  if (status == 0) {
    *changed = operation == "R" ? 1 : removed;
    Trace_Printf(&traceAnchor, TRACE_STATE, "distribution %s on hub %s",
                 operation == "R" ? "started" : "stopped", hub->file.c_str());
  }
  return status;
}

int TakeAction(HubDb* hub, const Plan& plan, const std::vector<Value>& markers,
               const std::string& userId, RowSet* rows) {
  std::string command = Eval(plan.params[plan.commandParam], markers).AsText();
  std::string requester =
      plan.userParam >= 0 ? TrimRight(Eval(plan.params[plan.userParam], markers).AsText()) : "";
  std::vector<Value> log{Value::Text(HubTimestamp()), Value::Text(plan.actionTable),
                         Value::Text(plan.actionTarget), Value::Text(command),
                         Value::Text(userId.empty() ? requester : userId)};
  int status = RunSql(hub,
                      "INSERT INTO HUB_ACTIONLOG (WRITETIME, TABLENAME, TARGET, COMMAND, USERID) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      log, "recording a take-action command");
  if (status) return status;
  Trace_Printf(&traceAnchor, TRACE_STATE, "take-action command for %s at %s recorded, not run",
               plan.actionTable.c_str(), plan.actionTarget.c_str());
  char* const start = rows->Reserve(MaxRowBytes(plan));
  char* w = start;
  for (size_t j = 0; j < plan.outputs.size(); j++) {
    const OutputColumn& col = plan.outputs[j];
    Value v = plan.answerParams[j] >= 0 ? Eval(plan.params[plan.answerParams[j]], markers) : Value();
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

int Execute(HubDb* hub, const Plan& plan, sqlite3_stmt* stmt, const std::vector<Value>& markers,
            const std::string& userId, RowSet* rows, long* changed) {
  rows->Clear();
  *changed = 0;
  if (plan.kind == PlanKind::TAKE_ACTION) return TakeAction(hub, plan, markers, userId, rows);
  int status = BindAll(hub, plan, stmt, markers);
  if (status) return status;
  switch (plan.kind) {
    case PlanKind::QUERY:
      return Query(hub, plan, stmt, rows);
    case PlanKind::CHANGE:
      status = StepDone(hub, stmt, "changing rows");
      if (status == 0) *changed = sqlite3_changes(hub->db);
      return status;
    case PlanKind::STATUS_INSERT:
      return StatusInsert(hub, plan, stmt, changed);
    case PlanKind::DISTRIBUTION_INSERT:
      return DistributionInsert(hub, plan, stmt, markers, changed);
    default:
      return Fail(SQL_ENGINE_FAILURE, "unknown plan kind");
  }
}

}  // namespace hubsql
