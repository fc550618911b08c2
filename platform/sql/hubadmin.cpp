// Administration of an embedded hub database (a file, or a schema on a PostgreSQL server) for
// the hub tool: creation from schema and data texts, one hub-dialect statement run as the hub
// runs it, users (Argon2id hashes only, each read-write or read-only) and properties. Hub statements go through the same client library the module uses; the engine
// tables are reached through the database backend.
#include "platform/sql/hubadmin.h"

#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

// Creates, removes, copies and administers hub databases for a command-line tool, with a SQLite
// file or a PostgreSQL schema behind the same calls. User, property and action-log functions check
// their arguments, open a short-lived AdminDb and run plain SQL on the engine tables through it.
// HubAdmin_QueryRows instead takes the statement through the Sql_* client calls, so hub behaviour
// applies to it. Failures come back as small status codes, with a readable text in the caller's
// error string. No state outlives a call except the trace anchor.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("hubadmin");

using namespace hubsql;

namespace {

// Engine tables every hub database has; a schema may define them itself.
const char kEngineTables[] =
    "CREATE TABLE IF NOT EXISTS HUB_PROPERTIES (NAME TEXT PRIMARY KEY, VALUE TEXT);"
    "CREATE TABLE IF NOT EXISTS HUB_USERS (USERID TEXT PRIMARY KEY, PWHASH TEXT NOT NULL,"
    " READONLY INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS HUB_ROUTING (TABLENAME TEXT PRIMARY KEY, KIND TEXT NOT NULL,"
    " ROUTECOL TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS HUB_ACTIONLOG (ID INTEGER PRIMARY KEY, WRITETIME TEXT,"
    " TABLENAME TEXT, TARGET TEXT, COMMAND TEXT, USERID TEXT);";

// Longest user id and password a logon record carries.
const size_t kLogonField = 16;

// Hands the status straight back, so a caller can report and leave in one return statement. The
// text is traced even when the caller passed no error string, and it goes through %s, so a percent
// sign in a file name or SQL message prints as it is.
int SetError(std::string* error, int status, const std::string& text) {
  if (error) *error = text;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%s (status %d)", text.c_str(), status);
  return status;
}

// For hub.db this removes hub.db, hub.db-wal, hub.db-shm and hub.db-journal. The side files must
// go too, because SQLite could take a leftover journal or log as belonging to a new database of
// the same name. Results are ignored, since side files are often absent.
void RemoveDatabase(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((file + suffix).c_str());
}

// An existing hub database, opened for the tool; closed when it goes.
class AdminDb {
 public:
  // Must return 0 before any other method is called, as they all use db_ unchecked. The callers'
  // status == 0 tests keep that order.
  int Open(const char* file, std::string* error) {
    if (!file || !*file) return SetError(error, 8, "no hub database file given");
    file_ = file;
    if (OpenBackend(file_, false, 5000, &db_) != 0)
      return SetError(error, 8, "hub database " + ShownAddress(file_) + " cannot be opened: " + LastError());
    return 0;
  }
  const Flavour& SqlFlavour() const { return db_->SqlFlavour(); }
  // Gives an older hub the users' mode column. Returns 0 or 8.
  int EnsureModes(std::string* error) {
    // Needed before a statement that names READONLY, which would fail on a hub whose HUB_USERS
    // lacks the column. Functions that leave that column alone skip this step.
    if (EnsureUserModes(db_.get(), file_) != 0)
      return SetError(error, 8, LastError());
    return 0;
  }
  // Runs one statement with text values bound to placeholders 1, 2, ...; *changed gets the rows
  // changed, *column0 the first column of each row, *rows every column of each row.
  int Run(const std::string& sql, const std::vector<std::string>& values, std::string* error,
          std::vector<std::string>* column0 = nullptr, long* changed = nullptr,
          std::vector<std::vector<std::string>>* rows = nullptr) {
    // Prepares, binds and steps in one chain in which the first nonzero status stops everything
    // after it. Values travel as bound text and not as part of the SQL, so quotes in a user id
    // need no escaping.
    StatementPtr stmt;
    int status = db_->Prepare(sql, "a hub tool statement", &stmt);
    // Placeholders count from 1 and the vector from 0, so values[0] goes to placeholder 1.
    for (size_t i = 0; status == 0 && i < values.size(); i++)
      status = stmt->BindText(static_cast<int>(i + 1), values[i].data(), values[i].size());
    bool more = true;
    // Step tells through `more` whether a row is ready. A query with two rows is stepped three
    // times, the last one clearing `more`; an INSERT or UPDATE without result rows leaves the loop
    // after one step.
    while (status == 0 && (status = stmt->Step(&more, "a hub tool statement")) == 0 && more) {
      std::vector<std::string> row;
      for (int i = 0; i < stmt->ColumnCount(); i++) {
        size_t length = 0;
        const unsigned char* text = stmt->Text(i, &length);
        // A NULL column becomes an empty string, so callers cannot tell the two apart.
        row.push_back(text ? std::string(reinterpret_cast<const char*>(text), length) : "");
      }
      // Copied before the row is moved away on the next line; the other order would read an
      // emptied vector.
      if (column0) column0->push_back(row.at(0));
      if (rows) rows->push_back(std::move(row));
    }
    // Whatever code the backend gave, callers see 8. *changed is not written on this way out,
    // which is why callers set it to 0 beforehand.
    if (status) return SetError(error, 8, "hub database " + ShownAddress(file_) + ": " + LastError());
    if (changed) *changed = db_->Changes();
    return 0;
  }

 private:
  BackendPtr db_;
  std::string file_;
};

// A decimal number of at most `digits` digits.
bool IsNumber(const char* text, size_t digits) {
  // Empty text, signs, blanks and decimal points are refused, while leading zeros pass. The length
  // limit also bounds the value: 9 digits stay below 2^31 and 18 digits below 2^63.
  if (!*text || strlen(text) > digits) return false;
  for (const char* p = text; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// "VV.RR.MM" (two digits each) or a plain number.
bool IsVersion(const char* text) {
  if (IsNumber(text, 9)) return true;
  // The length test comes first so that indexes 2 and 5 exist. "06.30.07" passes, "6.3.7" is
  // refused for its length of 5, and "063007" was already accepted above as a plain number.
  if (strlen(text) != 8 || text[2] != '.' || text[5] != '.') return false;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool HubAdmin_IsServerAddress(const char* address) { return address && IsPostgresAddress(address); }

std::string HubAdmin_ShownAddress(const char* address) { return address ? ShownAddress(address) : std::string(); }

int HubAdmin_Create(const char* file, const char* schemaSql, const char* dataSql, bool force,
                    std::string* error) {
  if (!file || !*file || !schemaSql) return SetError(error, 6, "HubAdmin_Create: no file or schema given");
  std::string name(file);
  const bool server = IsPostgresAddress(name);
  const std::string shown = ShownAddress(name);
  // A server address is not a path, so whether such a hub exists can be told only after
  // connecting, further down.
  if (!server && access(file, F_OK) == 0) {
    if (!force) return SetError(error, HUBADMIN_EXISTS, "hub database " + name + " exists already (use force to replace it)");
    RemoveDatabase(name);
  }
  BackendPtr db;
  if (OpenBackend(name, true, 5000, &db) != 0) {
    // The message is copied before the connection is dropped, as later backend work could replace
    // it. The file is removed after that, since a half-made one would make the next try answer
    // HUBADMIN_EXISTS.
    std::string text = LastError();
    db.reset();
    if (!server) RemoveDatabase(name);
    return SetError(error, 8, "hub database " + shown + " cannot be created: " + text);
  }
  if (server) {
    // A hub on a database server is its schema: one that holds tables is a hub already.
    std::vector<std::string> tables;
    if (db->ListTables(&tables) != 0)
      return SetError(error, 8, "hub database " + shown + " cannot be read: " + LastError());
    if (!tables.empty() && !force)
      return SetError(error, HUBADMIN_EXISTS, "hub database " + shown + " holds tables already (use force to replace them)");
    if (!tables.empty() && db->DropAll(true) != 0)
      return SetError(error, 8, "hub database " + shown + ": its tables cannot be removed: " + LastError());
  }
  // Everything in one transaction: fast, and a failure leaves nothing half made.
  int status = 0;
  std::string what;
  // From here the first failing step sets both status and `what`, and the later steps are skipped.
  // Status 6 blames the SQL texts, 8 the database itself.
  if (db->Begin() != 0) status = 8, what = "cannot be written";
  if (status == 0 && db->RunLayout(schemaSql, "running the schema") != 0) status = 6, what = "schema failed";
  // Runs after the schema so that IF NOT EXISTS leaves the schema's own versions of these tables
  // in place, and before the data so that the data text can fill them.
  if (status == 0 && db->RunLayout(kEngineTables, "making the engine tables") != 0)
    status = 6, what = "engine tables failed";
  if (status == 0 && dataSql && db->RunLayout(dataSql, "loading the data") != 0) status = 6, what = "data failed";
  if (status == 0 && db->Commit() != 0) status = 8, what = "cannot be written";
  // A schema that defines HUB_USERS itself may lack the users' mode.
  if (status == 0 && EnsureUserModes(db.get(), name) != 0) status = 6, what = "users' mode failed";
  // Saved before the rollback and the close, so the message names the step that failed and not the
  // clean-up.
  std::string text = status ? LastError() : std::string();
  if (status) db->Rollback();
  db.reset();
  if (status) {
    if (!server) RemoveDatabase(name);  // a server's transaction left nothing behind
    return SetError(error, status, "hub database " + shown + ": " + what + ": " + text);
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "hub database %s created", shown.c_str());
  return 0;
}

int HubAdmin_Destroy(const char* file, std::string* error) {
  if (!file || !*file) return SetError(error, 8, "no hub database given");
  std::string name(file);
  if (!IsPostgresAddress(name)) {
    if (access(file, F_OK) != 0) return SetError(error, 5, "no hub database " + name);
    RemoveDatabase(name);
    return 0;
  }
  BackendPtr db;
  // The || matters: DropAll is reached only when the open succeeded and db is set.
  if (OpenBackend(name, false, 5000, &db) != 0 || db->DropAll(false) != 0)
    return SetError(error, 8, "hub database " + ShownAddress(name) + " cannot be removed: " + LastError());
  return 0;
}

int HubAdmin_Backup(const char* file, const char* dest, std::string* error) {
  if (!file || !*file || !dest || !*dest) return SetError(error, 8, "no hub database or no copy given");
  // Tested before access(), which would report a URI as a missing file and hide the hint about
  // pg_dump.
  if (IsPostgresAddress(file))
    return SetError(error, 6, "hub " + ShownAddress(file) + " is kept by PostgreSQL: back it up with pg_dump");
  if (access(file, F_OK) != 0) return SetError(error, 5, std::string("no hub database ") + file);
  if (BackupSqliteFile(file, dest) != 0) return SetError(error, 8, LastError());
  return 0;
}

int HubAdmin_QueryRows(const char* file, const char* statement,
                       const std::function<void(const std::vector<std::string>&)>& onColumns,
                       const std::function<void(const std::vector<std::string>&)>& onRow,
                       long* changed, std::string* error) {
  if (!file || !statement) return SetError(error, SQL_BAD_ARGUMENT, "HubAdmin_QueryRows: argument missing");
  if (changed) *changed = 0;
  // Zeroed handles let the clean-up at the end run after a failure at any step, with
  // Sql_HandleValid sorting out those that were not made.
  SqlHandle path{}, stmt{}, request{}, cursor{};
  int status = CreateAdminPath(file, &path);
  if (status == 0) status = Sql_PrepareStatement(path, statement, &stmt);
  if (status == 0) status = Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0);
  sqlda* input = nullptr;
  sqlda* output = nullptr;
  if (status == 0) {
    Sql_GetInputSQLDA(request, &input);
    Sql_GetOutputSQLDA(cursor, &output);
    // An input SQLDA means the statement has markers. There are no values to give them here, so it
    // is refused before it is opened and nothing runs.
    if (input) status = Fail(SQL_BAD_VALUE, "the hub tool runs statements without '?' markers");
  }
  if (status == 0) status = Sql_OpenRequest(request, nullptr);
  if (status == 0) {
    // Statements that return no columns have sqld 0, so onColumns is not called for them.
    if (output->sqld > 0) {
      std::vector<std::string> columns;
      for (int i = 0; i < output->sqld; i++) {
        const sqlvar* v = Sql_Var(output, i);
        // Built from pointer and length, because the name's end is given by sqlnamelen and not by
        // a NUL.
        columns.emplace_back(v->sqlname, v->sqlnamelen);
      }
      if (onColumns) onColumns(columns);
    }
    std::vector<std::string> row;
    // Each fetch overwrites the same output buffers, so a row is turned into text before the next
    // one is fetched. The loop ends on any nonzero status, the normal end of data included.
    while ((status = Sql_Fetch(cursor, output)) == 0) {
      row.clear();
      for (int i = 0; i < output->sqld; i++) {
        const sqlvar* v = Sql_Var(output, i);
        if (v->sqltype == SQL_TYPE_INTEGER) {
          int32_t n;
          // memcpy avoids reading an int32_t through a character buffer that may not be aligned
          // for it.
          memcpy(&n, v->sqldata, 4);
          row.push_back(v->sqlnull ? "" : std::to_string(n));
        } else if (v->sqltype == SQL_TYPE_SMALLINT) {
          int16_t n;
          memcpy(&n, v->sqldata, 2);
          row.push_back(v->sqlnull ? "" : std::to_string(n));
        } else {
          // Trailing blanks are cut, so a value padded to its column's width comes out without the
          // padding.
          row.push_back(TrimRight(std::string(v->sqldata, v->sqllen)));
        }
      }
      if (onRow) onRow(row);
    }
    // Running out of rows is the expected end and becomes 0; another status stays and is returned
    // as the failure.
    if (status == SQL_END_OF_DATA) status = 0;
    if (status == 0 && changed) RequestChanged(request, changed);
    Sql_CloseRequest(request);
  }
  // Taken before the handles are released, because those calls may set an error text of their own.
  std::string text = LastError();
  // Released in the reverse order of making: the request uses the statement and the path, and the
  // statement was prepared on the path.
  if (Sql_HandleValid(request)) Sql_DropRequest(request);
  if (Sql_HandleValid(stmt)) Sql_FreeStatement(stmt);
  if (Sql_HandleValid(path)) Sql_DestroyPath(path);
  if (status && error) *error = text.empty() ? Sql_StatusText(status) : text;
  return status;
}

int HubAdmin_Query(const char* file, const char* statement, HubAdmin_Result* result,
                   std::string* error) {
  if (!file || !statement || !result) return SetError(error, SQL_BAD_ARGUMENT, "HubAdmin_Query: argument missing");
  *result = HubAdmin_Result();
  // Collects what HubAdmin_QueryRows hands over, so the whole answer is held in memory. Rows
  // fetched before a failure stay in the result.
  return HubAdmin_QueryRows(
      file, statement, [result](const std::vector<std::string>& columns) { result->columns = columns; },
      [result](const std::vector<std::string>& row) { result->rows.push_back(row); }, &result->changed,
      error);
}

int HubAdmin_AddUser(const char* file, const char* userId, const char* password,
                     std::string* error, HubAdmin_Mode mode) {
  if (!userId || !*userId || !password || !*password)
    return SetError(error, 6, "a user needs a user id and a password");
  // strlen counts bytes, so a UTF-8 letter of two bytes uses two of the 16. Exactly 16 is
  // accepted.
  if (strlen(userId) > kLogonField || strlen(password) > kLogonField)
    return SetError(error, 6, "user ids and passwords are at most 16 characters (the logon record's fields)");
  if (userId[strlen(userId) - 1] == ' ')
    return SetError(error, 6, "a user id cannot end with a blank");
  if (InitSodium()) return SetError(error, 7, "the password library cannot be initialised");
  // crypto_pwhash_str writes a NUL-terminated text that carries its salt and cost settings along
  // with the hash, so this one column is enough to check a password later.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password, strlen(password), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return SetError(error, 7, "the password cannot be hashed (out of memory)");
  AdminDb db;
  int status = db.Open(file, error);
  if (status == 0) status = db.EnsureModes(error);
  // The mode is a literal of our own, never a value from outside; a new user is read-write
  // unless told otherwise, an existing one keeps its mode unless told.
  const char* inserted = mode == HUBADMIN_READ_ONLY ? "1" : "0";
  if (status == 0)
    status = db.Run("INSERT INTO HUB_USERS (USERID, PWHASH, READONLY) VALUES (" + db.SqlFlavour().Placeholder(1) +
                        ", " + db.SqlFlavour().Placeholder(2) + ", " + inserted +
                        ") ON CONFLICT (USERID) DO UPDATE SET PWHASH = excluded.PWHASH" +
                        (mode == HUBADMIN_MODE_KEEP ? "" : ", READONLY = excluded.READONLY"),
                    {userId, hash}, error);
  sodium_memzero(hash, sizeof hash);
  return status;
}

int HubAdmin_SetUserMode(const char* file, const char* userId, bool readOnly, std::string* error) {
  if (!userId || !*userId) return SetError(error, 5, "no user id given");
  AdminDb db;
  long changed = 0;
  int status = db.Open(file, error);
  if (status == 0) status = db.EnsureModes(error);
  if (status == 0)
    status = db.Run(std::string("UPDATE HUB_USERS SET READONLY = ") + (readOnly ? "1" : "0") +
                        " WHERE USERID = " + db.SqlFlavour().Placeholder(1),
                    {userId}, error, nullptr, &changed);
  // Both databases count a matched row even when it already had this mode, so 0 rows means that
  // the user does not exist.
  if (status == 0 && changed == 0) return SetError(error, 5, std::string("no user ") + userId + " on the hub");
  return status;
}

int HubAdmin_RemoveUser(const char* file, const char* userId, std::string* error) {
  if (!userId) return SetError(error, 5, "no user id given");
  AdminDb db;
  long changed = 0;
  int status = db.Open(file, error);
  // Works on a hub without the mode column, as the statement names USERID alone.
  if (status == 0)
    status = db.Run("DELETE FROM HUB_USERS WHERE USERID = " + db.SqlFlavour().Placeholder(1), {userId},
                    error, nullptr, &changed);
  if (status == 0 && changed == 0) return SetError(error, 5, std::string("no user ") + userId + " on the hub");
  return status;
}

int HubAdmin_ListUsers(const char* file, std::vector<std::string>* users, std::string* error) {
  if (!users) return SetError(error, 8, "no list given");
  // Cleared first, so a hub that cannot be opened leaves an empty list and not the caller's old
  // entries.
  users->clear();
  AdminDb db;
  int status = db.Open(file, error);
  if (status == 0) status = db.Run("SELECT USERID FROM HUB_USERS ORDER BY USERID", {}, error, users);
  return status;
}

int HubAdmin_ListUserModes(const char* file, std::vector<HubAdmin_User>* users, std::string* error) {
  if (!users) return SetError(error, 8, "no list given");
  users->clear();
  AdminDb db;
  std::vector<std::vector<std::string>> rows;
  int status = db.Open(file, error);
  if (status == 0) status = db.EnsureModes(error);
  if (status == 0)
    status = db.Run("SELECT USERID, READONLY FROM HUB_USERS ORDER BY USERID", {}, error, nullptr, nullptr, &rows);
  // Anything but "0" counts as read-only, including a NULL, which Run hands over as empty text.
  for (const std::vector<std::string>& row : rows)
    users->push_back(HubAdmin_User{row.at(0), row.at(1) != "0"});
  return status;
}

int HubAdmin_ActionLog(const char* file, HubAdmin_Result* result, std::string* error) {
  if (!result) return SetError(error, 8, "no result given");
  *result = HubAdmin_Result();
  // Must keep the order of the SELECT below, since the rows are matched to these names by
  // position. The names are there even when the log is empty.
  result->columns = {"WRITETIME", "TABLENAME", "TARGET", "COMMAND", "USERID"};
  AdminDb db;
  int status = db.Open(file, error);
  if (status == 0)
    status = db.Run("SELECT WRITETIME, TABLENAME, TARGET, COMMAND, USERID FROM HUB_ACTIONLOG ORDER BY ID",
                    {}, error, nullptr, nullptr, &result->rows);
  return status;
}

int HubAdmin_SetProperty(const char* file, const char* name, const char* value,
                         std::string* error) {
  if (!name || !value) return SetError(error, 6, "a property needs a name and a value");
  // Names are matched and stored in capitals, so "nls" with "y" is kept as NLS and Y, and a second
  // spelling cannot make a second row. The value is checked in full before the database is opened.
  std::string key = Upper(name);
  std::string v(value);
  if (key == "VALIDATION" || key == "NLS") {
    std::string u = Upper(v);
    if (u != "Y" && u != "N") return SetError(error, 6, "property " + key + " takes Y or N");
    v = u;
  } else if (key == "VERSION") {
    if (!IsVersion(value)) return SetError(error, 6, "property VERSION takes VV.RR.MM or a number");
  } else if (key == "BUILD" || key == "LEVEL") {
    if (!IsNumber(value, 18)) return SetError(error, 6, "property " + key + " takes a number");
  } else if (key == "NODEID") {
    if (v.empty() || v.size() > 32) return SetError(error, 6, "property NODEID takes a name of 1 to 32 characters");
  } else {
    return SetError(error, 6, "unknown hub property " + std::string(name) +
                                  " (NODEID, VALIDATION, NLS, VERSION, BUILD, LEVEL)");
  }
  AdminDb db;
  int status = db.Open(file, error);
  if (status == 0)
    status = db.Run("INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES (" + db.SqlFlavour().Placeholder(1) +
                        ", " + db.SqlFlavour().Placeholder(2) +
                        ") ON CONFLICT (NAME) DO UPDATE SET VALUE = excluded.VALUE",
                    {key, v}, error);
  return status;
}
