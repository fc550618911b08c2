// The JSON face of orvane-server as an HTTP client sees it: the hub list, table and object
// reads with typed values (numbers with their scale, enumerations by name and raw, RFC 3339
// timestamps, NULL, escaped texts), cursor paging, the error statuses as problem documents,
// HTTP Basic logons against the hub's users, situation methods posted as JSON, streamed
// large answers, the metrics and audit lines, and the SOAP and JSON faces giving the same
// rows for the same query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/sql/hubadmin.h"
#include "tests/hosts/gateway_fixture.h"
#include "tests/support/http_chunked.h"

namespace {

using namespace gatewaytest;

// "user:password" in base64, for an Authorization header.
std::string base64(const std::string& text) {
  // The standard base64 alphabet: a 6-bit value from 0 to 63 is the index of its digit, so the
  // order of these 64 characters must not change.
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Whole groups of three bytes become four digits each. The test is written as i + 2 < size
  // because size() is unsigned: size() - 2 would wrap round to a huge number for a text of no or
  // one byte. An empty text passes through every branch and gives an empty result.
  for (; i + 2 < text.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte above 127 would otherwise be
    // sign-extended and spill ones over the other bytes of the group.
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                 (static_cast<unsigned char>(text[i + 1]) << 8) |
                 static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  // One byte left over gives two digits and two pad signs. For "a" (0x61) v is 0x610000: the top
  // six bits are 24, digit Y, the next six are 16, digit Q, so the result is "YQ==".
  if (i + 1 == text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    // Two bytes left over are 16 bits, so three digits are needed, the last one carrying four bits
    // and two zeros, with one pad sign to complete the group of four.
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                 (static_cast<unsigned char>(text[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The body of a reply, de-chunked when it was sent in chunks.
std::string bodyOf(const HttpReply& reply) {
  // Replies sent with a Content-Length come back untouched, so a test can call this without
  // knowing which way the server answered. Chunk size lines can fall in the middle of a JSON
  // member, which is why they must go before a body is searched.
  if (headerOf(reply, "Transfer-Encoding") != "chunked") return reply.body;
  return httpchunked::unchunk(reply.body);
}

// The values of member `name` in the rows of a JSON answer, as written (texts with quotes).
std::vector<std::string> valuesOf(const std::string& body, const std::string& name) {
  std::vector<std::string> out;
  // The search starts at the rows because the column descriptions before them also hold names and
  // types in quotes. An answer without rows, such as a problem document, gives an empty list,
  // which callers must check before they take values[0].
  size_t rows = body.find("\"rows\":[");
  if (rows == std::string::npos) return out;
  // Three forms of value are tried in order: a quoted text in which a backslash protects the next
  // character, an object up to its first closing brace (the name and value pair of raw=yes), and a
  // bare number or null up to a comma or brace. The quoted form must come first, or a text with a
  // comma in it would be cut there. With name CPU, {"CPU":-1,"USERPCT":7.8} gives -1. The name
  // goes into the pattern unescaped, so pass plain column names.
  std::regex member("\"" + name + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|\\{[^}]*\\}|[^,}]*)");
  std::string tail = body.substr(rows);
  for (std::sregex_iterator it(tail.begin(), tail.end(), member), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// A temporary instance on a sample hub (SQLite, or the engine of the parameter) with a copy of
// the attribute files, and orvane-server on it.
template <class Base>
class JsonFixture : public Base {
 protected:
  // Virtual so that SetUp and TearDown, written once here, build and drop the hub on the engine
  // that a derived fixture chooses.
  virtual SqlEngine engine() const { return SqlEngine::SQLITE; }

  // Prepares directory, hub, instance files and attribute files in that order, since each later
  // step writes into or refers to what the earlier ones made. The server is not started here: a
  // test may first add users, set hub properties or insert rows, and then calls start() with its
  // own environment.
  void SetUp() override {
    char pattern[] = "/tmp/orvane-json-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal. The unique directory keeps tests that run side by side
    // apart.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_.dir = dir_;
    std::string error;
    hub_ = makeSampleHub(engine(), dir_, &address_, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    Gateway::writeInstance(dir_, address_);
    // The sample attribute files, with one scaled column (Cpu_Use.User_Percent, scale 1).
    std::string command = "cp -r '" ORVANE_SOURCE_DIR "/data/attrlib' '" + dir_ + "/attrlib'";
    ASSERT_EQ(system(command.c_str()), 0);
    std::string olnx = readFile(dir_ + "/attrlib/olnx.atr");
    // The first "scal 0" after the USERPCT column's own line is the one changed, so the scales of
    // columns before it stay as they are. Old and new text are both six characters long, and the
    // rest of the file keeps its place.
    size_t at = olnx.find("colu USERPCT");
    ASSERT_NE(at, std::string::npos);
    at = olnx.find("scal 0", at);
    olnx.replace(at, 6, "scal 1");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a test can start the server that reads it.
    std::ofstream(dir_ + "/attrlib/olnx.atr") << olnx;
  }
  void TearDown() override {
    // The server goes first, so that nothing still uses the hub when it is dropped or the
    // directory when it is removed. A test may already have called stop() itself, as the status
    // stream test does, and then this is a second call.
    server_.stop();
    dropHub(engine(), hub_);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // The map is taken by value so that the attribute library can be added to the caller's settings.
  // The assignment replaces a QX_ATTRLIB the caller may have given: a test always reads the copy
  // made in SetUp, with its scaled column.
  bool start(std::map<std::string, std::string> extra = {}) {
    extra["QX_ATTRLIB"] = dir_ + "/attrlib";
    return server_.start(extra);
  }

  // Builds the request text by hand so that tests can send wrong types and bodies. Each line in
  // headers must end with its own CR LF, because the text is placed between Host and Connection as
  // it is. Connection: close asks the server to end the connection after its reply, and
  // Content-Length is sent even for an empty body.
  HttpReply send(const std::string& method, const std::string& target,
                 const std::string& headers = "", const std::string& body = "",
                 const std::string& type = "application/json") {
    return sendRaw(server_.port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                     headers + "Connection: close\r\nContent-Type: " + type +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
  }
  HttpReply get(const std::string& target, const std::string& headers = "") {
    return send("GET", target, headers);
  }

  // Runs SQLite SQL on the hub file itself (what the hub's own dialect would not write).
  void sqlite(const std::string& statement) {
    // Opens hub_ as a file, so this serves tests on the SQLite fixture; on the other engine hub_
    // is no such file. An ASSERT in a helper returns from the helper alone, and the calling test
    // goes on with the failure recorded.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hub_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    // The message stays null when the statement succeeds, and sqlite3_free accepts null, so no
    // test is needed before it.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::string dir_, hub_, address_;
  Gateway server_;
};

using JsonFaceTest = JsonFixture<::testing::Test>;

// The same on both hub engines.
class JsonEnginesTest : public JsonFixture<::testing::TestWithParam<SqlEngine>> {
 protected:
  // GetParam is the engine of the current instance, so the SetUp inherited from JsonFixture makes
  // the sample hub on that engine.
  SqlEngine engine() const override { return GetParam(); }
};

// Each TEST_P of JsonEnginesTest runs once per engine listed here, and SqlEngineName supplies the
// suffix that tells the runs apart in the test names. Tests that call sqlite() are TEST_F on
// JsonFaceTest instead, since they need the hub to be a file.
INSTANTIATE_TEST_SUITE_P(Engines, JsonEnginesTest,
                         ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES), SqlEngineName);

// The root is asked for with and without its closing slash, and both must give the list itself
// with status 200, not a redirect.
TEST_F(JsonFaceTest, TheRootListsTheHubs) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  for (const char* path : {"/api/v1/", "/api/v1"}) {
    HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(headerOf(reply, "Content-Type"), "application/json");
    EXPECT_NE(reply.body.find("{\"alias\":\"soap\",\"tav\":\"HUB_ORVANE\",\"service\":\"soap\","
                              "\"href\":\"/soap/api/v1/\"}"),
              std::string::npos)
        << reply.body;
    EXPECT_FALSE(headerOf(reply, "X-Request-Id").empty());
  }
}

// Each case reads one member of the first row and compares it as written in the JSON, so that 4,
// "4" and {"name":...,"value":4} count as different answers. The Log_Event cases filter on REPEATS
// equal to 3, the same condition as the UPDATE, to find the row prepared there.
TEST_F(JsonFaceTest, ReadsGiveTypedValues) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  // A NULL, a control character and a byte that is not UTF-8 in one log row.
  sqlite("UPDATE \"OLOG.LOGEVENT\" SET CLASS = NULL, MESSAGE = 'tab' || char(9) || 'bell' || "
         "char(7) || 'quote\" back\\' || x'ff' WHERE REPEATS = 3");
  // A null value stands for one that the test can't know beforehand; its form alone is checked
  // then.
  struct Case {
    const char* what;
    const char* target;
    const char* member;       // a member of the first row ...
    const char* value;        // ... and its value as written
  };
  const Case cases[] = {
      {"integer", "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx", "CPU", "-1"},
      {"scaled number", "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx", "USERPCT", "7.8"},
      {"timestamp", "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx", "TIMESTAMP",
       "\"2025-06-10T08:30:00.000Z\""},
      {"text", "/soap/api/v1/objects/Cpu_Use?target=web01.lnx", "ORIGINNODE", "\"web01.lnx\""},
      {"enumeration by name", "/soap/api/v1/objects/Log_Event?filter=REPEATS,EQ,3", "SEVERITY",
       "\"Critical\""},
      {"enumeration with its raw value", "/soap/api/v1/objects/Log_Event?filter=REPEATS,EQ,3&raw=yes",
       "SEVERITY", "{\"name\":\"Critical\",\"value\":4}"},
      {"text enumeration raw", "/soap/api/v1/tables/Z9SRV.TSITSTSC?filter=DELTASTAT,EQ,Y&raw=yes",
       "DELTASTAT", "{\"name\":\"Open\",\"value\":\"Y\"}"},
      {"NULL", "/soap/api/v1/objects/Log_Event?filter=REPEATS,EQ,3", "CLASS", "null"},
      {"escaped text", "/soap/api/v1/objects/Log_Event?filter=REPEATS,EQ,3", "MESSAGE",
       "\"tab\\tbell\\u0007quote\\\" back\\\\\\ufffd\""},
      {"history row's write time", "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx&history=yes"
       "&columns=WRITETIME,CPU", "WRITETIME", nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = get(c.target);
    ASSERT_EQ(reply.status, 200) << c.what << "\n" << reply.body;
    std::vector<std::string> values = valuesOf(reply.body, c.member);
    // Fatal on purpose: values[0] below must not be read from an empty list.
    ASSERT_FALSE(values.empty()) << c.what << "\n" << reply.body;
    if (c.value != nullptr) {
      EXPECT_EQ(values[0], c.value) << c.what << "\n" << reply.body;
    } else {
      // regex_match has to cover the whole value with its quotes, so a missing fraction, a missing
      // zone or extra text fails. Both Z and an offset such as +02:00 are accepted, which leaves
      // the test independent of the machine's time zone.
      EXPECT_TRUE(std::regex_match(values[0], std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                                                         "\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)\"")))
          << c.what << ": " << values[0];
    }
  }
  // The answer names table, object and each column with its type, scale and enumeration.
  HttpReply reply = get("/soap/api/v1/objects/Log_Event?columns=SEVERITY,REPEATS&limit=1");
  EXPECT_NE(reply.body.find("{\"hub\":\"soap\",\"table\":\"OLOG.LOGEVENT\",\"object\":\"Log_Event\""),
            std::string::npos) << reply.body;
  // The names of an enumeration are listed with raw values as texts, here "0" for Unknown, while a
  // row read with raw=yes gives a numeric raw value without quotes, as in the SEVERITY case above.
  EXPECT_NE(reply.body.find("{\"name\":\"SEVERITY\",\"attribute\":\"Severity\",\"type\":"
                            "\"enumeration\",\"scale\":0,\"enumeration\":[{\"name\":\"Unknown\","
                            "\"value\":\"0\"}"),
            std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("{\"name\":\"REPEATS\",\"attribute\":\"Repeats\",\"type\":\"integer\","
                            "\"scale\":0}"),
            std::string::npos) << reply.body;
  // No rows: the columns come from the catalog, the rows are empty.
  reply = get("/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx&filter=CPU,EQ,77&columns=CPU,USERPCT");
  // An empty result is a success and not a 404: the filter names a processor that no row has, and
  // the answer still describes both requested columns in the order asked for. The check also
  // covers the end of the document, where next is null because there is nothing left to page
  // through.
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"columns\":[{\"name\":\"CPU\",\"attribute\":\"Cpu\",\"type\":"
                            "\"integer\",\"scale\":0},{\"name\":\"USERPCT\",\"attribute\":"
                            "\"User_Percent\",\"type\":\"number\",\"scale\":1}],\"rows\":[],"
                            "\"next\":null}"),
            std::string::npos) << reply.body;
}

// Reads the table once whole and once in pages of two, then compares the lists in order. A row
// that is skipped, repeated or moved between pages makes them differ.
TEST_F(JsonFaceTest, PagesWalkEveryRowOnce) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  HttpReply whole = get("/soap/api/v1/tables/OLNX.CPUUSE?columns=ORIGINNODE,CPU");
  ASSERT_EQ(whole.status, 200) << whole.body;
  std::vector<std::string> all = valuesOf(whole.body, "CPU");
  // With at least four rows and two per page, the walk needs more than one page, so the cursor is
  // really used.
  ASSERT_GT(all.size(), 3u);
  std::vector<std::string> paged;
  std::string after;
  // The bound of 100 pages turns a cursor that never reaches its end into a failed comparison
  // instead of a test that hangs.
  for (int page = 0; page < 100; page++) {
    HttpReply reply = get("/soap/api/v1/tables/OLNX.CPUUSE?columns=ORIGINNODE,CPU&limit=2" +
                          (after.empty() ? "" : "&after=" + after));
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> rows = valuesOf(reply.body, "CPU");
    EXPECT_LE(rows.size(), 2u);
    paged.insert(paged.end(), rows.begin(), rows.end());
    std::smatch m;
    // A further page is announced by next as a quoted number, the last page by null. When the
    // pattern doesn't match, null is required explicitly, so a malformed cursor isn't taken for
    // the end.
    if (!std::regex_search(reply.body, m, std::regex("\"next\":\"([0-9]+)\""))) {
      EXPECT_NE(reply.body.find("\"next\":null"), std::string::npos) << reply.body;
      break;
    }
    // str() copies the digits; the match itself only points into reply.body, which is gone when
    // the next page is fetched.
    after = m[1].str();
  }
  EXPECT_EQ(paged, all);
}

// Sends each faulty request and checks four things that belong together: the HTTP status, the
// problem content type, the same status repeated in the body, and the request id, which must be
// equal in header and body so that a client can quote either one.
TEST_F(JsonFaceTest, ErrorsAreProblemDocumentsWithTheirStatus) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* type;
    int status;
    const char* detail;  // part of the problem's detail
  };
  // The details are compared with the raw JSON, so a quote inside a detail is written here with
  // its backslash, as it travels. The POST cases without a usable source, expire value or object
  // name are turned down for their input, with 400, and an unknown method is 404 even though its
  // body is well formed.
  const Case cases[] = {
      {"GET", "/soap/api/v1/tables/OLNX.NOSUCH", "", "application/json", 404, "Invalid object name"},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?columns=NOSUCH", "", "application/json", 400,
       "QX_Get column \\\"NOSUCH\\\" Not Found."},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?filter=CPU,EQ", "", "application/json", 400,
       "Malformed filter"},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?filter=NOSUCH,EQ,1", "", "application/json", 400,
       "QX_Get filter column \\\"NOSUCH\\\" Not Found."},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?filter=CPU,ABOUT,1", "", "application/json", 400,
       "Unknown filter operator"},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?colums=CPU", "", "application/json", 400,
       "Unknown query item \\\"colums\\\""},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?limit=0", "", "application/json", 400,
       "Invalid limit"},
      {"GET", "/soap/api/v1/tables/OLNX.CPUUSE?after=-1", "", "application/json", 400,
       "Invalid after"},
      {"GET", "/soap/api/v1/nothing", "", "application/json", 404, "No such resource"},
      {"GET", "/api/v1/tables/OLNX.CPUUSE", "", "application/json", 404, "No such resource"},
      {"DELETE", "/soap/api/v1/tables/OLNX.CPUUSE", "", "application/json", 405,
       "Method not allowed"},
      {"GET", "/soap/api/v1/situations/S/alert", "", "application/json", 405,
       "Method not allowed"},
      {"POST", "/soap/api/v1/situations/S/alert", "{\"source\":\"web01.lnx\"}", "text/plain", 415,
       "Unsupported content type"},
      {"POST", "/soap/api/v1/situations/S/alert", "{\"source\":", "application/json", 400,
       "Malformed JSON body"},
      {"POST", "/soap/api/v1/situations/S/alert", "{\"sauce\":\"x\"}", "application/json", 400,
       "Unknown member \\\"sauce\\\""},
      {"POST", "/soap/api/v1/situations/S/alert", "{}", "application/json", 400,
       "Invalid or missing source name for QX_Alert."},
      {"POST", "/soap/api/v1/situations/S/acknowledge", "{\"expire\":\"0\"}", "application/json",
       400, "Invalid QX_Alert expire value."},
      {"POST", "/soap/api/v1/situations/S/activate", "{}", "application/json", 400,
       "Invalid or missing object name."},
      {"POST", "/soap/api/v1/situations/S/explode", "{}", "application/json", 404,
       "Unknown situation method"},
  };
  for (const Case& c : cases) {
    HttpReply reply = send(c.method, c.target, "", c.body, c.type);
    std::string what = std::string(c.method) + " " + c.target + " " + c.body;
    EXPECT_EQ(reply.status, c.status) << what << "\n" << reply.body;
    EXPECT_EQ(headerOf(reply, "Content-Type"), "application/problem+json") << what;
    EXPECT_NE(reply.body.find("\"status\":" + std::to_string(c.status)), std::string::npos)
        << what << "\n" << reply.body;
    EXPECT_NE(reply.body.find(c.detail), std::string::npos) << what << "\n" << reply.body;
    std::string id = headerOf(reply, "X-Request-Id");
    EXPECT_NE(reply.body.find("\"requestId\":\"" + id + "\""), std::string::npos) << what;
  }
}

// Validation is switched on in two places, the hub's VALIDATION property and the server's
// ORVANE_VALIDATE, and the server gets an account of its own, GATEWAY, through ORVANE_SQL_USER.
// The users and the property are written before start(), so the server meets them from its first
// request.
TEST_F(JsonFaceTest, BasicCredentialsAreTheHubsUsers) {
  std::string error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "GATEWAY", "gwpass", &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "OPERATOR", "s3cret:pw", &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "VIEWER", "look", &error, HUBADMIN_READ_ONLY), 0)
      << error;
  ASSERT_EQ(HubAdmin_SetProperty(hub_.c_str(), "VALIDATION", "Y", &error), 0) << error;
  ASSERT_TRUE(start({{"ORVANE_VALIDATE", "yes"},
                     {"ORVANE_SQL_USER", "GATEWAY"},
                     {"ORVANE_SQL_PASSWORD", "gwpass"}}))
      << server_.log("err.log");
  const std::string table = "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx&columns=CPU";
  // Returns a complete header line with its CR LF, the form that send() needs for its headers
  // argument.
  auto basic = [](const std::string& credentials) {
    return "Authorization: Basic " + base64(credentials) + "\r\n";
  };
  struct Case {
    const char* what;
    std::string headers;
    int status;
    const char* detail;
  };
  // OPERATOR's password holds a colon, so the credentials have to be split at the first one:
  // "OPERATOR:s3cret:pw" is user OPERATOR with password "s3cret:pw". The long user id has 17
  // characters, one more than the limit of 16. A null detail marks a logon that must succeed.
  const Case cases[] = {
      {"none", "", 401, "Missing Userid or Password for TAV validation."},
      {"wrong password", basic("OPERATOR:wrong"), 401, "TAV logon validation failed."},
      {"unknown user", basic("NOBODY:x"), 401, "TAV logon validation failed."},
      {"not base64", "Authorization: Basic !!!\r\n", 401, "Malformed Basic credentials"},
      {"no colon", basic("OPERATOR"), 401, "Malformed Basic credentials"},
      {"user id too long", basic("ABCDEFGHIJKLMNOPQ:x"), 401, "Userid length exceeds 16"},
      {"another scheme", "Authorization: Bearer abc\r\n", 401, "Unsupported authorization"},
      {"good (password with a colon)", basic("OPERATOR:s3cret:pw"), 200, nullptr},
      {"read-only user reads", basic("VIEWER:look"), 200, nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = get(table, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.body;
    if (c.detail != nullptr) {
      EXPECT_NE(reply.body.find(c.detail), std::string::npos) << c.what << "\n" << reply.body;
      // HTTP asks for a challenge with each 401, and the realm is the alias of the hub, because
      // the users belong to that hub. It is expected for the malformed and unsupported headers
      // too, not just for a wrong password.
      EXPECT_EQ(headerOf(reply, "WWW-Authenticate"), "Basic realm=\"soap\", charset=\"UTF-8\"")
          << c.what;
    } else {
      EXPECT_NE(reply.body.find("\"rows\":[{\"CPU\":-1}"), std::string::npos) << reply.body;
    }
  }
  // A read-only user may not change the hub; a read-write one may.
  const std::string alert = "{\"source\":\"web01.lnx\",\"item\":\"cpu0\"}";
  HttpReply refused = send("POST", "/soap/api/v1/situations/Linux_CPU_Busy_Warn/alert",
                           basic("VIEWER:look"), alert);
  // 403 and not 401: VIEWER's credentials are right, as the read above shows, but the user was
  // added with HUBADMIN_READ_ONLY. The same alert from OPERATOR then succeeds, so the refusal
  // comes from the user and not from the body.
  EXPECT_EQ(refused.status, 403) << refused.body;
  HttpReply done = send("POST", "/soap/api/v1/situations/Linux_CPU_Busy_Warn/alert",
                        basic("OPERATOR:s3cret:pw"), alert);
  EXPECT_EQ(done.status, 200) << done.body;
  // The password reaches neither the trace nor the answer.
  EXPECT_EQ(server_.log("trace.log").find("s3cret"), std::string::npos);
  EXPECT_EQ(done.body.find("s3cret"), std::string::npos);
}

// Follows one alert through its effects: the JSON answer, the row in the status table, the audit
// line and the request counter. At the end the same alert goes through SOAP to compare the
// message.
TEST_P(JsonEnginesTest, AnAlertPostedAsJsonWritesTheStatusRowsAndTheAudit) {
  // The audit file lies in the test's directory, so TearDown removes it along with the rest.
  const std::string audit = dir_ + "/audit.log";
  ASSERT_TRUE(start({{"KSH_AUDIT_FILE", audit}})) << server_.log("err.log");
  HttpReply reply = send("POST", "/soap/api/v1/situations/Linux_Disk_Full/alert",
                         "X-Request-Id: json-alert-1\r\n",
                         "{\"source\":\"web01.lnx\",\"item\":\"/var\",\"data\":{\"Fs_Use.Used_Percent\":"
                         "\"97\"},\"type\":\"pure\"}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The whole body is compared, with its closing line feed, so a new or renamed member has to be
  // entered here too.
  EXPECT_EQ(reply.body,
            "{\"situation\":\"Linux_Disk_Full\",\"method\":\"alert\",\"table\":\"Z9SRV.TSITSTSH\","
            "\"message\":\"alert raised for Linux_Disk_Full on web01.lnx, item /var\",\"done\":true}\n");
  HubAdmin_Result rows;
  std::string error;
  // Looks directly into the hub and not through the server. The answer names TSITSTSH, while this
  // query reads TSITSTSC, so it shows that the alert reached this second table as well.
  ASSERT_EQ(HubAdmin_Query(hub_.c_str(),
                           "SELECT ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Z9SRV.TSITSTSC "
                           "WHERE SITNAME = 'Linux_Disk_Full' AND ATOMIZE = '/var'",
                           &rows, &error),
            0)
      << error;
  // Exactly one row may exist for the situation and item; this also guards the reads of rows[0].
  // The expected cells are the posted source, the "pure" type stored as 1, and Y, the raw value of
  // Open.
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], "web01.lnx");
  EXPECT_EQ(rows.rows[0][2], "1");
  EXPECT_EQ(rows.rows[0][3], "Y");
  // The file is read right after the reply without waiting, so the server must have written the
  // audit line before it answers. The id looked for is the one the client sent in X-Request-Id,
  // which lets a caller find its own request in the audit.
  std::string line = readFile(audit);
  EXPECT_NE(line.find("\"method\":\"QX_Alert\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"request_id\":\"json-alert-1\""), std::string::npos) << line;
  // Counted under the JSON interface.
  HttpReply metrics = get("/metrics");
  // The count of 1 holds because this is the sole alert posted as JSON in this run; the server is
  // started afresh for each test. The SOAP alert follows after the metrics are read.
  EXPECT_NE(metrics.body.find("orvane_requests_total{interface=\"json\",method=\"QX_Alert\","
                              "outcome=\"ok\"} 1"),
            std::string::npos)
      << metrics.body;
  // The SOAP face's answer says the same.
  HttpReply soap = request(server_.port, "POST", "/soap/",
                           envelope("<QX_Alert><name>Linux_Disk_Full</name><source>web01.lnx"
                                    "</source><item>/var</item></QX_Alert>"));
  EXPECT_NE(soap.body.find("<MESSAGE>alert raised for Linux_Disk_Full on web01.lnx, item /var"
                           "</MESSAGE>"),
            std::string::npos)
      << soap.body;
}

// The SOAP and JSON faces give the same rows for the same query.
TEST_P(JsonEnginesTest, BothFacesGiveTheSameRows) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  struct Case {
    const char* soap;   // the QX_Get's elements
    const char* json;   // the same query on the JSON face
    const char* column;
    const char* attribute;
  };
  const Case cases[] = {
      {"<table>OLNX.CPUUSE</table><target>web01.lnx</target><column>CPU</column>"
       "<column>BUSYPCT</column>",
       "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx&columns=CPU,BUSYPCT", "BUSYPCT",
       "Busy_Percent"},
      {"<object>Cpu_Use</object><filter>BUSYPCT;GE;90</filter><column>ORIGINNODE</column>",
       "/soap/api/v1/objects/Cpu_Use?filter=BUSYPCT,GE,90&columns=ORIGINNODE", "ORIGINNODE",
       "System_Name"},
      {"<table>Z9SRV.TSITSTSC</table><column>SITNAME</column><column>DELTASTAT</column>",
       "/soap/api/v1/tables/Z9SRV.TSITSTSC?columns=SITNAME,DELTASTAT", "SITNAME",
       "Situation_Name"},
  };
  for (const Case& c : cases) {
    HttpReply soap = request(server_.port, "POST", "/soap/", envelope(std::string("<QX_Get>") + c.soap + "</QX_Get>"));
    ASSERT_EQ(soap.status, 200) << soap.body;
    std::vector<std::string> soapValues;
    // The part [^>]* lets the element carry XML attributes, and [^<]* takes its text as it stands.
    // Entities aren't decoded, so a new case should pick a column whose values need no escaping in
    // XML or JSON.
    std::regex element(std::string("<") + c.attribute + "[^>]*>([^<]*)</" + c.attribute + ">");
    for (std::sregex_iterator it(soap.body.begin(), soap.body.end(), element), end; it != end; ++it) {
      soapValues.push_back((*it)[1].str());
    }
    HttpReply json = get(c.json);
    ASSERT_EQ(json.status, 200) << json.body;
    std::vector<std::string> jsonValues;
    for (std::string v : valuesOf(json.body, c.column)) {
      // Quotes are taken off texts, while numbers have none: "web01.lnx" in quotes and a bare 95
      // both end up in the form that SOAP writes between its tags.
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      jsonValues.push_back(v);
    }
    // Without this check, two empty lists would be equal and a query that finds nothing would
    // pass.
    EXPECT_FALSE(jsonValues.empty()) << c.json;
    EXPECT_EQ(jsonValues, soapValues) << c.json;
  }
}

// The rows are inserted before the server starts. The recursion runs i from 100 to 499, which
// makes 400 rows for web01.lnx, more than the KSH_MAX_ROWS of 300 set below; the limit of 250 in
// the first request stays under it. One read thus ends by its own limit and the other by the
// server's.
TEST_F(JsonFaceTest, ALargeAnswerStreamsAndALimitEndsIt) {
  // 400 more processor rows of one system.
  sqlite("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
         "INSERT INTO \"OLNX.CPUUSE\" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, "
         "WAITPCT, BUSYPCT) SELECT 'web01.lnx', '1250610083000000', i, 1, 1, 97, 1, 3 FROM n");
  // In chunks of about 1 KiB: still one JSON document.
  ASSERT_TRUE(start({{"KSH_STREAM_KB", "1"}, {"KSH_MAX_ROWS", "300"}})) << server_.log("err.log");
  HttpReply reply = get("/soap/api/v1/objects/Cpu_Use?target=web01.lnx&limit=250");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Chunked transfer is checked first, since the test would otherwise prove nothing about
  // streaming; bodyOf then joins the chunks so that rows and the end of the document can be
  // searched.
  EXPECT_EQ(headerOf(reply, "Transfer-Encoding"), "chunked");
  std::string body = bodyOf(reply);
  EXPECT_EQ(valuesOf(body, "CPU").size(), 250u) << body;
  EXPECT_EQ(body.substr(body.size() - 2), "}\n");
  // The cursor is 250 because 250 rows were given from the start of the result and more remain; a
  // client passes it as after= to go on from there.
  EXPECT_NE(body.find("\"next\":\"250\""), std::string::npos);
  // Past KSH_MAX_ROWS once rows were sent: the rows close and the problem follows them.
  reply = get("/soap/api/v1/objects/Cpu_Use?target=web01.lnx");
  // The status line left before the row limit was met, so it stays 200 and can't report the
  // failure. A client of a large read has to look for the error member after the rows, which
  // carries the 400 that a short answer would have had as its status.
  ASSERT_EQ(reply.status, 200) << reply.body;
  body = bodyOf(reply);
  EXPECT_NE(body.find("],\"error\":{\"type\":\"about:blank\",\"title\":\"Bad Request\",\"status\":400,"
                      "\"detail\":\"Too many rows"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.substr(body.size() - 2), "}\n");
}

// The counterpart of the streamed case: with a cap of two rows the limit is met before anything
// has been sent, so the server can still choose a 400 status and the problem content type. The
// detail names the setting and its value, which tells an operator what to change.
TEST_F(JsonFaceTest, ARowLimitBeforeAnyChunkIsAPlainProblem) {
  ASSERT_TRUE(start({{"KSH_MAX_ROWS", "2"}})) << server_.log("err.log");
  HttpReply reply = get("/soap/api/v1/tables/OLNX.CPUUSE?columns=CPU");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(headerOf(reply, "Content-Type"), "application/problem+json");
  EXPECT_NE(reply.body.find("KSH_MAX_ROWS (2)"), std::string::npos) << reply.body;
}

// The rows `orvane-cli listsit ARGS -n -d '|'` prints for the test's hub, a vector per line.
std::vector<std::vector<std::string>> listsit(const std::string& dir, const std::string& args) {
  // The command runs through a shell, so args must arrive already quoted, as in -t 'Linux OS'. The
  // two directory macros are joined to the neighbouring literals by the compiler and therefore
  // have to be string literals. Error output is dropped to keep it out of the listing.
  std::string command = "ORVANE_BROKER='" + dir + "/broker.txt' ORVANE_MESSAGES='" ORVANE_SOURCE_DIR
                        "/data/messages' '" ORVANE_BINARY_DIR "/orvane-cli' listsit -n -d '|' " +
                        args + " 2>/dev/null";
  std::vector<std::vector<std::string>> rows;
  FILE* out = popen(command.c_str(), "r");
  // A command that can't be started gives no rows, the same as one that prints nothing; a caller
  // should check for an empty list where rows are expected.
  if (out == nullptr) return rows;
  char line[1024];
  // fgets takes at most 1023 characters at a time, so a listing line has to be shorter than that
  // to stay one row.
  while (fgets(line, sizeof line, out) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::vector<std::string> cells;
    size_t at = 0;
    // Cuts at each bar; the text after the last bar is added behind the loop. Padding is then
    // removed from the end of each cell, so "Linux OS  |Linux_Disk_Full" gives the cells "Linux
    // OS" and "Linux_Disk_Full". A line without a bar is a row of one cell.
    for (size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1) {
      cells.push_back(text.substr(at, bar - at));
    }
    cells.push_back(text.substr(at));
    for (std::string& c : cells) {
      while (!c.empty() && c.back() == ' ') c.pop_back();
    }
    rows.push_back(cells);
  }
  pclose(out);
  return rows;
}

// The situations listings give what the listing command gives, with the status.
TEST_F(JsonFaceTest, SituationListingsAgreeWithTheListingCommand) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  struct Case {
    const char* query;
    const char* args;
  };
  // The same type is written twice, percent-encoded for the URL and quoted for the shell. The
  // empty pair compares the full listing.
  const Case cases[] = {{"", ""}, {"?type=Linux%20OS", "-t 'Linux OS'"}};
  for (const Case& c : cases) {
    HttpReply reply = get(std::string("/soap/api/v1/situations") + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::vector<std::string>> expected = listsit(dir_, c.args);
    ASSERT_FALSE(expected.empty()) << c.args;
    std::vector<std::vector<std::string>> got;
    std::regex situation("\\{\"name\":\"([^\"]*)\",\"type\":\"([^\"]*)\"");
    for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), situation), end; it != end; ++it) {
      // The groups are swapped because the command prints the type before the name, while the JSON
      // object has the name first.
      got.push_back({(*it)[2].str(), (*it)[1].str()});
    }
    EXPECT_EQ(got, expected) << c.query << "\n" << reply.body;
  }
  // Every situation carries its current status per system.
  HttpReply all = get("/soap/api/v1/situations");
  EXPECT_NE(all.body.find("{\"name\":\"Linux_CPU_Busy_Crit\",\"type\":\"Linux OS\",\"affinities\":"
                          "\"1000000000000000000000000000000000000000000\",\"systems\":[{\"system\":"
                          "\"orvhub.lnx\",\"item\":\"\",\"status\":\"Closed\",\"statusCode\":\"N\","
                          "\"time\":\"2025-06-10T08:10:00.000Z\"}"),
            std::string::npos)
      << all.body;

  // One system: its distributed situations with their status on its monitoring server.
  HttpReply system = get("/soap/api/v1/situations?system=web01.lnx");
  ASSERT_EQ(system.status, 200) << system.body;
  EXPECT_NE(system.body.find("\"system\":\"web01.lnx\",\"server\":\"RELAY_EAST\",\"type\":\"Linux OS\""),
            std::string::npos) << system.body;
  std::vector<std::vector<std::string>> expected = listsit(dir_, "-m web01.lnx");
  std::vector<std::vector<std::string>> got;
  // Group 2 is the status as written, null or a quoted text, and group 3 is the text without its
  // quotes, which is empty for null.
  std::regex entry("\\{\"name\":\"([^\"]*)\",\"status\":(null|\"([^\"]*)\")");
  for (std::sregex_iterator it(system.body.begin(), system.body.end(), entry), end; it != end; ++it) {
    // The answer gives the type once, outside the entries, whereas the command repeats it in each
    // line, so it is filled in here. A null status corresponds to the words "No status" in the
    // listing.
    got.push_back({"Linux OS", (*it)[1].str(), (*it)[2].str() == "null" ? "No status" : (*it)[3].str()});
  }
  EXPECT_EQ(got, expected) << system.body;

  struct Refusal {
    const char* query;
    int status;
    const char* detail;
  };
  // An unknown type or system is 404, as the thing asked for doesn't exist; a query that
  // contradicts itself or holds an unknown item is 400.
  const Refusal refusals[] = {
      {"?type=No%20Such%20Agent", 404, "Unknown agent type"},
      {"?system=no.such.system", 404, "Unknown managed system."},
      {"?system=web01.lnx&type=Linux%20OS", 400, "Give type= or system=, not both."},
      {"?colour=red", 400, "Unknown query item \\\"colour\\\""},
  };
  for (const Refusal& r : refusals) {
    HttpReply reply = get(std::string("/soap/api/v1/situations") + r.query);
    EXPECT_EQ(reply.status, r.status) << r.query << "\n" << reply.body;
    EXPECT_NE(reply.body.find(r.detail), std::string::npos) << r.query << "\n" << reply.body;
  }
}

// Checks one event in detail and then the number of events and managed objects against SOAP. The
// counts are taken on both faces of the same unchanged hub, so they need no fixed figures.
TEST_F(JsonFaceTest, EventsNameTheirManagedObjects) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  HttpReply reply = get("/soap/api/v1/events");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("{\"situation\":\"Linux_CPU_Busy_Crit\",\"origin\":\"web01.lnx\","
                            "\"node\":\"RELAY_EAST\",\"item\":\"\",\"status\":\"Open\",\"statusCode\":\"Y\","
                            "\"localTime\":\"2025-06-10T08:25:00.000Z\",\"globalTime\":"
                            "\"2025-06-10T08:25:00.000Z\",\"managedObjects\":[{\"name\":"),
            std::string::npos)
      << reply.body;
  // Closed events are left out, as the events action leaves them out.
  EXPECT_EQ(reply.body.find("\"statusCode\":\"N\""), std::string::npos) << reply.body;
  // The same events as the SOAP face's events action.
  HttpReply soap = request(server_.port, "POST", "/soap/",
                           envelope("<QX_Get><table>Z9SRV.TSITSTSC</table><action>events</action>"
                                    "</QX_Get>"));
  ASSERT_EQ(soap.status, 200) << soap.body;
  // Each text counted occurs once per item: the opening of an event object against the Situation
  // element, and below it the state member of a managed object against the MO element. The blank
  // after the element name keeps longer names that begin alike out of the count.
  EXPECT_EQ(count(reply.body, "{\"situation\":"), count(soap.body, "<Situation "))
      << reply.body << "\n" << soap.body;
  EXPECT_EQ(count(reply.body, "\"state\":"), count(soap.body, "<MO ")) << soap.body;
}

// A client of the status stream: one connection kept open, read as the events come.
class StreamClient {
 public:
  // The descriptor is -1 until open() has made a socket, so a client that was never opened closes
  // nothing. Leaving the scope of the test ends the connection.
  ~StreamClient() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends the request and returns without reading; the reply, headers included, is collected by
  // waitFor(). There is no Connection: close here because the stream is meant to stay open. Call
  // it once per object, since the destructor closes just the descriptor held last.
  bool open(int port, const std::string& target, const std::string& headers = "") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    // MSG_NOSIGNAL turns a connection that the server has closed into a false result; without it
    // SIGPIPE would end the whole test program. Outside the fixture, send is the socket function
    // and not JsonFixture::send.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `needle` has arrived or `limit` passed; true when it arrived.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Text is kept across calls, so a needle that came with an earlier read is found at once.
    // Waiting for the same text twice therefore doesn't prove that it arrived twice; the tests use
    // count() for that.
    while (got_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p = {fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the time limit is looked at again even when no data
      // comes. A closed or failed connection ends the loop early, and the last search decides on
      // what was received until then.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_.find(needle) != std::string::npos;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

TEST_P(JsonEnginesTest, TheStreamSendsEachStatusChangeOnceAndResumes) {
  // The server looks for new status rows every 100 ms here, which keeps the waits short.
  ASSERT_TRUE(start({{"KSH_STREAM_POLL_MS", "100"}})) << server_.log("err.log");
  StreamClient all, filtered;
  ASSERT_TRUE(all.open(server_.port, "/soap/api/v1/stream"));
  ASSERT_TRUE(filtered.open(server_.port, "/soap/api/v1/stream?system=db02.lnx"));
  // Both clients wait for the opening retry line before anything is changed, so that the streams
  // are known to be running and the alert below falls within them.
  ASSERT_TRUE(all.waitFor("retry: 2000\n\n")) << all.got();
  EXPECT_NE(all.got().find("Content-Type: text/event-stream"), std::string::npos) << all.got();
  ASSERT_TRUE(filtered.waitFor("retry: 2000\n\n"));
  // An alert posted through the SOAP face.
  HttpReply soap = request(server_.port, "POST", "/soap/",
                           envelope("<QX_Alert><name>Linux_CPU_Busy_Warn</name><source>web01.lnx"
                                    "</source><item>cpu7</item><userid>OPERATOR</userid>"
                                    "</QX_Alert>"));
  ASSERT_EQ(soap.status, 200) << soap.body;
  ASSERT_TRUE(all.waitFor("\"item\":\"cpu7\"")) << all.got();
  std::smatch m;
  // The pattern fixes the form of an event: id, event and data lines and then an empty line.
  // Because [^\n]* can't cross a line end, the id captured belongs to the very event that mentions
  // cpu7.
  ASSERT_TRUE(std::regex_search(all.got(), m, std::regex("id: ([0-9]+)\nevent: status\ndata: (\\{[^\n]*\"cpu7\"[^\n]*\\})\n\n")))
      << all.got();
  // Id and data are copied now, since the match points into the client's buffer, and later waits
  // append to it and may move it.
  const std::string id = m[1].str();
  const std::string data = m[2].str();
  EXPECT_NE(data.find("\"situation\":\"Linux_CPU_Busy_Warn\",\"system\":\"web01.lnx\""), std::string::npos) << data;
  EXPECT_NE(data.find("\"status\":\"Open\",\"statusCode\":\"Y\""), std::string::npos) << data;
  EXPECT_NE(data.find("\"user\":\"OPERATOR\""), std::string::npos) << data;
  EXPECT_TRUE(std::regex_search(data, std::regex("\"time\":\"\\d{4}-\\d\\d-\\d\\dT")));
  // A change written by another process on the same hub file appears too.
  HubAdmin_Result rows;
  std::string error;
  // Written straight into the hub, past the server, so the event can reach the streams only if the
  // server reads the table itself. The row is for db02.lnx, the system the second client filters
  // on, and the USR= part of RESULTS is what comes back as the user.
  ASSERT_EQ(HubAdmin_Query(hub_.c_str(),
                           "INSERT INTO Z9SRV.TSITSTSH (SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT, "
                           "RESULTS, LCLTMSTMP) VALUES ('Linux_CPU_Busy_Crit', 'db02.lnx', 'cpu8', "
                           "'X', 'USR=elsewhere;~', '1250610083000000')",
                           &rows, &error), 0) << error;
  ASSERT_TRUE(all.waitFor("\"item\":\"cpu8\"")) << all.got();
  ASSERT_TRUE(filtered.waitFor("\"item\":\"cpu8\"")) << filtered.got();
  // This follows the arrival of cpu8 on purpose: cpu7 was raised earlier and would have come
  // first, so its absence now shows the filter and not mere delay.
  EXPECT_EQ(filtered.got().find("cpu7"), std::string::npos) << filtered.got();  // another system
  EXPECT_NE(all.got().find("\"user\":\"elsewhere\""), std::string::npos);
  // By now the server has passed over the first change again while finding the second, so a change
  // reported twice would show in these counts.
  EXPECT_EQ(count(all.got(), "\"item\":\"cpu7\""), 1);
  EXPECT_EQ(count(all.got(), "\"item\":\"cpu8\""), 1);

  // Resumed after the first of them: the second comes, the first does not come again.
  StreamClient resumed;
  // Last-Event-ID is the header that a browser's EventSource sends when it reconnects. It names
  // the last event already seen, so the stream has to go on with the one after it.
  ASSERT_TRUE(resumed.open(server_.port, "/soap/api/v1/stream", "Last-Event-ID: " + id + "\r\n"));
  ASSERT_TRUE(resumed.waitFor("\"item\":\"cpu8\"")) << resumed.got();
  EXPECT_EQ(resumed.got().find("cpu7"), std::string::npos) << resumed.got();
  // The two changes are neighbours in the stream, so the second carries the first id plus one.
  EXPECT_NE(resumed.got().find("id: " + std::to_string(std::stoull(id) + 1) + "\n"),
            std::string::npos) << resumed.got();
  // Refusals before the stream starts are problem documents.
  HttpReply bad = get("/soap/api/v1/stream?lastEventId=x");
  // A refusal ends with its own status instead of an open stream, so the ordinary get() can read
  // it to its end. The lastEventId query item is subject to the same check as the header.
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find("Invalid Last-Event-ID"), std::string::npos) << bad.body;
  bad = get("/soap/api/v1/stream?colour=red");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The gateway stops in order with streams open.
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

TEST_P(JsonEnginesTest, OpenSituationsAreMetrics) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  HttpReply reply = get("/soap/api/v1/metrics");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // This is the content type of the Prometheus text format, which scrapers use to choose their
  // parser.
  EXPECT_EQ(headerOf(reply, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(reply.body.find("# TYPE orvane_situation_open gauge\n"), std::string::npos);
  // Open (Y) and Reopened (E) count; Closed, Acknowledged, Stopped and Problem do not.
  EXPECT_NE(reply.body.find("orvane_situation_open{situation=\"Linux_CPU_Busy_Crit\",system=\"web01.lnx\","
                            "severity=\"critical\"} 1\n"),
            std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("orvane_situation_open{situation=\"Win_CPU_Busy_Crit\",system=\"win01.win\""),
            std::string::npos) << reply.body;
  // These two checks look for absence in the whole text: db02.lnx must not occur with any
  // situation, so sample data that opens one there would break the test.
  EXPECT_EQ(reply.body.find("system=\"db02.lnx\""), std::string::npos) << reply.body;        // X
  EXPECT_EQ(reply.body.find("Web_Response_Slow"), std::string::npos) << reply.body;          // A
  for (const std::string& line : {std::string("# HELP"), std::string("# TYPE"), std::string("orvane_situation_open{")}) {
    EXPECT_NE(reply.body.find(line), std::string::npos);
  }
  // Every line is a comment or a sample of the one gauge.
  std::regex sample("orvane_situation_open\\{situation=\"[^\"]*\",system=\"[^\"]*\",severity=\"[^\"]*\"\\} 1");
  size_t at = 0;
  // Walks the text by line feeds, with at on the start of the current line. regex_match must cover
  // the line completely, and rfind with position 0 is a test for a line that begins with "# ".
  for (size_t end; (end = reply.body.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = reply.body.substr(at, end - at);
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || std::regex_match(line, sample)) << line;
  }
}

// The first client waits for its opening line so that its place is taken before the second request
// goes out. It stays in scope, and so connected, until the end of the test; the refusal is 503, a
// state that can pass, and names the setting.
TEST_F(JsonFaceTest, StreamsBeyondKshMaxStreamsAreRefused) {
  ASSERT_TRUE(start({{"KSH_MAX_STREAMS", "1"}})) << server_.log("err.log");
  StreamClient first;
  ASSERT_TRUE(first.open(server_.port, "/soap/api/v1/stream"));
  ASSERT_TRUE(first.waitFor("retry: 2000"));
  HttpReply second = get("/soap/api/v1/stream");
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_NE(second.body.find("KSH_MAX_STREAMS"), std::string::npos) << second.body;
}

}  // namespace
