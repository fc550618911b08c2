// The Sql_* client library's operations: paths (kept per hub and logon, sqllogon.h), path
// attributes, statements (their translations kept per path and text), requests with their
// descriptor areas, fetch, a query's deadline and cancel, and the completion threads of
// asynchronous requests. Handles live in sqlhandles, broker lookups in sqlbroker; the engine
// behind them in sqlhubdb, sqlparse, sqltrans, sqlexec over a backend (sqlbackend.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <new>
#include <optional>
#include <thread>

#include <sodium.h>

#include "platform/base/base.h"
#include "platform/sql/sqlengine.h"
#include "platform/sql/sqlhandles.h"
#include "platform/sql/sqllogon.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

using namespace hubsql;

namespace {

// Longest statement text accepted.
const int kMaxStatement = 32767;

// ---------------------------------------------------------------------------------------------
// Objects behind handles
// ---------------------------------------------------------------------------------------------
// Numbers paths, so that a statement knows the path it was prepared on (paths of one hub file
// share its HubDb).
std::atomic<uint64_t> pathSerials{0};

struct PathObj : Object {
  const uint64_t serial = ++pathSerials;
  // Hub, properties (as read when the path was checked), user, mode and kept plans: shared by
  // every handle of one kept logon (the HubDb is shared by the paths of a hub file).
  std::shared_ptr<PathState> state;
  std::mutex mutex;  // guards the settable attributes
  int32_t codePage = 0;
  int32_t nlsOptions = 0;
};

struct StatementObj : Object {
  uint64_t path = 0;  // serial of the path it was prepared on
  std::shared_ptr<HubDb> hub;
  std::shared_ptr<const Plan> plan;
  Statement::Kind written = Statement::SELECT;  // the statement as written
  std::string userId;
};

struct RequestObj : Object {
  std::shared_ptr<HubDb> hub;
  std::shared_ptr<const Plan> plan;
  std::string userId;
  HubStatement stmt;  // a change's statement on the main connection (queries run on readers)
  sqlda* input = nullptr;   // malloc'd, owned
  sqlda* output = nullptr;  // malloc'd, owned
  std::vector<char*> inputData;
  std::vector<char*> outputData;
  SqlHandle self{};
  SqlHandle cursor{};
  bool hasExit = false;
  Sql_Exit exit{};
  QueryStop stop;  // the queries' deadline and cancel (its own lock: usable while mutex is held)

  // State below is protected by mutex.
  std::mutex mutex;
  std::condition_variable cv;  // signalled when queued or callbacks change
  bool accepted = false;  // an open was accepted (run, or queued) and not closed since
  bool open = false;      // rows (or the change's result) are there
  int failed = 0;         // status of a failed asynchronous open, until close
  RowSet rows;
  QueryCursor more;  // the rest of a large query's rows, read as the fetches reach it
  long changes = 0;
  bool queued = false;     // an asynchronous open waits for a completion thread
  std::atomic<bool> cancelled{false};  // closed or cancelled while queued: the callback gets
                                       // SQL_CANCELLED (set without mutex by Sql_CancelRequest)
  bool dropped = false;    // dropped: no callback any more
  int callbacks = 0;       // callbacks running now
  bool visiting = false;   // Sql_VisitRows reads the rows without mutex: they are its own
  std::atomic<bool> visitClosed{false};  // closed or dropped while visited: the visit ends
  std::vector<Value> pending;  // marker values of a queued open
  std::vector<Sql_Cell> cells;  // one per output column: the row handed out (by the fetching
                                // thread, under mutex or while visiting)

  ~RequestObj() override {
    EndQuery(&more);
    free(input);
    free(output);
  }
};

struct CursorObj : Object {
  std::shared_ptr<RequestObj> request;
};

// ---------------------------------------------------------------------------------------------
// Descriptor areas
// ---------------------------------------------------------------------------------------------
sqlda* AllocArea(const std::vector<OutputColumn>& cols, bool input, std::vector<char*>* data) {
  size_t n = cols.size();
  size_t header = 16 + 80 * (n ? n : 1);
  size_t total = header;
  for (const OutputColumn& c : cols) total += (static_cast<size_t>(c.capacity) + 8) & ~size_t(7);
  data->clear();
  data->reserve(n);  // may throw: before the area exists, which then cannot leak
  sqlda* area = static_cast<sqlda*>(calloc(1, total));
  if (!area) return nullptr;
  memcpy(area->sqldaid, "SQLDA   ", 8);
  area->sqldabc = static_cast<int32_t>(total);
  area->sqln = static_cast<int16_t>(n);
  area->sqld = static_cast<int16_t>(n);
  char* at = reinterpret_cast<char*>(area) + header;
  for (size_t i = 0; i < n; i++) {
    const OutputColumn& c = cols[i];
    sqlvar* v = Sql_Var(area, static_cast<int>(i));
    v->sqltype = c.sqlType;
    v->sqlcapacity = c.capacity;
    v->sqldata = at;
    bool fixed = c.sqlType == SQL_TYPE_CHAR || c.sqlType == SQL_TYPE_NCHAR;
    bool integer = c.sqlType == SQL_TYPE_INTEGER || c.sqlType == SQL_TYPE_SMALLINT;
    if (input && fixed) memset(at, ' ', c.capacity);
    v->sqllen = (fixed && input) || integer ? c.capacity : 0;
    size_t nameLength = c.name.size() < 30 ? c.name.size() : 30;
    v->sqlnamelen = static_cast<int16_t>(nameLength);
    memcpy(v->sqlname, c.name.data(), nameLength);
    data->push_back(at);
    at += (static_cast<size_t>(c.capacity) + 8) & ~size_t(7);
  }
  return area;
}

// Marker values from the request's input area. Returns 0, or SQL_BAD_VALUE for an entry whose
// current length lies outside its data area.
int ReadInput(const RequestObj& r, std::vector<Value>* values) {
  values->clear();
  for (size_t i = 0; i < r.plan->markers.size(); i++) {
    const OutputColumn& c = r.plan->markers[i];
    const sqlvar* v = Sql_Var(r.input, static_cast<int>(i));
    const char* data = r.inputData[i];
    int len = v->sqllen;
    bool integer = c.sqlType == SQL_TYPE_INTEGER || c.sqlType == SQL_TYPE_SMALLINT;
    if (!integer && (len < 0 || len > c.capacity))
      return Fail(SQL_BAD_VALUE, "input value %zu%s%s has a length of %d, outside its %d-byte area",
                  i + 1, c.name.empty() ? "" : " for column ", c.name.c_str(), len, c.capacity);
    switch (c.sqlType) {
      case SQL_TYPE_INTEGER: {
        int32_t n;
        memcpy(&n, data, 4);
        values->push_back(Value::Int(n));
        break;
      }
      case SQL_TYPE_SMALLINT: {
        int16_t n;
        memcpy(&n, data, 2);
        values->push_back(Value::Int(n));
        break;
      }
      case SQL_TYPE_CHAR:
      case SQL_TYPE_NCHAR:
        values->push_back(Value::Text(TrimRight(std::string(data, len))));
        break;
      default:
        values->push_back(Value::Text(std::string(data, len)));
    }
  }
  return 0;
}

// Runs the request's plan; called with r.mutex held. A query is evaluated on a reader of its
// own, so that queries of one hub do not wait for each other; changes take the hub's write lock.
int Run(RequestObj& r, const std::vector<Value>& markers) {
  int status;
  if (r.plan->kind == PlanKind::QUERY) {
    r.changes = 0;
    status = ExecuteQuery(r.hub.get(), *r.plan, markers, &r.rows, &r.more, &r.stop);
    // A cancel is spent by the call that reports it.
    if (status == SQL_CANCELLED) r.stop.ClearCancel();
  } else {
    HubDb::WriteLock lock(r.hub.get());
    // A change is prepared on the writer when it first runs (its statement was checked on
    // the main connection when it was prepared).
    status = lock.status();
    // Prepared again when the writer was opened anew since (a file made writable).
    Backend* writer = nullptr;
    if (status == 0) status = r.hub->Writer(&writer);
    if (status == 0 && !r.stmt.Current() && !r.plan->sql.empty() && r.plan->kind != PlanKind::TAKE_ACTION) {
      StatementPtr prepared;
      status = writer->Prepare(r.plan->sql, "preparing a request", &prepared);
      if (status == 0) r.stmt = HubStatement(r.hub, std::move(prepared));
    }
    if (status == 0) status = Execute(r.hub.get(), *r.plan, r.stmt.get(), markers, r.userId, &r.rows, &r.changes);
  }
  r.open = status == 0;
  return status;
}

// Prepares a query on a reader of the hub and keeps it in that reader's statement cache, where
// ExecuteQuery finds it (a statement already there is not prepared again). Returns 0 or the
// failure (recorded).
int PrepareOnReader(HubDb* hub, const Plan& plan) {
  const std::string& sql = plan.sql;
  std::unique_ptr<Reader> reader;
  int status = hub->TakeReader(&reader);
  if (status) return status;
  reader->Follow(plan.schema);
  StatementPtr& stmt = reader->statements[sql];
  if (!stmt) status = reader->db->Prepare(sql, "preparing a statement", &stmt);
  if (status) reader->statements.erase(sql);
  hub->ReturnReader(std::move(reader));
  return status;
}

// Ends the rows of an open query with a failure of its fetch (called with r.mutex held): the
// fetches after it find no further row. Returns `status`.
int EndRows(RequestObj& r, int status) {
  EndQuery(&r.more);
  r.rows.Release();
  return status;
}

// The next row of an open request into r.cells, pointing into r.rows; called by the thread that
// owns the rows (Sql_Fetch under r.mutex, Sql_VisitRows while visiting). A cancel is spent here;
// the result's next batch is read when the rows held are all handed out. Returns 0,
// SQL_END_OF_DATA, or the failure that ended the rows (recorded).
int NextRow(RequestObj& r) {
  if (r.plan->kind == PlanKind::QUERY && r.stop.Cancelled()) {
    // Spent here: the rows end, and the request is closed as any open one.
    r.stop.ClearCancel();
    return EndRows(r, Fail(SQL_CANCELLED, "the rows of the query end: the request was cancelled"));
  }
  if (r.rows.fetched >= r.rows.rows && r.more.Active()) {
    int next = ContinueQuery(&r.more, &r.rows);
    if (next == SQL_CANCELLED) r.stop.ClearCancel();
    if (next) return EndRows(r, next);
  }
  if (r.rows.fetched >= r.rows.rows) return SQL_END_OF_DATA;
  const char* p = r.rows.Data() + r.rows.next;
  for (Sql_Cell& cell : r.cells) {
    uint16_t len;
    memcpy(&len, p + 1, 2);
    cell.null = p[0] ? 1 : 0;
    cell.data = p[0] ? nullptr : p + 3;
    cell.length = len;
    p += 3 + len;
  }
  r.rows.next = static_cast<size_t>(p - r.rows.Data());
  r.rows.fetched++;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Completion threads of asynchronous requests
// ---------------------------------------------------------------------------------------------

// The request whose callback this thread runs now (a drop from inside it must not wait).
thread_local const RequestObj* tCallbackOf = nullptr;
// The request whose rows this thread visits now (its visitor must not wait for the visit).
thread_local const RequestObj* tVisiting = nullptr;

class CompletionPool {
 public:
  int Enqueue(std::shared_ptr<RequestObj> r) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (threads_ == 0) {
      long wanted = Base_GetEnvRange("ORVANE_SQL_THREADS", 4, 1, 64);
      for (long i = 0; i < wanted; i++) {
        try {
          std::thread(&CompletionPool::Work, this).detach();
          threads_++;
        } catch (const std::exception&) {
          break;
        }
      }
      if (threads_ == 0) return Fail(SQL_NO_MEMORY, "no completion thread can be started");
    }
    queue_.push_back(std::move(r));
    ready_.notify_one();
    return 0;
  }

 private:
  void Work() {
    for (;;) {
      std::shared_ptr<RequestObj> r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      Complete(*r);
    }
  }

  static void Complete(RequestObj& r) {
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.dropped) {
      r.queued = false;
      r.cv.notify_all();
      return;
    }
    int status;
    if (r.cancelled || (r.plan->kind == PlanKind::QUERY && r.stop.Cancelled())) {
      status = Fail(SQL_CANCELLED, "the asynchronous open of a request was cancelled before it ran");
      r.cancelled = false;
      r.stop.ClearCancel();
      r.failed = status;
    } else {
      ClearError();
      try {
        status = Run(r, r.pending);
      } catch (const std::bad_alloc&) {
        status = Fail(SQL_NO_MEMORY, "no memory to run a request");
      }
      if (status) r.failed = status;
    }
    r.queued = false;
    r.callbacks++;
    r.cv.notify_all();
    Sql_Exit exit = r.exit;
    lock.unlock();
    tCallbackOf = &r;
    exit.callback(status, exit.userParameter);
    tCallbackOf = nullptr;
    lock.lock();
    r.callbacks--;
    r.cv.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<RequestObj>> queue_;
  int threads_ = 0;
};

CompletionPool& Pool() {
  static CompletionPool* pool = new CompletionPool;  // its threads live for the process
  return *pool;
}

// Copies a bounded, NUL-padded field of the logon record.
void PutField(char* field, const char* value) {
  memset(field, 0, 16);
  if (value) memcpy(field, value, strnlen(value, 16));
}

std::string ShortText(const char* text) {
  std::string s(text, strnlen(text, 200));
  if (strlen(text) > 200) s += "...";
  return s;
}

int GuardedNoMemory() { return Fail(SQL_NO_MEMORY, "no memory for the SQL client library"); }

// What a plan that changes data does, for the refusal message.
const char* ChangeKind(const Plan& plan, Statement::Kind written) {
  switch (plan.kind) {
    case PlanKind::STATUS_INSERT: return "a status insert";
    case PlanKind::DISTRIBUTION_INSERT: return "a distribution change";
    case PlanKind::TAKE_ACTION: return "a take-action query (it writes the action log)";
    default: break;
  }
  switch (written) {
    case Statement::INSERT: return "an INSERT";
    case Statement::UPDATE: return "an UPDATE";
    case Statement::DELETE: return "a DELETE";
    default: return "a change";
  }
}

// Refuses a plan that changes data on a read-only user's path. Returns 0 or
// SQL_LOGON_READ_ONLY (recorded, naming the user and the statement kind).
int CheckWritable(const PathObj& p, const Plan& plan, Statement::Kind written) {
  if (!p.state->readOnly || plan.kind == PlanKind::QUERY) return 0;
  // The message reaches the client as its fault's detail: it names no file or address.
  return Fail(SQL_LOGON_READ_ONLY, "user '%s' may only read: %s is refused",
              p.state->userId.c_str(), ChangeKind(plan, written));
}

// Whether a kept path's check still stands: its logon's term has not passed, its hub still
// reaches the database, and nothing changed there since it was last found standing, or what
// changed leaves its properties and its user's row (hash and mode) as they were. A look that
// fails counts as not standing: the path is then opened afresh, which reports the failure.
bool Stands(PathState& state) {
  if (time(nullptr) >= state.until) return false;
  bool lost = false;
  uint64_t changes = 0;
  if (state.hub->Check(&lost, &changes) != 0) {
    ClearError();
    return false;
  }
  if (lost) return false;
  if (changes == state.checkedChanges.load()) return true;
  if (!(state.hub->Properties() == state.props)) return false;
  if (state.props.validation) {
    bool found = false;
    unsigned char mark[32];
    if (state.hub->UserMark(state.userId, &found, mark) != 0) {
      ClearError();
      return false;
    }
    if (!found || sodium_memcmp(mark, state.mark, sizeof mark) != 0) return false;
  }
  state.checkedChanges.store(changes);
  return true;
}

// Opens the state of a path afresh: the hub (on PostgreSQL the hub of another kept path of the
// same address, when there is one that still reaches it), its properties, and the logon's
// check when the hub validates logons. Returns 0 or the failure (recorded).
int OpenState(const std::string& file, const Sql_Logon& logon, const std::string& user,
              KeptPaths* kept, std::shared_ptr<PathState>* out) {
  std::shared_ptr<HubDb> hub;
  bool lost = true;
  uint64_t changes = 0;
  if (kept && IsPostgresAddress(file)) {
    std::shared_ptr<PathState> other = kept->AnyOf(file);
    if (other && other->hub->Check(&lost, &changes) == 0 && !lost) hub = other->hub;
    ClearError();
  }
  if (!hub) {
    int status = HubDb::Open(file, &hub);
    // The count before the logon is checked: a change that lands meanwhile is seen later.
    if (status == 0 && kept) status = hub->Check(&lost, &changes);
    if (status) return status;
  }
  auto state = std::make_shared<PathState>();
  state->props = hub->Properties();
  state->userId = user;
  state->checkedChanges = changes;
  state->until = time(nullptr) + TheLogonCache().Seconds();
  // Without validation the user id is not checked, so it carries no mode either.
  if (state->props.validation) {
    LogonVerdict verdict;
    int status = hub->VerifyLogon(logon, &verdict);
    if (status) return status;
    state->readOnly = verdict.readOnly;
    state->until = verdict.until;
    memcpy(state->mark, verdict.mark, sizeof state->mark);
  }
  state->hub = std::move(hub);
  *out = std::move(state);
  return 0;
}

}  // namespace

size_t hubsql::KeptStatements() {
  static const size_t most = [] {
    return static_cast<size_t>(Base_GetEnvRange("ORVANE_SQL_KEPT_STATEMENTS", 64, 0, 4096));
  }();
  return most;
}

bool PathState::FindPlan(const std::string& sql, std::shared_ptr<const Plan>* plan,
                         Statement::Kind* written, HubStamp* stamp) {
  std::lock_guard<std::mutex> guard(plansMutex);
  auto it = plans.find(sql);
  if (it == plans.end()) return false;
  it->second.lastUse = ++planClock;
  *plan = it->second.plan;
  *written = it->second.written;
  *stamp = it->second.stamp;
  return true;
}

void PathState::KeepPlan(const std::string& sql, std::shared_ptr<const Plan> plan,
                         Statement::Kind written, const HubStamp& stamp) {
  const size_t most = KeptStatements();
  if (most == 0) return;
  std::lock_guard<std::mutex> guard(plansMutex);
  auto it = plans.find(sql);
  if (it == plans.end()) {
    if (plans.size() >= most) {
      auto oldest = plans.begin();
      for (auto i = plans.begin(); i != plans.end(); ++i)
        if (i->second.lastUse < oldest->second.lastUse) oldest = i;
      plans.erase(oldest);
    }
    it = plans.emplace(sql, KeptPlan()).first;
  }
  it->second.plan = std::move(plan);
  it->second.written = written;
  it->second.stamp = stamp;
  it->second.lastUse = ++planClock;
}

// ---------------------------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------------------------

const char* Sql_StatusText(int status) {
  switch (status) {
    case SQL_OK: return "success";
    case SQL_STALE_HANDLE: return "stale handle";
    case SQL_COMM_CANNOT_OPEN: return "hub database cannot be opened";
    case SQL_COMM_READ_FAILED: return "hub database cannot be read or written";
    case SQL_COMM_BUSY: return "hub database is busy";
    case SQL_COMM_NO_LOCAL_HUB: return "no local hub is set";
    case SQL_COMM_NO_BROKER: return "location broker cannot be read";
    case SQL_END_OF_DATA: return "end of rows";
    case SQL_CANCELLED: return "request cancelled";
    case SQL_LOGON_NO_USERID: return "logon refused: no user id";
    case SQL_LOGON_REFUSED: return "logon refused";
    case SQL_LOGON_READ_ONLY: return "refused: the user may only read";
    case SQL_BAD_ARGUMENT: return "bad argument";
    case SQL_WRONG_STATE: return "request in the wrong state";
    case SQL_SYNTAX_ERROR: return "syntax error";
    case SQL_UNKNOWN_TABLE: return "unknown table";
    case SQL_UNKNOWN_COLUMN: return "unknown column";
    case SQL_NOT_SUPPORTED: return "not supported";
    case SQL_BAD_VALUE: return "bad value";
    case SQL_CONSTRAINT: return "constraint violated";
    case SQL_ENGINE_FAILURE: return "database engine failure";
    case SQL_NO_MEMORY: return "no memory";
    case SQL_UNKNOWN_ATTRIBUTE: return "unknown path attribute";
    default:
      if (status >= SQL_COMM_FIRST && status <= SQL_COMM_LAST) return "communication failure";
      return "unknown status";
  }
}

const char* Sql_GetLastError(void) { return LastError().c_str(); }

const Sql_Logon* Sql_DefaultLogon(void) {
  static Sql_Logon logon;
  static std::once_flag once;
  std::call_once(once, [] {
    PutField(logon.userId, Base_GetEnv("ORVANE_SQL_USER", ""));
    PutField(logon.password, Base_GetEnv("ORVANE_SQL_PASSWORD", ""));
    char host[256];
    if (Base_Info(BASE_INFO_SYSTEM_NAME, host, sizeof host) != 0) host[0] = '\0';
    PutField(logon.clientHost, host);
  });
  return &logon;
}

int hubsql::CreateAdminPath(const char* file, SqlHandle* path) {
  ClearError();
  try {
    std::shared_ptr<HubDb> hub;
    int status = HubDb::Open(file, &hub);
    if (status) return status;
    auto p = std::make_shared<PathObj>();
    p->state = std::make_shared<PathState>();
    p->state->props = hub->Properties();
    p->state->hub = std::move(hub);
    return Handles().Add(p, SQL_KIND_PATH, path);
  } catch (const std::bad_alloc&) {
    return GuardedNoMemory();
  }
}

int Sql_CreatePath(const char* serverPath, const Sql_Logon* logon, SqlHandle* path) {
  ClearError();
  try {
    if (!serverPath || !path) return Fail(SQL_BAD_ARGUMENT, "Sql_CreatePath: a required argument is null");
    *path = SqlHandle{};
    std::string text(serverPath);
    std::string file;
    size_t socket = text.find("SOCKET=");
    if (socket != std::string::npos) {
      size_t start = socket + 7;
      size_t end = text.find('}', start);
      if (end == std::string::npos) end = text.size();
      file = text.substr(start, end - start);
      size_t b = file.find_first_not_of(' ');
      file = b == std::string::npos ? "" : TrimRight(file.substr(b));
      if (file.empty()) return Fail(SQL_BAD_ARGUMENT, "server path '%s' has an empty SOCKET=", ShortText(serverPath).c_str());
    } else {
      const char* local = Base_GetEnv("ORVANE_LOCAL_HUB", nullptr);
      if (!local)
        return Fail(SQL_COMM_NO_LOCAL_HUB,
                    "server path '%s' names the local hub, but ORVANE_LOCAL_HUB names no database file",
                    ShortText(serverPath).c_str());
      file = local;
    }
    if (!logon) logon = Sql_DefaultLogon();
    const std::string user = TrimRight(std::string(logon->userId, strnlen(logon->userId, 16)));
    // A logon seen before gets a new handle on its kept state while that still stands (the
    // digests need libsodium; without it nothing is kept).
    const bool sodium = InitSodium() == 0;
    if (!sodium) ClearError();
    KeptPaths* kept = sodium && TheKeptPaths().Enabled() ? &TheKeptPaths() : nullptr;
    unsigned char key[32];
    std::shared_ptr<PathState> state;
    int status = 0;
    if (kept) {
      std::string password(logon->password, strnlen(logon->password, 16));
      kept->Key(file, user, password, key);
      sodium_memzero(&password[0], password.size());
      state = kept->Find(key);
      if (state && !Stands(*state)) {
        kept->Forget(key, state.get());
        state.reset();
      }
    }
    bool opened = !state;
    if (opened) {
      status = OpenState(file, *logon, user, kept, &state);
      if (status) return status;
      if (kept) kept->Keep(key, state);
    }
    auto p = std::make_shared<PathObj>();
    p->state = state;
    status = Handles().Add(p, SQL_KIND_PATH, path);
    if (status == 0 && opened)
      Trace_Printf(&traceAnchor, TRACE_STATE, "path to hub %s opened for user '%s'%s", state->hub->file.c_str(),
                   state->userId.c_str(), state->readOnly ? " (read-only)" : "");
    return status;
  } catch (const std::bad_alloc&) {
    return GuardedNoMemory();
  }
}

int Sql_DestroyPath(SqlHandle path) {
  ClearError();
  return Handles().Remove(path, SQL_KIND_PATH);
}

namespace {

// Reads or sets the attribute list; `set` selects the direction.
int PathAttributes(SqlHandle path, int32_t* list, int32_t* filled, bool set) {
  int status = 0;
  std::shared_ptr<PathObj> p = Resolve<PathObj>(path, SQL_KIND_PATH, &status);
  if (!p) return status;
  if (!list) return Fail(SQL_BAD_ARGUMENT, "path attributes: the attribute list is null");
  int32_t count = list[0];
  if (count < 0 || count > 64)
    return Fail(SQL_BAD_ARGUMENT, "path attributes: a list of %d attributes is not valid", count);
  const HubProperties& props = p->state->props;
  std::lock_guard<std::mutex> guard(p->mutex);
  int32_t done = 0;
  for (int32_t i = 0; i < count; i++) {
    int32_t number = list[1 + 2 * i];
    int32_t* value = &list[2 + 2 * i];
    if (set) {
      if (number == SQL_ATTR_CODEPAGE) {
        if (*value != 1208)
          return Fail(SQL_NOT_SUPPORTED, "code page %d is not supported (only 1208, UTF-8)", *value);
        if (!props.nls)
          return Fail(SQL_NOT_SUPPORTED, "hub %s is not national-language capable (NLS property)",
                      p->state->hub->file.c_str());
        p->codePage = *value;
      } else if (number == SQL_ATTR_NLS_OPTIONS) {
        p->nlsOptions = *value;
      } else {
        return Fail(SQL_UNKNOWN_ATTRIBUTE, "path attribute %d cannot be set", number);
      }
    } else {
      switch (number) {
        case SQL_ATTR_CODEPAGE: *value = p->codePage; break;
        case SQL_ATTR_NLS_OPTIONS: *value = p->nlsOptions; break;
        case SQL_ATTR_NLS:
        case SQL_ATTR_UTF8: *value = props.nls ? 1 : 0; break;
        case SQL_ATTR_VERSION: *value = props.version; break;
        case SQL_ATTR_LEVEL: *value = props.version; break;
        case SQL_ATTR_MAINTENANCE: *value = props.level; break;
        case SQL_ATTR_MAX_STATEMENT: *value = kMaxStatement; break;
        case SQL_ATTR_BUILD: *value = props.build; break;
        case SQL_ATTR_SERVER_KIND: *value = 1; break;
        case SQL_ATTR_VALIDATION: *value = props.validation ? 1 : 0; break;
        default:
          if (filled) *filled = done;
          return Fail(SQL_UNKNOWN_ATTRIBUTE, "path attribute %d is not known", number);
      }
    }
    done++;
  }
  if (filled) *filled = done;
  return 0;
}

}  // namespace

int Sql_GetPathAttributes(SqlHandle path, void* attributeList, int32_t* filled, int reserved) {
  (void)reserved;
  ClearError();
  return PathAttributes(path, static_cast<int32_t*>(attributeList), filled, false);
}

int Sql_SetPathAttributes(SqlHandle path, const void* attributeList, int reserved1, int reserved2) {
  (void)reserved1, (void)reserved2;
  ClearError();
  // The list is only read when setting; the cast serves the shared walker.
  return PathAttributes(path, const_cast<int32_t*>(static_cast<const int32_t*>(attributeList)),
                        nullptr, true);
}

namespace {

// The statement of a plan on the path p. Returns 0 or SQL_NO_MEMORY (recorded).
int AddStatement(const PathObj& p, std::shared_ptr<const Plan> plan, Statement::Kind written,
                 SqlHandle* statement) {
  auto s = std::make_shared<StatementObj>();
  s->path = p.serial;
  s->hub = p.state->hub;
  s->plan = std::move(plan);
  s->written = written;
  s->userId = p.state->userId;
  return Handles().Add(s, SQL_KIND_STATEMENT, statement);
}

}  // namespace

int Sql_PrepareStatement(SqlHandle path, const char* sqlText, SqlHandle* statement) {
  ClearError();
  try {
    if (!sqlText || !statement)
      return Fail(SQL_BAD_ARGUMENT, "Sql_PrepareStatement: a required argument is null");
    *statement = SqlHandle{};
    int status = 0;
    std::shared_ptr<PathObj> p = Resolve<PathObj>(path, SQL_KIND_PATH, &status);
    if (!p) return status;
    size_t length = strlen(sqlText);
    if (length > static_cast<size_t>(kMaxStatement))
      return Fail(SQL_SYNTAX_ERROR, "statement of %zu bytes is longer than the %d the hub accepts",
                  length, kMaxStatement);
    PathState& state = *p->state;
    HubDb* hub = state.hub.get();
    const std::string text(sqlText, length);
    // A plan kept on the path stands while the hub's schema, properties and routing are as
    // they were when it was translated (the schema version is read here, as a translation
    // would); the statements it runs are prepared by the connections that run them.
    std::shared_ptr<const Plan> keptPlan;
    Statement::Kind keptKind = Statement::SELECT;
    HubStamp keptStamp;
    if (KeptStatements() > 0 && state.FindPlan(text, &keptPlan, &keptKind, &keptStamp)) {
      HubStamp now;
      {
        std::lock_guard<std::mutex> guard(hub->mutex);
        status = hub->Stamp(&now);
      }
      if (status) return status;
      if (now == keptStamp) {
        status = CheckWritable(*p, *keptPlan, keptKind);
        if (status) return status;
        return AddStatement(*p, std::move(keptPlan), keptKind, statement);
      }
    }
    Statement parsed;
    status = Parse(text, &parsed);
    if (status) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "statement not understood: %s", ShortText(sqlText).c_str());
      return status;
    }
    auto plan = std::make_shared<Plan>();
    HubStamp stamp;
    {
      std::lock_guard<std::mutex> guard(hub->mutex);
      status = hub->Stamp(&stamp);
      if (status == 0) status = Translate(hub, parsed, plan.get());
      plan->schema = stamp.schema;
      if (status == 0) status = CheckWritable(*p, *plan, parsed.kind);
      // A change is checked here and prepared on the writer when a request first runs it, so
      // that preparing never waits for a write.
      if (status == 0 && !plan->sql.empty() && plan->kind != PlanKind::QUERY) {
        StatementPtr checked;
        status = hub->db->Prepare(plan->sql, "preparing a statement", &checked);
      }
    }
    // A query runs on a reader: it is prepared there, into the statement cache its opens use.
    if (status == 0 && !plan->sql.empty() && plan->kind == PlanKind::QUERY)
      status = PrepareOnReader(hub, *plan);
    if (status) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "statement not accepted: %s", ShortText(sqlText).c_str());
      return status;
    }
    state.KeepPlan(text, plan, parsed.kind, stamp);
    return AddStatement(*p, std::move(plan), parsed.kind, statement);
  } catch (const std::bad_alloc&) {
    return GuardedNoMemory();
  }
}

int Sql_FreeStatement(SqlHandle statement) {
  ClearError();
  return Handles().Remove(statement, SQL_KIND_STATEMENT);
}

int Sql_StatementChanges(SqlHandle statement, int* changes) {
  ClearError();
  if (!changes) return Fail(SQL_BAD_ARGUMENT, "Sql_StatementChanges: a required argument is null");
  *changes = 1;
  int status = 0;
  std::shared_ptr<StatementObj> s = Resolve<StatementObj>(statement, SQL_KIND_STATEMENT, &status);
  if (!s) return status;
  *changes = s->plan->kind == PlanKind::QUERY ? 0 : 1;
  return 0;
}

int Sql_CreateRequest(SqlHandle path, SqlHandle* request, int reserved1, int option,
                      const Sql_Exit* exit, int reserved2, int statementCount,
                      SqlHandle statement, SqlHandle* cursors, int reserved3) {
  (void)reserved1, (void)option, (void)reserved2, (void)reserved3;
  ClearError();
  try {
    if (!request || !cursors)
      return Fail(SQL_BAD_ARGUMENT, "Sql_CreateRequest: a required argument is null");
    *request = SqlHandle{};
    if (statementCount != 1)
      return Fail(SQL_BAD_ARGUMENT, "Sql_CreateRequest: %d statements given, one is taken", statementCount);
    if (exit && (exit->kind != SQL_EXIT_CALLBACK || !exit->callback))
      return Fail(SQL_BAD_ARGUMENT, "Sql_CreateRequest: completion record of kind %d without callback "
                  "(kind 2 with a callback is needed)", exit->kind);
    int status = 0;
    std::shared_ptr<PathObj> p = Resolve<PathObj>(path, SQL_KIND_PATH, &status);
    if (!p) return status;
    std::shared_ptr<StatementObj> s = Resolve<StatementObj>(statement, SQL_KIND_STATEMENT, &status);
    if (!s) return status;
    if (s->path != p->serial)
      return Fail(SQL_BAD_ARGUMENT, "Sql_CreateRequest: the statement was prepared on another path");
    status = CheckWritable(*p, *s->plan, s->written);
    if (status) return status;
    auto r = std::make_shared<RequestObj>();
    r->hub = s->hub;
    r->plan = s->plan;
    r->userId = s->userId;
    if (!r->plan->markers.empty()) {
      r->input = AllocArea(r->plan->markers, true, &r->inputData);
      if (!r->input) return GuardedNoMemory();
    }
    r->output = AllocArea(r->plan->outputs, false, &r->outputData);
    if (!r->output) return GuardedNoMemory();
    r->cells.resize(r->plan->outputs.size(), Sql_Cell{nullptr, 0, 1});
    if (exit) {
      r->hasExit = true;
      r->exit = *exit;
    }
    auto c = std::make_shared<CursorObj>();
    c->request = r;
    status = Handles().Add(r, SQL_KIND_REQUEST, &r->self);
    if (status) return status;
    status = Handles().Add(c, SQL_KIND_CURSOR, &r->cursor);
    if (status) {
      Handles().Remove(r->self, SQL_KIND_REQUEST);
      return status;
    }
    *request = r->self;
    cursors[0] = r->cursor;
    return 0;
  } catch (const std::bad_alloc&) {
    return GuardedNoMemory();
  }
}

int Sql_GetInputSQLDA(SqlHandle request, sqlda** area) {
  ClearError();
  if (!area) return Fail(SQL_BAD_ARGUMENT, "Sql_GetInputSQLDA: the result pointer is null");
  *area = nullptr;
  int status = 0;
  std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
  if (!r) return status;
  *area = r->input;
  return 0;
}

int Sql_GetOutputSQLDA(SqlHandle cursor, sqlda** area) {
  ClearError();
  if (!area) return Fail(SQL_BAD_ARGUMENT, "Sql_GetOutputSQLDA: the result pointer is null");
  *area = nullptr;
  int status = 0;
  std::shared_ptr<CursorObj> c = Resolve<CursorObj>(cursor, SQL_KIND_CURSOR, &status);
  if (!c) return status;
  *area = c->request->output;
  return 0;
}

int Sql_OpenRequest(SqlHandle request, sqlda* input) {
  ClearError();
  try {
    int status = 0;
    std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
    if (!r) return status;
    if (tVisiting == r.get())
      return Fail(SQL_WRONG_STATE, "the request's rows are being visited: open it after the visit");
    std::unique_lock<std::mutex> lock(r->mutex);
    r->cv.wait(lock, [&r] { return !r->visiting; });
    if (r->accepted) return Fail(SQL_WRONG_STATE, "the request is already open; close it first");
    if (r->queued)
      return Fail(SQL_WRONG_STATE, "a cancelled asynchronous open of the request is still pending");
    if (input != r->input)
      return Fail(SQL_BAD_ARGUMENT, r->input ? "Sql_OpenRequest: the input area is not the request's own"
                                             : "Sql_OpenRequest: the statement has no markers, so no input area is taken");
    std::vector<Value> markers;
    if (r->input) {
      status = ReadInput(*r, &markers);
      if (status) return status;
    }
    r->failed = 0;
    if (r->hasExit) {
      r->pending = std::move(markers);
      r->cancelled = false;
      r->queued = true;
      r->accepted = true;
      status = Pool().Enqueue(r);
      if (status) {
        r->queued = false;
        r->accepted = false;
      }
      return status;
    }
    status = Run(*r, markers);
    r->accepted = status == 0;
    return status;
  } catch (const std::bad_alloc&) {
    return GuardedNoMemory();
  }
}

namespace {

// For a fetch or visit (`what`) of r's rows: refuses one from r's own visitor, takes r.mutex
// into *lock, waits for a pending asynchronous open and for a visit on another thread, and
// checks that the request is open. Returns 0 with the lock held, or the status (recorded).
int AwaitRows(RequestObj& r, std::unique_lock<std::mutex>* lock, const char* what) {
  if (tVisiting == &r) return Fail(SQL_WRONG_STATE, "%s while the request's rows are being visited", what);
  *lock = std::unique_lock<std::mutex>(r.mutex);
  r.cv.wait(*lock, [&r] { return !r.queued && !r.visiting; });
  if (!r.open) {
    if (r.failed) return r.failed;
    return Fail(SQL_WRONG_STATE, "%s on a request that is not open", what);
  }
  return 0;
}

}  // namespace

int Sql_Fetch(SqlHandle cursor, sqlda* output) {
  ClearError();
  int status = 0;
  std::shared_ptr<CursorObj> c = Resolve<CursorObj>(cursor, SQL_KIND_CURSOR, &status);
  if (!c) return status;
  RequestObj& r = *c->request;
  std::unique_lock<std::mutex> lock;
  status = AwaitRows(r, &lock, "fetch");
  if (status) return status;
  if (output != r.output) return Fail(SQL_BAD_ARGUMENT, "Sql_Fetch: the output area is not the cursor's own");
  status = NextRow(r);
  if (status) return status;
  const std::vector<OutputColumn>& cols = r.plan->outputs;
  for (size_t j = 0; j < cols.size(); j++) {
    const OutputColumn& col = cols[j];
    const Sql_Cell& cell = r.cells[j];
    sqlvar* v = Sql_Var(output, static_cast<int>(j));
    char* data = r.outputData[j];
    v->sqldata = data;
    v->sqltype = col.sqlType;
    v->sqlcapacity = col.capacity;
    v->sqlnull = static_cast<int16_t>(cell.null);
    size_t len = static_cast<size_t>(cell.length);
    if (col.sqlType == SQL_TYPE_INTEGER || col.sqlType == SQL_TYPE_SMALLINT) {
      if (len == static_cast<size_t>(col.capacity)) memcpy(data, cell.data, len);
      else memset(data, 0, col.capacity);
      v->sqllen = col.capacity;
    } else if (col.sqlType == SQL_TYPE_CHAR || col.sqlType == SQL_TYPE_NCHAR) {
      if (len) memcpy(data, cell.data, len);
      memset(data + len, ' ', col.capacity - len);
      data[col.capacity] = '\0';
      v->sqllen = col.capacity;
    } else {
      if (len) memcpy(data, cell.data, len);
      data[len] = '\0';
      v->sqllen = static_cast<int16_t>(len);
    }
  }
  return 0;
}

namespace {

// The rows of a visit, without r.mutex: the visit owns them (Sql_VisitRows).
int VisitRows(RequestObj& r, Sql_RowVisitor visitor, void* context) {
  const int count = static_cast<int>(r.cells.size());
  for (;;) {
    if (r.visitClosed.load(std::memory_order_acquire))
      return Fail(SQL_CANCELLED, "the visit of the rows ends: the request was closed");
    int status = NextRow(r);
    if (status) return status;
    if (visitor(context, r.cells.data(), count) != 0) return 0;
  }
}

// A visit of a request's rows on this thread, from its start to its end (also when the visitor
// throws): the rows are the visit's own meanwhile; at its end, what a close or drop during it
// left to it is given back and the request's other users are woken.
class Visit {
 public:
  explicit Visit(RequestObj& r) : r_(r), outer_(tVisiting) {
    r_.visitClosed.store(false, std::memory_order_release);
    r_.visiting = true;  // under r.mutex, taken by the caller
    tVisiting = &r_;
  }
  ~Visit() {
    tVisiting = outer_;
    std::lock_guard<std::mutex> guard(r_.mutex);
    r_.visiting = false;
    if (!r_.open || r_.dropped) {
      EndQuery(&r_.more);
      r_.rows.Release();
      r_.stop.ClearCancel();  // the close's cancel is withdrawn with it
    }
    r_.cv.notify_all();
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  RequestObj& r_;
  const RequestObj* outer_;
};

}  // namespace

int Sql_VisitRows(SqlHandle cursor, Sql_RowVisitor visitor, void* context) {
  ClearError();
  if (!visitor) return Fail(SQL_BAD_ARGUMENT, "Sql_VisitRows: the visitor is null");
  int status = 0;
  std::shared_ptr<CursorObj> c = Resolve<CursorObj>(cursor, SQL_KIND_CURSOR, &status);
  if (!c) return status;
  RequestObj& r = *c->request;
  std::optional<Visit> visit;
  {
    std::unique_lock<std::mutex> lock;
    status = AwaitRows(r, &lock, "a visit of the rows");
    if (status) return status;
    visit.emplace(r);
  }
  // The request's other users wait for the visit (or, closing it from another thread, stop
  // it and leave its rows to it), so the rows are read here without the lock.
  return VisitRows(r, visitor, context);
}

int Sql_SetRequestDeadline(SqlHandle request, const struct timespec* deadline) {
  ClearError();
  int status = 0;
  std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
  if (!r) return status;
  if (!deadline) {
    r->stop.SetDeadline(0);
    return 0;
  }
  if (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L)
    return Fail(SQL_BAD_ARGUMENT, "Sql_SetRequestDeadline: %ld nanoseconds are not a valid deadline",
                static_cast<long>(deadline->tv_nsec));
  // Kept on the steady clock, so that a change of the wall clock moves no deadline set.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t kMostSeconds = 10LL * 365 * 24 * 3600;
  int64_t seconds = static_cast<int64_t>(deadline->tv_sec) - static_cast<int64_t>(now.tv_sec);
  if (seconds > kMostSeconds) seconds = kMostSeconds;
  int64_t left = seconds * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  int64_t at = QueryStop::Now() + left;
  r->stop.SetDeadline(at != 0 ? at : 1);
  return 0;
}

int Sql_CancelRequest(SqlHandle request) {
  ClearError();
  int status = 0;
  std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
  if (!r) return status;
  // Without the request's mutex, which the step being stopped holds.
  if (r->hasExit) r->cancelled = true;
  if (r->plan->kind == PlanKind::QUERY) r->stop.Cancel();
  return 0;
}

int Sql_CloseRequest(SqlHandle request) {
  ClearError();
  int status = 0;
  std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
  if (!r) return status;
  // A query's open or fetch running on another thread is stopped rather than waited for.
  const bool query = r->plan->kind == PlanKind::QUERY;
  if (query) r->stop.Cancel();
  std::lock_guard<std::mutex> guard(r->mutex);
  // Spent: the step it stopped failed, and the request is not open now, as asked.
  const bool stopped = query && !r->stop.Cancelled();
  // A visit running on another thread spends the cancel itself; it gives the rows back.
  const bool visited = r->visiting && tVisiting != r.get();
  if (!visited) r->stop.ClearCancel();
  if (!r->accepted) {
    if (stopped) return 0;
    return Fail(SQL_WRONG_STATE, "close of a request that is not open");
  }
  if (r->queued) r->cancelled = true;
  r->accepted = false;
  r->open = false;
  r->failed = 0;
  if (r->visiting) {
    r->visitClosed.store(true, std::memory_order_release);
  } else {
    EndQuery(&r->more);
    r->rows.Release();
  }
  return 0;
}

int Sql_DropRequest(SqlHandle request) {
  ClearError();
  int status = 0;
  std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
  if (!r) return status;
  if (r->plan->kind == PlanKind::QUERY) r->stop.Cancel();  // a step running elsewhere ends now
  {
    std::unique_lock<std::mutex> lock(r->mutex);
    r->dropped = true;  // a queued open is abandoned without callback
    // A callback running on another thread is waited for; one running on this thread is the
    // caller itself.
    const int own = tCallbackOf == r.get() ? 1 : 0;
    // A visit running on another thread is waited for (the cancel stops it at its next row);
    // one running on this thread is the caller itself, and gives the rows back as it returns.
    const bool visitor = tVisiting == r.get();
    r->cv.wait(lock, [&r, own, visitor] { return r->callbacks <= own && (visitor || !r->visiting); });
    r->accepted = false;
    r->open = false;
    if (r->visiting) {
      r->visitClosed.store(true, std::memory_order_release);
    } else {
      EndQuery(&r->more);
      r->rows.Clear();
    }
  }
  Handles().Remove(r->cursor, SQL_KIND_CURSOR);
  return Handles().Remove(r->self, SQL_KIND_REQUEST);
}

int hubsql::RequestChanged(SqlHandle request, long* changed) {
  int status = 0;
  std::shared_ptr<RequestObj> r = Resolve<RequestObj>(request, SQL_KIND_REQUEST, &status);
  if (!r) return status;
  std::lock_guard<std::mutex> guard(r->mutex);
  *changed = r->changes;
  return 0;
}
