// The hub's node cache as the statement builder uses it: node lists read once (the first
// lookup reads the servers' list first), each managed system's server, the online state of a
// list's members refreshed at most every 120 seconds, and each online member's applications.
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>

#include "hub/kshcache.h"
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

}  // namespace
}  // namespace enginetest
