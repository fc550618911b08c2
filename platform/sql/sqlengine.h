// Internal declarations of the embedded hub engine behind the Sql_* client library: the hub
// database connection (properties, routing, schema) over a backend (sqlbackend.h), the hub
// dialect's tokenizer, parser and statement tree, the translation into the backend's SQL with
// bound values, and request execution. Only platform/sql includes this header.
#ifndef ORVANE_PLATFORM_SQL_SQLENGINE_H
#define ORVANE_PLATFORM_SQL_SQLENGINE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "platform/sql/sqlbackend.h"

namespace hubsql {

// Records a failure: sets the thread's last error text, writes one error trace line and
// returns status. Every failing path of the library goes through here.
int Fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Clears the thread's last error text (start of every public call).
void ClearError();
// The thread's last error text.
const std::string& LastError();

// What stops a request's query before its end: a deadline (Sql_SetRequestDeadline) and a cancel
// from any thread (Sql_CancelRequest, or a close or drop from another thread). The request's
// thread brackets every step of the query on its connection with Begin and End; Cancel
// interrupts the connection of a step running now. Deadline and cancel are atomics, read by the
// backend's own checks (an SQLite progress handler, PostgreSQL's wait for the server). The lock
// is a leaf: nothing else is taken while it is held, except the backend's interrupt.
class QueryStop {
 public:
  // Steady-clock nanoseconds (Now()) of the deadline; 0 clears it.
  void SetDeadline(int64_t steadyNs) { deadline_.store(steadyNs, std::memory_order_release); }
  bool Timed() const { return deadline_.load(std::memory_order_acquire) != 0; }
  bool Passed() const {
    int64_t d = deadline_.load(std::memory_order_acquire);
    return d != 0 && Now() >= d;
  }
  // Milliseconds left before the deadline (0 once passed, -1 without one).
  long RemainingMs() const {
    int64_t d = deadline_.load(std::memory_order_acquire);
    if (d == 0) return -1;
    int64_t left = d - Now();
    return left <= 0 ? 0 : static_cast<long>((left + 999999) / 1000000);
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Cancelled or past the deadline: the query must stop.
  bool Stopped() const { return Cancelled() || Passed(); }
  // Why the query stopped, for its message.
  const char* Why() const {
    return Cancelled() ? "the request was cancelled" : "the request ran past its deadline";
  }
  // Sets the cancel and interrupts the step running now, if any. Safe from any thread.
  void Cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(mutex_);
    if (busy_) busy_->Interrupt();
  }
  // The cancel is spent (by the call that reported it) or withdrawn (by a close).
  void ClearCancel() { cancelled_.store(false, std::memory_order_release); }
  // A step of the query starts (End: ends) on `db`, the connection the request holds.
  void Begin(Backend* db) {
    db->Watch(this);
    std::lock_guard<std::mutex> guard(mutex_);
    busy_ = db;
  }
  void End(Backend* db) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      busy_ = nullptr;
    }
    db->Watch(nullptr);
  }
  // Begin and End of one step, End also when the step throws (a connection destroyed by
  // the unwinding must not stay behind as the one Cancel interrupts).
  class Step {
   public:
    Step(QueryStop* stop, Backend* db) : stop_(stop), db_(db) {
      if (stop_) stop_->Begin(db_);
    }
    ~Step() {
      if (stop_) stop_->End(db_);
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    QueryStop* stop_;
    Backend* db_;
  };
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  std::mutex mutex_;  // guards busy_
  Backend* busy_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<int64_t> deadline_{0};
};

// Upper-case copy (ASCII), for case-insensitive name keys.
std::string Upper(const std::string& text);
// Text with trailing blanks (and NULs) removed.
std::string TrimRight(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------
struct Value {
  enum Kind { NUL, INT, REAL, TEXT } kind = NUL;
  int64_t i = 0;
  double d = 0;
  std::string s;
  static Value Text(std::string text) { Value v; v.kind = TEXT; v.s = std::move(text); return v; }
  static Value Int(int64_t n) { Value v; v.kind = INT; v.i = n; return v; }
  static Value Real(double n) { Value v; v.kind = REAL; v.d = n; return v; }
  std::string AsText() const;  // decimal text of numbers, "" for NULL
};

// ---------------------------------------------------------------------------------------------
// Hub database connection (one per path)
// ---------------------------------------------------------------------------------------------
struct ColumnInfo {
  std::string name;      // as declared
  std::string declType;  // declared type text
  int16_t sqlType = SQL_TYPE_VARCHAR;
  int16_t capacity = 256;
  bool Fixed() const { return sqlType == SQL_TYPE_CHAR || sqlType == SQL_TYPE_NCHAR; }
  bool Integer() const { return sqlType == SQL_TYPE_INTEGER || sqlType == SQL_TYPE_SMALLINT; }
};

struct TableInfo {
  std::string name;  // canonical name as stored in the database
  std::vector<ColumnInfo> columns;
  const ColumnInfo* Find(const std::string& column) const;  // case-insensitive
};

struct RouteInfo {
  bool agent = false;    // KIND "AGENT" (else "SERVER")
  std::string routeCol;  // canonical column name
  bool operator==(const RouteInfo& o) const { return agent == o.agent && routeCol == o.routeCol; }
};

struct HubProperties {
  std::string nodeId;
  bool validation = false;
  bool nls = true;
  int version = 420;  // VERSION as a number; also the protocol level
  int build = 0;
  int level = 0;      // LEVEL: maintenance level
  bool operator==(const HubProperties& o) const {
    return nodeId == o.nodeId && validation == o.validation && nls == o.nls &&
           version == o.version && build == o.build && level == o.level;
  }
};

// What a translation depends on (HubDb::Stamp): the schema's version, and the generation of
// the properties and routing it read. A plan translated at a stamp stands while the hub's
// stamp is the same.
struct HubStamp {
  long schema = -1;
  uint64_t state = 0;
  bool operator==(const HubStamp& o) const { return schema == o.schema && state == o.state; }
};

// The verdict of a logon check (HubDb::VerifyLogon).
struct LogonVerdict {
  bool readOnly = false;    // the user may only read
  time_t until = 0;         // the verdict stands until then (the logon cache's memory of it)
  unsigned char mark[32] = {};  // KeptPaths::Mark of the user's row it rests on
};

// Declared SQLite type to SQL type code and capacity.
void MapDeclaredType(const std::string& declType, int16_t* sqlType, int16_t* capacity);

// The target sets a connection resolved (ResolveTargetSets), each the value bound for it,
// kept while the connection's data version (Backend::DataVersion) stays as it was when they
// were read: any change of the database's rows, by whatever connection or program, empties it.
// At most kMost sets are kept, and the statements that read them beside them. Used by the
// connection's one user at a time.
class TargetSetCache {
 public:
  static const size_t kMost = 64;
  // A run at data version (others, own), `known` false when the backend cannot tell one: the
  // sets kept stay only when they were read at that version. Returns whether sets may be kept.
  bool Begin(bool known, int64_t others, int64_t own) {
    if (!known || !known_ || others != others_ || own != own_) values_.clear();
    known_ = known;
    others_ = others;
    own_ = own;
    return known;
  }
  // The value kept for a set (its key), or null.
  const std::string* Find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  void Keep(const std::string& key, const std::string& value) {
    if (values_.size() >= kMost) values_.clear();
    values_[key] = value;
  }
  // The kept statement of `sql` (null when none was prepared yet).
  StatementPtr& StatementOf(const std::string& sql) {
    if (statements_.size() >= kMost && statements_.find(sql) == statements_.end()) statements_.clear();
    return statements_[sql];
  }
  void Forget(const std::string& sql) { statements_.erase(sql); }
  void Clear() {
    values_.clear();
    statements_.clear();
    known_ = false;
  }

 private:
  bool known_ = false;  // values_ were read at version (others_, own_)
  int64_t others_ = 0, own_ = 0;
  std::map<std::string, std::string> values_;       // set (statement and names) -> bound value
  std::map<std::string, StatementPtr> statements_;  // the statements that read them, by SQL
};

// A connection of its own for evaluating queries beside the hub's main connection, with the
// statements it prepared (kept for reuse, keyed by their SQL) and the target sets it resolved.
struct Reader {
  BackendPtr db;
  std::map<std::string, StatementPtr> statements;
  TargetSetCache targets;
  uint64_t generation = 0;  // of the hub's pool when opened (an older one is not reused)
  long schema = -1;         // the schema version its statements were prepared at
  // Drops the statements prepared at another schema version than a plan's (Plan::schema).
  void Follow(long planSchema) {
    if (schema == planSchema) return;
    statements.clear();
    targets.Clear();
    db->SchemaChanged();
    schema = planSchema;
  }
};

// Connections of one hub database kept open between paths (sqlhubdb.cpp).
struct HubPool;
struct QueryCursor;  // below

class HubDb {
 public:
  ~HubDb();
  // Opens the hub database (a file or a PostgreSQL URI; never creates it) and reads the
  // properties and routing. Every path of a hub file shares one HubDb while one is open (its
  // properties and routing are read again for each new path, so a change reaches the next
  // path); its connection (with its table cache) comes from the file's pool when one idles
  // there, and goes back to it when the last path lets go of the HubDb. A hub on PostgreSQL
  // opens connections of its own per HubDb.
  // Returns 0 or a communication failure (150-152) with the error recorded.
  static int Open(const std::string& file, std::shared_ptr<HubDb>* out);

  // The properties read last (a copy taken under mutex). Safe from any thread.
  HubProperties Properties();

  // Checks the logon against HUB_USERS; the verdict tells whether the user may only read, how
  // long the check stands and what row it rests on (readOnly false on a refusal). Takes mutex
  // to read the user (not while the password is checked).
  // Returns 0, SQL_LOGON_NO_USERID, SQL_LOGON_REFUSED or a communication failure.
  int VerifyLogon(const Sql_Logon& logon, LogonVerdict* verdict);
  // The mark of a user's row now (KeptPaths::Mark of its hash and mode; *found false when the
  // hub has no such user). Takes mutex. Returns 0 or a failure (recorded).
  int UserMark(const std::string& user, bool* found, unsigned char mark[32]);

  // For a path kept for reuse: under mutex, *lost when the connection no longer reaches its
  // database or its pool has moved on to a new one (the path is then opened afresh); else,
  // when rows of the database changed since the last look (Backend::DataVersion; always, when
  // the backend cannot tell), the properties and routing are read again, and *changes counts
  // those looks (a kept path whose count is the same has seen nothing change since).
  // Returns 0 or a failure (recorded).
  int Check(bool* lost, uint64_t* changes);
  // The stamp of a translation made now, the schema checked first (RefreshSchema); call with
  // mutex held. Returns 0 or a failure (recorded).
  int Stamp(HubStamp* out);
  // True when the pool of a hub file has moved on from this HubDb's connections (a connection
  // found the file replaced or damaged). Safe from any thread.
  bool Outdated() const;

  // The statement cache is checked against the schema version; call with mutex held.
  int RefreshSchema();
  // Finds a hub table by its qualified name (case-insensitive); null when the hub has none
  // (*status 0) or when its columns cannot be read (*status set, recorded). Names without a
  // point (engine tables) are never found. Call with mutex held.
  const TableInfo* FindTable(const std::string& name, int* status = nullptr);
  const RouteInfo* FindRoute(const std::string& canonicalTable) const;

  const Flavour& SqlFlavour() const { return db->SqlFlavour(); }

  // A cursor holding a reader of this hub file between batches is noted while it holds it
  // (Hold, Drop: under the file's cursor lock), so that LetReadersGo finds it.
  void Hold(QueryCursor* cursor);
  void Drop(QueryCursor* cursor);
  // A reader for one query: an idle one of this hub, else a new connection. Queries on readers
  // do not hold `mutex`, so they do not wait for each other. Returns 0 or a communication
  // failure (recorded). Safe from any thread.
  int TakeReader(std::unique_ptr<Reader>* out);
  // Gives a reader back for reuse (at most a few are kept idle; the others close).
  void ReturnReader(std::unique_ptr<Reader> reader);

  // The write lock of a hub, held for one change (call Writer while it is held). A hub file
  // writes on a connection of its own, so that changes wait only for each other: never for a
  // prepare, a path's open or a query, which use db and the readers (in WAL mode readers and
  // the writer do not block each other). The wait for the other changes of the process counts
  // against the busy timeout (ORVANE_SQL_BUSY_TIMEOUT), as SQLite's wait for other processes
  // does. A hub on PostgreSQL writes on db, under mutex.
  class WriteLock {
   public:
    explicit WriteLock(HubDb* hub);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    // 0 once held; SQL_COMM_BUSY (recorded) when other changes kept the lock past the busy
    // timeout.
    int status() const { return status_; }

   private:
    HubDb* hub_;
    int status_ = 0;
  };
  // The connection changes run on (opened at the first change). Call with a WriteLock held;
  // statements discarded since the last call are finalized first.
  // Returns 0 or a communication failure (recorded).
  int Writer(Backend** out);
  // Hands over a statement of the writer that is no longer used. Safe from any thread.
  void Discard(StatementPtr stmt);
  // Counts the writer connections opened: a statement prepared on an earlier one is prepared
  // again (HubStatement::Current). Call with a WriteLock held.
  uint64_t WriterGeneration() const { return writerGeneration_; }
  // A statement of the engine's own SQL (status, history and log rows) on the writer, prepared
  // once and kept for the next writes. Call with a WriteLock held, after Writer; valid until
  // the next Writer call. Returns 0 or the failure (recorded).
  int WriterStatement(const std::string& sql, const char* what, BackendStatement** out);

  std::mutex mutex;  // serialises every use of db (and of props and the routing)
  BackendPtr db;
  std::string file;     // the address as messages show it (a URI's password masked)
  std::string address;  // the address the connections are opened with
  HubProperties props;  // changed by a new path's Open, under mutex

 private:
  friend struct HubPool;
  HubDb() = default;
  // Under the write lock, as it is taken: a writer connection that cannot write (WritesRefused)
  // is closed, for Writer to open it anew.
  void RenewWriter();
  // Under mutex: reads the properties and routing again for a new path, unless the
  // database's rows are unchanged since they were read (Backend::DataVersion). *lost: the
  // connection no longer reaches its file (nothing is read then).
  int Reload(bool* lost);
  // Under mutex: the properties and routing read again unless the rows are unchanged.
  int Refresh();
  // Under mutex: a user's row (*found; the stored hash; the mode, false without the mode
  // column), with the mode column (modes) or without it (a hub that cannot take it).
  int ReadUserRow(const std::string& user, bool modes, bool* found, std::string* hash,
                  bool* readOnly);
  // Under mutex: ReadUserRow with the mode column, added first to a hub made without it.
  int ReadUser(const std::string& user, bool* found, std::string* hash, bool* readOnly);
  // Reads the properties and routing (under mutex, or before the HubDb is shared) and notes
  // the data version they were read at; with shareReaders, a connection just opened is
  // switched to let readers and a writer work at once (Backend::ShareReaders) in between.
  int LoadPathState(bool shareReaders);
  int LoadProperties();
  int LoadRouting();
  int LoadTableNames();
  // Whether the database holds the table (any case); true when its tables cannot be listed.
  bool HasTable(const char* name);

  std::map<std::string, RouteInfo> routes_;          // upper table name -> routing
  std::map<std::string, std::string> tableNames_;    // upper name -> canonical name
  std::map<std::string, TableInfo> tables_;          // upper name -> loaded info
  long schemaVersion_ = -1;
  // The data version props and routes_ were read at (stateKnown_: the backend told one).
  bool stateKnown_ = false;
  int64_t stateOthers_ = 0, stateOwn_ = 0;
  uint64_t stateGeneration_ = 0;  // changes when props or routes_ read differ from before
  uint64_t changes_ = 0;          // the looks that found the rows changed (Check)

  // Kept with the connection for reuse; usersStmt_ reads a user's hash and mode.
  StatementPtr propertiesStmt_, routingStmt_, usersStmt_;
  bool ownWriter_ = false;  // a hub file: changes run on writer_ (set by Open)
  // The write lock of a hub file: writing_ under writeMutex_, waited for on writeFree_ (a
  // flag, so that the wait can be bounded without a timed mutex).
  std::mutex writeMutex_;
  std::condition_variable writeFree_;
  bool writing_ = false;
  BackendPtr writer_;
  uint64_t writerGeneration_ = 0;  // WriterGeneration
  std::mutex discardedMutex_;  // guards discarded_ alone
  std::vector<StatementPtr> discarded_;  // writer statements to finalize at the next write
  std::map<std::string, StatementPtr> writerStatements_;  // WriterStatement's, by their SQL
  uint64_t generation_ = 0;  // of the pool when db was opened
  std::shared_ptr<HubPool> pool_;  // where the connections go back to (idle readers too)
};

// A change's statement prepared on a hub's writer connection. When it goes it is handed to the
// HubDb, which finalizes it under the write lock at the next write (the connection is used by
// one thread at a time, and dropping a request never waits for another request's write).
class HubStatement {
 public:
  HubStatement() = default;
  // Prepared on the hub's writer now (a WriteLock held).
  HubStatement(std::shared_ptr<HubDb> hub, StatementPtr stmt)
      : hub_(std::move(hub)), stmt_(std::move(stmt)), generation_(hub_->WriterGeneration()) {}
  HubStatement(HubStatement&& other) = default;
  HubStatement& operator=(HubStatement&& other) {
    if (this != &other) {
      Release();
      hub_ = std::move(other.hub_);
      stmt_ = std::move(other.stmt_);
      generation_ = other.generation_;
    }
    return *this;
  }
  // True while the writer it was prepared on is the hub's writer (a WriteLock held).
  bool Current() const { return stmt_ && hub_->WriterGeneration() == generation_; }
  ~HubStatement() { Release(); }
  BackendStatement* get() const { return stmt_.get(); }
  explicit operator bool() const { return stmt_ != nullptr; }
  void Release() {
    if (stmt_) hub_->Discard(std::move(stmt_));
  }

 private:
  std::shared_ptr<HubDb> hub_;
  StatementPtr stmt_;
  uint64_t generation_ = 0;
};

// Makes sure HUB_USERS has the READONLY column (0 read-write, else read-only), adding it (as 0
// for every user) to a hub made without it. `address` names the hub in messages.
// Returns 0 or the failure (recorded) when the column is missing and cannot be added.
int EnsureUserModes(Backend* db, const std::string& address);

// Initialises libsodium once. Returns 0 or SQL_ENGINE_FAILURE (recorded).
int InitSodium();

// ---------------------------------------------------------------------------------------------
// The hub dialect: tokens, statement tree, parser
// ---------------------------------------------------------------------------------------------
enum class Tok { END, IDENT, NUMBER, STRING, MARKER, LPAREN, RPAREN, COMMA, DOT, SEMI, STAR,
                 PLUS, MINUS, EQ, NE, LT, GT, LE, GE };

struct Token {
  Tok kind = Tok::END;
  std::string text;    // identifier text, number text, or the string's value (quotes undone)
  bool national = false;
  size_t offset = 0;   // byte offset in the statement
};

// Splits a statement into tokens. Returns 0 or SQL_SYNTAX_ERROR (recorded).
int Tokenize(const std::string& text, std::vector<Token>* tokens);

struct Operand {
  enum Kind { COLUMN, LITERAL, MARKER } kind = LITERAL;
  std::vector<std::string> name;  // COLUMN: name parts as written
  Value literal;                  // LITERAL
  int marker = -1;                // MARKER: 0-based in order of appearance
  size_t offset = 0;
};

struct Parma {
  std::string name;
  std::string value;
  long length = 0;
};

struct Cond {
  enum Kind { AND, OR, NOT, COMPARE, LIKE, ISNULL, IN, PARMA } kind = COMPARE;
  std::vector<std::unique_ptr<Cond>> kids;  // AND, OR, NOT
  Operand left;
  std::vector<Operand> right;  // COMPARE, LIKE: one; IN: the list
  std::string op;              // COMPARE: = <> < > <= >=
  bool negated = false;        // NOT LIKE, IS NOT NULL, NOT IN
  Parma parma;                 // PARMA
};

struct OrderItem {
  std::vector<std::string> column;
  bool descending = false;
};

struct Statement {
  enum Kind { SELECT, INSERT, UPDATE, DELETE } kind = SELECT;
  std::vector<std::string> table;  // name parts
  bool atGiven = false;
  std::vector<std::string> at;     // AT targets as written (quotes undone)
  bool history = false;
  bool distinct = false;
  bool star = false;
  std::vector<std::vector<std::string>> columns;  // SELECT list, INSERT column list
  std::vector<Operand> values;                    // INSERT values
  std::vector<std::pair<std::vector<std::string>, Operand>> sets;  // UPDATE
  std::unique_ptr<Cond> where;
  std::vector<OrderItem> order;
  int markerCount = 0;
};

// Parses one statement. Returns 0, SQL_SYNTAX_ERROR or SQL_NOT_SUPPORTED (recorded).
int Parse(const std::string& text, Statement* statement);

// ---------------------------------------------------------------------------------------------
// Translation into an execution plan
// ---------------------------------------------------------------------------------------------
enum class Transform { NONE, TRIM_FIXED, LIKE_PATTERN, LIKE_PATTERN_FIXED };

// The column a value is stored into (INSERT values, UPDATE sets): the value must fit its type,
// range and length, else the statement stores nothing (SQL_BAD_VALUE).
struct ValueTarget {
  bool checked = false;
  std::string column;  // canonical name, for the message
  int16_t sqlType = SQL_TYPE_VARCHAR;
  int16_t capacity = 256;
};

struct ParamSource {
  bool marker = false;
  Value constant;
  int markerIndex = -1;
  Transform transform = Transform::NONE;
  ValueTarget target;
  int targetSet = -1;  // >= 0: the value is the plan's target set of that index, resolved at the run
};

// The names a query's rows must be routed to (the AT targets, or a NODELIST), expanded through
// the node lists and the node hierarchy: `sql` reads them, one name a row, with `names` bound
// in order. A query binds the set it yields as one value (Flavour::InSet), read once per data
// version of the hub instead of by every query.
struct TargetSet {
  std::string sql;
  std::vector<std::string> names;
};

// Checks a value against the column it is stored into and gives it that column's kind (an
// integer column takes integers and integer text, a text column text and numbers as text).
// Returns 0 or SQL_BAD_VALUE (recorded, naming the column).
int FitValue(const ValueTarget& target, Value* value);

struct OutputColumn {
  std::string name;
  int16_t sqlType;
  int16_t capacity;
};

enum class PlanKind { QUERY, CHANGE, STATUS_INSERT, DISTRIBUTION_INSERT, TAKE_ACTION };

struct Plan {
  PlanKind kind = PlanKind::QUERY;
  long schema = -1;                    // the schema version it was translated at
  std::string sql;                     // backend SQL; placeholder n is params[n-1]
  std::vector<ParamSource> params;
  std::vector<OutputColumn> outputs;   // result columns (QUERY, TAKE_ACTION)
  std::vector<OutputColumn> markers;   // one input entry per '?' marker
  std::vector<TargetSet> targetSets;   // of a query: the sets its params with targetSet read

  // Appends a written row to the table's history rows (placeholder 1 WRITETIME, 2 the row id);
  // empty when the table keeps none. The main statement then returns the row ids it wrote.
  std::string historySql;

  // STATUS_INSERT: the current-status row follows the inserted history row.
  std::string currentHistorySql;  // as historySql, for the current-status table
  std::string statusUpdateSql;  // placeholder 1: row id of the inserted row
  std::string statusInsertSql;  // placeholder 1: row id of the inserted row
  std::string statusIndexSql;   // placeholder 1: the row also goes to the status-history index
  std::string statusIndexReplaceSql;  // placeholder 1: takes out the index's row of that event and status

  // DISTRIBUTION_INSERT: the OPERATION value and the key of a distribution.
  int operationParam = -1;                 // index into params
  std::string distributionDeleteSql;       // bound with keyParams in order
  std::vector<int> keyParams;              // indexes into params

  // TAKE_ACTION: one answer row and one action log entry.
  std::vector<int> answerParams;           // per output column: index into params, or -1
  std::string actionTable;                 // canonical name of the take-action table
  std::string actionTarget;                // AT targets, comma-separated, or "*HUB"
  int commandParam = -1;                   // CLCMD value
  int userParam = -1;                      // ACTSECURE value
};

// Translates a parsed statement against the hub's schema, in the hub backend's flavour. Call
// with hub->mutex held.
// Returns 0, SQL_UNKNOWN_TABLE, SQL_UNKNOWN_COLUMN, SQL_NOT_SUPPORTED (recorded).
int Translate(HubDb* hub, const Statement& statement, Plan* plan);

// ---------------------------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------------------------

// The values bound for the plan's target sets (values[i] for plan.targetSets[i]), read on db
// (sqltargets.cpp). With a cache, a set read before at the connection's data version now is
// taken from it; without one, or when the backend cannot tell a data version, each set is read.
// Returns 0 or the failure (recorded).
int ResolveTargetSets(Backend* db, const Plan& plan, TargetSetCache* cache, std::vector<Value>* values);

// Rows of an evaluated query, packed: per row and column a null byte, a 16-bit length and the
// bytes (already cut to the column's capacity).
class RowSet {
 public:
  RowSet() = default;
  ~RowSet() { free(data_); }
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  // Room for `bytes` more bytes at the end, growing to at most `limit` bytes when more than
  // that is not needed; throws std::bad_alloc.
  char* Reserve(size_t bytes, size_t limit = SIZE_MAX) {
    if (capacity_ - size_ < bytes) {
      size_t want = capacity_ ? capacity_ * 2 : 64 * 1024;
      while (want - size_ < bytes) want *= 2;
      if (want > limit) want = limit > size_ + bytes ? limit : size_ + bytes;
      char* grown = static_cast<char*>(realloc(data_, want));
      if (!grown) throw std::bad_alloc();
      data_ = grown;
      capacity_ = want;
    }
    return data_ + size_;
  }
  void Commit(size_t bytes) { size_ += bytes; }
  const char* Data() const { return data_; }
  size_t Size() const { return size_; }
  void Clear() { size_ = 0; rows = 0; next = 0; fetched = 0; }
  void Release() {
    Clear();
    free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  size_t rows = 0;
  size_t next = 0;     // byte offset of the next row to fetch
  size_t fetched = 0;  // rows handed out

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Runs a plan on the hub's writer (a HubDb::WriteLock held) with the marker values. stmt is
// the plan's main statement, prepared on the writer. Fills rows for queries and *changed for changes. Queries are better
// run with ExecuteQuery.
int Execute(HubDb* hub, const Plan& plan, BackendStatement* stmt, const std::vector<Value>& markers,
            const std::string& userId, RowSet* rows, long* changed);

// Batches of rows kept in an unnamed temporary file: written whole first, then read back in
// order. Used by one thread at a time.
class RowSpill {
 public:
  RowSpill() = default;
  ~RowSpill();
  RowSpill(const RowSpill&) = delete;
  RowSpill& operator=(const RowSpill&) = delete;
  // Appends a batch. Returns 0 or a failure (recorded).
  int Put(const RowSet& rows);
  // The next batch into rows (*more false once none is left). Returns 0 or a failure
  // (recorded).
  int Take(RowSet* rows, bool* more);

 private:
  FILE* file_ = nullptr;  // opened at the first Put
  size_t written_ = 0, taken_ = 0;  // batches
  bool reading_ = false;
};

// A query whose rows are read a batch at a time: the reader (and its statement, part-read)
// held between batches. When the hub file's log must start again (sqlsqlite.cpp), a cursor
// holding a reader lets go of it: the rest of its rows move to a spill file (LetGo), read from
// there on, so that no reader keeps older rows for as long as a slow client or a long change
// takes. Inactive when the result was read to its end.
struct QueryCursor {
  std::unique_ptr<Reader> reader;     // owned while active and not spilled; back to the pool
  HubDb* hub = nullptr;               // the reader's hub; outlives the cursor
  const Plan* plan = nullptr;         // the query's plan; outlives the cursor
  BackendStatement* stmt = nullptr;   // in reader->statements
  size_t read = 0;                    // bytes of the batches read so far (bounded as a whole)
  QueryStop* stop = nullptr;          // the open's stop, for the batches; outlives the cursor
  std::unique_ptr<RowSpill> spill;    // the rest of the rows, once moved out of the reader
  int spillFailure = 0;               // the failure met moving them, for the fetch reaching it
  std::string spillMessage;           // its message
  std::atomic<bool> active{false};    // rows are left to read (set and cleared under mutex)
  // Held by the owner's batches and end, and by a writer thread's LetGo (which only tries it):
  // the reader is used by one of them at a time.
  std::mutex mutex;
  bool Active() const { return active.load(std::memory_order_acquire); }
};

// Bytes of rows a batched query reads at a time.
constexpr size_t kQueryBatch = 256 * 1024;

// Evaluates a query (PlanKind::QUERY) on a reader of the hub, without hub->mutex, into rows.
// The rows one result may hold are bounded (ORVANE_SQL_MAX_RESULT_MB, default 256): past the
// bound the open fails with SQL_NO_MEMORY and nothing is held. With a cursor, rows gets the
// first kQueryBatch bytes of rows and the cursor keeps the rest to read (ContinueQuery), so a
// large result never lies in memory whole (the bound then counts every batch, and the batch
// that passes it fails instead of the open); a cursor still active is ended first. With a
// stop, the open and every batch stop once it says so (SQL_CANCELLED, recorded; the reader is
// free again at once), and a cancel interrupts the step running.
int ExecuteQuery(HubDb* hub, const Plan& plan, const std::vector<Value>& markers, RowSet* rows,
                 QueryCursor* cursor = nullptr, QueryStop* stop = nullptr);
// Replaces rows by the cursor's next batch (none when it is inactive); at the result's end, or
// on a failure (returned, recorded), the reader goes back to its hub.
int ContinueQuery(QueryCursor* cursor, RowSet* rows);
// Ends an active cursor, the rest of its rows unread.
void EndQuery(QueryCursor* cursor);
// Moves the rest of an active cursor's rows out of its reader into a spill file and hands the
// reader back in *reader (for the caller to close); call with cursor->mutex held, from any
// thread. A failure on the way is kept for the fetch that reaches it. The thread's last error
// is left as it was.
void LetGo(QueryCursor* cursor, std::unique_ptr<Reader>* reader);

// What a path is, apart from its handle: its hub, the properties read when it was checked,
// its user and mode, and the plans of the statements prepared on it, kept by their text (at
// most ORVANE_SQL_KEPT_STATEMENTS, default 64, the least recently used out; 0 keeps none). One
// state serves every path of a hub and logon while it stands (KeptPaths, sqllogon.h): each
// Sql_CreatePath of that logon is a new handle on it. Immutable but for the marks of its check
// (atomics) and the kept plans (under plansMutex, a leaf lock). Safe from any thread.
struct PathState {
  std::shared_ptr<HubDb> hub;
  HubProperties props;
  std::string userId;
  bool readOnly = false;  // logged on as a read-only user: only queries run
  // The check it rests on: the logon verdict's term and the row it read (validating hubs),
  // and the hub's change count when it was last found standing.
  time_t until = 0;
  unsigned char mark[32] = {};
  std::atomic<uint64_t> checkedChanges{0};

  // A plan kept under `sql`, translated at a stamp; true with *plan and *written filled.
  bool FindPlan(const std::string& sql, std::shared_ptr<const Plan>* plan,
                Statement::Kind* written, HubStamp* stamp);
  // Keeps the plan of `sql` (replacing a plan kept before).
  void KeepPlan(const std::string& sql, std::shared_ptr<const Plan> plan, Statement::Kind written,
                const HubStamp& stamp);

 private:
  struct KeptPlan {
    std::shared_ptr<const Plan> plan;
    Statement::Kind written = Statement::SELECT;
    HubStamp stamp;
    uint64_t lastUse = 0;
  };
  std::mutex plansMutex;
  std::map<std::string, KeptPlan> plans;
  uint64_t planClock = 0;
};

// Most plans kept per path (ORVANE_SQL_KEPT_STATEMENTS, read once).
size_t KeptStatements();

// Hub timestamp of now: CYYMMDDHHMMSSmmm.
std::string HubTimestamp();

// Sets the thread's last error text (to put back one saved before other work).
void SetLastError(const std::string& text);

// Internal entry for the hub tool: a path to a database file without logon check.
int CreateAdminPath(const char* file, SqlHandle* path);
// Rows changed by the last open of a request.
int RequestChanged(SqlHandle request, long* changed);

}  // namespace hubsql

#endif
