// The hub's SQL client library: location-broker lookup, paths (logged-on connections) to a hub
// server, prepared statements, requests with cursors, descriptor areas (sqlda) and fetch, rows
// read in place (Sql_VisitRows), and asynchronous completion. Behind it stands the embedded
// hub engine (per hub server one SQLite database file or one PostgreSQL schema, platform/sql);
// the hub's SQL dialect is translated, never passed through.
//
// Settings: ORVANE_BROKER (location broker file), ORVANE_LOCAL_HUB (database file of the local
// hub, set by the hosting server), ORVANE_SQL_USER and ORVANE_SQL_PASSWORD (the default logon),
// ORVANE_SQL_BUSY_TIMEOUT (ms a locked database is waited for, default 5000),
// ORVANE_SQL_LOGON_CACHE (seconds a verified logon is remembered, default 300, 0 off),
// ORVANE_SQL_KEPT_PATHS (paths kept per hub and logon, default 64, 0 none; none either without
// the logon cache), ORVANE_SQL_KEPT_STATEMENTS (statements kept per path and text, default 64,
// 0 none),
// ORVANE_SQL_THREADS (completion threads, default 4, at most 64), ORVANE_SQL_MAX_RESULT_MB
// (megabytes the rows of one query result may hold, default 256; past it the open or a fetch
// fails with SQL_NO_MEMORY).
#ifndef ORVANE_PLATFORM_SQL_H
#define ORVANE_PLATFORM_SQL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

// ---------------------------------------------------------------------------------------------
// Statuses. Every Sql_* operation returns a 32-bit status, 0 for success.
// ---------------------------------------------------------------------------------------------
enum : int {
  SQL_OK = 0,
  SQL_STALE_HANDLE = 2,      // the handle's object is gone (or the handle was never filled)

  // Communication failures (150 to 199): the hub server cannot be reached. A caller drops its
  // connection state on these and looks the server up again; a later path succeeds once the
  // database is back.
  SQL_COMM_FIRST = 150,
  SQL_COMM_CANNOT_OPEN = 150,  // the hub database is missing, unreadable or not a hub database
  SQL_COMM_READ_FAILED = 151,  // an I/O error or a damaged file while reading or writing
  SQL_COMM_BUSY = 152,         // the database stayed locked beyond the busy timeout
  SQL_COMM_NO_LOCAL_HUB = 153, // a local path, but ORVANE_LOCAL_HUB names no database
  SQL_COMM_NO_BROKER = 154,    // the location broker file (ORVANE_BROKER) cannot be read
  SQL_COMM_LAST = 199,

  SQL_END_OF_DATA = 514,     // Sql_Fetch: no further row
  SQL_CANCELLED = 1009,      // a query stopped before its end: past its deadline
                             // (Sql_SetRequestDeadline), cancelled (Sql_CancelRequest, or a
                             // close or drop from another thread), or a queued asynchronous
                             // open cancelled by Sql_CloseRequest

  // Logon refusals of Sql_CreatePath on a hub whose VALIDATION property is "Y".
  SQL_LOGON_NO_USERID = 1005,  // the logon record carries no user id
  SQL_LOGON_REFUSED = 1021,    // unknown user id or wrong password (deliberately not told apart)
  // Refusal of Sql_PrepareStatement (and Sql_CreateRequest) on a path whose logon is a
  // read-only user of a validating hub: the statement would change data (INSERT, UPDATE,
  // DELETE, a status insert, a distribution change, a take-action query, which writes the
  // action log). Nothing is stored.
  SQL_LOGON_READ_ONLY = 1010,

  // The engine's own statuses.
  SQL_BAD_ARGUMENT = 1101,     // a null pointer, a handle of the wrong kind, a malformed path
                               // text or attribute list, an sqlda that is not the request's own
  SQL_WRONG_STATE = 1102,      // open while open, fetch before open, close when not open
  SQL_SYNTAX_ERROR = 1103,     // the statement is not hub SQL (the trace names the token)
  SQL_UNKNOWN_TABLE = 1104,    // the statement names a table the hub does not have
  SQL_UNKNOWN_COLUMN = 1105,   // the statement names a column its table does not have
  SQL_NOT_SUPPORTED = 1106,    // understood but not offered (for example a PARMA inside OR)
  SQL_BAD_VALUE = 1107,        // an input value that does not fit its column or marker
  SQL_CONSTRAINT = 1108,       // the change breaks a key or NOT NULL rule of the table
  SQL_ENGINE_FAILURE = 1109,   // any other failure of the database engine (traced with its text)
  SQL_NO_MEMORY = 1110,        // memory or handle slots exhausted
  SQL_UNKNOWN_ATTRIBUTE = 1111 // a path attribute number the hub does not know
};

// Short English text for a status ("end of rows", "syntax error", ...); never null, static.
const char* Sql_StatusText(int status);

// Message of the last failing Sql_* call on the calling thread (names what failed and why;
// never contains a password); "" when the last call succeeded. Valid until the thread's next
// Sql_* call.
const char* Sql_GetLastError(void);

// Connections to hub database files open now in this process: the main connections (in use
// or idle in their file's pool) and the readers (busy or idle). Every path of one file shares
// one main connection, so the count does not grow with the paths, persistent requests or
// requests open. For tests and diagnostics; safe from any thread.
long Sql_OpenConnections(void);

// Empties the write-ahead log of every hub file this process opened into the file itself (a
// TRUNCATE checkpoint), waiting for readers at most ORVANE_SQL_BUSY_TIMEOUT, so that after an
// orderly stop the hub file alone holds every committed row. Hubs on PostgreSQL need nothing.
// Returns 0 or the status of the first file whose log could not be emptied (recorded; its rows
// stay safe in the log). Safe from any thread.
int Sql_CheckpointHubs(void);

// ---------------------------------------------------------------------------------------------
// Handles. A handle is 16 bytes: a 16-bit tag in the first 8 bytes and a pointer to a slot of
// the library's handle table. Slots outlive the objects they carry, so a handle stays safe to
// test after its object is gone: it is valid while the slot's stamp equals the handle's tag.
// ---------------------------------------------------------------------------------------------
enum Sql_HandleKind : uint16_t {
  SQL_KIND_NONE = 0,
  SQL_KIND_LOOKUP = 1,
  SQL_KIND_PATH = 2,
  SQL_KIND_STATEMENT = 3,
  SQL_KIND_REQUEST = 4,
  SQL_KIND_CURSOR = 5
};

struct Sql_Slot {
  std::atomic<uint16_t> stamp;  // changes whenever the slot's object goes away
  uint16_t kind;                // Sql_HandleKind of the current object
  uint32_t index;               // the library's own bookkeeping
};

struct SqlHandle {
  uint16_t tag;          // the slot's stamp when the handle was handed out
  uint16_t reserved[3];  // zero
  Sql_Slot* object;      // slot in the library's table; null for an empty handle
};
static_assert(sizeof(SqlHandle) == 16, "SqlHandle is 16 bytes");
static_assert(offsetof(SqlHandle, object) == 8, "the tag lives in the first 8 bytes");

// True while the handle's object exists. Safe on any handle, from any thread; a zero-filled
// handle is never valid. Reads only the slot, which is never freed.
inline bool Sql_HandleValid(const SqlHandle& handle) {
  return handle.object != nullptr &&
         handle.object->stamp.load(std::memory_order_acquire) == handle.tag;
}

// ---------------------------------------------------------------------------------------------
// Descriptor areas. The library allocates and owns them; the byte layout is fixed.
// ---------------------------------------------------------------------------------------------

// SQL type codes of sqlvar::sqltype.
enum : int16_t {
  SQL_TYPE_UINT16 = 2,      // 16-bit unsigned integer
  SQL_TYPE_VARCHAR = 448,   // varying text (VARCHAR(n)); sqllen is the current length
  SQL_TYPE_CHAR = 452,      // fixed text, blank-padded (CHAR(n)); sqllen is the capacity
  SQL_TYPE_STRING = 460,    // NUL-terminated text
  SQL_TYPE_DOUBLE = 480,    // 8-byte double
  SQL_TYPE_INTEGER = 496,   // 32-bit signed integer (INTEGER)
  SQL_TYPE_SMALLINT = 500,  // 16-bit signed integer (SMALLINT)
  SQL_TYPE_FLOAT = 1000,    // 8-byte double
  SQL_TYPE_UINT32 = 1006,   // 32-bit unsigned integer
  SQL_TYPE_RAW = 1008,      // raw value of 1, 2 or 4 bytes
  SQL_TYPE_NVARCHAR = 1018, // varying national text (NVARCHAR(n)), UTF-8
  SQL_TYPE_NCHAR = 1022     // fixed national text (NCHAR(n)), UTF-8, blank-padded
};

// One column entry: 80 bytes.
struct sqlvar {
  int16_t sqltype;       // 0: SQL type code
  int16_t sqllen;        // 2: current length of the data in bytes
  int16_t sqlcapacity;   // 4: capacity of the data area in bytes
  int16_t sqlnull;       // 6: output only: 1 when the fetched value is NULL, else 0
  char reserved1[8];     // 8
  char* sqldata;         // 16: the data area (sqlcapacity bytes, plus one NUL the library keeps)
  char reserved2[24];    // 24
  int16_t sqlnamelen;    // 48: length of the column name
  char sqlname[30];      // 50: column name (unqualified), not terminated
};
static_assert(sizeof(sqlvar) == 80, "sqlvar is 80 bytes");
static_assert(offsetof(sqlvar, sqltype) == 0, "sqlvar layout");
static_assert(offsetof(sqlvar, sqllen) == 2, "sqlvar layout");
static_assert(offsetof(sqlvar, sqlcapacity) == 4, "sqlvar layout");
static_assert(offsetof(sqlvar, sqldata) == 16, "sqlvar layout");
static_assert(offsetof(sqlvar, sqlnamelen) == 48, "sqlvar layout");
static_assert(offsetof(sqlvar, sqlname) == 50, "sqlvar layout");

// Descriptor area: 16-byte header, then sqln entries of 80 bytes.
struct sqlda {
  char sqldaid[8];       // 0: "SQLDA   "
  int32_t sqldabc;       // 8: size of the whole area in bytes
  int16_t sqln;          // 12: entries allocated
  int16_t sqld;          // 14: entries used
  struct sqlvar sqlvar[1];  // 16: entry i at byte 16 + 80 * i (the area holds sqln entries)
};
static_assert(offsetof(sqlda, sqln) == 12, "sqlda layout");
static_assert(offsetof(sqlda, sqld) == 14, "sqlda layout");
static_assert(offsetof(sqlda, sqlvar) == 16, "sqlda layout");

// Entry i of an area (0 <= i < sqln); computed from the documented offsets.
inline struct sqlvar* Sql_Var(sqlda* area, int i) {
  return reinterpret_cast<struct sqlvar*>(reinterpret_cast<char*>(area) + 16 + 80 * i);
}

// ---------------------------------------------------------------------------------------------
// Logon record and completion record.
// ---------------------------------------------------------------------------------------------

// 48 bytes; each field NUL-padded, not terminated when it is 16 characters long.
struct Sql_Logon {
  char userId[16];
  char password[16];
  char clientHost[16];
};
static_assert(sizeof(Sql_Logon) == 48, "logon record is 48 bytes");

// Completion notification for asynchronous requests (handed to Sql_CreateRequest).
enum : int32_t { SQL_EXIT_CALLBACK = 2 };
typedef void (*Sql_ExitCallback)(int status, void* userParameter);
struct Sql_Exit {
  int32_t kind;                // SQL_EXIT_CALLBACK; any other kind is refused (SQL_BAD_ARGUMENT)
  Sql_ExitCallback callback;   // called with the open's status and userParameter
  void* userParameter;
};

// ---------------------------------------------------------------------------------------------
// Path attributes. An attribute list is a 32-bit count followed by that many pairs of 32-bit
// words (attribute number, value); Sql_AttributeList<N> has exactly that layout.
// ---------------------------------------------------------------------------------------------
enum : int32_t {
  SQL_ATTR_CODEPAGE = 9,        // settable: code page of texts; only 1208 (UTF-8) is taken
  SQL_ATTR_NLS_OPTIONS = 10,    // settable: national-language option word (kept, not used)
  SQL_ATTR_NLS = 11,            // read: 1 when the hub's NLS property is "Y", else 0
  SQL_ATTR_UTF8 = 12,           // read: 1 when the hub's NLS property is "Y", else 0
  SQL_ATTR_VERSION = 100,       // read: the hub's VERSION property as a number (04.20.01: 420)
  SQL_ATTR_LEVEL = 103,         // read: the hub's protocol level (the VERSION number)
  SQL_ATTR_MAINTENANCE = 104,   // read: the hub's LEVEL property (maintenance level)
  SQL_ATTR_MAX_STATEMENT = 108, // read: longest statement text accepted, in bytes
  SQL_ATTR_BUILD = 110,         // read: the hub's BUILD property (its last 9 digits)
  SQL_ATTR_SERVER_KIND = 111,   // read: 1 (the server is a hub)
  SQL_ATTR_VALIDATION = 112     // read: 1 when logons are validated (VALIDATION "Y"), else 0
};

struct Sql_Attribute {
  int32_t number;
  int32_t value;
};
template <int N>
struct Sql_AttributeList {
  int32_t count;
  Sql_Attribute items[N];
};
static_assert(sizeof(Sql_AttributeList<4>) == 36, "count word, then pairs of words");

// ---------------------------------------------------------------------------------------------
// Operations. All are safe to call from any thread. Objects behind handles are independent:
// many threads may use their own paths and requests on one hub at once, and several threads
// may share one path (its operations are serialised on it). One request should be driven by
// one thread at a time; concurrent calls on one request are serialised, never unsafe, except
// that Sql_SetRequestDeadline, Sql_CancelRequest and a query's close and drop do not wait for
// an open or fetch running on another thread (they stop it).
// A stale handle gives SQL_STALE_HANDLE; a handle of the wrong kind SQL_BAD_ARGUMENT.
// Every failure writes one error line to the trace (unit "sqlclient", class error) and sets
// Sql_GetLastError.
// ---------------------------------------------------------------------------------------------

// The default logon record: user id from ORVANE_SQL_USER and password from ORVANE_SQL_PASSWORD
// (both empty by default), client host the local host name. Read once; the record belongs to
// the library and stays valid for the life of the process.
const Sql_Logon* Sql_DefaultLogon(void);

// Looks a hub up by TAV name in the location broker file named by ORVANE_BROKER (one hub
// server a line: "TAVNAME SERVERNAME ADDRESS", '#' starts a comment; ADDRESS is the database
// file, relative to the broker file's folder; it cannot hold '}'). flags and the four reserved
// arguments are not used (pass 0x40000000 and zeros). *count: in, the most entries wanted (1);
// out, the entries
// found (0 for an unknown TAV name, still status 0). On success with *count > 0, *serverName
// (the hub's node id) and *address (the database file as an absolute path) stay valid until
// Sql_DestroyLbLookup(*lookup). *lookup is filled whenever the status is 0.
// Returns 0, SQL_BAD_ARGUMENT, SQL_COMM_NO_BROKER (setting missing or file unreadable),
// SQL_NO_MEMORY.
int Sql_LbLookup(uint32_t flags, const char* tavName, void* reserved1, void* reserved2,
                 void* reserved3, void* reserved4, const char** serverName, const char** address,
                 int* count, SqlHandle* lookup);

// Releases a lookup result. Returns 0 or SQL_STALE_HANDLE.
int Sql_DestroyLbLookup(SqlHandle lookup);

// Opens a path to a hub server. serverPath is either
//   "NCS:{SOCKET=<address>} QX/DS:{...}"  the database named by the lookup's address, or
//   "QX/DS:{...}" without SOCKET=          the local hub: the database file named by the
//                                          setting ORVANE_LOCAL_HUB (set by the hosting server).
// The QX/DS part's keywords are accepted and not used. logon may be null (then the default
// logon record). When the hub's VALIDATION property is "Y", the logon's user id and password
// are checked against the hub's users (Argon2id hashes); a user marked read-only gets a path
// that only reads (changes are refused with SQL_LOGON_READ_ONLY). Path attributes are read from the
// hub's properties when the path opens. *path is filled on success.
// Paths are kept per hub and logon (ORVANE_SQL_KEPT_PATHS): a logon seen before gets a new
// handle on the path kept for it, without a new connection or password check, while that path
// still stands: its logon's term in the logon cache has not passed, its hub file was not
// replaced, and the hub's properties and the user's row (hash and mode) are as they were when
// it was checked (looked at again whenever the hub's rows changed; always on PostgreSQL). So a
// new password, a removed user, a changed mode or a changed property reaches the next path.
// The logon is compared as a keyed digest in constant time; no password is kept.
// Returns 0, SQL_BAD_ARGUMENT, SQL_COMM_CANNOT_OPEN / SQL_COMM_READ_FAILED / SQL_COMM_BUSY /
// SQL_COMM_NO_LOCAL_HUB, SQL_LOGON_NO_USERID, SQL_LOGON_REFUSED, SQL_NO_MEMORY.
int Sql_CreatePath(const char* serverPath, const Sql_Logon* logon, SqlHandle* path);

// Closes a path (its handle; the state kept for its logon stays for the logon's next path).
// Statements and requests made on it stay usable until they are freed and dropped. Returns 0
// or SQL_STALE_HANDLE.
int Sql_DestroyPath(SqlHandle path);

// Fills the value of each listed attribute (see SQL_ATTR_*). *filled (may be null) receives
// the number of attributes filled; reserved is 0. Returns 0, SQL_STALE_HANDLE,
// SQL_BAD_ARGUMENT (count below 0 or above 64), SQL_UNKNOWN_ATTRIBUTE (the values before the
// unknown one are filled).
int Sql_GetPathAttributes(SqlHandle path, void* attributeList, int32_t* filled, int reserved);

// Sets each listed attribute on the path (only SQL_ATTR_CODEPAGE and SQL_ATTR_NLS_OPTIONS are
// settable; the code page must be 1208). Returns 0, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT,
// SQL_UNKNOWN_ATTRIBUTE, SQL_NOT_SUPPORTED (a code page other than 1208, or a hub whose NLS
// property is not "Y").
int Sql_SetPathAttributes(SqlHandle path, const void* attributeList, int reserved1,
                          int reserved2);

// Parses and checks one hub-dialect statement (tables and columns must exist on the hub) and
// prepares it on the path. The text is copied. *statement is filled on success. The
// translation is kept per path and text (ORVANE_SQL_KEPT_STATEMENTS) and used again while the
// hub's schema version (read for each prepare, as before), properties and routing are as they
// were when it was made; the user's mode is checked each time.
// Returns 0, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT, SQL_SYNTAX_ERROR, SQL_UNKNOWN_TABLE,
// SQL_UNKNOWN_COLUMN, SQL_NOT_SUPPORTED, SQL_LOGON_READ_ONLY (a change on a read-only user's
// path), SQL_NO_MEMORY, or a communication failure.
int Sql_PrepareStatement(SqlHandle path, const char* sqlText, SqlHandle* statement);

// Frees a prepared statement; requests created from it stay usable. Returns 0 or
// SQL_STALE_HANDLE.
int Sql_FreeStatement(SqlHandle statement);

// Whether the prepared statement changes hub data when it runs, as the hub translated it:
// *changes 0 for a query, 1 for an INSERT, UPDATE or DELETE, a status insert, a distribution
// change or a take-action query (it writes the action log); 1 also whenever the answer is not 0.
// Returns 0, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT.
int Sql_StatementChanges(SqlHandle statement, int* changes);

// Creates a request for a prepared statement, with its input area (one entry per '?' marker,
// typed from the column it is compared with or assigned to; VARCHAR(256) without a column)
// and one cursor whose output area has one entry per result column (typed from the declared
// column type: CHAR(n) 452, VARCHAR(n) 448, NCHAR(n) 1022, NVARCHAR(n) 1018 with capacity n;
// INTEGER 496 capacity 4; SMALLINT 500 capacity 2). Statements that return no rows get an
// output area with no entries.
// Arguments: reserved1, reserved2, reserved3 are 0; option is not used; exit null for a
// synchronous request, else the completion record (copied); statementCount must be 1;
// cursors points at room for one handle, which is filled with the cursor.
// Returns 0, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT, SQL_NO_MEMORY, a communication failure, or
// SQL_ENGINE_FAILURE.
int Sql_CreateRequest(SqlHandle path, SqlHandle* request, int reserved1, int option,
                      const Sql_Exit* exit, int reserved2, int statementCount,
                      SqlHandle statement, SqlHandle* cursors, int reserved3);

// The request's input area (null when the statement has no markers), owned by the request and
// valid until Sql_DropRequest. Input entries start cleared: CHAR/NCHAR filled with blanks and
// sqllen = capacity (trailing blanks are not part of the value), VARCHAR/NVARCHAR sqllen 0,
// integers 0. Returns 0 or SQL_STALE_HANDLE (*area null).
int Sql_GetInputSQLDA(SqlHandle request, sqlda** area);

// The cursor's output area, owned by the request and valid until Sql_DropRequest.
// Returns 0 or SQL_STALE_HANDLE (*area null).
int Sql_GetOutputSQLDA(SqlHandle cursor, sqlda** area);

// Runs the request with the values in input (the request's own input area, or null when it
// has none). A query runs here on a database connection of its own, so queries of one path or
// hub do not wait for each other; its rows are read 256 KiB at a time, the first batch here
// and the next ones by the fetches that reach them (the connection stays with the request
// until its last row is read, or it is closed or dropped), so a large result never lies in
// memory whole. Its rows may hold at most ORVANE_SQL_MAX_RESULT_MB in all (SQL_NO_MEMORY past
// it, from this call or from the fetch whose batch passes it; nothing held). A change
// is applied and committed; a value that does not fit the column it is stored into (type,
// range, length) or an input entry whose length lies outside its area stores nothing
// (SQL_BAD_VALUE, naming the column). Synchronous request: returns the statement's status. Request with a
// completion record: queues the work and returns 0; a library thread runs it and calls the
// callback with the status (0, or the failure), exactly once, and never after
// Sql_DropRequest has returned. A non-zero return means no callback will come.
// Returns 0, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT, SQL_WRONG_STATE (already open), SQL_BAD_VALUE,
// SQL_CONSTRAINT, SQL_ENGINE_FAILURE, SQL_NO_MEMORY, SQL_CANCELLED (a query past its deadline
// or cancelled: Sql_SetRequestDeadline, Sql_CancelRequest), or a communication failure.
int Sql_OpenRequest(SqlHandle request, sqlda* input);

// Copies the next row into output (the cursor's own area): for each entry the value, its
// current length (CHAR/NCHAR: blank-padded to the capacity; text longer than the capacity is
// cut at a character boundary) and sqlnull. Waits for a pending asynchronous open.
// Returns 0 (a row is there), SQL_END_OF_DATA, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT,
// SQL_WRONG_STATE (not open), SQL_CANCELLED (a cancel, or a batch past the request's
// deadline), the failure of an asynchronous open, or the failure of reading the result's next
// batch (SQL_NO_MEMORY past ORVANE_SQL_MAX_RESULT_MB, a communication failure; recorded). A
// failing fetch ends the rows: the fetches after it give SQL_END_OF_DATA.
int Sql_Fetch(SqlHandle cursor, sqlda* output);

// ---------------------------------------------------------------------------------------------
// Rows read in place. Sql_VisitRows hands each row of an open request to a visitor as cells
// that point into the rows the library holds: nothing is copied into the output area, and the
// request's lock is taken when the visit starts and when it ends, not for each row.
// ---------------------------------------------------------------------------------------------

// One value of the row being visited. Text is as stored: cut to the column's capacity at a
// character boundary, neither blank-padded nor terminated. An INTEGER or SMALLINT value is its
// 4 or 2 bytes in host order, unaligned (read it with memcpy). The column's type, capacity and
// name are those of the output area's entry of the same index (Sql_GetOutputSQLDA; the visit
// leaves the area as it is).
struct Sql_Cell {
  const char* data;  // the value's bytes; null for NULL
  int32_t length;    // bytes at data; 0 for NULL
  int32_t null;      // 1 for NULL, else 0
};

// Called once per row with cells[0 .. count), in the order of the output area's entries; the
// cells are valid until it returns. Returns 0 for the next row, anything else to stop after
// this one.
typedef int (*Sql_RowVisitor)(void* context, const Sql_Cell* cells, int count);

// Hands the cursor's next rows to `visitor`, one call per row, until the rows end, the visitor
// stops or a failure; waits for a pending asynchronous open. The result's next batches are read
// as the visit reaches them, under the request's deadline, as Sql_Fetch reads them. The request
// belongs to the calling thread while the visit runs: a cancel (Sql_CancelRequest, or a close
// or drop from another thread) stops the visit before its next row, or in the batch read that
// runs, with SQL_CANCELLED; a close from another thread does not wait for the visit (the rows
// it ends are given back when the visit returns), a drop waits for it as for a callback. A
// fetch, visit or open of the request from another thread waits for the visit's end; from the
// visitor itself it fails with SQL_WRONG_STATE (a close or drop from the visitor is taken).
// Returns SQL_END_OF_DATA once every row was visited, 0 when the visitor stopped (the rows
// after it stay for the next fetch or visit), else a status as Sql_Fetch gives it
// (SQL_STALE_HANDLE, SQL_BAD_ARGUMENT for a null visitor, SQL_WRONG_STATE, SQL_CANCELLED, the
// failure of an asynchronous open or of reading the next batch); a failure ends the rows.
int Sql_VisitRows(SqlHandle cursor, Sql_RowVisitor visitor, void* context);

// Sets the deadline of the request's query, on the wall clock (CLOCK_REALTIME, as the timed
// waits of pthreads take it; it is kept on the steady clock from here, so a change of the wall
// clock moves no deadline set); null clears it. It holds for each open (synchronous, and
// asynchronous on a completion thread) and each fetch that reads the result's next batch,
// started after this call: once it passes, the statement is stopped where it is (SQLite:
// interrupted; PostgreSQL: cancelled on the server) and the call fails with SQL_CANCELLED, a
// message saying the deadline passed, and the hub connection free again at once. Rows already
// read are still fetched. A change is never stopped: it runs to its end, deadline or not.
// Safe from any thread. Returns 0, SQL_STALE_HANDLE, SQL_BAD_ARGUMENT (tv_nsec outside
// 0 .. 999999999).
int Sql_SetRequestDeadline(SqlHandle request, const struct timespec* deadline);

// Stops the request's query from any thread without waiting for it: an open or a fetch running
// now on another thread fails with SQL_CANCELLED at once (the statement is stopped as at a
// deadline); when none runs, the request's next open or fetch does. The cancel is spent by the
// call that reports it (or withdrawn by a close); the request then closes, drops and opens
// again as usual. A queued asynchronous open is cancelled: its callback gets SQL_CANCELLED. A
// change that runs is never stopped. Returns 0 or SQL_STALE_HANDLE.
int Sql_CancelRequest(SqlHandle request);

// Ends an open request; it can be opened again with new input values. A pending asynchronous
// open is cancelled: its callback gets SQL_CANCELLED. A query's open or fetch running on
// another thread is stopped (it fails with SQL_CANCELLED) instead of waited for; when that open
// is what the close stopped, the request is not open and the close returns 0. Returns 0,
// SQL_STALE_HANDLE, SQL_WRONG_STATE (not open).
int Sql_CloseRequest(SqlHandle request);

// Drops the request (open or not) with its cursor and areas; both handles become stale. A
// pending asynchronous open is abandoned without callback; a query's open or fetch running on
// another thread is stopped, as by Sql_CancelRequest, and waited for; a callback running on
// another thread is waited for, so the caller must not hold a lock that the callback takes.
// Returns 0 or SQL_STALE_HANDLE.
int Sql_DropRequest(SqlHandle request);

#endif
