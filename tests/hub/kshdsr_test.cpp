// Tests of the SQL client wrapper against the embedded hub: login with lookup, the global
// path and its probe, own paths with credentials, re-connection after a communication
// failure, the state machine, stale handles and the input value conversions.
#include "hub/kshdsr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "tests/hub/hubtest.h"

namespace {

using hubtest::TraceCapture;

const char kInsertTypes[] =
    "INSERT INTO TEST.TYPES (C8, V8, NC8, NV8, I, S) VALUES (?, ?, ?, ?, ?, ?)";
const char kSelectTypes[] = "SELECT C8, V8, NC8, NV8, I, S FROM TEST.TYPES";

// Exposes the handles so that a test can make them stale behind the wrapper's back.
class OpenSelect : public DS_SQLSelect {
 public:
  using DS_SQLSelect::DS_SQLSelect;
  SqlHandle& request() { return requestHandle; }
  SqlHandle& path() { return pathHandle; }
};

// One hub database and its WSQL_Hub per test.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { makeHub(); }

  // A fresh hub database with its WSQL_Hub.
  void makeHub() {
    static int serial = 0;
    tav_ = "TAV" + std::to_string(++serial) + "_" + std::to_string(getpid());
    db_ = hubtest::CreateHub(tav_, "NODE_" + tav_);
    hub_.reset(new WSQL_Hub(tav_.c_str(), "svc", "alias", nullptr));
  }

  // A request on the global path, logged on.
  std::unique_ptr<OpenSelect> globalRequest(const char* sql) {
    std::unique_ptr<OpenSelect> r(new OpenSelect(hub_.get(), sql));
    r->useGlobalPath();
    EXPECT_EQ(r->login(0), 0);
    return r;
  }
  // A request on a path of its own with the given credentials.
  std::unique_ptr<OpenSelect> ownRequest(const char* sql, const char* user = "u",
                                         const char* password = "p", int* rc = nullptr) {
    std::unique_ptr<OpenSelect> r(new OpenSelect(hub_.get(), sql));
    hubtest::FillLogon(r->loginId(), user, password);
    int status = r->login(1);
    if (rc != nullptr) *rc = status;
    else EXPECT_EQ(status, 0);
    return r;
  }
  // Library calls that failed since the capture started (each writes one error line).
  static int libraryErrors(const TraceCapture& trace) { return trace.count("sqlclient: "); }

  std::string tav_;
  std::string db_;
  std::unique_ptr<WSQL_Hub> hub_;
};

// --- Login, lookup and the global path ---

TEST_F(HubTest, FirstLoginLooksUpOnceAndLaterLoginsNone) {
  TraceCapture trace;
  auto first = globalRequest(nullptr);
  EXPECT_EQ(first->CurrentState(), DS_SQLRequest::SQL_LOGGED_IN);
  EXPECT_EQ(trace.count("Lookup of TAV"), 1);
  ASSERT_NE(hub_->getServerPath(), nullptr);
  EXPECT_NE(strstr(hub_->getServerPath(), "NCS:{SOCKET="), nullptr);
  EXPECT_STREQ(hub_->getNodeID(), ("NODE_" + tav_).c_str());
  EXPECT_EQ(hub_->getGlobalState(), 1);

  // Without a broker a new lookup could not succeed: the later logins use the known path.
  hubtest::SaveBroker();
  hubtest::ClearBroker();
  auto second = globalRequest(nullptr);
  auto own = ownRequest(nullptr);
  EXPECT_FALSE(own->onGlobalPath());
  hubtest::RestoreBroker();
  EXPECT_EQ(trace.count("Lookup of TAV"), 1);
  EXPECT_EQ(trace.count("Create Path Logon"), 2);  // the global path once, the own path once
}

TEST_F(HubTest, ConcurrentFirstLoginsLookUpAndProbeOnce) {
  TraceCapture trace;
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([this, i, &failures] {
      DS_SQLSelect r(hub_.get(), "SELECT SITNAME FROM Z9SRV.TSITDESC");
      if (i % 2 == 0) r.useGlobalPath();
      hubtest::FillLogon(r.loginId(), "u", "p");
      if (r.login(i % 2) != 0 || r.create(0, nullptr) != 0 || r.open() != 0 ||
          r.fetch() != 514 || r.close() != 0) {
        failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(trace.count("Lookup of TAV"), 1);
  EXPECT_EQ(trace.count("Probe of TAV"), 1);
}

TEST_F(HubTest, UnknownTavFailsWithFive) {
  WSQL_Hub unknown("NO_SUCH_TAV", "svc", "x", nullptr);
  DS_SQLRequest r(&unknown, nullptr);
  r.useGlobalPath();
  EXPECT_EQ(r.login(0), 5);
  EXPECT_EQ(r.CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_EQ(unknown.getServerPath(), nullptr);
}

TEST_F(HubTest, RequestWithoutHubFails) {
  DS_SQLRequest r(nullptr, nullptr);
  EXPECT_EQ(r.login(0), 6);
}

struct ProbeCase {
  const char* validation;  // hub properties
  const char* version;
  const char* nlsProperty;
  int version100;          // what the probe records
  int validate;
  bool nls;
};

TEST_F(HubTest, ProbeSetsValidationLevelVersionAndBuild) {
  const ProbeCase cases[] = {
      {"Y", "420", "Y", 420, 3, true},
      {"N", "421", "Y", 421, 1, true},
      {"Y", "399", "Y", 399, 2, false},  // protocol level too low: list 2 is not read
      {"N", "400", "N", 400, 1, false},  // list 2 read; the hub has no national language
  };
  for (const ProbeCase& c : cases) {
    makeHub();
    if (strcmp(c.validation, "Y") == 0) hubtest::EnableValidation(db_);
    hubtest::SetProperty(db_, "VERSION", c.version);
    hubtest::SetProperty(db_, "NLS", c.nlsProperty);
    hubtest::SetProperty(db_, "BUILD", "20250115");
    DS_SQLRequest r(hub_.get(), nullptr);
    r.useGlobalPath();
    int rc = r.login(0);
    EXPECT_EQ(rc, c.nls ? 0 : 107) << c.validation << " " << c.version;
    EXPECT_EQ(hub_->getValidate(), c.validate) << c.validation << " " << c.version;
    EXPECT_EQ(hub_->isHubNLS(), c.nls) << c.validation << " " << c.version;
    EXPECT_EQ(hub_->getTAVVersion(), c.version100);
    EXPECT_EQ(hub_->getTAVBuild(), 20250115);
    EXPECT_EQ(hub_->getGlobalState(), 1);
  }
}

TEST_F(HubTest, ProbeRunsOncePerConnection) {
  auto first = globalRequest(nullptr);
  EXPECT_EQ(hub_->getValidate(), 1);
  // A later change of the hub is not probed again while the global path stands.
  hubtest::SetProperty(db_, "VALIDATION", "Y");
  auto second = globalRequest(nullptr);
  EXPECT_EQ(hub_->getValidate(), 1);
}

TEST_F(HubTest, HubWithoutNationalLanguageFailsEveryLoginWith107) {
  hubtest::SetProperty(db_, "NLS", "N");
  for (int i = 0; i < 2; i++) {
    DS_SQLRequest r(hub_.get(), nullptr);
    r.useGlobalPath();
    EXPECT_EQ(r.login(0), 107);
    EXPECT_EQ(r.CurrentState(), DS_SQLRequest::SQL_INIT);
  }
  EXPECT_EQ(hub_->getGlobalState(), 1);  // the path was created before the check
  EXPECT_FALSE(hub_->isHubNLS());
  int rc = 0;
  auto own = ownRequest(nullptr, "u", "p", &rc);
  EXPECT_EQ(rc, 107);
  EXPECT_EQ(own->CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_FALSE(Sql_HandleValid(own->path()));  // the useless own path was closed
}

// --- Own paths and credentials ---

TEST_F(HubTest, ValidatingHubLogsOnWithTheRequestsCredentials) {
  hubtest::EnableValidation(db_);
  hubtest::AddUser(db_, "alice", "s3cret-pw");
  TraceCapture trace;

  struct Case {
    const char* user;
    const char* password;
    int expected;
  };
  const Case cases[] = {
      {"alice", "s3cret-pw", 0},
      {"alice", "wrong-pw", 1021},
      {"mallory", "s3cret-pw", 1021},
      {"", "s3cret-pw", 1005},
  };
  for (const Case& c : cases) {
    // A global-path request that carries credentials moves to its own path (validate 3).
    OpenSelect r(hub_.get(), "SELECT SITNAME FROM Z9SRV.TSITDESC");
    r.useGlobalPath();
    hubtest::FillLogon(r.loginId(), c.user, c.password);
    EXPECT_EQ(r.login(1), c.expected) << c.user << "/" << c.password;
    EXPECT_FALSE(r.onGlobalPath());
    EXPECT_EQ(r.CurrentState(),
              c.expected == 0 ? DS_SQLRequest::SQL_LOGGED_IN : DS_SQLRequest::SQL_INIT);
    if (c.expected == 0) {
      EXPECT_EQ(r.create(0, nullptr), 0);
      EXPECT_EQ(r.open(), 0);
      EXPECT_EQ(r.fetch(), 514);
      EXPECT_EQ(r.close(), 0);
    }
  }
  EXPECT_EQ(hub_->getValidate(), 3);
  // A refused logon is not a communication failure: the hub keeps its connection.
  EXPECT_EQ(hub_->getGlobalState(), 1);
  EXPECT_NE(hub_->getServerPath(), nullptr);

  std::string log = trace.contents();
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(log.find("wrong-pw"), std::string::npos);
  EXPECT_EQ(log.find(hubtest::kGatewayPassword), std::string::npos);
  EXPECT_NE(log.find("Create Path Logon 'alice' 'xxxxxxxxxxxxxxxx' 'testhost'"),
            std::string::npos);
  EXPECT_NE(log.find("Create Path Error st=1021 for 'alice' 'xxxxxxxxxxxxxxxx' 'testhost'"),
            std::string::npos);
}

TEST_F(HubTest, HubWithoutValidationKeepsCredentialedRequestOnTheGlobalPath) {
  OpenSelect r(hub_.get(), nullptr);
  r.useGlobalPath();
  hubtest::FillLogon(r.loginId(), "anyone", "any");
  EXPECT_EQ(r.login(1), 0);
  EXPECT_TRUE(r.onGlobalPath());
}

// --- Communication failure and re-connect ---

TEST_F(HubTest, CommunicationFailureDropsTheConnectionAndLaterReconnects) {
  TraceCapture trace;
  auto before = globalRequest("SELECT SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_EQ(trace.count("Lookup of TAV"), 1);

  std::string away = db_ + ".away";
  ASSERT_EQ(rename(db_.c_str(), away.c_str()), 0);
  // The own path fails, the hub drops its connection, the login looks the hub up again once
  // and gives the status of that second attempt.
  int rc = 0;
  auto failed = ownRequest(nullptr, "u", "p", &rc);
  EXPECT_GE(rc, 150);
  EXPECT_LE(rc, 199);
  EXPECT_EQ(failed->CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_EQ(trace.count("Attempting re-connect to hub"), 1);
  EXPECT_EQ(trace.count("Lookup of TAV"), 2);
  EXPECT_EQ(trace.count("Dropping Global Path to TAV"), 1);
  EXPECT_EQ(hub_->getGlobalState(), 0);
  EXPECT_EQ(hub_->getValidate(), 0);
  EXPECT_EQ(hub_->getServerPath(), nullptr);

  // A request still holding the dropped global path is refused without a library call.
  int errors = libraryErrors(trace);
  EXPECT_EQ(before->create(0, nullptr), 2);
  EXPECT_EQ(before->CurrentState(), DS_SQLRequest::SQL_LOGGED_IN);
  EXPECT_EQ(libraryErrors(trace), errors);

  ASSERT_EQ(rename(away.c_str(), db_.c_str()), 0);
  auto after = globalRequest("SELECT SITNAME FROM Z9SRV.TSITDESC");
  EXPECT_EQ(trace.count("Lookup of TAV"), 3);
  EXPECT_EQ(hub_->getGlobalState(), 1);
  EXPECT_EQ(hub_->getValidate(), 1);
  EXPECT_EQ(after->create(0, nullptr), 0);
  EXPECT_EQ(after->open(), 0);
}

// The hub's node status request runs on the global path; when its own open meets a
// communication failure, the report makes the hub let go of that very request. The user's
// reference keeps it alive (the sanitizer build sees any use after free), and releasing it
// afterwards reports to the hub without deadlocking.
TEST_F(HubTest, NodeStatusRequestSurvivesItsOwnFailedOpen) {
  auto status = std::make_shared<DS_SQLSelect>(hub_.get(), "SELECT SITNAME FROM Z9SRV.TSITDESC");
  status->useGlobalPath();
  ASSERT_EQ(status->login(0), 0);
  ASSERT_EQ(status->create(0, nullptr), 0);
  hub_->setNodeStatusRequest(status);
  EXPECT_EQ(hub_->getNodeStatusRequest(), status);

  // The database turns unreadable behind the open connection.
  FILE* f = fopen(db_.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  std::string garbage(static_cast<size_t>(ftell(f)), '\xff');
  fseek(f, 0, SEEK_SET);
  fwrite(garbage.data(), 1, garbage.size(), f);
  fclose(f);

  int rc = status->open();
  EXPECT_GE(rc, 150);
  EXPECT_LE(rc, 199);
  EXPECT_EQ(hub_->getNodeStatusRequest(), nullptr);
  EXPECT_EQ(hub_->getGlobalState(), 0);
  EXPECT_EQ(hub_->getServerPath(), nullptr);
  EXPECT_NE(status->CurrentState(), DS_SQLRequest::SQL_OPEN);
  status.reset();  // the last reference: freed here, outside every lock
}

// The hub is deleted while it still holds its prepared node status request: the request is
// dropped after the hub's lock is given up (its drop could report back to the hub), and
// nothing is left behind (the sanitizer build checks for leaks).
TEST_F(HubTest, HubDeletedWithItsNodeStatusRequest) {
  auto status = std::make_shared<DS_SQLSelect>(hub_.get(), "SELECT SITNAME FROM Z9SRV.TSITDESC");
  status->useGlobalPath();
  ASSERT_EQ(status->login(0), 0);
  ASSERT_EQ(status->create(0, nullptr), 0);
  hub_->setNodeStatusRequest(status);
  // Replacing it releases the previous one at once.
  std::weak_ptr<DS_SQLSelect> first = status;
  status.reset();
  auto second = std::make_shared<DS_SQLSelect>(hub_.get(), "SELECT SITNAME FROM Z9SRV.TSITDESC");
  second->useGlobalPath();
  ASSERT_EQ(second->login(0), 0);
  ASSERT_EQ(second->create(0, nullptr), 0);
  hub_->setNodeStatusRequest(second);
  EXPECT_TRUE(first.expired());
  std::weak_ptr<DS_SQLSelect> held = second;
  second.reset();
  hub_.reset();
  EXPECT_TRUE(held.expired());
}

TEST_F(HubTest, LookupFailureIsNotRetried) {
  TraceCapture trace;
  hubtest::SaveBroker();
  hubtest::ClearBroker();
  DS_SQLRequest r(hub_.get(), nullptr);
  r.useGlobalPath();
  EXPECT_EQ(r.login(0), 5);
  hubtest::RestoreBroker();
  EXPECT_EQ(trace.count("Lookup of TAV"), 1);
  EXPECT_EQ(trace.count("re-connect"), 0);
}

// --- State machine ---

TEST_F(HubTest, OperationsInTheWrongStateReturnMinusOne) {
  OpenSelect r(hub_.get(), "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = ?");
  char out[64];
  // SQL_INIT
  EXPECT_EQ(r.create(0, nullptr), -1);
  EXPECT_EQ(r.open(), -1);
  EXPECT_EQ(r.close(), -1);
  EXPECT_EQ(r.drop(), -1);
  EXPECT_EQ(r.fetch(), -1);
  EXPECT_EQ(r.GetOutputValue(0, out), -1);
  EXPECT_EQ(r.setInputValue(0, "x", -1), -1);
  EXPECT_EQ(r.cleanInputValue(0), nullptr);
  r.useGlobalPath();
  ASSERT_EQ(r.login(0), 0);
  // SQL_LOGGED_IN
  EXPECT_EQ(r.login(0), -1);
  EXPECT_EQ(r.open(), -1);
  EXPECT_EQ(r.close(), -1);
  EXPECT_EQ(r.drop(), -1);
  EXPECT_EQ(r.fetch(), -1);
  EXPECT_EQ(r.setInputValue(0, 5), -1);
  ASSERT_EQ(r.create(0, nullptr), 0);
  // SQL_CREATED: close changes nothing, fetch before open
  EXPECT_EQ(r.close(), -1);
  EXPECT_EQ(r.CurrentState(), DS_SQLRequest::SQL_CREATED);
  EXPECT_EQ(r.fetch(), -1);
  EXPECT_EQ(r.GetOutputValue(0, out), -1);
  EXPECT_EQ(r.create(0, nullptr), -1);
  EXPECT_EQ(r.login(0), -1);
  ASSERT_EQ(r.setInputValue(0, "SIT", -1), 0);
  ASSERT_EQ(r.open(), 0);
  // SQL_OPEN
  EXPECT_EQ(r.open(), -1);
  EXPECT_EQ(r.drop(), -1);
  EXPECT_EQ(r.create(0, nullptr), -1);
  EXPECT_EQ(r.setInputValue(0, "x", -1), -1);
  EXPECT_EQ(r.cleanInputValue(0), nullptr);
  EXPECT_EQ(r.fetch(), 514);
  EXPECT_EQ(r.close(), 0);
  EXPECT_EQ(r.CurrentState(), DS_SQLRequest::SQL_CREATED);
  EXPECT_EQ(r.drop(), 0);
  EXPECT_EQ(r.CurrentState(), DS_SQLRequest::SQL_LOGGED_IN);
  EXPECT_EQ(r.getOutputSQLDA(), nullptr);
  // Created again after the drop.
  EXPECT_EQ(r.create(0, nullptr), 0);
}

TEST_F(HubTest, CreateFailureClosesAnOwnPathOnly) {
  const char bad[] = "SELECT FROM WHERE";
  auto global = globalRequest(bad);
  EXPECT_NE(global->create(0, nullptr), 0);
  EXPECT_EQ(global->CurrentState(), DS_SQLRequest::SQL_LOGGED_IN);

  auto own = ownRequest(bad);
  SqlHandle path = own->path();
  EXPECT_NE(own->create(0, nullptr), 0);
  EXPECT_EQ(own->CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_FALSE(Sql_HandleValid(path));
  EXPECT_EQ(hub_->getGlobalState(), 1);  // not a communication failure
}

TEST_F(HubTest, OpenFailureKeepsTheGlobalPathAndClosesAnOwnPath) {
  const char insert[] = "INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES (\"DUP\")";
  DS_SQLTransaction once(hub_.get(), insert);
  once.useGlobalPath();
  ASSERT_EQ(once.login(0), 0);
  ASSERT_EQ(once.create(0, nullptr), 0);
  ASSERT_EQ(once.executeTransaction(), 0);
  HubAdmin_Result result;
  std::string error;
  ASSERT_EQ(HubAdmin_Query(db_.c_str(), "SELECT SITNAME FROM Z9SRV.TSITDESC", &result, &error),
            0)
      << error;
  ASSERT_EQ(result.rows.size(), 1u);

  // The second insert breaks the unique name.
  auto global = globalRequest(insert);
  ASSERT_EQ(global->create(0, nullptr), 0);
  EXPECT_NE(global->open(), 0);
  EXPECT_EQ(global->CurrentState(), DS_SQLRequest::SQL_LOGGED_IN);

  auto own = ownRequest(insert);
  SqlHandle path = own->path();
  ASSERT_EQ(own->create(0, nullptr), 0);
  EXPECT_NE(own->open(), 0);
  EXPECT_EQ(own->CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_FALSE(Sql_HandleValid(path));
}

TEST_F(HubTest, ClosedRequestRunsAgainWithNewInput) {
  for (const char* name : {"ALPHA", "BETA"}) {
    std::string sql = std::string("INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES (\"") + name + "\")";
    DS_SQLTransaction t(hub_.get(), sql.c_str());
    t.useGlobalPath();
    ASSERT_EQ(t.login(0), 0);
    ASSERT_EQ(t.create(0, nullptr), 0);
    ASSERT_EQ(t.executeTransaction(), 0);
  }
  auto r = globalRequest("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = ?");
  ASSERT_EQ(r->create(0, nullptr), 0);
  for (const char* name : {"ALPHA", "BETA", "GAMMA"}) {
    ASSERT_EQ(r->setInputValue(0, name, -1), 0);
    ASSERT_EQ(r->open(), 0);
    int rc = r->fetch();
    if (strcmp(name, "GAMMA") == 0) {
      EXPECT_EQ(rc, 514);
    } else {
      ASSERT_EQ(rc, 0);
      sqlvar* col = Sql_Var(r->getOutputSQLDA(), 0);
      std::string got(col->sqlcapacity, '\0');
      ASSERT_EQ(r->GetOutputValue(0, &got[0]), 0);
      EXPECT_EQ(got.substr(0, strlen(name)), name);
      EXPECT_EQ(r->GetOutputValue(1, &got[0]), -1);  // one column only
      EXPECT_EQ(r->fetch(), 514);
    }
    EXPECT_EQ(r->close(), 0);
  }
}

struct ExitRecord {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
};

void onExit(int status, void* user) {
  ExitRecord* record = static_cast<ExitRecord*>(user);
  record->status = status;
  record->calls++;
}

TEST_F(HubTest, AsynchronousRequestCallsItsExit) {
  ExitRecord record;
  Sql_Exit exit = {SQL_EXIT_CALLBACK, onExit, &record};
  auto r = globalRequest("SELECT SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_EQ(r->create(0, &exit), 0);
  ASSERT_EQ(r->open(), 0);
  EXPECT_EQ(r->fetch(), 514);  // waits for the open
  for (int i = 0; i < 500 && record.calls == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.status, 0);
  EXPECT_EQ(r->close(), 0);
}

// --- Stale handles ---

TEST_F(HubTest, StaleHandlesAreRefusedWithoutCallingTheLibrary) {
  TraceCapture trace;
  auto r = ownRequest("SELECT SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_EQ(r->create(0, nullptr), 0);
  ASSERT_EQ(r->open(), 0);
  // The request goes away behind the wrapper's back.
  ASSERT_EQ(Sql_DropRequest(r->request()), 0);
  int errors = libraryErrors(trace);
  EXPECT_EQ(r->fetch(), 2);
  EXPECT_EQ(r->close(), 2);
  EXPECT_EQ(r->CurrentState(), DS_SQLRequest::SQL_CREATED);
  EXPECT_EQ(r->open(), 2);  // drops (stale again) and closes the own path
  EXPECT_EQ(r->CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_EQ(libraryErrors(trace), errors);

  auto p = ownRequest("SELECT SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_EQ(Sql_DestroyPath(p->path()), 0);
  errors = libraryErrors(trace);
  EXPECT_EQ(p->create(0, nullptr), 2);
  EXPECT_EQ(p->CurrentState(), DS_SQLRequest::SQL_INIT);
  EXPECT_EQ(libraryErrors(trace), errors);
}

// --- Local hub ---

TEST_F(HubTest, LocalHubReachedThroughTheLocalPath) {
  std::string node = "NODE_" + tav_;
  LocalServerInfo info;
  memset(&info, 0, sizeof info);
  snprintf(info.aliasName, sizeof info.aliasName, "%s", node.c_str());
  info.aliasLength = static_cast<uint32_t>(node.size());
  info.capabilities = 0x110;
  info.tavVersion = 640;
  WSQL_Anchor anchor;
  memset(&anchor, 0, sizeof anchor);
  anchor.localServer = &info;
  WSQL_SetAnchor(&anchor);
  setenv("ORVANE_LOCAL_HUB", db_.c_str(), 1);

  auto r = globalRequest("SELECT SITNAME FROM Z9SRV.TSITDESC");
  EXPECT_STREQ(hub_->getServerPath(), "QX/DS:{SERVER=SRVR01 USER=KSH}");
  EXPECT_EQ(hub_->getValidate(), 1);  // from the anchor, not probed
  EXPECT_EQ(hub_->getTAVVersion(), 640);
  EXPECT_EQ(r->create(0, nullptr), 0);
  EXPECT_EQ(r->open(), 0);
  EXPECT_EQ(r->close(), 0);

  unsetenv("ORVANE_LOCAL_HUB");
  WSQL_SetAnchor(nullptr);
}

// --- Input values ---

class InputTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    request_ = globalRequest(kInsertTypes);
    ASSERT_EQ(request_->create(0, nullptr), 0);
    ASSERT_NE(request_->getInputSQLDA(), nullptr);
  }
  sqlvar* entry(int i) { return Sql_Var(request_->getInputSQLDA(), i); }

  // Gives entry 0 (CHAR(8)) another type and a capacity of at most 8 for one conversion,
  // then restores it so that the library finds its own entry again.
  struct Retype {
    Retype(sqlvar* v, int16_t type, int16_t capacity)
        : var(v), type(v->sqltype), capacity(v->sqlcapacity), length(v->sqllen) {
      var->sqltype = type;
      var->sqlcapacity = capacity;
      var->sqllen = capacity;
    }
    ~Retype() {
      var->sqltype = type;
      var->sqlcapacity = capacity;
      var->sqllen = length;
    }
    sqlvar* var;
    int16_t type, capacity, length;
  };

  std::unique_ptr<OpenSelect> request_;
};

TEST_F(InputTest, EntriesAreTypedFromTheirColumns) {
  sqlda* in = request_->getInputSQLDA();
  ASSERT_EQ(in->sqld, 6);
  const int16_t types[] = {452, 448, 1022, 1018, 496, 500};
  const int16_t capacities[] = {8, 8, 8, 8, 4, 2};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(entry(i)->sqltype, types[i]) << i;
    EXPECT_EQ(entry(i)->sqlcapacity, capacities[i]) << i;
  }
  EXPECT_EQ(request_->cleanInputValue(-1), nullptr);
  EXPECT_EQ(request_->cleanInputValue(in->sqln), nullptr);
}

TEST_F(InputTest, ValuesReachTheHubConverted) {
  EXPECT_EQ(request_->setInputValue(0, "ab", -1), 0);
  EXPECT_EQ(request_->setInputValue(1, "abcdefghij", -1), 0);  // cut to the capacity
  EXPECT_EQ(entry(1)->sqllen, 8);
  EXPECT_EQ(request_->setInputValue(2, "n\xc3\xa4", -1), 0);
  EXPECT_EQ(request_->setInputValue(3, "xyz", 2), 0);  // explicit length
  EXPECT_EQ(entry(3)->sqllen, 2);
  EXPECT_EQ(request_->setInputValue(4, "0x10", -1), 0);
  EXPECT_EQ(request_->setInputValue(5, "70000", -1), 0);  // low 16 bits
  ASSERT_EQ(request_->open(), 0);
  EXPECT_EQ(request_->close(), 0);

  HubAdmin_Result result;
  std::string error;
  ASSERT_EQ(HubAdmin_Query(db_.c_str(), kSelectTypes, &result, &error), 0) << error;
  ASSERT_EQ(result.rows.size(), 1u);
  const auto& row = result.rows[0];
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[0].substr(0, 2), "ab");
  EXPECT_EQ(row[1], "abcdefgh");
  EXPECT_EQ(row[2].substr(0, 3), "n\xc3\xa4");
  EXPECT_EQ(row[3], "xy");
  EXPECT_EQ(row[4], "16");
  EXPECT_EQ(row[5], std::to_string(static_cast<int16_t>(70000)));
}

TEST_F(InputTest, TextEntriesAreClearedBetweenValues) {
  ASSERT_EQ(request_->setInputValue(0, "abcdefgh", -1), 0);
  ASSERT_EQ(request_->setInputValue(0, "xy", -1), 0);
  EXPECT_EQ(std::string(entry(0)->sqldata, 8), "xy      ");  // blank-padded

  ASSERT_EQ(request_->setInputValue(1, "abcdefgh", -1), 0);
  sqlvar* v = request_->cleanInputValue(1);  // varying text is left as it is
  EXPECT_EQ(std::string(v->sqldata, 8), "abcdefgh");
  ASSERT_EQ(request_->setInputValue(4, "77", -1), 0);
  v = request_->cleanInputValue(4);
  int32_t zero = -1;
  memcpy(&zero, v->sqldata, 4);
  EXPECT_EQ(zero, 0);
}

template <typename T>
T stored(const sqlvar* v) {
  T value;
  memcpy(&value, v->sqldata, sizeof value);
  return value;
}

TEST_F(InputTest, EveryTypeOfTheConversionTable) {
  struct Case {
    int16_t type;
    int16_t capacity;
    const char* text;
    short length;
    int rc;
    const char* bytes;  // expected data when it is copied text
    size_t count;
  };
  // Numbers: checked by value below.
  sqlvar* v = entry(0);
  {
    Retype t(v, 496, 4);
    EXPECT_EQ(request_->setInputValue(0, "-5", -1), 0);
    EXPECT_EQ(stored<int32_t>(v), -5);
    EXPECT_EQ(request_->setInputValue(0, "12345", -1), 0);  // more digits than bytes
    EXPECT_EQ(stored<int32_t>(v), 12345);
    EXPECT_EQ(request_->setInputValue(0, "abc", -1), 0);
    EXPECT_EQ(stored<int32_t>(v), 0);
    EXPECT_EQ(request_->setInputValue(0, "12", 2), -1);  // explicit length refused
    EXPECT_EQ(request_->setInputValue(0, 0x7fffffff), 0);
    EXPECT_EQ(stored<int32_t>(v), 0x7fffffff);
  }
  {
    Retype t(v, 496, 2);  // too small for its number
    EXPECT_EQ(request_->setInputValue(0, "1", -1), -1);
  }
  {
    Retype t(v, 500, 2);
    EXPECT_EQ(request_->setInputValue(0, "70000", -1), 0);
    EXPECT_EQ(stored<int16_t>(v), static_cast<int16_t>(70000));
    EXPECT_EQ(request_->setInputValue(0, "-2", -1), 0);
    EXPECT_EQ(stored<int16_t>(v), -2);
    EXPECT_EQ(request_->setInputValue(0, 5), -1);  // only type 496 takes an int
  }
  {
    Retype t(v, 2, 2);
    EXPECT_EQ(request_->setInputValue(0, "0xFFFF1", -1), 0);
    EXPECT_EQ(stored<uint16_t>(v), 0xFFF1);
  }
  {
    Retype t(v, 1006, 4);
    EXPECT_EQ(request_->setInputValue(0, "4294967295", -1), 0);
    EXPECT_EQ(stored<uint32_t>(v), 0xFFFFFFFFu);
    EXPECT_EQ(request_->setInputValue(0, "010", -1), 0);  // base 0: octal
    EXPECT_EQ(stored<uint32_t>(v), 8u);
  }
  for (int16_t type : {480, 1000}) {
    Retype t(v, type, 8);
    EXPECT_EQ(request_->setInputValue(0, "2.5", -1), 0);
    EXPECT_EQ(stored<double>(v), 2.5);
    EXPECT_EQ(request_->setInputValue(0, "-1e3", -1), 0);
    EXPECT_EQ(stored<double>(v), -1000.0);
  }
  {
    Retype t(v, 1008, 1);
    EXPECT_EQ(request_->setInputValue(0, "0x1F", -1), 0);
    EXPECT_EQ(stored<uint8_t>(v), 0x1F);
  }
  {
    Retype t(v, 1008, 2);
    EXPECT_EQ(request_->setInputValue(0, "0X1234", -1), 0);
    EXPECT_EQ(stored<uint16_t>(v), 0x1234);
  }
  {
    Retype t(v, 1008, 4);
    EXPECT_EQ(request_->setInputValue(0, "0xDEADBEEF", -1), 0);
    EXPECT_EQ(stored<uint32_t>(v), 0xDEADBEEFu);
  }

  // Copied text.
  const Case copies[] = {
      {1008, 3, "0x1F", -1, 0, "0x1", 3},    // capacity 3 is never converted
      {1008, 4, "12", -1, 0, "12\0\0", 4},   // no hexadecimal prefix
      {1008, 4, "0x", -1, 0, "0x\0\0", 4},   // too short to convert
      {1008, 8, "0x1F", -1, 0, "0x1F\0\0\0\0", 8},  // larger than 4 bytes
      {1008, 4, "0x1F", 4, -1, "", 0},
      {460, 8, "hello", -1, 0, "hello\0\0\0", 8},
      {460, 4, "hello", -1, 0, "hell", 4},
      {460, 8, "hello", 5, -1, "", 0},
      {999, 8, "abc", -1, 0, "abc\0\0\0\0\0", 8},  // a type without a conversion
      {999, 8, "abc", 3, -1, "", 0},
      {452, 4, "abcdefg", -1, 0, "abcd", 4},
      {452, 8, "abcdefg", 3, 0, "abc     ", 8},
      {1022, 8, "xy", -1, 0, "xy      ", 8},
      {448, 8, "abc", -2, -1, "", 0},  // lengths below -1 are refused
  };
  for (const Case& c : copies) {
    Retype t(v, c.type, c.capacity);
    memset(v->sqldata, 'Z', 8);
    v->sqllen = c.capacity;
    EXPECT_EQ(request_->setInputValue(0, c.text, c.length), c.rc)
        << c.type << "/" << c.capacity << " " << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(v->sqldata, c.count), std::string(c.bytes, c.count))
          << c.type << "/" << c.capacity << " " << c.text;
    }
  }
}

TEST_F(InputTest, RawBytesAreStoredUpToTheCapacity) {
  const unsigned char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(request_->setInputBytes(1, bytes, 3), 0);
  EXPECT_EQ(entry(1)->sqllen, 3);
  EXPECT_EQ(memcmp(entry(1)->sqldata, bytes, 3), 0);
  EXPECT_EQ(request_->setInputBytes(1, bytes, 10), 0);
  EXPECT_EQ(entry(1)->sqllen, 8);
  EXPECT_EQ(memcmp(entry(1)->sqldata, bytes, 8), 0);
  EXPECT_EQ(request_->setInputBytes(1, bytes, -1), -1);
  EXPECT_EQ(request_->setInputBytes(9, bytes, 1), -1);
}

}  // namespace
