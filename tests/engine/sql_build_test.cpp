// Statements built from request descriptors: every template byte for byte, the routing
// through the node cache, and the composition rules that keep client text inside its value
// or name (checked on the built text and, through the real hub, on what the statement does).
#include <string.h>

#include <string>

#include "catalog/kshcat.h"
#include "core/kshstatus.h"
#include "engine/kshcache.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

// Checks the SQL text that request descriptors turn into, and for some requests what the hub does
// with it. A test fills a Request, and build() runs InitReq on it and hands back status, text and
// recorded error for an exact comparison. Where the text alone proves too little, run() sends an
// equal request through the engine and the test looks for rows in the response. The tests work on
// the fixture's hub and the catalog from WSQL_GetCatalog(), so node cache entries and added
// columns can outlast the request that caused them.
class SqlBuild : public EngineTest {
 protected:
  // Holds copies, not pointers, because the request and the exchange that own the texts are gone
  // once build() returns.
  struct Built {
    int status;
    std::string sql;
    std::string error;   // message of the recorded request error, "" when none
    std::string detail;  // its detail
  };

  // InitReq alone composes the statement; nothing here executes it. The request is taken by
  // non-const reference because InitReq writes into the descriptor, for example viewName for a
  // view.
  Built build(Request& r, const char* action = "") {
    MemoryExchange exchange;
    WSQL_Request request(hub.get(), &exchange);
    Built b;
    b.status = request.InitReq(&r.d, action);
    b.sql = request.getSQL();
    // Both getters return null when nothing was recorded, and a std::string must not be built from
    // null, so the fields then keep their empty default.
    if (exchange.getErrorMessage() != nullptr) b.error = exchange.getErrorMessage();
    if (exchange.getErrorDetail() != nullptr) b.detail = exchange.getErrorDetail();
    return b;
  }

  // Runs a request through the engine; the response text and the status.
  int run(Request& r, const char* action, std::string* text) {
    MemoryExchange exchange;
    int rc = WSQL_RunRequest(hub.get(), &exchange, &r.d, action);
    *text = exchange.text();
    return rc;
  }
};

// The columns, in order, that a select on Z9SRV.TSITDESC must list when the request names none.
const char kSitDescColumns[] =
    "SITNAME,FULLNAME,AFFINITIES,PDT,TEXT,REEV_DAYS,REEV_TIME,AUTOSTART,SITINFO,CMD,LSTDATE,"
    "LSTUSRPRF";

// The two blanks after WHERE are part of the expected text: the keyword brings one and each
// predicate starts with its own.
TEST_F(SqlBuild, HubTableSelectsEveryColumnWithFilter) {
  Request r("Z9SRV.TSITDESC");
  r.filter("SITNAME", "EQ", "Linux_CPU_Busy_Crit");
  Built b = build(r);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, std::string("SELECT ") + kSitDescColumns +
                       " FROM Z9SRV.TSITDESC WHERE  SITNAME = \"Linux_CPU_Busy_Crit\"");
}

TEST_F(SqlBuild, HubTableRoutedAndLocalWithHistory) {
  struct Case {
    const char* thrunode;
    const char* expected;
  } cases[] = {
      {"RELAY_EAST",
       "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT (\"RELAY_EAST\") HISTORY() WHERE  SITNAME = \"s1\""},
      {nullptr, "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC HISTORY() WHERE  SITNAME = \"s1\""},
      // the hub's own node is no routing node
      {"HUB_ORVANE", "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC HISTORY() WHERE  SITNAME = \"s1\""},
  };
  // The node id becomes known with the first logon.
  DS_SQLRequest probe(hub.get(), nullptr);
  // The logon has to come before the loop: the third case passes HUB_ORVANE, which can be
  // recognised as the hub's own node only once that id is known.
  probe.useGlobalPath();
  ASSERT_EQ(probe.login(0), 0);
  for (const Case& c : cases) {
    Request r("Z9SRV.TSITSTSC");
    r.column("SITNAME").column("DELTASTAT").filter("SITNAME", "EQ", "s1");
    // HISTORY() goes after the AT list when there is one, and directly after the table name
    // otherwise.
    r.d.history = 1;
    r.d.thrunode = c.thrunode;
    Built b = build(r);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.sql, c.expected);
  }
}

// A history select gets WRITETIME in front of the table's own columns. That column must not reach
// the catalog's table, or later requests without history would select it as well.
TEST_F(SqlBuild, HistoryWorksOnAPrivateCopyOfTheTable) {
  Request r("OLNX.CPUUSE");
  r.d.history = 1;
  MemoryExchange exchange;
  // Built by hand instead of through build(), since the table is inspected afterwards and the
  // request must still exist then.
  WSQL_Request request(hub.get(), &exchange);
  ASSERT_EQ(request.InitReq(&r.d, ""), 0);
  WSQL_Table* catalogTable = WSQL_GetCatalog()->GetTable("OLNX.CPUUSE");
  ASSERT_NE(request.getTable(), catalogTable);
  LinkedListIter it(request.getTable()->Columns());
  WSQL_Column* first = static_cast<WSQL_Column*>(it.Next());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->ColName(), "WRITETIME");
  EXPECT_STREQ(first->AttrName(), "Write_Time");
  EXPECT_EQ(first->GetType(), 452);
  // The catalog's table still lacks the column although the request's copy has it first.
  EXPECT_EQ(catalogTable->GetColumn("WRITETIME"), nullptr);
  EXPECT_EQ(std::string(request.getSQL()),
            "SELECT WRITETIME,ORIGINNODE,TIMESTAMP,CPU,USERPCT,SYSPCT,IDLEPCT,WAITPCT,BUSYPCT "
            "FROM OLNX.CPUUSE HISTORY() ");
}

// Parmas come before filters in the WHERE clause whatever they test. The third argument of
// SYSTEM.PARMA is the length of the value: 4 for *ALL, 2 for 30.
TEST_F(SqlBuild, ParmasThenFilters) {
  Request r("OLNX.CPUUSE");
  r.column("ORIGINNODE").column("CPU");
  r.parma("NODELIST", "*ALL").parma("TIMEOUT", "30").filter("CPU", "EQ", "-1");
  Built b = build(r);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql,
            "SELECT ORIGINNODE,CPU FROM OLNX.CPUUSE WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)"
            " AND SYSTEM.PARMA(\"TIMEOUT\", \"30\", 2) AND  CPU = -1");
}

// The column's type decides the form of the value: quoted text, quoted text with an N prefix, or a
// bare number. An attribute name is replaced by its column name, so Busy_Percent becomes BUSYPCT,
// while a column name matches in any case and is written as given, so cpu stays cpu.
TEST_F(SqlBuild, FilterQuotingFollowsTheColumnType) {
  struct Case {
    const char* table;
    const char* name;
    const char* value;
    bool attribute;
    const char* predicate;
  } cases[] = {
      {"OLNX.CPUUSE", "ORIGINNODE", "web01.lnx", false, " ORIGINNODE = \"web01.lnx\""},
      {"OLNX.CPUUSE", "BUSYPCT", "95", false, " BUSYPCT = 95"},
      {"OLNX.CPUUSE", "Busy_Percent", "0x5F", true, " BUSYPCT = 0x5F"},
      {"OLOG.LOGFILES", "ENCODING", "UTF-8", false, " ENCODING =  N\"UTF-8\""},
      {"OLNX.CPUUSE", "cpu", "-1", false, " cpu = -1"},
  };
  for (const Case& c : cases) {
    Request r(c.table);
    r.column("ORIGINNODE").filter(c.name, "EQ", c.value, c.attribute);
    Built b = build(r);
    ASSERT_EQ(b.status, 0) << c.name;
    // Skips the six characters of "WHERE " and keeps the blank that starts the predicate. Without
    // a WHERE, npos + 6 wraps to 5, and the comparison fails on a wrong tail.
    std::string tail = b.sql.substr(b.sql.find("WHERE ") + 6);
    EXPECT_EQ(tail, c.predicate);
  }
}

// After persist() each value is written as a question mark, for text and number columns alike, so
// quoting by type plays no part. The second predicate also loses its extra blank: one blank
// follows AND here, two in a statement with literal values.
TEST_F(SqlBuild, InputModeWritesMarkers) {
  Request r("OLNX.CPUUSE");
  r.column("ORIGINNODE").filter("ORIGINNODE", "EQ", "web01.lnx").filter("CPU", "GE", "0").persist();
  Built b = build(r);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, "SELECT ORIGINNODE FROM OLNX.CPUUSE WHERE  ORIGINNODE = ? AND CPU >= ?");

  Request ins("Z9SRV.TSITSTSH");
  ins.value("SITNAME", "a").value("DELTASTAT", "Y").persist();
  b = build(ins, "insert");
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,DELTASTAT) VALUES( ?, ? )");
}

// The target itself does not appear in the statement: web01.lnx is looked up and the AT list names
// RELAY_EAST, the server that manages it.
TEST_F(SqlBuild, AgentTargetIsRoutedThroughItsServer) {
  Request r("OLNX.CPUUSE");
  r.column("ORIGINNODE");
  r.d.target = "web01.lnx";
  Built b = build(r);
  ASSERT_EQ(b.status, 0) << b.error;
  EXPECT_EQ(b.sql, "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"RELAY_EAST\")  ");
}

// The error detail names the offline server, not the target that was asked for.
TEST_F(SqlBuild, AgentTargetBehindAnOfflineServerIsRefused) {
  Request r("OLNX.CPUUSE");
  r.column("ORIGINNODE");
  r.d.target = "db02.lnx";
  Built b = build(r);
  EXPECT_EQ(b.status, KSH_NOT_FOUND);
  EXPECT_EQ(b.error, "Managing system not online");
  EXPECT_EQ(b.detail, "RELAY_WEST");
}

// A target the hub does not know becomes an AT target of its own name (the hub then keeps
// only that name's rows, not every system's), and the node cache does not keep it: a flood of
// unknown names leaves the cache as it was.
TEST_F(SqlBuild, UnknownTargetIsItsOwnTargetAndNotCached) {
  // Building for a known target first puts web01.lnx in the cache, so the count and the pointer
  // taken below include it.
  Request known("OLNX.CPUUSE");
  known.column("ORIGINNODE");
  known.d.target = "web01.lnx";
  ASSERT_EQ(build(known).status, 0);
  Node* cached = hub->lookupCachedNode("web01.lnx");
  ASSERT_NE(cached, nullptr);
  const unsigned before = hub->cachedNodes();
  struct Case {
    const char* target;
    const char* sql;
  } cases[] = {
      {"ghost.lnx", "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"ghost.lnx\")  "},
      {"gh\"ost", "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"gh\"\"ost\")  "},
      {"a-name-longer-than-a-node-name-can-be", "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"a-name-longer-than-a-node-name-can-be\")  "},
  };
  for (const Case& c : cases) {
    Request r("OLNX.CPUUSE");
    r.column("ORIGINNODE");
    r.d.target = c.target;
    Built b = build(r);
    ASSERT_EQ(b.status, 0) << c.target << ": " << b.error;
    EXPECT_EQ(b.sql, c.sql);
    std::string text;
    // The text check above proves only the spelling; this run shows that the hub accepts the name
    // and returns no rows for it.
    Request again("OLNX.CPUUSE");
    again.column("ORIGINNODE");
    again.d.target = c.target;
    EXPECT_EQ(run(again, "", &text), 0) << c.target;
    EXPECT_EQ(text.find("<ROW>"), std::string::npos) << c.target << ": " << text;
  }
  for (int i = 0; i < 200; i++) {
    Request r("OLNX.CPUUSE");
    r.column("ORIGINNODE");
    // The name must live until build() returns, because the descriptor is given its character
    // pointer.
    std::string name = "ghost" + std::to_string(i);
    r.d.target = name.c_str();
    ASSERT_EQ(build(r).status, 0);
  }
  EXPECT_EQ(hub->cachedNodes(), before);
  // Comparing the pointer as well as the count shows that the old entry was neither replaced nor
  // dropped and added again.
  EXPECT_EQ(hub->lookupCachedNode("web01.lnx"), cached);
  EXPECT_EQ(build(known).sql, "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"RELAY_EAST\")  ");
}

TEST_F(SqlBuild, AllManagedSystemsListsOnlineServersWithTheApplication) {
  Request r("OLNX.CPUUSE");
  r.column("ORIGINNODE").filter("CPU", "EQ", "-1");
  // Or-ed in so that the flags the Request already carries stay set.
  r.d.reqType |= REQTYPE_ALL_MANAGED;
  Built b = build(r);
  ASSERT_EQ(b.status, 0);
  // RELAY_WEST, offline in the test above, is left out of the list.
  EXPECT_EQ(b.sql,
            "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"RELAY_EAST\",\"*HUB\")   WHERE  CPU = -1");

  // No server has the application XAPP: no AT list at all.
  Request none("XAPP.THINGS");
  none.column("NAME");
  none.d.reqType |= REQTYPE_ALL_MANAGED;
  b = build(none);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, "SELECT NAME FROM XAPP.THINGS  ");
}

// The catalog lookup finds CPUBUSY for the name VCPUBUSY and sets viewName, yet the statement must
// keep the name with the V, because that is what the client asked for.
TEST_F(SqlBuild, ViewFormIsWrittenAsGiven) {
  Request r("OLNX.VCPUBUSY");
  r.column("ORIGINNODE");
  MemoryExchange exchange;
  WSQL_Request request(hub.get(), &exchange);
  ASSERT_EQ(request.InitReq(&r.d, ""), 0);
  EXPECT_EQ(r.d.viewName, 1);
  EXPECT_STREQ(request.getTable()->TableName(), "OLNX.CPUBUSY");
  EXPECT_STREQ(request.getSQL(), "SELECT ORIGINNODE FROM OLNX.VCPUBUSY ");
}

TEST_F(SqlBuild, ClientSqlUpToTheBufferSize) {
  std::string fits = "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = \"";
  // Fills the statement to one character less than the buffer, leaving room for the terminator.
  // The prefix has 52 characters, so 8042 x's and the closing quote bring it to 8095.
  fits += std::string(WSQL_SQL_BUFFER_SIZE - 1 - fits.size() - 1, 'x') + "\"";
  ASSERT_EQ(fits.size(), 8095u);
  Request r("Z9SRV.TSITDESC", METHOD_SQL);
  r.d.sql = fits.c_str();
  Built b = build(r);
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, fits);
  // One more blank makes 8096 characters, which leaves no place for the terminator.
  std::string over = fits + " ";
  r.d.sql = over.c_str();
  EXPECT_EQ(build(r).status, KSH_NO_ROOM);
}

// Without a routing node, insert and delete are addressed to *HUB, while update gets no AT list at
// all. The action matches in any case. Blanks around values differ between templates and are
// compared exactly, so a change in spacing fails here.
TEST_F(SqlBuild, InsertUpdateDeleteTemplates) {
  struct Case {
    const char* action;
    Request request;
    const char* thrunode;
    const char* expected;
  };
  Request insert("Z9SRV.TSITSTSH");
  // Covers the value forms in one row: plain text, N-prefixed text for ATOMIZE, a bare number for
  // TYPE, and quoted text for NOTINCAT.
  insert.value("SITNAME", "s1").value("ATOMIZE", "disk /").value("TYPE", "0").value("NOTINCAT", "v");
  Request update("Z9SRV.TOBJACCL");
  update.value("OPERATION", "T").filter("OBJNAME", "EQ", "sit1").filter("NODEL", "EQ", "web01.lnx");
  Request remove("Z9SRV.TOBJACCL");
  remove.filter("OBJNAME", "EQ", "sit1").filter("NODEL", "NE", "x");
  Request numbers("OLNX.CPUUSE");
  numbers.value("ORIGINNODE", "n1").value("CPU", "-1").value("BUSYPCT", "1.5e2");
  Case cases[] = {
      {"insert", insert, nullptr,
       "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ATOMIZE,TYPE,NOTINCAT) VALUES( \"s1\","
       "N\"disk /\",  0 , \"v\" )"},
      {"insert", insert, "RELAY_EAST",
       "INSERT INTO Z9SRV.TSITSTSH AT (\"RELAY_EAST\") ( SITNAME,ATOMIZE,TYPE,NOTINCAT) VALUES( "
       "\"s1\",N\"disk /\",  0 , \"v\" )"},
      {"INSERT", numbers, nullptr,
       "INSERT INTO OLNX.CPUUSE AT (\"*HUB\") ( ORIGINNODE,CPU,BUSYPCT) VALUES( \"n1\",  -1 ,  1.5e2  )"},
      {"update", update, nullptr,
       "UPDATE Z9SRV.TOBJACCL SET OPERATION =  \"T\" WHERE OBJNAME =  \"sit1\" AND NODEL =  \"web01.lnx\" "},
      {"Update", update, "RELAY_EAST",
       "UPDATE Z9SRV.TOBJACCL AT (\"RELAY_EAST\") SET OPERATION =  \"T\" WHERE OBJNAME =  \"sit1\" AND "
       "NODEL =  \"web01.lnx\" "},
      {"delete", remove, nullptr,
       "DELETE FROM Z9SRV.TOBJACCL AT (\"*HUB\") WHERE  OBJNAME = \"sit1\" AND  NODEL <> \"x\""},
  };
  for (Case& c : cases) {
    // Each case holds its own copy of the request, so setting the node here does not carry over to
    // another case that uses the same insert or update.
    c.request.d.thrunode = c.thrunode;
    Built b = build(c.request, c.action);
    ASSERT_EQ(b.status, 0) << c.expected;
    EXPECT_EQ(b.sql, c.expected);
  }
}

// An insert without values takes its names and values from the filters, and fails with
// KSH_NOT_FOUND when there are none either. An update has no such fallback, since its filters are
// the condition: without values it is refused.
TEST_F(SqlBuild, InsertFromFiltersAndMissingValues) {
  Request fromFilters("Z9SRV.TSITSTSH");
  fromFilters.filter("SITNAME", "EQ", "s2").filter("DELTASTAT", "EQ", "N");
  Built b = build(fromFilters, "insert");
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,DELTASTAT) VALUES( \"s2\", \"N\" )");

  Request empty("Z9SRV.TSITSTSH");
  EXPECT_EQ(build(empty, "insert").status, KSH_NOT_FOUND);
  Request noValues("Z9SRV.TOBJACCL");
  noValues.filter("OBJNAME", "EQ", "x");
  EXPECT_EQ(build(noValues, "update").status, KSH_NOT_FOUND);
}

// Operators are known by name in any case. An SQL sign such as = is not a name, and it gives the
// empty string just as an unknown word or null does.
TEST_F(SqlBuild, FilterOperators) {
  struct Case {
    const char* oper;
    const char* sql;
  } cases[] = {{"EQ", "="}, {"eq", "="}, {"Ne", "<>"}, {"GE", ">="}, {"le", "<="},
               {"LT", "<"}, {"gt", ">"}, {"AND", "AND"}, {"or", "OR"}, {"like", "LIKE"},
               {"EQUALS", ""}, {"=", ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    EXPECT_STREQ(WSQL_Request::filterOper(c.oper), c.sql) << (c.oper ? c.oper : "null");
  }
}

TEST_F(SqlBuild, UnknownTablesAndFilterColumns) {
  Request unknown("NOAPP.NOTABLE");
  Built b = build(unknown);
  EXPECT_EQ(b.status, KSH_NOT_FOUND);
  EXPECT_EQ(b.error, "Invalid object name");
  EXPECT_EQ(b.detail, "NOAPP.NOTABLE");

  // Without a column list, an unknown filter column joins the table as text.
  Request added("OLNX.FSUSE");
  added.filter("EXTRA_COL", "EQ", "v");
  b = build(added);
  ASSERT_EQ(b.status, 0);
  // Only this part is searched for, because a request without a column list selects every column
  // of the table.
  EXPECT_NE(b.sql.find("WHERE  EXTRA_COL = \"v\""), std::string::npos);
  // The column is read from the catalog after the request has ended, so the addition is lasting
  // and later requests see it.
  WSQL_Column* column = WSQL_GetCatalog()->GetTable("OLNX.FSUSE")->GetColumn("EXTRA_COL");
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->GetType(), 452);

  // With a column list there is no type to write the value by: refused, naming the column.
  Request listed("OLNX.FSUSE");
  listed.column("ORIGINNODE").filter("OTHER_COL", "EQ", "v");
  b = build(listed);
  EXPECT_EQ(b.status, KSH_BAD_INPUT);
  EXPECT_EQ(b.error, "Filter column not found");
  EXPECT_EQ(b.detail, "OTHER_COL");
}

// Each request tries to make the statement do more than its template; none is built.
TEST_F(SqlBuild, TextThatBreaksTheCompositionRulesIsNotBuilt) {
  struct Case {
    const char* what;
    Request request;
    const char* action;
  };
  std::vector<Case> cases;
  // Takes the Request by value, so a temporary built by chained calls can be passed and the list
  // keeps its own copy.
  auto add = [&](const char* what, Request r, const char* action = "") {
    cases.push_back({what, r, action});
  };
  // Number values go into the statement without quotes, so their characters are the only barrier:
  // forms such as -1, 0x5F and 1.5e2 pass in the tests above, while a blank, a semicolon, two
  // dashes or an empty value are refused.
  add("text in a number filter", Request("OLNX.CPUUSE").column("CPU").filter("CPU", "EQ", "1 OR 1=1"));
  add("comment in a number filter", Request("OLNX.CPUUSE").column("CPU").filter("BUSYPCT", "EQ", "1--"));
  add("semicolon in a number filter", Request("OLNX.CPUUSE").column("CPU").filter("CPU", "EQ", "1;"));
  add("empty number", Request("OLNX.CPUUSE").column("CPU").filter("CPU", "EQ", ""));
  add("blank in a number", Request("OLNX.CPUUSE").column("CPU").filter("CPU", "EQ", "1 "));
  // Names are not quoted either, so a name that holds a comma, blank, quote, bracket or operator
  // would become part of the statement's syntax.
  add("list in a column name", Request("OLNX.CPUUSE").column("CPU,SYSPCT"));
  add("blank in a column name", Request("OLNX.CPUUSE").column("CPU FROM Z9SRV.TSITDESC"));
  add("quote in a column name", Request("OLNX.CPUUSE").column("\"CPU\""));
  add("comment in a column name", Request("OLNX.CPUUSE").column("CPU--"));
  add("operator in a filter name", Request("OLNX.CPUUSE").filter("CPU=1 OR CPU", "EQ", "x"));
  add("markup in a filter name", Request("OLNX.CPUUSE").filter("<CPU>", "EQ", "x"));
  add("semicolon in a dynamic table", Request("Z9SRV.TSITDESC;DELETE").column("SITNAME"));
  add("text in a number insert value",
      Request("OLNX.CPUUSE").value("ORIGINNODE", "n").value("CPU", "5); DELETE FROM OLNX.CPUUSE"),
      "insert");
  add("column name with a bracket in an insert",
      Request("Z9SRV.TSITSTSH").value("SITNAME) VALUES(\"x\")", "y"), "insert");
  add("text in a number update value", Request("OLNX.CPUUSE").value("CPU", "CPU + 1"), "update");
  add("name with an operator in an update", Request("Z9SRV.TOBJACCL").value("OPERATION=\"T\",NODEL", "x"),
      "update");
  add("text in a number update condition",
      Request("OLNX.CPUUSE").value("ORIGINNODE", "n").filter("CPU", "EQ", "0 OR 1=1"), "update");
  add("name with blanks in a delete condition",
      Request("Z9SRV.TOBJACCL").filter("OBJNAME = OBJNAME OR OBJNAME", "EQ", "x"), "delete");
  // A view name is written as the client gave it, so it must pass the name rules itself; otherwise
  // the client could bring its own AT list.
  add("view name with an AT list in a delete",
      Request("Z9SRV.VTOBJACCL AT (\"*HUB\")").filter("OBJNAME", "EQ", "x"), "delete");
  add("view name with an AT list in a select",
      Request("Z9SRV.VTOBJACCL AT (\"*HUB\")").column("OBJNAME"));

  for (Case& c : cases) {
    Built b = build(c.request, c.action);
    // The status is the same one an overlong statement gives; a broken composition rule has no
    // code of its own here.
    EXPECT_EQ(b.status, KSH_NO_ROOM) << c.what << ": " << b.sql;
  }
  // No refused name became part of the catalog.
  EXPECT_EQ(WSQL_GetCatalog()->GetTable("Z9SRV.TSITDESC;DELETE"), nullptr);
  // This request had no column list, the case in which an unknown filter column joins the table.
  // The name therefore has to be checked before the column is added.
  EXPECT_EQ(WSQL_GetCatalog()->GetTable("OLNX.CPUUSE")->GetColumn("<CPU>"), nullptr);
}

// Quotes inside quoted values are doubled: the hub reads the whole text as one value.
TEST_F(SqlBuild, QuotedValuesStayValuesOnTheHub) {
  const char* hostile[] = {
      "x\" OR SITNAME <> \"",
      "x\"; DELETE FROM Z9SRV.TSITDESC; --",
      "\"\"",
      "<tag attr=\"1\">&amp;</tag>",
      "a -- comment",
  };
  size_t before = Query("SELECT SITNAME FROM Z9SRV.TSITDESC").size();
  // With an empty table the row checks and the final count would pass whatever the statements did.
  ASSERT_GT(before, 0u);
  for (const char* value : hostile) {
    Request r("Z9SRV.TSITDESC");
    r.column("SITNAME").filter("SITNAME", "EQ", value);
    Built b = build(r);
    ASSERT_EQ(b.status, 0) << value;
    std::string text;
    Request again("Z9SRV.TSITDESC");
    again.column("SITNAME").filter("SITNAME", "EQ", value);
    // Status 0 shows that the hub could parse the text; the missing row shows that the value did
    // not widen the condition.
    EXPECT_EQ(run(again, "", &text), 0) << value << ": " << b.sql;
    EXPECT_EQ(text.find("<ROW>"), std::string::npos) << value;

    Request parma("OLNX.CPUUSE");
    parma.column("ORIGINNODE").parma("NODELIST", value);
    EXPECT_EQ(build(parma).status, 0) << value;
  }
  // An update whose condition value tries to widen itself changes nothing.
  Request update("Z9SRV.TOBJACCL");
  // Undoubled, the condition would end in "1" = "1" and hold for every row, and the query below
  // would then find rows with OPERATION T.
  update.value("OPERATION", "T").filter("OBJNAME", "EQ", "x\" OR \"1\" = \"1");
  std::string text;
  EXPECT_EQ(run(update, "update", &text), 0);
  EXPECT_TRUE(Query("SELECT OBJNAME FROM Z9SRV.TOBJACCL WHERE OPERATION = \"T\"").empty());
  // A routing node with quotes stays one target.
  Request routed("Z9SRV.TSITSTSC");
  routed.column("SITNAME");
  // With its quotes doubled this is a single odd node name that matches no system, not a list of
  // RELAY_EAST and *HUB.
  routed.d.thrunode = "RELAY_EAST\"), (\"*HUB";
  Built b = build(routed);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.sql, "SELECT SITNAME FROM Z9SRV.TSITSTSC AT (\"RELAY_EAST\"\"), (\"\"*HUB\")  ");
  EXPECT_EQ(run(routed, "", &text), 0) << text;
  EXPECT_EQ(text.find("<ROW>"), std::string::npos);
  // The same count as at the start shows that the DELETE inside the second value was never carried
  // out.
  EXPECT_EQ(Query("SELECT SITNAME FROM Z9SRV.TSITDESC").size(), before);
}

TEST_F(SqlBuild, StatementTooLongForTheBuffer) {
  // Each value would fit the 8095 characters alone; the two together do not.
  std::string value(8000, 'v');
  Request r("Z9SRV.TSITDESC");
  r.filter("SITNAME", "EQ", value.c_str()).filter("FULLNAME", "EQ", value.c_str());
  EXPECT_EQ(build(r).status, KSH_NO_ROOM);
  // The limit applies to the text after doubling: 4100 quotes would fit as they are, but they take
  // 8200 characters once doubled.
  std::string quotes(4100, '"');
  Request q("Z9SRV.TSITDESC");
  q.column("SITNAME").filter("SITNAME", "EQ", quotes.c_str());
  EXPECT_EQ(build(q).status, KSH_NO_ROOM);
}

}  // namespace
}  // namespace enginetest
