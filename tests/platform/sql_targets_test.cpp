// The target set of a query (its AT targets or NODELIST, expanded through the node lists and
// the node hierarchy), bound as one value on SQLite and read in a subquery on PostgreSQL: the
// rows are those of the subquery form run directly on the database, for every kind of target
// clause, on both engines; and a change of a node or a node list, made through the client
// library or by another program, reaches the next query.
#include <stdio.h>

#include <algorithm>

#include "tests/platform/sql_fixture.h"
#include "tests/support/sqlite_rows.h"

namespace {

// A name that the set's value must carry as it is: quotes, a comma, braces, a backslash.
const char kOddName[] = "odd \"one\", {x}\\y";

std::vector<std::string> SortedTexts(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The names and the managed systems of the node lists among them, as a subquery.
std::string NamesAndMembers(const std::vector<std::string>& names) {
  std::string values, list;
  for (const std::string& n : names) {
    values += (values.empty() ? "(" : ", (") + Literal(n) + ")";
    list += (list.empty() ? "" : ", ") + Literal(n);
  }
  return "SELECT column1 FROM (VALUES " + values + ") AS names UNION SELECT \"NODE\" FROM \"Z9SRV.TNODELST\" "
         "WHERE \"NODELIST\" IN (" + list + ") AND (\"NODETYPE\" IS NULL OR rtrim(\"NODETYPE\") IN ('', 'M'))";
}

// The statement as the engine wrote it with its routing as a subquery: AT targets (through
// the node hierarchy) or a NODELIST (the names and the lists' members only).
std::string SubqueryForm(const std::vector<std::string>& names, bool at) {
  std::string set = NamesAndMembers(names);
  if (at)
    set = "WITH RECURSIVE reach(node) AS (SELECT * FROM (" + set + ") AS seeds UNION SELECT i.\"NODE\" FROM "
          "\"Z9SRV.INODESTS\" AS i JOIN reach AS r ON i.\"THRUNODE\" = r.node WHERE i.\"NODE\" <> i.\"THRUNODE\") "
          "SELECT node FROM reach";
  return "SELECT \"ORIGINNODE\", \"CPU\" FROM \"OLNX.CPUUSE\" WHERE \"ORIGINNODE\" IN (" + set + ")";
}

class SqlTargetsTest : public SqlHubEngineTest {
 protected:
  // Runs SQL of the database itself outside the library: SQLite directly, PostgreSQL with psql.
  // The rows as "value|value" texts.
  std::vector<std::string> Direct(const std::string& sql, bool write = false) {
    std::vector<std::string> rows;
    if (Engine() == SqlEngine::SQLITE) {
      if (write) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 3000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
      }
      for (const auto& row : testsupport::SqliteRows(file_, sql)) {
        std::string text;
        for (const std::string& v : row) text += (text.empty() ? "" : "|") + TrimRight(v);
        rows.push_back(text);
      }
      return rows;
    }
    const std::string script = dir_ + "/direct.sql";
    FILE* f = fopen(script.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f) return rows;
    fputs(sql.c_str(), f);
    fclose(f);
    std::string command = "psql '" + file_ + "' -X -q -v ON_ERROR_STOP=1 -At -f '" + script + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    char line[1024];
    std::string text;
    while (out && fgets(line, sizeof line, out)) {
      std::string row(line);
      while (!row.empty() && row.back() == '\n') row.pop_back();
      if (!write) rows.push_back(TrimRight(row));
      text += line;
    }
    EXPECT_EQ(out ? pclose(out) : -1, 0) << sql << ": " << text;
    return rows;
  }
  // Rows of a statement through the client library, as "value|value" texts.
  std::vector<std::string> Client(const std::string& sql) {
    std::vector<std::string> rows;
    for (const auto& row : Rows(sql)) {
      std::string text;
      for (const std::string& v : row) text += (text.empty() ? "" : "|") + v;
      rows.push_back(text);
    }
    return rows;
  }
  static std::string TrimRight(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  std::vector<std::string> Systems(const std::string& at) {
    std::vector<std::string> systems;
    for (const auto& row : Rows("SELECT ORIGINNODE FROM OLNX.CPUUSE AT (" + at + ")")) systems.push_back(row[0]);
    return SortedTexts(systems);
  }
};

TEST_P(SqlTargetsTest, BoundTargetSetsGiveTheRowsOfTheSubqueryForm) {
  // Beside the fixture's estate: a list of lists, a system with an odd name, a server's own
  // list that holds a list.
  Direct(std::string("INSERT INTO \"Z9SRV.TNODELST\" (\"NODELIST\", \"NODE\", \"NODETYPE\") VALUES ('NEST', "
                     "'LIST1', 'M'), ('NEST', 'sysB', 'M'), ('ODDLIST', ") + Literal(kOddName) +
             ", 'M'), ('*ALL_TAV', 'LIST1', 'M');"
             "INSERT INTO \"Z9SRV.INODESTS\" (\"NODE\", \"THRUNODE\", \"NODETYPE\", \"Z9ONLINE\", \"ORIGINNODE\", "
             "\"PRODUCT\") VALUES (" + Literal(kOddName) + ", 'mid1', 'M', 'Y', " + Literal(kOddName) + ", 'LNX');"
             "INSERT INTO \"OLNX.CPUUSE\" (\"ORIGINNODE\", \"CPU\", \"BUSYPCT\") VALUES (" + Literal(kOddName) +
             ", 7, 70), ('nowhere', 8, 80);",
         true);
  struct Case {
    std::vector<std::string> names;
    size_t rows;  // how many the subquery form gives: the case is not vacuous
  } cases[] = {
      {{"sysB"}, 1},
      {{"sysA", "sysB"}, 2},
      {{"LIST1"}, 3},                      // a list: its managed systems
      {{"NEST"}, 1},                       // a list of lists: its own members only
      {{"RELAY"}, 4},                      // a remote server: everything below it
      {{"HUB"}, 1},                        // the hub
      {{"mid2"}, 3},                       // a system with systems reporting through it
      {{"*ALL_TAV"}, 4},                   // the servers' list
      {{"nowhere"}, 1},                    // a name no node or list knows: its own rows
      {{"nobody"}, 0},                     // ... and one without rows
      {{"sysB", "sysB", "RELAY", "LIST1"}, 5},  // duplicates and overlaps count once
      {{"ODDLIST"}, 1},
      {{kOddName}, 1},
  };
  for (const Case& c : cases) {
    std::string at, list;
    for (const std::string& n : c.names) {
      at += (at.empty() ? "" : ", ") + Literal(n);
      list += (list.empty() ? "" : ",") + n;
    }
    std::vector<std::string> expected = SortedTexts(Direct(SubqueryForm(c.names, true)));
    EXPECT_EQ(expected.size(), c.rows) << at;
    EXPECT_EQ(SortedTexts(Client("SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE AT (" + at + ")")), expected) << at;
    // Asked again, the set comes from what the connection kept.
    EXPECT_EQ(SortedTexts(Client("SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE AT (" + at + ")")), expected) << at;
    if (list.find(',') != std::string::npos && c.names.size() == 1) continue;  // a comma splits a NODELIST
    expected = SortedTexts(Direct(SubqueryForm(c.names, false)));
    EXPECT_EQ(SortedTexts(Client("SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE WHERE SYSTEM.PARMA(\"NODELIST\", " +
                                 Literal(list) + ", " + std::to_string(list.size()) + ")")),
              expected)
        << list;
  }
  // *HUB is the hub's own node; a NODELIST that names nothing keeps no row.
  EXPECT_EQ(Client("SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE AT ('*HUB')"), Direct(SubqueryForm({"HUB"}, true)));
  EXPECT_TRUE(Client("SELECT ORIGINNODE FROM OLNX.CPUUSE WHERE SYSTEM.PARMA(\"NODELIST\", \" , \", 3)").empty());
  // A set with other conditions, a marker and an order.
  EXPECT_EQ(Client("SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE AT ('RELAY') WHERE CPU = 0 AND "
                   "SYSTEM.PARMA(\"NODELIST\", \"LIST1\", 5) ORDER BY ORIGINNODE"),
            (std::vector<std::string>{"sysC|0"}));
  EXPECT_EQ(Rows("SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE AT ('RELAY') WHERE ORIGINNODE <> ? ORDER BY CPU DESC",
                 {"sysB"}),
            (SqlRows{{kOddName, "7"}, {"sysC", "0"}, {"sysC", "-1"}}));
  // A change keeps its routing: an update AT a server changes the rows the query form reads.
  ASSERT_EQ(SqlRun(path_, "UPDATE OLNX.CPUUSE AT ('mid2') SET BUSYPCT = 99"), 0) << Sql_GetLastError();
  EXPECT_EQ(SortedTexts(Client("SELECT ORIGINNODE, BUSYPCT FROM OLNX.CPUUSE WHERE BUSYPCT = 99")),
            SortedTexts(Client("SELECT ORIGINNODE, BUSYPCT FROM OLNX.CPUUSE AT ('mid2')")));
  EXPECT_EQ(Client("SELECT ORIGINNODE FROM OLNX.CPUUSE WHERE BUSYPCT = 99").size(), 3u);
}

TEST_P(SqlTargetsTest, AChangeOfANodeOrAListReachesTheNextQuery) {
  const std::vector<std::string> list1{"sysA", "sysC", "sysC"};
  EXPECT_EQ(Systems("'LIST1'"), list1);
  EXPECT_EQ(Systems("'LIST1'"), list1);
  // Through the client library, on this path and on another one.
  ASSERT_EQ(SqlRun(path_, "INSERT INTO Z9SRV.TNODELST (NODELIST, NODE, NODETYPE) VALUES ('LIST1', 'sysB', 'M')"), 0)
      << Sql_GetLastError();
  EXPECT_EQ(Systems("'LIST1'"), (std::vector<std::string>{"sysA", "sysB", "sysC", "sysC"}));
  SqlHandle other{};
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &other), 0) << Sql_GetLastError();
  ASSERT_EQ(SqlRun(other, "DELETE FROM Z9SRV.TNODELST WHERE NODELIST = 'LIST1' AND NODE = 'sysB'"), 0);
  Sql_DestroyPath(other);
  EXPECT_EQ(Systems("'LIST1'"), list1);
  // By another program: a list row, then the node hierarchy.
  Direct("DELETE FROM \"Z9SRV.TNODELST\" WHERE \"NODELIST\" = 'LIST1' AND \"NODE\" = 'sysC'", true);
  EXPECT_EQ(Systems("'LIST1'"), (std::vector<std::string>{"sysA"}));
  const std::vector<std::string> relay{"sysB", "sysC", "sysC"};
  EXPECT_EQ(Systems("'RELAY'"), relay);
  EXPECT_EQ(Systems("'RELAY'"), relay);
  Direct("UPDATE \"Z9SRV.INODESTS\" SET \"THRUNODE\" = 'HUB' WHERE \"NODE\" = 'mid2'", true);
  EXPECT_EQ(Systems("'RELAY'"), (std::vector<std::string>{"sysB"}));
  EXPECT_EQ(Systems("'HUB'"), (std::vector<std::string>{"sysA", "sysC", "sysC"}));
  Direct("UPDATE \"Z9SRV.INODESTS\" SET \"THRUNODE\" = 'RELAY' WHERE \"NODE\" = 'mid2'", true);
  EXPECT_EQ(Systems("'RELAY'"), relay);
  // A change of another table leaves the rows as they were.
  ASSERT_EQ(SqlRun(path_, "INSERT INTO OLNX.CPUUSE (ORIGINNODE, CPU, BUSYPCT) VALUES ('sysB', 1, 1)"), 0);
  EXPECT_EQ(Systems("'RELAY'"), (std::vector<std::string>{"sysB", "sysB", "sysC", "sysC"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlTargetsTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

}  // namespace
