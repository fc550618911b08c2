// History_Export: reads a record file and its metafile and appends the records to the
// warehouse, a SQLite database. Names from the metafile are checked and always quoted as
// identifiers; every value is a bound parameter, and the rows of one export are appended in one
// transaction.
#include "platform/history/history.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/trace/trace.h"

namespace {

// Loads fixed-length records from a file into a SQLite table whose name and columns come from a
// metafile beside it. History_Export runs the steps in order: it parses the metafile into a
// Layout, checks the file's size against the record length, then has an Export object open the
// database, prepare the table, append record by record and commit. Failures are passed up as 6 for
// bad input, 7 for no memory and 8 for a file or database error. An Export destroyed before a
// successful commit rolls back, so a failed run leaves no rows and no newly created table.
Trace_Anchor gTrace = TRACE_ANCHOR("history");

constexpr size_t kMaxMetafile = 64 * 1024;     // a metafile is one short line
constexpr size_t kMaxRecord = 64 * 1024 * 1024;  // bound on one record's length
constexpr size_t kMaxName = 64;
// How long SQLite retries on a locked database before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;  // a warehouse locked by a reader or another export

// Settings of this unit.
struct HistorySettings {
  std::string warehouse;  // ORVANE_WAREHOUSE
};

// Read afresh for every export, so a changed setting applies from the next call.
HistorySettings readSettings() {
  HistorySettings s;
  s.warehouse = Base_GetEnv("ORVANE_WAREHOUSE", "var/warehouse.db");
  return s;
}

struct Column {
  std::string name;
  size_t offset = 0;
  size_t length = 0;
};

// What the metafile says. After a successful readLayout there is a table name, at least one
// column, and a recordLength of at least 1.
struct Layout {
  std::string table;
  std::vector<Column> columns;
  size_t recordLength = 0;
};

// Accepts ASCII letters, digits and underscores with no leading digit: A1 passes, 1A does not.
// Since a double quote can never pass, quoted needs no escaping; widening this set would break
// that.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (strncasecmp(name.c_str(), "sqlite_", 7) == 0) return false;  // SQLite's own tables
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }  // names are checked

bool parseNumber(const std::string& text, size_t* out) {
  // Nine digits at most keep the value below 1,000,000,000, so neither this loop nor the later sum
  // of offset and length can overflow a 32-bit size_t.
  if (text.empty() || text.size() > 9) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *out = value;
  return true;
}

// One description "TABLE.COLUMN(char,OFFSET,LENGTH)". Returns an empty text, or why it fails.
std::string parseColumn(const std::string& item, Layout* layout) {
  if (item.empty()) return "an empty column description";
  size_t open = item.find('(');
  if (open == std::string::npos || item.back() != ')') return "no (type,offset,length)";
  std::string name = item.substr(0, open);
  // The last character is known to be ')', so the '(' lies before it and the length here cannot go
  // below zero.
  std::string args = item.substr(open + 1, item.size() - open - 2);
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    std::string table = name.substr(0, dot);
    name = name.substr(dot + 1);
    if (!validName(table)) return "bad table name";
    // The table may be given on some columns only, but where it is repeated it must agree,
    // ignoring case.
    if (!layout->table.empty() && strcasecmp(layout->table.c_str(), table.c_str()) != 0) {
      return "columns of two tables";
    }
    layout->table = table;
  }
  if (!validName(name)) return "bad column name";
  if (strcasecmp(name.c_str(), HISTORY_COLUMN_NODE) == 0 ||
      strcasecmp(name.c_str(), HISTORY_COLUMN_TAVS) == 0) {
    return "a column name the export keeps for itself";
  }
  // SQLite compares column names without regard to ASCII case, so A and a would clash in CREATE
  // TABLE.
  for (const Column& c : layout->columns) {
    if (strcasecmp(c.name.c_str(), name.c_str()) == 0) return "a column named twice";
  }
  size_t c1 = args.find(',');
  size_t c2 = c1 == std::string::npos ? c1 : args.find(',', c1 + 1);
  if (c2 == std::string::npos) return "no (type,offset,length)";
  Column col;
  col.name = name;
  if (strcasecmp(args.substr(0, c1).c_str(), "char") != 0) return "a type other than char";
  // A third comma lands in the length text and fails there as a non-digit. The sum is checked as
  // well as the parts, which bounds the record buffer.
  if (!parseNumber(args.substr(c1 + 1, c2 - c1 - 1), &col.offset) ||
      !parseNumber(args.substr(c2 + 1), &col.length) || col.length == 0 ||
      col.offset + col.length > kMaxRecord) {
    return "bad offset or length";
  }
  // The record ends where its furthest column ends, whatever the order of the columns.
  // T.A(char,0,8) with B(char,8,20) gives 28; gaps between columns count towards the length but
  // are not exported.
  layout->recordLength = std::max(layout->recordLength, col.offset + col.length);
  layout->columns.push_back(col);
  return std::string();
}

// Reads and parses the metafile. 0, 6 malformed, 8 unreadable.
int readLayout(const std::string& path, Layout* layout) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Unable to open \"%s\" - %d\\\"%s\"", path.c_str(), errno,
                 strerror(errno));
    return 8;
  }
  // One byte more than the limit is asked for, so that a file over the limit shows itself by
  // filling it.
  std::string text(kMaxMetafile + 1, '\0');
  size_t n = fread(&text[0], 1, text.size(), f.get());
  if (ferror(f.get())) return 8;
  if (n > kMaxMetafile) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Metafile \"%s\" is too large", path.c_str());
    return 6;
  }
  text.resize(n);
  // Tabs are not trimmed, so a trailing tab leaves an empty last description, which is refused.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  size_t pos = 0;
  // The comparison includes the end itself, so an empty metafile still reaches parseColumn once
  // and is refused, which keeps recordLength from staying 0.
  while (pos <= text.size()) {
    size_t end = text.find('\t', pos);
    if (end == std::string::npos) end = text.size();
    std::string why = parseColumn(text.substr(pos, end - pos), layout);
    if (!why.empty()) {
      // Columns parsed so far plus one is the position, counted from 1, of the failing
      // description.
      Trace_Printf(&gTrace, TRACE_ERROR, "Metafile \"%s\": column %zu: %s", path.c_str(),
                   layout->columns.size() + 1, why.c_str());
      return 6;
    }
    pos = end + 1;
  }
  if (layout->table.empty()) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Metafile \"%s\" names no table", path.c_str());
    return 6;
  }
  return 0;
}

// A value: its bytes up to the first NUL, without trailing blanks.
std::string fieldValue(const char* record, const Column& c) {
  const char* start = record + c.offset;
  // strnlen stops at the column's end, since a value that fills its column has no NUL. In a column
  // of 6, "AB" followed by two blanks, a NUL and any byte gives "AB".
  size_t n = strnlen(start, c.length);
  while (n > 0 && start[n - 1] == ' ') --n;
  return std::string(start, n);
}

// Turns a list of NUL-terminated names closed by an empty one into comma-separated text: A, NUL,
// B, NUL, NUL gives "A,B". A null list gives an empty text.
std::string joinTavNames(const char* list) {
  std::string out;
  // The list ends with an empty text; a bound keeps a list without it from running away.
  for (int i = 0; list != nullptr && *list != '\0' && i < 1024; ++i) {
    size_t n = strnlen(list, 1024);
    if (!out.empty()) out += ',';
    out.append(list, n);
    list += n + 1;
  }
  return out;
}

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// One export's connection, transaction and insert statement. Call open, then prepareTable, then
// append for the records, then commit, stopping at the first result that is not 0. The layout is
// held by reference and must outlive the object.
class Export {
 public:
  Export(const Layout& layout, const std::string& path) : layout_(layout), path_(path) {}

  // Opens the warehouse and begins the transaction. 0 or 8.
  int open() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    // Taken over before the result is checked: SQLite usually hands back a handle even when
    // opening fails, and it is needed for the error text and must be closed.
    db_.reset(db);
    if (rc != SQLITE_OK) return fail("open");
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // IMMEDIATE asks for the write lock now, so another writer is met here, under the busy
    // timeout, and not at the first insert.
    if (exec("BEGIN IMMEDIATE") != 0) return 8;
    inTransaction_ = true;
    return 0;
  }

  // Creates the table when missing and checks that it has every column. 0, 6 or 8.
  int prepareTable() {
    // A table that already exists is left as it is, which is why its columns are compared below.
    // Being inside the transaction, a table created here disappears again on rollback.
    std::string create = "CREATE TABLE IF NOT EXISTS " + quoted(layout_.table) + " (";
    for (const Column& c : layout_.columns) create += quoted(c.name) + " TEXT, ";
    create += quoted(HISTORY_COLUMN_NODE) + " TEXT, " + quoted(HISTORY_COLUMN_TAVS) + " TEXT)";
    if (exec(create.c_str()) != 0) return 8;

    std::vector<std::string> have;
    Statement info;
    if (prepare("SELECT name FROM pragma_table_info(?1)", &info) != 0) return 8;
    sqlite3_bind_text(info.get(), 1, layout_.table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(info.get(), 0);
      have.push_back(name != nullptr ? reinterpret_cast<const char*>(name) : "");
    }
    std::vector<std::string> need = {HISTORY_COLUMN_NODE, HISTORY_COLUMN_TAVS};
    for (const Column& c : layout_.columns) need.push_back(c.name);
    for (const std::string& n : need) {
      bool found = false;
      // Case is ignored as SQLite does. Extra columns in the table are allowed; the insert names
      // its own columns and leaves those to their defaults.
      for (const std::string& h : have) found = found || strcasecmp(h.c_str(), n.c_str()) == 0;
      if (!found) {
        Trace_Printf(&gTrace, TRACE_ERROR, "Warehouse table %s has no column %s",
                     layout_.table.c_str(), n.c_str());
        return 6;
      }
    }
    // The placeholders follow the order of layout_.columns, then node, then tavs, and append must
    // bind in that same order. Two columns give ?1 and ?2, with ?3 for the node and ?4 for the
    // tavs.
    std::string insert = "INSERT INTO " + quoted(layout_.table) + " (";
    std::string values;
    int index = 1;
    for (const Column& c : layout_.columns) {
      insert += quoted(c.name) + ", ";
      values += "?" + std::to_string(index++) + ", ";
    }
    insert += quoted(HISTORY_COLUMN_NODE) + ", " + quoted(HISTORY_COLUMN_TAVS) + ") VALUES (" +
              values + "?" + std::to_string(index) + ", ?" + std::to_string(index + 1) + ")";
    return prepare(insert.c_str(), &insert_);
  }

  // Appends one record. 0 or 8.
  int append(const char* record, const char* node, const std::string& tavs) {
    sqlite3_stmt* s = insert_.get();
    // A statement that has been stepped must be reset before it takes new values; the reset itself
    // keeps the old bindings.
    sqlite3_reset(s);
    // A value that cannot be bound (no memory) stops the row: the statement would otherwise
    // insert NULL, or the value the previous record bound there.
    int index = 1;
    int bound = SQLITE_OK;
    for (const Column& c : layout_.columns) {
      // This text is gone after the iteration, so SQLITE_TRANSIENT is needed to make SQLite take
      // its own copy.
      std::string value = fieldValue(record, c);
      if (bound == SQLITE_OK)
        bound = sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()),
                                  SQLITE_TRANSIENT);
      index++;
    }
    // A missing node name is stored as NULL, distinct from an empty one.
    if (bound == SQLITE_OK)
      bound = node != nullptr ? sqlite3_bind_text(s, index, node, -1, SQLITE_TRANSIENT)
                              : sqlite3_bind_null(s, index);
    index++;
    if (bound == SQLITE_OK) bound = sqlite3_bind_text(s, index, tavs.c_str(), -1, SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) return fail("binding a value");
    if (sqlite3_step(s) != SQLITE_DONE) return fail("insert");
    return 0;
  }

  int commit() {
    if (exec("COMMIT") != 0) return 8;
    // Cleared only after COMMIT succeeds, so a failed commit still gets its rollback from the
    // destructor.
    inTransaction_ = false;
    return 0;
  }

  ~Export() {
    // The insert statement is finalized first, so it is not left pending on the connection during
    // the rollback or the close after it.
    insert_.reset();
    if (inTransaction_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  // Always returns 8, so callers can trace and return in one step. The message is read from the
  // connection, so call this before another SQLite call replaces it.
  int fail(const char* what) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Warehouse \"%s\": %s failed: %s", path_.c_str(), what,
                 db_ ? sqlite3_errmsg(db_.get()) : "no memory");
    return 8;
  }
  int exec(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : fail(sql);
  }
  int prepare(const char* sql, Statement* out) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK) return fail(sql);
    out->reset(s);
    return 0;
  }

  const Layout& layout_;
  std::string path_;
  std::unique_ptr<sqlite3, DbClose> db_;
  Statement insert_;
  bool inTransaction_ = false;
};

}  // namespace

int History_Export(unsigned flags, const char* recordFile, long reserved3, long reserved4,
                   long reserved5, long reserved6, long reserved7, long reserved8,
                   const char* nodeName, long reserved10, long reserved11, long reserved12,
                   const char* tavNames, long reserved14, long reserved15) {
  Trace_Scope scope(&gTrace, "History_Export");
  // The reserved arguments are OR-ed together, so a single nonzero one is enough to refuse the
  // call.
  if (flags != HISTORY_EXPORT_APPEND || recordFile == nullptr || *recordFile == '\0' ||
      (reserved3 | reserved4 | reserved5 | reserved6 | reserved7 | reserved8 | reserved10 |
       reserved11 | reserved12 | reserved14 | reserved15) != 0) {
    Trace_Printf(&gTrace, TRACE_ERROR, "History_Export: bad argument");
    return scope.rc = 6;
  }
  HistorySettings settings = readSettings();
  Layout layout;
  std::string metafile = std::string(recordFile) + ".hdr";
  int rc = readLayout(metafile, &layout);
  if (rc != 0) return scope.rc = rc;

  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(recordFile, "rb"), fclose);
  struct stat st;
  if (!f || fstat(fileno(f.get()), &st) != 0) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Unable to open \"%s\" - %d\\\"%s\"", recordFile, errno,
                 strerror(errno));
    return scope.rc = 8;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // The divisor is at least 1 by readLayout's checks. With records of 28 bytes, 56 bytes are two
  // records and 60 are refused. An empty file passes: the table is still created if missing, and 0
  // is returned.
  if (size % layout.recordLength != 0) {
    Trace_Printf(&gTrace, TRACE_ERROR, "\"%s\" holds %zu bytes, not whole records of %zu",
                 recordFile, size, layout.recordLength);
    return scope.rc = 6;
  }

  // Allocated before the warehouse is opened, so running out of memory here leaves the database
  // untouched.
  std::string record;
  try {
    record.resize(layout.recordLength);
  } catch (const std::bad_alloc&) {
    return scope.rc = 7;
  }
  std::string tavs = joinTavNames(tavNames);
  Export out(layout, settings.warehouse);
  rc = out.open();
  if (rc == 0) rc = out.prepareTable();
  size_t count = 0;
  // The count comes from the size taken at opening: records added to the file later are not read,
  // and a file that has shrunk since ends in a short read and 8.
  for (size_t i = 0; rc == 0 && i < size / layout.recordLength; ++i) {
    if (fread(&record[0], 1, record.size(), f.get()) != record.size()) {
      Trace_Printf(&gTrace, TRACE_ERROR, "Error reading \"%s\" - %d\\\"%s\"", recordFile, errno,
                   strerror(errno));
      rc = 8;
      break;
    }
    rc = out.append(record.data(), nodeName, tavs);
    if (rc == 0) ++count;
  }
  // Reached with 0 only if all records went in; otherwise the destructor of out undoes the whole
  // export.
  if (rc == 0) rc = out.commit();
  if (rc == 0) {
    Trace_Printf(&gTrace, TRACE_STATE, "Exported %zu record(s) of \"%s\" to %s in \"%s\"", count,
                 recordFile, layout.table.c_str(), settings.warehouse.c_str());
  }
  return scope.rc = rc;
}
