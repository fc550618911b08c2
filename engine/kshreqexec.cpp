// kshreqexec: running a request. Start logs on and creates the statements (the
// status-history mode runs the main statement once per row of its subquery), Fetch and
// WriteResponse open the main statement and wrap its rows (kshreqrow.cpp) in the answer's
// elements, GetResults reads rows into cache objects for the hub's cache. A client's query runs
// on the exchange's thread, stopped by the SQL library at its KSH_MAX_SECONDS deadline.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "core/kshutil.h"
#include "engine/kshcache.h"
#include "engine/kshreq.h"
#include "engine/kshreqrow.h"
#include "hub/kshhub.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"

// Logs a request on to its SQL statements, binds its inputs and turns the fetched rows into XML
// text or into objects for the hub's cache. Start has to create the statements before the reading
// methods can open and fetch them. Fetch and WriteResponse both wait in awaitOpen for an
// asynchronous open and then share writeRows, which hands event queries to buildEventsXML and
// sends other rows through cacheAttributes and writeRow. All the XML passes through the out
// family, where rowSink decides whether a piece lands in the row being formed or in the exchange's
// buffer. A row or time limit is recorded as a request error, which WriteResponse checks before it
// sends anything.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshreqexec");

namespace {

const char kDatatypesUrn[] = "urn:schemas-microsoft-com:datatypes";

// How long past KSH_MAX_SECONDS an asynchronous query's completion is waited for: the library
// stops the statement at the deadline and calls back at once.
constexpr long kStopGraceMs = 500;

// True once the realtime `deadline` has passed.
bool pastDeadline(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The values of an output area's current row, each with its length, as one text.
std::string auxRowKey(sqlda* area) {
  std::string key;
  for (int i = 0; area != nullptr && i < area->sqld; i++) {
    const sqlvar* var = Sql_Var(area, i);
    size_t n = WSQL_EntryLength(var);
    key += std::to_string(var->sqlnull != 0 ? -1 : static_cast<long>(n));
    key += ':';
    if (n > 0) key.append(var->sqldata, n);
  }
  return key;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Start
// ------------------------------------------------------------------------------------------

int WSQL_Request::accessLevel() const {
  if (hubRef == nullptr) return HUB_ACCESS_NONE;
  char user[WSQL_ID_FIELD_LENGTH + 1];
  memcpy(user, userid, WSQL_ID_FIELD_LENGTH);
  user[WSQL_ID_FIELD_LENGTH] = '\0';
  return hubRef->verifyUser(user);
}

int WSQL_Request::verifyUser() {
  if (hubRef == nullptr) return KSH_BAD_INPUT;
  int level = accessLevel();
  uint32_t methods = descriptor != nullptr ? descriptor->methods : 0;
  // What is known to change data before anything is prepared: the status, activation,
  // threshold and WTO methods, and the INSERT, UPDATE and DELETE the engine built.
  bool changes = (methods & (METHODS_STATUS | METHODS_ACTIVATION | METHOD_THRESHOLDS |
                             METHOD_WTO)) != 0 ||
                 (reqType & (REQTYPE_BUILT_INSERT | REQTYPE_BUILT_DELETE |
                             REQTYPE_BUILT_UPDATE)) != 0;
  if (changes) return level == HUB_ACCESS_UPDATE ? 0 : KSH_BAD_INPUT;
  return level == HUB_ACCESS_NONE ? KSH_BAD_INPUT : 0;
}

int WSQL_Request::verifyWriteAccess() {
  if (credentials == nullptr) return 0;  // the hub cache's own queries
  bool changes = mainSelect->changesData() || (auxSelect != nullptr && auxSelect->changesData());
  if (!changes || accessLevel() == HUB_ACCESS_UPDATE) return 0;
  Trace_Printf(&traceAnchor, TRACE_ERROR,
               "Request of user %.16s refused: its statement changes hub data and the user is "
               "not on the Update list", userid);
  return KSH_BAD_INPUT;
}

void WSQL_Request::refuseByAccessList() {
  if (exchange == nullptr) return;
  exchange->setRequestError(true, "Hub User Access List Validation Failed.", nullptr, 0,
                            HTTP_STATUS_FORBIDDEN);
}

int WSQL_Request::Start() {
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_Request::Start");
  int rc = Recovery_Run(&frame, [&]() -> int {
    if (mainSelect == nullptr) return static_cast<int>(KSH_NOT_FOUND);
    if (credentials != nullptr && verifyUser() != 0) {
      refuseByAccessList();
      return static_cast<int>(KSH_BAD_INPUT);
    }
    int option = 0;
    if ((reqType & REQTYPE_METHOD_SEEN) != 0) {
      char* logon = mainSelect->loginId();
      memcpy(logon, userid, WSQL_ID_FIELD_LENGTH);
      memcpy(logon + 16, password, WSQL_ID_FIELD_LENGTH);
      memcpy(logon + 32, clientHost, WSQL_ID_FIELD_LENGTH);
      option = 1;
    } else {
      mainSelect->useGlobalPath();
    }
    int status = mainSelect->login(option);
    if (status != 0) {
      if (exchange != nullptr) {
        char user[WSQL_ID_FIELD_LENGTH + 1];
        memcpy(user, userid, WSQL_ID_FIELD_LENGTH);
        user[WSQL_ID_FIELD_LENGTH] = '\0';
        switch (status) {
          case 1021: case 1005: case 1006: case 1010: case 1011: case 11: case 1015: case 8:
            exchange->setRequestError(true, "TAV logon validation failed.", user, 0,
                                      HTTP_STATUS_UNAUTHORIZED);
            break;
          default:
            if (status == KSH_NOT_NLS && hubRef != nullptr && !hubRef->isHubNLS()) {
              exchange->setRequestError(true, "HUB Version is incompatible.",
                                        hubRef->getTAVName(), 0);
            } else {
              exchange->setRequestError(true, "Unable to connect to TAV.",
                                        hubRef != nullptr ? hubRef->getTAVName() : "", 0);
            }
        }
      }
      return status;
    }
    bool twoStatements = (reqType & REQTYPE_STATUS_HISTORY) != 0 &&
                         (reqType & REQTYPE_VALUE_PARAMETERS) != 0 && auxSelect != nullptr;
    if (twoStatements) {
      auxSelect->useGlobalPath();
      status = auxSelect->login(option);
      if (status == 0) status = auxSelect->create(0, nullptr);
      if (status == 0) status = mainSelect->create(0, nullptr);
      if (status == 0 && verifyWriteAccess() != 0) {
        refuseByAccessList();
        return static_cast<int>(KSH_BAD_INPUT);
      }
      if (status == 0) status = auxSelect->open();
      // The index keeps one row per event and status, but a hub written before it did keeps
      // every status row ever written, so one event may come back once per time it was
      // raised: an event is written once, not once per copy.
      std::unordered_set<std::string> events;
      while (status == 0) {
        status = auxSelect->fetch();
        if (status != 0) break;
        bool first = true;
        try {
          first = events.insert(auxRowKey(auxSelect->getOutputSQLDA())).second;
        } catch (const std::bad_alloc&) {
          status = KSH_NO_ROOM;
          break;
        }
        if (!first) continue;
        if (mainSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Request not Created %d.",
                       mainSelect->CurrentState());
          status = KSH_BAD_INPUT;
          break;
        }
        status = buildInput(descriptor);
        if (status != 0) break;
        if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
        status = mainSelect->open();
        if (status == 0) status = mainSelect->close();
      }
      if (status == KSH_END_OF_ROWS) status = 0;
    } else {
      Sql_Exit* exitArg = nullptr;
      if ((reqType & REQTYPE_METHOD_SEEN) != 0 && (reqType & REQTYPE_ASYNC) != 0 &&
          completionLive) {
        exitArg = &exitRecord;
      }
      status = mainSelect->create(0, exitArg);
      exitArmed = status == 0 && exitArg != nullptr;
      // Decided on the statement as the hub prepared it, before it runs: a client's own SQL
      // that is not a plain query, and a take-action query, change hub data too.
      if (status == 0 && verifyWriteAccess() != 0) {
        refuseByAccessList();
        return static_cast<int>(KSH_BAD_INPUT);
      }
      if (status == 0 && (reqType & REQTYPE_VALUE_PARAMETERS) != 0) {
        if (mainSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Request not Created %d.",
                       mainSelect->CurrentState());
          status = KSH_BAD_INPUT;
        } else {
          status = buildInput(descriptor);
        }
      }
    }
    if (status == -1) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request Protocol Error (-1) %d.", status);
      status = KSH_BAD_INPUT;
    } else if (status != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request Error %d.", status);
    }
    return status;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected starting Client Request: %s",
                 frame.fault);
  }
  Recovery_Drop(&frame);
  return rc;
}

// Binds the request's inputs by position. Explicit values win; filters are used when there are no
// values and the select was built from them; otherwise nothing is bound and the result is 0. It
// stops at the first input that is refused.
int WSQL_Request::buildInput(WSQL_Request_t* desc) {
  if (desc == nullptr || mainSelect == nullptr) return 0;
  int count = 0;
  bool fromValues = desc->valueCount > 0;
  if (fromValues) {
    // The counts are cut to the size limits of the descriptor's arrays, so a larger count can't
    // index past them.
    count = desc->valueCount < WSQL_MAX_COLUMNS ? desc->valueCount : WSQL_MAX_COLUMNS;
  } else if (desc->filterCount > 0 && (reqType & REQTYPE_BUILT_SELECT) != 0) {
    count = desc->filterCount < WSQL_MAX_FILTERS ? desc->filterCount : WSQL_MAX_FILTERS;
  } else {
    return 0;
  }
  sqlda* auxRow = nullptr;
  if ((reqType & REQTYPE_STATUS_HISTORY) != 0 && (reqType & REQTYPE_VALUE_PARAMETERS) != 0 &&
      auxSelect != nullptr) {
    auxRow = auxSelect->getOutputSQLDA();
  }
  for (int i = 0; i < count; i++) {
    const char* name = fromValues ? desc->columns[i] : desc->filters[i].name;
    const char* text = fromValues ? desc->values[i] : desc->filters[i].value;
    int rc;
    // Position links the two statements: an empty value at index 2 takes the third column of the
    // subquery's row. Values beyond the subquery's columns, and values that hold text, are bound
    // as they stand in the descriptor.
    if (auxRow != nullptr && (text == nullptr || *text == '\0') && i < auxRow->sqld) {
      // An empty value takes the subquery's current row.
      const sqlvar* var = Sql_Var(auxRow, i);
      int length = var->sqllen < var->sqlcapacity ? var->sqllen : var->sqlcapacity;
      if (length < 0 || var->sqlnull != 0) length = 0;
      // A length is passed because the subquery's data carries no terminator. NULL and negative
      // lengths are bound as zero bytes.
      rc = mainSelect->setInputBytes(i, var->sqldata, length);
    } else {
      rc = mainSelect->setInputValue(i, text != nullptr ? text : "", -1);
    }
    if (rc != 0) {
      // Start reads -1 as a protocol error, so a refused input is renumbered to 1 to stay an
      // ordinary request error.
      if (rc == -1) rc = 1;
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Error %d Input [%d/%d] column: %s value: %s", rc,
                   i, count, name != nullptr ? name : "", text != nullptr ? text : "");
      return rc;
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// Answers
// ------------------------------------------------------------------------------------------

int WSQL_Request::Fetch(const char* action, bool) {
  setExpiry();
  const char* tableName = catalogTable != nullptr ? catalogTable->TableName() : "";
  const char* objectName = catalogTable != nullptr ? catalogTable->ObjectName() : "";
  int status = 0;
  if (rowSink != nullptr) {
    status = rowSink->openAnswer(catalogTable, isPersisted() ? alias : 0);
  } else {
    out("<TABLE name=\"");
    outEscaped(tableName);
    if (isPersisted()) outFormat("\" handle=\"%u", alias);
    out("\">\n<OBJECT>");
    outEscaped(objectName);
    out("</OBJECT>\n");
  }

  bool twoStatements = (reqType & REQTYPE_STATUS_HISTORY) != 0 &&
                       (reqType & REQTYPE_VALUE_PARAMETERS) != 0 && auxSelect != nullptr;
  stoppedAtDeadline = false;
  if (status == 0 && mainSelect != nullptr) {
    if (mainSelect->CurrentState() != DS_SQLRequest::SQL_OPEN && !twoStatements) {
      status = openMain();
    }
    if (status == 0) status = awaitOpen();
    if (status != 0 && exchange != nullptr) {
      if (timedOut || stoppedAtDeadline) {
        recordTimeLimit();
      } else if (status == KSH_CANCELLED) {
        exchange->setRequestError(false, "Request has been cancelled", nullptr, 0);
      } else {
        char message[64];
        snprintf(message, sizeof message, "Unable to open request (%d)", status);
        exchange->setRequestError(false, message, nullptr, 0);
      }
    }
  }
  if (status == 0) status = writeRows(action, false);
  // A fetch stopped at the deadline recorded the fault; the rows written are not the answer.
  if (status == 0 && stoppedAtDeadline) status = KSH_CANCELLED;
  if (rowSink == nullptr) {
    out("\n</TABLE>\n");
  } else if (status == 0) {
    status = rowSink->closeAnswer();
  }
  return status;
}

int WSQL_Request::openMain() {
  stoppedAtDeadline = false;
  mainSelect->setDeadline(timeLimited && clientQuery ? &runDeadline : nullptr);
  if (!syncQuery || !completionLive) return mainSelect->open();
  pthread_mutex_lock(&completion.mutex);
  completion.posted = 0;  // a post is a cancel of this open only
  interrupted = false;
  stateFlags.fetch_or(REQSTATE_WAITING);
  pthread_mutex_unlock(&completion.mutex);
  traceName("Request running...");
  int status = mainSelect->open();
  pthread_mutex_lock(&completion.mutex);
  stateFlags.fetch_and(~REQSTATE_WAITING);
  bool cancelled = completion.posted != 0;
  completion.posted = 0;
  pthread_mutex_unlock(&completion.mutex);
  if (cancelled) {
    // Terminate or the scout cancelled it (and stopped the statement): as a cancelled wait.
    status = KSH_CANCELLED;
  } else if (status == KSH_CANCELLED && timeLimited && clientQuery && !interrupted) {
    stoppedAtDeadline = true;
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Request ran  status=%d%s (%p) %u", status,
               stoppedAtDeadline ? " (stopped at KSH_MAX_SECONDS)" : "", static_cast<void*>(this),
               alias);
  return status;
}

void WSQL_Request::interruptStatement() {
  if (!clientQuery || mainSelect == nullptr) return;
  interrupted = true;
  mainSelect->cancel();
}

void WSQL_Request::noteFetchStopped() {
  // A stop by terminate or the scout is a cancel, not the limit (its wait already said so).
  if (!timeLimited || !clientQuery || stoppedAtDeadline || interrupted) return;
  if (!pastDeadline(runDeadline)) return;
  stoppedAtDeadline = true;
  recordTimeLimit();
}

int WSQL_RequestSelect::fetch() {
  int status = DS_SQLSelect::fetch();
  if (status == KSH_CANCELLED) owner_->noteFetchStopped();
  return status;
}

int WSQL_RequestSelect::visitRows(Sql_RowVisitor visitor, void* context) {
  int status = DS_SQLSelect::visitRows(visitor, context);
  if (status == KSH_CANCELLED) owner_->noteFetchStopped();
  return status;
}

int WSQL_Request::awaitOpen() {
  // Only a statement created with the completion record is ever completed through it.
  if (!exitArmed || !completionLive) return 0;
  pthread_mutex_lock(&completion.mutex);
  stateFlags.fetch_or(REQSTATE_WAITING);
  traceName("Request waiting...");
  unsigned value = 0;
  int status;
  if (timeLimited && clientQuery) {
    // The library stops the statement at the deadline and calls back at once; only a callback
    // that does not come (the open still queued, say) is given up on.
    timespec giveUp = runDeadline;
    giveUp.tv_nsec += kStopGraceMs * 1000000L;
    if (giveUp.tv_nsec >= 1000000000L) {
      giveUp.tv_sec++;
      giveUp.tv_nsec -= 1000000000L;
    }
    int rc = kglvmctw(&completion, &value, &giveUp);
    timedOut = rc == 110;
    status = timedOut ? static_cast<int>(KSH_CANCELLED) : static_cast<int>(value);
    if (!timedOut && status == KSH_CANCELLED && !interrupted && pastDeadline(runDeadline)) {
      stoppedAtDeadline = true;
    }
  } else {
    kglvmcw(&completion, &value);
    status = static_cast<int>(value);
  }
  stateFlags.fetch_and(~REQSTATE_WAITING);
  pthread_mutex_unlock(&completion.mutex);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Request signaled  status=%d%s (%p) %u", status,
               timedOut ? " (past KSH_MAX_SECONDS)"
                        : stoppedAtDeadline ? " (stopped at KSH_MAX_SECONDS)" : "",
               static_cast<void*>(this), alias);
  return status;
}

// The trace is written first, so the limit shows in the log even when there is no exchange to
// carry the error. The limit code set here marks the error apart from ordinary ones, and
// WriteResponse checks for a limit error before it sends.
void WSQL_Request::recordRowLimit() {
  long maxRows = limits().maxRows;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Answer of %s passes KSH_MAX_ROWS (%ld rows)",
               catalogTable != nullptr ? catalogTable->TableName() : "", maxRows);
  if (exchange == nullptr) return;
  char message[160];
  snprintf(message, sizeof message,
           "Too many rows: the answer holds more than KSH_MAX_ROWS (%ld) rows; narrow the "
           "request with filters or targets.", maxRows);
  exchange->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
}

// Needs no trace of its own, since awaitOpen has already logged the time-out.
void WSQL_Request::recordTimeLimit() {
  if (exchange == nullptr) return;
  char message[160];
  snprintf(message, sizeof message,
           "Request cancelled: it ran longer than KSH_MAX_SECONDS (%ld seconds).",
           limits().maxSeconds);
  exchange->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
}

int WSQL_Request::Process(const char*) { return 0; }

int WSQL_Request::WriteResponse() {
  if (exchange == nullptr) return 0;
  exchange->allowStreaming(WSQL_STREAM_GET);  // a large answer goes out as its rows come
  // The body is formed first and the headers sent after it, so that a limit reached on the
  // way can still be answered with the error page.
  outFormat("<REQUEST xmlns:dt=\"%s\" >\n", kDatatypesUrn);
  out("<PARMS>\n");
  // Names and values come from the client: values are escaped, and an item whose name is
  // not a plain XML name is left out, so the answer's markup stays the gateway's own.
  char** items = exchange->getQueryItems();
  for (int i = 0; i < exchange->getNumQueryItems(); i++) {
    const char* name = items[2 * i];
    const char* value = items[2 * i + 1] != nullptr ? items[2 * i + 1] : "";
    if (!WSQL_PlainXmlName(name)) continue;
    outFormat("<%s>", name);
    if (WSQL_CaseCompare(name, "sql") != 0) outEscaped(value, name);
    outFormat("</%s>", name);
  }
  out("</PARMS>");
  const char* tableName = catalogTable != nullptr ? catalogTable->TableName() : "";
  const char* objectName = catalogTable != nullptr ? catalogTable->ObjectName() : "";
  out("<TABLE name=\"");
  outEscaped(tableName);
  out("\">\n<OBJECT>");
  outEscaped(objectName);
  out("</OBJECT>\n");
  int status = 0;
  stoppedAtDeadline = false;
  if (mainSelect != nullptr) {
    if (mainSelect->CurrentState() != DS_SQLRequest::SQL_OPEN) {
      int opened = openMain();
      if (opened == 0) {
        status = awaitOpen();
        if (timedOut || stoppedAtDeadline) recordTimeLimit();
      } else if (stoppedAtDeadline) {
        recordTimeLimit();
        status = KSH_CANCELLED;
      } else if (opened == KSH_CANCELLED) {
        status = opened;  // cancelled at stop, as a cancelled wait: no rows
      }
    }
    const char* action = exchange->getQueryValue("action");
    if (status == 0 && mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) {
      status = writeRows(action != nullptr ? action : "", true);
    }
    // A fetch stopped at the deadline recorded the fault (the rows are not the answer).
    if (status == 0 && stoppedAtDeadline) status = KSH_CANCELLED;
  }
  if (exchange->isStreaming()) {
    // The head and rows are out: the answer ends with its error element, or whole.
    if (status != 0 || exchange->isRequestErrorSet() || exchange->streamBroken()) {
      return exchange->endStreamWithError();
    }
    out("\n</TABLE>\n</REQUEST>\n");
    exchange->writeClientBufferUTF8();
    return 0;
  }
  // A limit reached, or rows that could not be written (7): the page says so instead.
  if (WSQL_IsLimitError(exchange) || status == KSH_NO_ROOM) {
    WSQL_ResponseBuffer* buffer = exchange->getBuffer();
    if (buffer != nullptr) buffer->clear();
    return status != 0 ? status : static_cast<int>(KSH_NO_ROOM);
  }
  out("\n</TABLE>\n</REQUEST>\n");
  HttpSendHeader header = {HTTP_HEADER_CACHE_CONTROL, 5, "cache"};
  exchange->writeXMLHeader(1, &header);
  exchange->writeClientBufferUTF8();
  return 0;
}

// ------------------------------------------------------------------------------------------
// Rows for the hub's cache
// ------------------------------------------------------------------------------------------

LinkedList* WSQL_Request::GetResults(ResultsType type, char* thrunode, int length) {
  if (mainSelect == nullptr) return nullptr;
  if (mainSelect->CurrentState() != DS_SQLRequest::SQL_OPEN && mainSelect->open() != 0) {
    return nullptr;
  }
  static const char* const kNames[3][2] = {
      {"TEMPLATE", "STATE"}, {"NAME", "NODE"}, {"NODE", "NODETYPE"}};
  static const char* const kMissing[3] = {"Error: Can't find TEMPLATE or STATE",
                                          "Error: Can't find NODE or NAME",
                                          "Error: Can't find NODE or NODETYPE"};
  LinkedList* list = nullptr;
  int first = -1;
  int second = -1;
  bool located = false;
  bool stop = false;
  while (!stop && mainSelect->fetch() == 0) {
    sqlda* area = mainSelect->getOutputSQLDA();
    if (area == nullptr) break;
    if (!located) {
      for (int i = 0; i < area->sqld && i < area->sqln; i++) {
        std::string name = WSQL_EntryColumn(Sql_Var(area, i));
        if (first < 0 && name == kNames[type][0]) first = i;
        if (second < 0 && name == kNames[type][1]) second = i;
      }
      if (first < 0 || second < 0) {
        Trace_Printf(&traceAnchor, TRACE_ERROR, "%s", kMissing[type]);
        break;
      }
      located = true;
    }
    const sqlvar* a = Sql_Var(area, first);
    const sqlvar* b = Sql_Var(area, second);
    const char* aData = a->sqldata != nullptr ? a->sqldata : "";
    const char* bData = b->sqldata != nullptr ? b->sqldata : "";
    size_t aLength = WSQL_EntryLength(a);
    size_t bLength = WSQL_EntryLength(b);
    void* object = nullptr;
    switch (type) {
      case RESULTS_TEMPLATES:
        if (!Cache_Fits(aData, aLength, CACHE_TEMPLATE_SIZE) ||
            !Cache_Fits(bData, bLength, CACHE_STATE_SIZE)) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Template %.*s or its state too long, skipped",
                       static_cast<int>(aLength), aData);
          continue;
        }
        object = new (std::nothrow) SitTemplate(aData, aLength, bData, bLength);
        break;
      case RESULTS_MANAGED_OBJECTS:
        // A NODE beginning with white space distributes to nothing.
        if (bLength == 0 || isspace(static_cast<unsigned char>(bData[0]))) continue;
        if (!Cache_Fits(aData, aLength, CACHE_MO_NAME_SIZE)) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Managed object name too long, skipped: %.*s",
                       static_cast<int>(aLength), aData);
          continue;
        }
        object = new (std::nothrow) ManagedObj(aData, aLength, bData, bLength);
        break;
      case RESULTS_NODES: {
        char nodeType = bLength > 0 ? bData[0] : ' ';
        if (!Cache_Fits(aData, aLength, CACHE_NODE_NAME_SIZE)) {
          // Too long for a node name: a member row is skipped, a server row is not taken
          // (and ends the reading as any server row does).
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Node name too long, skipped: %.*s",
                       static_cast<int>(aLength), aData);
          if (nodeType == 'M' || nodeType == ' ') continue;
          stop = true;
          break;
        }
        char node[CACHE_NODE_NAME_SIZE];
        Cache_CopyValue(node, sizeof node, aData, aLength);
        size_t n = strlen(node);
        if (n == 1 && node[0] == ' ') node[0] = '\0';
        if (nodeType == 'M' || nodeType == ' ') {
          bool duplicate = false;
          if (list != nullptr) {
            LinkedListIter it(list);
            while (void* value = it.Next()) {
              if (strcmp(static_cast<Node*>(value)->getName(), node) == 0) {
                duplicate = true;
                break;
              }
            }
          }
          if (duplicate) {
            Trace_Printf(&traceAnchor, TRACE_DETAIL, "Duplicate node name skipped \"%s\"", node);
            continue;
          }
          object = new (std::nothrow) Node(node);
        } else {
          if (nodeType == 'V' && thrunode != nullptr && length > 0) {
            size_t cut = aLength < static_cast<size_t>(length) ? aLength : static_cast<size_t>(length);
            Cache_CopyValue(thrunode, static_cast<size_t>(length) + 1, aData, cut);
          }
          stop = true;
        }
        break;
      }
    }
    if (object == nullptr) continue;
    if (list == nullptr) list = new (std::nothrow) LinkedList(nullptr, nullptr);
    if (list == nullptr || list->AppendEntry(object) != 0) {
      switch (type) {
        case RESULTS_TEMPLATES: delete static_cast<SitTemplate*>(object); break;
        case RESULTS_MANAGED_OBJECTS: delete static_cast<ManagedObj*>(object); break;
        case RESULTS_NODES: delete static_cast<Node*>(object); break;
      }
      break;
    }
  }
  if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
  return list;
}
