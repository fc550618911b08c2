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
#include "command/kuireply.h"
#include "core/kshstatus.h"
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

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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

  // Message code with an optional insert; an insert longer than the room left is cut, at the
  // start of a UTF-8 character so that the host never shows half of one.
  void writeMessage(const char* code, const char* insert = nullptr) {
    if (!hasBuffer()) return;
    size_t codeLength = strlen(code);
    const char* text = insert ? insert : "";
    size_t length = strlen(text);
    size_t room = static_cast<size_t>(LISTSIT_SQL_TEXT_SIZE) - 1 - codeLength;
    if (length > room) {
      length = room;
      // A character has at most three continuation bytes; stray ones are not stepped over.
      for (int back = 0; back < 3 && length > 0 && isContinuation(text[length]); ++back) --length;
    }
    memcpy(*sqlText_, code, codeLength);
    memcpy(*sqlText_ + codeLength, text, length);
    (*sqlText_)[codeLength + length] = '\0';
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
  int rc = LISTSIT_OK;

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
        call.rc = LISTSIT_NOT_FOUND;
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
      call.rc = LISTSIT_CONFLICT;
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
      call.rc = LISTSIT_NOT_FOUND;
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

// Ends the command with the failed-query message: memory ran out while the rows were being
// read or the table built. Both kinds of listing report it alike.
void reportFault(ListsitCall& call) {
  releaseValue();
  state.rowCount = 0;
  call.writeMessage(kMsgQueryFailed);
  call.setDone();
  call.rc = LISTSIT_FAULT;
  call.produced = true;
}

// Hands the result table to the host and releases it.
void outputTable(ListsitCall& call, int columns) {
  static const char* const kTitles[] = {"004U", "005U", "006U"};
  char** titles = static_cast<char**>(calloc(static_cast<size_t>(columns), sizeof(char*)));
  bool complete = titles != nullptr;
  for (int i = 0; complete && i < columns; ++i) {
    titles[i] = WSQL_Strdup(kTitles[i], 0);
    complete = titles[i] != nullptr;
  }
  if (complete) {
    Cli_OutputResourceData(&titles, columns, state.hdr, state.delim, LISTSIT_RESOURCE_FILE,
                           &state.Value, 1, state.rowCount);
  }
  if (titles) {
    for (int i = 0; i < columns; ++i) free(titles[i]);
    free(titles);
  }
  if (!complete) {
    reportFault(call);
    return;
  }
  releaseValue();
  call.clearBuffer();
  call.produced = true;
}

// Later calls: the stages of the -m listing, or the end of a plain or -t listing.
void continueConversation(ListsitCall& call, const char* reply, int queryStatus) {
  // A statement the host could not run, or whose rows it could not hold, ends every kind of
  // listing: its reply says nothing about the hub (read as a node lookup it would report a
  // system that exists as unknown).
  if (queryStatus != 0) {
    call.setDone();
    call.writeMessage(kMsgQueryFailed);
    call.rc = LISTSIT_QUERY_FAILED;
    call.produced = true;
    return;
  }

  if (state.firstReq == 1) {
    int result = getTAVName(reply);
    if (result == 0 && state.ind == 0 && ++state.lookups >= MAX_CHAIN_LOOKUPS) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "the thrunode chain of \"%s\" does not end after %d nodes", state.resource,
                   state.lookups);
      result = 1;
    }
    if (result == KSH_NO_ROOM || result == KSH_FAULT) {
      reportFault(call);
      return;
    }
    if (result != 0) {
      call.writeMessage(kMsgLookupFailed, state.resource);
      call.setDone();
      call.rc = LISTSIT_NOT_FOUND;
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
    if (processResp(reply) != LISTSIT_OK) {
      reportFault(call);
      return;
    }
    if (state.rowCount == 0) {
      call.writeMessage(kMsgNothingFound, state.resource);
      call.rc = LISTSIT_NOT_FOUND;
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
    if (processResp(reply) != LISTSIT_OK) {
      reportFault(call);
      return;
    }
    call.setDone();
    outputTable(call, 3);
  }

  if (state.firstReq == 0 && !call.produced) {
    call.setDone();
    call.rc = processResp(reply);
    if (call.rc != LISTSIT_OK) {
      reportFault(call);
      return;
    }
    if (state.rowCount == 0) {
      call.writeMessage(kMsgNothingFound, state.type ? state.type : " ");
      call.rc = LISTSIT_NOT_FOUND;
      return;
    }
    outputTable(call, 2);
  }
}

// Parses a reply into doc. KSH_OK; KSH_BAD_INPUT when there is no reply or it is not
// well-formed; KSH_NO_ROOM when memory ran out, which says nothing about the reply.
int parseReply(KSH_XML& doc, const char* reply) {
  if (!reply || !*reply) return KSH_BAD_INPUT;
  size_t length = strlen(reply);
  if (length > 0xffffffffu) return KSH_NO_ROOM;
  int rc = doc.parseMessage(reply, static_cast<unsigned int>(length));
  if (rc == KSH_NO_ROOM) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "no memory to read a reply of %zu bytes", length);
    return KSH_NO_ROOM;
  }
  if (rc != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "reply not readable (status %d): %s", rc,
                 doc.getParseError() ? doc.getParseError() : "");
    return KSH_BAD_INPUT;
  }
  return KSH_OK;
}

// The current ROW array of doc: KSH_OK with count rows, KSH_NOT_FOUND when there is none,
// KSH_NO_ROOM when memory ran out.
int rowArray(KSH_XML& doc, unsigned int* count) {
  *count = 0;
  int rc = doc.getArray("ROW", count);
  if (rc == KSH_NO_ROOM) return KSH_NO_ROOM;
  return rc == KSH_OK && *count > 0 ? KSH_OK : KSH_NOT_FOUND;
}

// Value of a column element; false (traced) when the reply marks it in a form that cannot be
// read, which makes the whole reply unreadable.
bool readValue(KuiValueReader& values, KSH_DOMNode* node, const char** text, size_t* length) {
  if (values.read(node, text, length)) return true;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "reply value of <%s> cannot be read",
               node && node->getName() ? node->getName() : "");
  return false;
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
// LISTSIT_OK (an unreadable reply leaves the table untouched), or LISTSIT_FAULT.
int processSituations(KSH_XML& doc) {
  unsigned int count = 0;
  int found = rowArray(doc, &count);
  if (found != KSH_OK) return found == KSH_NO_ROOM ? LISTSIT_FAULT : LISTSIT_OK;
  std::vector<KSH_DOMNode*> rows = collectRows(doc, count);
  if (rows.size() > static_cast<size_t>(0x7fffffff / 2)) return LISTSIT_FAULT;

  // Situations share a few affinity strings; each is looked up in the tables once, and its
  // type name is stored once and shared by the cells that show it. The keys point into doc
  // or into the value reader.
  struct TypeName {
    const char* name;    // from the tables; null when the type has none
    size_t offset = 0;   // of its copy in the block
  };
  KuiValueReader values;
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
      const char* value;
      size_t length;
      if (!readValue(values, col, &value, &length)) {
        row->resetChildIter();
        return LISTSIT_OK;
      }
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

  if (!allocateValue(static_cast<int>(cells.size()))) return LISTSIT_FAULT;
  state.cellTexts = static_cast<char*>(malloc(bytes));
  if (!state.cellTexts) return LISTSIT_FAULT;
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
  return LISTSIT_OK;
}

// With -m, the reply to the distribution query: three cells per situation (type name of the
// system, situation name, status placeholder). Names beginning with "_Z" are skipped.
// LISTSIT_OK (an unreadable reply leaves the table empty), or LISTSIT_FAULT.
int processDistributed(KSH_XML& doc) {
  unsigned int count = 0;
  int found = rowArray(doc, &count);
  if (found != KSH_OK) return found == KSH_NO_ROOM ? LISTSIT_FAULT : LISTSIT_OK;
  KuiValueReader values;
  std::vector<std::string_view> names;
  for (KSH_DOMNode* row : collectRows(doc, count)) {
    const char* name;
    size_t length;
    bool readable = readValue(values, row->getFirstChild(), &name, &length);
    row->resetChildIter();
    if (!readable) return LISTSIT_OK;
    if (strncmp(name, "_Z", 2) == 0) continue;
    names.emplace_back(name, length);
  }
  if (names.empty()) return LISTSIT_OK;
  if (names.size() > static_cast<size_t>(0x7fffffff / 3)) return LISTSIT_FAULT;
  if (!allocateValue(static_cast<int>(names.size()) * 3)) return LISTSIT_FAULT;
  const char* typeName = getAffinity(state.rootAffinity);
  if (!typeName) typeName = "";
  int cell = 0;
  for (std::string_view name : names) {
    state.Value[cell++] = WSQL_Strdup(typeName, 0);
    state.Value[cell++] = WSQL_Strdup(name.data(), 0);
    state.Value[cell++] = WSQL_Strdup(" ", 0);
    if (!state.Value[cell - 3] || !state.Value[cell - 2] || !state.Value[cell - 1])
      return LISTSIT_FAULT;
  }
  state.rowCount = cell;
  return LISTSIT_OK;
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
// its name, and the letter is replaced by the host's text for it. LISTSIT_OK (an unreadable
// reply leaves every placeholder as it is), or LISTSIT_FAULT.
int processStatus(KSH_XML& doc) {
  int cells = state.rowCount;
  state.rowCount = cells / 3;
  if (!state.Value || cells <= 0) return LISTSIT_OK;
  unsigned int count = 0;
  int found = rowArray(doc, &count);
  if (found != KSH_OK) return found == KSH_NO_ROOM ? LISTSIT_FAULT : LISTSIT_OK;

  // Situation name to the status of its first row, so that matching stays linear. The texts
  // point into doc or into the value reader.
  KuiValueReader values;
  std::unordered_map<std::string_view, const char*> firstStatus;
  firstStatus.reserve(count);
  for (KSH_DOMNode* row : collectRows(doc, count)) {
    KSH_DOMNode* nameNode = row->getFirstChild();
    KSH_DOMNode* statusNode = nameNode ? row->getNextChild() : nullptr;
    row->resetChildIter();
    const char* name;
    const char* letter;
    size_t nameLength, letterLength;
    if (!readValue(values, nameNode, &name, &nameLength) ||
        !readValue(values, statusNode, &letter, &letterLength))
      return LISTSIT_OK;
    firstStatus.emplace(std::string_view(name, nameLength), letter);
  }

  for (int cell = 0; cell + 2 < cells; cell += 3) {
    char*& status = state.Value[cell + 2];
    const char* name = state.Value[cell + 1] ? state.Value[cell + 1] : "";
    auto match = firstStatus.find(name);
    if (match != firstStatus.end() && *match->second) {
      char* copy = WSQL_Strdup(match->second, 0);
      if (!copy) return LISTSIT_FAULT;
      releaseCell(status);
      status = copy;
    }
    const char* code = statusCode(status ? status : " ");
    if (!code) continue;
    char* text = Cli_DisplayMessage(code, 0, LISTSIT_RESOURCE_FILE, nullptr, 0, 1);
    if (!text) continue;  // the host has no text for it: the letter stays
    char* copy = WSQL_Strdup(text, 0);
    delete[] text;
    if (!copy) return LISTSIT_FAULT;
    releaseCell(status);
    status = copy;
  }
  return LISTSIT_OK;
}

}  // namespace

extern "C" int getTAVName(const char* reply) {
  Trace_Scope scope(&traceAnchor, "getTAVName");
  Recovery_Frame frame;
  Recovery_Push(&frame, "getTAVName");
  int rc = Recovery_Run(&frame, [&]() -> int {
    KSH_XML doc;
    int parsed = parseReply(doc, reply);
    if (parsed != KSH_OK) return parsed == KSH_NO_ROOM ? KSH_NO_ROOM : KSH_NOT_FOUND;
    unsigned int count = 0;
    int found = rowArray(doc, &count);
    if (found != KSH_OK) return found;

    struct Column {
      const char* name;
      const char* value = "";
      size_t length = 0;
    } node{"NODE"}, thru{"THRUNODE"}, nodeType{"NODETYPE"}, affinities{"AFFINITIES"};
    KuiValueReader values;
    for (Column* c : {&node, &thru, &nodeType, &affinities}) {
      // The first element of the name anywhere in the reply becomes the current node.
      if (doc.getElementValue(c->name, nullptr, nullptr) != KSH_OK) continue;
      if (!readValue(values, doc.getCurrentNode(), &c->value, &c->length)) return KSH_NOT_FOUND;
    }
    int result = 0;
    if (node.length == 0 && thru.length == 0 && nodeType.length == 0 && affinities.length == 0)
      result = 1;

    // The server name goes into statements as it is: one that does not fit is refused, never
    // cut (a cut name would address another server).
    if (!copyField(state.rootTAV, sizeof state.rootTAV, thru.value, thru.length)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "server name of %zu bytes is too long",
                   thru.length);
      result = 1;
    }
    if (nodeType.length == 0) state.ind = 1;
    if (state.indAff == 0) {
      size_t length = affinities.length < sizeof state.rootAffinity
                          ? affinities.length
                          : sizeof state.rootAffinity - 1;
      copyField(state.rootAffinity, sizeof state.rootAffinity, affinities.value, length);
      state.indAff = 1;
    }
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "node lookup: server \"%s\", end of chain %d",
                 state.rootTAV, state.ind);
    return result;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    rc = KSH_FAULT;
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
    int status = parseReply(doc, reply);
    bool parsed = status == KSH_OK;
    if (state.resource[0] == '\0') {
      if (status == KSH_NO_ROOM) return LISTSIT_FAULT;
      return parsed ? processSituations(doc) : LISTSIT_OK;
    }
    if (state.firstResp == 0) {
      state.firstResp = 1;
      if (status == KSH_NO_ROOM) return LISTSIT_FAULT;
      return parsed ? processDistributed(doc) : LISTSIT_OK;
    }
    if (status == KSH_NO_ROOM) return LISTSIT_FAULT;
    if (!parsed) {
      state.rowCount /= 3;
      return LISTSIT_OK;
    }
    return processStatus(doc);
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    releaseValue();
    state.rowCount = 0;
    rc = LISTSIT_FAULT;
  }
  Recovery_Drop(&frame);
  if (rc != LISTSIT_OK && !frame.faulted) {
    releaseValue();
    state.rowCount = 0;
  }
  scope.rc = rc;
  return rc;
}

extern "C" int listsitIgnored(int argc, char** argv, ListsitIgnoredFn note, void* context) {
  if (argv == nullptr || argc <= 0) return 0;
  int count = 0;
  auto report = [&](int position, const char* reason) {
    count++;
    if (note != nullptr) note(position, reason, context);
  };
  int lastDelim = -1;
  for (int i = 0; i + 1 < argc; ++i) {
    if (isOption(argv[i], "-d", "--delim") && argv[i + 1] != nullptr) lastDelim = i;
  }
  bool typeSeen = false;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    bool takesValue = isOption(arg, "-d", "--delim") || isOption(arg, "-t", "--type") ||
                      isOption(arg, "-m", "--system");
    if (takesValue) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        report(i, "needs a value and stands last");
        continue;
      }
      if (isOption(arg, "-d", "--delim")) {
        if (argv[i + 1][0] == '\0') {
          report(i, "has an empty value: the columns stay aligned");
        } else if (i != lastDelim) {
          report(i, "is overridden by a later -d");
        }
      } else if (isOption(arg, "-t", "--type")) {
        if (typeSeen) report(i, "comes after another -t: only the first counts");
        typeSeen = true;
      }
      // Its value is taken as an option too, as the options are read (-d -n sets both).
      const char* value = argv[i + 1];
      bool valueIsOption = isOption(value, "-n", "--noheader") || isOption(value, "-d", "--delim") ||
                           isOption(value, "-t", "--type") || isOption(value, "-m", "--system");
      if (!valueIsOption) ++i;
      continue;
    }
    if (isOption(arg, "-n", "--noheader")) continue;
    report(i, "not an option of listsit");
  }
  return count;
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
    return LISTSIT_OK;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected: %s", frame.fault);
    reportFault(call);
  }
  Recovery_Drop(&frame);

  if (Cli_GetUserAuthorization() == 0) {
    call.writeMessage(kMsgNotAuthorised);
    call.setDone();
    call.rc = LISTSIT_NOT_AUTHORISED;
  }
  scope.rc = call.rc;
  return call.rc;
}
