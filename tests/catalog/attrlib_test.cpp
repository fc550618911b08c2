// The attribute files shipped in data/attrlib against the hub schema in data/hub/schema.sql:
// every hub and agent table and view the gateway addresses, with every column and a matching
// type and length; and the process catalog, loaded once however many threads ask at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/kshatrp.h"
#include "catalog/kshcat.h"
#include "catalog_fixture.h"

namespace {

const std::string kAttrLib = std::string(ORVANE_SOURCE_DIR) + "/data/attrlib";
const std::string kSchema = std::string(ORVANE_SOURCE_DIR) + "/data/hub/schema.sql";

struct SchemaColumn {
  std::string name;
  std::string declared;  // CHAR, VARCHAR, ...
  int capacity;          // n of CHAR(n) and the like; 0 for INTEGER and SMALLINT
};

// The SQL of a file with its "--" comments removed.
std::string readSql(const std::string& path) {
  std::ifstream in(path);
  std::string sql, line;
  while (std::getline(in, line)) {
    size_t dash = line.find("--");
    sql += line.substr(0, dash) + "\n";
  }
  return sql;
}

// The words of a text: runs of letters, digits and '_'.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// A quoted name at pos (pos moves past it), or "" when there is none.
std::string quotedName(const std::string& sql, size_t* pos) {
  while (*pos < sql.size() && isspace(static_cast<unsigned char>(sql[*pos]))) ++*pos;
  if (*pos >= sql.size() || sql[*pos] != '"') return "";
  size_t end = sql.find('"', *pos + 1);
  if (end == std::string::npos) return "";
  std::string name = sql.substr(*pos + 1, end - *pos - 1);
  *pos = end + 1;
  return name;
}

// The CREATE TABLE statements of a SQL file: table name (quotes removed) to its columns in
// order. Comments are dropped; table constraints are skipped.
std::map<std::string, std::vector<SchemaColumn>> readSchema(const std::string& path) {
  std::string sql = readSql(path);
  std::map<std::string, std::vector<SchemaColumn>> tables;
  size_t pos = 0;
  const std::string create = "CREATE TABLE";
  while ((pos = sql.find(create, pos)) != std::string::npos) {
    pos += create.size();
    while (pos < sql.size() && isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
    std::string name;
    if (sql[pos] == '"') {
      size_t end = sql.find('"', pos + 1);
      name = sql.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    } else {
      while (pos < sql.size() && !isspace(static_cast<unsigned char>(sql[pos])) && sql[pos] != '(') {
        name += sql[pos++];
      }
    }
    size_t open = sql.find('(', pos);
    int depth = 0;
    size_t i = open;
    std::vector<std::string> parts(1);
    for (; i < sql.size(); ++i) {
      char c = sql[i];
      if (c == '(' && depth++ == 0) continue;
      if (c == ')' && --depth == 0) break;
      if (c == ',' && depth == 1) {
        parts.emplace_back();
      } else {
        parts.back() += c;
      }
    }
    pos = i;
    std::vector<SchemaColumn>& columns = tables[name];
    for (const std::string& part : parts) {
      std::vector<std::string> words = wordsOf(part);
      if (words.size() < 2) continue;
      static const std::set<std::string> constraints = {"PRIMARY", "UNIQUE", "CONSTRAINT",
                                                        "FOREIGN", "CHECK"};
      if (constraints.count(words[0]) != 0) continue;
      bool sized = part.find('(') != std::string::npos && words.size() > 2 &&
                   isdigit(static_cast<unsigned char>(words[2][0]));
      columns.push_back(SchemaColumn{words[0], words[1], sized ? std::stoi(words[2]) : 0});
    }
  }
  return tables;
}

struct SchemaView {
  std::string base;                  // the table the view selects from
  std::vector<std::string> columns;  // the base columns it selects, in order
};

// The CREATE VIEW statements of a SQL file, each of the form
// CREATE VIEW "name" AS SELECT col, ... FROM "table" [WHERE ...];
// Keywords are found in any case, as SQL reads them.
std::map<std::string, SchemaView> readViews(const std::string& path) {
  std::string sql = readSql(path);
  std::string upper = sql;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::map<std::string, SchemaView> views;
  size_t pos = 0;
  const std::string create = "CREATE VIEW";
  while ((pos = upper.find(create, pos)) != std::string::npos) {
    pos += create.size();
    std::string name = quotedName(sql, &pos);
    size_t select = upper.find("SELECT", pos);
    size_t from = upper.find("FROM", select);
    if (name.empty() || select == std::string::npos || from == std::string::npos) {
      ADD_FAILURE() << "a view of " << path << " is not written as CREATE VIEW \"name\" AS SELECT ...";
      break;
    }
    SchemaView& view = views[name];
    view.columns = wordsOf(sql.substr(select + 6, from - select - 6));
    pos = from + 4;
    view.base = quotedName(sql, &pos);
  }
  return views;
}

// The catalog name of a view APPL.Vrest: APPL.rest (how a request finds it); "" when the
// name has no such form.
std::string catalogNameOfView(const std::string& view) {
  size_t point = view.find('.');
  if (point == std::string::npos || point + 1 >= view.size() || view[point + 1] != 'V') return "";
  return view.substr(0, point + 1) + view.substr(point + 2);
}

// Type number and length of every column of the .atr files of dir, read from their text:
// "APPL.TABLE.COLUMN" to {type, slng}. appl and tabl carry over from item to item.
std::map<std::string, std::pair<int, int>> readAttributeLengths(const std::string& dir) {
  std::map<std::string, std::pair<int, int>> out;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".atr") continue;
    std::ifstream in(file.path());
    EXPECT_TRUE(in.good()) << file.path();
    std::string line, appl, tabl, colu;
    int type = 0, length = -1;
    auto complete = [&] {
      if (!colu.empty()) out[appl + "." + tabl + "." + colu] = {type, length};
      colu.clear();
      type = 0;
      length = -1;
    };
    while (std::getline(in, line)) {
      if (line.size() < 5 || line[4] != ' ') continue;
      std::string key = line.substr(0, 4), value = line.substr(5);
      if (key == "entr") complete();
      if (key == "appl") appl = value;
      if (key == "tabl") tabl = value;
      if (key == "colu") colu = value;
      if (key == "type") type = std::stoi(value);
      if (key == "slng") length = std::stoi(value);
    }
    complete();
  }
  return out;
}

// The attribute type number and length a declared hub column type needs.
std::pair<int, int> expectedAttribute(const SchemaColumn& col) {
  if (col.declared == "CHAR" || col.declared == "VARCHAR") return {2, col.capacity};
  if (col.declared == "NCHAR" || col.declared == "NVARCHAR") return {10, col.capacity};
  if (col.declared == "INTEGER") return {1, 4};
  if (col.declared == "SMALLINT") return {1, 2};
  return {0, 0};
}

// The catalog type code a declared hub column type maps to; 0 for a type outside the
// schema's contract.
int expectedType(const std::string& declared) {
  if (declared == "CHAR" || declared == "VARCHAR") return 452;
  if (declared == "NCHAR" || declared == "NVARCHAR") return 1022;
  if (declared == "INTEGER" || declared == "SMALLINT") return 496;
  return 0;
}

// Tables the gateway addresses: qualified ones, without the history tables of the engine.
bool addressed(const std::string& table) {
  const std::string history = ".HISTORY";
  if (table.find('.') == std::string::npos) return false;
  return !(table.size() > history.size() &&
           table.compare(table.size() - history.size(), history.size(), history) == 0);
}

std::vector<WSQL_Table*> allTables(WSQL_Catalog& catalog,
                                   const std::map<std::string, std::vector<SchemaColumn>>& schema) {
  std::vector<WSQL_Table*> out;
  for (const auto& entry : schema) {
    if (WSQL_Table* t = catalog.GetTable(entry.first.c_str())) out.push_back(t);
  }
  return out;
}

}  // namespace

TEST(AttrLib, DescribesEveryAddressedTableAndColumnOfTheHubSchema) {
  auto schema = readSchema(kSchema);
  ASSERT_FALSE(schema.empty()) << "no CREATE TABLE read from " << kSchema;
  TraceCapture trace("error");
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  ASSERT_EQ(parser.parseDir(kAttrLib.c_str()), 0);
  EXPECT_EQ(trace.text(), "") << "the attribute files should load without an error line";

  // What the catalog must describe: the addressed tables under their names, and each view
  // APPL.Vrest under APPL.rest with the columns it selects, typed as in its base table.
  std::map<std::string, std::vector<SchemaColumn>> described;
  for (const auto& entry : schema) {
    if (addressed(entry.first)) described[entry.first] = entry.second;
  }
  for (const auto& view : readViews(kSchema)) {
    if (!addressed(view.first)) continue;
    std::string name = catalogNameOfView(view.first);
    ASSERT_NE(name, "") << view.first << " is not named APPL.Vname";
    ASSERT_EQ(schema.count(name), 0u) << view.first << " would be found as the table " << name;
    ASSERT_EQ(described.count(name), 0u) << "two views are found as " << name;
    ASSERT_EQ(schema.count(view.second.base), 1u) << view.first << " over " << view.second.base;
    std::vector<SchemaColumn>& columns = described[name];
    for (const std::string& col : view.second.columns) {
      const std::vector<SchemaColumn>& base = schema[view.second.base];
      auto found = std::find_if(base.begin(), base.end(),
                                [&](const SchemaColumn& c) { return c.name == col; });
      ASSERT_NE(found, base.end()) << view.first << " selects " << col;
      columns.push_back(*found);
    }
  }
  auto lengths = readAttributeLengths(kAttrLib);

  unsigned long addressedTables = 0;
  for (const auto& entry : described) {
    ++addressedTables;
    WSQL_Table* t = catalog.GetTable(entry.first.c_str());
    ASSERT_NE(t, nullptr) << entry.first << " is not described by any attribute file";
    for (const SchemaColumn& col : entry.second) {
      WSQL_Column* c = t->GetColumn(col.name.c_str());
      ASSERT_NE(c, nullptr) << entry.first << "." << col.name << " is missing";
      ASSERT_NE(expectedType(col.declared), 0) << entry.first << "." << col.name << " "
                                               << col.declared;
      EXPECT_EQ(c->GetType(), expectedType(col.declared))
          << entry.first << "." << col.name << " declared " << col.declared;
      ASSERT_NE(c->AttrName(), nullptr);
      // Attribute names are unique within their table, so GetAttr finds this very column.
      EXPECT_EQ(t->GetAttr(c->AttrName()), c) << entry.first << " " << c->AttrName();
      auto attribute = lengths.find(entry.first + "." + col.name);
      ASSERT_NE(attribute, lengths.end()) << entry.first << "." << col.name << " not in the files read";
      EXPECT_EQ(attribute->second, expectedAttribute(col))
          << entry.first << "." << col.name << " declared " << col.declared << "(" << col.capacity
          << "): type and slng";
    }
    EXPECT_EQ(t->Columns()->NumEntries(), entry.second.size())
        << entry.first << " has columns the schema does not declare";
    // Object names are unique across the catalog, so a request by object finds this table.
    EXPECT_EQ(catalog.GetTableByObject(t->ObjectName()), t) << t->ObjectName();
  }
  // Nothing described that the hub does not have.
  EXPECT_EQ(catalog.Count(), addressedTables);
}

TEST(AttrLib, EveryViewHasAHistoryViewOverItsTablesHistory) {
  auto schema = readSchema(kSchema);
  auto views = readViews(kSchema);
  const std::string history = ".HISTORY";
  size_t checked = 0;
  for (const auto& view : views) {
    if (!addressed(view.first)) continue;
    checked++;
    auto past = views.find(view.first + history);
    ASSERT_NE(past, views.end()) << view.first << " has no history view";
    EXPECT_EQ(past->second.base, view.second.base + history) << past->first;
    std::vector<std::string> columns = {"WRITETIME"};
    columns.insert(columns.end(), view.second.columns.begin(), view.second.columns.end());
    EXPECT_EQ(past->second.columns, columns) << past->first;
    EXPECT_EQ(schema.count(view.second.base + history), 1u) << view.second.base << " has no history";
  }
  EXPECT_GT(checked, 0u) << "no view read from " << kSchema;
}

TEST(AttrLib, EnumerationsTurnStoredCodesIntoWords) {
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  ASSERT_EQ(parser.parseDir(kAttrLib.c_str()), 0);
  struct Case {
    const char* table;
    const char* column;
    const char* stored;
    const char* shown;
  } cases[] = {
      {"Z9SRV.TSITSTSC", "DELTASTAT", "Y", "Open"},
      {"Z9SRV.TSITSTSC", "DELTASTAT", "N", "Closed"},
      {"Z9SRV.TSITSTSH", "DELTASTAT", "A", "Acknowledged"},
      {"Z9SRV.ISITSTSH", "DELTASTAT", "E", "Reopened"},
      {"Z9SRV.INODESTS", "Z9ONLINE", "Y", "Online"},
      {"Z9SRV.INODESTS", "Z9ONLINE", "N", "Offline"},
      {"Z9SRV.TOBJACCL", "OPERATION", "R", "Started"},
      {"OLOG.LOGEVENT", "SEVERITY", "5", "Fatal"},
      {"Z9SRV.TSITSTSC", "DELTASTAT", "?", "?"},
  };
  for (const Case& c : cases) {
    WSQL_Table* t = catalog.GetTable(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    WSQL_Column* col = t->GetColumn(c.column);
    ASSERT_NE(col, nullptr) << c.table << "." << c.column;
    EXPECT_STREQ(col->GetEnumeration(c.stored), c.shown) << c.table << "." << c.column;
  }
}

TEST(AttrLib, ProcessCatalogLoadsOnceWhenManyThreadsAskAtOnce) {
  // The load happens once per process: a repeated run (--gtest_repeat) has nothing to show.
  static bool ranBefore = false;
  if (ranBefore) GTEST_SKIP() << "the process catalog was loaded by an earlier repetition";
  ranBefore = true;
  ScopedEnv attrlib("QX_ATTRLIB", kAttrLib.c_str());
  ASSERT_EQ(WSQL_CatalogPtr, nullptr) << "nothing in this program may load the catalog earlier";
  const int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<WSQL_Catalog*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = WSQL_GetCatalog();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (WSQL_Catalog* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(WSQL_GetCatalog(), seen[0]);

  // A second load would have appended every column again.
  WSQL_Catalog reference;
  WSQL_AttrParser parser(&reference);
  ASSERT_EQ(parser.parseDir(kAttrLib.c_str()), 0);
  ASSERT_GT(reference.Count(), 0u);
  EXPECT_EQ(seen[0]->Count(), reference.Count());
  auto schema = readSchema(kSchema);
  for (WSQL_Table* r : allTables(reference, schema)) {
    WSQL_Table* t = seen[0]->GetTable(r->TableName());
    ASSERT_NE(t, nullptr) << r->TableName();
    EXPECT_EQ(t->Columns()->NumEntries(), r->Columns()->NumEntries()) << r->TableName();
  }
}
