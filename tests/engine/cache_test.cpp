// The hub's cache: node lists read once (the first lookup reads the servers' list first),
// each managed system's server, the online state of a list's members refreshed at most every
// 120 seconds through the hub's prepared request (also while communication fails), each
// online member's applications, situations' templates with their managed objects and
// systems, field widths, and concurrent lookups.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "engine/kshcache.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

class NodeCache : public EngineTest {
 protected:
  Node* lookup(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
    return hub->lookupCachedNode(name);
  }
  static Node* member(Node* list, const char* name) {
    LinkedListIter it(list->getNodeList());
    while (void* v = it.Next()) {
      if (strcmp(static_cast<Node*>(v)->getName(), name) == 0) return static_cast<Node*>(v);
    }
    return nullptr;
  }
  // Moves a node's last refresh `seconds` into the past.
  static void age(Node* node, int seconds) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= seconds;
    node->setRefreshTime(&t);
  }
};

TEST_F(NodeCache, ServersAreTheirOwnThrunodeAndSystemsReachTheirServer) {
  Node* system = lookup("web01_access.log");
  ASSERT_NE(system, nullptr);
  EXPECT_STREQ(system->getThrunode(), "RELAY_EAST");
  EXPECT_EQ(system->getNodeList(), nullptr);

  Node* all = lookup("*ALL_TAV");
  ASSERT_NE(all, nullptr);
  ASSERT_NE(all->getNodeList(), nullptr);
  EXPECT_EQ(all->getNodeList()->NumEntries(), 3u);
  for (const char* server : {"HUB_ORVANE", "RELAY_EAST", "RELAY_WEST"}) {
    Node* m = member(all, server);
    ASSERT_NE(m, nullptr) << server;
    EXPECT_STREQ(m->getThrunode(), server);
    // One object per name: the member is the cached node of that name.
    EXPECT_EQ(lookup(server), m);
  }

  // A list without a server row is its own thrunode; its members are shared with the cache.
  Node* hosts = lookup("*LNX_HOSTS");
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts->getThrunode(), "*LNX_HOSTS");
  EXPECT_EQ(hosts->getNodeList()->NumEntries(), 3u);
  Node* web01 = member(hosts, "web01.lnx");
  ASSERT_NE(web01, nullptr);
  EXPECT_EQ(lookup("web01.lnx"), web01);
}

TEST_F(NodeCache, DefinitionsAreReadOnce) {
  Node* first = lookup("web01.lnx");
  ASSERT_NE(first, nullptr);
  Query("DELETE FROM Z9SRV.TNODELST WHERE NODELIST = \"web01.lnx\"");
  Node* again = lookup("web01.lnx");
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again->getThrunode(), "RELAY_EAST");
}

TEST_F(NodeCache, NamesThatCannotBeNodes) {
  EXPECT_EQ(lookup(""), nullptr);
  EXPECT_EQ(lookup(nullptr), nullptr);
  EXPECT_EQ(lookup(std::string(33, 'n').c_str()), nullptr);
  // A name with quotes stays one name in the members query: it matches no row (were it
  // spliced into the condition, it would match every list).
  ASSERT_NE(lookup("web01.lnx"), nullptr);
  unsigned before = hub->cachedNodes();
  EXPECT_EQ(lookup("a\" OR NODELIST <> \"b"), nullptr);
  // Names the hub does not know are never cached, however many a client sends.
  for (int i = 0; i < 50; i++) EXPECT_EQ(lookup(("ghost" + std::to_string(i)).c_str()), nullptr);
  EXPECT_EQ(hub->cachedNodes(), before);
  // A name known later is found then.
  Query("INSERT INTO Z9SRV.TNODELST (NODELIST, NODE, NODETYPE, LSTDATE, LSTUSRPRF) VALUES "
        "(\"ghost7\", \"RELAY_WEST\", \"V\", \"1250101090000000\", \"ORVADMIN\")");
  Node* ghost = lookup("ghost7");
  ASSERT_NE(ghost, nullptr);
  EXPECT_STREQ(ghost->getThrunode(), "RELAY_WEST");
}

TEST_F(NodeCache, OnlineStateIsRefreshedAtMostEvery120Seconds) {
  std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
  ASSERT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  Node* all = hub->lookupCachedNode("*ALL_TAV");
  Node* east = member(all, "RELAY_EAST");
  Node* west = member(all, "RELAY_WEST");
  Node* own = member(all, "HUB_ORVANE");
  ASSERT_TRUE(east && west && own);
  EXPECT_EQ(east->getOnline()[0], 'Y');
  EXPECT_EQ(west->getOnline()[0], 'N');
  // Online members have their applications, offline ones none.
  ASSERT_NE(east->lookupNodeAppl("OLNX"), nullptr);
  // Values are cut to their widths as read (the name at its first blank).
  EXPECT_STREQ(east->lookupNodeAppl("OLNX")->getVersion(), "04.20.01  ");
  EXPECT_EQ(east->lookupNodeAppl("OUNX"), nullptr);
  EXPECT_NE(own->lookupNodeAppl("OUNX"), nullptr);
  EXPECT_EQ(west->getApplList(), nullptr);

  Query("UPDATE Z9SRV.INODESTS SET Z9ONLINE = \"Y\" WHERE NODE = \"RELAY_WEST\"");
  Query("DELETE FROM SYSTEM.SYSAPPLS WHERE NODE = \"RELAY_EAST\"");
  age(all, 100);
  EXPECT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  EXPECT_EQ(west->getOnline()[0], 'N');
  age(all, 121);
  EXPECT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  EXPECT_EQ(west->getOnline()[0], 'Y');
  ASSERT_NE(west->getApplList(), nullptr);
  // Applications are loaded once: the deleted rows are still known.
  EXPECT_NE(east->lookupNodeAppl("OLNX"), nullptr);
  // A plain node is not refreshed.
  EXPECT_EQ(hub->refreshCachedNodeStatus("web01.lnx"), 0);
  EXPECT_EQ(hub->lookupCachedNode("web01.lnx")->getOnline()[0], '\0');
}

TEST_F(NodeCache, CacheObjectsKeepTheirWidths) {
  std::string longName(60, 'm');
  ManagedObj mo(longName.c_str(), longName.size(), "a,b", 3);
  EXPECT_EQ(strlen(mo.getName()), 55u);
  EXPECT_STREQ(mo.getNode(), "a,b");
  SitTemplate t("tmpl   ", 7, " ", 1);
  EXPECT_STREQ(t.getTemplate(), "tmpl");
  EXPECT_STREQ(t.getState(), " ");
  Application a("OLNX EXT", 8, "04.20.01.999", 12, "001", 3, "12345678901234567", 17);
  EXPECT_STREQ(a.getApplName(), "OLNX");
  EXPECT_STREQ(a.getVersion(), "04.20.01.9");
  EXPECT_STREQ(a.getLevel(), "00");
  EXPECT_STREQ(a.getTimestamp(), "1234567890123456");
  Node n(longName.c_str());
  EXPECT_EQ(strlen(n.getName()), 32u);
}

// ------------------------------------------------------------------------------------------
// Situations and templates
// ------------------------------------------------------------------------------------------

class SitCache : public NodeCache {
 protected:
  LinkedList* temps(const char* situation) {
    std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
    return hub->getCachedTempsForSit(situation);
  }
  static SitTemplate* find(LinkedList* list, const char* name) {
    if (list == nullptr) return nullptr;
    LinkedListIter it(list);
    while (void* v = it.Next()) {
      if (strcmp(static_cast<SitTemplate*>(v)->getTemplate(), name) == 0) {
        return static_cast<SitTemplate*>(v);
      }
    }
    return nullptr;
  }
  // Template names of a list, in order.
  static std::vector<std::string> names(LinkedList* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    LinkedListIter it(list);
    while (void* v = it.Next()) out.push_back(static_cast<SitTemplate*>(v)->getTemplate());
    return out;
  }
  // Managed object `mo` of a template with the names of its managed systems, in order.
  static std::vector<std::string> systems(SitTemplate* t, const char* mo) {
    std::vector<std::string> out;
    if (t == nullptr || t->getMOList() == nullptr) return out;
    LinkedListIter it(t->getMOList());
    while (void* v = it.Next()) {
      ManagedObj* m = static_cast<ManagedObj*>(v);
      if (strcmp(m->getName(), mo) != 0) continue;
      LinkedListIter ms(m->getMSList());
      while (void* n = ms.Next()) out.push_back(static_cast<Node*>(n)->getName());
      return out;
    }
    out.push_back("<no such managed object>");
    return out;
  }
  static void addTemplate(const std::string& situation, const std::string& templ,
                          const std::string& state) {
    Query("INSERT INTO Z9SRV.TTMPLSIT (NAME, TEMPLATE, STATE, LSTDATE) VALUES (\"" + situation +
          "\", \"" + templ + "\", \"" + state + "\", \"1250101090000000\")");
  }
  static void addObject(const std::string& name, const std::string& templ,
                        const std::string& node) {
    Query("INSERT INTO Z9SRV.TMANOBJS (NAME, TEMPLATE, NODE, TEXT, LSTDATE) VALUES (\"" + name +
          "\", \"" + templ + "\", \"" + node + "\", \"\", \"1250101090000000\")");
  }
};

using Names = std::vector<std::string>;

TEST_F(SitCache, TemplatesWithTheirManagedObjectsAndSystems) {
  LinkedList* list = temps("Linux_CPU_Busy_Crit");
  EXPECT_EQ(names(list), (Names{"Linux_Baseline", "Web_Tier_Health"}));
  SitTemplate* base = find(list, "Linux_Baseline");
  ASSERT_NE(base, nullptr);
  EXPECT_STREQ(base->getState(), "Critical");
  // A node list gives its members; a managed object whose NODE begins with a blank is left
  // out; comma-separated systems each once, a list's members added as members.
  EXPECT_EQ(systems(base, "Linux Servers"), (Names{"orvhub.lnx", "web01.lnx", "db02.lnx"}));
  EXPECT_EQ(systems(base, "Hub Host"), (Names{"orvhub.lnx"}));
  EXPECT_EQ(systems(base, "Retired Servers"), (Names{"<no such managed object>"}));
  SitTemplate* web = find(list, "Web_Tier_Health");
  EXPECT_EQ(systems(web, "Web Front End"), (Names{"web01.lnx", "web01.web", "web01_access.log"}));
  EXPECT_EQ(systems(web, "Web Tier Members"), (Names{"web01.lnx", "web01.web", "web01_access.log"}));
  // The systems are the node cache's objects.
  LinkedListIter it(web->getMOList());
  ManagedObj* front = static_cast<ManagedObj*>(it.Next());
  ASSERT_NE(front, nullptr);
  LinkedListIter ms(front->getMSList());
  EXPECT_EQ(static_cast<Node*>(ms.Next()), lookup("web01.lnx"));
}

TEST_F(SitCache, DefinitionsAreReadOncePerHub) {
  LinkedList* first = temps("Linux_Disk_Space_Low");
  ASSERT_NE(first, nullptr);
  unsigned templates = hub->cachedTemplates();
  // Later changes of the hub's definitions are not seen: the situation, and a template of
  // the same name and state used by another situation, come from the cache.
  Query("DELETE FROM Z9SRV.TMANOBJS WHERE TEMPLATE = \"Linux_Baseline\"");
  EXPECT_EQ(temps("Linux_Disk_Space_Low"), first);
  LinkedList* warn = temps("Linux_CPU_Busy_Warn");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(find(warn, "Linux_Baseline"), find(first, "Linux_Baseline"));
  EXPECT_EQ(hub->cachedTemplates(), templates);
  Query("DELETE FROM Z9SRV.TTMPLSIT");
  EXPECT_EQ(temps("Linux_Disk_Space_Low"), first);
}

TEST_F(SitCache, OneTemplateUnderTwoStatesKeepsBoth) {
  SitTemplate* critical = find(temps("Linux_CPU_Busy_Crit"), "Linux_Baseline");
  SitTemplate* warning = find(temps("Linux_CPU_Busy_Warn"), "Linux_Baseline");
  ASSERT_TRUE(critical && warning);
  EXPECT_STREQ(critical->getState(), "Critical");
  EXPECT_STREQ(warning->getState(), "Warning");
}

TEST_F(SitCache, SituationsAndTemplatesWithoutManagedObjects) {
  // No templates: cached as such, not asked again when templates appear later.
  EXPECT_EQ(temps("Unix_Process_Missing"), nullptr);
  unsigned situations = hub->cachedSituations();
  addTemplate("Unix_Process_Missing", "Unix_Baseline", "Critical");
  EXPECT_EQ(temps("Unix_Process_Missing"), nullptr);
  EXPECT_EQ(hub->cachedSituations(), situations);
  // A template without managed objects is cached but never returned.
  EXPECT_EQ(temps("Log_File_Stalled"), nullptr);
  unsigned templates = hub->cachedTemplates();
  EXPECT_GE(templates, 1u);
  addTemplate("Other_Stalled", "Log_Monitoring", "Warning");
  addObject("Late Object", "Log_Monitoring", "web01.log");
  EXPECT_EQ(temps("Other_Stalled"), nullptr);
  EXPECT_EQ(hub->cachedTemplates(), templates);
  // An unknown situation is cached without templates.
  EXPECT_EQ(temps("No_Such_Situation"), nullptr);
  EXPECT_EQ(hub->cachedSituations(), situations + 3);
}

TEST_F(SitCache, NodeTextsWithListsDuplicatesAndUnknownNames) {
  addTemplate("Mixed_Sit", "Mixed_T", "Fatal");
  // web01.lnx, then the list holding it again: each system once. A name the hub does not
  // know resolves to nothing and is skipped; parts are used untrimmed (" db02.lnx" is not
  // db02.lnx).
  addObject("Mixed", "Mixed_T", "web01.lnx,*LNX_HOSTS,ghost.lnx");
  addObject("Padded", "Mixed_T", "win01.win, db02.lnx");
  SitTemplate* t = find(temps("Mixed_Sit"), "Mixed_T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(systems(t, "Mixed"), (Names{"web01.lnx", "orvhub.lnx", "db02.lnx"}));
  EXPECT_EQ(systems(t, "Padded"), (Names{"win01.win"}));
  EXPECT_EQ(lookup("ghost.lnx"), nullptr);
}

TEST_F(SitCache, FieldWidthsAreNeverOverrun) {
  // From a client: a situation name of 40 characters is refused without a query or an entry;
  // 39 fit.
  // 39 fit (the hub's own names are shorter: it is asked and knows no templates).
  std::string long40(40, 's');
  std::string fits39(39, 's');
  EXPECT_EQ(temps(long40.c_str()), nullptr);
  EXPECT_EQ(hub->cachedSituations(), 0u);
  EXPECT_EQ(temps(fits39.c_str()), nullptr);
  EXPECT_EQ(hub->cachedSituations(), 1u);

  // The hub's own columns are no wider than the fields; the managed objects' NODE text is,
  // and a part too long for a node name resolves to nothing.
  addTemplate("Wide_Sit", "Objects_T", std::string(38, 'y'));
  addObject(std::string(55, 'm'), "Objects_T", std::string(33, 'n') + ",web01.lnx");
  LinkedList* wide = temps("Wide_Sit");
  SitTemplate* objects = find(wide, "Objects_T");
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(strlen(objects->getState()), 38u);
  EXPECT_EQ(systems(objects, std::string(55, 'm').c_str()), (Names{"web01.lnx"}));
}

// Rows of a hub whose columns are wider than the cache's fields: a value that does not fit
// (trailing blanks aside) refuses its row; the rows beside it are read.
TEST_F(SitCache, HubValuesWiderThanTheFieldsAreRefused) {
  {
    // A table of the test's own, made with SQLite directly (hub SQL has no DDL).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HubFile().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE \"TEST.WIDE\" (TEMPLATE VARCHAR(64), STATE VARCHAR(64), "
                           "NAME VARCHAR(80), NODE VARCHAR(80), NODETYPE CHAR(1), SEQ INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto row = [](int seq, const std::string& a, const std::string& b, const std::string& c,
                const std::string& d, const char* type) {
    Query("INSERT INTO TEST.WIDE (SEQ, TEMPLATE, STATE, NAME, NODE, NODETYPE) VALUES (" +
          std::to_string(seq) + ", \"" + a + "\", \"" + b + "\", \"" + c + "\", \"" + d +
          "\", \"" + type + "\")");
  };
  std::string t32(32, 't');
  std::string s38(38, 's');
  std::string m55(55, 'm');
  std::string n32(32, 'n');
  row(1, t32 + "x", "ok", m55 + "x", n32 + "x", "M");   // every value one too long
  row(2, t32 + "  ", s38 + "x", m55 + "   ", n32 + "   ", "M");  // padded values fit
  row(3, "short", s38, "mo", "node", " ");
  auto read = [this](const char* columns, ResultsType type, char* thru) {
    std::string sql = std::string("SELECT ") + columns + " FROM TEST.WIDE ORDER BY SEQ";
    WSQL_Request aux(hub.get(), nullptr);
    aux.InitializeAuxReq(sql.c_str());
    EXPECT_EQ(aux.Start(), 0);
    LinkedList* list = aux.GetResults(type, thru, 32);
    aux.Done(0);
    return list;
  };
  auto drain = [](LinkedList* list, auto destroy) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    while (void* v = list->RemoveFirst()) out.push_back(destroy(v));
    delete list;
    return out;
  };
  Names templates = drain(read("TEMPLATE, STATE", RESULTS_TEMPLATES, nullptr), [](void* v) {
    SitTemplate* t = static_cast<SitTemplate*>(v);
    std::string text = std::string(t->getTemplate()) + "/" + t->getState();
    delete t;
    return text;
  });
  EXPECT_EQ(templates, (Names{"short/" + s38}));  // row 1: template, row 2: state too long
  Names objects = drain(read("NAME, NODE", RESULTS_MANAGED_OBJECTS, nullptr), [](void* v) {
    ManagedObj* m = static_cast<ManagedObj*>(v);
    std::string text = m->getName();
    delete m;
    return text;
  });
  EXPECT_EQ(objects, (Names{m55, "mo"}));
  char thru[33] = "";
  Names nodes = drain(read("NODE, NODETYPE", RESULTS_NODES, thru), [](void* v) {
    Node* n = static_cast<Node*>(v);
    std::string text = n->getName();
    delete n;
    return text;
  });
  EXPECT_EQ(nodes, (Names{n32, "node"}));
  // A server row with a name too long is not taken as the thrunode (and ends the reading).
  Query("DELETE FROM TEST.WIDE");
  row(1, "", "", "", n32 + "v", "V");
  row(2, "", "", "", "late", "M");
  EXPECT_EQ(drain(read("NODE, NODETYPE", RESULTS_NODES, thru), [](void* v) {
              delete static_cast<Node*>(v);
              return std::string();
            }),
            Names{});
  EXPECT_STREQ(thru, "");
}

TEST_F(SitCache, ConcurrentLookupsShareOneObjectPerName) {
  const char* situations[] = {"Linux_CPU_Busy_Crit", "Linux_CPU_Busy_Warn", "Win_CPU_Busy_Crit",
                              "Web_Response_Slow",   "Unix_Process_Missing", "VM_Host_Offline"};
  const char* nodes[] = {"web01.lnx", "*LNX_HOSTS", "Web_Tier", "*ALL_TAV", "ghost.lnx"};
  constexpr int kThreads = 8;
  constexpr size_t kSituations = sizeof situations / sizeof *situations;
  std::vector<std::map<std::string, LinkedList*>> sitSeen(kThreads);
  std::vector<std::map<std::string, Node*>> nodeSeen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto& mySits = sitSeen[static_cast<size_t>(t)];
      auto& myNodes = nodeSeen[static_cast<size_t>(t)];
      for (int round = 0; round < 3; round++) {
        // Each thread starts at another situation.
        for (size_t i = 0; i < kSituations; i++) {
          const char* name = situations[(i + static_cast<size_t>(t)) % kSituations];
          LinkedList* list = temps(name);
          if (round == 0) mySits[name] = list;
          EXPECT_EQ(mySits[name], list) << name;
        }
        for (const char* n : nodes) {
          Node* node = lookup(n);
          if (round == 0) myNodes[n] = node;
          EXPECT_EQ(myNodes[n], node) << n;
        }
        std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
        hub->refreshCachedNodeStatus("*ALL_TAV");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // One situation object per name, whichever thread read it first.
  EXPECT_EQ(hub->cachedSituations(), kSituations);
  for (int t = 1; t < kThreads; t++) {
    EXPECT_EQ(sitSeen[static_cast<size_t>(t)], sitSeen[0]);
    EXPECT_EQ(nodeSeen[static_cast<size_t>(t)], nodeSeen[0]);
  }
  EXPECT_NE(sitSeen[0]["Web_Response_Slow"], nullptr);
  EXPECT_EQ(sitSeen[0]["Unix_Process_Missing"], nullptr);
  EXPECT_NE(nodeSeen[0]["Web_Tier"], nullptr);
  EXPECT_EQ(nodeSeen[0]["ghost.lnx"], nullptr);  // unknown to the hub
}

// ------------------------------------------------------------------------------------------
// The hub's prepared node-status request
// ------------------------------------------------------------------------------------------

TEST_F(NodeCache, NodeStatusRequestIsPreparedOncePerGlobalPath) {
  std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
  ASSERT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  std::shared_ptr<DS_SQLSelect> prepared = hub->getNodeStatusRequest();
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->CurrentState(), DS_SQLRequest::SQL_CREATED);
  Node* all = hub->lookupCachedNode("*ALL_TAV");
  age(all, 121);
  Query("UPDATE Z9SRV.INODESTS SET Z9ONLINE = \"N\" WHERE NODE = \"RELAY_EAST\"");
  ASSERT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  EXPECT_EQ(member(all, "RELAY_EAST")->getOnline()[0], 'N');
  EXPECT_EQ(hub->getNodeStatusRequest(), prepared);
  // The hub lets go of it with its global path; the next refresh prepares a new one.
  prepared.reset();
  hub->setGlobalPathStatus(151);
  EXPECT_EQ(hub->getNodeStatusRequest(), nullptr);
  age(all, 121);
  ASSERT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  EXPECT_NE(hub->getNodeStatusRequest(), nullptr);
}

// A communication failure met by the refresh itself: its report takes the hub's lock, which
// the refresh does not hold, and drops the hub's reference while the refresh still reads.
TEST_F(NodeCache, ACommunicationFailureDuringARefresh) {
  std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
  ASSERT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  ASSERT_NE(hub->getNodeStatusRequest(), nullptr);
  Node* all = hub->lookupCachedNode("*ALL_TAV");
  std::string saved = HubFile() + ".saved";
  std::filesystem::copy_file(HubFile(), saved, std::filesystem::copy_options::overwrite_existing);
  // The database turns unreadable behind the open connection: a change from outside makes
  // the connection read the files again, and they hold garbage by then.
  Query("UPDATE Z9SRV.INODESTS SET Z9ONLINE = \"N\" WHERE NODE = \"RELAY_EAST\"");
  for (const std::string& file : {HubFile(), HubFile() + "-wal"}) {
    FILE* f = fopen(file.c_str(), "r+b");
    if (f == nullptr) continue;
    fseek(f, 0, SEEK_END);
    std::string garbage(static_cast<size_t>(ftell(f)), '\xff');
    fseek(f, 0, SEEK_SET);
    fwrite(garbage.data(), 1, garbage.size(), f);
    fclose(f);
  }
  age(all, 121);
  int rc = hub->refreshCachedNodeStatus("*ALL_TAV");
  EXPECT_GE(rc, 150);
  EXPECT_LE(rc, 199);
  EXPECT_EQ(hub->getNodeStatusRequest(), nullptr);
  EXPECT_EQ(hub->getGlobalState(), 0);
  // The failed refresh waits for the next interval like a good one.
  EXPECT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);

  std::filesystem::copy_file(saved, HubFile(), std::filesystem::copy_options::overwrite_existing);
  age(all, 121);
  EXPECT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  EXPECT_NE(hub->getNodeStatusRequest(), nullptr);
  EXPECT_EQ(member(all, "RELAY_EAST")->getOnline()[0], 'Y');
}

// Refreshes on one thread race communication failures reported on others (the sanitizer
// builds see a use after free, a leak or a data race; a lock taken twice hangs the test).
TEST_F(NodeCache, RefreshesRaceCommunicationFailures) {
  {
    std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
    ASSERT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  }
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int i = 0; i < 200; i++) {
      std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
      Node* all = hub->lookupCachedNode("*ALL_TAV");
      age(all, 121);
      // Succeeds or meets the dropped path: either way it must end cleanly.
      hub->refreshCachedNodeStatus("*ALL_TAV");
    }
    done = true;
  });
  std::vector<std::thread> failures;
  for (int t = 0; t < 2; t++) {
    failures.emplace_back([&] {
      while (!done) {
        hub->setGlobalPathStatus(152);
        std::shared_ptr<DS_SQLSelect> held = hub->getNodeStatusRequest();
        std::this_thread::yield();
      }
    });
  }
  refresher.join();
  for (std::thread& th : failures) th.join();
  // Afterwards the cache works as before.
  std::lock_guard<std::recursive_mutex> guard(hub->getCacheLock());
  Node* all = hub->lookupCachedNode("*ALL_TAV");
  age(all, 121);
  EXPECT_EQ(hub->refreshCachedNodeStatus("*ALL_TAV"), 0);
  EXPECT_EQ(member(all, "RELAY_EAST")->getOnline()[0], 'Y');
}

}  // namespace
}  // namespace enginetest
