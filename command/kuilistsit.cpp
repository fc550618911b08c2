// kuilistsit: the `listsit` command's module state, option parsing, conversation stages and
// reply processing. It builds the hub statements, reads the XML replies with KSH_XML, keeps
// the result table until the host has printed it, and leaves printing and message texts to
// the host (Cli_* operations).
#include "command/kuilistsit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command/kuiaff.h"
#include "core/kshutil.h"
#include "core/kshxmlxp.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kuilistsit");

namespace {

// Statements of the command (hub schema Z9SRV). The value follows the fixed part as a quoted
// literal; S2's pattern follows LIKE without a blank.
const char kSqlAll[] = "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC";
const char kSqlByType[] = "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES LIKE";
const char kSqlNode[] =
    "SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE=";
const char kSqlDistributed[] =
    "SELECT  OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND NODEL=";
const char kSqlStatusPrefix[] = "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT (";
const char kSqlStatusSuffix[] = ")";

// Message codes written into the host's buffer.
const char kMsgNotAuthorised[] = "001E@S";
const char kMsgConflict[] = "002E@S";
const char kMsgUnknownType[] = "003E@S@1@";
const char kMsgQueryFailed[] = "004E@S";
const char kMsgLookupFailed[] = "005E@S@1@";
const char kMsgNothingFound[] = "006E@S@1@";

// Return codes going with them.
enum : int {
  RC_OK = 0,
  RC_CONFLICT = 1,
  RC_NOT_AUTHORISED = 2,
  RC_QUERY_FAILED = 4,
  RC_FAULT = 8,
  RC_NOT_FOUND = 9
};

enum : size_t { RESOURCE_SIZE = 32, ROOT_SIZE = 64 };

// Node lookups one -m listing may take. The thrunode chain of a consistent hub is a few nodes
// long; a chain that goes round (a node reporting through itself) would otherwise never end.
enum : int { MAX_CHAIN_LOOKUPS = 64 };

// The longest statement: the node lookup with a server name made only of quotes, each doubled.
static_assert(sizeof kSqlNode + 2 * (ROOT_SIZE - 1) + 2 < LISTSIT_SQL_TEXT_SIZE,
              "the statement buffer must hold every statement");

// Module-wide state of the command: one listing at a time, reset when a command starts.
struct ListsitState {
  int hdr = 1;                     // print column titles; cleared by -n
  char delim = '\0';               // column delimiter; NUL without -d
  const char* type = nullptr;      // last -t value seen; points into the host's argv
  char resource[RESOURCE_SIZE] = {};     // managed system named with -m; empty without
  char rootTAV[ROOT_SIZE] = {};          // monitoring server the -m listing addresses
  char rootAffinity[ROOT_SIZE] = {};     // affinity string of the -m system
  int ind = 0;                     // 1: the thrunode chain has been followed to its end
  int indAff = 0;                  // 1: rootAffinity has been taken
  int firstReq = 0;                // stage markers of the -m sequence
  int secondReq = 0;
  int thirdReq = 0;
  int forthReq = 0;
  int firstResp = 0;               // 1 once the distributed situations have been processed
  int lookups = 0;                 // node lookups of this -m listing so far
  int rowCount = 0;                // rows in Value (cells while a -m table is being built)
  char** Value = nullptr;          // result cells, row-major; owned here: each a malloc'd
                                   // text of its own or a text in cellTexts
  int valueCells = 0;              // cells allocated in Value, for its release
  char* cellTexts = nullptr;       // one malloc'd block holding the texts of many cells
  size_t cellTextsSize = 0;
};

ListsitState state;

bool inCellTexts(const char* cell) {
  return state.cellTexts && cell >= state.cellTexts && cell < state.cellTexts + state.cellTextsSize;
}

// Releases one cell text: its own allocation, or nothing when it lives in the shared block.
void releaseCell(char* cell) {
  if (!inCellTexts(cell)) free(cell);
}

void releaseValue() {
  if (state.Value) {
    for (int i = 0; i < state.valueCells; ++i) releaseCell(state.Value[i]);
    free(state.Value);
  }
  free(state.cellTexts);
  state.cellTexts = nullptr;
  state.cellTextsSize = 0;
  state.Value = nullptr;
  state.valueCells = 0;
}

// A fresh command: nothing an earlier listing left (stage markers, table, options) survives.
void resetState() {
  releaseValue();
  state = ListsitState();
}

// Cells for `cells` texts, all null. False when memory is short.
bool allocateValue(int cells) {
  releaseValue();
  state.Value = static_cast<char**>(calloc(cells > 0 ? static_cast<size_t>(cells) : 1,
                                           sizeof(char*)));
  if (!state.Value) return false;
  state.valueCells = cells;
  return true;
}

// Copies text into a fixed field. False (field left empty) when it does not fit: a cut name
// would address another node.
bool copyField(char* field, size_t size, const char* text, size_t length) {
  if (length >= size) {
    field[0] = '\0';
    return false;
  }
  memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

// The value as an SQL string literal: quoted, with every quote inside doubled.
std::string sqlLiteral(const char* value) {
  std::string out;
  out += '\'';
  for (const char* p = value ? value : ""; *p; ++p) {
    if (*p == '\'') out += '\'';
    out += *p;
  }
  out += '\'';
  return out;
}

bool isOption(const char* arg, const char* shortName, const char* longName) {
  return arg && (WSQL_CaseCompare(arg, shortName) == 0 || WSQL_CaseCompare(arg, longName) == 0);
}

// One call of listsit: the host's buffer and flags, what this call produced and its code.
class ListsitCall {
 public:
  ListsitCall(char** sqlText, char* doneFlag, char* queryFlag)
      : sqlText_(sqlText), doneFlag_(doneFlag), queryFlag_(queryFlag) {}

  bool hasBuffer() const { return sqlText_ && *sqlText_; }
  void setDone() {
    if (doneFlag_) *doneFlag_ = 'Y';
    finished = true;
  }
  void setQuery() {
    if (queryFlag_) *queryFlag_ = 'Y';
  }

  // Message code with an optional insert; an insert longer than the room left is cut.
  void writeMessage(const char* code, const char* insert = nullptr) {
    if (!hasBuffer()) return;
    snprintf(*sqlText_, LISTSIT_SQL_TEXT_SIZE, "%s%s", code, insert ? insert : "");
  }

  // Statement: fixed part, then the value as a literal (when given), then the suffix.
  // Never cut: a statement that does not fit is not written (the static_assert above rules
  // that out for every value the state can hold).
  bool writeStatement(const char* fixed, const char* value = nullptr, const char* suffix = "") {
    if (!hasBuffer()) return false;
    std::string sql = fixed;
    if (value) sql += sqlLiteral(value);
    sql += suffix;
    if (sql.size() >= static_cast<size_t>(LISTSIT_SQL_TEXT_SIZE)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "statement of %zu bytes does not fit the buffer",
                   sql.size());
      (*sqlText_)[0] = '\0';
      return false;
    }
    memcpy(*sqlText_, sql.c_str(), sql.size() + 1);
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "statement: %s", *sqlText_);
    return true;
  }

  void clearBuffer() {
    if (sqlText_) *sqlText_ = nullptr;
  }

  bool produced = false;  // a statement or message has been written, or the rows output
  bool finished = false;  // this call has marked the command finished
  int rc = RC_OK;

 private:
  char** sqlText_;
  char* doneFlag_;
  char* queryFlag_;
};

// First call of a command: options, then the first statement or a message.
void parseOptions(ListsitCall& call, int argc, char** argv) {
  state.rootAffinity[0] = '\0';
  state.rootTAV[0] = '\0';

  for (int i = 0; i < argc; ++i) {
    if (isOption(argv[i], "-n", "--noheader")) state.hdr = 0;
  }
  for (int i = 0; i + 1 < argc; ++i) {
    if (isOption(argv[i], "-d", "--delim") && argv[i + 1]) state.delim = argv[i + 1][0];
  }

  for (int i = 0; i + 1 < argc; ++i) {
    if (!isOption(argv[i], "-t", "--type") || !argv[i + 1]) continue;
    state.type = argv[i + 1];
    char* pattern = getType(state.type);
    if (!pattern) {
      if (call.hasBuffer()) {
        call.writeMessage(kMsgUnknownType, state.type);
        call.rc = RC_NOT_FOUND;
      }
      call.setDone();
      call.produced = true;
      continue;
    }
    std::unique_ptr<char, decltype(&free)> patternOwner(pattern, &free);
    // A known type after an unknown one leaves the message in place: the buffer must not hold
    // a statement once the command is marked finished.
    if (call.finished) break;
    if (call.writeStatement(kSqlByType, pattern)) call.setQuery();
    call.produced = true;
    break;
  }

  for (int i = 0; i + 1 < argc; ++i) {
    if (!isOption(argv[i], "-m", "--system") || !argv[i + 1]) continue;
    if (call.produced) {
      call.writeMessage(kMsgConflict);
      call.setDone();
      call.rc = RC_CONFLICT;
      continue;
    }
    const char* name = argv[i + 1];
    call.produced = true;
    // A longer name is refused rather than cut: the cut name would list another system. An
    // empty one names no system, and with `resource` empty the replies would be read as those
    // of a listing without -m (two cells a row) and printed three a row.
    if (name[0] == '\0' || !copyField(state.resource, sizeof state.resource, name, strlen(name))) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL,
                   "managed system name empty or longer than %d characters",
                   static_cast<int>(RESOURCE_SIZE - 1));
      call.writeMessage(kMsgLookupFailed, name);
      call.setDone();
      call.rc = RC_NOT_FOUND;
      continue;
    }
    if (call.writeStatement(kSqlNode, state.resource)) call.setQuery();
    state.firstReq = 1;
  }

  if (!call.produced) {
    if (call.writeStatement(kSqlAll)) call.setQuery();
    call.produced = true;
  }
}

// Hands the result table to the host and releases it.
void outputTable(ListsitCall& call, int columns) {
  static const char* const kTitles[] = {"004U", "005U", "006U"};
  char** titles = static_cast<char**>(calloc(static_cast<size_t>(columns), sizeof(char*)));
  if (titles) {
    for (int i = 0; i < columns; ++i) titles[i] = WSQL_Strdup(kTitles[i], 0);
  }
  Cli_OutputResourceData(&titles, columns, state.hdr, state.delim, LISTSIT_RESOURCE_FILE,
                         &state.Value, 1, state.rowCount);
  if (titles) {
    for (int i = 0; i < columns; ++i) free(titles[i]);
    free(titles);
  }
  releaseValue();
  call.clearBuffer();
  call.produced = true;
}

// Later calls: the stages of the -m listing, or the end of a plain or -t listing.
void continueConversation(ListsitCall& call, const char* reply, int queryStatus) {
  if (state.firstReq == 1) {
    int result = getTAVName(reply);
    if (result == 0 && state.ind == 0 && ++state.lookups >= MAX_CHAIN_LOOKUPS) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "the thrunode chain of \"%s\" does not end after %d nodes", state.resource,
                   state.lookups);
      result = 1;
    }
    if (result != 0) {
      call.writeMessage(kMsgLookupFailed, state.resource);
      call.setDone();
      call.rc = RC_NOT_FOUND;
    } else if (state.ind == 0) {
      call.writeStatement(kSqlNode, state.rootTAV);
    } else {
      state.secondReq = 1;
      state.firstReq = 0;
    }
    call.setQuery();
  }

  if (state.secondReq == 1 && state.firstReq == 0) {
    if (call.writeStatement(kSqlDistributed, state.resource)) call.setQuery();
    state.thirdReq = 1;
    state.secondReq = 0;
    call.produced = true;
    return;
  }
  if (state.thirdReq == 1 && state.secondReq == 0) {
    processResp(reply);
    if (state.rowCount == 0) {
      call.writeMessage(kMsgNothingFound, state.resource);
      call.rc = RC_NOT_FOUND;
      call.setDone();
    } else {
      if (call.writeStatement(kSqlStatusPrefix, state.rootTAV, kSqlStatusSuffix)) call.setQuery();
      state.forthReq = 1;
      state.thirdReq = 0;
      state.secondReq = 0;
    }
    call.produced = true;
    return;
  }
  if (state.forthReq == 1 && state.thirdReq == 0) {
    processResp(reply);
    call.setDone();
    outputTable(call, 3);
  }

  if (state.firstReq == 0 && !call.produced) {
    call.setDone();
    if (queryStatus != 0) {
      call.writeMessage(kMsgQueryFailed);
      call.rc = RC_QUERY_FAILED;
      return;
    }
    call.rc = processResp(reply);
    if (state.rowCount == 0) {
      call.writeMessage(kMsgNothingFound, state.type ? state.type : " ");
      if (call.rc == RC_OK) call.rc = RC_NOT_FOUND;
      return;
    }
    outputTable(call, 2);
  }
}

// Parses a reply into doc. False when there is no reply or it is not well-formed.
bool parseReply(KSH_XML& doc, const char* reply) {
  if (!reply || !*reply) return false;
  size_t length = strlen(reply);
  if (length > 0xffffffffu) return false;
  int rc = doc.parseMessage(reply, static_cast<unsigned int>(length));
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "reply not readable (status %d): %s", rc,
                 doc.getParseError() ? doc.getParseError() : "");
    return false;
  }
  return true;
}

// Text of a node, or "" when it has none.
const char* nodeText(KSH_DOMNode* node) {
  return node && node->getValue() ? node->getValue() : "";
}

// The rows of the current ROW array, in order.
std::vector<KSH_DOMNode*> collectRows(KSH_XML& doc, unsigned int count) {
  std::vector<KSH_DOMNode*> rows;
  rows.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    KSH_DOMNode* row = doc.getCurrentNode();
    if (!row) break;
    rows.push_back(row);
    if (doc.nextNode() != 0) break;
  }
  return rows;
}

// Without -m: two cells per row, the agent type name of AFFINITIES and the other column.
// The texts of all cells go into one block: a listing has as many cells as the hub has
// situations, and one allocation per cell would cost more than reading them.
int processSituations(KSH_XML& doc) {
  unsigned int count = 0;
  if (doc.getArray("ROW", &count) != 0 || count == 0) return RC_OK;
  std::vector<KSH_DOMNode*> rows = collectRows(doc, count);
  if (rows.size() > static_cast<size_t>(0x7fffffff / 2)) return RC_FAULT;

  // Situations share a few affinity strings; each is looked up in the tables once, and its
  // type name is stored once and shared by the cells that show it. The keys point into doc.
  struct TypeName {
    const char* name;    // from the tables; null when the type has none
    size_t offset = 0;   // of its copy in the block
  };
  std::unordered_map<std::string_view, TypeName> typeNames;
  struct Cell {
    const char* text;
    size_t length;
    TypeName* type;  // the cell shows this type name instead of text
  };
  std::vector<Cell> cells;
  cells.reserve(rows.size() * 2);
  size_t bytes = 1;  // the empty text, then the other texts, then the type names
  for (KSH_DOMNode* row : rows) {
    int taken = 0;
    for (KSH_DOMNode* col = row->getFirstChild(); col && taken < 2; col = row->getNextChild()) {
      const char* value = nodeText(col);
      size_t length = col->getValue() ? col->getValueLength() : 0;
      if (col->getNameLength() == sizeof "AFFINITIES" - 1 &&
          memcmp(col->getName(), "AFFINITIES", sizeof "AFFINITIES" - 1) == 0) {
        auto known = typeNames.find(std::string_view(value, length));
        if (known == typeNames.end())
          known = typeNames.emplace(std::string_view(value, length), TypeName{getAffinity(value)})
                      .first;
        cells.push_back(Cell{nullptr, 0, &known->second});
      } else {
        cells.push_back(Cell{value, length, nullptr});
        if (length != 0) bytes += length + 1;
      }
      ++taken;
    }
    for (; taken < 2; ++taken) cells.push_back(Cell{"", 0, nullptr});
    row->resetChildIter();
  }

  for (auto& known : typeNames) {
    known.second.offset = bytes;
    bytes += (known.second.name ? strlen(known.second.name) : 0) + 1;
  }

  if (!allocateValue(static_cast<int>(cells.size()))) return RC_FAULT;
  state.cellTexts = static_cast<char*>(malloc(bytes));
  if (!state.cellTexts) return RC_FAULT;
  state.cellTextsSize = bytes;
  state.rowCount = static_cast<int>(rows.size());
  char* block = state.cellTexts;
  block[0] = '\0';
  for (auto& known : typeNames) {
    const char* name = known.second.name ? known.second.name : "";
    memcpy(block + known.second.offset, name, strlen(name) + 1);
  }
  size_t at = 1;
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    if (c.type) {
      state.Value[i] = block + c.type->offset;
    } else if (c.length == 0) {
      state.Value[i] = block;
    } else {
      memcpy(block + at, c.text, c.length);
      block[at + c.length] = '\0';
      state.Value[i] = block + at;
      at += c.length + 1;
    }
  }
  return RC_OK;
}

// With -m, the reply to the distribution query: three cells per situation (type name of the
// system, situation name, status placeholder). Names beginning with "_Z" are skipped.
int processDistributed(KSH_XML& doc) {
  unsigned int count = 0;
  if (doc.getArray("ROW", &count) != 0 || count == 0) return RC_OK;
  std::vector<const char*> names;
  for (KSH_DOMNode* row : collectRows(doc, count)) {
    const char* name = nodeText(row->getFirstChild());
    row->resetChildIter();
    if (strncmp(name, "_Z", 2) == 0) continue;
    names.push_back(name);
  }
  if (names.empty()) return RC_OK;
  if (names.size() > static_cast<size_t>(0x7fffffff / 3)) return RC_FAULT;
  if (!allocateValue(static_cast<int>(names.size()) * 3)) return RC_FAULT;
  const char* typeName = getAffinity(state.rootAffinity);
  if (!typeName) typeName = "";
  int cell = 0;
  for (const char* name : names) {
    state.Value[cell++] = WSQL_Strdup(typeName, 0);
    state.Value[cell++] = WSQL_Strdup(name, 0);
    state.Value[cell++] = WSQL_Strdup(" ", 0);
  }
  state.rowCount = cell;
  return RC_OK;
}

// Message code whose text replaces a status letter; null for letters shown unchanged.
const char* statusCode(const char* status) {
  static const struct {
    const char* letter;
    const char* code;
  } kStatus[] = {{"N", "007U"}, {"Y", "008U"}, {"L", "009U"}, {"E", "010U"},
                 {"X", "011U"}, {" ", "012U"}, {nullptr, nullptr}};
  for (int i = 0; kStatus[i].letter; ++i) {
    if (strcmp(status, kStatus[i].letter) == 0) return kStatus[i].code;
  }
  return nullptr;
}

// With -m, the status reply: each situation takes the DELTASTAT of the first status row of
// its name, and the letter is replaced by the host's text for it.
int processStatus(KSH_XML& doc) {
  int cells = state.rowCount;
  state.rowCount = cells / 3;
  if (!state.Value || cells <= 0) return RC_OK;
  unsigned int count = 0;
  if (doc.getArray("ROW", &count) != 0 || count == 0) return RC_OK;

  // Situation name to the status of its first row, so that matching stays linear.
  std::unordered_map<std::string, const char*> firstStatus;
  firstStatus.reserve(count);
  for (KSH_DOMNode* row : collectRows(doc, count)) {
    KSH_DOMNode* nameNode = row->getFirstChild();
    KSH_DOMNode* statusNode = nameNode ? row->getNextChild() : nullptr;
    row->resetChildIter();
    firstStatus.emplace(nodeText(nameNode), nodeText(statusNode));
  }

  for (int cell = 0; cell + 2 < cells; cell += 3) {
    char*& status = state.Value[cell + 2];
    const char* name = state.Value[cell + 1] ? state.Value[cell + 1] : "";
    auto found = firstStatus.find(name);
    if (found != firstStatus.end() && *found->second) {
      char* copy = WSQL_Strdup(found->second, 0);
      if (copy) {
        releaseCell(status);
        status = copy;
      }
    }
    const char* code = statusCode(status ? status : " ");
    if (!code) continue;
    char* text = Cli_DisplayMessage(code, 0, LISTSIT_RESOURCE_FILE, nullptr, 0, 1);
    if (!text) continue;
    char* copy = WSQL_Strdup(text, 0);
    delete[] text;
    if (copy) {
      releaseCell(status);
      status = copy;
    }
  }
  return RC_OK;
}

}  // namespace

extern "C" int getTAVName(const char* reply) {
  Trace_Scope scope(&traceAnchor, "getTAVName");
  Recovery_Frame frame;
  Recovery_Push(&frame, "getTAVName");
  int rc = Recovery_Run(&frame, [&]() -> int {
    KSH_XML doc;
    unsigned int count = 0;
    if (!parseReply(doc, reply) || doc.getArray("ROW", &count) != 0 || count == 0) return 5;

    struct Column {
      const char* name;
      char* value = nullptr;
      unsigned int length = 0;
    } node{"NODE"}, thru{"THRUNODE"}, nodeType{"NODETYPE"}, affinities{"AFFINITIES"};
    for (Column* c : {&node, &thru, &nodeType, &affinities}) {
      if (doc.getElementValue(c->name, &c->value, &c->length) != 0 || !c->value) {
        c->value = nullptr;
        c->length = 0;
      }
    }
    int result = 0;
    if (node.length == 0 && thru.length == 0 && nodeType.length == 0 && affinities.length == 0)
      result = 1;

    if (!copyField(state.rootTAV, sizeof state.rootTAV, thru.value ? thru.value : "",
                   thru.length)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "server name of %u characters is too long",
                   thru.length);
      result = 1;
    }
    if (nodeType.length == 0) state.ind = 1;
    if (state.indAff == 0) {
      size_t length = affinities.length < sizeof state.rootAffinity
                          ? affinities.length
                          : sizeof state.rootAffinity - 1;
      copyField(state.rootAffinity, sizeof state.rootAffinity,
                affinities.value ? affinities.value : "", length);
      state.indAff = 1;
    }
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "node lookup: server \"%s\", end of chain %d",
                 state.rootTAV, state.ind);
    return result;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    rc = 5;
  }
  Recovery_Drop(&frame);
  scope.rc = rc;
  return rc;
}

extern "C" int processResp(const char* reply) {
  Trace_Scope scope(&traceAnchor, "processResp");
  Recovery_Frame frame;
  Recovery_Push(&frame, "processResp");
  int rc = Recovery_Run(&frame, [&]() -> int {
    KSH_XML doc;
    bool parsed = parseReply(doc, reply);
    if (state.resource[0] == '\0') return parsed ? processSituations(doc) : RC_OK;
    if (state.firstResp == 0) {
      int status = parsed ? processDistributed(doc) : RC_OK;
      state.firstResp = 1;
      return status;
    }
    if (!parsed) {
      state.rowCount /= 3;
      return RC_OK;
    }
    return processStatus(doc);
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    releaseValue();
    state.rowCount = 0;
    rc = RC_FAULT;
  }
  Recovery_Drop(&frame);
  if (rc != RC_OK && !frame.faulted) {
    releaseValue();
    state.rowCount = 0;
  }
  scope.rc = rc;
  return rc;
}

extern "C" int listsit(int argc, char** argv, char** sqlText, const char* reply, int queryStatus,
                       const int* continuation, char* doneFlag, char* queryFlag) {
  Trace_Scope scope(&traceAnchor, "listsit");
  ListsitCall call(sqlText, doneFlag, queryFlag);
  Recovery_Frame frame;
  Recovery_Push(&frame, "listsit");
  Recovery_Run(&frame, [&]() -> int {
    bool starts = !continuation || *continuation == 0;
    if (starts) {
      resetState();
      parseOptions(call, argc, argv);
    } else {
      continueConversation(call, reply, queryStatus);
    }
    return 0;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    releaseValue();
    state.rowCount = 0;
    call.writeMessage(kMsgQueryFailed);
    call.setDone();
    call.rc = RC_FAULT;
  }
  Recovery_Drop(&frame);

  if (Cli_GetUserAuthorization() == 0) {
    call.writeMessage(kMsgNotAuthorised);
    call.setDone();
    call.rc = RC_NOT_AUTHORISED;
  }
  scope.rc = call.rc;
  return call.rc;
}
