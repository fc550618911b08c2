// Tests of the hub object: names, server path rules (local and remote), dropping a broken
// connection and the user check.
#include "hub/kshhub.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <time.h>


namespace {

// The path expected for a remote hub: the socket part comes first and carries the first argument
// of setServerPath, so the tests that compare with this text pass "/var/hub.db".
const char kRemote[] =
    "NCS:{SOCKET=/var/hub.db} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
// The path for the local server has no socket part, since the hub is reached without one.
const char kLocal[] = "QX/DS:{SERVER=SRVR01 USER=KSH}";

// Makes `node` the local server of every hub for one test.
class LocalServer {
 public:
  // The local server is one setting shared by all hubs, so this object has to exist before a test
  // calls setServerPath, and its destructor clears the setting for the tests that follow. A node
  // name longer than its field is cut by snprintf, which still terminates it.
  LocalServer(const char* node, int validate, bool nls) {
    WSQL_LocalHub local{};
    snprintf(local.nodeName, sizeof local.nodeName, "%s", node);
    local.validate = validate;
    local.tavVersion = 640;
    local.tavBuild = 42;
    local.nls = nls;
    WSQL_Hub::setLocalHub(&local);
  }
  ~LocalServer() { WSQL_Hub::setLocalHub(nullptr); }
};

// The fourth argument is added to the name in square brackets, and a null one leaves the name as
// given. Until setServerPath is called a hub has no path and no node id, and its level is 0.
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

// setServerPath returns the length of the path it built. With no local server set, the node counts
// as remote and the validate level stays 0.
TEST(WSQL_Hub, RemoteNodeGetsTheSocketPath) {
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  EXPECT_EQ(hub.setServerPath("/var/hub.db", "REMOTE"), static_cast<int>(strlen(kRemote)));
  EXPECT_STREQ(hub.getServerPath(), kRemote);
  EXPECT_STREQ(hub.getNodeID(), "REMOTE");
  EXPECT_EQ(hub.getValidate(), 0);
}

// The first three fields are the input: the node asked for and the settings of the local server.
// The last three are what the hub has to report.
struct LocalCase {
  const char* node;
  int localValidate;
  bool localNls;
  bool local;
  int validate;
  bool nls;
};

// The node id has to equal the local name exactly, case included. A local hub takes its validate
// level, NLS flag, version and build from the local server's record; a remote one reports 0 and
// false for them, even while a local server is set.
TEST(WSQL_Hub, LocalNodeRules) {
  const LocalCase cases[] = {
      {"LOCALHUB", 3, true, true, 3, true},
      {"LOCALHUB", 1, true, true, 1, true},
      {"LOCALHUB", 1, false, true, 1, false},
      {"LOCAL", 1, true, false, 0, false},  // a prefix of the local name is not local
      {"LOCALHUB2", 1, true, false, 0, false},
      {"localhub", 1, true, false, 0, false},
  };
  for (const LocalCase& c : cases) {
    LocalServer local("LOCALHUB", c.localValidate, c.localNls);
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

TEST(WSQL_Hub, WithoutALocalServerEveryNodeIsRemote) {
  { LocalServer local("LOCALHUB", 3, true); }
  // The local server made just above is already gone, so this also shows that clearing the setting
  // works, not just that it starts out empty.
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  hub.setServerPath("/var/hub.db", "LOCALHUB");
  EXPECT_STREQ(hub.getServerPath(), kRemote);
  EXPECT_EQ(hub.getValidate(), 0);
}

// Readers may hold the returned pointer while the hub reconnects. An unchanged name keeps its
// address, which the comparison of pointers checks, and a changed one gets a new text while the
// old one stays valid as long as the hub is in use.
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

// What /health reads of a hub: its last change's outcome and its server faults of the last
// minute; the client's own faults (bad SQL, broken keys, refused logons), a cancel and the
// end of rows count as no failure of the hub's.
TEST(WSQL_Hub, OutcomesKeepTheLastChangeAndTheServerFaultsOfTheLastMinute) {
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  // Tells a hub that has had no change yet from one whose last change ended with 0.
  EXPECT_FALSE(hub.outcomes().written);
  hub.noteStatement(0, false);
  hub.noteStatement(1109, true);  // a change that failed on the hub's side
  WSQL_Hub::Outcomes o = hub.outcomes();
  EXPECT_TRUE(o.written);
  EXPECT_EQ(o.lastChange, 1109);
  EXPECT_LE(time(nullptr) - o.lastChangeAt, 1);
  // Both statements count as recent, but just the one marked as a change sets lastChange. Status 0
  // is no fault, so there is one fault in two.
  EXPECT_EQ(o.recent, 2u);
  EXPECT_EQ(o.recentFaults, 1u);
  // Seven client-side outcomes, all marked as changes: the recent count goes from 2 to 9, while
  // the fault count and the last change stay as they were.
  for (int status : {1103, 1104, 1107, 1108, 1021, 1009, 514}) hub.noteStatement(status, true);
  o = hub.outcomes();
  EXPECT_EQ(o.lastChange, 1109) << "a client's fault is no outcome of the hub's writes";
  EXPECT_EQ(o.recent, 9u);
  EXPECT_EQ(o.recentFaults, 1u);
  // A fault outside a change raises the fault count to 2 but does not touch lastChange. The
  // successful change after it sets lastChange to 0 and leaves the earlier faults counted.
  hub.noteStatement(151, false);
  hub.noteStatement(0, true);
  o = hub.outcomes();
  EXPECT_EQ(o.lastChange, 0);
  EXPECT_EQ(o.recentFaults, 2u);
}

// The statuses from 150 to 199 drop the connection; 149 and 200 are the neighbours on either side
// that must not. A dropped hub loses its path, level and global state but keeps its node id. The
// call returns 0 both ways, so the result does not tell whether a drop took place.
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

// setGlobalState is not called here, so the hub is still in its initial state. The path goes all
// the same, but the level stays at 3, where the test above, with the state at 1, sees it fall to
// 0.
TEST(WSQL_Hub, CommunicationFailureWithoutGlobalPathStillFreesServerPath) {
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  hub.setServerPath("/var/hub.db", "N");
  hub.setValidate(3);
  hub.setGlobalPathStatus(150);
  EXPECT_EQ(hub.getServerPath(), nullptr);
  EXPECT_EQ(hub.getValidate(), 3);  // only a dropped global path resets the level
}

// Request threads read the connection state without the hub's lock while a broken
// connection is dropped and re-formed under it (the ThreadSanitizer build watches this).
TEST(WSQL_Hub, ConnectionStateStaysReadableWhileTheHubReconnects) {
  LocalServer local("LOCALHUB", 3, true);
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<long> badReads{0};
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Null is accepted because a reader may start before the first setServerPath. Any other
        // text has to be one of the two names; a half-written or freed one would be counted as
        // bad.
        const char* node = hub.getNodeID();
        if (node != nullptr && strcmp(node, "LOCALHUB") != 0 && strcmp(node, "REMOTE") != 0) {
          badReads++;
        }
        (void)hub.getValidate();
        (void)hub.isHubNLS();
        (void)hub.getGlobalState();
        (void)hub.getServerPath();
      }
    });
  }
  // Each round connects under the lock, by turns as local and as remote, and then drops the
  // connection after the lock is released. 150 + round % 50 runs from 150 to 199, so each status
  // used is one that drops.
  for (int round = 0; round < 2000; round++) {
    hub.getLock()->Lock();
    hub.setServerPath("/var/hub.db", round % 2 == 0 ? "LOCALHUB" : "REMOTE");
    hub.setGlobalState(1);
    hub.getLock()->Unlock();
    hub.setGlobalPathStatus(150 + round % 50);
  }
  // The readers loop until they see this flag, so it has to be set before the joins. The last
  // round ended with a drop, which is why the path is null and the state 0 below.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(hub.getServerPath(), nullptr);
  EXPECT_EQ(hub.getGlobalState(), 0);
}

// The list frees its entries with WSQL_FreeListText, so each id is a heap copy and not the
// caller's literal. The hub takes over the list it is given, so callers do not delete it.
LinkedList* users(std::initializer_list<const char*> ids) {
  LinkedList* list = new LinkedList(WSQL_FreeListText);
  for (const char* id : ids) list->AppendEntry(strdup(id));
  return list;
}

// With no list set, anyone, even a null user, has update access. Once a list is set, 2 stands for
// a user on the update list, 1 for one on the query list alone, and 3 for one on neither. Names
// are compared whole and with case, so "Admin" and "reade" are not matched.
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
    // The user is on both lists, and the update list wins.
    EXPECT_EQ(hub.verifyUser("both"), 2);
    EXPECT_EQ(hub.verifyUser("reader"), 1);
    // Only the query list changes. "reader" is on neither list now and falls from 1 to 3.
    hub.setQueryUserList(users({"other"}));  // replaces (and frees) the earlier list
    EXPECT_EQ(hub.verifyUser("reader"), 3);
  }
}

}  // namespace
