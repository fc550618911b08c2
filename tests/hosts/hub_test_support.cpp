// Shared set-up of the hub tests: the per-process test folder and broker file, sample hub
// creation from the real data files, and a small client that runs hub SQL through the
// Sql_* library the way the module does and hands the rows back as text.
#include "tests/hosts/hub_test_support.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/sql/hubadmin.h"

namespace hubtest {

// Carries a test's SQL from a hub name to rows of text. The first use of the folder writes the
// broker file and sets ORVANE_BROKER, so it has to come before a lookup; the connection's
// constructor sees to that itself. A connection turns the name into a path and keeps any failure
// as a status and message, which a later run hands back instead of touching the hub. Each run owns
// its request and drops it before returning, so one connection can serve many statements.
const char kSampleTav[] = "SAMPLE";
const char kScratchTav[] = "SCRATCH";
const char kToolTav[] = "TOOL";

const std::string& Folder() {
  static std::string folder;
  static std::once_flag once;
  std::call_once(once, [] {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/orvane-hubtest-XXXXXX";
    const char* made = mkdtemp(pattern);
    // If no folder could be made, the files go straight into /tmp; the clean-up below is then not
    // registered, as it would delete /tmp itself.
    folder = made != nullptr ? made : "/tmp";
    std::ofstream broker(folder + "/broker.txt");
    broker << "# test hubs\n"
           << kSampleTav << " HUB_ORVANE sample.db\n"
           << kScratchTav << " HUB_ORVANE scratch.db\n"
           << kToolTav << " HUB_ORVANE tool.db\n";
    broker.close();
    setenv("ORVANE_BROKER", (folder + "/broker.txt").c_str(), 1);
    // The folder goes with the process; its hubs are never needed afterwards.
    if (made != nullptr) {
      // The lambda captures nothing because atexit takes a plain function; it can still name
      // folder, which is static and, being constructed before this registration, is destroyed
      // after the handler has run.
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      });
    }
  });
  return folder;
}

std::string PathOf(const std::string& name) { return Folder() + "/" + name; }

bool ReadSource(const std::string& relative, std::string* text) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  // An empty file inserts nothing and sets failbit on content, but str() still yields an empty
  // text and the call returns true.
  content << in.rdbuf();
  *text = content.str();
  return true;
}

int CreateSampleHub(const std::string& file, bool empty, std::string* error) {
  std::string schema, sample;
  // With empty set, sample.sql is not even opened. A failed read returns before HubAdmin_Create,
  // so an existing database file stays as it was.
  if (!ReadSource("data/hub/schema.sql", &schema) ||
      (!empty && !ReadSource("data/hub/sample.sql", &sample))) {
    *error = "cannot read data/hub/schema.sql or sample.sql";
    return -1;
  }
  return HubAdmin_Create(file.c_str(), schema.c_str(), empty ? nullptr : sample.c_str(), true,
                         error);
}

std::string Rows::Describe() const {
  std::ostringstream text;
  text << "status " << status << " at " << step << ": " << error;
  return text.str();
}

HubConnection::HubConnection(const char* tavName) {
  Folder();
  const char* server = nullptr;
  const char* address = nullptr;
  int count = 1;
  SqlHandle lookup {};
  status_ = Sql_LbLookup(0x40000000, tavName, nullptr, nullptr, nullptr, nullptr, &server,
                         &address, &count, &lookup);
  if (status_ != 0 || count < 1) {
    error_ = std::string("lookup of ") + tavName + " failed: " + Sql_GetLastError();
    // A lookup can return 0 with no entry found; forcing -1 keeps status() from reporting an open
    // path.
    if (status_ == 0) status_ = -1;
    if (Sql_HandleValid(lookup)) Sql_DestroyLbLookup(lookup);
    return;
  }
  serverName_ = server;
  // The address is copied into the path string, and the server name into its member, before the
  // lookup that supplied them is destroyed.
  std::string serverPath = std::string("NCS:{SOCKET=") + address +
                           "} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
  Sql_DestroyLbLookup(lookup);
  status_ = Sql_CreatePath(serverPath.c_str(), nullptr, &path_);
  if (status_ != 0) error_ = std::string("path failed: ") + Sql_GetLastError();
}

HubConnection::~HubConnection() {
  if (Sql_HandleValid(path_)) Sql_DestroyPath(path_);
}

namespace {

// Stores one text input as the module's wrapper does: fixed text over blanks, varying text
// with its length, integers converted from the text.
bool setInput(struct sqlvar* entry, const std::string& value) {
  // Clearing the low bit lets an even type code and the odd one after it, its nullable form, share
  // a case: 496 and 497 both give 496.
  switch (entry->sqltype & ~1) {
    case SQL_TYPE_CHAR:
    case SQL_TYPE_NCHAR:
      if (static_cast<int>(value.size()) > entry->sqlcapacity) return false;
      // Blanks go in first, so "AB" in a marker of capacity 5 becomes "AB" and three blanks, with
      // length 5. Longer values are refused, not cut.
      memset(entry->sqldata, ' ', entry->sqlcapacity);
      memcpy(entry->sqldata, value.data(), value.size());
      entry->sqllen = entry->sqlcapacity;
      return true;
    case SQL_TYPE_VARCHAR:
    case SQL_TYPE_NVARCHAR:
      if (static_cast<int>(value.size()) > entry->sqlcapacity) return false;
      memcpy(entry->sqldata, value.data(), value.size());
      entry->sqllen = static_cast<int16_t>(value.size());
      return true;
    case SQL_TYPE_INTEGER: {
      // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8, and text that is no number
      // gives 0.
      int32_t number = static_cast<int32_t>(strtol(value.c_str(), nullptr, 0));
      memcpy(entry->sqldata, &number, 4);
      entry->sqllen = 4;
      return true;
    }
    case SQL_TYPE_SMALLINT: {
      int16_t number = static_cast<int16_t>(strtol(value.c_str(), nullptr, 0));
      memcpy(entry->sqldata, &number, 2);
      entry->sqllen = 2;
      return true;
    }
    default:
      return false;
  }
}

std::string cellText(const struct sqlvar* entry) {
  if (entry->sqlnull) return "<null>";
  switch (entry->sqltype & ~1) {
    case SQL_TYPE_INTEGER: {
      int32_t number;
      memcpy(&number, entry->sqldata, 4);
      return std::to_string(number);
    }
    case SQL_TYPE_SMALLINT: {
      int16_t number;
      memcpy(&number, entry->sqldata, 2);
      return std::to_string(number);
    }
    case SQL_TYPE_CHAR:
    case SQL_TYPE_NCHAR: {
      std::string text(entry->sqldata, entry->sqllen);
      size_t end = text.find_last_not_of(' ');
      // "AB" padded to five has its last non-blank at 1, so two characters are kept; an all-blank
      // cell becomes an empty string.
      return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }
    default:
      return std::string(entry->sqldata, entry->sqllen);
  }
}

}  // namespace

Rows HubConnection::Run(const std::string& statement, const std::vector<std::string>& inputs) {
  Rows result;
  if (status_ != 0) {
    result.status = status_;
    result.step = "connect";
    result.error = error_;
    return result;
  }
  // Records every status it is given, zero included, so step and error mean something only when
  // the final status is non-zero.
  auto failed = [&](int status, const char* step) {
    result.status = status;
    result.step = step;
    result.error = Sql_GetLastError();
    return status != 0;
  };

  SqlHandle prepared {};
  if (failed(Sql_PrepareStatement(path_, statement.c_str(), &prepared), "prepare")) return result;
  SqlHandle request {};
  SqlHandle cursor {};
  int status = Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, prepared, &cursor, 0);
  Sql_FreeStatement(prepared);
  if (failed(status, "create")) return result;

  sqlda* input = nullptr;
  Sql_GetInputSQLDA(request, &input);
  int markers = input != nullptr ? input->sqld : 0;
  // The counts must agree before the loop below, which indexes inputs by marker number.
  if (markers != static_cast<int>(inputs.size())) {
    result.status = -1;
    result.step = "inputs";
    result.error = "statement has " + std::to_string(markers) + " markers, test gives " +
                   std::to_string(inputs.size());
    Sql_DropRequest(request);
    return result;
  }
  for (int i = 0; i < markers; ++i) {
    if (!setInput(Sql_Var(input, i), inputs[i])) {
      result.status = -1;
      result.step = "inputs";
      result.error = "input " + std::to_string(i) + " does not fit its marker";
      Sql_DropRequest(request);
      return result;
    }
  }

  if (failed(Sql_OpenRequest(request, input), "open")) {
    Sql_DropRequest(request);
    return result;
  }
  sqlda* output = nullptr;
  Sql_GetOutputSQLDA(cursor, &output);
  int columns = output != nullptr ? output->sqld : 0;
  for (int i = 0; i < columns; ++i) {
    const struct sqlvar* entry = Sql_Var(output, i);
    result.columns.emplace_back(entry->sqlname, entry->sqlnamelen);
    result.types.push_back(entry->sqltype);
    result.capacities.push_back(entry->sqlcapacity);
  }
  // A statement without output columns, such as an INSERT, is finished once opened and is never
  // fetched. Otherwise each fetch reuses the same output area, so the cells are turned into text
  // before the next one.
  while (columns > 0 && (status = Sql_Fetch(cursor, output)) == 0) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) row.push_back(cellText(Sql_Var(output, i)));
    result.rows.push_back(row);
  }
  if (columns == 0 || status == SQL_END_OF_DATA) {
    result.status = 0;
  } else {
    // Rows fetched before the failure stay in the result beside the error.
    failed(status, "fetch");
  }
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  return result;
}

std::vector<std::string> Column(const Rows& rows, const std::string& column) {
  std::vector<std::string> cells;
  size_t index = 0;
  while (index < rows.columns.size() && rows.columns[index] != column) ++index;
  // An unknown column gives an empty list, just as a result without rows does; of equal names the
  // first one counts.
  if (index == rows.columns.size()) return cells;
  for (const auto& row : rows.rows) cells.push_back(row[index]);
  return cells;
}

std::vector<std::string> Joined(const Rows& rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows.rows) {
    std::string line;
    // The bar goes before every cell but the first, so "A", "" and "C" become "A||C"; bars inside
    // a cell are not escaped.
    for (size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "|" : "") + row[i];
    lines.push_back(line);
  }
  return lines;
}

}  // namespace hubtest
