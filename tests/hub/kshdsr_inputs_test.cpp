// Tests of copying a fetched row's cells into another statement's inputs, as execution does
// for a request of two statements: every column type the hub declares goes across byte for
// byte (setInputBytes), into another hub's table and into the markers of a query that must
// find the row again.
#include "hub/kshdsr.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "tests/hub/hubtest.h"

namespace {

const char kColumns[] = "C8, V8, NC8, NV8, I, S";
const int kColumnCount = 6;

// Rows that reach the edges of each type: full capacity, empty and short texts, blanks,
// national text of several bytes a character, the extremes of both integer types.
const char kSourceRows[] =
    "INSERT INTO TEST.TYPES (C8, V8, NC8, NV8, I, S) VALUES "
    "(\"abcdefgh\", \"abcdefgh\", N\"n\xc3\xa4he\", N\"gr\xc3\xbc\xc3\x9f" "e\", 2147483647, 32767)";
const char* const kMoreRows[] = {
    "INSERT INTO TEST.TYPES (C8, V8, NC8, NV8, I, S) VALUES "
    "(\"a\", \"\", N\"x\", N\"\", -2147483648, -32768)",
    "INSERT INTO TEST.TYPES (C8, V8, NC8, NV8, I, S) VALUES "
    "(\"a b\", \" lead\", N\"\xe2\x82\xac\", N\"t \", 0, 0)",
    "INSERT INTO TEST.TYPES (C8, V8, NC8, NV8, I, S) VALUES "
    "(\"SIT_01\", \"x&y<z\", N\"ab\", N\"\xc3\xa9t\xc3\xa9\", -1, 1)",
};

// One hub's rows of TEST.TYPES as text, in a fixed order.
std::vector<std::vector<std::string>> hubRows(const std::string& db) {
  HubAdmin_Result result;
  std::string error;
  std::string sql = std::string("SELECT ") + kColumns + " FROM TEST.TYPES";
  EXPECT_EQ(HubAdmin_Query(db.c_str(), sql.c_str(), &result, &error), 0) << error;
  std::sort(result.rows.begin(), result.rows.end());
  return result.rows;
}

// The bytes of an output cell: its current length, cut to its capacity.
std::string cellBytes(const sqlvar* v) {
  int length = std::min(v->sqllen, v->sqlcapacity);
  return std::string(v->sqldata, static_cast<size_t>(std::max(length, 0)));
}

class RowCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = makeHub(&sourceDb_);
    target_ = makeHub(&targetDb_);
    std::string error;
    HubAdmin_Result ignored;
    ASSERT_EQ(HubAdmin_Query(sourceDb_.c_str(), kSourceRows, &ignored, &error), 0) << error;
    for (const char* row : kMoreRows) {
      ASSERT_EQ(HubAdmin_Query(sourceDb_.c_str(), row, &ignored, &error), 0) << error;
    }
  }

  std::unique_ptr<WSQL_Hub> makeHub(std::string* db) {
    static int serial = 0;
    std::string tav = "COPY" + std::to_string(++serial) + "_" + std::to_string(getpid());
    *db = hubtest::CreateHub(tav, "NODE_" + tav);
    return std::unique_ptr<WSQL_Hub>(new WSQL_Hub(tav.c_str(), "svc", "alias", nullptr));
  }

  // A created statement on the hub's global path.
  static std::unique_ptr<DS_SQLSelect> created(WSQL_Hub* hub, const std::string& sql) {
    std::unique_ptr<DS_SQLSelect> r(new DS_SQLSelect(hub, sql.c_str()));
    r->useGlobalPath();
    EXPECT_EQ(r->login(0), 0);
    EXPECT_EQ(r->create(0, nullptr), 0);
    return r;
  }

  // Copies every cell of the current row of `from` into the inputs of `to`.
  static void copyRow(DS_SQLSelect* from, DS_SQLRequest* to) {
    sqlda* out = from->getOutputSQLDA();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->sqld, kColumnCount);
    for (int i = 0; i < out->sqld; i++) {
      const sqlvar* v = Sql_Var(out, i);
      std::string bytes = cellBytes(v);
      ASSERT_EQ(to->setInputBytes(i, v->sqldata, static_cast<int>(bytes.size())), 0)
          << "column " << i << " type " << v->sqltype;
    }
  }

  std::string sourceDb_, targetDb_;
  std::unique_ptr<WSQL_Hub> source_, target_;
  // The statement texts live as long as the statements (the wrapper keeps no copy).
  const std::string select_ = std::string("SELECT ") + kColumns + " FROM TEST.TYPES";
  const std::string insert_ = std::string("INSERT INTO TEST.TYPES (") + kColumns +
                              ") VALUES (?, ?, ?, ?, ?, ?)";
  const std::string match_ = select_ +
                             " WHERE C8 = ? AND V8 = ? AND NC8 = ? AND NV8 = ? AND I = ? AND S = ?";
};

TEST_F(RowCopyTest, EveryColumnTypeIsCopiedIntoAnotherHub) {
  auto aux = created(source_.get(), select_);
  auto main = created(target_.get(), insert_);
  ASSERT_EQ(aux->open(), 0);
  int rows = 0;
  int rc;
  while ((rc = aux->fetch()) == 0) {
    ++rows;
    ASSERT_EQ(main->CurrentState(), DS_SQLRequest::SQL_CREATED);
    copyRow(aux.get(), main.get());
    ASSERT_EQ(main->open(), 0) << "row " << rows;
    ASSERT_EQ(main->close(), 0);
  }
  EXPECT_EQ(rc, 514);
  EXPECT_EQ(aux->close(), 0);
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(hubRows(targetDb_), hubRows(sourceDb_));
}

TEST_F(RowCopyTest, CopiedCellsFindTheirRowAgain) {
  auto aux = created(source_.get(), select_);
  auto main = created(source_.get(), match_);
  ASSERT_EQ(aux->open(), 0);
  int rows = 0;
  while (aux->fetch() == 0) {
    ++rows;
    copyRow(aux.get(), main.get());
    ASSERT_EQ(main->open(), 0) << "row " << rows;
    ASSERT_EQ(main->fetch(), 0) << "row " << rows << " not found by its own cells";
    sqlda* found = main->getOutputSQLDA();
    sqlda* wanted = aux->getOutputSQLDA();
    for (int i = 0; i < kColumnCount; i++) {
      EXPECT_EQ(cellBytes(Sql_Var(found, i)), cellBytes(Sql_Var(wanted, i)))
          << "row " << rows << " column " << i;
    }
    EXPECT_EQ(main->fetch(), 514) << "row " << rows << " matched more than once";
    ASSERT_EQ(main->close(), 0);
  }
  EXPECT_EQ(aux->close(), 0);
  EXPECT_EQ(rows, 4);
}

// The contract of the raw form on one created statement (TEST.TYPES's inputs: CHAR(8),
// VARCHAR(8), NCHAR(8), NVARCHAR(8), INTEGER, SMALLINT).
TEST_F(RowCopyTest, RawBytesAreRefusedOutsideTheContract) {
  auto main = created(target_.get(), insert_);
  sqlda* in = main->getInputSQLDA();
  ASSERT_NE(in, nullptr);
  const char bytes[] = "0123456789";
  struct Case {
    int index;
    const void* data;
    int length;
    int rc;
    int storedLength;  // the entry's current length afterwards
  } cases[] = {
      {0, bytes, 10, 0, 8},        // cut to the capacity
      {1, bytes, 3, 0, 3},
      {1, nullptr, 0, 0, 0},       // nothing to store: the entry is only cleared
      {4, bytes, 40000, 0, 4},     // a length beyond any entry's capacity
      {5, bytes, 2, 0, 2},
      {1, bytes, -1, -1, -1},      // negative length
      {1, nullptr, 1, -1, -1},     // no data
      {-1, bytes, 1, -1, -1},      // index outside the area
      {in->sqln, bytes, 1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main->setInputBytes(c.index, c.data, c.length), c.rc)
        << c.index << "/" << c.length;
    if (c.rc == 0) {
      const sqlvar* v = Sql_Var(in, c.index);
      EXPECT_EQ(v->sqllen, c.storedLength) << c.index << "/" << c.length;
      EXPECT_EQ(memcmp(v->sqldata, bytes, static_cast<size_t>(c.storedLength)), 0);
    }
  }

  // Inputs exist only while the statement is created and not open.
  for (int i = 0; i < kColumnCount; i++) ASSERT_EQ(main->setInputBytes(i, bytes, 0), 0);
  ASSERT_EQ(main->open(), 0);
  EXPECT_EQ(main->setInputBytes(0, bytes, 1), -1);
  ASSERT_EQ(main->close(), 0);
  ASSERT_EQ(main->drop(), 0);
  EXPECT_EQ(main->setInputBytes(0, bytes, 1), -1);
}

}  // namespace
