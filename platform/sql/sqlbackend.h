// The seam between the hub engine and the database that stores a hub: one connection of a
// backend (prepare, bind, step, changes, transactions, schema listing, status mapping) and the
// flavour hooks through which the translator writes the backend's SQL. SQLite (sqlsqlite.cpp)
// and PostgreSQL (sqlpostgres.cpp) are the backends; each is the only unit naming its library.
#ifndef ORVANE_PLATFORM_SQL_SQLBACKEND_H
#define ORVANE_PLATFORM_SQL_SQLBACKEND_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace hubsql {

class QueryStop;  // sqlengine.h

// Storage class of a result value.
enum class ColumnKind { NUL, INT, REAL, TEXT };

// One prepared statement of a connection. Indexes of bound values start at 1, of result
// columns at 0. Every failing call returns a library status (sql.h) with the failure recorded
// (Fail); the statement stays usable after Reset. Destroying it releases it (no hand-finalizing).
class BackendStatement {
 public:
  virtual ~BackendStatement() = default;
  virtual int BindNull(int index) = 0;
  virtual int BindInt(int index, int64_t value) = 0;
  virtual int BindReal(int index, double value) = 0;
  virtual int BindText(int index, const char* text, size_t length) = 0;  // copied
  // Runs to the next row: 0 with *row true (a row is there) or false (the end), else a
  // failure status. `what` names the work in the recorded message.
  virtual int Step(bool* row, const char* what) = 0;
  // Back to the start; bindings are kept.
  virtual void Reset() = 0;
  virtual int ColumnCount() = 0;
  virtual ColumnKind Kind(int column) = 0;
  virtual int64_t Int(int column) = 0;
  // The value as text (numbers in decimal), null for NULL; valid until the next Step or Reset.
  virtual const unsigned char* Text(int column, size_t* length) = 0;
};
typedef std::unique_ptr<BackendStatement> StatementPtr;

// How the translator spells what differs between backends.
class Flavour {
 public:
  virtual ~Flavour() = default;
  // Bound value number n (1-based).
  virtual std::string Placeholder(int n) const = 0;
  // The row id of a table's rows (what RETURNING and history appends name).
  virtual std::string RowId() const = 0;
  // a equals b, NULL equal to NULL.
  virtual std::string NullSafeEqual(const std::string& a, const std::string& b) const = 0;
  // value matches (or, negated, does not match) a pattern made by Pattern.
  virtual std::string Match(const std::string& value, const std::string& pattern, bool negated) const = 0;
  // A hub LIKE pattern ('%' any run, '_' one character, case-sensitive, matching a value that
  // begins with what it describes) as the backend's pattern value.
  virtual std::string Pattern(const std::string& like) const = 0;
  // Expression without trailing blanks.
  virtual std::string TrimRight(const std::string& expression) const = 0;
  // A condition that keeps no row.
  virtual std::string False() const = 0;
  // True when a query binds its target sets as one value (InSet, SetValue), read once per data
  // version of the connection (Backend::DataVersion), instead of reading them in a subquery:
  // where the data version is told without a round trip to a server (a look that costs more
  // than the subquery it saves).
  virtual bool BindsSets() const { return false; }
  // `expression` is one of the texts of a set bound as one value at `placeholder`, the value
  // SetValue makes of them (BindsSets). The set is a value, never SQL: its texts cannot change
  // the statement.
  virtual std::string InSet(const std::string& expression, const std::string& placeholder) const {
    (void)placeholder;
    return expression;
  }
  // The one value that InSet reads as the set of `texts`.
  virtual std::string SetValue(const std::vector<std::string>& texts) const {
    (void)texts;
    return std::string();
  }
};

// A column as the schema declares it.
struct ColumnDecl {
  std::string name;
  std::string type;
};

// One connection to a hub database. A connection is used by one thread at a time (its owner
// serialises); different connections of one database may be used at the same time.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const Flavour& SqlFlavour() const = 0;
  // The database, as named when opened (for messages).
  virtual const std::string& Location() const = 0;
  virtual int Prepare(const std::string& sql, const char* what, StatementPtr* out) = 0;
  // Runs a script of statements without results (schema and data texts).
  virtual int Exec(const std::string& script, const char* what) = 0;
  // Rows changed by the last change, and the row id of the last insert.
  virtual long Changes() = 0;
  virtual int64_t LastInsertId() = 0;
  // A write transaction; Rollback is safe when none is open.
  virtual int Begin() = 0;
  virtual int Commit() = 0;
  virtual void Rollback() = 0;
  // A number that changes whenever the schema changes.
  virtual int SchemaVersion(long* version) = 0;
  // A pair that changes whenever rows of the database change, through this connection or any
  // other (other processes included). False when the backend cannot tell (or the reading
  // failed, nothing recorded): the caller then reads what it needs again.
  virtual bool DataVersion(int64_t* others, int64_t* own) {
    (void)others, (void)own;
    return false;
  }
  // Names of the tables and views.
  virtual int ListTables(std::vector<std::string>* names) = 0;
  // Columns of a table or view, in order (empty when there is none).
  virtual int ListColumns(const std::string& table, std::vector<ColumnDecl>* columns) = 0;
  // Lets readers and a writer of the database work at once where the backend can (an
  // existing hub database); a failure is only traced.
  virtual void ShareReaders() {}
  // Runs a schema or data text written in the hub layout's SQL (data/hub/schema.sql: SQLite
  // SQL), spelled as this backend needs it.
  virtual int RunLayout(const std::string& script, const char* what) { return Exec(script, what); }
  // True once the connection is gone for good (a lost server): it is not kept for reuse.
  virtual bool Lost() const { return false; }
  // True when the connection cannot write although its database might now: it was opened
  // while the file could only be read, or a write found it so. The writer connection is then
  // opened again for the next change, so that a file made writable takes changes at once.
  virtual bool WritesRefused() const { return false; }
  // Called before a connection that refused writes is replaced: files the backend keeps beside
  // the database are made writable again where the database now is (SQLite gives its log
  // files the database file's mode when it makes them, so a log made while the file could only
  // be read would keep every new connection from writing).
  virtual void BeforeReopen() {}
  // The stop of the query whose steps run next on this connection (null: none): a step stops
  // once stop->Stopped(), failing with SQL_CANCELLED and a message naming stop->Why(). Called
  // by the connection's user, between steps.
  virtual void Watch(QueryStop* stop) { (void)stop; }
  // Stops the step running now on this connection soon, with SQL_CANCELLED, and a statement
  // left part-read where it runs (so that resetting it reads no more of it). Safe from any
  // thread while the connection's user keeps it open (QueryStop guarantees that).
  virtual void Interrupt() {}
  // The schema changed since the connection's statements were prepared: none of them is
  // handed out again by Prepare (SQLite's prepare themselves again on their own).
  virtual void SchemaChanged() {}
  // False when the connection must not serve another query (a cancel sent to a server may
  // still reach the next statement): it is closed instead of kept.
  virtual bool Reusable() const { return true; }
  // Copies everything the database's log holds into the database itself and empties the log
  // (an orderly stop: the database then holds every committed row alone), waiting for readers
  // at most the busy timeout. Returns 0 or a failure (recorded). Nothing to do where the
  // backend keeps no log of its own beside the database.
  virtual int Checkpoint() { return 0; }
  // Removes every table, view and type of the hub the connection reaches (the hub tool's
  // replacement of a hub kept in a database server), and with `keep` false its schema too.
  // Returns 0 or a failure status.
  virtual int DropAll(bool keep) { (void)keep; return SQL_NOT_SUPPORTED; }
};
typedef std::unique_ptr<Backend> BackendPtr;

// Opens a hub database stored by SQLite. An existing file only, unless `create` (the hub
// tool's creation, which also makes it a WAL database). busyTimeoutMs: how long a locked
// database is waited for. The file's write-ahead log is kept under ORVANE_SQL_WAL_MAX_MB
// (default 64): past a quarter of it, the connection that committed waits for the readers of
// older rows to move on and starts the log again from its beginning (a RESTART checkpoint),
// and the log file is cut back to that quarter when it starts again (journal_size_limit).
// Returns 0 or SQL_COMM_CANNOT_OPEN (recorded).
int OpenSqliteBackend(const std::string& file, bool create, int busyTimeoutMs, BackendPtr* out);

// Copies the hub file `file` into `dest` while others read and write it (SQLite's online
// backup: one consistent state, the log's committed rows included). The copy is made under a
// temporary name beside `dest` and renamed over it once complete and flushed, so `dest` is
// either as it was or the whole copy. Returns 0 or a failure (recorded).
int BackupSqliteFile(const std::string& file, const std::string& dest);

// Called by a SQLite connection whose commit found the log past the restart mark, before it
// tries the restart: the readers that hold older rows between batches of their own let go of
// them (sqlhubdb.cpp registers it). `file` is the address the connection was opened with.
typedef void (*LogPressureHandler)(const std::string& file);
void SetLogPressureHandler(LogPressureHandler handler);

// Opens a hub kept by PostgreSQL: `uri` is a libpq connection URI (postgresql://...); the hub
// is the first schema of the connection's search_path (public unless the URI's options set
// another). `create` makes that schema when it is missing; a lock (the hub's writer lock, a
// locked row) is waited for lockTimeoutMs at most. Returns 0 or a communication failure
// (SQL_COMM_CANNOT_OPEN when the server cannot be reached, the schema is missing or the
// backend's library liborvane_pgsql.so cannot be loaded), recorded with the URI's password
// masked. Safe from any thread (the library is loaded once).
int OpenPostgresBackend(const std::string& uri, bool create, int lockTimeoutMs, BackendPtr* out);

// True when `address` names a PostgreSQL hub (postgresql:// or postgres://), false for a file.
bool IsPostgresAddress(const std::string& address);

// The address as shown in messages and traces: a URI's password is masked.
std::string ShownAddress(const std::string& address);

// Opens the hub a broker address names: a PostgreSQL URI or a database file (SQLite).
int OpenBackend(const std::string& address, bool create, int busyTimeoutMs, BackendPtr* out);

}  // namespace hubsql

#endif
