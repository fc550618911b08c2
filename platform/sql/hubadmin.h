// Administration of a hub database (one SQLite file, or one PostgreSQL schema named by a
// postgresql:// URI, per hub server; every `file` below may be either): creating it
// from the schema and sample texts, running one hub-dialect statement for the hub tool, and
// managing the hub's users and properties. Used by orvane-hub and by tests; the module itself
// reaches hubs only through the Sql_* client library (sql.h).
#ifndef ORVANE_PLATFORM_SQL_HUBADMIN_H
#define ORVANE_PLATFORM_SQL_HUBADMIN_H

#include <functional>
#include <string>
#include <vector>

// True when `address` is a PostgreSQL connection URI (postgresql:// or postgres://) rather
// than a database file.
bool HubAdmin_IsServerAddress(const char* address);

// The address as it may be shown to a user or written to a log: a URI's password is masked.
std::string HubAdmin_ShownAddress(const char* address);

// Result of one statement run by HubAdmin_Query.
struct HubAdmin_Result {
  std::vector<std::string> columns;            // column names of a query (empty otherwise)
  std::vector<std::vector<std::string>> rows;  // row values as text
  long changed = 0;                            // rows inserted, updated or deleted
};

// Creates `file` (WAL mode) with `schemaSql` (SQLite SQL of the hub tables and the engine
// tables; engine tables it lacks are added after it) and, when not null, `dataSql` (the sample
// rows), all in one transaction, so neither text may hold BEGIN or COMMIT. Refuses an existing
// file unless `force` (which replaces it). For a URI the hub is the connection's first schema
// (made when missing); the texts are translated for PostgreSQL, and a schema holding tables
// counts as existing (force drops everything in it).
// Returns 0, HUBADMIN_EXISTS when the file exists, 6 when the SQL fails (the partial file is
// removed), 8 when the file cannot be written. `error` (may be null) gets a message naming the cause.
constexpr int HUBADMIN_EXISTS = 4;
int HubAdmin_Create(const char* file, const char* schemaSql, const char* dataSql, bool force,
                    std::string* error);

// Removes a hub database: the file (with its journal files), or for a URI the hub's schema
// with everything in it. Returns 0, 5 when there is no such file, 8 on a failure.
int HubAdmin_Destroy(const char* file, std::string* error);

// Copies the hub database file `file` to `dest` while the gateway runs (SQLite's online
// backup: one consistent state of every committed row; `dest` is replaced only by a complete,
// flushed copy). Returns 0, 5 when there is no such file, 6 for a PostgreSQL URI (back those
// up with the server's own tools), 8 on a failure.
int HubAdmin_Backup(const char* file, const char* dest, std::string* error);

// Runs one hub-dialect statement against `file` as the hub itself would (routing, history,
// hub behaviour), without logon; statements with '?' markers are refused (SQL_BAD_VALUE).
// Returns 0, or the engine's status (sql.h) with `error` set.
int HubAdmin_Query(const char* file, const char* statement, HubAdmin_Result* result,
                   std::string* error);

// As HubAdmin_Query, handing the rows over as they are fetched instead of holding them: once
// the statement has run, `onColumns` gets the column names of a query (it is not called for
// a change), then `onRow` each row's values as text. *changed (may be null) gets the rows a
// change changed. Returns 0 or the engine's status with `error` set.
int HubAdmin_QueryRows(const char* file, const char* statement,
                       const std::function<void(const std::vector<std::string>&)>& onColumns,
                       const std::function<void(const std::vector<std::string>&)>& onRow,
                       long* changed, std::string* error);

// The mode given to a user by HubAdmin_AddUser. A read-only user's paths (on a hub that
// validates logons) run queries only; every change is refused with SQL_LOGON_READ_ONLY.
enum HubAdmin_Mode { HUBADMIN_MODE_KEEP, HUBADMIN_READ_WRITE, HUBADMIN_READ_ONLY };

// Adds a user (or replaces its password), storing only an Argon2id hash. `mode`: the user's
// mode; HUBADMIN_MODE_KEEP leaves an existing user's mode as it is and makes a new user
// read-write. Returns 0, 6 for an empty user id or password, 8 when the database cannot be
// written, 7 when hashing fails. A hub made before users had a mode gets the mode column
// here (every user it holds read-write).
int HubAdmin_AddUser(const char* file, const char* userId, const char* password,
                     std::string* error, HubAdmin_Mode mode = HUBADMIN_MODE_KEEP);

// Changes a user's mode without touching its password. Paths opened later see the new mode.
// Returns 0, 5 when there is no such user, 8 on a database failure.
int HubAdmin_SetUserMode(const char* file, const char* userId, bool readOnly, std::string* error);

// Removes a user. Returns 0, 5 when there is no such user, 8 on a database failure.
int HubAdmin_RemoveUser(const char* file, const char* userId, std::string* error);

// Lists the user ids in ascending order. Returns 0 or 8.
int HubAdmin_ListUsers(const char* file, std::vector<std::string>* users, std::string* error);

// A user and its mode.
struct HubAdmin_User {
  std::string id;
  bool readOnly = false;
};

// Lists the users with their modes, in ascending order of user id. Returns 0 or 8.
int HubAdmin_ListUserModes(const char* file, std::vector<HubAdmin_User>* users, std::string* error);

// Lists the take-action log (commands recorded by queries of the take-action tables, never run),
// oldest first; columns WRITETIME, TABLENAME, TARGET, COMMAND, USERID. Returns 0 or 8.
int HubAdmin_ActionLog(const char* file, HubAdmin_Result* result, std::string* error);

// Sets a hub property: NODEID (1 to 32 characters), VALIDATION and NLS (Y or N), VERSION
// (VV.RR.MM or a number), BUILD and LEVEL (numbers). Returns 0, 6 for an unknown property or a
// value it does not take, 8 on a database failure. Paths opened later see the new value.
int HubAdmin_SetProperty(const char* file, const char* name, const char* value,
                         std::string* error);

#endif
