// The hub dialect on the embedded hub: the statements the system sends, routing through AT
// lists and THRUNODE chains, NODELIST, HISTORY(), the hub's behaviours, quotes that cannot
// change a statement, and malformed statements refused with an error status.
#include <algorithm>

#include "platform/trace/trace.h"
#include "tests/platform/sql_fixture.h"

// Feeds SQL text to the hub and compares rows or status codes, first for statements that must
// work, then for hostile and broken ones. Tests mostly go through the fixture's path_, and the hub
// administration calls reach the same database from the side. Results depend on the fixture's
// sample rows, so counts such as four situations or four CPU rows recur. Where a statement has no
// ORDER BY, several results are sorted before they are compared, because row order is then not
// promised.
static std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Checks acceptance only: each statement must finish with status 0, whatever rows it gives. They
// run one after another on the same hub, so later ones see what earlier inserts, updates and
// deletes have done. Double quotes enclose text values in this dialect, just as single quotes do.
TEST_P(SqlHubEngineTest, StatementsTheSystemSendsAreAccepted) {
  const char* statements[] = {
      // The listing command.
      "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC",
      "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES LIKE'10000000000000000000000000000000'",
      "SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE='sysC'",
      "SELECT  OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND NODEL='sysC'",
      "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT ('RELAY')",
      // Request engine SELECT forms.
      "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT (\"RELAY\")  WHERE  SITNAME = \"Linux_Busy\"",
      "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC  WHERE SITNAME = \"Linux_Busy\"",
      "SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY\") HISTORY() ",
      "SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE HISTORY()  WHERE CPU = -1",
      "SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"*HUB\",\"RELAY\")   WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)",
      ("SELECT ORIGINNODE,CPU FROM OLNX.CPUUSE  WHERE  SYSTEM.PARMA(\"NODELIST\", \"LIST1\", 5) AND "
       "SYSTEM.PARMA(\"TIMEOUT\", \"30\", 2) AND  CPU = -1 AND BUSYPCT > 5"),
      "SELECT ATOMIZE FROM Z9SRV.TSITSTSC WHERE ATOMIZE =  N\"\" AND SITNAME = \"Disk_Low\"",
      "SELECT SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = ? AND DELTASTAT = ?",
      // INSERT, UPDATE and DELETE templates.
      "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,DELTASTAT,RESULTS,NODE) VALUES( ?, ?, ?, ?, ?, ? )",
      "INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL,OPERATION,QIBCLASSID,LSTDATE) VALUES( \"Disk_Low\", 0 ,N\"sysA\", \"R\", \"5625\", \" \" )",
      "UPDATE Z9SRV.TSITDESC SET TEXT =  \"new\", PRIO =   5  WHERE SITNAME =  \"Disk_Low\" AND PRIO =   3  ",
      "UPDATE Z9SRV.TSITSTSC AT (\"RELAY\") SET RESULTS =  \"x\" WHERE SITNAME =  \"Linux_Busy\" ",
      "DELETE FROM Z9SRV.TTMPLSIT AT (\"*HUB\") WHERE NAME = \"nobody\" AND  TEMPLATE = \"T9\"",
      // Cache queries.
      "SELECT TEMPLATE, STATE FROM Z9SRV.TTMPLSIT WHERE NAME = \"Linux_Busy\"",
      "SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*ALL_TAV\" OR NODELIST = \"*HUB\"",
      "SELECT Z9ONLINE,ORIGINNODE,PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;",
      "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"RELAY\")",
      // Client SQL of the same dialect.
      "select * from z9srv.tsitdesc where not (prio >= 2 or sitname = 'x') order by sitname desc;",
      "SELECT DISTINCT NODETYPE FROM Z9SRV.INODESTS WHERE NODETYPE IN ('M', '') AND Z9ONLINE <> 'N'",
      "SELECT TSITDESC.SITNAME FROM Z9SRV.TSITDESC WHERE TEXT IS NOT NULL AND SITNAME NOT LIKE 'NT%'",
  };
  for (const char* sql : statements) {
    // The same six values go to every statement, whether it has six markers, two or none. For the
    // status insert they fill SITNAME to NODE in order; for the two-marker status query the first
    // two serve as SITNAME and DELTASTAT.
    int status = SqlRun(path_, sql, nullptr, {"Linux_Busy", "Y", "", "Y", "USR=me~", "HUB"});
    EXPECT_EQ(status, 0) << sql << "\n  " << Sql_GetLastError();
  }
}

// Checks the rows behind the listing statements, then the matching rules of LIKE and of the equals
// sign on fixed-width text.
TEST_P(SqlHubEngineTest, ListingQueriesFindTheirRows) {
  // The second argument of Column is the index of the wanted column; 1 picks SITNAME, as
  // AFFINITIES comes first in the select list.
  EXPECT_EQ(Sorted(Column("SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES "
                          "LIKE'10000000000000000000000000000000'", 1)),
            (std::vector<std::string>{"Linux_Busy", "Linux_Idle"}));
  SqlRows rows = Rows("SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE='sysC'");
  ASSERT_EQ(rows.size(), 1u);
  // THRUNODE holds just the next hop. sysC names mid1 here, and the hub has to follow the further
  // hops itself when a statement is sent to RELAY.
  EXPECT_EQ(rows[0][1], "mid1");
  EXPECT_EQ(Column("SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT ('RELAY')"),
            (std::vector<std::string>{"Linux_Busy"}));
  // LIKE is case-sensitive and treats % and _ as wildcards only.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME LIKE 'linux%'").size(), 0u);
  // The escape \x5f is an underscore, so the pattern is D__k and covers only the four characters
  // of "Disk". The expected row has a longer name, so the test counts on a pattern matching the
  // beginning of a value.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME LIKE 'D_\x5fk' ORDER BY SITNAME"),
            (std::vector<std::string>{"Disk_Low"}));
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME LIKE '%_Idle'"),
            (std::vector<std::string>{"Linux_Idle"}));
  // An asterisk is an ordinary character in a pattern, and no name contains one, so nothing is
  // found.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME LIKE 'Linux*'").size(), 0u);
  // Fixed text compares without its trailing blanks.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 'Disk_Low   '"),
            (std::vector<std::string>{"Disk_Low"}));
}

// AT picks agent rows by the server their system reports through, directly or over several hops.
// Each case lists the systems whose rows must come back, once per row, which is why sysC with two
// CPU rows appears twice.
TEST_P(SqlHubEngineTest, AtTargetsFollowTheThrunodeChain) {
  struct Case {
    const char* at;
    std::vector<std::string> systems;
  } cases[] = {
      {"(\"RELAY\")", {"sysB", "sysC", "sysC"}},  // sysC reaches RELAY through mid1 and mid2
      {"(\"mid2\")", {"sysC", "sysC"}},
      {"(\"mid1\")", {"sysC", "sysC"}},
      {"(\"sysB\")", {"sysB"}},
      {"(\"*HUB\")", {"sysA"}},
      {"(\"HUB\", 'sysB')", {"sysA", "sysB"}},
      {"(\"nowhere\")", {}},
  };
  for (const Case& c : cases) {
    // The target list is pasted in as written in the case, with its parentheses and quotes, so
    // that both kinds of quotes are covered.
    std::string sql = std::string("SELECT ORIGINNODE FROM OLNX.CPUUSE AT ") + c.at;
    EXPECT_EQ(Sorted(Column(sql)), c.systems) << sql;
  }
  // Without AT no server is singled out and all four rows come back: one each for sysA and sysB,
  // and two for sysC.
  EXPECT_EQ(Column("SELECT ORIGINNODE FROM OLNX.CPUUSE").size(), 4u);
  // Long target lists (the all-servers form lists every server) stay one statement.
  std::string many = "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (";
  // Each round leaves a comma behind, so the real target can be appended directly. The 700 other
  // names exist nowhere and must neither cause an error nor add rows.
  for (int i = 0; i < 700; i++) many += "\"n" + std::to_string(i) + "\",";
  EXPECT_EQ(Column(many + "\"sysB\")"), (std::vector<std::string>{"sysB"}));
  std::string list;
  for (int i = 0; i < 700; i++) list += "n" + std::to_string(i) + ",";
  list += "LIST1";
  // The last argument is 1 although the list is thousands of characters long. Three rows are still
  // expected, one for sysA and two for sysC through LIST1 at the very end, so the list must not be
  // cut to that number.
  EXPECT_EQ(Column("SELECT ORIGINNODE FROM OLNX.CPUUSE WHERE SYSTEM.PARMA(\"NODELIST\", \"" + list + "\", 1)").size(), 3u);
  // Per-server tables keep the rows the named server holds; hub tables ignore AT.
  EXPECT_EQ(Column("SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"*HUB\")"), (std::vector<std::string>{"OLNX"}));
  EXPECT_EQ(Column("SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"RELAY\")"), (std::vector<std::string>{"OWIN"}));
  // All four situations come back although RELAY is named, because this table belongs to the hub
  // and not to a server.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC AT (\"RELAY\")").size(), 4u);
}

// NODELIST takes system names, list names or both, separated by commas. The result is the union,
// blanks around names do not count, and a list that names nothing selects nothing instead of
// everything.
TEST_P(SqlHubEngineTest, NodelistParmaRestrictsAgentRows) {
  struct Case {
    const char* list;
    std::vector<std::string> systems;
  } cases[] = {
      {"*ALL", {"sysA", "sysB", "sysC", "sysC"}},
      {"LIST1", {"sysA", "sysC", "sysC"}},
      {"sysB", {"sysB"}},
      {"LIST1, sysB", {"sysA", "sysB", "sysC", "sysC"}},
      {"sysC", {"sysC", "sysC"}},  // the list named after sysC holds only its server (V): not a member
      {"nolist", {}},
      {"", {}},  // names nothing
      {" , ,", {}},
  };
  for (const Case& c : cases) {
    // The third argument is the length of the list text, computed here so that each case passes a
    // matching number.
    std::string sql = std::string("SELECT ORIGINNODE FROM OLNX.CPUUSE WHERE SYSTEM.PARMA(\"NODELIST\", \"") +
                      c.list + "\", " + std::to_string(strlen(c.list)) + ")";
    EXPECT_EQ(Sorted(Column(sql)), c.systems) << sql;
  }
  // All conditions apply together. RELAY leaves sysB and two rows of sysC, LIST1 removes sysB, and
  // CPU = 0 leaves one of the two sysC rows.
  EXPECT_EQ(Sorted(Column("SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"RELAY\") WHERE "
                          "SYSTEM.PARMA(\"NODELIST\", \"LIST1\", 5) AND CPU = 0")),
            (std::vector<std::string>{"sysC"}));
}

// HISTORY() switches a table to its stored past rows. It can be combined with WHERE, ORDER BY and
// AT, and it does not mix in the current rows.
TEST_P(SqlHubEngineTest, HistoryReadsTheHistoryRows) {
  SqlRows rows = Rows("SELECT * FROM OLNX.CPUUSE HISTORY() WHERE ORIGINNODE = 'sysA' ORDER BY WRITETIME");
  ASSERT_EQ(rows.size(), 2u);
  // Values come back as text, numbers included, and WRITETIME is the first column of SELECT *.
  // Sorting by it puts the smaller value first.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1250101000000000", "sysA", "-1", "5"}));
  EXPECT_EQ(rows[1][0], "1250101001500000");
  EXPECT_EQ(Column("SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"RELAY\") HISTORY()"),
            (std::vector<std::string>{"sysB"}));
  // A table that keeps no history is reported as an unknown table, not as a syntax error, since
  // the statement itself is well formed.
  EXPECT_EQ(SqlRun(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC HISTORY()"), SQL_UNKNOWN_TABLE);
}

// An insert into the status history has a second effect: the hub also updates the matching row of
// the current status, or adds one. The test sends three events and checks both tables.
TEST_P(SqlHubEngineTest, StatusInsertUpdatesTheCurrentStatus) {
  const std::string insert =
      "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,DELTASTAT,RESULTS,NODE) "
      "VALUES( ?, ?, ?, ?, ?, ? )";
  // Existing status of Linux_Busy on sysB (held by RELAY) is acknowledged.
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Linux_Busy", "sysB", "", "A", "USR=op~", "HUB"}), 0)
      << Sql_GetLastError();
  SqlRows rows = Rows("SELECT DELTASTAT, RESULTS, NODE FROM Z9SRV.TSITSTSC WHERE SITNAME = 'Linux_Busy'");
  ASSERT_EQ(rows.size(), 1u);
  // Status and results come from the new event, but NODE stays RELAY although the insert said HUB.
  // The hub decides which server holds a known system.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"A", "USR=op~", "RELAY"}));
  // A status for a new key becomes a new current row, held by the system's server (sysC
  // reaches RELAY through mid1 and mid2); a system the hub does not know keeps the NODE given.
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Linux_Busy", "sysC", "cpu0", "Y", "", "HUB"}), 0);
  EXPECT_EQ(Sorted(Column("SELECT ORIGINNODE FROM Z9SRV.TSITSTSC AT ('RELAY') WHERE SITNAME = 'Linux_Busy'")),
            (std::vector<std::string>{"sysB", "sysC"}));
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Linux_Idle", "stranger", "", "Y", "", "HUB"}), 0);
  EXPECT_EQ(Rows("SELECT NODE FROM Z9SRV.TSITSTSC WHERE ORIGINNODE = 'stranger'"), (SqlRows{{"HUB"}}));
  // Each of the three inserts above left its own history row, including the one that only changed
  // an existing current status.
  EXPECT_EQ(Column("SELECT DELTASTAT FROM Z9SRV.TSITSTSH").size(), 3u);
  // The status-history index keeps the events for acknowledge and reset.
  EXPECT_EQ(Sorted(Column("SELECT ORIGINNODE FROM Z9SRV.ISITSTSH WHERE DELTASTAT = 'Y'")),
            (std::vector<std::string>{"stranger", "sysC"}));
}

// OPERATION decides what an insert into this table does: R starts a distribution, T stops it, and
// anything else simply adds the row. Start and stop must be repeatable without leaving duplicates.
TEST_P(SqlHubEngineTest, DistributionInsertStartsAndStops) {
  const std::string insert =
      "INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL,LSTUSRPRF,OPERATION) VALUES( ?, ?, ?, ?, ? )";
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Disk_Low", "5140", "sysA", "op", "R"}), 0) << Sql_GetLastError();
  // The same start is sent twice on purpose; the query below must still find one row.
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Disk_Low", "5140", "sysA", "op", "R"}), 0);
  EXPECT_EQ(Column("SELECT  OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND NODEL='sysA'"),
            (std::vector<std::string>{"Disk_Low"}));
  // Another distribution of the same situation is its own row; stopping one leaves the other.
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Disk_Low", "5140", "LIST1", "op", "R"}), 0);
  EXPECT_EQ(Column("SELECT NODEL FROM Z9SRV.TOBJACCL WHERE OBJNAME = 'Disk_Low'").size(), 2u);
  // The stop carries another user than the start did, so LSTUSRPRF plays no part in finding the
  // row to remove.
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Disk_Low", "5140", "sysA", "op2", "T"}), 0);
  EXPECT_EQ(Column("SELECT NODEL FROM Z9SRV.TOBJACCL WHERE OBJNAME = 'Disk_Low'"),
            (std::vector<std::string>{"LIST1"}));
  // A plain insert (no OPERATION R or T) is just a row.
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Disk_Low", "5140", "sysA", "op", ""}), 0);
  ASSERT_EQ(SqlRun(path_, insert, nullptr, {"Disk_Low", "5140", "sysA", "op", ""}), 0);
  // The stop above removed the earlier sysA row, so both rows found here come from the two plain
  // inserts. No duplicate check applies to them.
  EXPECT_EQ(Column("SELECT NODEL FROM Z9SRV.TOBJACCL WHERE NODEL = 'sysA'").size(), 2u);
}

// A SELECT on these two tables does not read stored rows. It records the command given in the
// WHERE clause and answers with one row that repeats the values, adds the server and gives a
// return code.
TEST_P(SqlHubEngineTest, TakeActionQueryIsRecordedAndAnswersOneRow) {
  SqlRows rows = Rows("SELECT ACTSECURE, CLCMD, NODE, RC FROM Z9SRV.CLACTRMT AT (\"RELAY\") WHERE ACTSECURE = ? AND CLCMD = ?",
                      {"operator", "thresh:<overrides/>; rm -rf /"});
  ASSERT_EQ(rows.size(), 1u);
  // The command text comes back unchanged, with its semicolon and markup. NODE is the server named
  // in AT.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"operator", "thresh:<overrides/>; rm -rf /", "RELAY", "0"}));
  rows = Rows("SELECT * FROM Z9SRV.CLACTLCL WHERE CLCMD = \"message:severity=1\"");
  ASSERT_EQ(rows.size(), 1u);
  // Without AT the hub itself is the target. The answer shows its name, HUB, while the log row
  // checked below has *HUB.
  EXPECT_EQ(rows[0][2], "HUB");
  HubAdmin_Result log;
  std::string error;
  // Entries are in the order in which the commands were sent, so row 0 is the RELAY command and
  // row 1 the local one.
  ASSERT_EQ(HubAdmin_ActionLog(file_.c_str(), &log, &error), 0) << error;
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(log.rows[0][1], "Z9SRV.CLACTRMT");
  EXPECT_EQ(log.rows[0][2], "RELAY");
  EXPECT_EQ(log.rows[0][3], "thresh:<overrides/>; rm -rf /");
  EXPECT_EQ(log.rows[0][4], "operator");
  // The first column differs from run to run, so only its length is checked.
  EXPECT_EQ(log.rows[0][0].size(), 16u);
  EXPECT_EQ(log.rows[1][2], "*HUB");
  // The log is an engine table: only the hub tool reads it, never hub SQL.
  EXPECT_EQ(SqlRun(path_, "SELECT * FROM HUB_ACTIONLOG"), SQL_UNKNOWN_TABLE);
  EXPECT_EQ(HubAdmin_Query(file_.c_str(), "SELECT CLCMD FROM Z9SRV.CLACTRMT", &log, &error), SQL_NOT_SUPPORTED);
  // The command condition is required: with ACTSECURE alone there is nothing to record, and the
  // statement is refused. The local query above shows that ACTSECURE may be left out.
  EXPECT_EQ(SqlRun(path_, "SELECT * FROM Z9SRV.CLACTRMT WHERE ACTSECURE = 'x'"), SQL_NOT_SUPPORTED);
}

// Values reach a statement as quoted text or through markers. Both ways are tried with text that
// looks like SQL, and the situation count afterwards shows whether any of it was carried out.
TEST_P(SqlHubEngineTest, QuotesInValuesCannotChangeTheStatement) {
  // A value that tries to end its literal matches nothing and changes nothing.
  const char* attempts[] = {
      "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 'x'' OR ''1''=''1'",
      "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = \"x\"\" OR \"\"1\"\"=\"\"1\"",
      "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 'x\"; DELETE FROM \"Z9SRV.TSITDESC\"; --'",
  };
  for (const char* sql : attempts) EXPECT_EQ(Column(sql).size(), 0u) << sql;
  // Still four rows, so the DELETE inside the third value was compared as text and never ran.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC").size(), 4u);
  // Doubled quotes stand for one quote in either kind of literal.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE TEXT = 'it''s \"here\"'"),
            (std::vector<std::string>{"Quote_Sit"}));
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE TEXT = \"it's \"\"here\"\"\""),
            (std::vector<std::string>{"Quote_Sit"}));
  // A marker value is data, whatever it holds.
  ASSERT_EQ(SqlRun(path_, "INSERT INTO Z9SRV.TSITDESC (SITNAME, TEXT) VALUES (?, ?)", nullptr,
                   {"Evil", "'); DROP TABLE \"Z9SRV.TSITDESC\"; --"}), 0);
  EXPECT_EQ(Column("SELECT TEXT FROM Z9SRV.TSITDESC WHERE SITNAME = 'Evil'"),
            (std::vector<std::string>{"'); DROP TABLE \"Z9SRV.TSITDESC\"; --"}));
  // Four sample rows plus "Evil" make five, which also proves that the table survived the DROP
  // TABLE text stored in it.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC").size(), 5u);
}

// Each statement must be refused while it is being prepared, before anything runs. The expected
// statuses separate text that does not parse from unknown tables, unknown columns, and forms that
// parse but are not offered by the hub.
TEST_P(SqlHubEngineTest, MalformedStatementsAreRefused) {
  struct Case {
    // A std::string, because some cases are put together at run time, such as 200 nested
    // parentheses or a literal of 40000 characters. These two make sure that depth and length have
    // a limit.
    std::string sql;
    int status;
  } cases[] = {
      {"", SQL_SYNTAX_ERROR},
      {"   ;", SQL_SYNTAX_ERROR},
      {"SELECT", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME, FROM Z9SRV.TSITDESC", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME =", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 'open", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME == 'x'", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE (SITNAME = 'x'", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 12abc", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE PRIO AND 5", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC; DELETE FROM Z9SRV.TSITDESC", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC -- comment", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC AT ()", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC AT (\"a\") AT (\"b\")", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = N 'x'", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = `x`", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 'a' \x01", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE " + std::string(200, '(') + "SITNAME = 'x'" +
           std::string(200, ')'), SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = '" + std::string(40000, 'x') + "'",
       SQL_SYNTAX_ERROR},
      {"DROP TABLE Z9SRV.TSITDESC", SQL_SYNTAX_ERROR},
      {"INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES ('a', 'b')", SQL_SYNTAX_ERROR},
      {"INSERT INTO Z9SRV.TSITDESC (SITNAME, SITNAME) VALUES ('a', 'b')", SQL_SYNTAX_ERROR},
      {"INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES (TEXT)", SQL_SYNTAX_ERROR},
      {"UPDATE Z9SRV.TSITDESC SET", SQL_SYNTAX_ERROR},
      {"DELETE Z9SRV.TSITDESC", SQL_SYNTAX_ERROR},
      {"SELECT SITNAME FROM NOSUCH.TABLE", SQL_UNKNOWN_TABLE},
      {"SELECT * FROM HUB_USERS", SQL_UNKNOWN_TABLE},
      {"SELECT * FROM sqlite_master", SQL_UNKNOWN_TABLE},
      {"INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES ('VALIDATION', 'N')", SQL_UNKNOWN_TABLE},
      {"SELECT NOSUCH FROM Z9SRV.TSITDESC", SQL_UNKNOWN_COLUMN},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE NOSUCH = 1", SQL_UNKNOWN_COLUMN},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC ORDER BY NOSUCH", SQL_UNKNOWN_COLUMN},
      {"SELECT TSITSTSC.SITNAME FROM Z9SRV.TSITDESC", SQL_UNKNOWN_COLUMN},
      {"UPDATE Z9SRV.TSITDESC SET NOSUCH = 1", SQL_UNKNOWN_COLUMN},
      {"SELECT COUNT(*) FROM Z9SRV.TSITDESC", SQL_NOT_SUPPORTED},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE LOWER(SITNAME) = 'x'", SQL_NOT_SUPPORTED},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = 'x' OR SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)",
       SQL_NOT_SUPPORTED},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME LIKE TEXT", SQL_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SqlHandle stmt{};
    int status = Sql_PrepareStatement(path_, c.sql.c_str(), &stmt);
    // Only the first 120 characters are shown on failure, so the very long cases do not flood the
    // test output.
    EXPECT_EQ(status, c.status) << c.sql.substr(0, 120) << "\n  " << Sql_GetLastError();
    EXPECT_STRNE(Sql_GetLastError(), "") << c.sql.substr(0, 120);
    // A refused prepare must not leave a usable handle behind, so there is nothing to free in this
    // loop.
    EXPECT_FALSE(Sql_HandleValid(stmt));
  }
  // Nothing changed on the way.
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC").size(), 4u);
  // This statement is well formed, and its fault shows only when it runs: the name is already
  // taken. It is therefore sent through SqlRun and not listed in the table above.
  EXPECT_EQ(SqlRun(path_, "INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES ('Linux_Busy')"), SQL_CONSTRAINT);
}

// Builds 3000 statements from random words and only prepares them, so no DELETE or UPDATE among
// them touches the data. It makes its own hub in a temporary folder, because it does not use the
// fixture.
TEST(SqlDialect, RandomBytesNeverCrashThePrepare) {
  char pattern[] = "/tmp/orvane-sql-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so pattern holds the real folder name
  // from here on and must be a writable array.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string file = std::string(pattern) + "/hub.db";
  std::string error;
  ASSERT_EQ(HubAdmin_Create(file.c_str(), kSqlTestSchema, kSqlTestData, false, &error), 0);
  SqlHandle path{};
  ASSERT_EQ(Sql_CreatePath(("NCS:{SOCKET=" + file + "} QX/DS:{}").c_str(), nullptr, &path), 0);
  // Words of the dialect in random order, behind a valid beginning, reach deep into the parser.
  const char* words[] = {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "AT", "HISTORY", "(", ")",
                         "Z9SRV.TSITDESC", "OLNX.CPUUSE", "SITNAME", "CPU", "SYSTEM.PARMA",
                         "\"NODELIST\"", "'x'", "N'y'", "1", "-2", "0x1F", "12.5e3", "?", "=", "<>",
                         "<=", "LIKE", "IN", "IS", "NULL", ",", ".", ";", "*", "ORDER", "BY",
                         "DESC", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "'"};
  const char* starts[] = {"SELECT SITNAME FROM Z9SRV.TSITDESC ", "SELECT * FROM OLNX.CPUUSE WHERE ",
                          "INSERT INTO Z9SRV.TSITDESC ", "UPDATE OLNX.CPUUSE SET ", "DELETE FROM OLNX.CPUUSE ", ""};
  // A fixed seed gives the same statements in each run, so a failure can be repeated. The
  // arithmetic is unsigned, where overflow wraps around by definition.
  unsigned seed = 12345;
  int accepted = 0;
  Trace_SetFile((std::string(pattern) + "/trace").c_str());  // thousands of refusals
  for (int i = 0; i < 3000; i++) {
    seed = seed * 1103515245 + 12345;
    // The lowest bits of such a generator repeat after a few steps, so each choice uses bits
    // shifted down from higher positions.
    std::string sql = starts[(seed >> 8) % (sizeof starts / sizeof *starts)];
    // The remainder is 0 to 11, so between 1 and 12 words follow the beginning.
    int length = 1 + static_cast<int>((seed >> 16) % 12);
    for (int j = 0; j < length; j++) {
      seed = seed * 1103515245 + 12345;
      sql += words[(seed >> 8) % (sizeof words / sizeof *words)];
      // In one case out of three no blank follows, so neighbouring words run together: WHERE and
      // AND become WHEREAND, while a quote or bracket directly touches the next word.
      sql += (seed >> 20) % 3 ? " " : "";
    }
    SqlHandle stmt{};
    int status = Sql_PrepareStatement(path, sql.c_str(), &stmt);
    if (status == 0) {
      accepted++;
      // Accepted statements are freed at once, so live handles do not pile up over the 3000
      // rounds.
      Sql_FreeStatement(stmt);
    } else EXPECT_TRUE(status == SQL_SYNTAX_ERROR || status == SQL_UNKNOWN_TABLE ||
                     status == SQL_UNKNOWN_COLUMN || status == SQL_NOT_SUPPORTED) << sql << " " << status;
  }
  // The trace goes back to the configured file before the temporary folder, which holds the
  // redirected one, is removed.
  Trace_SetFile(getenv("ORVANE_TRACE_FILE"));
  // Without at least one accepted statement the loop would show only that everything is refused,
  // and the code behind a successful prepare would go untested.
  EXPECT_GT(accepted, 0);
  Sql_DestroyPath(path);
  ASSERT_EQ(system(("rm -rf '" + std::string(pattern) + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlHubEngineTest,
                         ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES), SqlEngineName);
