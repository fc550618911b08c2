// Running requests: the user lists' verdict, logon and connection failures, each change of a
// user reaching its next request, a failed open, the local target of a gateway hosted by the
// local hub, and changes that try to reach more rows than their conditions name.
#include <string.h>

#include <functional>
#include <string>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "hub/kshanchor.h"
#include "platform/sql/hubadmin.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

class Exec : public EngineTest {
 protected:
  struct Answer {
    int status;
    std::string text;
    std::string error;
    std::string detail;
    bool client;
  };
  Answer run(WSQL_Hub* target, Request& r, const char* action = "") {
    MemoryExchange exchange;
    Answer a;
    a.status = WSQL_RunRequest(target, &exchange, &r.d, action);
    a.text = exchange.text();
    a.error = exchange.getErrorMessage() != nullptr ? exchange.getErrorMessage() : "";
    a.detail = exchange.getErrorDetail() != nullptr ? exchange.getErrorDetail() : "";
    a.client = exchange.isClientError();
    return a;
  }
  // The list is built with WSQL_FreeListText as its release function, so its entries must be
  // copies from WSQL_Strdup, not the literals themselves.
  static LinkedList* users(std::initializer_list<const char*> names) {
    LinkedList* list = new LinkedList(WSQL_FreeListText);
    for (const char* n : names) list->AppendEntry(WSQL_Strdup(n, 0));
    return list;
  }
};

// The update list also grants queries: writer is only in that list, yet its GET passes. The
// reverse does not hold, so reader is refused the three other methods, and stranger, in neither
// list, may not even query.
TEST_F(Exec, UserListsDecideWhoMayQueryAndChange) {
  hub->setQueryUserList(users({"reader"}));
  hub->setUpdateUserList(users({"writer"}));
  struct Case {
    const char* user;
    uint32_t method;
    bool allowed;
  } cases[] = {
      {"reader", METHOD_GET, true},       {"writer", METHOD_GET, true},
      {"stranger", METHOD_GET, false},    {"reader", METHOD_ACTIVATE, false},
      {"writer", METHOD_ACTIVATE, true},  {"reader", METHOD_RESET, false},
      {"reader", METHOD_THRESHOLDS, false},
  };
  for (const Case& c : cases) {
    Request r("Z9SRV.TSITDESC", c.method, c.user);
    r.column("SITNAME");
    Answer a = run(hub.get(), r);
    if (c.allowed) {
      EXPECT_EQ(a.status, 0) << c.user << " " << c.method << ": " << a.error;
    } else {
      EXPECT_EQ(a.status, KSH_BAD_INPUT) << c.user << " " << c.method;
      EXPECT_EQ(a.error, "Hub User Access List Validation Failed.");
      EXPECT_TRUE(a.client);
    }
  }
}

// The broker file written by the fixture has a line for ORVTEST alone, so NOSUCHTAV has no entry
// to connect through; the name comes back as the error detail.
TEST_F(Exec, AHubThatCannotBeReachedIsReported) {
  WSQL_Hub unknown("NOSUCHTAV", "nosuch", "nosuch", nullptr);
  Request r("Z9SRV.TSITDESC");
  r.column("SITNAME");
  Answer a = run(&unknown, r);
  EXPECT_NE(a.status, 0);
  EXPECT_EQ(a.error, "Unable to connect to TAV.");
  EXPECT_EQ(a.detail, "NOSUCHTAV");
}

TEST_F(Exec, AFailedOpenIsAServerError) {
  Request r("Z9SRV.TSITSTSH");
  r.value("SITNAME", std::string(40, 's').c_str());
  // The string passed to value() is a temporary that is gone after that statement, so the slot is
  // pointed at longName, which lives until run() has returned.
  std::string longName(40, 's');
  r.d.values[0] = longName.c_str();
  Answer a = run(hub.get(), r, "insert");
  EXPECT_NE(a.status, 0);
  EXPECT_EQ(a.error, "Unable to open request (" + std::to_string(a.status) + ")");
  EXPECT_FALSE(a.client);
  EXPECT_NE(a.text.find("\n</TABLE>\n"), std::string::npos);
}

TEST_F(Exec, HostedGatewayNamesTheHubByItsNodeId) {
  LocalServerInfo local{};
  WSQL_Anchor anchor{};
  anchor.flags = ANCHOR_HOSTED;
  anchor.localServer = &local;
  WSQL_Anchor* previous = gAnchor;
  struct Case {
    uint32_t capabilities;
    const char* hubTarget;
  } cases[] = {{0, "\"HUB_ORVANE\""}, {0x80000000u, "\"*HUB\""}};
  // The top capability bit selects the name: with 0 the SQL must hold "HUB_ORVANE", the node id in
  // the broker file, and with 0x80000000 it must hold "*HUB".
  for (const Case& c : cases) {
    local.capabilities = c.capabilities;
    // gAnchor is global and points at a local here, so it is set only around InitReq and put back
    // before the ASSERT, which could otherwise leave the function with it still set.
    gAnchor = &anchor;
    Request r("OLNX.CPUUSE");
    r.column("ORIGINNODE");
    r.d.reqType |= REQTYPE_ALL_MANAGED;
    MemoryExchange exchange;
    WSQL_Request request(hub.get(), &exchange);
    int rc = request.InitReq(&r.d, "");
    gAnchor = previous;
    ASSERT_EQ(rc, 0);
    EXPECT_NE(std::string(request.getSQL()).find(c.hubTarget), std::string::npos) << request.getSQL();
  }
}

TEST_F(Exec, ChangesReachOnlyTheRowsTheirConditionsName) {
  size_t distributions = Query("SELECT OBJNAME FROM Z9SRV.TOBJACCL").size();
  // With no rows to begin with, an unchanged count would prove nothing.
  ASSERT_GT(distributions, 0u);
  // Each value would close the quoted literal if it were put into the SQL as it stands. The first
  // would give OBJNAME = "x" OR OBJNAME <> "", true for each row with a name. Taken as one text it
  // matches no row, so the delete succeeds and the count stays the same.
  for (const char* value : {"x\" OR OBJNAME <> \"", "\" OR \"\" = \"", "x\"; DELETE FROM Z9SRV.TOBJACCL; --"}) {
    Request remove("Z9SRV.TOBJACCL");
    remove.filter("OBJNAME", "EQ", value);
    Answer a = run(hub.get(), remove, "delete");
    EXPECT_EQ(a.status, 0) << value << ": " << a.error;
    EXPECT_EQ(Query("SELECT OBJNAME FROM Z9SRV.TOBJACCL").size(), distributions) << value;

    Request parma("OLNX.CPUUSE");
    parma.column("ORIGINNODE").parma("NODELIST", value);
    Answer p = run(hub.get(), parma);
    EXPECT_EQ(p.text.find("<ROW>"), std::string::npos) << value << ": " << p.text;
  }
  // An inserted value with quotes and markup is stored as it was given.
  const char* stored = "a\"b<c>&d'e";
  Request insert("Z9SRV.TSITSTSH");
  insert.value("SITNAME", "Quote_Test").value("RESULTS", stored);
  ASSERT_EQ(run(hub.get(), insert, "insert").status, 0);
  // Read directly from the database, so the check is on the stored text and not on an escaped
  // answer.
  auto rows = Query("SELECT RESULTS FROM Z9SRV.TSITSTSH WHERE SITNAME = \"Quote_Test\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], stored);
}

// On a hub that validates logons, each change of a user reaches that user's next request,
// though the SQL library keeps a path per logon and the statements prepared on it.
TEST_F(Exec, EachChangeOfAUserReachesItsNextRequest) {
  // The default logon of the process must exist as a user before validation is switched on, since
  // the hub's shared path logs on with it.
  AddUser(kGatewayUser, kGatewayPassword);
  AddUser("carol", "Carol-Pass-1");
  SetProperty("VALIDATION", "Y");
  std::string error;
  // The steps build on each other, so their order matters: step four replaces Carol-Pass-1, which
  // is refused there, and step five gets in with Carol-Pass-2. Steps that repeat a request without
  // a change check that a kept path gives the same verdict.
  struct Step {
    const char* change;
    std::function<void()> apply;
    const char* password;
    int query;   // status of a query by carol
    int insert;  // status of an insert by carol
  } steps[] = {
      {"first requests", [] {}, "Carol-Pass-1", 0, 0},
      {"the same again", [] {}, "Carol-Pass-1", 0, 0},
      {"another password", [] {}, "Carol-Pass-9", KSH_SQL_LOGON_REFUSED, KSH_SQL_LOGON_REFUSED},
      {"a new password",
       [&] { ASSERT_EQ(HubAdmin_AddUser(HubFile().c_str(), "carol", "Carol-Pass-2", &error), 0) << error; },
       "Carol-Pass-1", KSH_SQL_LOGON_REFUSED, KSH_SQL_LOGON_REFUSED},
      {"the new password", [] {}, "Carol-Pass-2", 0, 0},
      {"read-only",
       [&] { ASSERT_EQ(HubAdmin_SetUserMode(HubFile().c_str(), "carol", true, &error), 0) << error; },
       "Carol-Pass-2", 0, KSH_SQL_LOGON_READ_ONLY},
      {"read-only, again", [] {}, "Carol-Pass-2", 0, KSH_SQL_LOGON_READ_ONLY},
      {"read-write",
       [&] { ASSERT_EQ(HubAdmin_SetUserMode(HubFile().c_str(), "carol", false, &error), 0) << error; },
       "Carol-Pass-2", 0, 0},
      {"removed", [&] { ASSERT_EQ(HubAdmin_RemoveUser(HubFile().c_str(), "carol", &error), 0) << error; },
       "Carol-Pass-2", KSH_SQL_LOGON_REFUSED, KSH_SQL_LOGON_REFUSED},
  };
  int serial = 0;
  for (Step& s : steps) {
    SCOPED_TRACE(s.change);
    // A failed ASSERT inside apply leaves only the lambda, so the requests of the step still run.
    s.apply();
    Request query("Z9SRV.TSITDESC", METHOD_GET, "carol", s.password);
    query.column("SITNAME");
    Answer q = run(hub.get(), query);
    EXPECT_EQ(q.status, s.query) << q.error << " " << q.detail;
    if (s.query == 0) {
      EXPECT_NE(q.text.find("<ROW>"), std::string::npos);
    }
    // A new name per step, Kept_1 to Kept_9, ties the row count below to this step's insert alone:
    // Kept_3, sent with a wrong password, must not be there.
    std::string name = "Kept_" + std::to_string(++serial);
    Request insert("Z9SRV.TTMPLSIT", METHOD_GET, "carol", s.password);
    insert.value("NAME", name.c_str()).value("TEMPLATE", "T9").value("STATE", "ok");
    Answer i = run(hub.get(), insert, "insert");
    EXPECT_EQ(i.status, s.insert) << i.error << " " << i.detail;
    EXPECT_EQ(Query("SELECT NAME FROM Z9SRV.TTMPLSIT WHERE NAME = \"" + name + "\"").size(),
              s.insert == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace enginetest
