// Tests of the hub object: names, server path rules (local and remote), dropping a broken
// connection, the user check, and searchHubList over gHubList.
#include "hub/kshhub.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/kshanchor.h"
#include "tests/hub/hubtest.h"

namespace {

const char kRemote[] =
    "NCS:{SOCKET=/var/hub.db} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
const char kLocal[] = "QX/DS:{SERVER=SRVR01 USER=KSH}";

// Installs a gateway anchor with a local server record for one test.
class LocalServer {
 public:
  LocalServer(const char* node, uint32_t flags, uint32_t caps) {
    memset(&info_, 0, sizeof info_);
    memset(&anchor_, 0, sizeof anchor_);
    snprintf(info_.aliasName, sizeof info_.aliasName, "%s", node);
    info_.aliasLength = static_cast<uint32_t>(strlen(node));
    info_.tavVersion = 640;
    info_.tavBuild = 42;
    info_.capabilities = caps;
    anchor_.flags = flags;
    anchor_.localServer = &info_;
    gAnchor = &anchor_;
  }
  ~LocalServer() { gAnchor = nullptr; }

 private:
  LocalServerInfo info_;
  WSQL_Anchor anchor_;
};

TEST(WSQL_Hub, ConstructionQualifiesTavNameAndLowerCasesService) {
  WSQL_Hub hub("ip:host", "SOAP", "h1", "1918");
  EXPECT_STREQ(hub.getTAVName(), "ip:host[1918]");
  EXPECT_STREQ(hub.getServiceName(), "soap");
  EXPECT_STREQ(hub.getAliasName(), "h1");
  EXPECT_EQ(hub.getServerPath(), nullptr);
  EXPECT_EQ(hub.getNodeID(), nullptr);
  EXPECT_EQ(hub.getValidate(), 0);
  EXPECT_EQ(hub.getGlobalState(), DS_SQLRequest::SQL_INIT);
  EXPECT_FALSE(hub.isHubNLS());
  EXPECT_EQ(*hub.getKDHServer(), 0u);

  WSQL_Hub plain("TAV1", "Svc", "a", nullptr);
  EXPECT_STREQ(plain.getTAVName(), "TAV1");
}

TEST(WSQL_Hub, RemoteNodeGetsTheSocketPath) {
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  EXPECT_EQ(hub.setServerPath("/var/hub.db", "REMOTE"), static_cast<int>(strlen(kRemote)));
  EXPECT_STREQ(hub.getServerPath(), kRemote);
  EXPECT_STREQ(hub.getNodeID(), "REMOTE");
  EXPECT_EQ(hub.getValidate(), 0);
}

struct LocalCase {
  const char* node;
  uint32_t flags;
  uint32_t caps;
  bool local;
  int validate;
  bool nls;
};

TEST(WSQL_Hub, LocalNodeRules) {
  const LocalCase cases[] = {
      {"LOCALHUB", ANCHOR_VALIDATE, 0x110, true, 3, true},
      {"LOCALHUB", 0, 0x110, true, 1, true},
      {"LOCALHUB", 0, 0x100, true, 1, false},  // both capability bits are needed
      {"LOCAL", 0, 0x110, false, 0, false},    // a prefix of the local name is not local
      {"LOCALHUB2", 0, 0x110, false, 0, false},
      {"localhub", 0, 0x110, false, 0, false},
  };
  for (const LocalCase& c : cases) {
    LocalServer local("LOCALHUB", c.flags, c.caps);
    // The alias does not matter: the node id decides.
    WSQL_Hub hub("OTHERTAV", "svc", "listed-under-another-alias", nullptr);
    hub.setServerPath("/var/hub.db", c.node);
    EXPECT_STREQ(hub.getServerPath(), c.local ? kLocal : kRemote) << c.node;
    EXPECT_EQ(hub.getValidate(), c.validate) << c.node;
    EXPECT_EQ(hub.isHubNLS(), c.nls) << c.node;
    EXPECT_EQ(hub.getTAVVersion(), c.local ? 640 : 0) << c.node;
    EXPECT_EQ(hub.getTAVBuild(), c.local ? 42 : 0) << c.node;
  }
}

TEST(WSQL_Hub, LocalRecordWithBadLengthIsNotTrusted) {
  LocalServer local("LOCALHUB", 0, 0x110);
  gAnchor->localServer->aliasLength = 1000;
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  hub.setServerPath("/var/hub.db", "LOCALHUB");
  EXPECT_STREQ(hub.getServerPath(), kRemote);
}

TEST(WSQL_Hub, NodeIdStaysReadableAcrossReconnects) {
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  hub.setServerPath("/a.db", "NODE1");
  const char* first = hub.getNodeID();
  hub.setServerPath("/b.db", "NODE1");
  EXPECT_EQ(hub.getNodeID(), first);  // unchanged name, same text
  hub.setServerPath("/b.db", "NODE2");
  EXPECT_STREQ(hub.getNodeID(), "NODE2");
  EXPECT_STREQ(first, "NODE1");  // an old reader's text is still there
}

TEST(WSQL_Hub, OnlyCommunicationFailuresDropTheConnection) {
  for (int status : {0, 2, 5, 107, 149, 200, 514, 1021}) {
    WSQL_Hub hub("TAV", "svc", "a", nullptr);
    hub.setServerPath("/var/hub.db", "N");
    hub.setValidate(2);
    hub.setGlobalState(1);
    EXPECT_EQ(hub.setGlobalPathStatus(status), 0);
    EXPECT_NE(hub.getServerPath(), nullptr) << status;
    EXPECT_EQ(hub.getValidate(), 2) << status;
    EXPECT_EQ(hub.getGlobalState(), 1) << status;
  }
  for (int status : {150, 175, 199}) {
    WSQL_Hub hub("TAV", "svc", "a", nullptr);
    hub.setServerPath("/var/hub.db", "N");
    hub.setValidate(2);
    hub.setGlobalState(1);
    EXPECT_EQ(hub.setGlobalPathStatus(status), 0);
    EXPECT_EQ(hub.getServerPath(), nullptr) << status;
    EXPECT_EQ(hub.getValidate(), 0) << status;
    EXPECT_EQ(hub.getGlobalState(), 0) << status;
    EXPECT_STREQ(hub.getNodeID(), "N");
  }
}

TEST(WSQL_Hub, CommunicationFailureWithoutGlobalPathStillFreesServerPath) {
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  hub.setServerPath("/var/hub.db", "N");
  hub.setValidate(3);
  hub.setGlobalPathStatus(150);
  EXPECT_EQ(hub.getServerPath(), nullptr);
  EXPECT_EQ(hub.getValidate(), 3);  // only a dropped global path resets the level
}

LinkedList* users(std::initializer_list<const char*> ids) {
  LinkedList* list = new LinkedList(WSQL_FreeListText);
  for (const char* id : ids) list->AppendEntry(strdup(id));
  return list;
}

TEST(WSQL_Hub, VerifyUser) {
  struct Case {
    const char* user;
    int expected;
  };
  {
    WSQL_Hub open("TAV", "svc", "a", nullptr);
    EXPECT_EQ(open.verifyUser("anyone"), HUB_ACCESS_UPDATE);
    EXPECT_EQ(open.verifyUser(nullptr), HUB_ACCESS_UPDATE);
  }
  {
    WSQL_Hub hub("TAV", "svc", "a", nullptr);
    hub.setUpdateUserList(users({"admin", "ops"}));
    for (Case c : {Case{"admin", 2}, Case{"ops", 2}, Case{"Admin", 3}, Case{"guest", 3},
                   Case{nullptr, 3}}) {
      EXPECT_EQ(hub.verifyUser(c.user), c.expected) << (c.user ? c.user : "null");
    }
  }
  {
    WSQL_Hub hub("TAV", "svc", "a", nullptr);
    hub.setQueryUserList(users({"reader"}));
    for (Case c : {Case{"reader", 1}, Case{"READER", 3}, Case{"reade", 3}, Case{nullptr, 3}}) {
      EXPECT_EQ(hub.verifyUser(c.user), c.expected) << (c.user ? c.user : "null");
    }
  }
  {
    WSQL_Hub hub("TAV", "svc", "a", nullptr);
    hub.setQueryUserList(users({"both", "reader"}));
    hub.setUpdateUserList(users({"both"}));
    EXPECT_EQ(hub.verifyUser("both"), 2);
    EXPECT_EQ(hub.verifyUser("reader"), 1);
    hub.setQueryUserList(users({"other"}));  // replaces (and frees) the earlier list
    EXPECT_EQ(hub.verifyUser("reader"), 3);
  }
}

class SearchHubList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gHubList, nullptr);
    for (auto& hub : hubs_) WSQL_HubListAppend(hub.get());
  }
  void TearDown() override { WSQL_HubListDelete(); }

  std::unique_ptr<WSQL_Hub> hubs_[3] = {
      std::unique_ptr<WSQL_Hub>(new WSQL_Hub("T1", "s1", "soap", nullptr)),
      std::unique_ptr<WSQL_Hub>(new WSQL_Hub("T2", "s2", "SOAP", nullptr)),
      std::unique_ptr<WSQL_Hub>(new WSQL_Hub("T3", "s3", "other", nullptr))};
};

TEST_F(SearchHubList, FindsTheFirstAliasWithoutRegardToCase) {
  EXPECT_EQ(searchHubList("SOAP"), hubs_[0].get());
  EXPECT_EQ(searchHubList("soap"), hubs_[0].get());
  EXPECT_EQ(searchHubList("Other"), hubs_[2].get());
  EXPECT_EQ(searchHubList("othe"), nullptr);
  EXPECT_EQ(searchHubList("missing"), nullptr);
  EXPECT_EQ(searchHubList(nullptr), nullptr);
}

TEST_F(SearchHubList, TracesEachAliasVisited) {
  hubtest::TraceCapture trace;
  searchHubList("other");
  EXPECT_EQ(trace.count("Search alias: \"soap\""), 1);
  EXPECT_EQ(trace.count("Search alias: \"SOAP\""), 1);
  EXPECT_EQ(trace.count("Search alias: \"other\""), 1);
}

TEST(SearchHubListEmpty, NoListFindsNothing) {
  ASSERT_EQ(gHubList, nullptr);
  EXPECT_EQ(searchHubList("soap"), nullptr);
}

}  // namespace
