// Rows read in place (Sql_VisitRows), on both engines: the cells hold what a fetch copies into
// the output area (fixed text unpadded, NULLs, integers), a visitor that stops leaves the rest
// to the next fetch or visit, and the calls a visitor makes on its own request are refused or
// end the visit. What stops a visit from another thread is in sql_stop_test.cpp.
#include <string.h>

#include <string>
#include <vector>

#include "tests/platform/sql_fixture.h"

namespace {

// One row as the tests compare it: per column, null or its bytes.
struct CellText {
  bool null;
  std::string bytes;
  bool operator==(const CellText& o) const { return null == o.null && bytes == o.bytes; }
};
using Row = std::vector<CellText>;

Row RowOfCells(const Sql_Cell* cells, int count) {
  Row row;
  for (int i = 0; i < count; i++) {
    row.push_back({cells[i].null != 0, cells[i].null ? "" : std::string(cells[i].data, cells[i].length)});
  }
  return row;
}

// The row a fetch put into `out`, as a visit would give it (fixed text without its padding).
Row RowOfArea(const sqlda* out) {
  Row row;
  for (int i = 0; i < out->sqld; i++) {
    const sqlvar* v = Sql_Var(const_cast<sqlda*>(out), i);
    if (v->sqlnull) {
      row.push_back({true, ""});
      continue;
    }
    std::string bytes(v->sqldata, v->sqllen);
    if (v->sqltype == SQL_TYPE_CHAR || v->sqltype == SQL_TYPE_NCHAR) {
      bytes.erase(bytes.find_last_not_of(' ') + 1);
    }
    row.push_back({false, bytes});
  }
  return row;
}

const char kSitQuery[] = "SELECT SITNAME, TEXT, NOTE, SEV FROM Z9SRV.TSITDESC";

TEST_P(SqlHubEngineTest, AVisitGivesTheValuesAFetchCopies) {
  // A row with NULLs beside the sample's, and a national text of two-byte characters.
  ASSERT_EQ(SqlRun(path_, "INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES ('Bare')"), 0) << Sql_GetLastError();
  ASSERT_EQ(SqlRun(path_, "UPDATE Z9SRV.TSITDESC SET NOTE = N'ab\xC3\xA9\xC3\xA9' WHERE SITNAME = 'Disk_Low'"), 0)
      << Sql_GetLastError();
  SqlTestRequest fetched(path_, kSitQuery);
  SqlTestRequest visited(path_, kSitQuery);
  ASSERT_EQ(fetched.status, 0) << Sql_GetLastError();
  ASSERT_EQ(visited.status, 0) << Sql_GetLastError();
  ASSERT_EQ(Sql_OpenRequest(fetched.request, nullptr), 0);
  ASSERT_EQ(Sql_OpenRequest(visited.request, nullptr), 0);
  std::vector<Row> byFetch, byVisit;
  while (Sql_Fetch(fetched.cursor, fetched.out) == 0) byFetch.push_back(RowOfArea(fetched.out));
  EXPECT_EQ(SqlVisit(visited.cursor, [&](const Sql_Cell* cells, int count) {
              EXPECT_EQ(count, 4);
              byVisit.push_back(RowOfCells(cells, count));
              return 0;
            }),
            SQL_END_OF_DATA);
  ASSERT_GE(byFetch.size(), 2u);
  EXPECT_TRUE(byFetch == byVisit);
  bool sawNull = false, sawNational = false;
  for (const Row& row : byVisit) {
    if (row[0].bytes == "Bare") sawNull = row[1].null && row[2].null && row[3].null;
    if (row[2].bytes == "ab\xC3\xA9\xC3\xA9") sawNational = true;
    if (!row[3].null) {
      EXPECT_EQ(row[3].bytes.size(), 4u) << "an INTEGER is its four bytes";
    }
  }
  EXPECT_TRUE(sawNull);
  EXPECT_TRUE(sawNational);
  // The visit left the output area as it was: its entries still describe the columns.
  EXPECT_EQ(Sql_Var(visited.out, 0)->sqltype, SQL_TYPE_CHAR);
  EXPECT_EQ(Sql_Var(visited.out, 3)->sqltype, SQL_TYPE_INTEGER);
  EXPECT_EQ(SqlVisit(visited.cursor, [](const Sql_Cell*, int) { return 0; }), SQL_END_OF_DATA);
}

TEST_P(SqlHubEngineTest, AVisitorThatStopsLeavesTheRestToTheNextFetchOrVisit) {
  SqlTestRequest q(path_, "SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE");
  ASSERT_EQ(q.status, 0) << Sql_GetLastError();
  ASSERT_EQ(Sql_OpenRequest(q.request, nullptr), 0);
  std::vector<std::string> names;
  auto one = [&](const Sql_Cell* cells, int) {
    names.push_back(std::string(cells[0].data, cells[0].length));
    return 1;  // stop after this row
  };
  EXPECT_EQ(SqlVisit(q.cursor, one), 0);
  ASSERT_EQ(Sql_Fetch(q.cursor, q.out), 0);
  names.push_back(RowOfArea(q.out)[0].bytes);
  EXPECT_EQ(SqlVisit(q.cursor, one), 0);
  EXPECT_EQ(SqlVisit(q.cursor, [&](const Sql_Cell* cells, int) {
              names.push_back(std::string(cells[0].data, cells[0].length));
              return 0;
            }),
            SQL_END_OF_DATA);
  EXPECT_EQ(names, (std::vector<std::string>{"sysA", "sysB", "sysC", "sysC"}));
  EXPECT_EQ(Sql_Fetch(q.cursor, q.out), SQL_END_OF_DATA);
  EXPECT_EQ(Sql_CloseRequest(q.request), 0);
  // Refused: a null visitor, a request that is not open, a stale cursor.
  EXPECT_EQ(Sql_VisitRows(q.cursor, nullptr, nullptr), SQL_BAD_ARGUMENT);
  EXPECT_EQ(SqlVisit(q.cursor, one), SQL_WRONG_STATE);
  EXPECT_EQ(SqlVisit(SqlHandle{}, one), SQL_STALE_HANDLE);
}

// What the visitor may do to its own request: a fetch, a visit or an open is refused; a close
// or drop is taken and ends the visit, which gives the rows back.
TEST_P(SqlHubEngineTest, AVisitorsCallsOnItsOwnRequest) {
  enum Call { FETCH, VISIT, OPEN, CLOSE, DROP };
  struct Case {
    const char* name;
    Call call;
    int called;   // what the call returns
    int visited;  // what the visit returns
    int rows;     // rows the visitor saw
  } cases[] = {{"fetch", FETCH, SQL_WRONG_STATE, SQL_END_OF_DATA, 4},
               {"visit", VISIT, SQL_WRONG_STATE, SQL_END_OF_DATA, 4},
               {"open", OPEN, SQL_WRONG_STATE, SQL_END_OF_DATA, 4},
               {"close", CLOSE, 0, SQL_CANCELLED, 1},
               {"drop", DROP, 0, SQL_CANCELLED, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTestRequest q(path_, "SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE");
    ASSERT_EQ(q.status, 0) << Sql_GetLastError();
    ASSERT_EQ(Sql_OpenRequest(q.request, nullptr), 0);
    int rows = 0;
    int called = -1;
    int visited = SqlVisit(q.cursor, [&](const Sql_Cell*, int) {
      if (rows++ > 0) return 0;
      switch (c.call) {
        case FETCH: called = Sql_Fetch(q.cursor, q.out); break;
        case VISIT: called = SqlVisit(q.cursor, [](const Sql_Cell*, int) { return 0; }); break;
        case OPEN: called = Sql_OpenRequest(q.request, nullptr); break;
        case CLOSE: called = Sql_CloseRequest(q.request); break;
        case DROP: called = Sql_DropRequest(q.request); break;
      }
      return 0;
    });
    EXPECT_EQ(called, c.called);
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(rows, c.rows);
    if (c.call == DROP) {
      EXPECT_FALSE(Sql_HandleValid(q.request));
      continue;
    }
    if (c.call != CLOSE) {
      EXPECT_EQ(Sql_CloseRequest(q.request), 0);
    }
    // Closed: it opens again and gives every row.
    ASSERT_EQ(Sql_OpenRequest(q.request, nullptr), 0) << Sql_GetLastError();
    rows = 0;
    EXPECT_EQ(SqlVisit(q.cursor, [&](const Sql_Cell*, int) { return ++rows, 0; }), SQL_END_OF_DATA);
    EXPECT_EQ(rows, 4);
  }
}

}  // namespace
