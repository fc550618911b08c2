// The attribute files shipped in data/attrlib against the hub schema in data/hub/schema.sql:
// every hub and agent table the gateway addresses, with every column and a matching type;
// and the process catalog, loaded once from them however many threads ask at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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
};

// The CREATE TABLE statements of a SQL file: table name (quotes removed) to its columns in
// order. Comments are dropped; table constraints are skipped.
std::map<std::string, std::vector<SchemaColumn>> readSchema(const std::string& path) {
  std::ifstream in(path);
  std::string sql, line;
  while (std::getline(in, line)) {
    size_t dash = line.find("--");
    sql += line.substr(0, dash) + "\n";
  }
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
      std::vector<std::string> words;
      std::string word;
      for (char c : part + " ") {
        if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
          word += c;
        } else if (!word.empty()) {
          words.push_back(word);
          word.clear();
        }
      }
      if (words.size() < 2) continue;
      static const std::set<std::string> constraints = {"PRIMARY", "UNIQUE", "CONSTRAINT",
                                                        "FOREIGN", "CHECK"};
      if (constraints.count(words[0]) != 0) continue;
      columns.push_back(SchemaColumn{words[0], words[1]});
    }
  }
  return tables;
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

  unsigned long addressedTables = 0;
  for (const auto& entry : schema) {
    if (!addressed(entry.first)) continue;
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
    }
    EXPECT_EQ(t->Columns()->NumEntries(), entry.second.size())
        << entry.first << " has columns the schema does not declare";
    // Object names are unique across the catalog, so a request by object finds this table.
    EXPECT_EQ(catalog.GetTableByObject(t->ObjectName()), t) << t->ObjectName();
  }
  // Nothing described that the hub does not have.
  EXPECT_EQ(catalog.Count(), addressedTables);
  EXPECT_EQ(allTables(catalog, schema).size(), addressedTables);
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
