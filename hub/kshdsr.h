// kshdsr: the SQL client wrapper. Every statement the gateway sends to a hub goes through a
// DS_SQLRequest: login (load-balancing lookup, the hub's shared global path or a path of the
// request's own, the first-contact probe), prepare/create, open, fetch, close and drop, input
// values typed by their descriptor entries, re-connection after communication failures, and
// the report of every failure status to the hub (WSQL_Hub::setGlobalPathStatus).
#ifndef ORVANE_HUB_KSHDSR_H
#define ORVANE_HUB_KSHDSR_H

#include <stdint.h>
#include <time.h>

#include <mutex>

#include "core/kshlst.h"
#include "core/kshstatus.h"
#include "platform/sql/sql.h"

class WSQL_Hub;

// Statuses of the wrapper's own (everything else is the SQL client library's status):
//  -1  operation called in the wrong state, or a bad input index
//   2  stale handle: the library object behind a handle is gone; the library was not called
//   5  the load-balancing lookup failed or found nothing
//   6  the request was constructed without a hub
//   7  no memory
// 107  the hub is not national-language capable
// 150..199 communication failures; the hub drops its global path and server path on them.
constexpr int DS_WRONG_STATE = -1;
constexpr int DS_STALE_HANDLE = KSH_STALE_HANDLE;
constexpr int DS_LOOKUP_FAILED = KSH_NOT_FOUND;
constexpr int DS_NO_HUB = KSH_BAD_INPUT;
constexpr int DS_NO_MEMORY = KSH_NO_ROOM;
constexpr int DS_HUB_NOT_NLS = KSH_NOT_NLS;
inline bool DS_IsCommFailure(int status) { return KSH_IsCommFailure(status); }

// One statement sent to one hub. A request is driven by one thread at a time; the wrapper's
// own operations take no lock of the request (the request engine brackets close and drop with
// Lock/Unlock so that finishing a request cannot overlap another thread's use of it), except
// cancel, which any thread may call at any time. Login takes the hub's lock for the lookup and
// for the global path, never for an own path.
// Every non-zero status of login, create, open, close, drop and fetch is reported to the hub.
class DS_SQLRequest {
 public:
  typedef int32_t SQLSTATE;
  enum : SQLSTATE {
    SQL_INIT = 0,       // no path
    SQL_LOGGED_IN = 1,  // path established
    SQL_CREATED = 2,    // statement prepared, request and cursor created; inputs may be set
    SQL_OPEN = 3        // request run; rows may be fetched
  };

  // hub: the hub the request talks to (not owned; it outlives the request).
  // sql: the statement text, not copied (it must live as long as the request); may be null
  // for a request that only logs on.
  DS_SQLRequest(WSQL_Hub* hub, const char* sql);
  // Drops a created request, frees the prepared statement and closes an own path (a failing
  // close is reported to the hub). A request still SQL_OPEN is neither closed nor dropped:
  // its owner closes it first.
  virtual ~DS_SQLRequest();
  DS_SQLRequest(const DS_SQLRequest&) = delete;
  DS_SQLRequest& operator=(const DS_SQLRequest&) = delete;

  // The 48-byte logon record to fill before login: user id at 0, password at 16, client host
  // at 32, 16 bytes each, NUL-padded (not terminated when 16 characters long). Starts as a
  // copy of the library's default logon record. The password is never traced.
  char* loginId() { return reinterpret_cast<char*>(&logon); }

  // Runs the request on the hub's global path instead of a path of its own.
  void useGlobalPath() { globalPath = 1; }

  // Establishes the path. Option bit 0: the request carries its own credentials (loginId)
  // and logs on with them on its own path when the hub validates logons.
  // Returns 0 (state SQL_LOGGED_IN), -1 when the state is not SQL_INIT, 5 lookup failed,
  // 6 no hub, 7 no memory, 107 hub not national-language capable, else the library's
  // status (logon refusals 1005/1021, communication failures 150..199 after at most one
  // re-connect).
  int login(int options);

  // Prepares the statement and creates request and cursor on the path. option is passed to
  // the library unchanged; exit is null for a synchronous request, else the completion record
  // (the library copies it). Requires SQL_LOGGED_IN (else -1). On failure an own path is
  // closed (state SQL_INIT); on the global path the state stays SQL_LOGGED_IN.
  virtual int create(int option, Sql_Exit* exit);

  // Whether the prepared statement changes hub data when it runs (as the hub translated it:
  // an INSERT, UPDATE or DELETE, a status insert, a distribution change, a take-action query).
  // Requires SQL_CREATED; true in every other case, and whenever the library cannot tell.
  bool changesData() const;

  // Runs the request with the input area. Requires SQL_CREATED (else -1); success gives
  // SQL_OPEN. On failure the request is dropped and an own path closed (SQL_INIT); on the
  // global path the state is SQL_LOGGED_IN. A query runs on the calling thread, stopped at the
  // deadline (setDeadline) or by cancel with 1009.
  int open();
  // The deadline (wall clock, as WaitEvent_Deadline gives it) of the opens from now on and of
  // the fetches that read the next batch of their rows; null: none. A query past it stops
  // with 1009 and the hub connection is free at once; a change always runs to its end.
  void setDeadline(const timespec* deadline);
  // Stops the request's query from any thread (Sql_CancelRequest): an open or fetch running
  // now fails with 1009 at once, or else the next one does. Safe at any time, also while
  // another thread drives the request or drops it; a request not created ignores it.
  void cancel();
  // Requires SQL_OPEN (else -1); the state becomes SQL_CREATED whatever the library answers.
  int close();
  // Requires SQL_CREATED (else -1); the state becomes SQL_LOGGED_IN whatever the library
  // answers, and the descriptor areas (freed by the library) are forgotten.
  int drop();

  // Stores a value given as text into input entry `index`, converted by the entry's type.
  // length -1: NUL-terminated text; an explicit length is taken only by the text types 448,
  // 452, 1018 and 1022. Copied text is cut to the entry's capacity; numeric conversions read
  // the whole text. Requires SQL_CREATED. 0 or -1 (wrong state, bad index, null text, a
  // length below -1, an explicit length for another type, an entry too small for its number).
  // A cell of a fetched row (sqlvar::sqldata is a char*) is not text: copy it with
  // setInputBytes.
  int setInputValue(int index, const char* text, short length);
  // Stores `length` raw bytes (at most the entry's capacity) after clearing the entry and
  // sets its current length to the bytes stored, whatever the entry's type: this is how a
  // cell of another statement's row becomes an input. Requires SQL_CREATED. 0 or -1 (wrong
  // state, bad index, a negative length, null data with a length above 0).
  int setInputBytes(int index, const void* data, int length);
  // Stores a 32-bit integer into an entry of type 496 only. Requires SQL_CREATED. 0 or -1.
  int setInputValue(int index, int value);
  // Input entry `index` cleared (type 448 untouched; blanks over the current length for 452
  // and 1022; zero bytes for every other type), or null when the state is not SQL_CREATED,
  // there is no input area or the index is outside 0 .. sqln - 1. The entry belongs to the
  // library and lives until drop.
  struct sqlvar* cleanInputValue(int index);

  // The cursor's output area (owned by the library, valid until drop), or null.
  sqlda* getOutputSQLDA() const { return outputSQLDA; }
  // The request's input area (owned by the library, valid until drop), or null.
  sqlda* getInputSQLDA() const { return inputSQLDA; }
  SQLSTATE CurrentState() const { return state; }
  bool onGlobalPath() const { return globalPath != 0; }
  WSQL_Hub* getHub() const { return hubRef; }

  // The hub's message about the last failure of this request's logon, prepare, open or
  // fetch (what the SQL library said, never a password), or "" when none failed.
  const char* hubMessage() const { return hubError; }

  void Lock() { requestLock.Lock(); }
  void Unlock() { requestLock.Unlock(); }

 protected:
  // Reports a non-zero status to the hub (which reacts to communication failures only).
  void report(int status);
  // Keeps the library's message of the call that just failed with `status` (before any
  // other library call replaces it).
  void noteFailure(int status);
  // Closes the request's own path when its handle is still valid; 0, 2 or the library's
  // status. The handle is cleared either way.
  int destroyOwnPath();

  // State below is owned by the thread driving the request.
  SQLSTATE state;
  SqlHandle cursorHandle;      // filled by the library when the request is created
  SqlHandle* cursorList;       // -> cursorHandle: the one cursor location handed to creation
  SqlHandle pathHandle;        // own path, or a copy of the hub's global path handle
  SqlHandle statementHandle;   // object pointer null until a statement was prepared
  SqlHandle requestHandle;
  sqlda* inputSQLDA;           // parameter markers; owned by the library
  sqlda* outputSQLDA;          // result columns; owned by the library
  Sql_Logon logon;             // credentials for an own path; password never traced
  const char* sqlStatement;    // not owned
  char hubError[256];          // hubMessage(); cut to fit

  // The deadline of the opens (setDeadline); applied: the library's request has one set.
  timespec deadline;
  bool hasDeadline;
  bool deadlineApplied;

  // Constant after construction (the lock serialises the request's users).
  WSQL_Lock requestLock;
  // The created request for cancel, under cancelLock (a handle goes stale, never dangling).
  std::mutex cancelLock;
  SqlHandle cancelHandle;
  int16_t globalPath;          // 1: run on the hub's global path
  WSQL_Hub* hubRef;            // not owned

 private:
  // Login steps; each returns the step's status and says whether it was already reported.
  int lookupServer();
  int loginGlobalPath(int options, const char* serverPath, bool* reconnectable,
                      bool* reported);
  int loginOwnPath(const char* serverPath, bool* reconnectable, bool* reported);
  struct sqlvar* inputEntry(int index) const;
};

// A request whose rows are fetched. Every request the gateway runs is one of these, also
// changes (insert, update, delete).
class DS_SQLSelect : public DS_SQLRequest {
 public:
  DS_SQLSelect(WSQL_Hub* hub, const char* sql) : DS_SQLRequest(hub, sql) {}

  // Next row into the output area. Requires SQL_OPEN (else -1). 0: a row is there; any other
  // status ends the rows (514 at the end of data; 1009 past the deadline or cancelled) and is
  // reported to the hub. Virtual so that the request engine can see a deadline's stop.
  virtual int fetch();
  // Hands the next rows to `visitor` where the library holds them (Sql_VisitRows): nothing is
  // copied into the output area, whose entries still describe the columns. Requires SQL_OPEN
  // (else -1). 514 once every row was visited, 0 when the visitor stopped, else the status
  // that ended the rows (1009 past the deadline or cancelled); a non-zero status is reported
  // to the hub. Virtual for the same reason as fetch.
  virtual int visitRows(Sql_RowVisitor visitor, void* context);
  // Copies the current length of bytes of output entry `index` (0 <= index < sqld) to dest,
  // which must hold the entry's capacity. Requires SQL_OPEN and an output area. 0 or -1.
  int GetOutputValue(int index, void* dest);
};

// A request run for its effect only.
class DS_SQLTransaction : public DS_SQLRequest {
 public:
  DS_SQLTransaction(WSQL_Hub* hub, const char* sql) : DS_SQLRequest(hub, sql) {}

  // open, and when that succeeded close. Returns the final status (each failure is reported
  // to the hub once, by the step that met it).
  int executeTransaction();
};

#endif
