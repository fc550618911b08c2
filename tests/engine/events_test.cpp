// Situation events: the events action writes each status row as the situation with the
// managed objects (from the hub's cache) through which it reaches the row's originating
// system; the answer is read back through the XML model.
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/kshxmlxp.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

struct Event {
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::vector<std::pair<std::string, std::string>> objects;     // MO name, state
  std::string attr(const char* name) const {
    for (const auto& a : attributes) {
      if (a.first == name) return a.second;
    }
    return "<missing>";
  }
};

struct Answer {
  int status = -1;
  std::string text;
  bool data = false;  // a DATA element was written
  std::vector<Event> events;
};

class Events : public EngineTest {
 protected:
  // Runs the events action on the current status table with the seven columns (or `columns`)
  // and the given filters, and parses the TABLE element back.
  Answer run(std::vector<std::pair<const char*, const char*>> filters,
             std::vector<const char*> columns = {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE",
                                                 "LCLTMSTMP", "GBLTMSTMP", "DELTASTAT"}) {
    Request r("Z9SRV.TSITSTSC");
    for (const char* c : columns) r.column(c);
    for (const auto& f : filters) r.filter(f.first, "EQ", f.second);
    MemoryExchange exchange;
    Answer a;
    a.status = WSQL_RunRequest(hub.get(), &exchange, &r.d, "events");
    a.text = exchange.text();
    std::string doc = "<answer>" + a.text + "</answer>";
    KSH_XML xml;
    EXPECT_EQ(xml.parseMessage(doc.c_str(), static_cast<unsigned>(doc.size())), 0) << doc;
    KSH_DOMNode* root = xml.getRootNode();
    KSH_DOMNode* table = root != nullptr ? root->firstChildNode() : nullptr;
    EXPECT_NE(table, nullptr) << a.text;
    if (table == nullptr) return a;
    EXPECT_STREQ(table->getName(), "TABLE");
    for (KSH_DOMNode* part = table->firstChildNode(); part != nullptr;
         part = part->nextSiblingNode()) {
      if (strcmp(part->getName(), "DATA") != 0) continue;
      a.data = true;
      for (KSH_DOMNode* sit = part->firstChildNode(); sit != nullptr; sit = sit->nextSiblingNode()) {
        EXPECT_STREQ(sit->getName(), "Situation");
        Event e;
        char* name;
        char* value;
        for (int32_t i = 0; sit->getAttributeAt(i, &name, &value) == 0; i++) {
          e.attributes.emplace_back(name, value != nullptr ? value : "");
        }
        for (KSH_DOMNode* mo = sit->firstChildNode(); mo != nullptr; mo = mo->nextSiblingNode()) {
          EXPECT_STREQ(mo->getName(), "MO");
          char* moName = nullptr;
          char* state = nullptr;
          mo->getAttribute("name", &moName);
          mo->getAttribute("state", &state);
          e.objects.emplace_back(moName != nullptr ? moName : "", state != nullptr ? state : "");
        }
        a.events.push_back(e);
      }
    }
    return a;
  }
};

using Objects = std::vector<std::pair<std::string, std::string>>;

TEST_F(Events, EachEventWithTheManagedObjectsReachingItsOrigin) {
  struct Case {
    const char* situation;
    const char* origin;
    Objects objects;  // empty: the row writes nothing
  } cases[] = {
      // Two templates reach web01.lnx: one element, the objects in template order.
      {"Linux_CPU_Busy_Crit", "web01.lnx",
       {{"Linux Servers", "Critical"}, {"Web Front End", "Critical"}, {"Web Tier Members", "Critical"}}},
      // Through a node list and through the system itself.
      {"Linux_CPU_Busy_Warn", "orvhub.lnx", {{"Linux Servers", "Warning"}, {"Hub Host", "Warning"}}},
      // The second part of a comma-separated NODE text.
      {"Net_Interface_Down", "router01.net", {{"Network Edge", "Critical"}}},
      {"Linux_CPU_Busy_Crit", "db02.lnx", {{"Linux Servers", "Critical"}}},
      {"Log_Error_Message", "web01_access.log", {{"Web Front End", "Minor"}, {"Web Tier Members", "Minor"}}},
      // DELTASTAT N writes nothing.
      {"Linux_CPU_Busy_Crit", "orvhub.lnx", {}},
      // A situation without templates, and one whose template has no managed objects.
      {"Unix_Process_Missing", "aix01.unx", {}},
      {"Log_File_Stalled", "web01_access.log", {}},
  };
  for (const Case& c : cases) {
    Answer a = run({{"SITNAME", c.situation}, {"ORIGINNODE", c.origin}});
    EXPECT_EQ(a.status, 0) << c.situation;
    // The row was read, so DATA is written, with or without a Situation in it.
    EXPECT_TRUE(a.data) << c.situation << " " << c.origin << ": " << a.text;
    if (c.objects.empty()) {
      EXPECT_TRUE(a.events.empty()) << c.situation << " " << c.origin << ": " << a.text;
      continue;
    }
    ASSERT_EQ(a.events.size(), 1u) << c.situation << " " << c.origin << ": " << a.text;
    EXPECT_EQ(a.events[0].objects, c.objects) << c.situation << " " << c.origin;
    EXPECT_EQ(a.events[0].attr("name"), c.situation);
    EXPECT_EQ(a.events[0].attr("origin"), c.origin);
  }
}

TEST_F(Events, AttributesOfTheSituationElement) {
  Answer a = run({{"SITNAME", "Win_Service_Down"}});
  ASSERT_EQ(a.events.size(), 1u) << a.text;
  const Event& e = a.events[0];
  std::vector<std::string> names;
  for (const auto& attribute : e.attributes) names.push_back(attribute.first);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "atom", "gbltime", "lcltime", "origin",
                                             "node", "deltastat"}));
  EXPECT_EQ(e.attr("atom"), "Spooler");
  EXPECT_EQ(e.attr("gbltime"), "1250609184500000");
  EXPECT_EQ(e.attr("lcltime"), "1250609184500000");
  EXPECT_EQ(e.attr("origin"), "win01.win");
  EXPECT_EQ(e.attr("node"), "RELAY_EAST");
  EXPECT_EQ(e.attr("deltastat"), "X");
  EXPECT_EQ(e.objects, (Objects{{"Windows Servers", "Critical"}}));
}

TEST_F(Events, ValuesThatNeedEscapingReadBackUnchanged) {
  Query("UPDATE Z9SRV.TSITSTSC SET ATOMIZE = \"/var/<x> & 'y'\", NODE = \"RELAY'EAST\" "
        "WHERE SITNAME = \"Win_Service_Down\"");
  Answer a = run({{"SITNAME", "Win_Service_Down"}});
  ASSERT_EQ(a.events.size(), 1u) << a.text;
  EXPECT_EQ(a.events[0].attr("atom"), "/var/<x> & 'y'");
  EXPECT_EQ(a.events[0].attr("node"), "RELAY'EAST");
  EXPECT_NE(a.text.find("atom='/var/&lt;x&gt; &amp; &apos;y&apos;'"), std::string::npos) << a.text;
}

TEST_F(Events, AMissingColumnIsWrittenEmpty) {
  Answer a = run({{"SITNAME", "Win_Service_Down"}},
                 {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "GBLTMSTMP", "DELTASTAT"});
  ASSERT_EQ(a.events.size(), 1u) << a.text;
  EXPECT_EQ(a.events[0].attr("lcltime"), "");
  EXPECT_EQ(a.events[0].attr("gbltime"), "1250609184500000");
  // Without DELTASTAT no row counts as "N", so the status rows of every state are written.
  Answer b = run({{"SITNAME", "Linux_CPU_Busy_Crit"}, {"ORIGINNODE", "orvhub.lnx"}},
                 {"SITNAME", "ORIGINNODE"});
  ASSERT_EQ(b.events.size(), 1u) << b.text;
  EXPECT_EQ(b.events[0].attr("deltastat"), "");
  EXPECT_EQ(b.events[0].attr("atom"), "");
}

TEST_F(Events, NoRowsWriteNoData) {
  Answer a = run({{"SITNAME", "No_Such_Situation"}});
  EXPECT_EQ(a.status, 0);
  EXPECT_FALSE(a.data) << a.text;
  EXPECT_EQ(a.text.find("<DATA>"), std::string::npos);
}

TEST_F(Events, AllRowsOfTheStatusTable) {
  Answer a = run({});
  ASSERT_TRUE(a.data) << a.text;
  std::vector<std::string> seen;
  for (const Event& e : a.events) seen.push_back(e.attr("name") + "@" + e.attr("origin"));
  // Every non-N row whose situation reaches its origin, once, in row order.
  for (const char* expected :
       {"Linux_CPU_Busy_Warn@orvhub.lnx", "Linux_Disk_Space_Low@orvhub.lnx",
        "Linux_CPU_Busy_Crit@web01.lnx", "Win_CPU_Busy_Crit@win01.win",
        "Win_Service_Down@win01.win", "Log_Error_Message@web01_access.log",
        "Web_Response_Slow@web01.web", "VM_Guest_Memory_High@vmapp01.vrt",
        "Linux_CPU_Busy_Crit@db02.lnx", "PG_Connections_High@pgdb02.pgs",
        "Net_Interface_Down@router01.net"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected << "\n" << a.text;
  }
  EXPECT_EQ(seen.size(), 11u) << a.text;
  // The same answer again comes from the cache alone.
  unsigned situations = hub->cachedSituations();
  Query("DELETE FROM Z9SRV.TTMPLSIT");
  Answer again = run({});
  EXPECT_EQ(again.events.size(), a.events.size());
  EXPECT_EQ(hub->cachedSituations(), situations);
}

// The GET form of the action writes the same elements inside its REQUEST answer.
TEST_F(Events, TheGetAnswerCarriesTheEvents) {
  MemoryExchange exchange("action=events&table=Z9SRV.TSITSTSC");
  Request r("Z9SRV.TSITSTSC");
  for (const char* c : {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "LCLTMSTMP", "GBLTMSTMP",
                        "DELTASTAT"}) {
    r.column(c);
  }
  r.filter("SITNAME", "EQ", "Win_Service_Down");
  r.d.reqType = 0;
  WSQL_Request request(hub.get(), &exchange);
  ASSERT_EQ(request.InitReq(&r.d, "events"), 0);
  ASSERT_EQ(request.Start(), 0);
  ASSERT_EQ(request.WriteResponse(), 0);
  request.Done(0);
  std::string body = exchange.body;
  size_t start = body.find("<REQUEST");
  ASSERT_NE(start, std::string::npos) << body;
  KSH_XML xml;
  ASSERT_EQ(xml.parseMessage(body.c_str() + start, static_cast<unsigned>(body.size() - start)), 0)
      << body;
  EXPECT_NE(body.find("<DATA>\n<Situation name='Win_Service_Down' atom='Spooler' "
                      "gbltime='1250609184500000' lcltime='1250609184500000' origin='win01.win' "
                      "node='RELAY_EAST' deltastat='X'><MO name='Windows Servers' state='Critical' "
                      "/></Situation></DATA>"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace enginetest
