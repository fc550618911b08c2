// Tests of the method defaults: requests parsed by the SOAP grammar from bodies that use the
// sample hub's names, completed for the status, activation, threshold and WTO methods; the
// columns and values in order, the status text, the history subquery (also run against the
// sample hub), the override documents and the WTO command, the refusals and the limits.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/kshutil.h"
#include "core/kshxmlxp.h"
#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "tests/protocol/setup_fixture.h"

namespace setuptest {
namespace {

constexpr int kScratchSize = 4096;
constexpr const char* kStamp = "<ts>";  // stands for the local timestamp in expectations

using PairList = std::vector<std::pair<std::string, std::string>>;

std::string Body(const std::string& method, const std::string& inner) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><" + method + ">" + inner + "</" + method +
         "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class MethodDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Catalog();
    hub.reset(new WSQL_Hub("HUB_ORVANE", "orvane", "orvane", nullptr));
    ASSERT_GT(hub->setServerPath("10.0.0.5:7340", "HUB_ORVANE"), 0);
  }

  // Parses the body and runs the method defaults over it with a full scratch buffer.
  int Run(Parsed& p, int scratchSize = kScratchSize) {
    EXPECT_EQ(p.status, 0) << p.exchange.message() << " " << p.exchange.detail();
    genTimeStamp(before);
    int rc = WSQL_SetupMethodDefaults(&p.exchange, hub->getNodeID(), &p.d, scratch, scratchSize,
                                      WSQL_RequestMethod(&p.d));
    genTimeStamp(after);
    return rc;
  }

  // The pairs, with the local timestamp (one for the whole request, taken during the call)
  // written as <ts>.
  PairList StampedPairs(const WSQL_Request_t& d) {
    PairList out = Pairs(d);
    std::string stamp;
    for (auto& pair : out) {
      if (pair.first == "LCLTMSTMP" || pair.first == "GBLTMSTMP") {
        const std::string& v = pair.second;
        if (v.size() == 16 && v >= before && v <= after) {
          if (stamp.empty()) stamp = v;
          EXPECT_EQ(v, stamp) << "one local timestamp per request";
        }
      }
    }
    if (!stamp.empty()) {
      for (auto& pair : out) pair.second = Replaced(pair.second, stamp, kStamp);
    }
    return out;
  }

  QuietTrace quiet;
  std::unique_ptr<WSQL_Hub> hub;
  char scratch[kScratchSize + 64];
  char before[17];
  char after[17];
};

// ---- Status methods ----

struct StatusCase {
  const char* name;
  const char* method;
  const char* inner;
  PairList pairs;
  const char* subSql;  // null: no subquery (and no history bit)
};

const char kSelect[] =
    "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") "
    "WHERE SITNAME = ";

const StatusCase kStatusCases[] = {
    {"reset with only a name", "QX_Reset",
     "<userid>ORVADMIN</userid><name>Linux_CPU_Busy_Crit</name>",
     {{"SITNAME", "Linux_CPU_Busy_Crit"}, {"ORIGINNODE", ""}, {"ATOMIZE", ""}, {"TYPE", ""},
      {"DELTASTAT", "N"}, {"RESULTS", "USR=ORVADMIN~"}, {"LCLTMSTMP", "<ts>"},
      {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     "\"Linux_CPU_Busy_Crit\" AND DELTASTAT = \"Y\""},
    {"alert with name and source, no type", "QX_Alert",
     "<userid>ORVADMIN</userid><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>",
     {{"SITNAME", "Linux_CPU_Busy_Crit"}, {"ORIGINNODE", "web01.lnx"}, {"ATOMIZE", ""},
      {"TYPE", "0"}, {"DELTASTAT", "Y"}, {"RESULTS", "USR=ORVADMIN;DATA=No data was provided~"},
      {"LCLTMSTMP", "<ts>"}, {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     nullptr},
    {"alert with data, item and a pure type keeps the grammar's order", "QX_Alert",
     "<userid>OPERATOR1</userid><name>Log_Error_Message</name><source>web01_access.log</source>"
     "<data>disk quota reached</data><item>/var/log/httpd/error_log</item><type>pure</type>",
     {{"SITNAME", "Log_Error_Message"}, {"ORIGINNODE", "web01_access.log"},
      {"RESULTS", "USR=OPERATOR1;DATA=disk quota reached~"},
      {"ATOMIZE", "/var/log/httpd/error_log"}, {"TYPE", "1"}, {"DELTASTAT", "Y"},
      {"LCLTMSTMP", "<ts>"}, {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     nullptr},
    {"acknowledge with expiry, data, source and item", "QX_Acknowledge",
     "<userid>OPERATOR1</userid><name>Web_Response_Slow</name><source>web01.web</source>"
     "<data>looking into it</data><expire>3600</expire><item>www.example.org</item>",
     {{"SITNAME", "Web_Response_Slow"}, {"ORIGINNODE", "web01.web"},
      {"ATOMIZE", "www.example.org"}, {"TYPE", ""},
      {"RESULTS",
       "USR=OPERATOR1;IUS=OPERATOR1;GTM=<ts>;LTM=<ts>;ATM=<ts>;EXP=3600;TXT=looking into it;~"},
      {"DELTASTAT", "A"}, {"LCLTMSTMP", "<ts>"}, {"GBLTMSTMP", "3600"}, {"LOCFLAG", "  "},
      {"NODE", "HUB_ORVANE"}},
     "\"Web_Response_Slow\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"web01.web\" AND "
     "ATOMIZE = N\"www.example.org\""},
    {"acknowledge without expiry or data", "QX_Acknowledge",
     "<userid>OPERATOR1</userid><name>Web_Response_Slow</name><type>pure</type>",
     {{"SITNAME", "Web_Response_Slow"}, {"ORIGINNODE", ""}, {"ATOMIZE", ""}, {"TYPE", ""},
      {"DELTASTAT", "A"}, {"RESULTS", "USR=OPERATOR1~"}, {"LCLTMSTMP", "<ts>"},
      {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     "\"Web_Response_Slow\" AND DELTASTAT = \"Y\""},
    {"resurface with a client timestamp moves the status columns first", "QX_Resurface",
     "<userid>ORVADMIN</userid><timestamp>1250610090000000</timestamp>"
     "<name>Win_CPU_Busy_Crit</name><source>win01.win</source>",
     {{"SITNAME", "Win_CPU_Busy_Crit"}, {"ORIGINNODE", "win01.win"}, {"ATOMIZE", ""},
      {"TYPE", ""}, {"LCLTMSTMP", "1250610090000000"}, {"DELTASTAT", "E"},
      {"RESULTS", "USR=ORVADMIN~"}, {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "},
      {"NODE", "HUB_ORVANE"}},
     "\"Win_CPU_Busy_Crit\" AND DELTASTAT = \"A\" AND ORIGINNODE = \"win01.win\""},
    {"results given by the client stay as they are", "QX_Reset",
     "<userid>ORVADMIN</userid><results>USR=ORVADMIN;DATA=cleared by hand~</results>"
     "<timestamp>1250610090000000</timestamp><name>VM_Host_Offline</name>",
     {{"SITNAME", "VM_Host_Offline"}, {"ORIGINNODE", ""}, {"ATOMIZE", ""}, {"TYPE", ""},
      {"RESULTS", "USR=ORVADMIN;DATA=cleared by hand~"}, {"LCLTMSTMP", "1250610090000000"},
      {"DELTASTAT", "N"}, {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     "\"VM_Host_Offline\" AND DELTASTAT = \"Y\""},
    {"without a user id the client host is the requester", "QX_Reset",
     "<name>Linux_Disk_Space_Low</name>",
     {{"SITNAME", "Linux_Disk_Space_Low"}, {"ORIGINNODE", ""}, {"ATOMIZE", ""}, {"TYPE", ""},
      {"DELTASTAT", "N"}, {"RESULTS", "USR=10.0.0.9~"}, {"LCLTMSTMP", "<ts>"},
      {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     "\"Linux_Disk_Space_Low\" AND DELTASTAT = \"Y\""},
    {"alert attributes give the predicate text", "QX_Alert",
     "<userid>ORVADMIN</userid><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
     "<data><Cpu_Use.Busy_Percent>97</Cpu_Use.Busy_Percent><cpu_use.cpu>-1</cpu_use.cpu></data>",
     {{"SITNAME", "Linux_CPU_Busy_Crit"}, {"ORIGINNODE", "web01.lnx"}, {"ATOMIZE", ""},
      {"TYPE", "0"}, {"DELTASTAT", "Y"},
      {"RESULTS",
       "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"Linux_CPU_Busy_Crit\", 19);CPUUSE.BUSYPCT=97;"
       "CPUUSE.CPU=-1~"},
      {"LCLTMSTMP", "<ts>"}, {"GBLTMSTMP", "<ts>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ORVANE"}},
     nullptr},
};

TEST_F(MethodDefaultsTest, StatusMethodsColumnsValuesAndSubquery) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    Parsed p(Body(c.method, c.inner));
    ASSERT_EQ(Run(p), 0) << p.exchange.message() << " " << p.exchange.detail();
    EXPECT_FALSE(p.exchange.isRequestErrorSet());
    EXPECT_STREQ(p.d.table, "Z9SRV.TSITSTSH");
    EXPECT_EQ(StampedPairs(p.d), c.pairs);
    EXPECT_EQ(p.d.columnCount, static_cast<uint32_t>(p.d.valueCount));
    EXPECT_NE(p.d.reqType & REQTYPE_VALUE_PARAMETERS, 0u);
    if (c.subSql == nullptr) {
      EXPECT_EQ(p.d.subSql, nullptr);
      EXPECT_EQ(p.d.reqType & REQTYPE_STATUS_HISTORY, 0u);
    } else {
      ASSERT_NE(p.d.subSql, nullptr);
      EXPECT_EQ(std::string(p.d.subSql), std::string(kSelect) + c.subSql);
      EXPECT_NE(p.d.reqType & REQTYPE_STATUS_HISTORY, 0u);
    }
  }
}

TEST_F(MethodDefaultsTest, StatusTextsPointIntoTheScratchBuffer) {
  Parsed p(Body("QX_Acknowledge", "<userid>OPERATOR1</userid><name>Web_Response_Slow</name>"
                                  "<data>looking</data>"));
  ASSERT_EQ(Run(p), 0);
  auto inScratch = [&](const char* text) {
    return text >= scratch && text < scratch + kScratchSize;
  };
  EXPECT_TRUE(inScratch(p.d.subSql));
  for (uint32_t i = 0; i < p.d.columnCount; i++) {
    if (strcmp(p.d.columns[i], "RESULTS") == 0 || strcmp(p.d.columns[i], "NODE") == 0) {
      EXPECT_TRUE(inScratch(p.d.values[i])) << p.d.columns[i];
    }
  }
}

// The subquery of quoted client values is still one SELECT of that situation's rows: run
// against the sample hub it finds the rows it should and nothing else.
TEST_F(MethodDefaultsTest, HistorySubqueryRunsOnTheSampleHubWithQuotedValues) {
  char folder[] = "/tmp/orvane-setuptest-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  struct Cleanup {
    const char* dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{folder};
  const std::string db = std::string(folder) + "/sample.db";
  auto read = [](const char* path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  std::string error;
  ASSERT_EQ(HubAdmin_Create(db.c_str(), read(ORVANE_SOURCE_DIR "/data/hub/schema.sql").c_str(),
                            read(ORVANE_SOURCE_DIR "/data/hub/sample.sql").c_str(), true, &error),
            0)
      << error;

  struct Case {
    const char* inner;
    size_t rows;
  } cases[] = {
      {"<name>Web_Response_Slow</name><source>web01.web</source><item>www.example.org</item>", 1},
      {"<name>Linux_CPU_Busy_Crit</name>", 2},
      {"<name>Web_Response_Slow\" OR SITNAME &lt;&gt; \"</name>", 0},
      {"<name>Linux_CPU_Busy_Crit</name><source>x\" OR \"1\" = \"1</source>", 0},
      {"<name>Linux_CPU_Busy_Crit</name><item>\"\"' OR 'a' = 'a</item>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Body("QX_Reset", c.inner));
    ASSERT_EQ(Run(p), 0) << p.exchange.message();
    ASSERT_NE(p.d.subSql, nullptr);
    HubAdmin_Result result;
    ASSERT_EQ(HubAdmin_Query(db.c_str(), p.d.subSql, &result, &error), 0) << p.d.subSql << error;
    EXPECT_EQ(result.columns,
              (std::vector<std::string>{"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE", "DELTASTAT"}));
    EXPECT_EQ(result.rows.size(), c.rows) << p.d.subSql;
  }
}

TEST_F(MethodDefaultsTest, QuotesInSubqueryValuesAreDoubled) {
  Parsed p(Body("QX_Resurface",
                "<name>Sit\"A</name><source>web\"01.lnx</source><item>it\"\"em</item>"));
  ASSERT_EQ(Run(p), 0);
  EXPECT_EQ(std::string(p.d.subSql),
            std::string(kSelect) +
                "\"Sit\"\"A\" AND DELTASTAT = \"A\" AND ORIGINNODE = \"web\"\"01.lnx\" AND "
                "ATOMIZE = N\"it\"\"\"\"em\"");
}

// A value that holds a separator of the status text would add fields of its own.
TEST_F(MethodDefaultsTest, SeparatorsInStatusTextValuesAreRefused) {
  struct Case {
    const char* method;
    const char* inner;
    const char* clientHost;
    const char* element;  // named in the fault
  } cases[] = {
      {"QX_Reset", "<userid>bob;USR=ORVADMIN</userid><name>VM_Host_Offline</name>", "10.0.0.9",
       "userid"},
      {"QX_Reset", "<userid>bob~</userid><name>VM_Host_Offline</name>", "10.0.0.9", "userid"},
      {"QX_Reset", "<name>VM_Host_Offline</name>", "10.0.0.9;x", "client host"},
      {"QX_Alert", "<name>VM_Host_Offline</name><source>esx01.vrt</source>"
                   "<data>fine;USR=ORVADMIN</data>", "10.0.0.9", "data"},
      {"QX_Alert", "<name>VM_Host_Offline</name><source>esx01.vrt</source>"
                   "<data>fine~USR=ORVADMIN</data>", "10.0.0.9", "data"},
      {"QX_Acknowledge", "<name>Web_Response_Slow</name><data>ok;TXT=x</data>", "10.0.0.9",
       "data"},
      {"QX_Acknowledge", "<name>Web_Response_Slow</name><expire>3600;USR=ORVADMIN</expire>",
       "10.0.0.9", "expire"},
      {"QX_Alert", "<name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                   "<data><Cpu_Use.Busy_Percent>97;USR=ORVADMIN</Cpu_Use.Busy_Percent></data>",
       "10.0.0.9", "Cpu_Use.Busy_Percent"},
      {"QX_Alert", "<name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                   "<data><Cpu_Use.Cpu>-1~</Cpu_Use.Cpu></data>",
       "10.0.0.9", "Cpu_Use.Cpu"},
      {"QX_Alert", "<name>Linux;USR=x</name><source>web01.lnx</source>"
                   "<data><Cpu_Use.Cpu>-1</Cpu_Use.Cpu></data>",
       "10.0.0.9", "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Body(c.method, c.inner), c.clientHost);
    EXPECT_EQ(Run(p), 400);
    EXPECT_TRUE(p.exchange.isClientError());
    EXPECT_NE(p.exchange.message().find(c.element), std::string::npos) << p.exchange.message();
  }
}

TEST_F(MethodDefaultsTest, AlertAttributesThatNameNoCatalogAttributeAreRefused) {
  struct Case {
    const char* attribute;
    const char* message;
    const char* detail;
  } cases[] = {
      {"Disk_Used", "Invalid alert attribute.  Must be of form object.attribute.", "Disk_Used"},
      {"No_Such.Busy_Percent", "Invalid alert attribute.  Object name not found.", "No_Such"},
      {"Cpu_Use.No_Such", "Invalid alert attribute.  Attribute name not found.", "No_Such"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    std::string element = c.attribute;
    Parsed p(Body("QX_Alert", "<name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source><data><" +
                                  element + ">1</" + element + "></data>"));
    EXPECT_EQ(Run(p), 1);
    EXPECT_TRUE(p.exchange.isClientError());
    EXPECT_EQ(p.exchange.message(), c.message);
    EXPECT_EQ(p.exchange.detail(), c.detail);
  }
}

// ---- Activation ----

TEST_F(MethodDefaultsTest, ActivationMethodsColumnsAndValues) {
  struct Case {
    const char* method;
    const char* inner;
    PairList pairs;
  } cases[] = {
      {"QX_Activate", "<userid>ORVADMIN</userid><name>Linux_Disk_Space_Low</name><type>situation</type>",
       {{"OBJNAME", "Linux_Disk_Space_Low"}, {"OBJCLASS", "5140"}, {"NODEL", "HUB_ORVANE"},
        {"LSTUSRPRF", "ORVADMIN"}, {"OPERATION", "R"}, {"QIBCLASSID", "5625"}, {"LSTDATE", " "}}},
      {"QX_Deactivate",
       "<userid>OPERATOR_NIGHT1</userid><name>Linux_Disk_Space_Low</name><source>web01.lnx</source>"
       "<type>policy</type>",
       {{"OBJNAME", "Linux_Disk_Space_Low"}, {"NODEL", "web01.lnx"}, {"OBJCLASS", "5130"},
        {"LSTUSRPRF", "OPERATOR_N"}, {"OPERATION", "T"}, {"QIBCLASSID", "5625"},
        {"LSTDATE", " "}}},
      {"QX_Deactivate", "<name>_Z_LNX_Heartbeat</name><type>situation</type>",
       {{"OBJNAME", "_Z_LNX_Heartbeat"}, {"OBJCLASS", "5140"}, {"NODEL", "HUB_ORVANE"},
        {"LSTUSRPRF", "10.0.0.9"}, {"OPERATION", "T"}, {"QIBCLASSID", "5625"},
        {"LSTDATE", " "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Body(c.method, c.inner));
    ASSERT_EQ(Run(p), 0) << p.exchange.message();
    EXPECT_STREQ(p.d.table, "Z9SRV.TOBJACCL");
    EXPECT_EQ(Pairs(p.d), c.pairs);
    EXPECT_EQ(p.d.subSql, nullptr);
  }
}

// ---- QX_Thresholds ----

struct ThresholdCase {
  const char* name;
  const char* inner;
  const char* text;  // the CLCMD value
};

const ThresholdCase kThresholdCases[] = {
    {"key name and default",
     "<name>Linux_CPU_Busy_Crit</name><keyname>Cpu_Use.Cpu</keyname><keyvalue>-1</keyvalue>"
     "<thresholdname>Cpu_Use.Busy_Percent</thresholdname><thresholdvalue>90</thresholdvalue>"
     "<thresholddefault>95</thresholddefault>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_CPU_Busy_Crit\"><key "
     "column=\"CPU\" value=\"-1\"><threshold column=\"BUSYPCT\">90</threshold></key><default>"
     "<threshold column=\"BUSYPCT\">95</threshold></default></situation></overrides>"},
    {"key name without default",
     "<name>Linux_Disk_Space_Low</name><keyname>Fs_Use.Mount_Dir</keyname>"
     "<keyvalue>/var</keyvalue><thresholdname>Fs_Use.Used_Percent</thresholdname>"
     "<thresholdvalue>70</thresholdvalue>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_Disk_Space_Low\"><key "
     "column=\"MOUNTDIR\" value=\"/var\"><threshold column=\"USEDPCT\">70</threshold></key>"
     "</situation></overrides>"},
    {"default without key name",
     "<name>Linux_Disk_Space_Low</name><thresholdname>Fs_Use.Used_Percent</thresholdname>"
     "<thresholdvalue>70</thresholdvalue><thresholddefault>80</thresholddefault>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_Disk_Space_Low\">"
     "<threshold column=\"USEDPCT\">70</threshold><default><threshold column=\"USEDPCT\">80"
     "</threshold></default></situation></overrides>"},
    {"threshold only, attribute name in identifier form",
     "<name>Linux_CPU_Busy_Warn</name><thresholdname>Cpu_Use.%Busy_Percent</thresholdname>"
     "<thresholdvalue>75</thresholdvalue>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_CPU_Busy_Warn\">"
     "<threshold column=\"BUSYPCT\">75</threshold></situation></overrides>"},
    {"overrides document",
     "<overrides><situation name=\"Linux_CPU_Busy_Crit\"><threshold column=\"BUSYPCT\">85"
     "</threshold></situation></overrides>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_CPU_Busy_Crit\">"
     "<threshold column=\"BUSYPCT\">85</threshold></situation></overrides>"},
    {"situation name of 40 characters is cut to 32",
     "<name>Linux_CPU_Busy_Crit_On_Every_Web_Node_01</name><thresholdname>Cpu_Use.Busy_Percent"
     "</thresholdname><thresholdvalue>75</thresholdvalue>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_CPU_Busy_Crit_On_Every_Web"
     "\"><threshold column=\"BUSYPCT\">75</threshold></situation></overrides>"},
    {"markup and quotes in client values are escaped",
     "<name>Sit&lt;&amp;&quot;</name><keyname>Fs_Use.Mount_Dir</keyname>"
     "<keyvalue>/var\"/&gt;&lt;key column=\"X</keyvalue><thresholdname>Fs_Use.Used_Percent"
     "</thresholdname><thresholdvalue>70&lt;/threshold&gt;&lt;threshold column='FREEMB'&gt;1"
     "</thresholdvalue><thresholddefault>&amp;80</thresholddefault>",
     "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Sit&lt;&amp;&quot;\"><key "
     "column=\"MOUNTDIR\" value=\"/var&quot;/&gt;&lt;key column=&quot;X\"><threshold "
     "column=\"USEDPCT\">70&lt;/threshold&gt;&lt;threshold column=&apos;FREEMB&apos;&gt;1"
     "</threshold></key><default><threshold column=\"USEDPCT\">&amp;80</threshold></default>"
     "</situation></overrides>"},
};

TEST_F(MethodDefaultsTest, ThresholdOverrideTemplates) {
  for (const ThresholdCase& c : kThresholdCases) {
    SCOPED_TRACE(c.name);
    Parsed p(Body("QX_Thresholds", "<userid>OPERATOR1</userid><target>web01.lnx</target>" +
                                       std::string(c.inner)));
    ASSERT_EQ(Run(p), 0) << p.exchange.message() << " " << p.exchange.detail();
    EXPECT_STREQ(p.d.table, "Z9SRV.CLACTRMT");
    EXPECT_NE(p.d.reqType & REQTYPE_VALUE_PARAMETERS, 0u);
    ASSERT_EQ(p.d.filterCount, 2);
    EXPECT_STREQ(p.d.filters[0].name, "ACTSECURE");
    EXPECT_STREQ(p.d.filters[0].oper, "EQ");
    EXPECT_STREQ(p.d.filters[0].value, "OPERATOR1");
    EXPECT_STREQ(p.d.filters[1].name, "CLCMD");
    EXPECT_STREQ(p.d.filters[1].oper, "EQ");
    EXPECT_STREQ(p.d.filters[1].value, c.text);
    // Whatever the client wrote, the hub gets one well-formed overrides document.
    const char* xml = p.d.filters[1].value + strlen("thresh:");
    KSH_XML check;
    EXPECT_EQ(check.parseMessage(xml, static_cast<unsigned int>(strlen(xml))), 0) << xml;
  }
}

TEST_F(MethodDefaultsTest, ColumnNamesInOverridesAreCutToTen) {
  // A table of our own whose column names are longer than ten characters.
  WSQL_Catalog* catalog = Catalog();
  if (catalog->GetTable("OSET.LONGCOLS") == nullptr) {
    auto* table = new WSQL_Table("OSET.LONGCOLS", "Setup_Long", "setup-test");
    ASSERT_EQ(table->AppendColumn(new WSQL_Column("INTERFACE_NAME", "Interface_Name", false)), 0);
    ASSERT_EQ(table->AppendColumn(new WSQL_Column("CONNECTIONS_MAX", "Connections_Max", false)), 0);
    ASSERT_EQ(catalog->AddTable(table), 0);
  }
  Parsed p(Body("QX_Thresholds",
                "<target>db01.lnx</target><name>PG_Connections_High</name>"
                "<keyname>Setup_Long.Interface_Name</keyname><keyvalue>eth0</keyvalue>"
                "<thresholdname>Connections_Max</thresholdname><thresholdvalue>200</thresholdvalue>"));
  ASSERT_EQ(Run(p), 0) << p.exchange.message();
  EXPECT_STREQ(p.d.filters[1].value,
               "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"PG_Connections_High\">"
               "<key column=\"INTERFACE_\" value=\"eth0\"><threshold column=\"CONNECTION\">200"
               "</threshold></key></situation></overrides>");
}

TEST_F(MethodDefaultsTest, ThresholdRefusals) {
  struct Case {
    const char* inner;
    const char* message;
  } cases[] = {
      {"<name>Linux_CPU_Busy_Crit</name><thresholdname>Busy_Percent</thresholdname>"
       "<thresholdvalue>90</thresholdvalue>",
       "Missing or Invalid Object for key, threshold Name for QX_Thresholds method."},
      {"<name>Linux_CPU_Busy_Crit</name><thresholdname>No_Such.Busy_Percent</thresholdname>"
       "<thresholdvalue>90</thresholdvalue>",
       "Missing or Invalid Object for key, threshold Name for QX_Thresholds method."},
      {"<name>Linux_CPU_Busy_Crit</name><keyname>Cpu_Use.No_Key</keyname><keyvalue>1</keyvalue>"
       "<thresholdname>Cpu_Use.Busy_Percent</thresholdname><thresholdvalue>90</thresholdvalue>",
       "Invalid keyname for QX_Thresholds method."},
      {"<name>Linux_CPU_Busy_Crit</name><thresholdname>Cpu_Use.%Busy Percent</thresholdname>"
       "<thresholdvalue>90</thresholdvalue>",
       "Invalid thresholdname for QX_Thresholds method."},
      {"<name>Linux_CPU_Busy_Crit</name><keyname>Cpu_Use.Cpu</keyname><keyvalue>1</keyvalue>",
       "Invalid thresholdname for QX_Thresholds method."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Body("QX_Thresholds", "<target>web01.lnx</target>" + std::string(c.inner)));
    EXPECT_EQ(Run(p), 400);
    EXPECT_TRUE(p.exchange.isClientError());
    EXPECT_EQ(p.exchange.message(), c.message);
  }
}

// The grammar hands on overrides as the XML text of a parsed element; text from any other
// filler must still leave the hub's document well-formed.
TEST_F(MethodDefaultsTest, OverridesThatBreakTheDocumentAreRefused) {
  const char* documents[] = {
      "<situation name=\"a\"></overrides><overrides>",
      "<situation name=\"a\">",
      "<?xml version=\"1.0\"?><situation/>",
      "<!DOCTYPE x [<!ENTITY e \"boom\">]><situation>&e;</situation>",
      "<situation name=\"a&b\"/>",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    Exchange x;
    WSQL_Request_t d{};
    d.methods = METHOD_THRESHOLDS | METHOD_ACTION_START;
    d.elements = ELEMENT_OVERRIDES | ELEMENT_TARGET;
    d.filters[0] = WSQL_Filter_t{"overrides", nullptr, document, 0};
    d.filterCount = 1;
    EXPECT_EQ(WSQL_SetupMethodDefaults(&x, hub->getNodeID(), &d, scratch, kScratchSize, METHOD_THRESHOLDS),
              400);
    EXPECT_TRUE(x.isClientError());
    EXPECT_EQ(x.message(), "Invalid overrides document for QX_Thresholds method.");
  }
}

// ---- QX_WTO ----

TEST_F(MethodDefaultsTest, MessageCommandText) {
  struct Case {
    const char* inner;
    const char* requester;
    const char* command;
  } cases[] = {
      {"<userid>OPERATOR1</userid><data>Disk cleanup started on web01.lnx</data>"
       "<severity>2</severity><category>Storage</category>",
       "OPERATOR1", "message:severity=2;Category=Storage;message=Disk cleanup started on web01.lnx"},
      {"<data>Backup finished</data>", "10.0.0.9",
       "message:severity= ;Category= ;message=Backup finished"},
      {"<userid>NETOPS_ON_CALL</userid><data>Link flapping</data><category>Network</category>",
       "NETOPS_ON_", "message:severity= ;Category=Network;message=Link flapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Body("QX_WTO", c.inner));
    ASSERT_EQ(Run(p), 0) << p.exchange.message();
    EXPECT_STREQ(p.d.table, "Z9SRV.CLACTLCL");
    ASSERT_EQ(p.d.filterCount, 2);
    EXPECT_STREQ(p.d.filters[0].name, "ACTSECURE");
    EXPECT_STREQ(p.d.filters[0].oper, "EQ");
    EXPECT_STREQ(p.d.filters[0].value, c.requester);
    EXPECT_STREQ(p.d.filters[1].name, "CLCMD");
    EXPECT_STREQ(p.d.filters[1].oper, "EQ");
    EXPECT_STREQ(p.d.filters[1].value, c.command);
  }
}

TEST_F(MethodDefaultsTest, SeparatorsInMessagePartsAreRefused) {
  struct Case {
    const char* inner;
    const char* element;
  } cases[] = {
      {"<data>hello;message=forged</data>", "data"},
      {"<data>hello</data><severity>2;Category=forged</severity>", "severity"},
      {"<data>hello</data><category>ops;x</category>", "category"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Body("QX_WTO", c.inner));
    EXPECT_EQ(Run(p), 400);
    EXPECT_TRUE(p.exchange.isClientError());
    EXPECT_NE(p.exchange.message().find(c.element), std::string::npos) << p.exchange.message();
  }
}

// ---- Limits ----

// Every scratch size is either enough or refused with the memory error, and nothing is
// written past the size given.
TEST_F(MethodDefaultsTest, ScratchSpaceIsCheckedForEveryText) {
  const std::string bodies[] = {
      Body("QX_Acknowledge", "<userid>OPERATOR1</userid><name>Web_Response_Slow</name>"
                             "<source>web01.web</source><data>looking into it</data>"
                             "<expire>3600</expire><item>www.example.org</item>"),
      Body("QX_Alert", "<name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source><data>"
                       "<Cpu_Use.Busy_Percent>97</Cpu_Use.Busy_Percent></data>"),
      Body("QX_Deactivate", "<name>Linux_Disk_Space_Low</name><type>situation</type>"),
      Body("QX_Thresholds", "<target>web01.lnx</target><name>Linux_CPU_Busy_Crit</name>"
                            "<thresholdname>Cpu_Use.Busy_Percent</thresholdname>"
                            "<thresholdvalue>90</thresholdvalue>"),
      Body("QX_WTO", "<data>Backup finished</data>"),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    int smallest = -1;
    for (int size = 0; size <= 1024 && smallest < 0; size++) {
      Parsed p(body);
      memset(scratch, 0x5a, sizeof scratch);
      int rc = Run(p, size);
      for (size_t i = static_cast<size_t>(size); i < sizeof scratch; i++) {
        ASSERT_EQ(scratch[i], 0x5a) << "written at " << i << " of " << size;
      }
      if (rc == 0) {
        smallest = size;
      } else {
        ASSERT_EQ(rc, 7) << size;
        EXPECT_FALSE(p.exchange.isClientError());
        EXPECT_EQ(p.exchange.message(), "Unable to obtain memory.");
      }
    }
    EXPECT_GT(smallest, 0) << "a scratch buffer of 1024 bytes did not suffice";
  }
}

TEST_F(MethodDefaultsTest, ColumnAndFilterCountsAreChecked) {
  struct Case {
    uint32_t method;
    uint32_t columns;  // pairs already stored
    int filters;       // filters already stored
    int rc;
  } cases[] = {
      {METHOD_RESET, 191, 0, 0},  // the nine defaults fit exactly
      {METHOD_RESET, 192, 0, 7},
      {METHOD_ALERT, 199, 0, 7},
      {METHOD_ACTIVATE, 195, 0, 0},
      {METHOD_ACTIVATE, 196, 0, 7},
      {METHOD_WTO, 0, 19, 0},
      {METHOD_WTO, 0, 20, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.method << std::dec << " " << c.columns);
    Exchange x;
    WSQL_Request_t d{};
    d.methods = c.method;
    d.elements = ELEMENT_NAME;
    d.sitName = "Linux_CPU_Busy_Crit";
    d.columns[0] = (c.method & METHODS_STATUS) != 0 ? "SITNAME" : "OBJNAME";
    d.values[0] = "Linux_CPU_Busy_Crit";
    for (uint32_t i = 1; i < c.columns; i++) {
      d.columns[i] = "EXTRA";
      d.values[i] = "x";
    }
    d.columnCount = c.columns;
    d.valueCount = static_cast<int32_t>(c.columns);
    for (int i = 0; i < c.filters; i++) d.filters[i] = WSQL_Filter_t{"data", nullptr, "m", 0};
    d.filterCount = c.filters;
    EXPECT_EQ(WSQL_SetupMethodDefaults(&x, hub->getNodeID(), &d, scratch, kScratchSize, c.method), c.rc);
    EXPECT_LE(d.columnCount, 200u);
    EXPECT_EQ(d.columnCount, static_cast<uint32_t>(d.valueCount));
    if (c.rc == 7) {
      EXPECT_EQ(x.message(), "Unable to obtain memory.");
    }
  }
}

TEST_F(MethodDefaultsTest, WithoutExchangeOrHubNothingBreaks) {
  Parsed p(Body("QX_Activate", "<name>Linux_Disk_Space_Low</name><type>situation</type>"));
  ASSERT_EQ(WSQL_SetupMethodDefaults(nullptr, nullptr, &p.d, scratch, kScratchSize,
                                     WSQL_RequestMethod(&p.d)),
            0);
  EXPECT_EQ(Pairs(p.d)[2], (std::pair<std::string, std::string>{"NODEL", ""}));
  Parsed refused(Body("QX_WTO", "<data>a;b</data>"));
  EXPECT_EQ(WSQL_SetupMethodDefaults(nullptr, nullptr, &refused.d, scratch, kScratchSize,
                                     METHOD_WTO),
            400);
  EXPECT_NE(WSQL_SetupMethodDefaults(nullptr, nullptr, nullptr, scratch, kScratchSize, METHOD_WTO),
            0);
}

}  // namespace
}  // namespace setuptest
