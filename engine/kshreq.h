// kshreq: the request engine. A WSQL_Request is one statement run against one hub for one
// client (or for the hub's cache). Its jobs have units of their own: registry and expiry
// (kshreq.cpp), the statement (kshreqsql.cpp), execution and the cache's rows (kshreqexec.cpp),
// the rows written as XML (kshreqrow.cpp, kshreqrow.h) and the situation events (kshreqevt.cpp).
#ifndef ORVANE_ENGINE_KSHREQ_H
#define ORVANE_ENGINE_KSHREQ_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include "catalog/kshcat.h"
#include "core/ksharena.h"
#include "core/kshlst.h"
#include "core/kshwait.h"
#include "engine/kshreqrow.h"
#include "hub/kshdsr.h"
#include "platform/sql/sql.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"

class WSQL_Hub;

// Room of a request's statement text, terminator included.
constexpr int WSQL_SQL_BUFFER_SIZE = 8096;

// reqType bits the engine adds to the descriptor's (the descriptor's own are in kshprs.h).
constexpr uint32_t REQTYPE_ASYNC = 0x200000;          // the main statement completes through
                                                      // exitRecord (completion is live)
constexpr uint32_t REQTYPE_BUILT_SELECT = 0x8000000;  // buildSQL made the statement
constexpr uint32_t REQTYPE_BUILT_INSERT = 0x4000000;
constexpr uint32_t REQTYPE_BUILT_DELETE = 0x2000000;
constexpr uint32_t REQTYPE_BUILT_UPDATE = 0x1000000;

// stateFlags bits.
constexpr uint32_t REQSTATE_PERSISTED = 0x80000000;  // stays registered after a good exchange
constexpr uint32_t REQSTATE_ACTIVE = 0x40000000;     // an exchange is using the request
constexpr uint32_t REQSTATE_TERM_WAIT = 0x800;       // terminate waits for its destruction
constexpr uint32_t REQSTATE_WAITING = 0x100;         // a thread waits on `completion`

// What GetResults reads rows into.
enum ResultsType {
  RESULTS_TEMPLATES = 0,        // SitTemplate per row (TEMPLATE, STATE)
  RESULTS_MANAGED_OBJECTS = 1,  // ManagedObj per row (NAME, NODE)
  RESULTS_NODES = 2             // Node per row (NODE, NODETYPE)
};

// Status of resumeRequest for a handle that another exchange is using right now.
constexpr int WSQL_REQUEST_BUSY = KSH_BAD_INPUT;

// Server-side limits of the engine, read from the environment when the engine starts
// (initialize); 0 switches a limit off. Each limit reached is recorded on the exchange as a
// client error naming its setting, with WSQL_LIMIT_ERROR_CODE as its code.
struct WSQL_EngineLimits {
  long maxRows;       // KSH_MAX_ROWS (500000): rows of one answer; one more fails the answer
  long maxSeconds;    // KSH_MAX_SECONDS (300): seconds one exchange's request may run
  long maxActive;     // KSH_MAX_ACTIVE (16): requests running at once per user, and per address
  long maxPersisted;  // KSH_MAX_PERSISTED (100): registered persistent requests per user
  long maxPersistedPerAddress;  // KSH_MAX_PERSISTED_PER_ADDRESS (1000): ... per client address
  long maxPersistedTotal;       // KSH_MAX_PERSISTED_TOTAL (10000): ... in all
};

// The places persistent requests hold now (see WSQL_Request::persistedCounts).
struct WSQL_PersistedCounts {
  long total;    // in all
  long user;     // of the user id asked for
  long address;  // of the client address asked for
};
constexpr unsigned WSQL_LIMIT_ERROR_CODE = 429;

// True when the error recorded on `exchange` is a limit of the engine or of the SOAP entry.
bool WSQL_IsLimitError(WSQL_HttpServer* exchange);

// A place among the requests running at once (KSH_MAX_ACTIVE), held for one exchange: per
// user id (requests without a user id are counted by address only) and per client address
// (the address of getRequestClient() without its port). Safe from any thread.
class WSQL_ActiveSlot {
 public:
  WSQL_ActiveSlot() = default;
  ~WSQL_ActiveSlot() { release(); }
  WSQL_ActiveSlot(const WSQL_ActiveSlot&) = delete;
  WSQL_ActiveSlot& operator=(const WSQL_ActiveSlot&) = delete;

  // Takes the place of a request of `userid` (a 16-byte field, NUL-padded) from `exchange`'s
  // client. True when taken (or no limit is set); false when the user or the address already
  // runs the limit's number of requests: a client error "Server busy: ..." naming
  // KSH_MAX_ACTIVE is then recorded on the exchange and nothing is held.
  bool admit(WSQL_HttpServer* exchange, const char* userid);
  void release();

 private:
  std::string user_;
  std::string host_;
  bool held_ = false;
};

class WSQL_Request;

// The main statement of a client's request set up from a descriptor. A fetch that the
// request's deadline (KSH_MAX_SECONDS) stopped records the time-limit fault on the exchange
// before the row writer sees its status (1009), so that the client's fault names the limit
// also when the answer streams. Driven by the request's thread only.
class WSQL_RequestSelect : public DS_SQLSelect {
 public:
  WSQL_RequestSelect(WSQL_Request* owner, WSQL_Hub* hub, const char* sql)
      : DS_SQLSelect(hub, sql), owner_(owner) {}
  int fetch() override;
  int visitRows(Sql_RowVisitor visitor, void* context) override;

 private:
  WSQL_Request* owner_;  // owns this statement
};

class WSQL_Request {
 public:
  // Registers a new request (active) under a fresh handle. exchange is null for internal
  // requests of the hub cache. Requires initialize() to have run; otherwise the request
  // works but is not registered (its handle stays 0).
  WSQL_Request(WSQL_Hub* hub, WSQL_HttpServer* exchange);
  // Unregisters the request (its handle resolves to nothing from then on), deletes its
  // statements and a private table, and tells a waiting terminate() that it is gone.
  virtual ~WSQL_Request();
  WSQL_Request(const WSQL_Request&) = delete;
  WSQL_Request& operator=(const WSQL_Request&) = delete;

  // --- Engine (static, safe from any thread) ---
  // Creates the registry and starts the scout thread; KSH_REQUEST_EXPIRY (seconds, default
  // 3600) is read here. Returns 0 or the thread-creation status. Calling it while the engine
  // runs changes nothing and returns 0.
  static int initialize();
  // Stops the scout, cancels waiting requests (waiting up to 1 second for each), deletes idle
  // persistent ones and gives the rest up to 10 seconds. The registry's synchronisation
  // objects are kept when requests outlive that grace period, so that those requests can
  // still end safely. Returns 0.
  static int terminate();
  // One pass of the scout at time `now`: deletes expired idle persistent requests and cancels
  // expired ones that wait for a completion. Returns the number deleted. The scout thread
  // runs it every 60 seconds, or every expiry interval when that is shorter.
  static int sweepExpired(time_t now);
  // The clock the registry reads for expiry (a request's expiry time, claims, resumes and the
  // scout's sweeps): Base_GetTime unless a test gives one of its own, so that it can pass an
  // expiry without waiting for it; null restores Base_GetTime. Safe from any thread.
  static void setClock(time_t (*now)());
  // Scout thread body (argument unused).
  static void* deleteExpiredRequests(void* arg);
  // The request registered under `handle`, now active for `exchange`, or null when the
  // handle is unknown or the request is already active (two exchanges never drive one
  // cursor at once).
  static WSQL_Request* locateRequest(unsigned int handle, WSQL_HttpServer* exchange);
  // locateRequest for a client resuming a persistent request: the request must carry the
  // same user id as `req`, and on a hub that validates logons `req`'s password must log on;
  // otherwise the handle counts as unknown (null, *status 5). A request in use by another
  // exchange gives null with *status WSQL_REQUEST_BUSY. On success *status is 0 and the
  // request's descriptor is `req`.
  static WSQL_Request* resumeRequest(unsigned int handle, WSQL_HttpServer* exchange,
                                     WSQL_Request_t* req, int* status);
  // Completion callback of asynchronous requests. `parm` carries the request's handle (not
  // its address), so a completion that arrives after the request was deleted is recognised
  // and only traced.
  static void Exit(int status, void* parm);
  // Registered requests (for the stop path and tests).
  static unsigned registeredCount();
  // Registered requests whose state flags have every bit of `bits`.
  static unsigned countWithState(uint32_t bits);
  // The expiry interval in seconds.
  static int expiryInterval();
  // The limits read by the last initialize (defaults before it).
  static WSQL_EngineLimits limits();
  // The places persistent requests hold now: in all, of `userid` (a 16-byte field, the whole
  // field compared; null: 0) and of the client address `address` (without port; null: 0).
  // Read from the registry's counters, which move with each claim and each take-out.
  static WSQL_PersistedCounts persistedCounts(const char* userid, const char* address);
  // Ends a request whose exchange stopped waiting for it at KSH_MAX_SECONDS: its statement
  // may still run on the SQL library's thread, so it is ended (Done, delete) on a thread of
  // its own once the statement lets go. The exchange and descriptor are forgotten first, and
  // it stays active and unpersisted until then (no client resumes it, the scout and terminate
  // leave it alone); the caller must not touch the request afterwards.
  static void abandon(WSQL_Request* request);

  // --- Lifecycle ---
  // Closes and drops the statements (a cancelled request, 1009, is not closed). Returns 0.
  int Done(int status);
  void setExpiry();
  bool hasExpired(int now) const { return now >= expiry.load(std::memory_order_relaxed); }
  bool isActive() const { return (stateFlags.load() & REQSTATE_ACTIVE) != 0; }
  bool isPersisted() const { return (stateFlags.load() & REQSTATE_PERSISTED) != 0; }
  bool isWaiting() const { return (stateFlags.load() & REQSTATE_WAITING) != 0; }
  uint32_t getType() const { return reqType; }
  uint32_t getStateFlags() const { return stateFlags.load(); }
  void deactiveRequest() { stateFlags.fetch_and(~REQSTATE_ACTIVE); }
  unsigned int getAlias() const { return alias; }
  WSQL_Table* getTable() const { return catalogTable; }
  const char* getSQL() const { return sqlBuffer; }
  DS_SQLSelect* getMainSelect() const { return mainSelect; }
  WSQL_HttpServer* getExchange() const { return exchange; }
  // The rows of this exchange go to `sink` instead of the XML row writer (null: XML again).
  // Not owned; used on the request's own thread only.
  void setRowSink(WSQL_RowSink* sink) { rowSink = sink; }
  // True once a wait for an asynchronous statement passed KSH_MAX_SECONDS (the request must
  // then be ended with abandon, not Done). A query run on the request's own thread is stopped
  // at the deadline instead: it never times out this way, and ends with Done.
  bool hasTimedOut() const { return timedOut; }
  // The hub's message about why this request's statement failed (see
  // DS_SQLRequest::hubMessage), or "" when the hub said nothing.
  const char* hubMessage() const;

  // --- Set-up (kshreqsql.cpp). Statuses: 0; 5 table not found, nothing to insert or
  // update, managing system offline; 7 the statement cannot be built (too long, or a value
  // or name breaks the composition rules); 8 a fault during set-up. ---
  int InitReq(WSQL_Request_t* req, const char* action);
  // An internal request of the hub cache on the caller's statement text (not copied). 0.
  int InitializeAuxReq(const char* sql);
  int buildSQL(WSQL_Request_t* req);
  int buildInsertSQL(WSQL_Request_t* req);
  int buildUpdateSQL(WSQL_Request_t* req);
  int buildDeleteSQL(WSQL_Request_t* req);
  // The SQL operator of a filter operator name (any case); "" for an unknown one.
  static const char* filterOper(const char* oper);
  // A new table (owned by the caller): a copy of `table` with WRITETIME (attribute
  // Write_Time, type 452) in front. Null when memory is short.
  static WSQL_Table* CreateHistoricalTable(WSQL_Table* table);

  // --- Execution and the cache's rows (kshreqexec.cpp) ---
  // Checks the user, logs on, creates the statements and fills inputs. 0, 5 (no statement),
  // 6 (refused by the user lists, protocol error), 8 (fault), or the wrapper's status.
  int Start();
  // 0, or 6 when the hub's user lists refuse the request: a user on neither list, or a user
  // without the Update level for a request known to change data before it is prepared (the
  // status, activation, threshold and WTO methods, the INSERT, UPDATE and DELETE built here).
  int verifyUser();
  // Fills the main statement's markers from `desc`. 0, or the failing status (1 for a
  // wrong-state or wrong-type failure).
  int buildInput(WSQL_Request_t* desc);
  // Writes the TABLE element with the rows of a SOAP request into the exchange's buffer.
  // Returns the open status (0 on success); the flag is not used.
  int Fetch(const char* action, bool flag);
  int Process(const char* action);
  // Writes and sends the whole XML answer of a GET request: 0. When a limit is reached
  // (KSH_MAX_ROWS: 7, KSH_MAX_SECONDS: 1009) or the rows cannot be written (no memory: 7)
  // nothing is sent, the error is recorded on the exchange and the status returned: the
  // caller answers with the error page.
  int WriteResponse();
  // Reads the rows into new cache objects: a LinkedList without lock or element destructor
  // (the caller owns list and objects), or null when no object was made. A value longer
  // than its cache field (template 32, state 38, managed object 55, node 32 characters
  // without trailing blanks) makes its row refused (traced), never cut.
  LinkedList* GetResults(ResultsType type, char* thrunode, int length);

  // --- Events (kshreqevt.cpp) ---
  // The rows of an open events query (SITNAME, ORIGINNODE, NODE, ATOMIZE, LCLTMSTMP,
  // GBLTMSTMP, DELTASTAT, located by name at the first row) as situation elements with the
  // managed objects (from the hub's cache) through which each situation reaches the event's
  // originating system: "<DATA>\n" ... "</DATA>" when there were rows, nothing otherwise.
  // Rows with DELTASTAT "N" and situations reaching no managed object of the origin write
  // nothing; a column missing from the result is written as an empty value; every value is
  // escaped. Closes the statement. Returns 0, or 7 when the query has more rows than
  // KSH_MAX_ROWS (the error is then recorded on the exchange).
  int buildEventsXML();

  // --- Rows (kshreqrow.cpp), on the thread writing the answer ---
  // Makes the column list of a result set from the entries of `area`: per entry the catalog
  // column of its name (its type taken from the entry), a column added to a dynamic table,
  // or _unknownColumn. Appends them to `columns` (which does not own them) and keeps them,
  // with their tags, for writeRow. 0.
  int cacheAttributes(LinkedList* columns, sqlda* area);
  // Writes the current row of `area` as a ROW element with one element per entry, named by
  // its column's attribute name (numbers marked dt="number"), and the Title of a
  // SYSTEM.SYSTABLES row, straight into the response buffer. A list that cacheAttributes did
  // not make is taken as given. 0, or 1 when the buffer could not grow or a piece of the row
  // could not be made (what was written of the row stays: the caller fails the answer).
  int writeRow(sqlda* area, LinkedList* columns);
  // The same for a row read in place: cells[i] is the value of the area's entry i (whose
  // type and name describe its column); the area's own values are not read.
  int writeRow(sqlda* area, const Sql_Cell* cells, int count, LinkedList* columns);
  // Writes a RESULTS value, "[*PREDICATE=text;]TABLE.COLUMN=value;...~..." (rows split by
  // "~"), as a PREDICATE element and one TABLE element per run of items of one catalog
  // table; items of tables the catalog does not know are left out (traced). `text` holds
  // `length` bytes, the last one its end, and is cut up in place; `scratch` is not used.
  // 0, or 6 for an item without ";", "=" or a table qualifier.
  int writeResultColumn(char* text, unsigned long length, char* scratch);
  // The signed integer of 1, 2 or 4 bytes at data (host byte order); 0 for another length.
  static int getInt(const char* data, int length);

  // Column written for a result column the catalog does not know (table not dynamic): a
  // text column "UNKNOWN" with attribute name "Unknown".
  static WSQL_Column* _unknownColumn;

 private:
  friend struct WSQL_RequestRegistry;
  friend class WSQL_RequestSelect;

  // --- Registry, waits and limits (kshreq.cpp, kshreqexec.cpp) ---
  // Waits for the completion of an asynchronous open (when the statement was created with
  // the completion record). A client's query is stopped by the SQL library at the exchange's
  // KSH_MAX_SECONDS deadline (its 1009 sets stoppedAtDeadline); the wait gives that a moment
  // and then gives up (timedOut set, 1009), the statement left to end in the background. The
  // open's status, or 1009 when cancelled.
  int awaitOpen();
  // Opens the main statement; a client's query under the exchange's KSH_MAX_SECONDS
  // deadline, which the SQL library holds it to. A synchronous one (syncQuery) runs here,
  // marked waiting on `completion` meanwhile so that terminate and the scout can cancel it:
  // their post stops it (interruptStatement) and it returns 1009. A query stopped at its
  // deadline returns 1009 with stoppedAtDeadline set (nothing recorded).
  int openMain();
  // Stops the main statement of a waiting client's query, running here or on a completion
  // thread (from terminate or the scout, with the registry's mutex and the completion mutex
  // held; the statement's cancel takes neither).
  void interruptStatement();
  // A fetch of the main statement ended with 1009: past the deadline, the time-limit fault is
  // recorded now (stoppedAtDeadline set).
  void noteFetchStopped();
  // Starts the exchange's clock for KSH_MAX_SECONDS.
  void startClock();
  // Record the client error of a wait that passed KSH_MAX_SECONDS, and of an answer with
  // more rows than KSH_MAX_ROWS.
  void recordTimeLimit();
  void recordRowLimit();
  // Which limit refused a persistent request.
  enum PersistRefusal { PERSIST_OK, PERSIST_USER, PERSIST_ADDRESS, PERSIST_TOTAL, PERSIST_NO_MEMORY };
  // Under the registry's mutex: marks the request persisted and counts its place, under its
  // user id (the whole 16-byte field) and its client address, when its user holds fewer than
  // KSH_MAX_PERSISTED places, its address fewer than KSH_MAX_PERSISTED_PER_ADDRESS and the
  // gateway fewer than KSH_MAX_PERSISTED_TOTAL. At a limit, expired idle requests are taken out
  // first (they hold no place), oldest first, as the scout would. Counting takes constant time:
  // the counters move with the claim and the take-out. *cap: the limit that refused.
  PersistRefusal claimPersisted(long* cap);
  void traceName(const char* what);
  // The user's level on the hub's user lists (HUB_ACCESS_*).
  int accessLevel() const;
  // Once the statements are prepared and before any runs: 6 when one of them changes hub data
  // as the hub translated it (any INSERT, UPDATE or DELETE, a status insert, a take-action
  // query, whatever text the client's own SQL was) and the user lacks the Update level; else 0.
  int verifyWriteAccess();
  // Records the user lists' refusal on the exchange (a client error, 403).
  void refuseByAccessList();

  // --- Set-up steps (kshreqsql.cpp) ---
  // InitReq's, in its order: the named table (or a new dynamic one; *table null when there
  // is none), the descriptor's identity and type, the persistent place when asked for, the
  // live completion record, the table used (or its historical copy), the statement of the
  // action, the time limit kept for queries only, the statements.
  int pickTable(WSQL_Request_t* req, WSQL_Table** table);
  void takeDescriptor(WSQL_Request_t* req);
  int persistIfAsked(WSQL_Request_t* req);
  void armCompletion();
  int useTable(WSQL_Request_t* req, WSQL_Table* table);
  int buildStatement(WSQL_Request_t* req, const char* action);
  void limitTimeToQueries();
  int createStatements(WSQL_Request_t* req);
  // buildSQL's, each appending to sqlBuffer: the client's own statement instead, the SELECT
  // list, FROM with its AT list, the SYSTEM.PARMA predicates, the filters.
  int usePrebuiltSQL(WSQL_Request_t* req);
  int buildSelectList(WSQL_Request_t* req);
  int buildFromClause(WSQL_Request_t* req);
  int buildParmaPredicates(WSQL_Request_t* req);
  int buildFilterPredicates(WSQL_Request_t* req);
  // The catalog column of a filter (an attribute filter's name becomes its column name); a
  // name the catalog does not know is added as a text column unless the request lists its
  // columns. 0, 6 (recorded on the exchange) or 7.
  int filterColumn(WSQL_Request_t* req, WSQL_Filter_t* filter, WSQL_Column** found);
  int buildFrom(WSQL_Request_t* req, const char* tableText, bool routed, const char* node,
                bool history, bool where);
  int buildAllManaged(WSQL_Request_t* req, const char* tableText, bool history, bool where);
  int routeAgentTarget(WSQL_Request_t* req);
  const char* localTarget() const;
  const char* routingNode(const WSQL_Request_t* req) const;

  // --- Output and rows (kshreqrow.cpp) ---
  // Appends to the exchange's response buffer, or to the span of the row being written; 0 or
  // 1. Without an exchange nothing happens.
  int out(const char* data, size_t n) {
    return rowCache.span != nullptr ? rowCache.span->put(data, n) : outToBuffer(data, n);
  }
  int outToBuffer(const char* data, size_t n);
  int out(const char* text);
  // Escaped text; bytes XML cannot carry are written as U+FFFD and reported once per answer
  // under `what` (the item or column; may be null).
  int outEscaped(const char* text, const char* what = nullptr);
  int outFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends `text` wrapped in CDATA, splitting at every "]]>" so that it reads back intact.
  int outCData(const char* text, size_t n);
  // Appends text that needs no CDATA, with tab, line feed and carriage return as references.
  int outPlain(const char* text, size_t n);
  // The rows of the open main statement, for Fetch and WriteResponse (getForm): a DATA
  // element, the events of an events action, or the RC row of an insert without rows.
  // Closes the statement. 0; 7 past KSH_MAX_ROWS or when a row cannot be written (no memory
  // for the answer), 1009 past KSH_MAX_SECONDS, 8 when the streamed answer failed, or the
  // fetch's status once rows were streamed (each recorded on the exchange).
  int writeRows(const char* action, bool getForm);
  // The rows as they are read in place from the statement, after "<DATA>\n" (*any set at the
  // first row).
  int writeFetchedRows(bool getForm, bool* any);
  struct RowVisit;  // writeFetchedRows' state, handed to visitRow
  // Sql_RowVisitor of writeFetchedRows: writes one row; non-zero stops the rows.
  static int visitRow(void* context, const Sql_Cell* cells, int count);
  int writeVisitedRow(RowVisit& visit, const Sql_Cell* cells, int count);
  // writeRow's body: the values from the cells when there are, else from the area.
  int writeRowValues(sqlda* area, const Sql_Cell* cells, int count, LinkedList* columns);
  // The RC row of an insert, with the GET form's items (the filters as the descriptor holds
  // them).
  void writeInsertAnswer(bool getForm);
  // What the rows of the table written add: SYSTEM.SYSTABLES rows a Title from their
  // APPL_NAME and TABL_NAME, Z9SRV.INODESTS rows (dynamic) their THRUNODE as the node cache
  // routes it.
  enum RowTable { ROWS_PLAIN, ROWS_OF_TABLES, ROWS_OF_NODES };
  // Takes a column list that cacheAttributes did not make.
  void adoptColumns(LinkedList* columns);
  // Forms the opening and closing tags of the first `count` result columns not formed yet
  // (in the arena, before a row's pieces). 0, or 1 when memory is short.
  int formTags(sqlda* area, int count);
  // One value by its base type; an overlong value of type 1018 or 448 writes nothing
  // (traced) and gets the length 0 in its entry.
  void writeValue(const WSQL_RowValue& value, WSQL_Column* column, RowTable kind);
  void writeInteger(int value, WSQL_Column* column);
  void writeTextValue(const char* data, size_t length, WSQL_Column* column, RowTable kind);
  // A text as it is when plain, else with the bytes XML cannot carry replaced, then as CDATA
  // or with character references.
  void writeText(const char* text, size_t n, const char* what, bool national);
  void noteTitle(const char* colName, const char* text);
  // Keeps the row's NODE; for its THRUNODE, true with *corrected set (a copy in the arena)
  // when the node cache routes that server through another.
  bool correctThrunode(const char* colName, const char* text, const char** corrected);
  // text itself when XML carries it, else a copy in the arena with each byte XML cannot carry
  // written as U+FFFD (null when memory is short); *n follows the text returned.
  const char* carriedText(const char* what, const char* text, size_t* n);
  // writeResultColumn's parts: the PREDICATE element (*p moves past it), and one item
  // "TABLE.COLUMN=value" of the table run in *current. 0 or 6.
  int writeResultPredicate(char** p, char* end);
  int writeResultItem(WSQL_Catalog* catalog, char* item, WSQL_Table** current);

  // --- Events (kshreqevt.cpp) ---
  struct EventRow;  // one row of the events query
  // The Situation element of a row, with the managed objects that reach its origin; nothing
  // when none does.
  void writeSituation(const EventRow& row);
  void openSituation(const EventRow& row);

  // --- Set by InitReq (or InitializeAuxReq) on the thread that owns the request ---
  char sqlBuffer[WSQL_SQL_BUFFER_SIZE];  // the statement; mainSelect prepares it in place
  WSQL_Table* catalogTable;   // catalog table (or a private copy, ownsTable)
  DS_SQLSelect* mainSelect;   // owned
  DS_SQLSelect* auxSelect;    // owned; the status-history subquery, or null
  char* subSqlCopy;           // owned copy of the descriptor's subSql (it outlives the exchange)
  uint8_t parseResults;
  uint8_t ownsTable;
  uint32_t reqType;
  WSQL_Hub* hubRef;           // not owned
  char* credentials;          // -> userid for requests set up from a descriptor
  WSQL_Request_t* descriptor; // valid during the current exchange only
  const char* auxSql;         // statement of an internal request; not owned

  // --- Registry: alias is constant after construction; the rest changes under the
  // registry's mutex (exchange) or atomically ---
  unsigned int alias;          // 0 when not registered
  std::atomic<int> expiry;
  WSQL_HttpServer* exchange;   // the exchange answered now; null for internal requests
  std::atomic<uint32_t> stateFlags;
  char userid[WSQL_ID_FIELD_LENGTH];
  char password[WSQL_ID_FIELD_LENGTH];
  char clientHost[WSQL_ID_FIELD_LENGTH];
  Sql_Exit exitRecord;         // user parameter: the alias
  WaitEvent completion;        // posted with the completion status or 1009; live with
                               // REQTYPE_ASYNC (the waiting and persisted bits of such a
                               // request change under its mutex)
  std::atomic<bool> completionLive;  // read by the scout and terminate
  bool exitArmed = false;      // the main statement was created with exitRecord
  // --- KSH_MAX_SECONDS of the current exchange (its own thread) ---
  timespec runDeadline{};      // realtime deadline of the statement and of the waits for it
  bool timeLimited = false;
  bool timedOut = false;
  bool clientQuery = false;    // set by InitReq: a client's query, to which the limit applies
                               // (startClock sets timeLimited for every exchange, changes too)
  bool syncQuery = false;      // set by InitReq: a time-limited client's query that is not
                               // persistent, run on the exchange's thread (completion live)
  bool stoppedAtDeadline = false;  // the statement was stopped at runDeadline this exchange
  std::atomic<bool> interrupted{false};  // terminate or the scout stopped the statement

  // --- The place a persistent request holds, under the registry's mutex (claimPersisted) ---
  bool holdsPlace = false;
  std::list<WSQL_Request*>::iterator placeAt;  // in the registry's list of places
  std::string placeHost;                       // the client address it is counted under

  // --- Row writing state (the thread writing the answer) ---
  WSQL_RowCache rowCache;
  // The request's temporary memory: the tags of an answer's columns (rewound when its rows
  // end) and the pieces one row needs (rewound after each row). Freed with the request.
  KSH_Arena arena;
  WSQL_RowSink* rowSink = nullptr;  // not owned; null: the XML row writer
};

// The managed objects (from `hub`'s cache) through which situation `sitName` reaches the
// managed system `origin`: visit(object name, template state) for each, under the cache's
// lock (visit must not take another lock). What an event's Situation element lists.
void WSQL_EventObjects(WSQL_Hub* hub, const char* sitName, const char* origin,
                       const std::function<void(const char*, const char*)>& visit);

// Runs one exchange's request from its descriptor in the engine's order: resumes the
// persistent request named by req->handle (its inputs renewed from req) or sets up and
// starts a new one, writes its rows with Fetch, and then leaves a persisted request
// registered after success or ends and deletes it. Returns the first failing status (0 on
// success); errors meant for the client are recorded on the exchange. With `sink` the answer
// and its rows go there instead of the XML row writer.
int WSQL_RunRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, WSQL_Request_t* req,
                    const char* action, WSQL_RowSink* sink = nullptr);

#endif
