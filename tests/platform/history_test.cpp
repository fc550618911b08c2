// Tests of History_Export: records of the export's record file appended to the warehouse table
// its metafile describes, read back with SQLite; malformed metafiles and names refused before
// the warehouse is touched; a failing export appends nothing.
#include "platform/history/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The metafile the gateway writes at start: three columns, 80 bytes, tabs between them.
const char kSnapshotMeta[] =
    "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";
// Offset plus length of the last column: 32 + 32000. A record file must be a whole multiple of
// this size.
constexpr size_t kSnapshotRecord = 32032;

// Gives each test its own folder and points the warehouse setting at a file in it that does not
// exist yet. A test writes the metafile and the records, calls exportRecords and reads the result
// back with rows. If the warehouse file is still missing afterwards, the refusal came before it
// was opened.
class HistoryExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array, and
    // dir_ is taken from it only afterwards.
    char pattern[] = "/tmp/orvane-history-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    warehouse_ = dir_ + "/warehouse.db";
    record_ = dir_ + "/kshsnap";
    setenv("ORVANE_WAREHOUSE", warehouse_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVANE_WAREHOUSE");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Replaces what the file held, so a second call for the record file leaves only the new records
  // in it. Binary mode keeps the bytes unchanged.
  void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // One snapshot record as the export request lays it out: blanks, the NUL-padded user id,
  // the 16-digit time (its NUL at 32), then the output.
  static std::string snapshot(const std::string& user, const std::string& xml) {
    std::string r(kSnapshotRecord, ' ');
    std::string id = user;
    // Pads a short id with NULs and cuts a long one, so that 16 bytes replace 16 bytes and the
    // later fields keep their offsets.
    id.resize(16, '\0');
    r.replace(0, 16, id);
    r.replace(16, 16, "1070309143015000");
    // This NUL survives only when the output is empty; otherwise the next step puts the first byte
    // of the output over it.
    r[32] = '\0';
    // The replaced range and the inserted text have the same length, at most 32000, so the record
    // stays at 32032 bytes.
    r.replace(32, std::min(xml.size(), size_t{32000}), xml.substr(0, 32000));
    return r;
  }

  // The name list is a run of NUL-terminated strings. The literal's own terminator follows the
  // written NUL, so the list ends with an empty string.
  int exportRecords(const char* node = "orvhub.lnx", const char* tavs = "HUB_ORVANE\0RELAY_EAST\0") {
    return History_Export(HISTORY_EXPORT_APPEND, record_.c_str(), 0, 0, 0, 0, 0, 0, node, 0, 0, 0,
                          tavs, 0, 0);
  }

  // The rows of `sql`, each column as text ("NULL" for a null value).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    // Opening read-only does not create a missing file, so looking at the result cannot make
    // warehouseExists true.
    EXPECT_EQ(sqlite3_open_v2(warehouse_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // If the prepare failed, s is null and the loop is skipped; the caller then gets no rows
    // besides the reported failure.
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // The text is fetched before its byte count, because the count has to describe the text
        // form of the value.
        const unsigned char* v = sqlite3_column_text(s, i);
        row.push_back(v != nullptr ? std::string(reinterpret_cast<const char*>(v),
                                                 sqlite3_column_bytes(s, i))
                                   : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  // Unlike rows, this opens for writing and creates the file when it is missing, so a test can set
  // up a table before the first export.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(warehouse_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  bool warehouseExists() { return access(warehouse_.c_str(), F_OK) == 0; }

  std::string dir_, warehouse_, record_;
};

TEST_F(HistoryExport, AppendsTheSnapshotRecordWithTheHubNames) {
  write(record_ + ".hdr", kSnapshotMeta);
  const std::string xml = "<TABLE name=\"OLNX.CPUUSE\"><DATA><ROW><BUSYPCT>42</BUSYPCT></ROW></DATA></TABLE>";
  write(record_, snapshot("ORVADMIN", xml));
  ASSERT_EQ(exportRecords(), 0);
  // A second export appends; the table stays as it was created.
  write(record_, snapshot("OPERATOR1", "<second/>   "));
  // A null node and a null name list are accepted; they read back as NULL and as empty text.
  ASSERT_EQ(exportRecords(nullptr, nullptr), 0);

  auto got = rows("SELECT USERID, WRITETIME, XMLDATA, ORIGINNODE, TAVNAMES FROM SNAPSHOT ORDER BY rowid");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"ORVADMIN", "1070309143015000", xml, "orvhub.lnx",
                                              "HUB_ORVANE,RELAY_EAST"}));
  // The three blanks after the second output are gone, since trailing blanks count as padding of
  // the field.
  EXPECT_EQ(got[1], (std::vector<std::string>{"OPERATOR1", "1070309143015000", "<second/>", "NULL", ""}));
}

TEST_F(HistoryExport, OutputOfTheWholeFieldAndEmptyOutputReadBack) {
  write(record_ + ".hdr", kSnapshotMeta);
  const std::string full(32000, 'x');
  // Two records of 32032 bytes in one file become two rows, one with the field filled to its last
  // byte and one with nothing in it.
  write(record_, snapshot("ORVADMIN", full) + snapshot("ORVADMIN", ""));
  ASSERT_EQ(exportRecords(), 0);
  auto got = rows("SELECT length(XMLDATA), XMLDATA = '' FROM SNAPSHOT ORDER BY rowid");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], "32000");
  // Empty output is stored as empty text. Were it NULL, the comparison would yield NULL instead of
  // 1.
  EXPECT_EQ(got[1][1], "1");
}

TEST_F(HistoryExport, NamesAreQuotedAndValuesBound) {
  // Key words as names, and values that would end a literal, survive unchanged.
  write(record_ + ".hdr", "ORDER.GROUP(char,0,8)\tSELECT(char,8,12)");
  // A record is 8 + 12 = 20 bytes, so these 40 bytes make two rows. Blanks fill up the short
  // values and are cut again on export.
  write(record_, std::string("a'b\"c;d ") + "x'); DROP   " + "plain   " + "DROP TABLE--");
  ASSERT_EQ(exportRecords(), 0);
  auto got = rows("SELECT \"GROUP\", \"SELECT\" FROM \"ORDER\" ORDER BY rowid");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"a'b\"c;d", "x'); DROP"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"plain", "DROP TABLE--"}));
}

TEST_F(HistoryExport, MalformedMetafilesAreRefusedBeforeTheWarehouseIsOpened) {
  struct Case {
    const char* why;
    std::string meta;
  } cases[] = {
      {"quote in a column name", "SNAPSHOT.US\"ER(char,0,16)"},
      {"statement in a table name", "SNAP;DROP.X(char,0,16)"},
      {"blank in a name", "SNAPSHOT.USER ID(char,0,16)"},
      {"name starting with a digit", "SNAPSHOT.1ST(char,0,16)"},
      {"SQLite's own table", "sqlite_master.X(char,0,16)"},
      {"name too long", "SNAPSHOT." + std::string(65, 'A') + "(char,0,16)"},
      {"two tables", "A.X(char,0,4)\tB.Y(char,4,4)"},
      {"no table", "X(char,0,4)\tY(char,4,4)"},
      {"another type", "SNAPSHOT.N(int,0,4)"},
      {"no description", "SNAPSHOT.USERID"},
      {"missing length", "SNAPSHOT.USERID(char,0)"},
      {"length zero", "SNAPSHOT.USERID(char,0,0)"},
      {"offset not a number", "SNAPSHOT.USERID(char,-1,4)"},
      {"column named twice", "SNAPSHOT.A(char,0,4)\tSNAPSHOT.a(char,4,4)"},
      {"column the export keeps", "SNAPSHOT.ORIGINNODE(char,0,4)"},
      {"empty description", "SNAPSHOT.A(char,0,4)\t\tSNAPSHOT.B(char,4,4)"},
      {"empty metafile", ""},
  };
  // 64 is a multiple of 4, 8 and 16, the record sizes that the complete layouts below add up to,
  // so no refusal stems from a part record.
  write(record_, std::string(64, ' '));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write(record_ + ".hdr", c.meta);
    EXPECT_EQ(exportRecords(), 6);
    // The cases share one folder, so a warehouse created by one of them would also show in those
    // that follow.
    EXPECT_FALSE(warehouseExists());
  }
}

TEST_F(HistoryExport, ARecordFileOfPartRecordsIsRefused) {
  write(record_ + ".hdr", kSnapshotMeta);
  write(record_, snapshot("ORVADMIN", "<a/>") + "tail");
  // 32032 + 4 = 32036 bytes is not a whole number of records. The complete first record is not
  // exported either.
  EXPECT_EQ(exportRecords(), 6);
  EXPECT_FALSE(warehouseExists());
}

TEST_F(HistoryExport, AFailedExportAppendsNothing) {
  write(record_ + ".hdr", kSnapshotMeta);
  write(record_, snapshot("ORVADMIN", "<kept/>"));
  // This export also creates the table, which has to exist before a trigger can be put on it.
  ASSERT_EQ(exportRecords(), 0);
  // The warehouse refuses the second of two records: the first is rolled back with it.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON SNAPSHOT WHEN NEW.USERID = 'BAD' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  write(record_, snapshot("GOOD", "<a/>") + snapshot("BAD", "<b/>"));
  // A failure inside the warehouse gives 8, while refused input gives 6.
  EXPECT_EQ(exportRecords(), 8);
  auto got = rows("SELECT USERID FROM SNAPSHOT");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], "ORVADMIN");
}

TEST_F(HistoryExport, AnExistingTableMustHaveEveryColumn) {
  sql("CREATE TABLE SNAPSHOT (USERID TEXT, WRITETIME TEXT)");
  write(record_ + ".hdr", kSnapshotMeta);
  write(record_, snapshot("ORVADMIN", "<a/>"));
  // The table lacks XMLDATA, which the metafile names. The export refuses instead of adding the
  // column or dropping the value.
  EXPECT_EQ(exportRecords(), 6);
  EXPECT_TRUE(rows("SELECT * FROM SNAPSHOT").empty());
}

TEST_F(HistoryExport, MissingFilesAndBadArgumentsFail) {
  EXPECT_EQ(exportRecords(), 8);  // neither metafile nor records
  write(record_ + ".hdr", kSnapshotMeta);
  EXPECT_EQ(exportRecords(), 8);  // no record file
  write(record_, snapshot("ORVADMIN", "<a/>"));
  setenv("ORVANE_WAREHOUSE", (dir_ + "/no/such/folder/w.db").c_str(), 1);
  EXPECT_EQ(exportRecords(), 8);
  // Restored so that the last check looks at the usual path; the calls below must fail by their
  // arguments alone, as both files are now in place.
  setenv("ORVANE_WAREHOUSE", warehouse_.c_str(), 1);

  EXPECT_EQ(History_Export(0, record_.c_str(), 0, 0, 0, 0, 0, 0, "n", 0, 0, 0, "", 0, 0), 6);
  // The append flag with a further bit set is refused, just like no flag at all.
  EXPECT_EQ(History_Export(HISTORY_EXPORT_APPEND | 1, record_.c_str(), 0, 0, 0, 0, 0, 0, "n", 0, 0,
                           0, "", 0, 0), 6);
  EXPECT_EQ(History_Export(HISTORY_EXPORT_APPEND, nullptr, 0, 0, 0, 0, 0, 0, "n", 0, 0, 0, "", 0, 0), 6);
  EXPECT_EQ(History_Export(HISTORY_EXPORT_APPEND, record_.c_str(), 0, 0, 0, 0, 0, 0, "n", 0, 0, 0,
                           "", 0, 1), 6);
  EXPECT_FALSE(warehouseExists());
}

}  // namespace
