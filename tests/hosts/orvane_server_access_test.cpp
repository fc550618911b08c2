// The hub list's access levels through orvane-server: a user on the Query list only may read
// by every path but changes nothing by any of them (client SQL that is not a plain query, WTO,
// take action, QX_Get and GET changes, a request file's sub-request), each refusal the user
// lists' own fault and an audit line, the hub's database unchanged byte for byte; the same
// requests of a user on the Update list change the hub.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"
#include "tests/hosts/hub_test_support.h"
#include "tests/support/sqlite_rows.h"

namespace {

using gatewaytest::envelope;
using gatewaytest::readFile;
using gatewaytest::request;
using Reply = gatewaytest::HttpReply;

const char kRefusal[] = "Hub User Access List Validation Failed.";

// Each occurrence of "@" in `text` replaced by `user`.
std::string as(const std::string& text, const std::string& user) {
  std::string out;
  for (char c : text) out += c == '@' ? user : std::string(1, c);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether two contents of the hub's database are the same; otherwise the first line that differs.
::testing::AssertionResult sameRows(const std::string& before, const std::string& after) {
  if (before == after) return ::testing::AssertionSuccess();
  std::vector<std::string> a = lines(before), b = lines(after);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  return ::testing::AssertionFailure() << "line " << i << " was \"" << (i < a.size() ? a[i] : "")
                                       << "\", is \"" << (i < b.size() ? b[i] : "") << "\"";
}

// The sample hub under "soap" with reader1 on its Query list and operator1 on its Update list,
// an audit file, and orvane-server.
class AccessLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-access-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_EQ(hubtest::CreateSampleHub(hubFile(), false, &error), 0) << error;
    std::ofstream(dir_ + "/broker.txt") << "HUB_ORVANE HUB_ORVANE hub.db\n";
    mkdir((dir_ + "/HTML").c_str(), 0700);
    std::ofstream(dir_ + "/HTML/kshxhubs.xml")
        << "<ENTERPRISE>\n<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Service_Name>soap</Service_Name>\n"
           "<Alias>soap</Alias>\n<Access>\n<Query>\n<User>reader1</User>\n</Query>\n<Update>\n"
           "<User>operator1</User>\n</Update>\n</Access>\n</HUB>\n</ENTERPRISE>\n";
    server_.dir = dir_;
    ASSERT_TRUE(server_.start({{"KSH_AUDIT_FILE", auditFile()}})) << readFile(dir_ + "/err.log");
  }

  void TearDown() override {
    if (server_.pid > 0) {
      EXPECT_EQ(server_.stop(), 0) << readFile(dir_ + "/err.log");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string hubFile() const { return dir_ + "/hub.db"; }
  std::string auditFile() const { return dir_ + "/audit.log"; }
  std::vector<std::string> audit() const { return lines(readFile(auditFile())); }

  // A SOAP body (a method element) or, beginning with '/', a GET target.
  Reply send(const std::string& what) {
    if (!what.empty() && what[0] == '/') return request(server_.port, "GET", what);
    return request(server_.port, "POST", "/soap/", envelope(what));
  }

  std::string dir_;
  gatewaytest::Gateway server_;
};

TEST_F(AccessLevels, OnlyAnUpdateUserChangesHubDataByAnyPath) {
  struct Case {
    const char* what;
    std::string request;  // "@" stands for the user
  } cases[] = {
      {"client insert",
       "<QX_SQL><userid>@</userid><table>Z9SRV.TSITSTSH</table><sql>INSERT INTO Z9SRV.TSITSTSH (SITNAME, ORIGINNODE, "
       "DELTASTAT, NODE) VALUES ('Linux_CPU_Busy_Crit', 'db02.lnx', 'Y', 'RELAY_WEST')</sql></QX_SQL>"},
      {"client update",
       "<QX_SQL><userid>@</userid><table>Z9SRV.TSITDESC</table><sql>UPDATE Z9SRV.TSITDESC SET PDT = 'CPUUSE.BUSYPCT >= 1' "
       "WHERE SITNAME = 'Linux_CPU_Busy_Crit'</sql></QX_SQL>"},
      {"client delete, lower case",
       "<QX_SQL><userid>@</userid><table>Z9SRV.TNODELST</table><sql>  delete from Z9SRV.TNODELST where NODELIST = 'Web_Tier'"
       "</sql></QX_SQL>"},
      {"client take action",
       "<QX_SQL><userid>@</userid><table>Z9SRV.CLACTRMT</table><sql>SELECT RC FROM Z9SRV.CLACTRMT WHERE ACTSECURE = 'ORVADMIN' "
       "AND CLCMD = 'df -k'</sql></QX_SQL>"},
      {"wto", "<QX_WTO><userid>@</userid><data>Nightly backup finished</data></QX_WTO>"},
      {"take action",
       "<QX_Action><userid>@</userid><action>start</action><table>Z9SRV.CLACTRMT</table>"
       "<target>web01.lnx</target><filter>ACTSECURE;EQ;ORVADMIN</filter>"
       "<filter>CLCMD;EQ;df -k /srv/www</filter></QX_Action>"},
      {"QX_Get insert",
       "<QX_Get><userid>@</userid><table>Z9SRV.TNODELST</table><action>insert</action>"
       "<filter>NODELIST;EQ;New_List</filter><filter>NODE;EQ;web01.lnx</filter></QX_Get>"},
      {"QX_Get delete",
       "<QX_Get><userid>@</userid><table>Z9SRV.TNODELST</table><action>delete</action>"
       "<filter>NODELIST;EQ;*LNX_HOSTS</filter></QX_Get>"},
      {"GET insert",
       "/soap/?action=insert&table=Z9SRV.TNODELST&filter=NODELIST;EQ;Get_List"
       "&filter=NODE;EQ;db02.lnx&userid=@"},
      {"GET delete", "/soap/?action=delete&table=Z9SRV.TNODELST&filter=NODELIST;EQ;*WIN_HOSTS&userid=@"},
      {"sub-request of a request file",
       "<QX_Export><userid>@</userid><filename>report.xml</filename><request id=\"d\"><QX_Get>"
       "<table>Z9SRV.TNODELST</table><action>delete</action><filter>NODELIST;EQ;*VRT_HOSTS</filter>"
       "</QX_Get></request></QX_Export>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = testsupport::SqliteContents(hubFile());
    size_t audited = audit().size();
    Reply refused = send(as(c.request, "reader1"));
    EXPECT_NE(refused.body.find(kRefusal), std::string::npos) << refused.status << refused.body;
    EXPECT_EQ(refused.status, c.request[0] == '/' ? 403 : 500) << refused.body;
    EXPECT_TRUE(sameRows(before, testsupport::SqliteContents(hubFile())));
    std::vector<std::string> trail = audit();
    ASSERT_GT(trail.size(), audited);
    EXPECT_NE(trail[audited].find("\"user\":\"reader1\""), std::string::npos) << trail[audited];
    EXPECT_NE(trail[audited].find(std::string("\"outcome\":\"refused\",\"reason\":\"") + kRefusal),
              std::string::npos)
        << trail[audited];

    Reply allowed = send(as(c.request, "operator1"));
    EXPECT_EQ(allowed.body.find(kRefusal), std::string::npos) << allowed.body;
    EXPECT_EQ(allowed.body.find("faultstring"), std::string::npos) << allowed.body;
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    EXPECT_FALSE(sameRows(before, testsupport::SqliteContents(hubFile())));
  }
}

TEST_F(AccessLevels, AQueryOnlyUserStillReadsByEveryPath) {
  std::string before = testsupport::SqliteContents(hubFile());
  const std::string reads[] = {
      "<QX_SQL><userid>reader1</userid><table>Z9SRV.TSITDESC</table><sql>SELECT SITNAME FROM "
      "Z9SRV.TSITDESC</sql></QX_SQL>",
      "<QX_SQL><userid>reader1</userid><table>Z9SRV.TNODELST</table><sql>  select NODE from "
      "Z9SRV.TNODELST where NODELIST = '*HUB' or NODE = 'delete';</sql></QX_SQL>",
      "<QX_Get><userid>reader1</userid><table>Z9SRV.TNODELST</table></QX_Get>",
      "<QX_Get><userid>reader1</userid><table>OLNX.CPUUSE</table><target>web01.lnx</target>"
      "<action>start</action></QX_Get>",
      "/soap/?action=start&table=Z9SRV.TNODELST&userid=reader1",
      "/soap/?action=start&table=Z9SRV.TSITDESC&sql=SELECT%20SITNAME%20FROM%20Z9SRV.TSITDESC"
      "&userid=reader1",
  };
  for (const std::string& read : reads) {
    SCOPED_TRACE(read);
    Reply reply = send(read);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("<ROW>"), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(sameRows(before, testsupport::SqliteContents(hubFile())));
  // A user on neither list reads nothing.
  Reply stranger = send("<QX_Get><userid>stranger</userid><table>Z9SRV.TNODELST</table></QX_Get>");
  EXPECT_NE(stranger.body.find(kRefusal), std::string::npos) << stranger.body;
}

// Text that is not one plain statement never runs, whoever sends it: the hub's SQL layer parses
// what the client sent and runs nothing of a text it does not read as one statement, so a
// write behind a query's prefix changes nothing; the attempt is audited.
TEST_F(AccessLevels, AWriteHiddenBehindAQueryNeverRuns) {
  const std::string texts[] = {
      "WITH gone AS (SELECT NODE FROM Z9SRV.TNODELST) DELETE FROM Z9SRV.TNODELST",
      "SELECT NODE FROM Z9SRV.TNODELST; DELETE FROM Z9SRV.TNODELST",
      "SELECT NODE FROM Z9SRV.TNODELST WHERE NODE = ''; UPDATE Z9SRV.TSITDESC SET PDT = ''",
  };
  for (const std::string& text : texts) {
    for (const char* user : {"reader1", "operator1"}) {
      SCOPED_TRACE(text + " by " + user);
      std::string before = testsupport::SqliteContents(hubFile());
      Reply reply = send("<QX_SQL><userid>" + std::string(user) + "</userid><table>Z9SRV.TNODELST</table><sql>" + text +
                         "</sql></QX_SQL>");
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_NE(reply.body.find("syntax error"), std::string::npos) << reply.body;
      EXPECT_TRUE(sameRows(before, testsupport::SqliteContents(hubFile())));
      std::vector<std::string> trail = audit();
      ASSERT_FALSE(trail.empty());
      EXPECT_NE(trail.back().find(std::string("\"user\":\"") + user + "\""), std::string::npos);
      EXPECT_NE(trail.back().find("\"outcome\":\"refused\""), std::string::npos) << trail.back();
    }
  }
  // The SOAP entry takes no update action at all.
  Reply update = send("<QX_Get><userid>operator1</userid><table>Z9SRV.TSITDESC</table>"
                      "<action>update</action></QX_Get>");
  EXPECT_NE(update.body.find("Invalid or missing action in query string."), std::string::npos)
      << update.body;
}

}  // namespace
