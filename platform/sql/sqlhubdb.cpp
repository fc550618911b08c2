// One connection to a hub database (a file, or a PostgreSQL URI): opening it (never creating it)
// through its backend,
// the hub's properties and routing table, the cache of its tables and columns, and logon checks
// against its users (with each user's read-only mode). Also the error recording that every part of the library uses.
#include <sodium.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <chrono>
#include <set>

#include "platform/base/base.h"
#include "platform/sql/sqlengine.h"
#include "platform/sql/sqllogon.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

namespace hubsql {

namespace {

thread_local std::string tLastError;

// Settings of this unit, read once.
struct DbSettings {
  int busyTimeoutMs;
};

const DbSettings& Settings() {
  static const DbSettings settings = {
      static_cast<int>(Base_GetEnvRange("ORVANE_SQL_BUSY_TIMEOUT", 5000, 0, 600000))};
  return settings;
}

// "VV.RR.MM" as VV * 100 + RR (04.20.01 is 420); a plain number stands for itself.
int VersionNumber(const std::string& text) {
  if (text.find('.') == std::string::npos) return atoi(text.c_str());
  int version = 0, release = 0;
  sscanf(text.c_str(), "%d.%d", &version, &release);
  return version * 100 + release;
}

}  // namespace

int Fail(int status, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  try {
    tLastError = buffer;
  } catch (const std::bad_alloc&) {
    tLastError.clear();  // failures are reported from no-memory handlers: this one must not throw
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%s (status %d)", buffer, status);
  return status;
}

void ClearError() { tLastError.clear(); }

void SetLastError(const std::string& text) {
  try {
    tLastError = text;
  } catch (const std::bad_alloc&) {
    tLastError.clear();
  }
}

const std::string& LastError() { return tLastError; }

std::string Upper(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string TrimRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) end--;
  return text.substr(0, end);
}

std::string Value::AsText() const {
  char buffer[64];
  switch (kind) {
    case INT:
      snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(i));
      return buffer;
    case REAL:
      snprintf(buffer, sizeof buffer, "%.17g", d);
      return buffer;
    case TEXT:
      return s;
    default:
      return std::string();
  }
}

void MapDeclaredType(const std::string& declType, int16_t* sqlType, int16_t* capacity) {
  std::string t = Upper(declType);
  std::string base;
  long n = -1;
  size_t paren = t.find('(');
  base = t.substr(0, paren);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (paren != std::string::npos) n = strtol(t.c_str() + paren + 1, nullptr, 10);
  if (n > 32767) n = 32767;
  if (base == "INTEGER" || base == "INT") {
    *sqlType = SQL_TYPE_INTEGER;
    *capacity = 4;
  } else if (base == "SMALLINT") {
    *sqlType = SQL_TYPE_SMALLINT;
    *capacity = 2;
  } else if (base == "CHAR" || base == "CHARACTER") {
    *sqlType = SQL_TYPE_CHAR;
    *capacity = static_cast<int16_t>(n > 0 ? n : 1);
  } else if (base == "NCHAR") {
    *sqlType = SQL_TYPE_NCHAR;
    *capacity = static_cast<int16_t>(n > 0 ? n : 1);
  } else if (base == "NVARCHAR") {
    *sqlType = SQL_TYPE_NVARCHAR;
    *capacity = static_cast<int16_t>(n > 0 ? n : 256);
  } else {
    // VARCHAR(n), and any type the layout does not name, reads as varying text.
    *sqlType = SQL_TYPE_VARCHAR;
    *capacity = static_cast<int16_t>(n > 0 ? n : 256);
  }
}

const ColumnInfo* TableInfo::Find(const std::string& column) const {
  for (const ColumnInfo& c : columns)
    if (strcasecmp(c.name.c_str(), column.c_str()) == 0) return &c;
  return nullptr;
}

// Connections of one hub database file kept open between paths, so that a path or a query
// does not open the file and read its schema again: idle main connections with their table
// cache and statements, and idle readers with theirs. A connection whose file was replaced
// or removed (Lost) is closed rather than reused.
struct HubPool {
  // A main connection with what HubDb keeps of it.
  struct Main {
    BackendPtr db;
    std::map<std::string, std::string> tableNames;
    std::map<std::string, TableInfo> tables;
    long schemaVersion = -1;
    StatementPtr properties, routing, users;
    BackendPtr writer;  // its writer connection, when one was opened
    uint64_t generation = 0;
  };

  // Idle connections beyond these close when they come back.
  static const size_t kIdleMains = 16;
  static const size_t kIdleReaders = 16;

  bool keepsMains = true;  // false: a pool of one HubDb (a hub on PostgreSQL)
  std::mutex mutex;        // guards mains, readers, shared and generation
  uint64_t generation = 0;  // counts the flushes: connections opened before one close
  std::vector<std::unique_ptr<Main>> mains;
  std::vector<std::unique_ptr<Reader>> readers;
  // Cursors of the file holding a reader between batches (QueryCursor), under cursorsMutex:
  // taken after a cursor's own mutex, never before it but with a try (LetReadersGo).
  std::mutex cursorsMutex;
  std::set<QueryCursor*> cursors;

  // Every cursor holding a reader, but one reading its next batch now (which lets go of it
  // right after), moves the rest of its rows out of the reader, whose connection closes.
  void LetReadersGo() {
    std::vector<std::unique_ptr<Reader>> closing;
    try {
      std::lock_guard<std::mutex> guard(cursorsMutex);
      closing.reserve(cursors.size());
      for (auto it = cursors.begin(); it != cursors.end();) {
        std::unique_lock<std::mutex> lock((*it)->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
          ++it;
          continue;
        }
        std::unique_ptr<Reader> reader;
        LetGo(*it, &reader);
        closing.push_back(std::move(reader));
        it = cursors.erase(it);
      }
    } catch (const std::bad_alloc&) {
      // The cursors keep their readers; the log waits for them.
    }
  }

  // The HubDb every path of the file uses while one is open: paths share its main
  // connection, so a path (a persistent request's own, say) holds no connection of its own,
  // and the file's writes queue on that HubDb's mutex instead of SQLite's busy wait.
  std::weak_ptr<HubDb> shared;

  // A connection was found lost: the file was replaced or found damaged, so the other
  // connections reach it as it was and close too: the idle ones now, those in use when they
  // come back. Once every one has closed, a new connection reads the file afresh.
  void Flush() {
    {
      std::vector<std::unique_ptr<Main>> oldMains;
      std::vector<std::unique_ptr<Reader>> oldReaders;
      std::lock_guard<std::mutex> guard(mutex);
      generation++;
      oldMains.swap(mains);
      oldReaders.swap(readers);
      shared.reset();
    }
    // Kept paths hold their HubDb (and its connection) between requests: those of this pool
    // go now too, as the idle connections did.
    DropOutdatedKeptPaths();
  }

  // The shared HubDb when one of the current generation is open, else null.
  std::shared_ptr<HubDb> Shared();
  // Makes `hub` the shared HubDb unless another of the current generation is open already;
  // returns the one to use.
  std::shared_ptr<HubDb> Share(std::shared_ptr<HubDb> hub);

  uint64_t Generation() {
    std::lock_guard<std::mutex> guard(mutex);
    return generation;
  }

  // Keeps a connection that came back, unless it is of an older generation or enough idle.
  template <typename T>
  void Give(std::vector<std::unique_ptr<T>> HubPool::*idle, size_t most, std::unique_ptr<T> item) {
    std::unique_ptr<T> closing;
    std::lock_guard<std::mutex> guard(mutex);
    if (item->generation == generation && (this->*idle).size() < most)
      (this->*idle).push_back(std::move(item));
    else
      closing = std::move(item);  // closed once the lock is released
  }

  // An idle connection that still reaches its file, or null (with every idle one closed
  // when the one taken was lost).
  template <typename T>
  std::unique_ptr<T> Take(std::vector<std::unique_ptr<T>> HubPool::*idle) {
    std::unique_ptr<T> taken;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if ((this->*idle).empty()) return nullptr;
      taken = std::move((this->*idle).back());
      (this->*idle).pop_back();
    }
    if (!taken->db->Lost()) return taken;
    taken.reset();
    Flush();
    return nullptr;
  }
};

namespace {

// The pool of a hub file, made on first use and kept for the process (one per address). A hub
// on PostgreSQL gets a pool of its own per HubDb: its connections close with the path, so a
// restarted server is reached again by the next path.
struct FilePools {
  std::mutex mutex;  // guards pools
  std::map<std::string, std::shared_ptr<HubPool>> pools;  // by address
};

void LetReadersGoOf(const std::string& address);

FilePools& ThePools() {
  static FilePools* pools = [] {
    SetLogPressureHandler(&LetReadersGoOf);
    return new FilePools;  // never destroyed: paths may close at exit
  }();
  return *pools;
}

// The log of the hub file `address` must start again: its cursors let go of their readers.
void LetReadersGoOf(const std::string& address) {
  std::shared_ptr<HubPool> pool;
  {
    FilePools& files = ThePools();
    std::lock_guard<std::mutex> guard(files.mutex);
    auto found = files.pools.find(address);
    if (found != files.pools.end()) pool = found->second;
  }
  if (pool) pool->LetReadersGo();
}

std::shared_ptr<HubPool> PoolFor(const std::string& address) {
  if (IsPostgresAddress(address)) {
    auto own = std::make_shared<HubPool>();
    own->keepsMains = false;
    return own;
  }
  FilePools& files = ThePools();
  std::lock_guard<std::mutex> guard(files.mutex);
  std::shared_ptr<HubPool>& pool = files.pools[address];
  if (!pool) pool = std::make_shared<HubPool>();
  return pool;
}

}  // namespace

std::shared_ptr<HubDb> HubPool::Shared() {
  std::lock_guard<std::mutex> guard(mutex);
  std::shared_ptr<HubDb> hub = shared.lock();
  return hub && hub->generation_ == generation ? hub : nullptr;
}

std::shared_ptr<HubDb> HubPool::Share(std::shared_ptr<HubDb> hub) {
  std::lock_guard<std::mutex> guard(mutex);
  std::shared_ptr<HubDb> current = shared.lock();
  if (current && current->generation_ == generation) return current;
  if (hub->generation_ == generation) shared = hub;
  return hub;
}

HubDb::~HubDb() {
  discarded_.clear();  // the last user is gone: nothing else uses the writer now
  writerStatements_.clear();
  if (!db || !pool_ || !pool_->keepsMains) return;
  try {
    db->Rollback();  // nothing open is handed on
    if (writer_) writer_->Rollback();
    if (db->Lost() || (writer_ && writer_->Lost())) {
      pool_->Flush();
      return;
    }
    std::unique_ptr<HubPool::Main> main(new HubPool::Main);
    main->db = std::move(db);
    main->tableNames = std::move(tableNames_);
    main->tables = std::move(tables_);
    main->schemaVersion = schemaVersion_;
    main->properties = std::move(propertiesStmt_);
    main->routing = std::move(routingStmt_);
    main->users = std::move(usersStmt_);
    main->writer = std::move(writer_);
    main->generation = generation_;
    pool_->Give(&HubPool::mains, HubPool::kIdleMains, std::move(main));
  } catch (const std::bad_alloc&) {
    // The connection closes instead.
  }
}

int HubDb::Open(const std::string& file, std::shared_ptr<HubDb>* out) {
  std::shared_ptr<HubPool> pool = PoolFor(file);
  if (pool->keepsMains) {
    std::shared_ptr<HubDb> open = pool->Shared();
    if (open) {
      bool lost = false;
      int status = open->Reload(&lost);
      if (status == 0 && !lost) {
        *out = std::move(open);
        return 0;
      }
      if (!lost) return status;
      pool->Flush();  // the file was replaced or damaged: it is opened afresh below
    }
  }
  std::shared_ptr<HubDb> hub(new HubDb);
  hub->address = file;
  hub->file = ShownAddress(file);
  hub->pool_ = std::move(pool);
  hub->ownWriter_ = hub->pool_->keepsMains;
  std::unique_ptr<HubPool::Main> main = hub->pool_->Take(&HubPool::mains);
  bool fresh = !main;
  int status = 0;
  if (main) {
    hub->db = std::move(main->db);
    hub->tableNames_ = std::move(main->tableNames);
    hub->tables_ = std::move(main->tables);
    hub->schemaVersion_ = main->schemaVersion;
    hub->propertiesStmt_ = std::move(main->properties);
    hub->routingStmt_ = std::move(main->routing);
    hub->usersStmt_ = std::move(main->users);
    hub->writer_ = std::move(main->writer);
    hub->generation_ = main->generation;
  } else {
    hub->generation_ = hub->pool_->Generation();
    status = OpenBackend(file, false, Settings().busyTimeoutMs, &hub->db);
  }
  // Properties and routing are read on every open, so a change reaches the next path.
  if (status == 0) status = hub->LoadPathState(fresh);
  if (status) {
    // A connection that failed here is not handed on.
    hub->propertiesStmt_.reset();
    hub->routingStmt_.reset();
    hub->usersStmt_.reset();
    hub->db.reset();
    return status;
  }
  *out = hub->pool_->keepsMains ? hub->pool_->Share(std::move(hub)) : std::move(hub);
  return 0;
}

int HubDb::Reload(bool* lost) {
  std::lock_guard<std::mutex> guard(mutex);
  *lost = db->Lost();
  if (*lost) return 0;
  return Refresh();
}

int HubDb::Refresh() {
  // Reading both tables for every path serialised the requests on this mutex; a path opened
  // while no row of the database changed finds them as they were read.
  int64_t others = 0, own = 0;
  if (stateKnown_ && db->DataVersion(&others, &own) && others == stateOthers_ && own == stateOwn_)
    return 0;
  changes_++;
  return LoadPathState(false);
}

bool HubDb::Outdated() const {
  return pool_->keepsMains && pool_->Generation() != generation_;
}

int HubDb::Check(bool* lost, uint64_t* changes) {
  std::lock_guard<std::mutex> guard(mutex);
  // A pool that moved on closed its connections to a file since replaced or found damaged.
  *lost = db->Lost() || Outdated();
  if (*lost) return 0;
  int status = Refresh();
  *changes = changes_;
  return status;
}

int HubDb::Stamp(HubStamp* out) {
  int status = RefreshSchema();
  out->schema = schemaVersion_;
  out->state = stateGeneration_;
  return status;
}

int HubDb::LoadPathState(bool shareReaders) {
  // The version is taken first: a change that lands while the tables are read makes the next
  // path read them again.
  stateKnown_ = db->DataVersion(&stateOthers_, &stateOwn_);
  const HubProperties propsBefore = props;
  const std::map<std::string, RouteInfo> routesBefore = routes_;
  int status = LoadProperties();
  // Only a file that reads as a hub is switched to let readers and a writer work at once.
  if (status == 0 && shareReaders) db->ShareReaders();
  if (status == 0) status = LoadRouting();
  if (status) stateKnown_ = false;
  // Translations read both: those made before a change of either no longer stand.
  if (status || !(props == propsBefore) || routes_ != routesBefore) stateGeneration_++;
  return status;
}

HubDb::WriteLock::WriteLock(HubDb* hub) : hub_(hub) {
  if (!hub_->ownWriter_) {
    hub_->mutex.lock();
    return;
  }
  int waitMs = Settings().busyTimeoutMs;
  {
    std::unique_lock<std::mutex> lock(hub_->writeMutex_);
    if (hub_->writeFree_.wait_for(lock, std::chrono::milliseconds(waitMs > 0 ? waitMs : 0),
                                  [this] { return !hub_->writing_; })) {
      hub_->writing_ = true;
      lock.unlock();
      hub_->RenewWriter();
      return;
    }
  }
  status_ = Fail(SQL_COMM_BUSY,
                 "hub database %s: other changes of this process held its write lock for more "
                 "than %d ms (ORVANE_SQL_BUSY_TIMEOUT)",
                 hub_->file.c_str(), waitMs);
}

HubDb::WriteLock::~WriteLock() {
  if (status_ != 0) return;
  if (!hub_->ownWriter_) {
    hub_->mutex.unlock();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(hub_->writeMutex_);
    hub_->writing_ = false;
  }
  hub_->writeFree_.notify_one();
}

void HubDb::RenewWriter() {
  if (!writer_ || !writer_->WritesRefused()) return;
  // Opened while the file could only be read (or a write found it so): opened again for this
  // change (Writer), so that a file made writable since takes it. Its statements go with it.
  Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s: the writer connection is opened again",
               file.c_str());
  writerStatements_.clear();
  writer_->BeforeReopen();
  writer_.reset();
}

void HubDb::Discard(StatementPtr stmt) {
  std::lock_guard<std::mutex> guard(discardedMutex_);
  try {
    discarded_.push_back(std::move(stmt));
  } catch (const std::bad_alloc&) {
    // Without room to keep it for later it is finalized now, under the write lock (kept, not
    // finalized, in the unlikely case that other changes hold that lock past the busy timeout).
    WriteLock write(this);
    if (write.status() == 0) stmt.reset();
    else stmt.release();
  }
}

int HubDb::Writer(Backend** out) {
  std::vector<StatementPtr> finalize;
  {
    std::lock_guard<std::mutex> guard(discardedMutex_);
    finalize.swap(discarded_);
  }
  finalize.clear();
  // Kept statements of the engine's own SQL are few (a handful per changed table); a cache
  // that grew past that starts again.
  if (writerStatements_.size() > 64) writerStatements_.clear();
  if (!ownWriter_) {
    *out = db.get();
    return 0;
  }
  if (!writer_) {
    int status = OpenBackend(address, false, Settings().busyTimeoutMs, &writer_);
    if (status) return status;
    writerGeneration_++;
  }
  *out = writer_.get();
  return 0;
}

int HubDb::WriterStatement(const std::string& sql, const char* what, BackendStatement** out) {
  Backend* writer = ownWriter_ ? writer_.get() : db.get();
  if (!writer) return Fail(SQL_ENGINE_FAILURE, "hub database %s: no writer connection", file.c_str());
  StatementPtr& stmt = writerStatements_[sql];
  int status = stmt ? 0 : writer->Prepare(sql, what, &stmt);
  if (status) {
    writerStatements_.erase(sql);
    return status;
  }
  stmt->Reset();
  *out = stmt.get();
  return 0;
}

HubProperties HubDb::Properties() {
  std::lock_guard<std::mutex> guard(mutex);
  return props;
}

void HubDb::Hold(QueryCursor* cursor) {
  std::lock_guard<std::mutex> guard(pool_->cursorsMutex);
  try {
    pool_->cursors.insert(cursor);
  } catch (const std::bad_alloc&) {
    // Not noted: this cursor keeps its reader until its rows are read.
  }
}

void HubDb::Drop(QueryCursor* cursor) {
  std::lock_guard<std::mutex> guard(pool_->cursorsMutex);
  pool_->cursors.erase(cursor);
}

int HubDb::TakeReader(std::unique_ptr<Reader>* out) {
  std::unique_ptr<Reader> reader = pool_->Take(&HubPool::readers);
  if (reader) {
    *out = std::move(reader);
    return 0;
  }
  reader.reset(new Reader);
  reader->generation = pool_->Generation();
  int status = OpenBackend(address, false, Settings().busyTimeoutMs, &reader->db);
  if (status) return status;
  *out = std::move(reader);
  return 0;
}

void HubDb::ReturnReader(std::unique_ptr<Reader> reader) {
  // Readers beyond these stay open only while their queries run.
  const size_t kStatementsPerReader = 64;
  if (!reader) return;
  if (reader->db->Lost()) {  // a lost connection is not reused
    pool_->Flush();
    return;
  }
  if (!reader->db->Reusable()) return;  // closed: it alone is spoilt
  if (reader->statements.size() > kStatementsPerReader) reader->statements.clear();
  pool_->Give(&HubPool::readers, HubPool::kIdleReaders, std::move(reader));
}

namespace {

// Resets a kept statement when its read ends, however it ends: one left part way through its
// rows (no memory while they were read) would hold a read transaction on the database for as
// long as its connection idles, and keep the log from starting again.
class ResetAtEnd {
 public:
  explicit ResetAtEnd(BackendStatement* stmt) : stmt_(stmt) {}
  ~ResetAtEnd() {
    if (stmt_) stmt_->Reset();
  }
  ResetAtEnd(const ResetAtEnd&) = delete;
  ResetAtEnd& operator=(const ResetAtEnd&) = delete;

 private:
  BackendStatement* stmt_;
};

// A text column of the current row, "" for NULL.
std::string TextOf(BackendStatement* stmt, int column) {
  size_t length = 0;
  const unsigned char* text = stmt->Text(column, &length);
  return text ? std::string(reinterpret_cast<const char*>(text), length) : std::string();
}

}  // namespace

int HubDb::LoadProperties() {
  int status = 0;
  if (!propertiesStmt_)
    status = db->Prepare("SELECT NAME, VALUE FROM HUB_PROPERTIES", "reading HUB_PROPERTIES", &propertiesStmt_);
  if (status) {
    if (status == SQL_ENGINE_FAILURE) status = SQL_COMM_CANNOT_OPEN;  // no such table
    return Fail(status, "hub database %s cannot be read as a hub (%s); create it with orvane-hub init",
                file.c_str(), LastError().c_str());
  }
  BackendStatement* stmt = propertiesStmt_.get();
  stmt->Reset();
  HubProperties read;  // what the table names now (a property removed takes its default)
  {
    ResetAtEnd reset(stmt);
    bool row = true;
    while ((status = stmt->Step(&row, "reading HUB_PROPERTIES")) == 0 && row) {
      if (stmt->Kind(0) == ColumnKind::NUL) continue;
      std::string v = TrimRight(TextOf(stmt, 1));
      std::string key = Upper(TextOf(stmt, 0));
      bool yes = !v.empty() && (v[0] == 'Y' || v[0] == 'y');
      if (key == "NODEID") read.nodeId = v;
      else if (key == "VALIDATION") read.validation = yes;
      else if (key == "NLS") read.nls = yes;
      else if (key == "VERSION") read.version = VersionNumber(v);
      else if (key == "BUILD") read.build = static_cast<int>(strtoll(v.c_str(), nullptr, 10) % 1000000000);
      else if (key == "LEVEL") read.level = atoi(v.c_str());
    }
  }
  if (status) {
    propertiesStmt_.reset();
  } else {
    stmt->Reset();
    this->props = read;
  }
  return status;
}

int HubDb::LoadRouting() {
  int status = 0;
  if (!routingStmt_)
    status = db->Prepare("SELECT TABLENAME, KIND, ROUTECOL FROM HUB_ROUTING", "reading HUB_ROUTING", &routingStmt_);
  if (status) {
    if (status != SQL_ENGINE_FAILURE || HasTable("HUB_ROUTING")) return status;
    // A hub without a routing table has only hub tables.
    ClearError();
    Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s has no HUB_ROUTING: no routable tables",
                 file.c_str());
    return 0;
  }
  BackendStatement* stmt = routingStmt_.get();
  stmt->Reset();
  std::map<std::string, RouteInfo> routes;
  bool row = true;
  {
    ResetAtEnd reset(stmt);
    while ((status = stmt->Step(&row, "reading HUB_ROUTING")) == 0 && row) {
      if (stmt->Kind(0) == ColumnKind::NUL || stmt->Kind(1) == ColumnKind::NUL ||
          stmt->Kind(2) == ColumnKind::NUL)
        continue;
      RouteInfo route;
      route.agent = strcasecmp(TrimRight(TextOf(stmt, 1)).c_str(), "AGENT") == 0;
      route.routeCol = TrimRight(TextOf(stmt, 2));
      routes[Upper(TrimRight(TextOf(stmt, 0)))] = route;
    }
  }
  if (status) {
    routingStmt_.reset();
  } else {
    stmt->Reset();
    routes_.swap(routes);
  }
  return status;
}

int HubDb::LoadTableNames() {
  // Read whole before anything is replaced: the paths sharing this HubDb keep the names they
  // had when the listing fails.
  std::vector<std::string> names;
  int status = db->ListTables(&names);
  if (status) return status;
  std::map<std::string, std::string> known;
  for (const std::string& name : names)
    if (name.find('.') != std::string::npos) known[Upper(name)] = name;
  tableNames_.swap(known);
  tables_.clear();
  return 0;
}

bool HubDb::HasTable(const char* name) {
  std::vector<std::string> names;
  // When the list cannot be read, the table counts as there (its statement's failure stands).
  if (db->ListTables(&names) != 0) return true;
  for (const std::string& n : names)
    if (strcasecmp(n.c_str(), name) == 0) return true;
  return false;
}

int HubDb::RefreshSchema() {
  long version = -1;
  int status = db->SchemaVersion(&version);
  if (status) return status;
  if (version == schemaVersion_) return 0;
  status = LoadTableNames();
  if (status == 0) schemaVersion_ = version;
  return status;
}

const TableInfo* HubDb::FindTable(const std::string& name, int* status) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  std::string key = Upper(name);
  auto loaded = tables_.find(key);
  if (loaded != tables_.end()) return &loaded->second;
  auto known = tableNames_.find(key);
  if (known == tableNames_.end()) return nullptr;
  TableInfo info;
  info.name = known->second;
  std::vector<ColumnDecl> decls;
  *status = db->ListColumns(info.name, &decls);
  if (*status || decls.empty()) return nullptr;
  for (ColumnDecl& d : decls) {
    ColumnInfo col;
    col.name = std::move(d.name);
    col.declType = std::move(d.type);
    MapDeclaredType(col.declType, &col.sqlType, &col.capacity);
    info.columns.push_back(std::move(col));
  }
  return &tables_.emplace(key, std::move(info)).first->second;
}

const RouteInfo* HubDb::FindRoute(const std::string& canonicalTable) const {
  auto it = routes_.find(Upper(canonicalTable));
  return it == routes_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Logon checks
// ---------------------------------------------------------------------------------------------

int InitSodium() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = sodium_init() < 0 ? SQL_ENGINE_FAILURE : 0; });
  if (result) return Fail(result, "the password library (libsodium) cannot be initialised");
  return 0;
}

namespace {

// True when HUB_USERS has the READONLY column (the probe's failure is not recorded).
bool HasUserModeColumn(Backend* db) {
  StatementPtr stmt;
  bool row = false;
  bool ok = db->Prepare("SELECT READONLY FROM HUB_USERS WHERE 1 = 0", "probing HUB_USERS", &stmt) == 0 &&
            stmt->Step(&row, "probing HUB_USERS") == 0;
  ClearError();
  return ok;
}

}  // namespace

int HubDb::ReadUserRow(const std::string& user, bool modes, bool* found, std::string* hash,
                       bool* readOnly) {
  // The statement with the mode column is kept with the connection; one without it (a hub
  // that cannot take the column) is made for each read.
  StatementPtr own;
  StatementPtr& stmt = modes ? usersStmt_ : own;
  int status = 0;
  if (!stmt)
    status = db->Prepare(std::string("SELECT PWHASH") + (modes ? ", READONLY" : "") +
                             " FROM HUB_USERS WHERE USERID = " + SqlFlavour().Placeholder(1),
                         "reading HUB_USERS", &stmt);
  if (status == 0) {
    stmt->Reset();
    status = stmt->BindText(1, user.data(), user.size());
  }
  *found = false;
  if (status == 0) status = stmt->Step(found, "reading HUB_USERS");
  if (status) {
    stmt.reset();
    return status;
  }
  ResetAtEnd reset(stmt.get());
  *hash = *found ? TextOf(stmt.get(), 0) : std::string();
  // Anything but 0 reads as read-only, so a damaged mode never grants changes.
  *readOnly = *found && modes && (stmt->Kind(1) == ColumnKind::NUL || stmt->Int(1) != 0);
  stmt->Reset();
  return 0;
}

int HubDb::ReadUser(const std::string& user, bool* found, std::string* hash, bool* readOnly) {
  int status = ReadUserRow(user, true, found, hash, readOnly);
  if (status == SQL_ENGINE_FAILURE) {
    // An older hub without the users' mode: it is added when the database takes it, else
    // the hub keeps working with read-write users.
    ClearError();
    bool modes = EnsureUserModes(db.get(), address) == 0;
    if (!modes) ClearError();
    status = ReadUserRow(user, modes, found, hash, readOnly);
  }
  return status;
}

int EnsureUserModes(Backend* db, const std::string& address) {
  if (HasUserModeColumn(db)) return 0;
  // A hub made before users had a mode: every user it holds stays read-write.
  int status = db->Exec("ALTER TABLE HUB_USERS ADD COLUMN READONLY INTEGER NOT NULL DEFAULT 0",
                        "adding the users' mode to HUB_USERS");
  std::string text = LastError();
  // Another process may have added it at the same moment.
  if (!HasUserModeColumn(db))
    return Fail(status ? status : SQL_ENGINE_FAILURE,
                "hub database %s: HUB_USERS lacks the READONLY column and it cannot be added (%s)",
                ShownAddress(address).c_str(), text.c_str());
  Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s: HUB_USERS got the READONLY column",
               ShownAddress(address).c_str());
  return 0;
}

int HubDb::VerifyLogon(const Sql_Logon& logon, LogonVerdict* verdict) {
  *verdict = LogonVerdict();
  std::string user = TrimRight(std::string(logon.userId, strnlen(logon.userId, 16)));
  std::string password(logon.password, strnlen(logon.password, 16));
  if (user.empty())
    return Fail(SQL_LOGON_NO_USERID, "logon to hub %s refused: no user id given", file.c_str());
  int status = InitSodium();
  if (status) return status;
  bool found = false, userReadOnly = false;
  std::string hash;
  {
    // The connection is shared by the file's paths; the password check below runs without it.
    std::lock_guard<std::mutex> guard(mutex);
    status = ReadUser(user, &found, &hash, &userReadOnly);
  }
  if (status) return status;
  bool ok = false;
  time_t until = time(nullptr);  // a check the cache does not remember stands for now only
  if (found && !hash.empty() && hash.size() < crypto_pwhash_STRBYTES) {
    LogonCache& cache = TheLogonCache();
    std::string key;
    if (cache.Enabled()) {
      key = cache.Key(file, user, password, hash, userReadOnly);
      ok = cache.Has(key, &until);
    }
    if (!ok) {
      ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
      if (ok && cache.Enabled()) until = cache.Add(key);
    }
  }
  sodium_memzero(&password[0], password.size());
  if (!ok)
    return Fail(SQL_LOGON_REFUSED, "logon of user '%s' to hub %s refused: unknown user id or wrong password",
                user.c_str(), file.c_str());
  verdict->readOnly = userReadOnly;
  verdict->until = until;
  TheKeptPaths().Mark(hash, userReadOnly, verdict->mark);
  return 0;
}

int HubDb::UserMark(const std::string& user, bool* found, unsigned char mark[32]) {
  int status = InitSodium();
  if (status) return status;
  bool readOnly = false;
  std::string hash;
  {
    std::lock_guard<std::mutex> guard(mutex);
    status = ReadUser(user, found, &hash, &readOnly);
  }
  if (status == 0 && *found) TheKeptPaths().Mark(hash, readOnly, mark);
  return status;
}

}  // namespace hubsql

int Sql_CheckpointHubs(void) {
  using namespace hubsql;
  ClearError();
  std::vector<std::string> addresses;
  {
    FilePools& files = ThePools();
    std::lock_guard<std::mutex> guard(files.mutex);
    for (const auto& entry : files.pools) addresses.push_back(entry.first);
  }
  int first = 0;
  for (const std::string& address : addresses) {
    // A connection of its own: those of the pool may be in a kept path's hands.
    BackendPtr db;
    int status = OpenBackend(address, false, Settings().busyTimeoutMs, &db);
    if (status == 0) status = db->Checkpoint();
    if (status == 0)
      Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s: its log is empty, the file holds every row",
                   ShownAddress(address).c_str());
    if (status && first == 0) first = status;
  }
  return first;
}
