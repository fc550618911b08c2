// The JSON face's requests read into the descriptor: the routes of the paths, the query items
// of a read as the SOAP grammar's elements, HTTP Basic credentials, the body of a situation
// method (and the bodies its strict parser refuses), and the same descriptor the SOAP grammar
// fills for the same status method.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kshxmlxp.h"
#include "protocol/kshjsonreq.h"
#include "protocol/kshprs.h"
#include "tests/support/memory_exchange.h"

namespace {

// An exchange with request headers of the test's choosing.
class HeaderExchange : public testsupport::MemoryExchange {
 public:
  explicit HeaderExchange(std::string authorization = "")
      : MemoryExchange("GET", "", "/soap/api/v1/tables/T"), authorization_(std::move(authorization)) {}
  const char* getHeaderField(const char* name) override {
    if (strcmp(name, "Authorization") == 0 && !authorization_.empty()) return authorization_.c_str();
    return nullptr;
  }

 private:
  std::string authorization_;
};

std::string text(const char* value) { return value != nullptr ? value : "(null)"; }

TEST(JsonRoute, PathsNameTheirResources) {
  struct Case {
    const char* path;
    bool underService;
    WSQL_JsonRoute route;
    const char* name;
    const char* method;
  };
  const Case cases[] = {
      {"/api/v1/", false, JSON_ROUTE_HUBS, "", ""},
      {"/api/v1", false, JSON_ROUTE_HUBS, "", ""},
      {"/api/v1/openapi.json", false, JSON_ROUTE_OPENAPI, "", ""},
      {"/api/v1/tables/X", false, JSON_ROUTE_UNKNOWN, "", ""},
      {"/soap/api/v1/tables/OLNX.CPUUSE", true, JSON_ROUTE_TABLE, "OLNX.CPUUSE", ""},
      {"/soap/api/v1/objects/Cpu_Use", true, JSON_ROUTE_OBJECT, "Cpu_Use", ""},
      {"/soap/api/v1/tables/", true, JSON_ROUTE_UNKNOWN, "", ""},
      {"/soap/api/v1/tables/A/B", true, JSON_ROUTE_UNKNOWN, "", ""},
      {"/soap/api/v1/situations", true, JSON_ROUTE_SITUATIONS, "", ""},
      {"/soap/api/v1/situations/Disk_Full/alert", true, JSON_ROUTE_STATUS_METHOD, "Disk_Full", "alert"},
      {"/soap/api/v1/situations/alert", true, JSON_ROUTE_UNKNOWN, "", ""},
      {"/soap/api/v1/situations//alert", true, JSON_ROUTE_UNKNOWN, "", ""},
      {"/soap/api/v1/events", true, JSON_ROUTE_EVENTS, "", ""},
      {"/soap/api/v1/stream", true, JSON_ROUTE_STREAM, "", ""},
      {"/soap/api/v1/metrics", true, JSON_ROUTE_METRICS, "", ""},
      {"/soap/api/v1/openapi.json", true, JSON_ROUTE_OPENAPI, "", ""},
      {"/soap/api/v2/tables/T", true, JSON_ROUTE_UNKNOWN, "", ""},
      {"/soap/", true, JSON_ROUTE_UNKNOWN, "", ""},
  };
  for (const Case& c : cases) {
    std::string name, method;
    EXPECT_EQ(WSQL_JsonRouteOf(c.path, c.underService, &name, &method), c.route) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(method, c.method) << c.path;
  }
}

TEST(JsonRequest, ATableReadIsTheQxGetItsItemsName) {
  testsupport::MemoryExchange x("GET");
  WSQL_JsonRequest r;
  ASSERT_EQ(r.readTableQuery(&x, "OLNX.CPUUSE", false,
                             "columns=CPU,BUSYPCT&columns=USERPCT&filter=BUSYPCT,GE,90"
                             "&filter=ORIGINNODE,LIKE,web%25,01&target=web01.lnx&history=yes"
                             "&limit=5&after=10&raw=yes"),
            0)
      << x.message();
  const WSQL_Request_t* d = r.descriptor();
  EXPECT_EQ(WSQL_RequestMethod(d), METHOD_GET);
  EXPECT_NE(d->methods & METHOD_ACTION_START, 0u);
  EXPECT_NE(d->reqType & REQTYPE_METHOD_SEEN, 0u);
  EXPECT_STREQ(r.action(), "start");
  EXPECT_STREQ(d->table, "OLNX.CPUUSE");
  EXPECT_EQ(d->elements & ELEMENT_OBJECT, 0u);
  ASSERT_EQ(d->columnCount, 3u);
  EXPECT_STREQ(d->columns[0], "CPU");
  EXPECT_STREQ(d->columns[2], "USERPCT");
  ASSERT_EQ(d->filterCount, 2);
  EXPECT_STREQ(d->filters[0].name, "BUSYPCT");
  EXPECT_STREQ(d->filters[0].oper, "GE");
  EXPECT_STREQ(d->filters[0].value, "90");
  EXPECT_STREQ(d->filters[1].value, "web%,01");  // the value is the rest, commas included
  EXPECT_STREQ(d->target, "web01.lnx");
  ASSERT_EQ(d->parmaCount, 1);
  EXPECT_STREQ(d->parma[0].name, "NODELIST");
  EXPECT_STREQ(d->parma[0].value, "web01.lnx");
  EXPECT_EQ(d->history, 1);
  EXPECT_EQ(r.limit(), 5);
  EXPECT_EQ(r.after(), 10u);
  EXPECT_TRUE(r.rawValues());
}

TEST(JsonRequest, BadItemsAreRefusedNamingThem) {
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"colour=red", "Unknown query item \"colour\""},
      {"filter=CPU", "Malformed filter"},
      {"filter=CPU,EQ", "Malformed filter"},
      {"filter=,EQ,1", "Malformed filter"},
      {"limit=0", "Invalid limit"},
      {"limit=100001", "Invalid limit"},
      {"limit=1x", "Invalid limit"},
      {"after=-1", "Invalid after"},
      {"history=maybe", "Invalid history"},
      {"raw=2", "Invalid raw"},
      {"target=", "Invalid target"},
      {"target=a&target=b", "Give target= once."},
      {"filter=TIMESTAMP,EQ,$mm$", "Invalid afilter date/time stamp variable."},
  };
  for (const Case& c : cases) {
    testsupport::MemoryExchange x("GET");
    WSQL_JsonRequest r;
    EXPECT_EQ(r.readTableQuery(&x, "T", false, c.query), 400) << c.query;
    EXPECT_NE(x.message().find(c.message), std::string::npos) << c.query << ": " << x.message();
    EXPECT_TRUE(x.isClientError()) << c.query;
  }
  // 21 filters, and more than 64 items.
  std::string filters, items;
  for (int i = 0; i < 21; i++) filters += "&filter=CPU,EQ," + std::to_string(i);
  for (int i = 0; i < 65; i++) items += "&raw=no";
  for (const std::string& query : {filters.substr(1), items.substr(1)}) {
    testsupport::MemoryExchange x("GET");
    WSQL_JsonRequest r;
    EXPECT_EQ(r.readTableQuery(&x, "T", false, query.c_str()), 400);
    EXPECT_TRUE(x.message().find("Too many") == 0) << x.message();
  }
}

TEST(JsonRequest, BasicCredentialsFillUseridAndPassword) {
  struct Case {
    const char* header;   // Authorization
    int rc;
    const char* user;
    const char* password;
    const char* message;
  };
  const Case cases[] = {
      {"", 0, "", "", ""},
      {"Basic T1BFUkFUT1I6czNjcmV0OnB3", 0, "OPERATOR", "s3cret:pw", ""},  // OPERATOR:s3cret:pw
      {"basic  T1BFUkFUT1I6eA== ", 0, "OPERATOR", "x", ""},                // OPERATOR:x
      {"Basic T1BFUkFUT1I=", 400, "", "", "Malformed Basic credentials"},   // no colon
      {"Basic ***", 400, "", "", "Malformed Basic credentials"},
      {"Bearer abc", 400, "", "", "Unsupported authorization"},
      // ABCDEFGHIJKLMNOPQ:x, a user id of 17 characters
      {"Basic QUJDREVGR0hJSktMTU5PUFE6eA==", 400, "", "", "Userid length exceeds 16 characters."},
      // A:aaaaaaaaaaaaaaaaa, a password of 17 characters
      {"Basic QTphYWFhYWFhYWFhYWFhYWFhYQ==", 400, "", "", "Password length exceeds 16 characters."},
  };
  for (const Case& c : cases) {
    HeaderExchange x(c.header);
    WSQL_JsonRequest r;
    EXPECT_EQ(r.readCredentials(&x), c.rc) << c.header;
    char field[WSQL_ID_FIELD_LENGTH + 1];
    EXPECT_STREQ(WSQL_GetIdField(r.descriptor()->userid, field), c.user) << c.header;
    EXPECT_STREQ(WSQL_GetIdField(r.descriptor()->password, field), c.password) << c.header;
    EXPECT_EQ(r.hasCredentials(), c.rc == 0 && *c.user != '\0') << c.header;
    if (c.rc != 0) {
      EXPECT_NE(x.message().find(c.message), std::string::npos) << c.header << ": " << x.message();
      EXPECT_EQ(x.getErrorHttpStatus(), HTTP_STATUS_UNAUTHORIZED) << c.header;
      EXPECT_EQ(x.message().find("s3cret"), std::string::npos);
    }
  }
}

TEST(JsonRequest, BodiesTheStrictParserRefuses) {
  const char* const bodies[] = {
      "{",
      "[]",
      "\"alert\"",
      "{\"source\":}",
      "{\"source\":\"x\",}",
      "{\"source\" \"x\"}",
      "{\"source\":\"x\"} trailing",
      "{\"source\":\"a\\u0000b\"}",
      "{\"source\":\"\\ud800\"}",
      "{\"source\":\"\\udc00x\"}",
      "{\"source\":\"tab\there\"}",
      "{\"source\":\"\\q\"}",
      "{\"source\":\"\xff\"}",
      "{\"source\":01}",
      "{\"source\":1.}",
      "{\"source\":[1]}",
      "{\"data\":{\"a\":{\"b\":\"c\"}}}",
      "{\"source\":\"x\"",
  };
  for (const char* body : bodies) {
    testsupport::MemoryExchange x;
    WSQL_JsonRequest r;
    EXPECT_EQ(r.readStatusMethod(&x, "S", "alert", body, strlen(body)), 400) << body;
    EXPECT_EQ(x.message().rfind("Malformed JSON body: ", 0), 0u) << body << ": " << x.message();
  }
  struct Refusal {
    const char* body;
    const char* message;
  };
  const Refusal refusals[] = {
      {"{\"sauce\":\"x\"}", "Unknown member \"sauce\""},
      {"{\"item\":{\"a\":\"b\"}}", "Member \"item\" must be a text."},
  };
  for (const Refusal& c : refusals) {
    testsupport::MemoryExchange x;
    WSQL_JsonRequest r;
    EXPECT_EQ(r.readStatusMethod(&x, "S", "alert", c.body, strlen(c.body)), 400) << c.body;
    EXPECT_NE(x.message().find(c.message), std::string::npos) << x.message();
  }
  testsupport::MemoryExchange x;
  WSQL_JsonRequest r;
  EXPECT_EQ(r.readStatusMethod(&x, "S", "explode", "{}", 2), 400);
  EXPECT_EQ(x.getErrorHttpStatus(), HTTP_STATUS_NOT_FOUND);
}

// The descriptor's columns and values as "COLUMN=value" in order, and the alert attributes.
std::vector<std::string> pairs(const WSQL_Request_t* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->valueCount; i++) out.push_back(text(d->columns[i]) + "=" + text(d->values[i]));
  for (int i = 0; i < d->alertAttrCount; i++) {
    out.push_back("attr " + text(d->alertAttrs[i].name) + text(d->alertAttrs[i].oper) +
                  text(d->alertAttrs[i].value));
  }
  return out;
}

// The same status method through the SOAP grammar and through the JSON body: the same record.
TEST(JsonRequest, AStatusMethodIsTheDescriptorTheSoapGrammarFills) {
  struct Case {
    const char* method;   // path segment
    const char* element;  // the SOAP method element
    const char* json;
    const char* soap;     // the elements inside the method
  };
  const Case cases[] = {
      {"alert", "QX_Alert",
       "{\"source\":\"web01.lnx\",\"item\":\"/var\",\"data\":\"free text\",\"type\":\"pure\"}",
       "<source>web01.lnx</source><item>/var</item><data>free text</data><type>pure</type>"},
      {"alert", "QX_Alert",
       "{\"source\":\"web01.lnx\",\"data\":{\"Fs_Use.Used_Percent\":\"97\",\"Fs_Use.Mount_Dir\":\"/var\"}}",
       "<source>web01.lnx</source><data><Fs_Use.Used_Percent>97</Fs_Use.Used_Percent>"
       "<Fs_Use.Mount_Dir>/var</Fs_Use.Mount_Dir></data>"},
      {"acknowledge", "QX_Acknowledge", "{\"source\":\"web01.lnx\",\"item\":\"cpu0\",\"expire\":\"30\"}",
       "<source>web01.lnx</source><item>cpu0</item><expire>30</expire>"},
      {"reset", "QX_Reset", "{\"source\":\"web01.lnx\",\"type\":\"pure\"}",
       "<source>web01.lnx</source><type>pure</type>"},
      {"activate", "QX_Activate", "{\"source\":\"web01.lnx\",\"type\":\"policy\"}",
       "<source>web01.lnx</source><type>policy</type>"},
      {"deactivate", "QX_Deactivate", "{\"source\":\"web01.lnx\",\"type\":\"situation\"}",
       "<source>web01.lnx</source><type>situation</type>"},
  };
  for (const Case& c : cases) {
    testsupport::MemoryExchange jx;
    WSQL_JsonRequest json;
    ASSERT_EQ(json.readStatusMethod(&jx, "Disk_Full", c.method, c.json, strlen(c.json)), 0)
        << c.json << ": " << jx.message();
    testsupport::MemoryExchange sx;
    WSQL_Request_t soap{};
    const char* action = nullptr;
    KSH_XML document;
    std::string body = std::string("<") + c.element + "><name>Disk_Full</name>" + c.soap + "</" +
                       c.element + ">";
    ASSERT_EQ(WSQL_ParseSoapRequest(&sx, nullptr, body.c_str(), nullptr, &soap, &action, &document), 0)
        << body << ": " << sx.message();
    const WSQL_Request_t* j = json.descriptor();
    EXPECT_EQ(j->methods, soap.methods) << c.json;
    EXPECT_EQ(j->elements, soap.elements) << c.json;
    EXPECT_EQ(j->reqType, soap.reqType) << c.json;
    EXPECT_EQ(pairs(j), pairs(&soap)) << c.json;
    EXPECT_EQ(text(j->sitName), text(soap.sitName)) << c.json;
    EXPECT_EQ(text(j->expire), text(soap.expire)) << c.json;
    EXPECT_STREQ(json.action(), action) << c.json;
  }
}

}  // namespace
