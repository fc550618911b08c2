// The SQLite backend of the hub engine: one SQLite connection per backend connection, its
// statements, transactions and schema listing, the mapping of SQLite result codes to the
// library's statuses, SQLite's spelling of the translator's flavour hooks, and the bound of a
// hub file's write-ahead log (ORVANE_SQL_WAL_MAX_MB, read here once). The only unit of the
// engine that includes <sqlite3.h>.
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/base/base.h"
#include "platform/sql/sqlbackend.h"
#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

namespace hubsql {

namespace {

int MapSqliteCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return SQL_COMM_BUSY;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_PROTOCOL:
    case SQLITE_FULL:
      return SQL_COMM_READ_FAILED;
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return SQL_COMM_CANNOT_OPEN;
    case SQLITE_CONSTRAINT:
      return SQL_CONSTRAINT;
    case SQLITE_INTERRUPT:
      return SQL_CANCELLED;
    case SQLITE_NOMEM:
      return SQL_NO_MEMORY;
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return SQL_BAD_VALUE;
    default:
      return SQL_ENGINE_FAILURE;
  }
}

// True for a failure that says the database cannot be read as it is (damaged, unreadable or
// replaced): the connection that met it is not kept for reuse. A busy database is not one.
bool Damaging(int status) {
  return status >= SQL_COMM_FIRST && status <= SQL_COMM_LAST && status != SQL_COMM_BUSY;
}

class SqliteFlavour : public Flavour {
 public:
  std::string Placeholder(int n) const override { return "?" + std::to_string(n); }
  std::string RowId() const override { return "rowid"; }
  std::string NullSafeEqual(const std::string& a, const std::string& b) const override {
    return a + " IS " + b;
  }
  std::string Match(const std::string& value, const std::string& pattern, bool negated) const override {
    return value + (negated ? " NOT GLOB " : " GLOB ") + pattern;
  }
  // A case-sensitive GLOB pattern; the value must begin with what the pattern describes.
  std::string Pattern(const std::string& like) const override {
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
  std::string TrimRight(const std::string& expression) const override {
    return "rtrim(" + expression + ")";
  }
  std::string False() const override { return "0"; }
  // PRAGMA data_version is read on the connection itself. The set is a JSON array of texts,
  // read by json_each.
  bool BindsSets() const override { return true; }
  std::string InSet(const std::string& expression, const std::string& placeholder) const override {
    return expression + " IN (SELECT value FROM json_each(" + placeholder + "))";
  }
  std::string SetValue(const std::vector<std::string>& texts) const override {
    std::string out = "[";
    for (const std::string& text : texts) {
      out += out.size() > 1 ? ",\"" : "\"";
      for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
      }
      out += '"';
    }
    return out + "]";
  }
};

const SqliteFlavour kFlavour;

// The bound of a hub file's write-ahead log (ORVANE_SQL_WAL_MAX_MB). SQLite's own passive
// checkpoint copies the log into the file but can never start the log again while some reader
// is always inside a read transaction on it, so under steady load the log grew without end.
// Past a quarter of the bound the connection that committed runs a RESTART checkpoint: it
// copies the log, waits (its busy handler) for the readers of older rows to finish, and the
// next commit starts the log from its beginning, cut back to that quarter (journal_size_limit).
// Readers that start meanwhile read the file alone and are not waited for. The wait is short
// and a restart that failed is tried again only once the log grew an eighth of the mark more,
// so that a reader that does not end soon (another process's) costs the writes little.
struct LogBound {
  int64_t restartBytes;  // a restart is tried once the log holds this much
};

const LogBound& Bound() {
  static const LogBound bound = [] {
    int64_t most = static_cast<int64_t>(Base_GetEnvRange("ORVANE_SQL_WAL_MAX_MB", 64, 4, 1 << 20)) << 20;
    return LogBound{most / 4};
  }();
  return bound;
}

std::atomic<LogPressureHandler> pressureHandler{nullptr};

// How long a restart waits for readers: a commit's answer waits with it.
const int kRestartWaitMs = 200;
// SQLite's own auto-checkpoint mark (frames), below which nothing is copied.
const int kPassiveFrames = 1000;

// What a statement shares with its connection.
struct SqliteShared {
  std::string file;
  bool broken = false;       // a failure showed the database damaged or unreadable
  bool readOnly = false;     // a write failed because the file could only be read
  QueryStop* stop = nullptr;  // of the query stepping now (Backend::Watch)
};

class SqliteStatement : public BackendStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, SqliteShared* shared)
      : db_(db), stmt_(stmt), shared_(shared) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }

  int BindNull(int index) override { return Bound(sqlite3_bind_null(stmt_, index)); }
  int BindInt(int index, int64_t value) override {
    return Bound(sqlite3_bind_int64(stmt_, index, value));
  }
  int BindReal(int index, double value) override {
    return Bound(sqlite3_bind_double(stmt_, index, value));
  }
  int BindText(int index, const char* text, size_t length) override {
    if (length > 0x7fffffff) return Fail(SQL_BAD_VALUE, "a value of %zu bytes is too long", length);
    return Bound(sqlite3_bind_text(stmt_, index, text ? text : "", static_cast<int>(length),
                                   SQLITE_TRANSIENT));
  }
  int Step(bool* row, const char* what) override {
    int rc = sqlite3_step(stmt_);
    *row = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return 0;
    int status;
    if ((rc & 0xff) == SQLITE_INTERRUPT)
      status = Fail(SQL_CANCELLED, "%s on hub database %s was stopped: %s", what,
                    shared_->file.c_str(), shared_->stop ? shared_->stop->Why() : "interrupted");
    else
      status = Fail(MapSqliteCode(rc), "%s failed on hub database %s: %s", what,
                    shared_->file.c_str(), sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
    if (Damaging(status)) shared_->broken = true;
    if ((rc & 0xff) == SQLITE_READONLY) shared_->readOnly = true;
    return status;
  }
  void Reset() override { sqlite3_reset(stmt_); }
  int ColumnCount() override { return sqlite3_column_count(stmt_); }
  ColumnKind Kind(int column) override {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_NULL: return ColumnKind::NUL;
      case SQLITE_INTEGER: return ColumnKind::INT;
      case SQLITE_FLOAT: return ColumnKind::REAL;
      default: return ColumnKind::TEXT;
    }
  }
  int64_t Int(int column) override { return sqlite3_column_int64(stmt_, column); }
  const unsigned char* Text(int column, size_t* length) override {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    *length = text ? static_cast<size_t>(sqlite3_column_bytes(stmt_, column)) : 0;
    return text;
  }

 private:
  int Bound(int rc) {
    if (rc == SQLITE_OK) return 0;
    return Fail(MapSqliteCode(rc), "binding a value failed on hub database %s: %s",
                shared_->file.c_str(), sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  SqliteShared* shared_;  // the connection's, which outlives its statements
};

// Instructions of the virtual machine between two looks at a watched query's stop: a few
// microseconds of work, so that a deadline is kept to well under a millisecond.
const int kProgressSteps = 1000;

// SQLite connections open now (Sql_OpenConnections).
std::atomic<long> openConnections{0};

class SqliteBackend : public Backend {
 public:
  SqliteBackend() { openConnections++; }
  ~SqliteBackend() override {
    schemaVersion_.reset();
    dataVersion_.reset();
    sqlite3_finalize(rollback_);
    if (db_) sqlite3_close_v2(db_);
    openConnections--;
  }

  int Open(const std::string& file, bool create, int busyTimeoutMs) {
    shared_.file = file;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK)
      return Fail(SQL_COMM_CANNOT_OPEN,
                  "hub database %s cannot be %s (%s); check that the file exists and is readable "
                  "(broker address or ORVANE_LOCAL_HUB)",
                  file.c_str(), create ? "created" : "opened",
                  db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(db_, 1);
    busyTimeoutMs_ = busyTimeoutMs;
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // Replaces SQLite's passive auto-checkpoint with the bounded one (Committed).
    sqlite3_wal_hook(db_, &SqliteBackend::Committed, this);
    std::string limit = "PRAGMA journal_size_limit=" + std::to_string(Bound().restartBytes);
    sqlite3_exec(db_, limit.c_str(), nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(db_, "ROLLBACK", -1, &rollback_, nullptr) != SQLITE_OK) rollback_ = nullptr;
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
      identified_ = true;
    }
    if (create) return Exec("PRAGMA journal_mode=WAL", "switching to WAL mode");
    return 0;
  }

  const Flavour& SqlFlavour() const override { return kFlavour; }
  const std::string& Location() const override { return shared_.file; }

  // A watched query is looked at every kProgressSteps instructions when it has a deadline;
  // a cancel from another thread comes through Interrupt (sqlite3_interrupt), which SQLite
  // clears once no statement of the connection runs, so that it never reaches a later one.
  void Watch(QueryStop* stop) override {
    shared_.stop = stop;
    if (stop != nullptr && stop->Timed()) {
      sqlite3_progress_handler(db_, kProgressSteps, &SqliteBackend::Progress, &shared_);
      progress_ = true;
    } else if (progress_) {
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
      progress_ = false;
    }
  }
  void Interrupt() override { sqlite3_interrupt(db_); }

  // A kept connection must still reach the file its name now names: one removed, replaced
  // (a new hub made in its place) or renamed away is not reused, nor one that found the
  // database damaged or unreadable.
  bool Lost() const override {
    if (shared_.broken) return true;
    if (!identified_) return false;
    struct stat st;
    return stat(shared_.file.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
  }

  // SQLite opens a file it may only read as a read-only connection, which stays so after the
  // file's mode changes.
  bool WritesRefused() const override {
    return shared_.readOnly || sqlite3_db_readonly(db_, "main") == 1;
  }

  void BeforeReopen() override {
    struct stat db;
    if (stat(shared_.file.c_str(), &db) != 0) return;
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string side = shared_.file + suffix;
      struct stat st;
      if (stat(side.c_str(), &st) != 0 || st.st_uid != geteuid() ||
          (st.st_mode & 0777) == (db.st_mode & 0777))
        continue;
      if (chmod(side.c_str(), db.st_mode & 0777) == 0)
        Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s: %s takes the database's mode %o again",
                     shared_.file.c_str(), side.c_str(), static_cast<unsigned>(db.st_mode & 0777));
    }
  }

  int Prepare(const std::string& sql, const char* what, StatementPtr* out) override {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Failed(rc, what);
    }
    // Without its wrapper the statement is finalized here: left behind, it would keep its
    // closed connection (and that connection's memory) alive for ever.
    SqliteStatement* wrapped = new (std::nothrow) SqliteStatement(db_, stmt, &shared_);
    if (wrapped == nullptr) {
      sqlite3_finalize(stmt);
      return Fail(SQL_NO_MEMORY, "%s failed on hub database %s: no memory", what, shared_.file.c_str());
    }
    out->reset(wrapped);
    return 0;
  }

  int Exec(const std::string& script, const char* what) override {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return 0;
    int status = Fail(MapSqliteCode(rc), "%s failed on hub database %s: %s", what, shared_.file.c_str(),
                      message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    if (Damaging(status)) shared_.broken = true;
    if ((rc & 0xff) == SQLITE_READONLY) shared_.readOnly = true;
    return status;
  }

  int Checkpoint() override {
    // A connection that has read nothing yet has not opened the log: the checkpoint would
    // find nothing to do.
    long version = 0;
    int status = SchemaVersion(&version);
    if (status) return status;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc == SQLITE_OK) return 0;
    return Fail(MapSqliteCode(rc),
                "emptying the log of hub database %s failed (%s); its committed rows stay in %s-wal, "
                "which the next open reads: copy both files when backing it up",
                shared_.file.c_str(), sqlite3_errmsg(db_), shared_.file.c_str());
  }

  long Changes() override { return sqlite3_changes(db_); }
  int64_t LastInsertId() override { return sqlite3_last_insert_rowid(db_); }

  // A transaction left open by a rollback that failed (no memory) is rolled back first: the
  // change begun now must not commit that one's rows with its own.
  int Begin() override {
    Rollback();
    if (!sqlite3_get_autocommit(db_))
      return Fail(SQL_NO_MEMORY, "an unfinished change on hub database %s cannot be rolled back",
                  shared_.file.c_str());
    return Exec("BEGIN IMMEDIATE", "starting a transaction");
  }
  int Commit() override { return Exec("COMMIT", "committing a change"); }
  // The statement is prepared when the connection opens, so that rolling back needs no memory
  // to compile it. A transaction that still could not be rolled back would hold the write
  // lock and its rows: the connection is not kept (closing it rolls back).
  void Rollback() override {
    if (sqlite3_get_autocommit(db_)) return;
    if (rollback_ != nullptr) {
      sqlite3_step(rollback_);
      sqlite3_reset(rollback_);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (!sqlite3_get_autocommit(db_)) shared_.broken = true;
  }

  int SchemaVersion(long* version) override {
    if (!schemaVersion_) {
      int status = Prepare("PRAGMA schema_version", "reading the schema version", &schemaVersion_);
      if (status) return status;
    }
    bool row = false;
    int status = schemaVersion_->Step(&row, "reading the schema version");
    if (status == 0 && !row) status = Fail(SQL_ENGINE_FAILURE, "hub database %s has no schema version", shared_.file.c_str());
    if (status == 0) *version = static_cast<long>(schemaVersion_->Int(0));
    schemaVersion_->Reset();
    return status;
  }

  // PRAGMA data_version changes with every commit of another connection; the connection's
  // own row changes are counted by sqlite3_total_changes64.
  bool DataVersion(int64_t* others, int64_t* own) override {
    if (!dataVersion_ &&
        Prepare("PRAGMA data_version", "reading the data version", &dataVersion_) != 0) {
      ClearError();
      return false;
    }
    bool row = false;
    int status = dataVersion_->Step(&row, "reading the data version");
    if (status == 0 && row) *others = dataVersion_->Int(0);
    dataVersion_->Reset();
    if (status != 0 || !row) {
      ClearError();
      return false;
    }
    *own = sqlite3_total_changes64(db_);
    return true;
  }

  int ListTables(std::vector<std::string>* names) override {
    names->clear();
    StatementPtr stmt;
    int status = Prepare("SELECT name FROM sqlite_master WHERE type IN ('table','view')",
                         "reading the table list", &stmt);
    bool row = true;
    while (status == 0 && (status = stmt->Step(&row, "reading the table list")) == 0 && row) {
      size_t length = 0;
      const unsigned char* name = stmt->Text(0, &length);
      if (!name || strncasecmp(reinterpret_cast<const char*>(name), "sqlite_", 7) == 0) continue;
      names->emplace_back(reinterpret_cast<const char*>(name), length);
    }
    return status;
  }

  int ListColumns(const std::string& table, std::vector<ColumnDecl>* columns) override {
    columns->clear();
    StatementPtr stmt;
    int status = Prepare("SELECT name, type FROM pragma_table_info(?1)", "reading the columns of a table", &stmt);
    if (status == 0) status = stmt->BindText(1, table.data(), table.size());
    bool row = true;
    while (status == 0 && (status = stmt->Step(&row, "reading the columns of a table")) == 0 && row) {
      size_t n = 0, t = 0;
      const unsigned char* name = stmt->Text(0, &n);
      const unsigned char* type = stmt->Text(1, &t);
      ColumnDecl decl;
      if (name) decl.name.assign(reinterpret_cast<const char*>(name), n);
      if (type) decl.type.assign(reinterpret_cast<const char*>(type), t);
      columns->push_back(std::move(decl));
    }
    return status;
  }

  // Hub files are made in WAL mode; one made otherwise is switched when nobody else holds it,
  // so that readers and the writer do not block each other. Failing that, it stays as it is.
  void ShareReaders() override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) return;
    bool wal = false;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      wal = mode && strcasecmp(mode, "wal") == 0;
    }
    sqlite3_finalize(stmt);
    if (!wal && sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
      Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s stays in its journal mode (%s)",
                   shared_.file.c_str(), sqlite3_errmsg(db_));
  }

 private:
  int Failed(int rc, const char* what) {
    int status = Fail(MapSqliteCode(rc), "%s failed on hub database %s: %s", what, shared_.file.c_str(),
                      sqlite3_errmsg(db_));
    if (Damaging(status)) shared_.broken = true;
    return status;
  }

  // SQLite's hook after each commit of this connection, with the frames the log holds.
  static int Committed(void* context, sqlite3*, const char*, int frames) {
    static_cast<SqliteBackend*>(context)->BoundLog(frames);
    return SQLITE_OK;
  }

  void BoundLog(int frames) {
    const LogBound& bound = Bound();
    int64_t bytes = static_cast<int64_t>(frames) * (PageBytes() + 24);
    if (bytes < bound.restartBytes || frames < retryFrames_) {
      if (frames >= kPassiveFrames)
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return;
    }
    // Cursors that hold a reader between batches (a slow client's stream, a change reading
    // events as it writes) would keep the log from starting again: they let go first.
    if (LogPressureHandler handler = pressureHandler.load()) handler(shared_.file);
    sqlite3_busy_timeout(db_, std::min(busyTimeoutMs_, kRestartWaitMs));
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db_, busyTimeoutMs_);
    if (rc == SQLITE_OK) {
      retryFrames_ = 0;
      return;
    }
    // A reader of older rows stayed past the wait: tried again once the log grew an eighth of
    // the restart mark more, so that the commits in between do not each wait.
    retryFrames_ = frames + static_cast<int>(bound.restartBytes / 8 / (PageBytes() + 24));
    Trace_Printf(&traceAnchor, bytes >= 2 * bound.restartBytes ? TRACE_ERROR : TRACE_STATE,
                 "the log of hub database %s holds %lld MB and cannot start again yet (%s): "
                 "a reader keeps older rows",
                 shared_.file.c_str(), static_cast<long long>(bytes >> 20), sqlite3_errmsg(db_));
  }

  // The database's page size (read once; 4096 until it can be read).
  int64_t PageBytes() {
    if (pageBytes_ == 0) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        pageBytes_ = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
      if (pageBytes_ <= 0) return 4096;
    }
    return pageBytes_;
  }

  static int Progress(void* context) {
    const QueryStop* stop = static_cast<SqliteShared*>(context)->stop;
    return stop != nullptr && stop->Stopped() ? 1 : 0;
  }

  sqlite3* db_ = nullptr;
  SqliteShared shared_;
  bool progress_ = false;  // the progress handler is installed
  int busyTimeoutMs_ = 0;
  int64_t pageBytes_ = 0;  // PageBytes, once read
  int retryFrames_ = 0;    // no restart is tried below this many frames (after one failed)
  StatementPtr schemaVersion_;
  StatementPtr dataVersion_;  // "PRAGMA data_version", prepared when first asked
  sqlite3_stmt* rollback_ = nullptr;  // "ROLLBACK", prepared at open
  bool identified_ = false;  // device_ and inode_ hold the file's identity when opened
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// SQLite's memory statistics take a global lock on every allocation, which serialises
// concurrent connections; nothing here reads them. Set before SQLite initialises (a use of
// SQLite elsewhere in the process that came first keeps them on, which is only slower).
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

}  // namespace

void SetLogPressureHandler(LogPressureHandler handler) { pressureHandler.store(handler); }

int BackupSqliteFile(const std::string& file, const std::string& dest) {
  ConfigureSqlite();
  std::string part = dest + ".part";
  unlink(part.c_str());
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    int status = Fail(SQL_COMM_CANNOT_OPEN, "hub database %s cannot be opened for a backup (%s)",
                      file.c_str(), from ? sqlite3_errmsg(from) : sqlite3_errstr(rc));
    sqlite3_close(from);
    return status;
  }
  sqlite3_busy_timeout(from, 5000);
  rc = sqlite3_open_v2(part.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string why;
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) {
      rc = sqlite3_errcode(to);
    } else {
      // Whole in one step: one read transaction on the source, so one consistent state.
      rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      rc = rc == SQLITE_DONE ? sqlite3_errcode(to) : rc;
    }
    if (rc != SQLITE_OK) why = sqlite3_errmsg(to);
    // The copy carries no log of its own: everything is in the file.
    if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(to, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  } else {
    why = to ? sqlite3_errmsg(to) : sqlite3_errstr(rc);
  }
  if (rc != SQLITE_OK && why.empty()) why = sqlite3_errstr(rc);
  sqlite3_close(to);
  sqlite3_close(from);
  int fd = rc == SQLITE_OK ? open(part.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  bool flushed = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (rc == SQLITE_OK && flushed && rename(part.c_str(), dest.c_str()) == 0) {
    unlink((part + "-wal").c_str());
    unlink((part + "-shm").c_str());
    return 0;
  }
  if (rc == SQLITE_OK) why = std::string("the copy cannot be flushed or renamed: ") + strerror(errno);
  unlink(part.c_str());
  unlink((part + "-wal").c_str());
  unlink((part + "-shm").c_str());
  return Fail(rc == SQLITE_OK ? SQL_COMM_READ_FAILED : MapSqliteCode(rc),
              "hub database %s cannot be copied to %s (%s); %s is as it was", file.c_str(),
              dest.c_str(), why.c_str(), dest.c_str());
}

int OpenSqliteBackend(const std::string& file, bool create, int busyTimeoutMs, BackendPtr* out) {
  ConfigureSqlite();
  std::unique_ptr<SqliteBackend> backend(new SqliteBackend);
  int status = backend->Open(file, create, busyTimeoutMs);
  if (status) return status;
  *out = std::move(backend);
  return 0;
}

}  // namespace hubsql

long Sql_OpenConnections(void) { return hubsql::openConnections.load(); }
