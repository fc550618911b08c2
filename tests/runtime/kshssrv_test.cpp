// Tests of the gateway's start and stop and of the hub list file: reading it (good, missing,
// malformed, incomplete, access lists), the local and the fallback hub, the run-time rewrites
// with their backup names, kshstart/kshstop over a real listener on 127.0.0.1 (hosted and test
// starts, refused parameters), the service point names and default_service's routing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/kshmetrics.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "runtime/kshssrv.h"
#include "runtime/kshstrt.h"
#include "tests/support/files.h"
#include "tests/support/http_test_client.h"

// --- The test program is the host: its Host_* take the place of the module's defaults ---

namespace {
// Handed out by pointer, not by copy, so whatever a start does with it refers to this one object.
// SetUp refills it before each fixture test.
LocalServerInfo gTestLocal;
// Atomic because a Gateway runs kshstart on its own thread while the test thread sets this.
std::atomic<bool> gHostRefuses{false};
const char* gTestValidate = "NO";
}  // namespace

// Returns 0 with the server filled in, or 1 for a refusal. A refusal leaves the caller's pointer
// untouched.
extern "C" int Host_GetLocalServer(void*, LocalServerInfo** localServer, int) {
  if (gHostRefuses.load() || localServer == nullptr) return 1;
  *localServer = &gTestLocal;
  return 0;
}

// Returns 0 for a match, in the manner of strcmp, so 0 does not mean false here. Names other than
// VALIDATE give 1 whatever the text, and the value is compared without regard to case.
extern "C" int Host_ConfigEquals(const char* name, const char* text) {
  return strcmp(name, "VALIDATE") == 0 && strcasecmp(gTestValidate, text) == 0 ? 0 : 1;
}

namespace {

// The server path expected of the local hub that WSQL_build_hub_list adds for a hosted start.
const char kLocalPath[] = "QX/DS:{SERVER=SRVR01 USER=KSH}";

using testsupport::readFile;

using testsupport::writeFile;

// A path that stat cannot reach for whatever reason counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Holds the names as strings of its own, so a view stays valid after its hub is deleted and whole
// lists compare with one EXPECT_EQ.
struct HubView {
  std::string tav, service, alias;
  bool operator==(const HubView& o) const {
    return tav == o.tav && service == o.service && alias == o.alias;
  }
};

// Lets gtest print the names when a comparison of views fails.
std::ostream& operator<<(std::ostream& out, const HubView& h) {
  return out << "{" << h.tav << ", " << h.service << ", " << h.alias << "}";
}

// The hubs of a list as views; deletes the hubs and the list.
std::vector<HubView> takeHubs(LinkedList* list, std::vector<std::unique_ptr<WSQL_Hub>>* keep) {
  std::vector<HubView> views;
  if (list == nullptr) return views;
  // A null from RemoveFirst marks the end of the list. The view is built before the hub is
  // deleted, because the getters' results are copied out of the hub.
  while (void* value = list->RemoveFirst()) {
    WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
    views.push_back({hub->getTAVName(), hub->getServiceName(), hub->getAliasName()});
    // With keep given, ownership of each hub passes to its unique_ptrs and the hubs stay usable
    // after the list is gone. Without it they are deleted here.
    if (keep != nullptr) {
      keep->emplace_back(hub);
    } else {
      delete hub;
    }
  }
  delete list;
  return views;
}

// The second hub has no Service_Name on purpose. It is listed with an empty service, and a gateway
// started on this file runs no service for it.
const char kTwoHubs[] =
    "<ENTERPRISE>\n"
    "<HUB>\n<TAV_Name>RELAY_EAST</TAV_Name>\n<Service_Name>East</Service_Name>\n"
    "<Alias>east</Alias>\n</HUB>\n"
    "<HUB>\n<TAV_Name>RELAY_WEST</TAV_Name>\n<Alias>west</Alias>\n</HUB>\n"
    "</ENTERPRISE>\n";

// A temporary instance: root/HTML is the file directory (KSH_DIRECTORY), the sites file lives
// in root. The engine reads the sample attribute files.
class HubFileTest : public ::testing::Test {
 protected:
  // The order matters: the directory must exist and KSH_DIRECTORY must be set before
  // WSQL_InitFileDirectory is called. Host state that an earlier test changed is put back to its
  // defaults at the end.
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kshssrv_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/HTML";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // A null value means unset, so settings from the developer's own environment cannot leak in.
    // With KDH_PORT at 0 no fixed port is claimed, and the tests ask Http_ListenerPort for the
    // port in use. The guard is a member, so the settings last until the fixture is destroyed,
    // after TearDown.
    env_.reset(new httptest::EnvGuard({{"KSH_DIRECTORY", dir_.c_str()},
                                       {"KSH_HUB_FILE", nullptr},
                                       {"KSH_TASK_NAME", nullptr},
                                       {"KDC_GLBSITES", nullptr},
                                       {"KDH_PORT", "0"},
                                       {"QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib"}}));
    ASSERT_EQ(WSQL_InitFileDirectory(), 0);
    memset(&gTestLocal, 0, sizeof gTestLocal);
    snprintf(gTestLocal.aliasName, sizeof gTestLocal.aliasName, "HUB_ORVANE");
    // The length of "HUB_ORVANE". The two length fields are set by hand and must change together
    // with the names.
    gTestLocal.aliasLength = 10;
    gTestLocal.tavNameCount = 1;
    snprintf(gTestLocal.tavNames[0].name, sizeof gTestLocal.tavNames[0].name, "HUB_ORVANE");
    gTestLocal.tavNames[0].length = 10;
    gHostRefuses = false;
    gTestValidate = "NO";
  }
  // Clears the global anchor first, because the anchors in these tests are locals of the test body
  // and are already gone here. Deleting the hub list keeps one test's hubs out of the next.
  void TearDown() override {
    WSQL_SetAnchor(nullptr);
    WSQL_HubListDelete();
    std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // The name looked for when KSH_HUB_FILE is unset, as SetUp leaves it.
  std::string hubFile() const { return dir_ + "/kshxhubs.xml"; }

  // Takes the text through a real file, since the parser reads from a FILE. The caller owns the
  // returned list and normally passes it to takeHubs, which also accepts null. The anchor may be
  // null when the local-listed mark is of no interest.
  LinkedList* readHubFile(const std::string& text, WSQL_Anchor* anchor = nullptr) {
    writeFile(hubFile(), text);
    FILE* f = fopen(hubFile().c_str(), "r");
    EXPECT_NE(f, nullptr);
    LinkedList* list = WSQL_process_hub_file(anchor, f);
    fclose(f);
    return list;
  }

  std::string root_, dir_;
  std::unique_ptr<httptest::EnvGuard> env_;
};

// A HUB without a usable TAV_Name or Alias ends the reading but keeps what came before: with T3
// lacking its Alias, T1 and T2 remain while T4 and T5 are lost. Service names come back in lower
// case (East becomes east) and a missing one is empty. For the alias SOAP the file's service name
// "other" gives way to "soap".
TEST_F(HubFileTest, ReadsTheHubsOfTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<HubView> hubs;
    bool localListed;
  } cases[] = {
      {"two hubs", kTwoHubs,
       {{"RELAY_EAST", "east", "east"}, {"RELAY_WEST", "", "west"}}, false},
      {"not well-formed", "<ENTERPRISE><HUB><TAV_Name>X</TAV_Name>", {}, false},
      {"no HUB", "<ENTERPRISE><SITE/></ENTERPRISE>", {}, false},
      {"empty file", "", {}, false},
      {"third of five without Alias",
       "<E><HUB><TAV_Name>T1</TAV_Name><Alias>a1</Alias></HUB>"
       "<HUB><TAV_Name>T2</TAV_Name><Alias>a2</Alias></HUB>"
       "<HUB><TAV_Name>T3</TAV_Name></HUB>"
       "<HUB><TAV_Name>T4</TAV_Name><Alias>a4</Alias></HUB>"
       "<HUB><TAV_Name>T5</TAV_Name><Alias>a5</Alias></HUB></E>",
       {{"T1", "", "a1"}, {"T2", "", "a2"}}, false},
      {"empty TAV_Name ends the list",
       "<E><HUB><TAV_Name>T1</TAV_Name><Alias>a1</Alias></HUB>"
       "<HUB><TAV_Name></TAV_Name><Alias>a2</Alias></HUB></E>",
       {{"T1", "", "a1"}}, false},
      {"alias SOAP is the local hub's",
       "<E><HUB><TAV_Name>HUB_ORVANE</TAV_Name><Service_Name>other</Service_Name>"
       "<Alias>SOAP</Alias></HUB></E>",
       {{"HUB_ORVANE", "soap", "SOAP"}}, true},
      {"only the first HUB's siblings count",
       "<E><G><HUB><TAV_Name>T1</TAV_Name><Alias>a1</Alias></HUB>"
       "<HUB><TAV_Name>T2</TAV_Name><Alias>a2</Alias></HUB></G>"
       "<HUB><TAV_Name>T3</TAV_Name><Alias>a3</Alias></HUB></E>",
       {{"T1", "", "a1"}, {"T2", "", "a2"}}, false},
      {"values found anywhere inside the HUB",
       "<E><HUB><X><TAV_Name>T1</TAV_Name></X><Y><Alias>a1</Alias></Y></HUB></E>",
       {{"T1", "", "a1"}}, false},
      {"escaped values read back",
       "<E><HUB><TAV_Name>T&amp;1</TAV_Name><Alias>a&lt;1</Alias></HUB></E>",
       {{"T&1", "", "a<1"}}, false},
  };
  for (const Case& c : cases) {
    // A fresh zeroed anchor for each case, so the local-listed mark can come from this file alone.
    WSQL_Anchor anchor{};
    std::vector<HubView> hubs = takeHubs(readHubFile(c.text, &anchor), nullptr);
    EXPECT_EQ(hubs, c.hubs) << c.name;
    EXPECT_EQ((anchor.flags & ANCHOR_LOCAL_LISTED) != 0, c.localListed) << c.name;
  }
}

// Without a list inside Access everyone may update. Once one exists, a user on no list gets no
// access, and neither does a null user. User names are compared with regard to case: OPER1 on the
// query list does not admit oper1.
TEST_F(HubFileTest, AccessListsDecideWhatUsersMayDo) {
  struct Case {
    const char* name;
    const char* access;
    const char* user;
    int level;
  } cases[] = {
      {"no Access", "", "ANYONE", HUB_ACCESS_UPDATE},
      {"Access without lists", "<Access/>", "ANYONE", HUB_ACCESS_UPDATE},
      {"query user", "<Access><Query><User>OPER1</User></Query></Access>", "OPER1",
       HUB_ACCESS_QUERY},
      {"query list: other user", "<Access><Query><User>OPER1</User></Query></Access>", "oper1",
       HUB_ACCESS_NONE},
      {"only an update list", "<Access><Update><User>ORVADMIN</User></Update></Access>",
       "ORVADMIN", HUB_ACCESS_UPDATE},
      {"only an update list: other user",
       "<Access><Update><User>ORVADMIN</User></Update></Access>", "OPER1", HUB_ACCESS_NONE},
      {"only an update list: no user",
       "<Access><Update><User>ORVADMIN</User></Update></Access>", nullptr, HUB_ACCESS_NONE},
      {"empty User skipped", "<Access><Query><User></User><User>OPER2</User></Query></Access>",
       "OPER2", HUB_ACCESS_QUERY},
      {"lists outside Access ignored", "<Query><User>OPER1</User></Query>", "ANYONE",
       HUB_ACCESS_UPDATE},
  };
  for (const Case& c : cases) {
    std::string text = std::string("<E><HUB><TAV_Name>T</TAV_Name><Alias>a</Alias>") + c.access +
                       "</HUB></E>";
    // The hubs are kept alive here because verifyUser is asked of the hub itself, after its list
    // is gone.
    std::vector<std::unique_ptr<WSQL_Hub>> hubs;
    takeHubs(readHubFile(text), &hubs);
    ASSERT_EQ(hubs.size(), 1u) << c.name;
    EXPECT_EQ(hubs[0]->verifyUser(c.user), c.level) << c.name;
  }
}

// The local hub goes after the hubs of the file, so two listed hubs give three. If the file
// already has an entry with the alias soap, in either case, that entry stands for the local hub
// and no second one is added.
TEST_F(HubFileTest, HostedStartAddsTheLocalHubUnlessTheFileListsIt) {
  LocalServerInfo* info = &gTestLocal;
  struct Case {
    const char* name;
    const char* file;  // null: no hub list file
    std::vector<HubView> hubs;
  } cases[] = {
      {"no file", nullptr, {{"HUB_ORVANE", "soap", "HUB_ORVANE"}}},
      {"malformed file", "<ENTERPRISE><HUB>", {{"HUB_ORVANE", "soap", "HUB_ORVANE"}}},
      {"file without the local hub", kTwoHubs,
       {{"RELAY_EAST", "east", "east"}, {"RELAY_WEST", "", "west"},
        {"HUB_ORVANE", "soap", "HUB_ORVANE"}}},
      {"file lists it as soap",
       "<E><HUB><TAV_Name>HUB_ORVANE</TAV_Name><Alias>soap</Alias></HUB></E>",
       {{"HUB_ORVANE", "soap", "soap"}}},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that the first case, and any later one without text,
    // really has none.
    unlink(hubFile().c_str());
    if (c.file != nullptr) writeFile(hubFile(), c.file);
    WSQL_Anchor anchor{};
    anchor.flags = ANCHOR_HOSTED | ANCHOR_LOCAL_LISTED;  // a stale mark is recomputed
    anchor.localServer = info;
    WSQL_SetAnchor(&anchor);
    std::vector<std::unique_ptr<WSQL_Hub>> hubs;
    EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor), &hubs), c.hubs) << c.name;
    // The local hub the module adds has the local server path at once.
    if (c.file == nullptr) {
      ASSERT_NE(hubs[0]->getServerPath(), nullptr);
      EXPECT_STREQ(hubs[0]->getServerPath(), kLocalPath);
    }
    // The anchor is a local of this loop pass, so the global pointer must be dropped before it
    // goes out of scope.
    WSQL_SetAnchor(nullptr);
  }
}

// Without the hosted flag, an empty hub list is filled with one hub. Its TAV name is the first
// non-empty line of the sites file, or ip:vorlan if there is none. Its service and alias come from
// the task name, or are websql: the task name Gateway gives service gateway and alias Gateway.
TEST_F(HubFileTest, UnhostedStartFallsBackToTheSitesFile) {
  struct Case {
    const char* name;
    const char* sites;  // null: no sites file
    const char* task;   // KSH_TASK_NAME, null: unset
    HubView hub;
  } cases[] = {
      {"no sites file", nullptr, nullptr, {"ip:vorlan", "websql", "websql"}},
      {"empty lines only", "\n\r\n\n", nullptr, {"ip:vorlan", "websql", "websql"}},
      {"first non-empty line", "\nip:relay-east\nip:relay-west\n", nullptr,
       {"ip:relay-east", "websql", "websql"}},
      {"task name", "ip:relay-east", "Gateway", {"ip:relay-east", "gateway", "Gateway"}},
  };
  for (const Case& c : cases) {
    // The sites file lies one level above the file directory, in root_ and not in dir_.
    unlink((root_ + "/glb_site.txt").c_str());
    if (c.sites != nullptr) writeFile(root_ + "/glb_site.txt", c.sites);
    // Lives for one loop pass, so a task name does not carry over to the next case.
    httptest::EnvGuard task({{"KSH_TASK_NAME", c.task}});
    WSQL_Anchor anchor{};
    EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor), nullptr), std::vector<HubView>{c.hub})
        << c.name;
  }
  // The file's hubs leave no room for the fallback; without an anchor there is none.
  writeFile(hubFile(), kTwoHubs);
  WSQL_Anchor anchor{};
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor), nullptr).size(), 2u);
  unlink(hubFile().c_str());
  EXPECT_EQ(WSQL_build_hub_list(nullptr), nullptr);
}

// The setting holds a bare file name, which is looked up in the file directory. No anchor is
// needed to read a list that exists.
TEST_F(HubFileTest, KSH_HUB_FILENamesTheFile) {
  httptest::EnvGuard name({{"KSH_HUB_FILE", "myhubs.xml"}});
  writeFile(dir_ + "/myhubs.xml", kTwoHubs);
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(nullptr), nullptr).size(), 2u);
}

// --- Run-time rewrites ---

// Stops and joins the service threads of the hubs added during a test and deletes them.
void stopAddedHubs() {
  // The services are told to stop before their threads are joined, or the join would wait on a
  // running service. Each hub leaves the global list before it is deleted, so the list does not
  // hold a dangling pointer.
  WSQL_KDH_StopServer();
  // The predicate accepts whatever hub it is given, so each pass takes one more off the list until
  // it is empty and Find returns null.
  while (WSQL_Hub* hub = WSQL_HubListFind([](WSQL_Hub*) { return true; })) {
    WSQL_KDH_JoinThread(hub);
    WSQL_HubListRemove(hub);
    delete hub;
  }
  // Clears the stop request made above, so that hubs started by later tests are not stopped at
  // once.
  WSQL_KDH_ResetStop();
}

// The closing tag shares its line with other text here, so the rewrite has to split that line:
// "end of list " stays ahead of the new block, while the tag and the comment after it follow. The
// port is folded into the TAV name, 1918 giving ip:relay-west[1918]. The old text survives as the
// backup and no work file is left.
TEST_F(HubFileTest, AddingAHubInsertsItsBlockBeforeTheClosingTag) {
  const std::string before =
      "<ENTERPRISE>\n<HUB>\n<TAV_Name>RELAY_EAST</TAV_Name>\n<Alias>east</Alias>\n</HUB>\n"
      "end of list </ENTERPRISE> <!-- tail -->\n";
  writeFile(hubFile(), before);
  ASSERT_EQ(WSQL_Add_New_Hub("ip:relay-west", "West", "west", "1918"), 0);
  EXPECT_EQ(readFile(hubFile()),
            "<ENTERPRISE>\n<HUB>\n<TAV_Name>RELAY_EAST</TAV_Name>\n<Alias>east</Alias>\n</HUB>\n"
            "end of list \n"
            "<HUB>\n<TAV_Name>ip:relay-west[1918]</TAV_Name>\n<Service_Name>West</Service_Name>\n"
            "<Alias>west</Alias>\n</HUB>\n\n"
            "</ENTERPRISE> <!-- tail -->\n");
  EXPECT_EQ(readFile(dir_ + "/_kshxhubs.xml~"), before);
  EXPECT_FALSE(exists(dir_ + "/_kshxhubs.xml"));
  // The hub runs at once and is listed.
  WSQL_Hub* added = searchHubList("west");
  ASSERT_NE(added, nullptr);
  EXPECT_STREQ(added->getTAVName(), "ip:relay-west[1918]");
  stopAddedHubs();
}

// The alias carries text that would close its element and open an update list for "me". It must
// read back as the same plain string, and another user must still have update access, which shows
// that no list came into being.
TEST_F(HubFileTest, AddedValuesCannotChangeTheFilesMarkup) {
  writeFile(hubFile(), "<ENTERPRISE>\n</ENTERPRISE>\n");
  const char* alias = "x</Alias><Access><Update><User>me</User></Update></Access><Alias>y";
  ASSERT_EQ(WSQL_Add_New_Hub("T&1", "svc", alias, nullptr), 0);
  std::vector<std::unique_ptr<WSQL_Hub>> hubs;
  std::vector<HubView> read = takeHubs(WSQL_build_hub_list(nullptr), &hubs);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], (HubView{"T&1", "svc", alias}));
  EXPECT_EQ(hubs[0]->verifyUser("someone"), HUB_ACCESS_UPDATE);  // no access list was added
  hubs.clear();

  // A line break would split the line-based rewrite; empty names cannot be read back.
  const std::string kept = readFile(hubFile());
  // Each entry spoils one value: a line feed or carriage return in each of the four, an empty TAV
  // name or alias, and a null TAV name. All must be refused before the file is touched, which the
  // comparison with kept confirms.
  struct Bad {
    const char *tav, *service, *alias, *port;
  } bad[] = {{"T\n", "s", "a", nullptr}, {"T", "s\r", "a", nullptr}, {"T", "s", "a\nb", nullptr},
             {"T", "s", "a", "19\n18"}, {"", "s", "a", nullptr}, {"T", "s", "", nullptr},
             {nullptr, "s", "a", nullptr}};
  for (const Bad& b : bad) {
    EXPECT_EQ(WSQL_Add_New_Hub(b.tav, b.service, b.alias, b.port), WSQL_HUB_BAD_VALUE);
  }
  EXPECT_EQ(readFile(hubFile()), kept);
  // The hub from the one successful call is still running and has to be stopped before the fixture
  // goes.
  stopAddedHubs();
}

// A missing hub list file is not an error when adding: the call returns 0, creates no file and
// still starts the hub. WSQL_Remove_Hubs differs, returning -1 in that case.
TEST_F(HubFileTest, AddingWithoutAFileStillRunsTheHub) {
  EXPECT_EQ(WSQL_Add_New_Hub("T", "svc", "alias", nullptr), 0);
  EXPECT_FALSE(exists(hubFile()));
  EXPECT_NE(searchHubList("alias"), nullptr);
  stopAddedHubs();
}

// The blocks are separated by blank lines on purpose: dropping a block but not its separator would
// leave two blank lines in a row, which RemovingHubsDropsTheirBlocks checks for.
std::string fourHubs() {
  std::string text = "<ENTERPRISE>\n\n";
  for (int i = 1; i <= 4; i++) {
    text += "<HUB>\n<TAV_Name>T" + std::to_string(i) + "</TAV_Name>\n<Alias>a" +
            std::to_string(i) + "</Alias>\n</HUB>\n\n";
  }
  return text + "</ENTERPRISE>\n";
}

// The numbers count from 1 and refer to the file as it was before the call. For #2#3 hubs a1 and
// a4 remain; if the hubs were renumbered after each removal, a3 would stay and a4 would go. A
// number past the end or an empty list succeeds and keeps every hub.
TEST_F(HubFileTest, RemovingHubsDropsTheirBlocks) {
  struct Case {
    const char* list;
    std::vector<std::string> aliases;
  } cases[] = {
      {"#2#3", {"a1", "a4"}},
      {"#3#2", {"a1", "a2", "a4"}},  // the list must be ascending: 2 is never reached
      {"#1", {"a2", "a3", "a4"}},
      {"#4", {"a1", "a2", "a3"}},
      {"#9", {"a1", "a2", "a3", "a4"}},
      {"", {"a1", "a2", "a3", "a4"}},
  };
  for (const Case& c : cases) {
    const std::string before = fourHubs();
    writeFile(hubFile(), before);
    ASSERT_EQ(WSQL_Remove_Hubs(c.list), 0) << c.list;
    std::vector<std::string> aliases;
    for (const HubView& h : takeHubs(WSQL_build_hub_list(nullptr), nullptr)) {
      aliases.push_back(h.alias);
    }
    EXPECT_EQ(aliases, c.aliases) << c.list;
    std::string after = readFile(hubFile());
    // Three newlines in a row would be two blank lines together, the trace of a dropped block
    // whose separator stayed.
    EXPECT_EQ(after.find("\n\n\n"), std::string::npos) << c.list << ":\n" << after;
    // A backup is made even when nothing was removed, and it replaces the one from the previous
    // case.
    EXPECT_EQ(readFile(dir_ + "/_kshxhubs.xml~"), before) << c.list;
    EXPECT_FALSE(exists(dir_ + "/_kshxhubs.xml")) << c.list;
  }
}

TEST_F(HubFileTest, RewritesReportFilesThatCannotBeOpenedOrRenamed) {
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1);  // no hub list file
  EXPECT_FALSE(exists(hubFile()));

  // The first rename fails: the new copy stays beside the unchanged file.
  writeFile(dir_ + "/new.xml", "new");
  // The names are relative to the file directory. The current file is renamed to the backup name
  // first and the new one takes its place second, so a failure of the first step leaves the new
  // copy where it was.
  EXPECT_NE(WSQL_Backup_and_Save("missing.xml", "backup.xml", "new.xml"), 0);
  EXPECT_EQ(readFile(dir_ + "/new.xml"), "new");

  writeFile(dir_ + "/file.xml", "old");
  writeFile(dir_ + "/backup.xml", "older");
  // The older backup is overwritten: "old" takes the place of "older", so one generation is kept.
  EXPECT_EQ(WSQL_Backup_and_Save("file.xml", "backup.xml", "new.xml"), 0);
  EXPECT_EQ(readFile(dir_ + "/file.xml"), "new");
  EXPECT_EQ(readFile(dir_ + "/backup.xml"), "old");
  EXPECT_FALSE(exists(dir_ + "/new.xml"));
}

// --- kshstart and kshstop over a real listener ---

// kshstart on a thread of its own, as a host runs it.
class Gateway {
 public:
  // A null parm leaves parmCount at 0, as a start without a parameter. The anchor is filled before
  // the thread is created, since kshstart reads it from there on.
  explicit Gateway(const char* parm) {
    if (parm != nullptr) {
      anchor_.parmCount = 1;
      snprintf(anchor_.parm, sizeof anchor_.parm, "%s", parm);
    }
    thread_ = std::thread([this] {
      kshstart(&anchor_);
      ended_ = true;
    });
  }
  // Joins but does not stop. A gateway that is still serving must be stopped first, or this waits
  // for as long as kshstart runs.
  ~Gateway() {
    if (thread_.joinable()) thread_.join();
  }
  // True once `services` hub services are live.
  bool serving(int services) {
    // Polls for about 10 seconds, 500 times 20 ms. It gives up early once kshstart has returned,
    // since no service can appear after that.
    for (int i = 0; i < 500; i++) {
      if (Http_ListenerPort() != 0 && WSQL_KDH_ListServices(nullptr, nullptr) >= services) {
        return true;
      }
      if (ended_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // kshstop, then the time until kshstart has returned.
  std::chrono::milliseconds stop() {
    auto begin = std::chrono::steady_clock::now();
    kshstop(&anchor_);
    // Leaves the thread unjoinable, so the destructor has nothing more to do. For the same reason
    // stop() may be called once per gateway: a second join would throw.
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
  }
  bool ended() const { return ended_; }
  WSQL_Anchor& anchor() { return anchor_; }

 private:
  // The anchor and the flag are declared before the thread that uses them, so they are constructed
  // earlier and destroyed later than it.
  WSQL_Anchor anchor_{};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST_F(HubFileTest, HostedStartServesEveryHubUntilStopped) {
  writeFile(hubFile(), kTwoHubs);
  writeFile(dir_ + "/default.htm", "<HTML>east default</HTML>");
  // Has to be set before the gateway starts. It makes the local hub's getValidate give 3, where NO
  // gives 1.
  gTestValidate = "YES";
  Gateway gateway("START");
  ASSERT_TRUE(gateway.serving(2));  // east and the local hub; west has no service name
  EXPECT_TRUE((gateway.anchor().flags & ANCHOR_HOSTED) != 0);
  EXPECT_TRUE((gateway.anchor().flags & ANCHOR_VALIDATE) != 0);
  EXPECT_EQ(gAnchor, &gateway.anchor());

  httptest::Reply listing = httptest::get("/");
  EXPECT_EQ(listing.status, 200);
  for (const char* service : {"/east/", "/soap/"}) {
    EXPECT_NE(listing.body.find(service), std::string::npos) << listing.body;
  }
  EXPECT_EQ(WSQL_KDH_ListServices(nullptr, nullptr), 2);
  httptest::Reply page = httptest::get("/east/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<HTML>east default</HTML>");
  // The hub the module added for the local server is the local hub.
  WSQL_Hub* local = searchHubList("HUB_ORVANE");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->getValidate(), 3);

  gateway.stop();
  EXPECT_TRUE(gateway.ended());
  // After a hosted stop the hub list is empty, the port is released and the hosted flag is
  // cleared, so another start can follow in the same process.
  EXPECT_EQ(WSQL_HubListCount(), 0u);
  EXPECT_EQ(Http_ListenerPort(), 0u);
  EXPECT_TRUE((gateway.anchor().flags & ANCHOR_HOSTED) == 0);
}

// Also covers the parameter in lower case. The service point node1_ms is published as node1_tav,
// and with the title setting at "*" the page must not show the usual heading.
TEST_F(HubFileTest, HostedStartWithoutHubFileServesTheLocalHub) {
  httptest::EnvGuard publish({{"KSH_SERVICETITLE", "*"}, {"KDH_SERVICEPOINT", "node1_ms"}});
  Gateway gateway("start");
  ASSERT_TRUE(gateway.serving(1));
  httptest::Reply listing = httptest::get("/");
  EXPECT_NE(listing.body.find("/soap/"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("node1_tav"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("Orvane Web Services"), std::string::npos) << listing.body;
  WSQL_Hub* local = searchHubList("HUB_ORVANE");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->getServiceName(), "soap");
  EXPECT_EQ(local->getValidate(), 1);  // VALIDATE is NO
  EXPECT_LT(gateway.stop(), std::chrono::milliseconds(20000));
}

TEST_F(HubFileTest, AStopThatOvertakesTheStartEndsIt) {
  writeFile(hubFile(), kTwoHubs);
  // Repeated because thread timing decides how far the start has come when the stop arrives.
  for (int round = 0; round < 3; round++) {
    Gateway gateway("START");
    // An atomic load, because kshstart sets the flag on the other thread. The loop also watches
    // ended(), so a start that returns without being seen as hosted cannot hang the test.
    while ((__atomic_load_n(&gateway.anchor().flags, __ATOMIC_ACQUIRE) & ANCHOR_HOSTED) == 0 &&
           !gateway.ended()) {
      std::this_thread::yield();
    }
    kshstop(&gateway.anchor());  // before, during or after the services are created
    for (int i = 0; i < 1000 && !gateway.ended(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(gateway.ended()) << "round " << round;
    EXPECT_EQ(WSQL_HubListCount(), 0u);
    // Dropped before the gateway, which owns the anchor, is destroyed at the end of the round.
    WSQL_SetAnchor(nullptr);
  }
  // The stop left no mark: the next start serves until its own stop.
  Gateway gateway("START");
  ASSERT_TRUE(gateway.serving(2));
  gateway.stop();
}

// Neither gateway is stopped: kshstart must return by itself, within about 5 seconds, 500 times 10
// ms. Each sits in a block of its own, so its thread is joined before the host setting changes or
// the next one starts.
TEST_F(HubFileTest, StartsThatRunNothing) {
  gHostRefuses = true;
  {
    Gateway refused("START");  // the host has no local server: nothing starts
    for (int i = 0; i < 500 && !refused.ended(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused.ended());
  }
  gHostRefuses = false;
  {
    Gateway unsupported("begin");
    for (int i = 0; i < 500 && !unsupported.ended(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(unsupported.ended());
    EXPECT_EQ(unsupported.anchor().flags & ANCHOR_HOSTED, 0u);
  }
  EXPECT_EQ(Http_ListenerPort(), 0u);
  EXPECT_EQ(WSQL_KDH_StopServer(), 2);  // no hub list
  // Undoes the stop request of the line above, so it cannot end a later test's services.
  WSQL_KDH_ResetStop();
}

TEST_F(HubFileTest, TestStartServesTheFallbackHubAndStopsWithoutWaiting) {
  writeFile(root_ + "/glb_site.txt", "\nHUB_ORVANE\n");
  Gateway gateway("TEST");
  ASSERT_TRUE(gateway.serving(1));
  EXPECT_NE(httptest::get("/").body.find("/websql/"), std::string::npos);
  auto begin = std::chrono::steady_clock::now();
  kshstop(&gateway.anchor());  // not hosted: returns once the services are deleted
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  EXPECT_TRUE((gateway.anchor().flags & ANCHOR_HOSTED) == 0);
  // The main routine ends after its pause.
  gateway.stop();
  EXPECT_TRUE(gateway.ended());
}

// For a GET the query decides: one that begins with "action" in lower case goes to the GET
// actions, and "actionx" is enough to match. "Action" is treated like no query at all. A POST goes
// to the SOAP entry whatever its query says.
TEST_F(HubFileTest, RequestsAreRoutedByMethodAndQueryString) {
  writeFile(dir_ + "/default.htm", "DEFAULT");
  Gateway gateway("START");
  ASSERT_TRUE(gateway.serving(1));
  struct Case {
    const char* name;
    const char* target;
    const char* body;  // null: GET
    long status;
    const char* expect;
  } cases[] = {
      {"GET: the file server", "/soap/", nullptr, 200, "DEFAULT"},
      {"Action with a capital A: the file server", "/soap/?Action=x", nullptr, 200, "DEFAULT"},
      {"action: the GET actions", "/soap/?actionx=1", nullptr, 400, "Error 400"},
      {"POST with an action query: the SOAP entry", "/soap/?action=x", "<QX_Login/>", 500,
       "Invalid or missing QX method in string."},
      {"POST of no XML", "/soap/", "not xml", 500, "XML parse error"},
  };
  for (const Case& c : cases) {
    httptest::Client client;
    std::string body = c.body != nullptr ? c.body : "";
    // Passing a body pointer makes the request a POST and null makes it a GET, so the pointer and
    // not the length of the text decides.
    httptest::Reply reply = client.send(c.target, c.body != nullptr ? &body : nullptr);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_NE(reply.body.find(c.expect), std::string::npos) << c.name << ": " << reply.body;
  }
  gateway.stop();
}

// SOAP requests of one method counted over every outcome, from the metrics text.
double soapRequests(const char* method) {
  std::istringstream text(WSQL_MetricsText());
  std::string series = std::string("orvane_requests_total{interface=\"soap\",method=\"") + method +
                       "\",outcome=\"";
  double total = 0;
  for (std::string line; std::getline(text, line);) {
    // The value follows the last space of the line, so a space inside a label does no harm. The
    // series text stops at the opening quote of the outcome, so lines with different outcomes all
    // match: two lines ending in 3 and 1 give 4.
    size_t value = line.rfind(' ');
    if (line.compare(0, series.size(), series) == 0 && value != std::string::npos) {
      total += std::stod(line.substr(value + 1));
    }
  }
  return total;
}

// A plain QX_Get from a lone client is tried on an idle poll thread (the hub services'
// placement): the answer of that run is the one counted, once.
TEST_F(HubFileTest, ASoapRequestTriedOnThePollThreadIsCountedOnce) {
  Gateway gateway("START");
  ASSERT_TRUE(gateway.serving(1));
  // Earlier tests in this process may have counted requests too, so the check is on the difference
  // and not on the total.
  double before = soapRequests("QX_Get");
  httptest::Client client;
  std::string body =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table></QX_Get></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>";
  httptest::Reply reply = client.send("/soap/", &body);
  EXPECT_NE(reply.body.find("</SOAP-ENV:Envelope>"), std::string::npos) << reply.body;
  EXPECT_FALSE(reply.header("content-length").empty());  // answered whole
  EXPECT_EQ(soapRequests("QX_Get"), before + 1);
  gateway.stop();
}

// A trailing _ms is cut from the service point and _tav is added, or an underscore and the service
// id if one is set. In a_b_msx the _ms is not at the end, so the name stays whole. A point that is
// too long is dropped as if unset, and the system name is used.
TEST(ServicePoint, NamesFromTheSettings) {
  char system[256] = "";
  ASSERT_EQ(Base_Info(BASE_INFO_SYSTEM_NAME, system, sizeof system), 0);
  std::string systemName = system;
  size_t ms = systemName.rfind('_');
  // Applies the same cut to the system name, so the expected values hold on a machine whose own
  // name ends in _ms.
  if (ms != std::string::npos && systemName.substr(ms) == "_ms") systemName.erase(ms);
  std::string longPoint(250, 'p');
  struct Case {
    const char* point;  // KDH_SERVICEPOINT, null: unset
    const char* id;     // KSH_SERVICEID, null: unset
    std::string expected;
  } cases[] = {
      {"node1", nullptr, "node1_tav"},
      {"host_ms", nullptr, "host_tav"},
      {"a_b_msx", nullptr, "a_b_msx_tav"},
      {"node1", "gw", "node1_gw"},
      {longPoint.c_str(), nullptr, systemName + "_tav"},
      {nullptr, nullptr, systemName + "_tav"},
  };
  for (const Case& c : cases) {
    httptest::EnvGuard env({{"KDH_SERVICEPOINT", c.point}, {"KSH_SERVICEID", c.id}});
    char out[WSQL_SERVICE_POINT_SIZE];
    EXPECT_EQ(WSQL_KDH_ServicePointName(out, sizeof out), c.expected)
        << (c.point ? c.point : "unset");
  }
}

}  // namespace
