// One connection to a hub database file: opening it (never creating it), the hub's properties
// and routing table, the cache of its tables and columns, logon checks against its users, and
// the mapping of SQLite result codes to the library's statuses. Also the error recording that
// every part of the library uses.
#include <sodium.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <unordered_map>

#include "platform/base/base.h"
#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

namespace hubsql {

namespace {

thread_local std::string tLastError;

// Settings of this unit, read once.
struct DbSettings {
  int busyTimeoutMs;
  long logonCacheSeconds;
};

const DbSettings& Settings() {
  static const DbSettings settings = {
      static_cast<int>(Base_GetEnvInt("ORVANE_SQL_BUSY_TIMEOUT", 5000)),
      Base_GetEnvInt("ORVANE_SQL_LOGON_CACHE", 300)};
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
  tLastError = buffer;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%s (status %d)", buffer, status);
  return status;
}

void ClearError() { tLastError.clear(); }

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

int HubDb::SqliteFail(int rc, const char* what) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Fail(MapSqliteCode(rc), "%s failed on hub database %s: %s", what, file.c_str(), text);
}

HubDb::~HubDb() {
  if (schemaVersionStmt_) sqlite3_finalize(schemaVersionStmt_);
  if (db) sqlite3_close_v2(db);
}

int HubDb::Open(const std::string& file, std::shared_ptr<HubDb>* out) {
  std::shared_ptr<HubDb> hub(new HubDb);
  hub->file = file;
  int rc = sqlite3_open_v2(file.c_str(), &hub->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    int status = Fail(SQL_COMM_CANNOT_OPEN,
                      "hub database %s cannot be opened (%s); check that the file exists and is "
                      "readable (broker address or ORVANE_LOCAL_HUB)",
                      file.c_str(), hub->db ? sqlite3_errmsg(hub->db) : sqlite3_errstr(rc));
    return status;
  }
  sqlite3_extended_result_codes(hub->db, 1);
  sqlite3_busy_timeout(hub->db, Settings().busyTimeoutMs);
  int status = hub->LoadProperties();
  if (status == 0) hub->UseWal();
  if (status == 0) status = hub->LoadRouting();
  if (status) return status;
  *out = std::move(hub);
  return 0;
}

int HubDb::LoadProperties() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT NAME, VALUE FROM HUB_PROPERTIES", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    int status = MapSqliteCode(rc);
    if (status == SQL_ENGINE_FAILURE) status = SQL_COMM_CANNOT_OPEN;  // no such table
    return Fail(status, "hub database %s cannot be read as a hub (%s); create it with orvane-hub init",
                file.c_str(), sqlite3_errmsg(db));
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (!name) continue;
    std::string v = value ? TrimRight(value) : std::string();
    std::string key = Upper(name);
    bool yes = !v.empty() && (v[0] == 'Y' || v[0] == 'y');
    if (key == "NODEID") props.nodeId = v;
    else if (key == "VALIDATION") props.validation = yes;
    else if (key == "NLS") props.nls = yes;
    else if (key == "VERSION") props.version = VersionNumber(v);
    else if (key == "BUILD") props.build = static_cast<int>(strtoll(v.c_str(), nullptr, 10) % 1000000000);
    else if (key == "LEVEL") props.level = atoi(v.c_str());
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqliteFail(rc, "reading HUB_PROPERTIES");
  return 0;
}

// Hub files are made in WAL mode; one made otherwise is switched when nobody else holds it, so
// that readers and the writer do not block each other. Failing that, it is used as it is.
void HubDb::UseWal() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) return;
  bool wal = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = mode && strcasecmp(mode, "wal") == 0;
  }
  sqlite3_finalize(stmt);
  if (!wal && sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s stays in its journal mode (%s)",
                 file.c_str(), sqlite3_errmsg(db));
}

int HubDb::LoadRouting() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT TABLENAME, KIND, ROUTECOL FROM HUB_ROUTING", -1, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    int status = MapSqliteCode(rc);
    if (status != SQL_ENGINE_FAILURE) return SqliteFail(rc, "reading HUB_ROUTING");
    // A hub without a routing table has only hub tables.
    Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s has no HUB_ROUTING: no routable tables",
                 file.c_str());
    return 0;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char* table = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const char* kind = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const char* col = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
    if (!table || !kind || !col) continue;
    RouteInfo route;
    route.agent = strcasecmp(TrimRight(kind).c_str(), "AGENT") == 0;
    route.routeCol = TrimRight(col);
    routes_[Upper(TrimRight(table))] = route;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqliteFail(rc, "reading HUB_ROUTING");
  return 0;
}

int HubDb::LoadTableNames() {
  tableNames_.clear();
  tables_.clear();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type IN ('table','view')",
                              -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return SqliteFail(rc, "reading the table list");
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (!name || strchr(name, '.') == nullptr || strncasecmp(name, "sqlite_", 7) == 0) continue;
    tableNames_[Upper(name)] = name;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqliteFail(rc, "reading the table list");
  return 0;
}

int HubDb::RefreshSchema() {
  int rc = SQLITE_OK;
  if (!schemaVersionStmt_) {
    rc = sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &schemaVersionStmt_, nullptr);
    if (rc != SQLITE_OK) return SqliteFail(rc, "reading the schema version");
  }
  rc = sqlite3_step(schemaVersionStmt_);
  int version = rc == SQLITE_ROW ? sqlite3_column_int(schemaVersionStmt_, 0) : -1;
  sqlite3_reset(schemaVersionStmt_);
  if (rc != SQLITE_ROW) return SqliteFail(rc, "reading the schema version");
  if (version == schemaVersion_) return 0;
  int status = LoadTableNames();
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
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_info(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    *status = SqliteFail(rc, "reading the columns of a table");
    return nullptr;
  }
  sqlite3_bind_text(stmt, 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ColumnInfo col;
    const char* n = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    col.name = n ? n : "";
    col.declType = t ? t : "";
    MapDeclaredType(col.declType, &col.sqlType, &col.capacity);
    info.columns.push_back(std::move(col));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE || info.columns.empty()) {
    if (rc != SQLITE_DONE) *status = SqliteFail(rc, "reading the columns of a table");
    return nullptr;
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

// Successful verifications, kept for a while so that a client logging on per request does not
// pay the Argon2id cost each time. Keys are keyed BLAKE2b digests of the hub file, the logon and
// the stored hash, under a key made at random per process; no password is kept.
class LogonCache {
 public:
  LogonCache() { randombytes_buf(key_, sizeof key_); }

  std::string Key(const std::string& file, const std::string& user, const std::string& password,
                  const std::string& hash) {
    std::string input = file + '\0' + user + '\0' + password + '\0' + hash;
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), key_, sizeof key_);
    sodium_memzero(&input[0], input.size());
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
  }

  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (it->second < time(nullptr)) {
      entries_.erase(it);
      return false;
    }
    return true;
  }

  void Add(const std::string& key, long seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() >= kMaxEntries) {
      time_t now = time(nullptr);
      for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second < now ? entries_.erase(it) : std::next(it);
      if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_[key] = time(nullptr) + seconds;
  }

 private:
  static const size_t kMaxEntries = 1024;
  unsigned char key_[crypto_generichash_KEYBYTES];
  std::mutex mutex_;
  std::unordered_map<std::string, time_t> entries_;
};

LogonCache& Cache() {
  static LogonCache* cache = new LogonCache;  // lives for the process
  return *cache;
}

}  // namespace

int HubDb::VerifyLogon(const Sql_Logon& logon) {
  std::string user = TrimRight(std::string(logon.userId, strnlen(logon.userId, 16)));
  std::string password(logon.password, strnlen(logon.password, 16));
  if (user.empty())
    return Fail(SQL_LOGON_NO_USERID, "logon to hub %s refused: no user id given", file.c_str());
  int status = InitSodium();
  if (status) return status;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT PWHASH FROM HUB_USERS WHERE USERID = ?1", -1, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return SqliteFail(rc, "reading HUB_USERS");
  sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(stmt);
  std::string hash;
  if (rc == SQLITE_ROW) {
    const char* h = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    hash = h ? h : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqliteFail(rc, "reading HUB_USERS");
  bool ok = false;
  if (rc == SQLITE_ROW && !hash.empty() && hash.size() < crypto_pwhash_STRBYTES) {
    long seconds = Settings().logonCacheSeconds;
    std::string key;
    if (seconds > 0) {
      key = Cache().Key(file, user, password, hash);
      ok = Cache().Has(key);
    }
    if (!ok) {
      ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
      if (ok && seconds > 0) Cache().Add(key, seconds);
    }
  }
  sodium_memzero(&password[0], password.size());
  if (!ok)
    return Fail(SQL_LOGON_REFUSED, "logon of user '%s' to hub %s refused: unknown user id or wrong password",
                user.c_str(), file.c_str());
  return 0;
}

}  // namespace hubsql
