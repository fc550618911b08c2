// The statements the listing command and the gateway send, run through the hub's client
// library against a sample hub made from data/hub/schema.sql and sample.sql: each must be
// accepted and answer the rows the sample data holds. Mutating statements work on a fresh
// copy of the sample hub per test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command/kuiaff.h"
#include "tests/hosts/hub_test_support.h"

namespace {

using hubtest::Column;
using hubtest::HubConnection;
using hubtest::Joined;
using hubtest::Rows;

// Takes the lines by value, so the caller's list keeps its order. The comparison is by byte value:
// "Linux_..." sorts before "_Z_LNX_..." because 'L' is lower than '_'. Expected lists that a test
// compares without passing them through here must already be written in that order.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A value between single quotes, as the listing command writes it.
std::string Quoted(const std::string& value) {
  // Doubles every single quote inside the value so that the hub reads the result as one text
  // literal: x' OR '1'='1 becomes 'x'' OR ''1''=''1'.
  std::string text = "'";
  for (char c : value) {
    text += c;
    if (c == '\'') text += '\'';
  }
  return text + "'";
}

// Callers read the answer by position: 0 is NODE, 1 is THRUNODE, 2 is NODETYPE and 3 is
// AFFINITIES. A change to the select list has to be carried into the chain loop and the system
// listing test.
std::string S3(const std::string& node) {
  return "SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE=" + Quoted(node);
}
// The class filter keeps other kinds of distributed objects out of the answer. The activation test
// inserts its rows with the same class, which is why they show up here.
std::string S4(const std::string& node) {
  return "SELECT  OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND NODEL=" + Quoted(node);
}
// The AT list takes the server in single quotes here, while the gateway's statements put it in
// double quotes; the tests expect the hub to accept both.
std::string S5(const std::string& server) {
  return "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT (" + Quoted(server) + ")";
}

// The ten markers are bound in the order of the column list, so a caller passes ten strings from
// SITNAME to NODE. An added or moved column means changing the inputs of both tests that send this
// statement.
const char kStatusInsert[] =
    "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT,"
    "RESULTS,LCLTMSTMP,GBLTMSTMP,LOCFLAG,NODE) VALUES( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )";

// Read-only statements share one sample hub per test process.
class SampleHub : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The sample hub is created before the connection
  // is opened, so the connection finds the finished tables and rows.
  static void SetUpTestSuite() {
    std::string error;
    int status = hubtest::CreateSampleHub(hubtest::PathOf("sample.db"), false, &error);
    ASSERT_EQ(status, 0) << "sample hub not created: " << error;
    hub_ = new HubConnection(hubtest::kSampleTav);
  }
  // The suite owns the connection through a raw pointer, so it is released here. Clearing the
  // pointer keeps a stale address from surviving if the suite is set up again in the same process,
  // as with repeated runs.
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a failed connection is
  // reported with its own error text and not as a series of failing queries.
  void SetUp() override {
    ASSERT_EQ(hub_->status(), 0) << hub_->error();
  }

  // The inputs fill the ? markers of the statement in order; statements without markers leave the
  // list empty. Refusals come back in Rows::status, which the caller has to check before it uses
  // the rows.
  static Rows Run(const std::string& statement, const std::vector<std::string>& inputs = {}) {
    return hub_->Run(statement, inputs);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the connection has
  // to last for the whole suite.
  static HubConnection* hub_;
};
// Stays null until SetUpTestSuite has created the sample hub and opened the connection.
HubConnection* SampleHub::hub_ = nullptr;

// Statements that change data get a fresh sample hub each.
class ScratchHub : public ::testing::Test {
 protected:
  // Runs before each test and builds the hub again, so rows inserted or deleted by one test cannot
  // change what the next one finds. The separate file also keeps these changes away from the hub
  // that the read-only suite queries.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(hubtest::CreateSampleHub(hubtest::PathOf("scratch.db"), false, &error), 0) << error;
    // Opened after the copy has been created, and through a different target than the shared
    // sample hub uses.
    hub_.reset(new HubConnection(hubtest::kScratchTav));
    ASSERT_EQ(hub_->status(), 0) << hub_->error();
  }

  Rows Run(const std::string& statement, const std::vector<std::string>& inputs = {}) {
    return hub_->Run(statement, inputs);
  }

  // Owned by the fixture object, so the connection is gone at the end of the test, before the next
  // SetUp creates the file again.
  std::unique_ptr<HubConnection> hub_;
};

// The connection reports the node id and not the alias *HUB. The same id appears as the end of the
// THRUNODE chain and as NODE in the take action answers.
TEST_F(SampleHub, BrokerNamesTheHubsNodeId) {
  EXPECT_EQ(hub_->serverName(), "HUB_ORVANE");
}

// ---------------------------------------------------------------------------------------
// The listing command's statements
// ---------------------------------------------------------------------------------------

TEST_F(SampleHub, PlainListingGivesEverySituationWithAKnownAgentType) {
  // AFFINITIES is selected first, so in the checks below r[0] is the affinity string and r[1] the
  // situation name.
  Rows rows = Run("SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_EQ(rows.status, 0) << rows.Describe();
  ASSERT_EQ(rows.columns, (std::vector<std::string>{"AFFINITIES", "SITNAME"}));
  // Adding a situation to the sample data, or removing one, means changing this count.
  EXPECT_EQ(rows.rows.size(), 18u);

  struct Case {
    const char* situation;
    const char* typeName;
  };
  // One or two situations for each agent type, nine of the eighteen in total. The loop at the end
  // of the test covers the rest with a weaker check.
  const Case cases[] = {
      {"Linux_CPU_Busy_Crit", "Linux OS"},       {"_Z_LNX_Heartbeat", "Linux OS"},
      {"Win_Service_Down", "Windows OS"},        {"Unix_CPU_Busy_Crit", "UNIX OS"},
      {"Log_Error_Message", "Log File Agent"},   {"PG_Connections_High", "PostgreSQL Database"},
      {"Web_Response_Slow", "Web Server"},       {"Net_Interface_Down", "Network Devices"},
      {"VM_Host_Offline", "Virtual Machines"},
  };
  for (const Case& c : cases) {
    auto row = std::find_if(rows.rows.begin(), rows.rows.end(),
                            [&](const std::vector<std::string>& r) { return r[1] == c.situation; });
    // Must be fatal: the next line dereferences the iterator, which is not allowed for end().
    ASSERT_NE(row, rows.rows.end()) << c.situation;
    EXPECT_STREQ(getAffinity((*row)[0].c_str()), c.typeName) << c.situation;
  }
  // Checks the full width of 43 characters, which is also the capacity the hub reports for
  // AFFINITIES, and that no sample situation ends up under the type name "Generic Configuration".
  for (const auto& row : rows.rows) {
    EXPECT_EQ(row[0].size(), 43u) << row[1];
    EXPECT_STRNE(getAffinity(row[0].c_str()), "Generic Configuration") << row[1];
  }
}

TEST_F(SampleHub, TypeListingMatchesTheAffinityPattern) {
  struct Case {
    const char* typeName;
    std::vector<std::string> situations;
  };
  // The last case has a pattern that matches no sample situation. The statement must still succeed
  // with status 0 and simply answer no rows.
  const Case cases[] = {
      {"Linux OS",
       {"Linux_CPU_Busy_Crit", "Linux_CPU_Busy_Warn", "Linux_Disk_Space_Full",
        "Linux_Disk_Space_Low", "_Z_LNX_Agent_Health", "_Z_LNX_Heartbeat"}},
      {"Log File Agent", {"Log_Error_Message", "Log_File_Stalled", "_Z_LOG_Agent_Health"}},
      {"Virtual Machines", {"VM_Guest_Memory_High", "VM_Host_Offline"}},
      {"Network Devices", {"Net_Interface_Down"}},
      {"Hub Monitoring Server", {}},
  };
  for (const Case& c : cases) {
    // The caller owns the string from getType and releases it with free. The deleter does that
    // even when an ASSERT leaves the test early.
    std::unique_ptr<char, decltype(&free)> pattern(getType(c.typeName), &free);
    ASSERT_NE(pattern, nullptr) << c.typeName;
    // The pattern goes between the quotes unchanged, so the wildcard matching is left entirely to
    // the hub's LIKE.
    Rows rows = Run(std::string("SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES LIKE") +
                    "'" + pattern.get() + "'");
    ASSERT_EQ(rows.status, 0) << c.typeName << ": " << rows.Describe();
    EXPECT_EQ(Sorted(Column(rows, "SITNAME")), Sorted(c.situations)) << c.typeName;
  }
}

// The listing follows THRUNODE with S3 until a row with an empty NODETYPE: that row's
// THRUNODE is the server, and the affinity is the one of the first row.
TEST_F(SampleHub, NodeLookupFollowsTheThrunodeChainToTheServer) {
  struct Case {
    const char* system;
    const char* server;
    // The number of S3 lookups up to and including the server's own row. For web01.lnx it is 2:
    // its row names RELAY_EAST, and the row of RELAY_EAST has the empty NODETYPE. The 4 for
    // vmapp01.vrt means two more nodes lie in between.
    int statements;
    const char* typeName;
  };
  const Case cases[] = {
      {"orvhub.lnx", "HUB_ORVANE", 2, "Linux OS"},
      {"web01.lnx", "RELAY_EAST", 2, "Linux OS"},
      {"win01.win", "RELAY_EAST", 2, "Windows OS"},
      {"web01_access.log", "RELAY_EAST", 3, "Log File Agent"},
      {"vmapp01.vrt", "RELAY_EAST", 4, "Virtual Machines"},
      {"router01.net", "RELAY_WEST", 3, "Network Devices"},
      {"pgdb02.pgs", "RELAY_WEST", 2, "PostgreSQL Database"},
  };
  for (const Case& c : cases) {
    std::string node = c.system;
    std::string affinity;
    int statements = 0;
    bool ended = false;
    // The limit of 8 is above the longest expected chain of 4. If the sample data ever led in a
    // circle, the test would fail on its expectations and not run forever.
    while (!ended && statements < 8) {
      Rows rows = Run(S3(node));
      ++statements;
      ASSERT_EQ(rows.status, 0) << node << ": " << rows.Describe();
      // A node must have exactly one row here; with none, the indexing below would be out of
      // range, and with several the next hop would be ambiguous.
      ASSERT_EQ(rows.rows.size(), 1u) << node;
      ASSERT_EQ(rows.columns, (std::vector<std::string>{"NODE", "THRUNODE", "NODETYPE", "AFFINITIES"}));
      // Kept from the first row that has one, so the affinities of intermediate nodes and of the
      // server do not replace that of the system asked for.
      if (affinity.empty()) affinity = rows.rows[0][3];
      ended = rows.rows[0][2].empty();
      // Also assigned in the last round, so after the loop node holds the THRUNODE of the row that
      // ended the chain, which is the value compared with the server.
      node = rows.rows[0][1];
    }
    EXPECT_EQ(node, c.server) << c.system;
    EXPECT_EQ(statements, c.statements) << c.system;
    EXPECT_STREQ(getAffinity(affinity.c_str()), c.typeName) << c.system;
  }
}

TEST_F(SampleHub, NodeLookupOfAnUnknownOrQuotedNameFindsNothing) {
  // The quotes in the last two names have to stay part of the searched text. If they ended the
  // literal, the second name would turn into a condition that is true for every row and the third
  // would find web01.lnx.
  for (const char* name : {"nosuch.lnx", "x' OR '1'='1", "web01.lnx' --"}) {
    Rows rows = Run(S3(name));
    ASSERT_EQ(rows.status, 0) << name << ": " << rows.Describe();
    EXPECT_TRUE(rows.rows.empty()) << name;
  }
}

TEST_F(SampleHub, DistributedSituationsOfASystem) {
  struct Case {
    const char* system;
    std::vector<std::string> situations;
  };
  // NODEL is compared as it stands, without resolving node lists. web01.lnx is a member of
  // *LNX_HOSTS, yet Linux_CPU_Busy_Warn, distributed to that list, appears under the list's name
  // and not among the five of web01.lnx.
  const Case cases[] = {
      {"web01.lnx",
       {"Linux_CPU_Busy_Crit", "Linux_Disk_Space_Full", "Linux_Disk_Space_Low",
        "_Z_LNX_Agent_Health", "_Z_LNX_Heartbeat"}},
      {"web01.web", {"Web_Response_Slow"}},  // the policy distributed there is not a situation
      {"netgw01.net", {}},
      {"*LNX_HOSTS", {"Linux_CPU_Busy_Warn"}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(S4(c.system));
    ASSERT_EQ(rows.status, 0) << c.system << ": " << rows.Describe();
    ASSERT_EQ(rows.columns, std::vector<std::string>{"OBJNAME"});
    EXPECT_EQ(Sorted(Column(rows, "OBJNAME")), Sorted(c.situations)) << c.system;
  }
}

TEST_F(SampleHub, SituationStatusIsHeldByEachServer) {
  struct Case {
    const char* server;
    std::vector<std::string> statuses;
  };
  // Entries are SITNAME|DELTASTAT. One situation can have a different status at each server:
  // Linux_CPU_Busy_Crit is N at the hub, Y at RELAY_EAST and X at RELAY_WEST, so the AT list
  // decides the answer.
  const Case cases[] = {
      {"HUB_ORVANE",
       {"Linux_CPU_Busy_Crit|N", "Linux_CPU_Busy_Warn|Y", "Linux_Disk_Space_Low|L",
        "_Z_LNX_Heartbeat|N"}},
      {"RELAY_EAST",
       {"Log_Error_Message|Y", "Log_File_Stalled|L", "Linux_CPU_Busy_Crit|Y",
        "Linux_Disk_Space_Low|N", "VM_Guest_Memory_High|Y", "VM_Host_Offline|N",
        "Web_Response_Slow|A", "Win_CPU_Busy_Crit|E", "Win_Service_Down|X",
        "_Z_LNX_Agent_Health|N"}},
      {"RELAY_WEST",
       {"Linux_CPU_Busy_Crit|X", "Net_Interface_Down|L", "PG_Connections_High|E",
        "Unix_CPU_Busy_Crit|N", "Unix_Process_Missing|Y"}},
  };
  // Collects the status letters over all three servers. The hub alone supplies just L, N and Y; A,
  // E and X first come from RELAY_EAST.
  std::set<std::string> letters;
  for (const Case& c : cases) {
    Rows rows = Run(S5(c.server));
    ASSERT_EQ(rows.status, 0) << c.server << ": " << rows.Describe();
    ASSERT_EQ(rows.columns, (std::vector<std::string>{"SITNAME", "DELTASTAT"}));
    EXPECT_EQ(Sorted(Joined(rows)), Sorted(c.statuses)) << c.server;
    for (const auto& row : rows.rows) letters.insert(row[1]);
  }
  // Guards the sample data itself: an edit that drops the last row with one of these letters, or
  // brings in a new one, is noticed here.
  EXPECT_EQ(letters, (std::set<std::string>{"A", "E", "L", "N", "X", "Y"}));
}

// The whole -m conversation for web01.lnx: server, distributed situations without the
// internal ones, and their status (a blank where the server holds none).
TEST_F(SampleHub, SystemListingSequenceGivesStatusPerSituation) {
  Rows node = Run(S3("web01.lnx"));
  ASSERT_EQ(node.rows.size(), 1u) << node.Describe();
  // The second lookup uses the THRUNODE of the first answer, the same step as in the chain loop
  // above, written out because this system needs just two.
  Rows server = Run(S3(node.rows[0][1]));
  ASSERT_EQ(server.rows.size(), 1u) << server.Describe();
  // An empty NODETYPE shows that the chain ends at this row, so its THRUNODE can be used as the
  // server in the status query. For a system behind an intermediate node two lookups would not be
  // enough.
  ASSERT_TRUE(server.rows[0][2].empty());
  std::string tav = server.rows[0][1];

  Rows distributed = Run(S4("web01.lnx"));
  Rows status = Run(S5(tav));
  ASSERT_EQ(status.status, 0) << status.Describe();
  std::vector<std::string> listing;
  for (const std::string& situation : Column(distributed, "OBJNAME")) {
    // Skips the internal situations by their prefix. Of the five distributed to web01.lnx,
    // _Z_LNX_Agent_Health and _Z_LNX_Heartbeat drop out and three remain.
    if (situation.compare(0, 2, "_Z") == 0) continue;
    // The blank stays when the server has no row for the situation, as for Linux_Disk_Space_Full
    // at RELAY_EAST.
    std::string letter = " ";
    // Matches by situation name alone and takes the first row found, whichever system that status
    // came from.
    for (const auto& row : status.rows) {
      if (row[0] == situation) {
        letter = row[1];
        break;
      }
    }
    listing.push_back(situation + "|" + letter);
  }
  EXPECT_EQ(Sorted(listing), (std::vector<std::string>{"Linux_CPU_Busy_Crit|Y",
                                                       "Linux_Disk_Space_Full| ",
                                                       "Linux_Disk_Space_Low|N"}));
}

// ---------------------------------------------------------------------------------------
// The gateway's cache queries
// ---------------------------------------------------------------------------------------

TEST_F(SampleHub, NodeStatusQueryTakesTwoProductInputs) {
  // The two inputs are bound to the markers in order. No sample node has the product SM, so all
  // three expected rows come from EM; the closing semicolon must be accepted as well.
  Rows rows = Run("SELECT Z9ONLINE,ORIGINNODE,PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;",
                  {"EM", "SM"});
  ASSERT_EQ(rows.status, 0) << rows.Describe();
  EXPECT_EQ(Sorted(Joined(rows)),
            (std::vector<std::string>{"N|RELAY_WEST|EM", "Y|HUB_ORVANE|EM", "Y|RELAY_EAST|EM"}));
  // Must be fatal, since the check of the second column's capacity below reads index 1.
  ASSERT_EQ(rows.capacities.size(), 3u);
  // Clearing the lowest bit makes a type code and the odd code right after it count as the same
  // type, so the check does not depend on which of the two variants the hub reports.
  EXPECT_EQ(rows.types[1] & ~1, SQL_TYPE_CHAR);
  EXPECT_EQ(rows.capacities[1], 32);  // longer ORIGINNODE values would end a refresh
}

TEST_F(SampleHub, NodeListQueries) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;  // in the order the hub answers
    // When true, the rows must arrive exactly as listed. Sorting them would hide a change: the
    // members of *LNX_HOSTS are expected as orvhub, web01, db02, which is not alphabetical.
    bool ordered;
  };
  // The first statement joins two lists with OR, so its order is left open. A list named after a
  // single system answers that system's server with type V, while the members of the other lists
  // have type M. An unknown list is not an error but an empty answer.
  const Case cases[] = {
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*ALL_TAV\" OR NODELIST = \"*HUB\"",
       {"HUB_ORVANE|M", "RELAY_EAST|M", "RELAY_WEST|M"}, false},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"web01_access.log\"",
       {"RELAY_EAST|V"}, true},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"router01.net\"",
       {"RELAY_WEST|V"}, true},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*LNX_HOSTS\"",
       {"orvhub.lnx|M", "web01.lnx|M", "db02.lnx|M"}, true},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"Web_Tier\"",
       {"web01.lnx|M", "web01.web|M", "web01_access.log|M"}, true},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"nosuch\"", {}, true},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    if (c.ordered) {
      EXPECT_EQ(Joined(rows), c.rows) << c.statement;
    } else {
      EXPECT_EQ(Sorted(Joined(rows)), Sorted(c.rows)) << c.statement;
    }
  }
}

TEST_F(SampleHub, TemplateAndManagedObjectQueries) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;
  };
  // The NODE text must come back exactly as stored: it may hold several names separated by commas,
  // a node list name, or a leading blank as in " old01.lnx". Rows are compared in the hub's order,
  // so the expected lists must not be sorted.
  const Case cases[] = {
      {"SELECT TEMPLATE, STATE FROM Z9SRV.TTMPLSIT WHERE NAME = \"Linux_CPU_Busy_Crit\"",
       {"Linux_Baseline|Critical", "Web_Tier_Health|Critical"}},
      {"SELECT TEMPLATE, STATE FROM Z9SRV.TTMPLSIT WHERE NAME = \"Unix_Process_Missing\"", {}},
      {"SELECT NAME,NODE FROM Z9SRV.TMANOBJS WHERE TEMPLATE = \"Linux_Baseline\"",
       {"Linux Servers|*LNX_HOSTS", "Hub Host|orvhub.lnx", "Retired Servers| old01.lnx"}},
      {"SELECT NAME,NODE FROM Z9SRV.TMANOBJS WHERE TEMPLATE = \"Web_Tier_Health\"",
       {"Web Front End|web01.lnx,web01.web,web01_access.log", "Web Tier Members|Web_Tier"}},
      {"SELECT NAME,NODE FROM Z9SRV.TMANOBJS WHERE TEMPLATE = \"Log_Monitoring\"", {}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    EXPECT_EQ(Joined(rows), c.rows) << c.statement;
  }
}

TEST_F(SampleHub, ApplicationsOfEachServer) {
  struct Case {
    const char* server;
    std::vector<std::string> applications;
  };
  // *HUB and HUB_ORVANE must answer the same eight applications. The expected lists are compared
  // without sorting, so new entries have to be put in at their alphabetical place.
  const Case cases[] = {
      {"HUB_ORVANE", {"OLNX", "OLOG", "ONET", "OPGS", "OUNX", "OVRT", "OWEB", "OWIN"}},
      {"*HUB", {"OLNX", "OLOG", "ONET", "OPGS", "OUNX", "OVRT", "OWEB", "OWIN"}},
      {"RELAY_EAST", {"OLNX", "OLOG", "OVRT", "OWEB", "OWIN"}},
      {"RELAY_WEST", {"OLNX", "ONET", "OPGS", "OUNX"}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(std::string("SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"") +
                    c.server + "\")");
    ASSERT_EQ(rows.status, 0) << c.server << ": " << rows.Describe();
    EXPECT_EQ(Sorted(Column(rows, "APPL_NAME")), c.applications) << c.server;
    // Capacities follow the select list: 8 for APPL_NAME, 10 for VERSION, 2 for LEVEL and 16 for
    // TIMESTAMP. Sixteen is also the length of the time stamps in the sample data, such as
    // 1250610080000000.
    EXPECT_EQ(rows.capacities, (std::vector<int>{8, 10, 2, 16})) << c.server;
  }
}

TEST_F(SampleHub, CatalogTablesAreListed) {
  Rows rows = Run("SELECT APPL_NAME,TABL_NAME FROM SYSTEM.SYSTABLES");
  ASSERT_EQ(rows.status, 0) << rows.Describe();
  // The list names tables without the views: VCPUBUSY and the others queried further down can be
  // selected from but do not appear here.
  EXPECT_EQ(Sorted(Joined(rows)),
            (std::vector<std::string>{"OLNX|CPUUSE", "OLNX|FSUSE", "OLOG|LOGEVENT", "OLOG|LOGFILES",
                                      "ONET|IFACES", "OPGS|DBSTATS", "OUNX|CPULOAD", "OUNX|PROCS",
                                      "OVRT|GUESTS", "OVRT|HOSTS", "OWEB|SITES", "OWIN|PROCESSOR",
                                      "OWIN|SERVICES"}));
}

// Every TABLE.COLUMN a situation's formula or command names is a column of that table of the
// agent's application (the table found through SYSTEM.SYSTABLES).
TEST_F(SampleHub, SituationFormulasNameColumnsOfTheAgentTables) {
  Rows tables = Run("SELECT APPL_NAME,TABL_NAME FROM SYSTEM.SYSTABLES");
  ASSERT_EQ(tables.status, 0) << tables.Describe();
  // Maps a table name to its application, because a formula names TABLE.COLUMN while a SELECT
  // needs APPLICATION.TABLE.
  std::map<std::string, std::string> applicationOf;
  for (const auto& row : tables.rows) {
    // emplace reports false in second when the table name is already present. Such a name could
    // not be traced back to one application, so table names must be unique across all of them.
    EXPECT_TRUE(applicationOf.emplace(row[1], row[0]).second) << row[1] << " in two applications";
  }
  Rows situations = Run("SELECT SITNAME,PDT,CMD FROM Z9SRV.TSITDESC");
  ASSERT_EQ(situations.status, 0) << situations.Describe();
  const std::regex reference("([A-Z][A-Z0-9_]*)\\.([A-Z][A-Z0-9_]*)");
  for (const auto& row : situations.rows) {
    // Kept in a named variable because the regex iterators point into it during the loop. The
    // blank keeps the end of the formula and the start of the command from running together into
    // one name.
    std::string text = row[1] + " " + row[2];
    int references = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
      ++references;
      std::string table = (*it)[1], column = (*it)[2];
      auto application = applicationOf.find(table);
      // Must be fatal, as the probe below reads application->second.
      ASSERT_NE(application, applicationOf.end()) << row[0] << " names the unknown table " << table;
      // Lets the hub itself judge the column: an unknown one gives a nonzero status. How many rows
      // come back does not matter.
      Rows probe = Run("SELECT " + column + " FROM " + application->second + "." + table);
      EXPECT_EQ(probe.status, 0) << row[0] << ": " << table << "." << column << " " << probe.Describe();
    }
    // Without this check a formula in which the pattern finds nothing would pass, since the loop
    // above would not run at all.
    EXPECT_GT(references, 0) << row[0] << " has a formula without a column: " << row[1];
  }
}

// ---------------------------------------------------------------------------------------
// Queries of the request engine: hub tables, routed agent tables, history, parma
// ---------------------------------------------------------------------------------------

TEST_F(SampleHub, RoutedQueriesKeepTheRowsOfTheTarget) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;
  };
  // The AT list decides whose rows are answered. For CPU = -1 the hub gives orvhub.lnx, RELAY_EAST
  // gives web01.lnx, and naming both gives the two together. An agent as target answers its own
  // rows, and a server without such an agent answers none, still with status 0.
  const Case cases[] = {
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY_EAST\")  WHERE  CPU = -1",
       {"web01.lnx|-1|98"}},
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"*HUB\")  WHERE  CPU = -1",
       {"orvhub.lnx|-1|17"}},
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"HUB_ORVANE\",\"RELAY_EAST\")   WHERE  CPU = -1",
       {"orvhub.lnx|-1|17", "web01.lnx|-1|98"}},
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"web01.lnx\")  ",
       {"web01.lnx|-1|98", "web01.lnx|0|99", "web01.lnx|1|97"}},
      // through one intermediate node, addressed at the intermediate node and at the server
      {"SELECT ORIGINNODE,REPEATS FROM OLOG.LOGEVENT AT (\"web01.log\")  ",
       {"web01.log|12", "web01_access.log|1", "web01_access.log|3"}},
      {"SELECT ORIGINNODE,REPEATS FROM OLOG.LOGEVENT AT (\"RELAY_EAST\")  ",
       {"web01.log|12", "web01_access.log|1", "web01_access.log|3"}},
      {"SELECT ORIGINNODE,REPEATS FROM OLOG.LOGEVENT AT (\"web01_access.log\")  ",
       {"web01_access.log|1", "web01_access.log|3"}},
      {"SELECT ORIGINNODE,REPEATS FROM OLOG.LOGEVENT AT (\"RELAY_WEST\")  ", {}},
      // a text filter in double quotes, a national text column
      {"SELECT FILENAME,FILESTATE FROM OLOG.LOGFILES AT (\"RELAY_EAST\")  WHERE  FILESTATE = \"STALLED\"",
       {"/var/log/httpd/ssl_access_log|STALLED"}},
      // hub tables ignore an AT list naming the hub
      {"SELECT SITNAME FROM Z9SRV.TSITDESC AT (\"*HUB\")  WHERE  SITNAME = \"VM_Host_Offline\"",
       {"VM_Host_Offline"}},
      {"SELECT NODE,THRUNODE FROM Z9SRV.INODESTS  WHERE NODE = \"esx01.vrt\"",
       {"esx01.vrt|vcenter01.vrt"}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    EXPECT_EQ(Sorted(Joined(rows)), Sorted(c.rows)) << c.statement;
  }
}

TEST_F(SampleHub, HistoryReadsTheHistoryRows) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;
  };
  // HISTORY() switches from the current rows to the stored ones, and a WHERE behind it filters
  // those. The three rows of web01.lnx have 51, 81 and 98, so BUSYPCT > 90 leaves the last one.
  const Case cases[] = {
      {"SELECT WRITETIME,ORIGINNODE,BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY_EAST\") HISTORY() ",
       {"1250610080000000|web01.lnx|51", "1250610081500000|web01.lnx|81",
        "1250610082500000|web01.lnx|98"}},
      {"SELECT WRITETIME,ORIGINNODE,BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY_EAST\") HISTORY() WHERE  BUSYPCT > 90",
       {"1250610082500000|web01.lnx|98"}},
      {"SELECT WRITETIME,FILENAME,FILESTATE FROM OLOG.LOGFILES AT (\"web01.log\") HISTORY() WHERE  FILESTATE = \"STALLED\"",
       {"1250610080000000|/var/log/httpd/ssl_access_log|STALLED"}},
      {"SELECT WRITETIME,ORIGINNODE,USEDPCT FROM OLNX.FSUSE AT (\"*HUB\") HISTORY() ",
       {"1250610070000000|orvhub.lnx|78", "1250610074500000|orvhub.lnx|84"}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    EXPECT_EQ(Sorted(Joined(rows)), Sorted(c.rows)) << c.statement;
  }
}

// Each application's view keeps the rows of its selection, routes like its table (through
// the THRUNODE chain too) and reads its table's history.
TEST_F(SampleHub, ViewsSelectRouteAndReadHistoryLikeTheirTables) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;
  };
  // A view's selection applies to whichever rows are read. At *HUB the current rows of VCPUBUSY
  // drop out, where orvhub.lnx stands at 17 for CPU -1, while its history still yields the row
  // with 85. A WHERE in the statement narrows the view further, as for ADMINSTATE.
  const Case cases[] = {
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.VCPUBUSY AT (\"RELAY_EAST\")",
       {"web01.lnx|-1|98", "web01.lnx|0|99", "web01.lnx|1|97"}},
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.VCPUBUSY AT (\"*HUB\")", {}},
      {"SELECT WRITETIME,ORIGINNODE,BUSYPCT FROM OLNX.VCPUBUSY AT (\"*HUB\") HISTORY() ",
       {"1250610081500000|orvhub.lnx|85"}},
      {"SELECT ORIGINNODE,SEVERITY FROM OLOG.VERRORS AT (\"web01.log\")", {"web01_access.log|4"}},
      {"SELECT SERVICE,STARTMODE FROM OWIN.VSTOPPED AT (\"win01.win\")",
       {"Spooler|auto", "wuauserv|manual"}},
      {"SELECT WRITETIME,SERVICE FROM OWIN.VSTOPPED HISTORY() ", {"1250609183000000|Spooler"}},
      {"SELECT WRITETIME,ORIGINNODE,BUSYPCT FROM OUNX.VCPUBUSY AT (\"RELAY_WEST\") HISTORY() ",
       {"1250609200000000|aix01.unx|86"}},
      {"SELECT SITE,RESPMS FROM OWEB.VSLOW AT (\"RELAY_EAST\")", {"www.example.org|2350"}},
      {"SELECT ORIGINNODE,GUEST,MEMPCT FROM OVRT.VRUNNING AT (\"vcenter01.vrt\")",
       {"esx01.vrt|vmapp01|93", "vmapp01.vrt|vmapp01|93"}},
      {"SELECT DBNAME,CONNPCT FROM OPGS.VBUSYDB AT (\"RELAY_WEST\")", {"orders|91"}},
      {"SELECT ORIGINNODE,IFNAME FROM ONET.VIFDOWN AT (\"netgw01.net\") WHERE ADMINSTATE = \"up\"",
       {"router01.net|GigabitEthernet0/1"}},
      {"SELECT ORIGINNODE,IFNAME FROM ONET.VIFDOWN AT (\"RELAY_EAST\")", {}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    EXPECT_EQ(Sorted(Joined(rows)), Sorted(c.rows)) << c.statement;
  }
}

TEST_F(SampleHub, ParmaNodelistRestrictsAgentRows) {
  struct Case {
    const char* statement;
    std::vector<std::string> origins;
  };
  // The nodelist may be a system, a node list or *ALL. For Web_Tier the row of web01.log is left
  // out because that node is not a member. The last argument need not equal the name's length: 8
  // is passed for the nine characters of web01.lnx and 13 for the ten of *LNX_HOSTS, and the rows
  // are found all the same.
  const Case cases[] = {
      {"SELECT ORIGINNODE,CPU FROM OLNX.CPUUSE AT (\"RELAY_EAST\")  WHERE  SYSTEM.PARMA(\"NODELIST\", \"web01.lnx\", 8) AND  CPU = -1",
       {"web01.lnx"}},
      {"SELECT ORIGINNODE,CPU FROM OLNX.CPUUSE  WHERE  SYSTEM.PARMA(\"NODELIST\", \"*LNX_HOSTS\", 13) AND  CPU = -1",
       {"db02.lnx", "orvhub.lnx", "web01.lnx"}},
      {"SELECT ORIGINNODE,CPU FROM OLNX.CPUUSE  WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4) AND  CPU = -1",
       {"db02.lnx", "orvhub.lnx", "web01.lnx"}},
      {"SELECT ORIGINNODE,CPU FROM OLNX.CPUUSE  WHERE  SYSTEM.PARMA(\"NODELIST\", \"orvhub.lnx\", 9)",
       {"orvhub.lnx", "orvhub.lnx", "orvhub.lnx"}},
      {"SELECT ORIGINNODE,REPEATS FROM OLOG.LOGEVENT  WHERE  SYSTEM.PARMA(\"NODELIST\", \"Web_Tier\", 8)",
       {"web01_access.log", "web01_access.log"}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    // Just the ORIGINNODE column is sorted, so the expected origins must be written in sorted
    // order, with one entry per row: the three CPU rows of orvhub.lnx give its name three times.
    EXPECT_EQ(Sorted(Column(rows, "ORIGINNODE")), c.origins) << c.statement;
  }
}

TEST_F(SampleHub, ColumnTypesFollowTheSchema) {
  Rows rows = Run("SELECT ORIGINNODE,MESSAGE,SEVERITY,REPEATS FROM OLOG.LOGEVENT AT (\"web01_access.log\")  WHERE  CLASS = \"HTTPD_WARN\"");
  ASSERT_EQ(rows.status, 0) << rows.Describe();
  // Types and capacities are indexed in the order of the select list. As above, the lowest bit of
  // each type is cleared before comparing.
  EXPECT_EQ(rows.types[0] & ~1, SQL_TYPE_CHAR);
  EXPECT_EQ(rows.types[1] & ~1, SQL_TYPE_NVARCHAR);
  EXPECT_EQ(rows.types[2] & ~1, SQL_TYPE_SMALLINT);
  EXPECT_EQ(rows.types[3] & ~1, SQL_TYPE_INTEGER);
  // For the two numeric columns the capacity is the size in bytes, 2 for the small integer and 4
  // for the integer; for the text columns it is the declared length.
  EXPECT_EQ(rows.capacities, (std::vector<int>{32, 1024, 2, 4}));
  ASSERT_EQ(rows.rows.size(), 1u);
  // National text must arrive as UTF-8; the escapes are a u umlaut and a pair of German quotation
  // marks. A hex escape in C++ takes in every hex digit that follows, so changing the text so that
  // a letter from a to f comes right after one would alter the bytes.
  EXPECT_EQ(rows.rows[0][1], "Zugriff verweigert f\xC3\xBCr Benutzer \xE2\x80\x9Egast\xE2\x80\x9C (client 10.0.0.7)");

  // MOUNTDIR is a column of FSUSE, not of LOGFILES: the hub refuses the statement.
  Rows wrong = Run("SELECT ENCODING,MOUNTDIR FROM OLOG.LOGFILES AT (\"web01.log\")  ");
  EXPECT_EQ(wrong.status, SQL_UNKNOWN_COLUMN) << wrong.Describe();
  Rows national = Run("SELECT ENCODING,FILENAME FROM OLOG.LOGFILES AT (\"web01.log\")  ");
  ASSERT_EQ(national.status, 0) << national.Describe();
  EXPECT_EQ(national.types[0] & ~1, SQL_TYPE_NCHAR);
  EXPECT_EQ(national.types[1] & ~1, SQL_TYPE_VARCHAR);
  EXPECT_EQ(national.capacities, (std::vector<int>{16, 256}));

  Rows sits = Run("SELECT SITNAME,AFFINITIES,PDT FROM Z9SRV.TSITDESC");
  ASSERT_EQ(sits.status, 0) << sits.Describe();
  // The 43 for AFFINITIES is the width that every value in the plain listing has to fill.
  EXPECT_EQ(sits.capacities, (std::vector<int>{32, 43, 2048}));
}

TEST_F(SampleHub, EventQueryReadsTheSevenEventColumns) {
  // Here ORIGINNODE is the system the event came from and NODE the server that holds it. The
  // select list fixes the order of the seven joined values in the expected row.
  Rows rows = Run("SELECT SITNAME,ORIGINNODE,NODE,ATOMIZE,LCLTMSTMP,GBLTMSTMP,DELTASTAT FROM Z9SRV.TSITSTSC AT (\"RELAY_EAST\")  WHERE  SITNAME = \"Log_Error_Message\"");
  ASSERT_EQ(rows.status, 0) << rows.Describe();
  EXPECT_EQ(Joined(rows), (std::vector<std::string>{
                              "Log_Error_Message|web01_access.log|RELAY_EAST|/var/log/httpd/error_log|"
                              "1250610082200000|1250610082200000|Y"}));
}

TEST_F(SampleHub, StatusHistorySubqueryFindsTheEvent) {
  struct Case {
    const char* statement;
    std::vector<std::string> rows;
  };
  // The history keeps Web_Response_Slow for web01.web both as Y and as A, so the DELTASTAT
  // condition picks the event. ATOMIZE is compared with a national literal, marked by N before the
  // quotes. Win_Service_Down has no Y entry there, which gives an empty answer and not an error.
  const Case cases[] = {
      {"SELECT SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"Web_Response_Slow\" AND DELTASTAT = \"Y\"",
       {"Web_Response_Slow|web01.web|www.example.org|0|Y"}},
      {"SELECT SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"Web_Response_Slow\" AND DELTASTAT = \"A\" AND ORIGINNODE = \"web01.web\" AND ATOMIZE = N\"www.example.org\"",
       {"Web_Response_Slow|web01.web|www.example.org|0|A"}},
      {"SELECT SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"Win_Service_Down\" AND DELTASTAT = \"Y\"",
       {}},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    EXPECT_EQ(Joined(rows), c.rows) << c.statement;
  }
}

TEST_F(SampleHub, RefusedStatements) {
  struct Case {
    const char* statement;
    int status;
  };
  const Case cases[] = {
      {"SELECT SITNAME FROM Z9SRV.NOSUCH", SQL_UNKNOWN_TABLE},
      {"SELECT NOSUCH FROM Z9SRV.TSITDESC", SQL_UNKNOWN_COLUMN},
      {"SELECT SITNAME FROM", SQL_SYNTAX_ERROR},
      {"SELECT NAME, VALUE FROM HUB_PROPERTIES", SQL_UNKNOWN_TABLE},  // engine tables stay hidden
      {"SELECT USERID, PWHASH FROM HUB_USERS", SQL_UNKNOWN_TABLE},
  };
  // The check is not fatal, so one unexpected status does not hide the results of the remaining
  // statements.
  for (const Case& c : cases) {
    Rows rows = Run(c.statement);
    EXPECT_EQ(rows.status, c.status) << c.statement << ": " << rows.Describe();
  }
}

// ---------------------------------------------------------------------------------------
// Statements that change the hub
// ---------------------------------------------------------------------------------------

TEST_F(ScratchHub, StatusInsertUpdatesTheCurrentStatus) {
  // The row goes into the history table TSITSTSH, addressed at the hub. The values follow the
  // column list: ATOMIZE is empty, TYPE is "0", LOCFLAG is two blanks and NODE is the hub's id.
  Rows insert = Run(kStatusInsert, {"Linux_Disk_Space_Full", "web01.lnx", "", "0", "Y",
                                    "USR=tester;DATA=No data was provided~", "1250610090000000",
                                    "1250610090000000", "  ", "HUB_ORVANE"});
  ASSERT_EQ(insert.status, 0) << insert.Describe();

  // Nothing was written to TSITSTSC by the test, so the hub has to derive this row from the
  // history insert. In the sample data none of the three servers has a status for this situation,
  // so the row found must be the new one.
  Rows current = Run("SELECT SITNAME,ORIGINNODE,DELTASTAT FROM Z9SRV.TSITSTSC WHERE SITNAME = \"Linux_Disk_Space_Full\"");
  ASSERT_EQ(current.status, 0) << current.Describe();
  EXPECT_EQ(Joined(current), (std::vector<std::string>{"Linux_Disk_Space_Full|web01.lnx|Y"}));

  // The listing asks the system's server for the status.
  Rows listing = Run(S5("RELAY_EAST"));
  ASSERT_EQ(listing.status, 0) << listing.Describe();
  std::vector<std::string> statuses = Joined(listing);
  // Looks for one entry among several, as RELAY_EAST already holds ten other statuses. The insert
  // named HUB_ORVANE as NODE, yet the status must be found at the server of the originating
  // system.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Linux_Disk_Space_Full|Y"), statuses.end())
      << "an alert for web01.lnx is not seen at its server RELAY_EAST";

  Rows history = Run("SELECT SITNAME,DELTASTAT,RESULTS FROM Z9SRV.TSITSTSH  WHERE SITNAME = \"Linux_Disk_Space_Full\"");
  ASSERT_EQ(history.status, 0) << history.Describe();
  // The RESULTS text has to come back unchanged, including its closing tilde.
  EXPECT_EQ(Joined(history), (std::vector<std::string>{
                                 "Linux_Disk_Space_Full|Y|USR=tester;DATA=No data was provided~"}));
}

TEST_F(ScratchHub, ResetReplacesTheStatusOfTheEvent) {
  Rows event = Run("SELECT SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"Web_Response_Slow\" AND DELTASTAT = \"Y\"");
  // Must be fatal: the reference below binds to the first row, and event has to stay alive as long
  // as e is used.
  ASSERT_EQ(event.rows.size(), 1u) << event.Describe();
  const std::vector<std::string>& e = event.rows[0];
  // Takes SITNAME, ORIGINNODE, ATOMIZE and TYPE from the event that was found, so the new status
  // belongs to the same event; N replaces its status letter.
  Rows insert = Run(kStatusInsert, {e[0], e[1], e[2], e[3], "N", "USR=tester~", "1250610091000000",
                                    "1250610091000000", "  ", "HUB_ORVANE"});
  ASSERT_EQ(insert.status, 0) << insert.Describe();

  Rows current = Run("SELECT ORIGINNODE,ATOMIZE,DELTASTAT FROM Z9SRV.TSITSTSC WHERE SITNAME = \"Web_Response_Slow\"");
  ASSERT_EQ(current.status, 0) << current.Describe();
  // A single row shows that the status was replaced and not added. Before the insert, RELAY_EAST
  // had this situation with status A.
  EXPECT_EQ(Joined(current), (std::vector<std::string>{"web01.web|www.example.org|N"}));
}

TEST_F(ScratchHub, ActivationStartsAndStopsADistribution) {
  // Reads the distribution back with the listing's own statement. The status check is an EXPECT
  // because the ASSERT macros cannot be used in a function that returns a value.
  auto distributed = [&](const char* node) {
    Rows rows = Run(S4(node));
    EXPECT_EQ(rows.status, 0) << rows.Describe();
    return Sorted(Column(rows, "OBJNAME"));
  };
  // OPERATION decides what the row does: "R" starts the distribution and "T" stops it.
  const std::string activate =
      "INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,NODEL,OBJCLASS,LSTUSRPRF,OPERATION,QIBCLASSID,LSTDATE) "
      "VALUES( \"Linux_Disk_Space_Full\", \"orvhub.lnx\", \"5140\", \"tester\", \"R\", \"5625\", \" \" )";
  Rows start = Run(activate);
  ASSERT_EQ(start.status, 0) << start.Describe();
  EXPECT_EQ(distributed("orvhub.lnx"),
            (std::vector<std::string>{"Linux_CPU_Busy_Crit", "Linux_CPU_Busy_Warn",
                                      "Linux_Disk_Space_Full", "Linux_Disk_Space_Low",
                                      "_Z_LNX_Heartbeat"}));

  std::string deactivate = activate;
  // Searches for R together with its quotes, so no other R in the statement can match, and swaps
  // those three characters for "T" in quotes. The rest stays identical, so the stop refers to the
  // same situation and node.
  deactivate.replace(deactivate.find("\"R\""), 3, "\"T\"");
  Rows stop = Run(deactivate);
  ASSERT_EQ(stop.status, 0) << stop.Describe();
  // Stopping is an insert too, yet the situation must be missing from the listing afterwards: back
  // to four entries from five.
  EXPECT_EQ(distributed("orvhub.lnx"),
            (std::vector<std::string>{"Linux_CPU_Busy_Crit", "Linux_CPU_Busy_Warn",
                                      "Linux_Disk_Space_Low", "_Z_LNX_Heartbeat"}));

  // Stopping a distribution of the sample data.
  Rows stopSample = Run(
      "INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,NODEL,OBJCLASS,LSTUSRPRF,OPERATION,QIBCLASSID,LSTDATE) "
      "VALUES( \"Linux_CPU_Busy_Crit\", \"web01.lnx\", \"5140\", \"tester\", \"T\", \"5625\", \" \" )");
  ASSERT_EQ(stopSample.status, 0) << stopSample.Describe();
  // The distribution stopped here came with the sample data, so a stop does not depend on an
  // earlier start through the same kind of insert. Of the five situations of web01.lnx four
  // remain.
  EXPECT_EQ(distributed("web01.lnx"),
            (std::vector<std::string>{"Linux_Disk_Space_Full", "Linux_Disk_Space_Low",
                                      "_Z_LNX_Agent_Health", "_Z_LNX_Heartbeat"}));
}

TEST_F(ScratchHub, TakeActionQueriesAnswerOneRow) {
  // Bound as an input and not written into the statement, so its double quotes and angle brackets
  // need no escaping.
  const std::string threshold =
      "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_CPU_Busy_Crit\">"
      "<threshold column=\"BUSYPCT\">90</threshold></situation></overrides>";
  const std::string message = "message:severity=2;Category=Operations;message=Disk replaced on db02";
  struct Case {
    const char* statement;
    std::vector<std::string> inputs;
    std::string row;  // ACTSECURE|CLCMD|NODE|RC
  };
  // The two inputs come back as the first two columns of the single row. NODE shows where the
  // action ran: the hub when there is no AT list, RELAY_EAST when that is named. RC is 0 in all
  // three cases.
  const Case cases[] = {
      {"SELECT ACTSECURE,CLCMD,NODE,RC FROM Z9SRV.CLACTRMT WHERE  ACTSECURE = ? AND CLCMD = ?",
       {"tester", threshold}, "tester|" + threshold + "|HUB_ORVANE|0"},
      {"SELECT ACTSECURE,CLCMD,NODE,RC FROM Z9SRV.CLACTRMT AT (\"RELAY_EAST\")  WHERE  ACTSECURE = ? AND CLCMD = ?",
       {"tester", threshold}, "tester|" + threshold + "|RELAY_EAST|0"},
      {"SELECT ACTSECURE,CLCMD,NODE,RC FROM Z9SRV.CLACTLCL WHERE  ACTSECURE = ? AND CLCMD = ?",
       {"10.0.0.7", message}, "10.0.0.7|" + message + "|HUB_ORVANE|0"},
  };
  for (const Case& c : cases) {
    Rows rows = Run(c.statement, c.inputs);
    ASSERT_EQ(rows.status, 0) << c.statement << ": " << rows.Describe();
    EXPECT_EQ(Joined(rows), std::vector<std::string>{c.row}) << c.statement;
  }
}

TEST_F(ScratchHub, InsertUpdateAndDeleteTemplates) {
  Rows insert = Run("INSERT INTO Z9SRV.TNODELST AT (\"*HUB\") ( NODELIST,NODE,NODETYPE) VALUES( \"Web_Tier\", \"win01.win\", \"M\" )");
  ASSERT_EQ(insert.status, 0) << insert.Describe();
  Rows update = Run("UPDATE Z9SRV.TNODELST SET LSTUSRPRF =  \"OPERATOR2\" WHERE NODELIST =  \"Web_Tier\" AND NODE =  \"web01.web\" ");
  // Sent without an AT list, unlike the insert before it and the delete after it; the hub must
  // accept both forms.
  ASSERT_EQ(update.status, 0) << update.Describe();
  Rows remove = Run("DELETE FROM Z9SRV.TNODELST AT (\"*HUB\") WHERE  NODELIST = \"Web_Tier\" AND  NODE = \"web01.lnx\"");
  ASSERT_EQ(remove.status, 0) << remove.Describe();

  Rows members = Run("SELECT NODE,NODETYPE,LSTUSRPRF FROM Z9SRV.TNODELST WHERE NODELIST = \"Web_Tier\"");
  ASSERT_EQ(members.status, 0) << members.Describe();
  // Shows all three changes at once: win01.win was added with an empty LSTUSRPRF because the
  // insert did not name that column, web01.lnx is gone, and web01_access.log still has OPERATOR1,
  // so the update touched no member but web01.web.
  EXPECT_EQ(Sorted(Joined(members)),
            (std::vector<std::string>{"web01.web|M|OPERATOR2", "web01_access.log|M|OPERATOR1",
                                      "win01.win|M|"}));

  // A value "0" written without quotes and numbers go into an agent table.
  Rows agent = Run("INSERT INTO OLNX.CPUUSE AT (\"web01.lnx\") ( ORIGINNODE,TIMESTAMP,CPU,BUSYPCT) VALUES( \"web01.lnx\", \"1250610090000000\",  2 ,  0  )");
  ASSERT_EQ(agent.status, 0) << agent.Describe();
  // The sample rows of web01.lnx have CPU -1, 0 and 1, so a row with 2 can only be the inserted
  // one. Its BUSYPCT of 0 must be read back as a value and not as an empty field.
  Rows cpu = Run("SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"web01.lnx\")  WHERE  CPU = 2");
  ASSERT_EQ(cpu.status, 0) << cpu.Describe();
  EXPECT_EQ(Joined(cpu), (std::vector<std::string>{"web01.lnx|2|0"}));
}

}  // namespace
