// Audit trail: the JSON line of a record (escaping, the outcome and its reason, the UTC
// stamp), which client SQL counts as changing data, and the file: nothing without
// KSH_AUDIT_FILE, whole lines appended by concurrent writers, a file that cannot be opened.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/kshaudit.h"
#include "tests/support/files.h"

namespace {

using testsupport::readFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty entry, so the number of entries equals the
  // number of newline-terminated lines. A last piece without a newline would count as a line too.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `user` and `reason` may be null; the other fields are fixed so that tests can compare whole
// lines.
WSQL_AuditRecord record(const char* user, const char* method, bool ok, const char* reason) {
  WSQL_AuditRecord r = {};
  r.user = user;
  r.client = "127.0.0.1:40000";
  r.hub = "soap";
  r.method = method;
  r.table = "Z9SRV.TSITSTSH";
  r.ok = ok;
  r.refusal = reason;
  return r;
}

// A scratch folder and KSH_AUDIT_FILE pointing into it for one test.
class AuditFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-audit-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the pattern is a local
    // array and not a string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the path is set here. The file does not exist yet, so tests can check whether and how
    // the writer creates it.
    path_ = dir_ + "/audit.log";
    setenv("KSH_AUDIT_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole process. Left in place, it would send audit lines of later
    // tests to a folder that is about to be removed.
    unsetenv("KSH_AUDIT_FILE");
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string dir_;
  std::string path_;
};

}  // namespace

TEST(AuditLine, CarriesEveryFieldAndTheUtcTime) {
  // 2026-12-24 05:00:00 UTC.
  std::string line = WSQL_AuditLine(record("OPERATOR1", "QX_Reset", true, nullptr), 1798088400);
  // Comparing the complete line also pins the order of the fields, the closing newline, and that a
  // successful outcome carries no reason.
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-24T05:00:00Z\",\"user\":\"OPERATOR1\",\"client\":\"127.0.0.1:40000\","
            "\"hub\":\"soap\",\"method\":\"QX_Reset\",\"table\":\"Z9SRV.TSITSTSH\",\"outcome\":\"ok\"}\n");
}

TEST(AuditLine, RefusedLinesGiveTheReasonAndNullsAreEmpty) {
  WSQL_AuditRecord r = record(nullptr, "QX_WTO", false, "Must specify data for QX WTO method");
  // Together with the null user this covers two missing texts; both keys must still appear, with
  // empty values.
  r.table = nullptr;
  std::string line = WSQL_AuditLine(r, 0);
  EXPECT_NE(line.find("\"user\":\"\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"table\":\"\""), std::string::npos) << line;
  // The closing brace is part of the searched text, so the reason has to be the last field of the
  // line.
  EXPECT_NE(line.find("\"outcome\":\"refused\",\"reason\":\"Must specify data for QX WTO method\"}"),
            std::string::npos)
      << line;
}

TEST(AuditLine, EscapesTextsAsJson) {
  struct Case {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines\r\tend", "two\\nlines\\r\\tend"},
      {"bell\x07", "bell\\u0007"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // UTF-8 stays as it is
      {"bad\xff byte", "bad\\ufffd byte"},       // not UTF-8
      {"cut \xe2\x82", "cut \\ufffd\\ufffd"},    // a sequence cut short
      {"over\xc0\xaf", "over\\ufffd\\ufffd"},    // an overlong form
  };
  for (const Case& c : cases) {
    WSQL_AuditRecord r = record(c.value, "insert", true, nullptr);
    std::string line = WSQL_AuditLine(r, 0);
    EXPECT_NE(line.find(std::string("\"user\":\"") + c.escaped + "\""), std::string::npos)
        << c.value << " -> " << line;
    // The first newline must be the last character. A line break inside a value would otherwise
    // split one record into two lines of the file.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(AuditSql, OnlyPlainSelectsLeaveNoLine) {
  // The cases turn on the statement that really runs: leading blanks, comments and parentheses are
  // passed over, words inside a quoted text do not count, and both a later statement after a
  // semicolon and the main statement after a WITH clause do. Empty input changes nothing.
  struct Case {
    const char* sql;
    bool changes;
  } cases[] = {
      {"SELECT SITNAME FROM Z9SRV.TSITDESC", false},
      {"  select * from OLNX.CPUUSE;", false},
      {"(SELECT 1)", false},
      {"-- note\nSELECT 1", false},
      {"SELECT 'DELETE FROM X' FROM Z9SRV.TSITDESC", false},
      {"WITH s AS (SELECT SITNAME FROM Z9SRV.TSITDESC) SELECT * FROM s", false},
      {"WITH s AS (SELECT 1) DELETE FROM Z9SRV.TSITDESC", true},
      {"SELECT NODE FROM Z9SRV.TNODELST; DELETE FROM Z9SRV.TNODELST", true},
      {"select 1;drop table Z9SRV.TSITDESC", true},
      {"INSERT INTO Z9SRV.TNODELST (NODE) VALUES ('x')", true},
      {"update Z9SRV.TSITDESC SET SITNAME = 'x'", true},
      {"/* why */ DELETE FROM Z9SRV.TSITDESC", true},
      {"DROP TABLE Z9SRV.TSITDESC", true},
      {"SELECT * FROM Z9SRV.CLACTRMT AT (web01.lnx)", true},  // runs and records a command
      {"SELECT * FROM clactlcl", true},
      {"", false},
      {"  ;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WSQL_AuditSqlChanges(c.sql), c.changes) << c.sql;
  EXPECT_FALSE(WSQL_AuditSqlChanges(nullptr));
  // The table name alone is not enough when another qualifier stands before it, whereas upper and
  // lower case make no difference.
  EXPECT_FALSE(WSQL_AuditIsActionTable("OTHER.CLACTRMT"));
  EXPECT_TRUE(WSQL_AuditIsActionTable("z9srv.ClActRmt"));
}

TEST_F(AuditFile, NothingIsWrittenWithoutTheSetting) {
  unsetenv("KSH_AUDIT_FILE");
  // Auditing that is switched off is a success, not an error, so callers get 0 although no file
  // appears.
  EXPECT_EQ(WSQL_AuditWrite(record("u", "insert", true, nullptr)), 0);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(AuditFile, AppendsWholeLinesFromConcurrentWriters) {
  // The file already holds a line before the first audit write, so a writer that truncated it on
  // opening would be noticed.
  std::ofstream(path_) << "{\"earlier\":true}\n";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // A long reason makes each line larger than a small write would carry in one piece.
  std::string reason(3000, 'r');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop changes it while the threads run. The reason is
    // shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kLines; i++) {
        EXPECT_EQ(WSQL_AuditWrite(record(user.c_str(), "delete", false, reason.c_str())), 0);
      }
    });
  }
  // The file is read only after all writers have finished, so a missing line cannot be one still
  // under way.
  for (auto& th : threads) th.join();
  std::vector<std::string> got = lines(readFile(path_));
  // 8 threads with 200 lines each plus the earlier line make 1601. Fatal, because the loop below
  // indexes into the result.
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(got[0], "{\"earlier\":true}");
  std::string whole = "\"reason\":\"" + reason + "\"}";
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_EQ(got[i].compare(0, 9, "{\"time\":\""), 0) << got[i].substr(0, 80);
    // The distance from the last match to the end equals the length of the text only if the line
    // ends with it. With the check of the beginning, this catches lines that were torn or mixed
    // with another thread's.
    ASSERT_EQ(got[i].size() - got[i].rfind(whole), whole.size()) << got[i].substr(0, 80);
  }
}

TEST_F(AuditFile, NewFileIsPrivateAndAFollowingSettingIsUsed) {
  ASSERT_EQ(WSQL_AuditWrite(record("u", "insert", true, nullptr)), 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be read and write for the owner alone,
  // as the trail names users and clients.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string second = dir_ + "/second.log";
  // No call announces the change, so the writer has to look at the setting again for each record.
  setenv("KSH_AUDIT_FILE", second.c_str(), 1);
  ASSERT_EQ(WSQL_AuditWrite(record("v", "update", true, nullptr)), 0);
  // The first file still has its single line, which shows that the second record went only to the
  // new file.
  EXPECT_EQ(lines(readFile(path_)).size(), 1u);
  ASSERT_EQ(lines(readFile(second)).size(), 1u);
  EXPECT_NE(readFile(second).find("\"user\":\"v\""), std::string::npos);
}

TEST_F(AuditFile, AFileThatCannotBeOpenedFailsWithoutHarm) {
  // The parent folders do not exist, and the writer is expected to report 8 instead of creating
  // them.
  std::string missing = dir_ + "/no/such/folder/audit.log";
  setenv("KSH_AUDIT_FILE", missing.c_str(), 1);
  EXPECT_EQ(WSQL_AuditWrite(record("u", "insert", true, nullptr)), 8);
  setenv("KSH_AUDIT_FILE", path_.c_str(), 1);
  // The failure does not stick: with a usable path the next record is written normally, and the
  // line count shows that the failed one was not kept back and added later.
  EXPECT_EQ(WSQL_AuditWrite(record("u", "insert", true, nullptr)), 0);
  EXPECT_EQ(lines(readFile(path_)).size(), 1u);
}
