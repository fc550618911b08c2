// Tests of the export request through the SOAP entry: file names with a date/time variable,
// files only inside the file directory and never over a page, a style sheet, a script or the
// hub list; the warehouse export read back from its SQLite database, and its record's layout.
#include <sqlite3.h>
#include <time.h>

#include <thread>
#include <vector>

#include "requests/kshexprt.h"
#include "tests/requests/requests_fixture.h"

namespace {

using reqtest::cpuGet;
using reqtest::envelope;
using reqtest::html;
using reqtest::readFile;
using reqtest::writeFile;
using testsupport::EnvGuard;

// The tests post an export request, then compare the recorded error, the answer's content and the
// files or warehouse rows left behind. Files are looked up through html() in the file directory,
// while the warehouse's record and its metafile are read by bare name from the working directory.
// The warehouse outlives a single test, so the tests that count its rows empty it first.
class ExportTest : public reqtest::RequestTest {
 protected:
  // The name goes into the XML as it is, so a name with markup characters would have to be escaped
  // by the caller.
  static std::string exportTo(const std::string& name, const std::string& extra = "") {
    return envelope("<QX_Export><filename>" + name + "</filename>" + extra + "<request>" +
                    cpuGet("main") + "</request></QX_Export>");
  }
};

// Uses local time. The buffer holds 31 characters and the terminator, and strftime leaves it
// undefined when the text does not fit, so formats have to stay short.
std::string today(const char* format) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, format, &local);
  return text;
}

TEST_F(ExportTest, AFileNameWithADateVariableIsExpandedInTheFileDirectory) {
  // Taken before the export, because the day may change while the request runs.
  std::string before = today("%y%m%d");
  auto x = post(exportTo("cpu-$yymmdd$.xml"));
  ASSERT_FALSE(x->isFault()) << x->body;
  // If no file carries the earlier date, the export ran after midnight and the date is read again.
  // Without this the test would fail once in a while around midnight.
  std::string name = reqtest::exists(html("cpu-" + before + ".xml")) ? before : today("%y%m%d");
  std::string written = readFile(html("cpu-" + name + ".xml"));
  EXPECT_EQ(written, x->content());
  EXPECT_NE(written.find(">98<"), std::string::npos) << written;
  EXPECT_EQ(x->exportedFile(), "cpu-" + name + ".xml");  // the answer names the file written

  // The subfolder is made by the test, since an export into a folder that does not exist is
  // answered with "Unable to open file."
  mkdir(html("exports").c_str(), 0700);
  auto sub = post(exportTo("exports/cpu.txt"));
  ASSERT_FALSE(sub->isFault()) << sub->body;
  EXPECT_EQ(readFile(html("exports/cpu.txt")), sub->content());
  EXPECT_EQ(sub->exportedFile(), "exports/cpu.txt");

  // A variable that is not known refuses the export; the fault's detail repeats the name as it was
  // sent, unexpanded.
  auto bad = post(exportTo("cpu-$mm$.xml"));
  EXPECT_EQ(bad->error(), "Invalid export filename date/time stamp variable.");
  EXPECT_EQ(bad->detail(), "cpu-$mm$.xml");
}

// An export writes new files and replaces its own, never a file of the gateway's (a stored
// request, the console's method list, a prefix file) unless KSH_EXPORT_OVERWRITE names it;
// one file and all of them together are bounded.
TEST_F(ExportTest, ExportsReplaceOnlyTheirOwnFilesWithinTheirBounds) {
  // These two files are written directly and not by an export, which is what makes them the
  // gateway's own in the cases below.
  writeFile(html("methods.xml"), "<methods/>");
  writeFile(html("stored-cpu.xml"), "<stored/>");
  // The insert element puts a text of a chosen length into the output, so the size of the file
  // follows from the case and not from a query's rows. The tags around it add a few bytes more.
  auto sized = [](const std::string& name, size_t bytes) {
    return envelope("<QX_Export><filename>" + name + "</filename><request><insert><big>" +
                    std::string(bytes, 'x') + "</big></insert></request></QX_Export>");
  };
  const char* kOwn =
      "Export filename refused: the file is one of the gateway's own (KSH_EXPORT_OVERWRITE names "
      "those an export may replace).";
  struct Case {
    const char* what;
    const char* overwrite;  // KSH_EXPORT_OVERWRITE
    std::string name;
    size_t bytes;
    const char* fault;      // "" for a success
  } cases[] = {
      {"a new file", nullptr, "new.xml", 10, ""},
      {"the same export again", nullptr, "new.xml", 20, ""},
      {"the console's method list", nullptr, "methods.xml", 10, kOwn},
      {"a stored request", "methods.xml", "stored-cpu.xml", 10, kOwn},
      {"a file the setting names", "methods.xml, other.xml", "methods.xml", 10, ""},
      {"one file past the bound", nullptr, "big.xml", (1 << 20) + 10,
       "Export too large: one exported file holds at most KSH_EXPORT_MAX_MB megabytes."},
      {"all files past their bound", nullptr, "more.xml", 700 * 1024,
       "Export too large: the exported files hold at most KSH_EXPORT_MAX_TOTAL_MB megabytes in "
       "all; remove some first."},
  };
  // Two files of 700 KB each do not fit in 1 MB together.
  {
    // The first 700 KB file is within both bounds. It stays in the directory and counts towards
    // the total in the cases that follow.
    EnvGuard bounds{{"KSH_EXPORT_MAX_MB", "1"}, {"KSH_EXPORT_MAX_TOTAL_MB", "1"}};
    ASSERT_FALSE(post(sized("first.xml", 700 * 1024))->isFault());
  }
  // The order of the cases matters: the second replaces the file the first one wrote, and
  // methods.xml has to be refused before the later case that names it in the setting overwrites
  // it. The last case sends 716800 bytes, which is within the bound of one file, but with
  // first.xml makes 1433600, more than the 1048576 bytes of one megabyte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard settings{{"KSH_EXPORT_OVERWRITE", c.overwrite},
                      {"KSH_EXPORT_MAX_MB", "1"},
                      {"KSH_EXPORT_MAX_TOTAL_MB", "1"}};
    // A missing file is represented by "(none)", so one comparison after a refusal covers both a
    // file that was changed and one that was newly created.
    std::string before = reqtest::exists(html(c.name)) ? readFile(html(c.name)) : "(none)";
    auto x = post(sized(c.name, c.bytes));
    // A success has the empty string as its fault, so the same comparison serves both outcomes.
    EXPECT_EQ(x->error(), c.fault) << x->body;
    if (*c.fault != '\0') {
      // Nothing replaced, nothing left behind.
      EXPECT_EQ(reqtest::exists(html(c.name)) ? readFile(html(c.name)) : "(none)", before);
    } else {
      // Looking for the whole run of x's shows that the new content arrived uncut, also where a
      // shorter or different file stood before.
      EXPECT_NE(readFile(html(c.name)).find(std::string(c.bytes, 'x')), std::string::npos);
    }
  }
}

// An export over the file of an earlier one replaces it only when it is written whole: one
// whose second sub-request fails, or whose output is past its bound, leaves that file as it
// was, and no temporary file beside it.
TEST_F(ExportTest, AFailedExportLeavesTheEarlierFileAsItWas) {
  // This export creates the file the failing ones are aimed at; its content is the reference for
  // the comparisons below.
  auto first = post(exportTo("kept.xml"));
  ASSERT_FALSE(first->isFault()) << first->body;
  const std::string before = readFile(html("kept.xml"));
  // Makes sure that the reference holds real query output; two empty texts would compare equal and
  // prove nothing.
  ASSERT_NE(before.find(">98<"), std::string::npos) << before;
  struct Case {
    const char* what;
    std::string body;
    const char* maxMb;  // KSH_EXPORT_MAX_MB
  } cases[] = {
      {"the second sub-request fails",
       envelope("<QX_Export><filename>kept.xml</filename><request id=\"a\">" + cpuGet("main") +
                "</request><request id=\"b\"><QX_Get><hub>main</hub><table>NO.SUCHTABLE</table>"
                "</QX_Get></request></QX_Export>"),
       nullptr},
      {"the output is past its bound",
       envelope("<QX_Export><filename>kept.xml</filename><request><insert><big>" + std::string(1100000, 'x') +
                "</big></insert></request></QX_Export>"),
       "1"},
  };
  // The first case fails after its first sub-request has already produced output, the second by
  // size: 1100000 characters are more than the 1048576 bytes of one megabyte. Both must leave the
  // same bytes in kept.xml.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard bound("KSH_EXPORT_MAX_MB", c.maxMb);
    auto failed = post(c.body);
    EXPECT_TRUE(failed->isFault()) << failed->body;
    EXPECT_EQ(readFile(html("kept.xml")), before);
    // Temporary files are recognised by the prefix ".kept.xml." in the file directory, so the
    // check depends on that naming.
    EXPECT_TRUE(testsupport::namesStartingWith(html(""), ".kept.xml.").empty());
  }
  // A whole export replaces it, and leaves nothing beside it either.
  auto again = post(envelope("<QX_Export><filename>kept.xml</filename><request><insert><fresh/></insert>"
                             "</request></QX_Export>"));
  ASSERT_FALSE(again->isFault()) << again->body;
  // The fresh element differs from the rows of the first export, so unequal content shows that the
  // file was replaced.
  EXPECT_NE(readFile(html("kept.xml")), before);
  EXPECT_TRUE(testsupport::namesStartingWith(html(""), ".kept.xml.").empty());
}

TEST_F(ExportTest, ExportsStayInsideTheFileDirectoryAndNeverReplaceItsPages) {
  const std::string outside = reqtest::folder() + "/outside/target.xml";
  writeFile(outside, "untouched");
  // Both links lie inside the file directory but lead out of it: one is a file, the other a
  // folder. A check of the name's text alone would accept them.
  symlink(outside.c_str(), html("link.xml").c_str());
  symlink((reqtest::folder() + "/outside").c_str(), html("linkdir").c_str());
  // Each page gets a known text, which is compared again after all refusals.
  for (const char* page : {"default.htm", "rows.xsl", "orvane.wsdl", "console.js", "orvane.css",
                           "kshxhubs.xml", "page.html"}) {
    writeFile(html(page), "page");
  }
  // The names cover several separate rules. An absolute name is refused even when it points into
  // the file directory, the hub list is protected although its .xml ending is allowed, and that
  // protection also holds for capitals and for a leading underscore.
  struct Case {
    std::string name;
    const char* fault;
  } cases[] = {
      {"../outside/target.xml", "Export filename refused: the name must lead into the file directory."},
      {"notes/../../outside/target.xml",
       "Export filename refused: the name must lead into the file directory."},
      {html("inside.xml"), "Export filename refused: absolute names are not allowed."},
      {".hidden.xml", "Export filename refused: the name must lead into the file directory."},
      {"a//b.xml", "Export filename refused: the name must lead into the file directory."},
      {"default.htm", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"page.html", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"rows.xsl", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"orvane.wsdl", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"console.js", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"orvane.css", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"noextension", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"kshxhubs.xml", "Export filename refused: the hub list file cannot be replaced."},
      {"KSHXHUBS.XML", "Export filename refused: the hub list file cannot be replaced."},
      {"_kshxhubs.xml", "Export filename refused: the hub list file cannot be replaced."},
      // A link, or a file through a linked folder, is there already and no export wrote it.
      {"link.xml", "Export filename refused: the file is one of the gateway's own "
                   "(KSH_EXPORT_OVERWRITE names those an export may replace)."},
      {"linkdir/target.xml", "Export filename refused: the file is one of the gateway's own "
                             "(KSH_EXPORT_OVERWRITE names those an export may replace)."},
      {"nosuchfolder/x.xml", "Unable to open file."},
      {std::string(300, 'a') + ".xml", "Export filename is too long."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = post(exportTo(c.name));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_EQ(x->error(), c.fault);
  }
  // The two links and the two names with ".." all lead to this file, so its unchanged text covers
  // the four of them.
  EXPECT_EQ(readFile(outside), "untouched");
  for (const char* page : {"default.htm", "rows.xsl", "orvane.wsdl", "console.js", "orvane.css",
                           "kshxhubs.xml", "page.html"}) {
    EXPECT_EQ(readFile(html(page)), "page") << page;
  }
  // The absolute name pointed here, to a place where a relative name could have been written.
  EXPECT_FALSE(reqtest::exists(html("inside.xml")));
}

TEST_F(ExportTest, TheFullNameHoldsAtMost259Characters) {
  const size_t dir = html("").size();  // the file directory and its "/"
  // Leaves room for the directory and the four characters of ".xml", so that the full name is
  // exactly at the limit. With a directory part of 30 characters and a limit of 259, that gives
  // 259 - 30 - 4 = 225 times the n.
  std::string longest(WSQL_EXPORT_NAME_MAX - dir - 4, 'n');
  auto fits = post(exportTo(longest + ".xml"));
  EXPECT_FALSE(fits->isFault()) << fits->body;
  EXPECT_TRUE(reqtest::exists(html(longest + ".xml")));
  // One more n takes the full name one character past the limit.
  auto over = post(exportTo(longest + "n.xml"));
  EXPECT_EQ(over->error(), "Export filename is too long.");
  EXPECT_FALSE(reqtest::exists(html(longest + "n.xml")));
}

TEST_F(ExportTest, OneCharacterNamesAndMissingTargets) {
  auto one = post(exportTo("x"));
  EXPECT_FALSE(one->isFault()) << one->body;
  // The request succeeds without writing a file: neither the file directory nor the working
  // directory has one of that name, even though a name without an extension is otherwise a fault.
  EXPECT_FALSE(reqtest::exists(html("x")));
  EXPECT_FALSE(reqtest::exists("x"));

  // With neither a file name nor the warehouse element there is no target for the output, and the
  // request ends with result 6.
  auto neither = post(envelope("<QX_Export><request>" + cpuGet("main") + "</request></QX_Export>"));
  EXPECT_TRUE(neither->isFault()) << neither->body;
  EXPECT_EQ(neither->result, 6);
}

// The warehouse's rows, read with SQLite.
std::vector<std::vector<std::string>> warehouseRows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  std::string file = reqtest::folder() + "/warehouse.db";
  // Opened for reading only, so a missing database is an error and is not created empty by the
  // test itself.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite hands out a connection even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    // Records a failure without ending the test; the caller then receives no rows and fails on its
    // own count too.
    ADD_FAILURE() << "no warehouse at " << file;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // After a failed prepare the statement is null, so the loop is skipped, and finalizing a null
  // statement does nothing.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // SQLite converts numbers to text here, so callers compare them as strings. The pointer is
      // valid only until the next step, which is why the value is copied into the row at once.
      const unsigned char* v = sqlite3_column_text(st, i);
      row.push_back(v != nullptr ? reinterpret_cast<const char*>(v) : "(null)");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Every warehouse test starts from an empty warehouse, also when several run in one process.
void resetWarehouse() { unlink((reqtest::folder() + "/warehouse.db").c_str()); }

TEST_F(ExportTest, WarehouseExportsAppendTheOutputWithUserAndTime) {
  resetWarehouse();
  // Has to come before the metafile is read on the next line, which expects the layout it
  // describes: the user at offset 0 with 16 bytes, the time at 16 with 16, and the data at 32 with
  // 32000, ending at 32032.
  ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
  EXPECT_EQ(readFile("kshsnap.hdr"),
            "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");
  std::string get = "<QX_Get><userid>alice</userid><hub>main</hub><table>OLNX.CPUUSE</table>"
                    "<target>web01.lnx</target><column>BUSYPCT</column>"
                    "<filter>CPU;EQ;-1</filter></QX_Get>";
  // Names both targets, to show which one wins. The user in the query is the one expected in the
  // row.
  auto x = post(envelope("<QX_Export><warehouse/><filename>both.xml</filename><request>" + get +
                         "</request></QX_Export>"));
  ASSERT_FALSE(x->isFault()) << x->body;
  EXPECT_FALSE(reqtest::exists(html("both.xml")));  // only the warehouse export runs

  auto rows = warehouseRows("SELECT USERID, WRITETIME, XMLDATA, TAVNAMES FROM SNAPSHOT");
  // Fatal, because the checks below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "alice");
  EXPECT_EQ(rows[0][1].size(), 16u);
  // The time starts with the years since 1900 in three digits, then month and day. For 2007 that
  // is 107, the same as a 1 before the two-digit year, and the literal 1 holds until 2099.
  EXPECT_EQ(rows[0][1].substr(0, 7), today("1%y%m%d").substr(0, 7));
  // The row holds the output without the blanks that fill up the record checked below.
  EXPECT_EQ(rows[0][2], x->content());
  EXPECT_EQ(rows[0][3], "ORVREQ");

  // The record: the output, then blanks up to its end.
  std::string record = readFile("kshsnap");
  // Fatal, because substr throws when its start lies past the end of a record that is too short.
  ASSERT_EQ(record.size(), WSQL_SNAPSHOT_RECORD_SIZE);
  EXPECT_EQ(record.substr(32, x->content().size()), x->content());
  EXPECT_EQ(record.find_first_not_of(' ', 32 + x->content().size()), std::string::npos);

  // Output past 32000 bytes is cut in the record; a second export adds a second row.
  std::string longText(40000, 'v');
  // The v's alone exceed the 32000 bytes of the data field by 8000, before the tags are added.
  auto big = post(envelope("<QX_Export><warehouse/><request><insert><big>" + longText +
                           "</big></insert></request></QX_Export>"));
  ASSERT_FALSE(big->isFault()) << big->body;
  // Ordering by rowid puts the new row after the one from the first export.
  rows = warehouseRows("SELECT length(XMLDATA) FROM SNAPSHOT ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "32000");
}

// Four threads export five times each, and the warehouse must then hold exactly 20 rows with 20
// different marks. If two exports shared a record, one mark would appear twice and another would
// be lost.
TEST_F(ExportTest, ConcurrentWarehouseExportsEachExportTheirOwnRecord) {
  resetWarehouse();
  ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        // The mark names thread and round, so every export has content of its own.
        std::string mark = "t" + std::to_string(t) + "r" + std::to_string(r);
        auto x = post(envelope("<QX_Export><warehouse/><request><insert><m>" + mark +
                               "</m></insert></request></QX_Export>"));
        EXPECT_FALSE(x->isFault()) << x->body;
      }
    });
  }
  // All exports have to be finished before the rows are read, and a std::thread destroyed without
  // being joined would end the process.
  for (std::thread& t : threads) t.join();
  // The threads finish in any order, so the rows are sorted by text. That equals the order of the
  // loops below while both numbers have one digit; "t10" would sort before "t2".
  auto rows = warehouseRows("SELECT XMLDATA FROM SNAPSHOT ORDER BY XMLDATA");
  std::vector<std::vector<std::string>> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      expected.push_back({"<m>t" + std::to_string(t) + "r" + std::to_string(r) + "</m>"});
    }
  }
  EXPECT_EQ(rows, expected);
}

TEST_F(ExportTest, ARefusedWarehouseExportIsReported) {
  // Damages the metafile the warehouse export works with, so the query itself can run and the
  // export after it fails.
  writeFile("kshsnap.hdr", "not a metafile");
  auto x = post(envelope("<QX_Export><warehouse/><request>" + cpuGet("main") +
                         "</request></QX_Export>"));
  EXPECT_TRUE(x->isFault()) << x->body;
  EXPECT_EQ(x->error(), "Error attempting to export to Data Warehouse.");
  // The failed export is a fault, yet the result stays 0, unlike the 6 for a request without a
  // target.
  EXPECT_EQ(x->result, 0);
  // Sets the warehouse up again after the damage, for tests that run later in the same process.
  ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
}

// The fields join without separators: 107, 03, 09, 14, 30, 15 and three zeros make 16 characters,
// and the buffer has one more for the terminator. The month is 03 because tm_mon counts from 0. A
// fixed time keeps the result independent of the clock.
TEST(ExportRecord, WriteTimeIsYearsSince1900AndTheFieldsAsDigits) {
  struct tm when {};
  when.tm_year = 107;
  when.tm_mon = 2;
  when.tm_mday = 9;
  when.tm_hour = 14;
  when.tm_min = 30;
  when.tm_sec = 15;
  char text[17];
  WSQL_ExportRequest::formatWriteTime(&when, text);
  EXPECT_STREQ(text, "1070309143015000");
}

}  // namespace
