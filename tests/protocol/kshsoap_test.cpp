// Tests of the SOAP method grammar: the method table and its search, the method element's
// attributes, every known element, the descriptor's limits (one under, at and one over),
// malformed and hostile bodies, the recovery frame and the password's absence from the trace.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"
#include "tests/support/env_guard.h"
#include "tests/support/checked_exchange.h"

namespace {

// An exchange that keeps what is written to it; its path can be made to fault.
class GrammarExchange : public testsupport::CheckedExchange {
 public:
  GrammarExchange() : testsupport::CheckedExchange("POST", "", "/grammar/soap") {}
  // The flag is looked at on each call, so a test can set it after the exchange is built. The
  // exception then starts inside the grammar, at the moment it asks for the path, which is how the
  // recovery frame gets exercised.
  const char* getPathInfo() override {
    if (faultOnPath) throw std::bad_alloc();
    return testsupport::MemoryExchange::getPathInfo();
  }

  bool faultOnPath = false;
};

// One run of the grammar; the document outlives the descriptor that points into it.
struct Parsed {
  // Keep this member ahead of the descriptor: members are destroyed in reverse order, so the
  // document goes last.
  KSH_XML doc;
  GrammarExchange x;
  // Starting from zeros gives null pointers and zero counts, and the tests read those as "the
  // grammar stored nothing".
  WSQL_Request_t d{};
  const char* action = nullptr;
  // The tests expect no run to return -1, so a result that was never filled in cannot pass for a
  // success.
  int rc = -1;

  // A std::string must not be built from a null pointer, so a run without an error yields an empty
  // text.
  std::string error() const { return x.getErrorMessage() ? x.getErrorMessage() : ""; }
  std::string detail() const { return x.getErrorDetail() ? x.getErrorDetail() : ""; }
  std::vector<std::string> columns() const {
    return std::vector<std::string>(d.columns, d.columns + d.columnCount);
  }
  std::vector<std::string> values() const {
    return std::vector<std::string>(d.values, d.values + d.valueCount);
  }
  // Joins the three parts into one text for comparing. A null part is written as (null), which
  // keeps a missing operator apart from an empty one: a QX_WTO part reads as data|(null)|disk
  // full.
  std::string filter(int i) const {
    const WSQL_Filter_t& f = d.filters[i];
    return std::string(f.name ? f.name : "(null)") + "|" + (f.oper ? f.oper : "(null)") + "|" +
           (f.value ? f.value : "(null)");
  }
};

// Callers pass temporary bodies and read the descriptor after those are gone, so the texts it
// points to have to live in the document. The result is held on the heap so that handing it back
// does not move the document or the descriptor.
std::unique_ptr<Parsed> parse(const std::string& body, bool faultOnPath = false) {
  auto r = std::make_unique<Parsed>();
  r->x.faultOnPath = faultOnPath;
  // The length comes from the string object and not from a search for the terminator, so a body
  // with a zero byte in it is passed whole.
  unsigned long length = body.size();
  r->rc = WSQL_ParseSoapRequest(&r->x, nullptr, body.c_str(), &length, &r->d, &r->action, &r->doc);
  return r;
}

const char kEnvelopeOpen[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body>";
const char kEnvelopeClose[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A SOAP body calling `method` with `inner` inside.
std::string soap(const std::string& method, const std::string& inner,
                 const std::string& attributes = "") {
  // Attributes are put straight behind the method's name, so the caller supplies the leading
  // blank, as in " handle=\"7\"". The same name, prefix included, closes the element.
  return kEnvelopeOpen + ("<" + method + attributes + ">" + inner + "</" + method + ">") +
         kEnvelopeClose;
}

// The piece receives its index, so a caller can make distinct entries such as P0;v, P1;v and P2;v,
// or ignore it to get copies.
std::string repeat(int n, const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece(i);
  return out;
}

// The name is used for both tags and the value is not escaped. An element with attributes must
// therefore be written out by hand, and a value may carry markup on purpose.
std::string elem(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// ------------------------------------------------------------------ method table and search

TEST(SoapGrammarMethod, EveryMethodOfTheTableSetsItsBitAndDefaultAction) {
  struct Case {
    const char* element;
    const char* action;
    uint32_t methods;
  } cases[] = {
      {"QX_EMail", "start", METHOD_EMAIL},
      {"QX_Email", "start", METHOD_EMAIL},
      {"QX_Export", "start", METHOD_EXPORT},
      {"QX_Redirect", "start", METHOD_REDIRECT},
      {"QX_Execute", "start", METHOD_EXECUTE},
      {"QX_Get", "start", METHOD_GET | METHOD_ACTION_START},  // no "action": start is added
      {"QX_Alert", "insert", METHOD_ALERT},
      {"QX_Acknowledge", "insert", METHOD_ACKNOWLEDGE},
      {"QX_Reset", "insert", METHOD_RESET},
      {"QX_Resurface", "insert", METHOD_RESURFACE},
      {"QX_SQL", "sql", METHOD_SQL},
      {"QX_WTO", "start", METHOD_WTO},
      {"QX_Activate", "insert", METHOD_ACTIVATE},
      {"QX_Deactivate", "insert", METHOD_DEACTIVATE},
      {"QX_Thresholds", "start", METHOD_THRESHOLDS},
      {"QX_Login", "login", METHOD_LOGIN},
      {"QX_Action", "", METHOD_ACTION},
  };
  for (const Case& c : cases) {
    auto r = parse(soap(c.element, ""));
    EXPECT_EQ(r->rc, 0) << c.element;
    // The whole word is compared and not just one bit, so a method that sets an extra bit fails.
    // QX_Get is the one method here that gains a start bit without an action element.
    EXPECT_EQ(r->d.methods, c.methods) << c.element;
    EXPECT_EQ(r->d.reqType, REQTYPE_METHOD_SEEN) << c.element;
    ASSERT_NE(r->action, nullptr) << c.element;
    EXPECT_STREQ(r->action, c.action) << c.element;
    EXPECT_FALSE(r->x.isRequestErrorSet()) << c.element;
  }
}

// An unknown method is no error for the grammar: it returns 0, leaves the method bits at zero and
// does not touch the action pointer. The caller has to look at the bits to learn that no method
// was found.
TEST(SoapGrammarMethod, NamesAreComparedAsWrittenPrefixesIncluded) {
  const char* unknown[] = {"QX_get", "QX_GET", "ns:QX_Get", "QX_Gets", "Get", "qx_alert"};
  for (const char* name : unknown) {
    auto r = parse(soap(name, elem("table", "T")));
    EXPECT_EQ(r->rc, 0) << name;
    EXPECT_EQ(r->d.methods, 0u) << name;
    EXPECT_EQ(r->d.reqType, 0u) << name;
    EXPECT_EQ(r->action, nullptr) << name;
    EXPECT_STREQ(r->d.table, "T") << name;  // the elements are still read
  }
}

// From the envelope's body, or from the document element when there is no envelope, the search
// steps to the first child until a name matches. In w1, w2, QX_Reset it arrives at the method.
// With an empty element placed before QX_Reset it goes into that one and ends there. A header
// ahead of the body does not matter in a recognised envelope, since the body is looked up by name.
TEST(SoapGrammarMethod, SearchFollowsTheChainOfFirstChildren) {
  struct Case {
    const char* what;
    std::string body;
    int rc;
    uint32_t methods;
    std::string error;
  } cases[] = {
      {"method as the document element", "<QX_Reset><name>s</name></QX_Reset>", 0, METHOD_RESET,
       ""},
      {"method below wrappers", soap("w1", "<w2><QX_Reset/></w2>"), 0, METHOD_RESET, ""},
      {"method not the first child", soap("w1", "<other/><QX_Reset/>"), 0, 0, ""},
      {"header before the body",
       std::string("<SOAP-ENV:Envelope><SOAP-ENV:Header><h/></SOAP-ENV:Header><SOAP-ENV:Body>") +
           "<QX_Reset/>" + kEnvelopeClose,
       0, METHOD_RESET, ""},
      {"envelope without body", "<SOAP-ENV:Envelope><QX_Reset/></SOAP-ENV:Envelope>", 1, 0,
       "Invalid SOAP message"},
      {"envelope with an unprefixed body",
       "<SOAP-ENV:Envelope><Body><QX_Reset/></Body></SOAP-ENV:Envelope>", 1, 0,
       "Invalid SOAP message"},
      {"envelope with a body of another prefix",
       "<SOAP-ENV:Envelope><soap:Body xmlns:soap=\"u\"><QX_Reset/></soap:Body></SOAP-ENV:Envelope>",
       1, 0, "Invalid SOAP message"},
      // Another prefix is no envelope: the chain starts at the document element.
      {"other envelope prefix",
       "<soap:Envelope xmlns:soap=\"u\"><soap:Body><QX_Reset/></soap:Body></soap:Envelope>", 0,
       METHOD_RESET, ""},
      {"other envelope prefix with a header first",
       "<soap:Envelope xmlns:soap=\"u\"><soap:Header/><soap:Body><QX_Reset/></soap:Body>"
       "</soap:Envelope>",
       0, 0, ""},
      {"empty body", std::string(kEnvelopeOpen) + kEnvelopeClose, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = parse(c.body);
    EXPECT_EQ(r->rc, c.rc) << c.what;
    EXPECT_EQ(r->d.methods, c.methods) << c.what;
    EXPECT_EQ(r->error(), c.error) << c.what;
    if (c.rc == 0 && c.error.empty()) {
      EXPECT_FALSE(r->x.isRequestErrorSet()) << c.what;
    }
  }
}

TEST(SoapGrammarMethod, QualifiedMethodElementsAreReadByNamespace) {
  // Bound to this namespace, an envelope is recognised under any of the prefixes tried here, so
  // its header is passed over and a missing body is an error. The soap prefix in the test above is
  // bound to "u" and gets neither treatment.
  const std::string env = "http://schemas.xmlsoap.org/soap/envelope/";
  auto envelope = [&](const std::string& prefix, const std::string& header,
                      const std::string& method) {
    return "<" + prefix + ":Envelope xmlns:" + prefix + "=\"" + env + "\">" + header + "<" +
           prefix + ":Body>" + method + "</" + prefix + ":Body></" + prefix + ":Envelope>";
  };
  // A prefixed method counts only if its prefix is bound to the gateway's namespace, be it on the
  // method or on an element around it. An unprefixed method is accepted even under a foreign
  // default namespace. Setting KSH_SOAP_NAMESPACE replaces the built-in name and does not add to
  // it, as the two urn:mine cases show.
  struct Case {
    const char* what;
    const char* ns;  // KSH_SOAP_NAMESPACE, null: unset
    std::string body;
    uint32_t methods;
    const char* error;
  } cases[] = {
      {"prefix bound to the gateway's namespace", nullptr,
       soap("ns1:QX_Get", elem("table", "T"), " xmlns:ns1=\"urn:orvane:listsit\""),
       METHOD_GET | METHOD_ACTION_START, ""},
      {"prefix bound on the body", nullptr,
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + env + "\"><SOAP-ENV:Body xmlns:q=\"" +
           "urn:orvane:listsit\"><q:QX_Reset/></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       METHOD_RESET, ""},
      {"prefix bound to another namespace", nullptr,
       soap("ns1:QX_Get", elem("table", "T"), " xmlns:ns1=\"urn:other\""), 0, ""},
      {"default namespace of the gateway", nullptr,
       soap("QX_Get", elem("table", "T"), " xmlns=\"urn:orvane:listsit\""),
       METHOD_GET | METHOD_ACTION_START, ""},
      {"unprefixed in another default namespace, read as before", nullptr,
       soap("QX_Get", elem("table", "T"), " xmlns=\"urn:other\""),
       METHOD_GET | METHOD_ACTION_START, ""},
      {"the namespace the gateway is set to", "urn:mine",
       soap("m:QX_Alert", "", " xmlns:m=\"urn:mine\""), METHOD_ALERT, ""},
      {"the default namespace when another is set", "urn:mine",
       soap("m:QX_Alert", "", " xmlns:m=\"urn:orvane:listsit\""), 0, ""},
      {"envelope of another prefix with a header", nullptr,
       envelope("soapenv", "<soapenv:Header/>",
                "<ns:QX_Reset xmlns:ns=\"urn:orvane:listsit\"/>"),
       METHOD_RESET, ""},
      {"envelope of another prefix without a body", nullptr,
       "<S:Envelope xmlns:S=\"" + env + "\"><QX_Reset/></S:Envelope>", 0,
       "Invalid SOAP message"},
  };
  for (const Case& c : cases) {
    // The variable has to be in place before the parse below, and each case gets a guard of its
    // own so that one setting does not reach the next case.
    testsupport::EnvGuard ns("KSH_SOAP_NAMESPACE", c.ns);
    auto r = parse(c.body);
    EXPECT_EQ(r->d.methods, c.methods) << c.what;
    EXPECT_EQ(r->error(), c.error) << c.what;
  }
}

// The value of persist is compared in any case but as a whole, so YeS counts and yess does not. An
// empty handle is treated like a missing one and leaves the pointer null.
TEST(SoapGrammarMethod, AttributesOfTheMethodElement) {
  struct Case {
    const char* attributes;
    bool persist;
    const char* handle;
  } cases[] = {
      {"", false, nullptr},
      {" persist=\"yes\"", true, nullptr},
      {" persist=\"YeS\"", true, nullptr},
      {" persist=\"no\"", false, nullptr},
      {" persist=\"yess\"", false, nullptr},
      {" Persist=\"yes\"", false, nullptr},  // attribute names are exact
      {" handle=\"42\"", false, "42"},
      {" handle=\"\"", false, nullptr},
      {" handle=\"7\" persist=\"yes\"", true, "7"},
  };
  for (const Case& c : cases) {
    auto r = parse(soap("QX_Get", elem("table", "T"), c.attributes));
    EXPECT_EQ(r->rc, 0) << c.attributes;
    EXPECT_EQ((r->d.elements & ELEMENT_PERSIST) != 0, c.persist) << c.attributes;
    if (c.handle == nullptr) {
      EXPECT_EQ(r->d.handle, nullptr) << c.attributes;
    } else {
      EXPECT_STREQ(r->d.handle, c.handle) << c.attributes;
    }
  }
  // The handle element replaces the attribute's value.
  auto r = parse(soap("QX_Get", elem("handle", "99"), " handle=\"7\""));
  EXPECT_STREQ(r->d.handle, "99");
}

TEST(SoapGrammarMethod, SubRequestsStopAfterTheAttributes) {
  for (const char* method : {"QX_EMail", "QX_Email", "QX_Export", "QX_Redirect", "QX_Execute"}) {
    // In a method that reads its children, the parma without a separator and the 40-letter user id
    // would each make the request fail. A result of 0 therefore shows that the reading ended
    // before them.
    auto r = parse(soap(method,
                        elem("table", "T") + elem("parma", "no separator") +
                            elem("userid", std::string(40, 'u')),
                        " persist=\"yes\" handle=\"3\""));
    EXPECT_EQ(r->rc, 0) << method;  // the broken elements are not even read
    EXPECT_EQ(r->d.table, nullptr) << method;
    EXPECT_EQ(r->d.parmaCount, 0) << method;
    // Equality with the one bit also proves that no child left a mark: the user id, for one, would
    // have set its own bit.
    EXPECT_EQ(r->d.elements, ELEMENT_PERSIST) << method;
    EXPECT_STREQ(r->d.handle, "3") << method;
    EXPECT_FALSE(r->x.isRequestErrorSet()) << method;
  }
}

// ------------------------------------------------------------------ the element table

// One method and the elements inside it, and what the descriptor holds afterwards.
struct ElementCase {
  const char* what;
  const char* method;
  std::string inner;
  // Called after the loop has checked that the request was accepted without an error, so it needs
  // to look at nothing but the descriptor. Entries that must be refused do not belong in this
  // table.
  std::function<void(const Parsed&)> check;
};

// Where two elements compete, the winner is fixed by name and not by place in the body: object
// beats table, targets beats target and filter beats afilter. The last of these is tried with the
// loser written first. Several elements also mean different things to different methods, which is
// why each case names its method.
TEST(SoapGrammarElements, EachElementFillsTheDescriptor) {
  const ElementCase cases[] = {
      {"table", "QX_Get", elem("table", "OLNX.CPUUSE"),
       [](const Parsed& r) {
         EXPECT_STREQ(r.d.table, "OLNX.CPUUSE");
         EXPECT_EQ(r.d.elements & ELEMENT_OBJECT, 0u);
       }},
      {"object wins over table", "QX_Get", elem("table", "T") + elem("object", "Obj"),
       [](const Parsed& r) {
         EXPECT_STREQ(r.d.table, "Obj");
         // An object name is kept in the same field as a table name, so this bit is what tells the
         // two apart later.
         EXPECT_NE(r.d.elements & ELEMENT_OBJECT, 0u);
       }},
      {"results parse (case-insensitive)", "QX_Get", elem("results", "PaRsE"),
       [](const Parsed& r) {
         EXPECT_EQ(r.d.parse, 1);
         EXPECT_NE(r.d.elements & ELEMENT_RESULTS, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"results other than parse", "QX_Get", elem("results", "raw"),
       [](const Parsed& r) {
         EXPECT_EQ(r.d.parse, 0);
         EXPECT_NE(r.d.elements & ELEMENT_RESULTS, 0u);
       }},
      {"timestamp outside status methods", "QX_Get", elem("timestamp", "1261224120000000"),
       [](const Parsed& r) {
         // Outside the status methods the bit alone records that the element was there. For
         // QX_Alert the same element also makes a column, as the test of the status columns shows.
         EXPECT_NE(r.d.elements & ELEMENT_TIMESTAMP, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"intv", "QX_Get", elem("intv", "300"), [](const Parsed& r) { EXPECT_EQ(r.d.intv, 300); }},
      {"targets wins over target", "QX_Get", elem("target", "a.lnx") + elem("targets", "*ALL"),
       [](const Parsed& r) {
         EXPECT_STREQ(r.d.target, "*ALL");
         EXPECT_NE(r.d.elements & ELEMENT_TARGET, 0u);
         // One target element lands in three places: the target field, a NODELIST setting, and,
         // for *ALL in a QX_Get, the request type bit. The setting uses up one of the ten slots.
         ASSERT_EQ(r.d.parmaCount, 1);
         EXPECT_STREQ(r.d.parma[0].name, "NODELIST");
         EXPECT_STREQ(r.d.parma[0].value, "*ALL");
         EXPECT_NE(r.d.reqType & REQTYPE_ALL_MANAGED, 0u);
       }},
      {"target *all in lower case", "QX_Get", elem("target", "*all"),
       [](const Parsed& r) {
         EXPECT_STREQ(r.d.target, "*all");
         // Only the exact spelling *ALL sets the bit. The text itself is still stored as written.
         EXPECT_EQ(r.d.reqType & REQTYPE_ALL_MANAGED, 0u);
       }},
      {"target *ALL outside QX_Get", "QX_SQL", elem("target", "*ALL"),
       [](const Parsed& r) { EXPECT_EQ(r.d.reqType & REQTYPE_ALL_MANAGED, 0u); }},
      {"parma after the target's NODELIST", "QX_Get",
       elem("parma", "TIMEOUT;30") + elem("target", "web01.lnx") + elem("parma", "A;b;c"),
       [](const Parsed& r) {
         ASSERT_EQ(r.d.parmaCount, 3);
         // The target is read before the parma elements, so NODELIST comes first although TIMEOUT
         // was written ahead of it.
         EXPECT_STREQ(r.d.parma[0].name, "NODELIST");
         EXPECT_STREQ(r.d.parma[1].name, "TIMEOUT");
         EXPECT_STREQ(r.d.parma[1].value, "30");
         EXPECT_STREQ(r.d.parma[2].name, "A");
         EXPECT_STREQ(r.d.parma[2].value, "b;c");  // split at the first ';' only
       }},
      {"parma with an empty value", "QX_Get", elem("parma", "FLAG;"),
       [](const Parsed& r) {
         ASSERT_EQ(r.d.parmaCount, 1);
         // A separator with nothing behind it gives an empty value and is accepted. It is the
         // missing separator that gets a parma refused.
         EXPECT_STREQ(r.d.parma[0].value, "");
       }},
      {"filters split at the first two separators", "QX_Get",
       elem("filter", "ORIGINNODE;EQ;web01.lnx") + elem("filter", "NOTE;LIKE;a;b"),
       [](const Parsed& r) {
         ASSERT_EQ(r.d.filterCount, 2);
         EXPECT_EQ(r.filter(0), "ORIGINNODE|EQ|web01.lnx");
         EXPECT_EQ(r.filter(1), "NOTE|LIKE|a;b");
         EXPECT_EQ(r.d.filters[0].isAfilter, 0);
       }},
      {"filter wins over afilter", "QX_Get",
       elem("afilter", "A;EQ;1") + elem("filter", "B;EQ;2"),
       [](const Parsed& r) {
         // The afilter is not stored beside the filter but left out entirely, so a request cannot
         // mix the two forms.
         ASSERT_EQ(r.d.filterCount, 1);
         EXPECT_EQ(r.filter(0), "B|EQ|2");
       }},
      {"afilter", "QX_Get", elem("afilter", "Usage.Busy;GT;90"),
       [](const Parsed& r) {
         ASSERT_EQ(r.d.filterCount, 1);
         EXPECT_EQ(r.filter(0), "Usage.Busy|GT|90");
         EXPECT_EQ(r.d.filters[0].isAfilter, 1);
       }},
      {"filter with a valid date/time variable", "QX_Get",
       elem("filter", "WRITETIME;GE;1$yymmdd$000000000"),
       [](const Parsed& r) { EXPECT_EQ(r.filter(0), "WRITETIME|GE|1$yymmdd$000000000"); }},
      {"hub", "QX_Get", elem("hub", "HUB_ORVANE"), [](const Parsed& r) { EXPECT_STREQ(r.d.hub, "HUB_ORVANE"); }},
      {"name outside the naming methods", "QX_Get", elem("name", "sit1"),
       [](const Parsed& r) {
         EXPECT_NE(r.d.elements & ELEMENT_NAME, 0u);
         EXPECT_EQ(r.d.sitName, nullptr);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"name of QX_Action becomes a parma", "QX_Action", elem("name", "Restart_Web"),
       [](const Parsed& r) {
         // QX_Action has no situation field filled here: its name travels as the setting SITNAME
         // and so counts against the limit on parma settings.
         ASSERT_EQ(r.d.parmaCount, 1);
         EXPECT_STREQ(r.d.parma[0].name, "SITNAME");
         EXPECT_STREQ(r.d.parma[0].value, "Restart_Web");
       }},
      {"source of QX_Action is ignored", "QX_Action", elem("source", "web01.lnx"),
       [](const Parsed& r) {
         // For QX_Action not even the bit is set, unlike QX_Get in the next case, where the bit is
         // set and the column is missing.
         EXPECT_EQ(r.d.elements & ELEMENT_SOURCE, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"source outside status methods", "QX_Get", elem("source", "web01.lnx"),
       [](const Parsed& r) {
         EXPECT_NE(r.d.elements & ELEMENT_SOURCE, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"activation name and source", "QX_Activate",
       elem("name", "Disk_Full") + elem("source", "web01.lnx"),
       [](const Parsed& r) {
         // Activation uses its own column names, OBJNAME and NODEL, where the status methods use
         // SITNAME and ORIGINNODE for the same two elements. It also leaves the situation name
         // null.
         EXPECT_EQ(r.columns(), (std::vector<std::string>{"OBJNAME", "NODEL"}));
         EXPECT_EQ(r.values(), (std::vector<std::string>{"Disk_Full", "web01.lnx"}));
         EXPECT_EQ(r.d.sitName, nullptr);
       }},
      {"history Y", "QX_Get", elem("history", "Yes"), [](const Parsed& r) { EXPECT_EQ(r.d.history, 1); }},
      {"history y", "QX_Get", elem("history", "y"), [](const Parsed& r) { EXPECT_EQ(r.d.history, 1); }},
      {"history N", "QX_Get", elem("history", "No"), [](const Parsed& r) { EXPECT_EQ(r.d.history, 0); }},
      {"sql and thrunode", "QX_SQL",
       elem("sql", "SELECT NODE FROM Z9SRV.INODESTS;") + elem("thrunode", "RELAY_EAST"),
       [](const Parsed& r) {
         EXPECT_STREQ(r.d.sql, "SELECT NODE FROM Z9SRV.INODESTS;");
         EXPECT_STREQ(r.d.thrunode, "RELAY_EAST");
       }},
      {"expire", "QX_Acknowledge", elem("expire", "60"), [](const Parsed& r) { EXPECT_STREQ(r.d.expire, "60"); }},
      {"row columns with a name and a value", "QX_Get",
       "<row><column name=\"A\">1</column><column>2</column><column name=\"B\"></column>"
       "<other name=\"C\">3</other><column name=\"D\">4</column></row>",
       [](const Parsed& r) {
         EXPECT_NE(r.d.elements & ELEMENT_ROW, 0u);
         EXPECT_EQ(r.d.numRows, 1);
         // A row column needs both a name and a value. The second has no name, B has no value and
         // the element called other is not a column, which leaves 1 and 4.
         EXPECT_EQ(r.values(), (std::vector<std::string>{"1", "4"}));
         // For a start the row's columns are also read first as the column list: the first
         // "column" array is that of the row.
         EXPECT_EQ(r.columns(), (std::vector<std::string>{"1", "2", "4", "A", "D"}));
       }},
      {"empty row counts", "QX_Alert", "<row/>",
       [](const Parsed& r) {
         EXPECT_NE(r.d.elements & ELEMENT_ROW, 0u);
         // The row is counted for being there, not for what it holds. Most elements behave the
         // other way and count as absent when empty.
         EXPECT_EQ(r.d.numRows, 1);
       }},
      {"item outside status methods", "QX_Get", elem("item", "disk0"),
       [](const Parsed& r) {
         EXPECT_NE(r.d.elements & ELEMENT_ITEM, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"type outside status methods", "QX_Get", elem("type", "pure"),
       [](const Parsed& r) {
         EXPECT_NE(r.d.elements & ELEMENT_TYPE, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"type of another status method is ignored", "QX_Reset", elem("type", "pure"),
       [](const Parsed& r) {
         EXPECT_EQ(r.d.elements & ELEMENT_TYPE, 0u);
         EXPECT_EQ(r.d.columnCount, 0u);
       }},
      {"userid and password", "QX_Get", elem("userid", "orvadmin") + elem("password", "Secret-1"),
       [](const Parsed& r) {
         // A user id or password of the full 16 characters is accepted, so the buffer has room for
         // all of them and a terminator.
         char out[WSQL_ID_FIELD_LENGTH + 1];
         EXPECT_STREQ(WSQL_GetIdField(r.d.userid, out), "orvadmin");
         EXPECT_STREQ(WSQL_GetIdField(r.d.password, out), "Secret-1");
         EXPECT_EQ(r.d.elements & (ELEMENT_USERID | ELEMENT_PASSWORD),
                   ELEMENT_USERID | ELEMENT_PASSWORD);
       }},
      {"empty PersistRequest counts", "QX_Get", "<PersistRequest/>",
       [](const Parsed& r) { EXPECT_NE(r.d.elements & ELEMENT_PERSIST, 0u); }},
      {"empty elements count as absent", "QX_Get",
       "<table/><object></object><hub/><userid/><password/><target/><handle/><intv/><name/>",
       [](const Parsed& r) {
         EXPECT_EQ(r.d.table, nullptr);
         EXPECT_EQ(r.d.hub, nullptr);
         EXPECT_EQ(r.d.target, nullptr);
         EXPECT_EQ(r.d.handle, nullptr);
         EXPECT_EQ(r.d.parmaCount, 0);
         // No bit may be left over from an empty element. This matters to callers that take a set
         // bit as a sign that a value was sent.
         EXPECT_EQ(r.d.elements, 0u);
       }},
      {"prefixed element names are other elements", "QX_Get",
       elem("ns:table", "T") + elem("ns:userid", std::string(40, 'u')) + elem("TABLE", "U"),
       [](const Parsed& r) {
         EXPECT_EQ(r.d.table, nullptr);
         // The 40 letters are too long for a user id, so the request would have been refused if
         // ns:userid had been taken for userid. Names in capitals are other names as well.
         EXPECT_EQ(r.d.elements & ELEMENT_USERID, 0u);
       }},
      {"unknown elements are ignored", "QX_Get",
       elem("colour", "blue") + "<deep><deeper><table>Inner</table></deeper></deep>",
       [](const Parsed& r) { EXPECT_STREQ(r.d.table, "Inner"); }},  // found anywhere
      {"the first element of a name decides", "QX_Get", elem("table", "") + elem("table", "Second"),
       [](const Parsed& r) { EXPECT_EQ(r.d.table, nullptr); }},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(soap(c.method, c.inner));
    EXPECT_EQ(r->rc, 0);
    // A return code of 0 must go together with an exchange free of errors. The recorded message is
    // printed if it does not.
    EXPECT_FALSE(r->x.isRequestErrorSet()) << r->error();
    c.check(*r);
  }
}

TEST(SoapGrammarElements, StyleSheetReferenceReachesTheExchange) {
  auto r = parse(soap("QX_Get", elem("xsl", "/rows.xsl")));
  ASSERT_EQ(r->rc, 0);
  // The reference is not looked for in the descriptor. It shows only in the response, so the
  // exchange has to write one before the test can see it.
  r->x.WriteSoapResponse();
  EXPECT_NE(r->x.body.find("<?xml-stylesheet type=\"text/xsl\" href=\"/rows.xsl\" ?>"),
            std::string::npos)
      << r->x.body;
}

TEST(SoapGrammarElements, StatusColumnsFollowTheElementOrder) {
  // Written in another order than the grammar reads them.
  auto r = parse(soap("QX_Alert", elem("type", "pure") + elem("item", "disk0") +
                                      elem("source", "web01.lnx") + elem("name", "Disk_Full") +
                                      elem("timestamp", "1261224120000000") +
                                      elem("results", "full")));
  ASSERT_EQ(r->rc, 0);
  // The order comes from the sequence in which the grammar reads the elements, not from the body,
  // where type stands first and results last. Each value must sit at the index of its column, for
  // example TYPE and 1 in the last place, since the two lists are tied together by position alone.
  EXPECT_EQ(r->columns(), (std::vector<std::string>{"RESULTS", "LCLTMSTMP", "SITNAME",
                                                    "ORIGINNODE", "ATOMIZE", "TYPE"}));
  EXPECT_EQ(r->values(), (std::vector<std::string>{"full", "1261224120000000", "Disk_Full",
                                                   "web01.lnx", "disk0", "1"}));
  EXPECT_STREQ(r->d.sitName, "Disk_Full");
  EXPECT_EQ(r->d.parse, 0);
}

// The words are taken in any case. A word that is not known does not fail the request but falls
// back to a default: 0 for an alert, as for sampled, and 5140 for an activation, as for situation.
// QX_Acknowledge and QX_Resurface drop the element and do not set its bit.
TEST(SoapGrammarElements, TypeValues) {
  struct Case {
    const char* method;
    const char* type;
    const char* column;  // null: no column
    const char* value;
  } cases[] = {
      {"QX_Alert", "sampled", "TYPE", "0"}, {"QX_Alert", "0", "TYPE", "0"},
      {"QX_Alert", "PURE", "TYPE", "1"},    {"QX_Alert", "1", "TYPE", "1"},
      {"QX_Alert", "Meta", "TYPE", "2"},    {"QX_Alert", "2", "TYPE", "2"},
      {"QX_Alert", "other", "TYPE", "0"},   {"QX_Activate", "situation", "OBJCLASS", "5140"},
      {"QX_Activate", "Policy", "OBJCLASS", "5130"}, {"QX_Deactivate", "POLICY", "OBJCLASS", "5130"},
      {"QX_Deactivate", "other", "OBJCLASS", "5140"}, {"QX_Acknowledge", "pure", nullptr, nullptr},
      {"QX_Resurface", "meta", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse(soap(c.method, elem("type", c.type)));
    SCOPED_TRACE(std::string(c.method) + " " + c.type);
    ASSERT_EQ(r->rc, 0);
    if (c.column == nullptr) {
      EXPECT_EQ(r->d.columnCount, 0u);
      EXPECT_EQ(r->d.elements & ELEMENT_TYPE, 0u);
    } else {
      EXPECT_EQ(r->columns(), std::vector<std::string>{c.column});
      EXPECT_EQ(r->values(), std::vector<std::string>{c.value});
      EXPECT_NE(r->d.elements & ELEMENT_TYPE, 0u);
    }
  }
}

TEST(SoapGrammarElements, ActionElement) {
  struct Case {
    const char* value;
    uint32_t actionBit;  // 0: none
  } cases[] = {
      {"start", METHOD_ACTION_START}, {"insert", METHOD_ACTION_INSERT},
      {"delete", METHOD_ACTION_DELETE}, {"update", METHOD_ACTION_UPDATE},
      {"events", METHOD_ACTION_EVENTS}, {"Start", 0}, {"remove", 0},
  };
  for (const Case& c : cases) {
    auto r = parse(soap("QX_Get", elem("action", c.value)));
    ASSERT_EQ(r->rc, 0) << c.value;
    // METHOD_ACTION says that the client wrote an action element. The default start sets just the
    // start bit, so the two can be told apart. A word in the wrong case or an unknown one sets
    // METHOD_ACTION with no further bit, and the text is still handed back.
    EXPECT_EQ(r->d.methods, METHOD_GET | METHOD_ACTION | c.actionBit) << c.value;
    EXPECT_STREQ(r->action, c.value);
  }
  // A status method carrying "start" reads its columns; without it it reads none.
  auto withStart = parse(soap("QX_Alert", elem("action", "start") + elem("column", "NODE")));
  EXPECT_EQ(withStart->columns(), std::vector<std::string>{"NODE"});
  auto without = parse(soap("QX_Alert", elem("column", "NODE")));
  EXPECT_EQ(without->d.columnCount, 0u);
  EXPECT_STREQ(without->action, "insert");
}

// An attribute is split at its dot. The first object part becomes the table name if none was
// given, and the later ones are cut off and dropped, so ObjB.Attr2 ends up as Attr2 under ObjA.
// With a table given, the object part is dropped too and the object bit stays clear. An empty
// column leaves no gap in the list.
TEST(SoapGrammarElements, ColumnsAndAttributes) {
  struct Case {
    const char* what;
    std::string inner;
    const char* table;
    bool object;
    uint8_t attributeMode;
    std::vector<std::string> columns;
  } cases[] = {
      {"columns", elem("column", "NODE") + elem("column", "") + elem("column", "BUSY"), nullptr,
       false, 0, {"NODE", "BUSY"}},
      {"column wins over attribute", elem("attribute", "A.B") + elem("column", "NODE"), nullptr,
       false, 0, {"NODE"}},
      {"attributes name the object once",
       elem("attribute", "ObjA.Attr1") + elem("attribute", "ObjB.Attr2") + elem("attribute", "Plain"),
       "ObjA", true, 1, {"Attr1", "Attr2", "Plain"}},
      {"a table given keeps its name", elem("table", "T") + elem("attribute", "ObjA.Attr1"), "T",
       false, 1, {"Attr1"}},
      {"column values are not split", elem("column", "A.B"), nullptr, false, 0, {"A.B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(soap("QX_Get", c.inner));
    ASSERT_EQ(r->rc, 0);
    if (c.table == nullptr) {
      EXPECT_EQ(r->d.table, nullptr);
    } else {
      EXPECT_STREQ(r->d.table, c.table);
    }
    EXPECT_EQ((r->d.elements & ELEMENT_OBJECT) != 0, c.object);
    EXPECT_EQ(r->d.attributeMode, c.attributeMode);
    EXPECT_EQ(r->columns(), c.columns);
  }
}

// The same element has three readings. With child elements it gives alert attributes, with plain
// text a RESULTS column, and in QX_WTO a filter. In the empty form and in QX_Get it leaves no
// trace, not even its bit.
TEST(SoapGrammarElements, DataElement) {
  // Makes A0 to A10, one more than the ten alert attributes that are kept.
  std::string eleven = repeat(11, [](int i) { return elem("Obj.A" + std::to_string(i), "v" + std::to_string(i)); });
  struct Case {
    const char* what;
    const char* method;
    std::string inner;
    bool data;
    int alertAttrs;
    std::vector<std::string> columns;
    int filters;
  } cases[] = {
      {"structured data", "QX_Alert", "<data>" + elem("Usage.Busy", "97") + "<Usage.Idle/></data>",
       true, 2, {}, 0},
      {"children beyond ten are dropped", "QX_Reset", "<data>" + eleven + "</data>", true, 10, {}, 0},
      {"plain data is the results column", "QX_Acknowledge", elem("data", "text"), true, 0,
       {"RESULTS"}, 0},
      {"empty data changes nothing", "QX_Alert", "<data/>", false, 0, {}, 0},
      {"WTO data is a filter", "QX_WTO", elem("data", "message text"), true, 0, {}, 1},
      {"WTO without data text", "QX_WTO", "<data/>", false, 0, {}, 0},
      {"data of another method", "QX_Get", elem("data", "x"), false, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(soap(c.method, c.inner));
    ASSERT_EQ(r->rc, 0);
    EXPECT_EQ((r->d.elements & ELEMENT_DATA) != 0, c.data);
    EXPECT_EQ(r->d.alertAttrCount, c.alertAttrs);
    EXPECT_EQ(r->columns(), c.columns);
    EXPECT_EQ(r->d.filterCount, c.filters);
  }
  auto r = parse(soap("QX_Alert", "<data>" + elem("Usage.Busy", "97") + "<Usage.Idle/></data>"));
  EXPECT_STREQ(r->d.alertAttrs[0].name, "Usage.Busy");
  // The body has no operator for these entries, so the grammar supplies the equals sign.
  EXPECT_STREQ(r->d.alertAttrs[0].oper, "=");
  EXPECT_STREQ(r->d.alertAttrs[0].value, "97");
  // An empty child keeps its place with an empty text, which is why two attributes are counted
  // although only one has a value.
  EXPECT_STREQ(r->d.alertAttrs[1].value, "");
}

TEST(SoapGrammarElements, MessagePartsOfWto) {
  auto r = parse(soap("QX_WTO", elem("category", "ops") + elem("severity", "2") +
                                    elem("data", "disk full")));
  ASSERT_EQ(r->rc, 0);
  ASSERT_EQ(r->d.filterCount, 3);
  // The parts come out as data, severity, category, whatever their order in the body. Their
  // operator stays null, so code that goes through these filters must not read it as a string.
  EXPECT_EQ(r->filter(0), "data|(null)|disk full");
  EXPECT_EQ(r->filter(1), "severity|(null)|2");
  EXPECT_EQ(r->filter(2), "category|(null)|ops");
  EXPECT_EQ(r->d.elements & (ELEMENT_SEVERITY | ELEMENT_CATEGORY | ELEMENT_DATA),
            ELEMENT_SEVERITY | ELEMENT_CATEGORY | ELEMENT_DATA);
  auto get = parse(soap("QX_Get", elem("severity", "2") + elem("category", "ops")));
  EXPECT_EQ(get->d.filterCount, 0);
  EXPECT_EQ(get->d.elements & (ELEMENT_SEVERITY | ELEMENT_CATEGORY), 0u);
}

TEST(SoapGrammarElements, ThresholdTags) {
  auto r = parse(soap("QX_Thresholds",
                      elem("thresholddefault", "80") + elem("thresholdvalue", "95") +
                          elem("thresholdname", "ObjB.Limit") + elem("keyvalue", "/var") +
                          elem("keyname", "ObjA.Mount") + elem("name", "Disk_Full") +
                          elem("target", "web01.lnx")));
  ASSERT_EQ(r->rc, 0);
  ASSERT_EQ(r->d.filterCount, 6);
  // The tags are stored in the grammar's order, nearly the reverse of the order written here. The
  // target adds no filter, so seven elements give six. From keyname and thresholdname the object
  // part is cut off.
  EXPECT_EQ(r->filter(0), "name|(null)|Disk_Full");
  EXPECT_EQ(r->filter(1), "keyname|(null)|Mount");
  EXPECT_EQ(r->filter(2), "keyvalue|(null)|/var");
  EXPECT_EQ(r->filter(3), "thresholdname|(null)|Limit");
  EXPECT_EQ(r->filter(4), "thresholdvalue|(null)|95");
  EXPECT_EQ(r->filter(5), "thresholddefault|(null)|80");
  // keyname is read first and supplies ObjA, even though thresholdname with ObjB stands ahead of
  // it in the body.
  EXPECT_STREQ(r->d.table, "ObjA");  // the first object part; the second leaves it
  uint32_t tags = ELEMENT_KEY_NAME | ELEMENT_KEY_VALUE | ELEMENT_THRESHOLD_NAME |
                  ELEMENT_THRESHOLD_VALUE | ELEMENT_THRESHOLD_DEFAULT;
  EXPECT_EQ(r->d.elements & tags, tags);
  EXPECT_EQ(r->d.reqType & REQTYPE_THRESHOLD_OVERRIDES, 0u);

  // Tags stop without notice once 20 filters are stored.
  std::string nineteen = repeat(19, [](int i) { return elem("filter", "A" + std::to_string(i) + ";EQ;1"); });
  // Nineteen filters and the key name make twenty, so the key value finds no slot. It is left out
  // with a result of 0, and its clear bit is the one sign of that in the descriptor. The name
  // element is treated more strictly: together with twenty filters it gets the request refused, as
  // the limit test shows.
  auto full = parse(soap("QX_Thresholds", nineteen + elem("keyname", "K") + elem("keyvalue", "V")));
  EXPECT_EQ(full->rc, 0);
  EXPECT_EQ(full->d.filterCount, 20);
  EXPECT_EQ(full->filter(19), "keyname|(null)|K");
  EXPECT_EQ(full->d.elements & ELEMENT_KEY_VALUE, 0u);

  // Outside QX_Thresholds the tags are nothing.
  auto get = parse(soap("QX_Get", elem("keyname", "K")));
  EXPECT_EQ(get->d.filterCount, 0);
  EXPECT_EQ(get->d.elements, 0u);
}

TEST(SoapGrammarElements, OverridesDocument) {
  auto r = parse(soap("QX_Thresholds",
                      elem("target", "web01.lnx") + elem("keyname", "ignored") +
                          "<overrides><set name=\"Disk_Full\"><limit a=\"&lt;\">95</limit></set>"
                          "<second/></overrides>"));
  ASSERT_EQ(r->rc, 0);
  EXPECT_NE(r->d.elements & ELEMENT_OVERRIDES, 0u);
  EXPECT_NE(r->d.reqType & REQTYPE_THRESHOLD_OVERRIDES, 0u);
  EXPECT_EQ(r->d.elements & ELEMENT_KEY_NAME, 0u);  // tags are not read with overrides
  ASSERT_EQ(r->d.filterCount, 1);
  // Only the first child element is kept, so second is not in the text. It is stored as markup
  // with its entity still escaped, which lets it be parsed again as XML.
  EXPECT_EQ(r->filter(0),
            "overrides|(null)|<set name=\"Disk_Full\"><limit a=\"&lt;\">95</limit></set>");

  // Text alone gives no child element to store, so the request is refused as the client's error
  // instead of passing with an empty override.
  auto empty = parse(soap("QX_Thresholds", elem("target", "web01.lnx") + "<overrides>text</overrides>"));
  EXPECT_EQ(empty->rc, 1);
  EXPECT_TRUE(empty->x.isClientError());
  EXPECT_NE(empty->error().find("overrides"), std::string::npos);
  EXPECT_EQ(empty->d.filterCount, 0);
}

// ------------------------------------------------------------------ limits

// A count of `n` pieces of one kind; what a body with them leaves, and the error over the
// limit.
struct LimitCase {
  const char* what;
  const char* method;
  std::function<std::string(int)> body;  // inner XML with n pieces
  int limit;
  // Counts what is really in the descriptor. It is a function because the counts have different
  // types and, for the user id and password, no field of their own: there the characters are
  // counted, with a bound, as a full field need not end in a zero byte.
  std::function<int(const Parsed&)> stored;
  const char* limitText;  // in the client error over the limit
};

TEST(SoapGrammarLimits, OneUnderAtAndOneOverEveryLimit) {
  const LimitCase cases[] = {
      {"parma", "QX_Get",
       [](int n) { return repeat(n, [](int i) { return elem("parma", "P" + std::to_string(i) + ";v"); }); },
       WSQL_MAX_PARMA, [](const Parsed& r) { return r.d.parmaCount; }, "at most 10"},
      {"parma with the target's NODELIST", "QX_Get",
       [](int n) {
         // The target fills one slot with NODELIST, so n pieces are the target and n - 1 parma
         // elements. With n at 11 there are ten of them, which would fit if the target did not
         // count.
         return elem("target", "web01.lnx") +
                repeat(n - 1, [](int i) { return elem("parma", "P" + std::to_string(i) + ";v"); });
       },
       WSQL_MAX_PARMA, [](const Parsed& r) { return r.d.parmaCount; }, "at most 10"},
      {"parma with the situation name of QX_Action", "QX_Action",
       [](int n) {
         // The name becomes the SITNAME setting and takes one slot, so it is counted as one of the
         // n pieces.
         return elem("name", "Restart") +
                repeat(n - 1, [](int i) { return elem("parma", "P" + std::to_string(i) + ";v"); });
       },
       WSQL_MAX_PARMA, [](const Parsed& r) { return r.d.parmaCount; }, "at most 10"},
      {"filters", "QX_Get",
       [](int n) { return repeat(n, [](int i) { return elem("filter", "A" + std::to_string(i) + ";EQ;1"); }); },
       WSQL_MAX_FILTERS, [](const Parsed& r) { return r.d.filterCount; }, "at most 20"},
      {"afilters", "QX_Get",
       [](int n) { return repeat(n, [](int i) { return elem("afilter", "A" + std::to_string(i) + ";EQ;1"); }); },
       WSQL_MAX_FILTERS, [](const Parsed& r) { return r.d.filterCount; }, "at most 20"},
      {"threshold name after filters", "QX_Thresholds",
       [](int n) {
         // The name tag is stored as a filter and shares the limit of twenty with the real ones.
         return elem("name", "Disk_Full") +
                repeat(n - 1, [](int i) { return elem("filter", "A" + std::to_string(i) + ";EQ;1"); });
       },
       WSQL_MAX_FILTERS, [](const Parsed& r) { return r.d.filterCount; }, "at most 20"},
      {"columns of a start", "QX_Get",
       [](int n) { return repeat(n, [](int i) { return elem("column", "C" + std::to_string(i)); }); },
       WSQL_MAX_COLUMNS, [](const Parsed& r) { return static_cast<int>(r.d.columnCount); },
       "at most 200"},
      {"row columns", "QX_Alert",
       [](int n) {
         return "<row>" + repeat(n, [](int i) {
                  return "<column name=\"C" + std::to_string(i) + "\">v</column>";
                }) + "</row>";
       },
       WSQL_MAX_COLUMNS, [](const Parsed& r) { return r.d.valueCount; }, "at most 200"},
      {"situation name after row columns", "QX_Reset",
       [](int n) {
         // The situation name takes a column and a value of its own before the row is added, so
         // 200 pieces are one name and 199 row columns.
         return elem("name", "Disk_Full") + "<row>" + repeat(n - 1, [](int i) {
                  return "<column name=\"C" + std::to_string(i) + "\">v</column>";
                }) + "</row>";
       },
       WSQL_MAX_COLUMNS, [](const Parsed& r) { return r.d.valueCount; }, "at most 200"},
      {"userid", "QX_Get", [](int n) { return elem("userid", std::string(n, 'u')); },
       WSQL_ID_FIELD_LENGTH,
       [](const Parsed& r) { return static_cast<int>(strnlen(r.d.userid, WSQL_ID_FIELD_LENGTH)); },
       "exceeds 16"},
      {"password", "QX_Get", [](int n) { return elem("password", std::string(n, 'p')); },
       WSQL_ID_FIELD_LENGTH,
       [](const Parsed& r) { return static_cast<int>(strnlen(r.d.password, WSQL_ID_FIELD_LENGTH)); },
       "exceeds 16"},
  };
  for (const LimitCase& c : cases) {
    // For parma this means 9, 10 and 11. The first two must be stored in full, and the last must
    // be refused.
    for (int n : {c.limit - 1, c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.what) + " x" + std::to_string(n));
      // The hub stands behind the pieces, so finding it afterwards shows that a refused entry ends
      // neither the parse nor the reading of other elements.
      auto r = parse(soap(c.method, c.body(n) + elem("hub", "HUB_ORVANE")));
      if (n <= c.limit) {
        EXPECT_EQ(r->rc, 0);
        EXPECT_FALSE(r->x.isRequestErrorSet()) << r->error();
        EXPECT_EQ(c.stored(*r), n);
      } else {
        EXPECT_EQ(r->rc, 1);
        EXPECT_TRUE(r->x.isClientError());
        EXPECT_NE(r->error().find(c.limitText), std::string::npos) << r->error();
        // Over the limit just the upper bound is checked, since the kinds differ: a list keeps the
        // entries that fitted, while a user id that is too long leaves its field empty.
        EXPECT_LE(c.stored(*r), c.limit);
      }
      EXPECT_STREQ(r->d.hub, "HUB_ORVANE");  // later elements are still read
    }
  }
}

TEST(SoapGrammarLimits, SilentLimitsDropWithoutRefusing) {
  // Alert attributes beyond ten, and columns "counts permitting" once 200 are stored.
  std::string row = "<row>" + repeat(WSQL_MAX_COLUMNS, [](int i) {
                      return "<column name=\"C" + std::to_string(i) + "\">v</column>";
                    }) + "</row>";
  auto r = parse(soap("QX_Alert", row + elem("item", "disk0") + elem("type", "pure") +
                                      elem("results", "x") + elem("timestamp", "1")));
  // results and timestamp come before the row and take two places in it.
  EXPECT_EQ(r->rc, 1);
  // The two status columns and the row's 200 would make 202. The list stops at exactly 200 and the
  // request is refused, because row columns over the limit are an error.
  EXPECT_EQ(r->d.columnCount, 200u);
  EXPECT_EQ(r->columns()[0], "RESULTS");

  auto quiet = parse(soap("QX_Alert", row + elem("item", "disk0") + elem("type", "pure")));
  EXPECT_EQ(quiet->rc, 0);
  EXPECT_FALSE(quiet->x.isRequestErrorSet());
  EXPECT_EQ(quiet->d.columnCount, 200u);
  // Here the row alone fills the list. C199 in the last place shows that the columns for item and
  // type were left out and did not push out a row column, and the result is still 0.
  EXPECT_EQ(quiet->columns().back(), "C199");
  EXPECT_NE(quiet->d.elements & (ELEMENT_ITEM | ELEMENT_TYPE), 0u);
}

// A bad entry ends the reading of its kind: of A;1, NOSEPARATOR and B;2 only the first is stored.
// A filter with an unreadable date variable is itself stored before that check, as the last case
// shows, so its count of 1 is the bad filter and not B. When both errors occur, the later code 6
// is returned, but the message and detail remain those of the first.
TEST(SoapGrammarLimits, MalformedEntriesAreRefusedAndNamed) {
  struct Case {
    const char* what;
    std::string inner;
    int rc;
    const char* error;
    const char* detail;
    int parmas, filters;
  } cases[] = {
      {"parma without separator", elem("parma", "A;1") + elem("parma", "NOSEPARATOR") + elem("parma", "B;2"),
       1, "Malformed parma", "NOSEPARATOR", 1, 0},
      {"filter without separators", elem("filter", "A;EQ;1") + elem("filter", "A") + elem("filter", "B;EQ;2"),
       1, "Malformed filter", "A", 0, 1},
      {"filter with one separator", elem("filter", "A;EQ"), 1, "Malformed filter", "A;EQ", 0, 0},
      {"unreadable date/time variable", elem("filter", "WRITETIME;GE;$mm$") + elem("filter", "B;EQ;2"),
       6, "Invalid afilter date/time stamp variable.", "$mm$", 0, 1},
      {"a single $ is no variable", elem("afilter", "T;GE;1$yymmXX"), 0, "", "", 0, 1},
      {"date/time error after a parma error",
       elem("parma", "BAD") + elem("filter", "W;GE;x$mm$"),
       6, "Malformed parma", "BAD", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(soap("QX_Get", c.inner));
    EXPECT_EQ(r->rc, c.rc);
    // Only the start of the message is compared, so the text that may follow it is left open.
    EXPECT_EQ(r->error().rfind(c.error, 0), 0u) << r->error();
    EXPECT_EQ(r->detail(), c.detail);
    EXPECT_EQ(r->d.parmaCount, c.parmas);
    EXPECT_EQ(r->d.filterCount, c.filters);
    if (c.rc != 0) {
      EXPECT_TRUE(r->x.isClientError());
    }
  }
}

// ------------------------------------------------------------------ bodies

TEST(SoapGrammarBody, ParseFailuresAreClientErrors) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"mismatched tags", "<QX_Get><table>T</QX_Get>"},
      {"unterminated", "<QX_Get><table>T</table>"},
      {"empty", ""},
      {"not XML", "QX_Get table=T"},
      {"two document elements", "<QX_Get/><QX_Get/>"},
      {"undefined entity", "<QX_Get><table>&nope;</table></QX_Get>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(c.body);
    EXPECT_EQ(r->rc, 1);
    EXPECT_TRUE(r->x.isClientError());
    EXPECT_EQ(r->error(), "XML parse error");
    // The message is the same for all broken bodies, so the detail must say what was wrong with
    // this one.
    EXPECT_FALSE(r->detail().empty());
    // A body that does not parse must leave no method behind, not even where its opening tag was
    // readable. An empty body counts as broken too, unlike a call that passes no body at all.
    EXPECT_EQ(r->d.methods, 0u);
  }
}

TEST(SoapGrammarBody, LengthBoundsTheParsedText) {
  std::string body = "<QX_Get><table>T</table></QX_Get>trailing garbage <<<";
  auto r = std::make_unique<Parsed>();
  // The length ends exactly behind the closing tag. The text goes on after it without a
  // terminator, so the parse would fail if the grammar read to the end of the string.
  unsigned long length = strlen("<QX_Get><table>T</table></QX_Get>");
  r->rc = WSQL_ParseSoapRequest(&r->x, nullptr, body.c_str(), &length, &r->d, &r->action, &r->doc);
  EXPECT_EQ(r->rc, 0);
  EXPECT_STREQ(r->d.table, "T");

  // Without a length the whole text is parsed.
  auto whole = std::make_unique<Parsed>();
  whole->rc = WSQL_ParseSoapRequest(&whole->x, nullptr, "<QX_SQL><sql>S</sql></QX_SQL>", nullptr,
                                    &whole->d, &whole->action, &whole->doc);
  EXPECT_EQ(whole->rc, 0);
  EXPECT_STREQ(whole->d.sql, "S");
}

TEST(SoapGrammarBody, ADocumentGivenWithoutBodyIsUsedAsItStands) {
  // As a request file's sub-request does it: a fragment of one QX_Get element.
  KSH_XML file;
  std::string text = "<requests><QX_Get><table>OLOG.LOGEVENT</table><parma>A;1</parma></QX_Get>"
                     "<QX_Get><table>Other</table></QX_Get></requests>";
  ASSERT_EQ(file.parseMessage(text.c_str(), text.size()), 0);
  ASSERT_EQ(file.getArray("QX_Get", nullptr), 0);
  KSH_XML* fragment = file.createFragment();
  ASSERT_NE(fragment, nullptr);
  fragment->resetCurrentNode();
  GrammarExchange x;
  WSQL_Request_t d{};
  const char* action = nullptr;
  // With a null body nothing is parsed, and the grammar reads the document it is handed, here a
  // fragment cut from a larger file.
  EXPECT_EQ(WSQL_ParseSoapRequest(&x, nullptr, nullptr, nullptr, &d, &action, fragment), 0);
  EXPECT_EQ(d.methods, METHOD_GET | METHOD_ACTION_START);
  // The file holds two QX_Get elements. Getting this table and not Other shows that the fragment
  // is limited to the first.
  EXPECT_STREQ(d.table, "OLOG.LOGEVENT");
  EXPECT_STREQ(action, "start");
  ASSERT_EQ(d.parmaCount, 1);
  EXPECT_STREQ(d.parma[0].value, "1");

  // An empty document has no method and nothing to read.
  KSH_XML empty;
  WSQL_Request_t e{};
  // Having no method is not a failure here, so the result is 0 and the method bits stay at zero.
  EXPECT_EQ(WSQL_ParseSoapRequest(&x, nullptr, nullptr, nullptr, &e, &action, &empty), 0);
  EXPECT_EQ(e.methods, 0u);
}

// Table names have no length limit, so one of 1,048,576 characters is kept whole. Intervals are
// held to the 32-bit range and read up to the first character that is no digit, so 12abc gives 12
// and abc gives 0. None of these make the request fail, whereas too many settings or an overlong
// user id do.
TEST(SoapGrammarBody, HostileInputIsHandled) {
  struct Case {
    const char* what;
    std::string body;
    int rc;
    std::function<void(const Parsed&)> check;
  } cases[] = {
      {"huge table name", soap("QX_Get", elem("table", std::string(1 << 20, 't'))), 0,
       [](const Parsed& r) { EXPECT_EQ(strlen(r.d.table), 1u << 20); }},
      {"huge user id", soap("QX_Get", elem("userid", std::string(1 << 20, 'u'))), 1,
       [](const Parsed& r) {
         // A user id that is too long is not cut to fit, which could turn it into another user's
         // name. The field stays empty, and the bit still shows that one was sent.
         EXPECT_EQ(r.d.userid[0], '\0');
         EXPECT_NE(r.d.elements & ELEMENT_USERID, 0u);
       }},
      {"huge interval", soap("QX_Get", elem("intv", std::string(400, '9'))), 0,
       [](const Parsed& r) { EXPECT_EQ(r.d.intv, INT32_MAX); }},
      {"huge negative interval", soap("QX_Get", elem("intv", "-" + std::string(400, '9'))), 0,
       [](const Parsed& r) { EXPECT_EQ(r.d.intv, INT32_MIN); }},
      {"interval with trailing text", soap("QX_Get", elem("intv", " 12abc")), 0,
       [](const Parsed& r) { EXPECT_EQ(r.d.intv, 12); }},
      {"interval without digits", soap("QX_Get", elem("intv", "abc")), 0,
       [](const Parsed& r) { EXPECT_EQ(r.d.intv, 0); }},
      {"deep nesting above the method",
       kEnvelopeOpen + repeat(20000, [](int) { return std::string("<w>"); }) +
           "<QX_Get><table>T</table></QX_Get>" +
           repeat(20000, [](int) { return std::string("</w>"); }) + kEnvelopeClose,
       0,
       [](const Parsed& r) {
         // The method lies below 20,000 nested wrappers, each the first child of the one around
         // it, so the search has to follow the chain to its end.
         EXPECT_EQ(r.d.methods, METHOD_GET | METHOD_ACTION_START);
         EXPECT_STREQ(r.d.table, "T");
       }},
      {"a hundred thousand parma settings",
       soap("QX_Get", repeat(100000, [](int i) { return elem("parma", "P" + std::to_string(i) + ";v"); })),
       1, [](const Parsed& r) { EXPECT_EQ(r.d.parmaCount, WSQL_MAX_PARMA); }},
      {"a hundred thousand unknown elements",
       soap("QX_Get", repeat(100000, [](int) { return std::string("<x/>"); }) + elem("table", "T")),
       0, [](const Parsed& r) { EXPECT_STREQ(r.d.table, "T"); }},
      {"markup characters in values", soap("QX_Get", elem("table", "&lt;T&amp;\"&gt;")), 0,
       [](const Parsed& r) { EXPECT_STREQ(r.d.table, "<T&\">"); }},
      {"method element with many attributes",
       soap("QX_Get", "", repeat(5000, [](int i) { return " a" + std::to_string(i) + "=\"v\""; }) +
                              " handle=\"5\""),
       0, [](const Parsed& r) { EXPECT_STREQ(r.d.handle, "5"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(c.body);
    EXPECT_EQ(r->rc, c.rc) << r->error();
    c.check(*r);
  }
}

TEST(SoapGrammarBody, BinaryBytesInTheBodyAreAParseError) {
  // The zero byte is added as a string of length one, since a literal would end at it. As the full
  // length is passed on, the parser does meet the byte.
  auto r = parse(std::string("<QX_Get><table>T") + std::string(1, '\0') + "</table></QX_Get>");
  EXPECT_EQ(r->rc, 1);
  EXPECT_EQ(r->error(), "XML parse error");
}

// Random edits of a rich request: whatever the body, the limits hold, every stored text is
// readable, and a request is refused exactly when an error is recorded for the client.
TEST(SoapGrammarBody, RandomlyEditedBodiesKeepTheLimitsAndNeverRefuseSilently) {
  // Good and bad entries are mixed on purpose: the $mm$ filter, for instance, leads to code 6. The
  // elements that share limits, such as name, target and parma, are all here so that they can fill
  // the same lists together.
  const std::string pieces[] = {
      elem("table", "OLNX.CPUUSE"), elem("object", "Obj"), elem("target", "*ALL"),
      elem("parma", "A;1"), elem("filter", "A;EQ;1"), elem("afilter", "T;GE;$yy$"),
      elem("filter", "T;GE;$mm$"), elem("name", "Disk_Full"), elem("source", "web01.lnx"),
      elem("attribute", "ObjA.Attr1"), elem("column", "NODE"), elem("action", "start"),
      "<data>" + elem("A.B", "1") + "</data>", elem("data", "text"),
      "<row><column name=\"C\">v</column></row>", elem("type", "pure"),
      elem("userid", "orvadmin"), elem("password", "Pw-s3cret"), elem("intv", "99999999999"),
      "<overrides><o a=\"1\"/></overrides>", elem("keyname", "K.N"), elem("thresholdvalue", "9"),
      elem("results", "parse"), elem("timestamp", "1"), elem("item", "i"), "<PersistRequest/>",
  };
  const char* methods[] = {"QX_Get", "QX_Alert", "QX_Reset", "QX_Activate", "QX_Thresholds",
                           "QX_WTO", "QX_Action", "QX_SQL", "QX_Export", "ns:QX_Get"};
  const char noise[] = "<>/;.$&\"' =aZ9";
  // The seed is fixed and the standard defines this generator's output, so every run makes the
  // same sequence of draws and a failure can be repeated.
  std::mt19937 random(20261224);
  // Thousands of refusals: their error lines go nowhere.
  Trace_SetFile("/dev/null");
  // A failed ASSERT leaves the test function at once. Putting the trace back in a destructor makes
  // sure that it happens on that way out too.
  struct RestoreTrace {
    ~RestoreTrace() { Trace_SetFile(nullptr); }
  } restore;
  for (int round = 0; round < 3000; ++round) {
    std::string inner;
    int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[random() % (sizeof pieces / sizeof pieces[0])];
      // A drawn piece is repeated 1 to 12 times, so a single draw can already exceed the ten parma
      // settings, and a few draws can exceed the twenty filters.
      inner += repeat(1 + static_cast<int>(random() % 12), [&](int) { return piece; });
    }
    std::string body = soap(methods[random() % (sizeof methods / sizeof methods[0])], inner);
    // Up to three edits are made. The check for an empty body is needed on each turn, because a
    // cut at position 0 leaves nothing and the remainder by a size of zero is undefined.
    for (int edits = static_cast<int>(random() % 4); edits > 0 && !body.empty(); --edits) {
      size_t at = random() % body.size();
      switch (random() % 3) {
        case 0: body.erase(at, random() % 8); break;
        // The array's size includes the terminator, so one is taken off to keep zero bytes out of
        // the noise.
        case 1: body.insert(at, 1, noise[random() % (sizeof noise - 1)]); break;
        default: body.resize(at); break;
      }
    }
    // Prints the edited body with any failure, which is the quickest way to turn it into a case of
    // its own.
    SCOPED_TRACE(body);
    auto r = parse(body);
    // Code 8 is left out deliberately: it is what a caught fault returns, and no body may cause
    // one.
    ASSERT_TRUE(r->rc == 0 || r->rc == 1 || r->rc == 6) << r->rc;
    // Checks both directions at once. A refusal needs a recorded error, and a recorded error needs
    // a refusal.
    ASSERT_EQ(r->rc != 0, r->x.isRequestErrorSet()) << r->error();
    // The counts are checked ahead of the loops below, which use them to index the arrays.
    ASSERT_LE(r->d.parmaCount, WSQL_MAX_PARMA);
    ASSERT_LE(r->d.filterCount, WSQL_MAX_FILTERS);
    ASSERT_LE(r->d.alertAttrCount, WSQL_MAX_ALERT_ATTRS);
    ASSERT_LE(r->d.columnCount, static_cast<uint32_t>(WSQL_MAX_COLUMNS));
    ASSERT_LE(r->d.valueCount, WSQL_MAX_COLUMNS);
    size_t bytes = 0;
    // Measuring each text also reads it up to its terminator, so a bad pointer or an unterminated
    // text is likely to show up here or under a memory checker.
    for (int i = 0; i < r->d.parmaCount; ++i) bytes += strlen(r->d.parma[i].name) + strlen(r->d.parma[i].value);
    for (int i = 0; i < r->d.filterCount; ++i) bytes += strlen(r->d.filters[i].name) + strlen(r->d.filters[i].value);
    for (int i = 0; i < r->d.alertAttrCount; ++i) bytes += strlen(r->d.alertAttrs[i].value);
    for (uint32_t i = 0; i < r->d.columnCount; ++i) bytes += strlen(r->d.columns[i]);
    for (int i = 0; i < r->d.valueCount; ++i) bytes += strlen(r->d.values[i]);
    // The factor leaves room for text that is stored more than once, as a row column's text can be
    // both a column and a value. The 64 bytes cover names the grammar adds itself, such as
    // NODELIST.
    EXPECT_LT(bytes, body.size() * 4 + 64);  // every text lies within the request
    if (r->x.isRequestErrorSet()) {
      ASSERT_EQ(r->error().find("s3cret"), std::string::npos);
      ASSERT_EQ(r->detail().find("s3cret"), std::string::npos);
    }
  }
}

// ------------------------------------------------------------------ frame, trace, arguments

TEST(SoapGrammarFrame, FaultIsCaughtAndReportedAsServerError) {
  // The request's path is asked for when an entry fails; here that faults.
  auto r = parse(soap("QX_Get", elem("parma", "NOSEPARATOR") + elem("table", "T")), true);
  EXPECT_EQ(r->rc, 8);
  EXPECT_TRUE(r->x.isRequestErrorSet());
  EXPECT_FALSE(r->x.isClientError());
  EXPECT_EQ(r->error(), "Internal error parsing client XML request.");
}

TEST(SoapGrammarFrame, MissingDescriptorOrDocumentIsRefused) {
  GrammarExchange x;
  KSH_XML doc;
  WSQL_Request_t d{};
  const char* action = nullptr;
  unsigned long length = 8;
  // The first call lacks the descriptor and the second the document. Each must be refused with 1
  // before anything is written through the null pointer.
  EXPECT_EQ(WSQL_ParseSoapRequest(&x, nullptr, "<QX_Get/>", &length, nullptr, &action, &doc), 1);
  EXPECT_EQ(WSQL_ParseSoapRequest(&x, nullptr, "<QX_Get/>", &length, &d, &action, nullptr), 1);
  // Without an exchange or an action pointer the errors are only traced.
  EXPECT_EQ(WSQL_ParseSoapRequest(nullptr, nullptr, "<QX_Get><parma>x</parma></QX_Get>", nullptr,
                                  &d, nullptr, &doc),
            1);
  // The bad parma makes the call return 1, yet the method and its default start are in the
  // descriptor. A missing action pointer just means that the action's text is not handed back.
  EXPECT_EQ(d.methods, METHOD_GET | METHOD_ACTION_START);
}

// Sends the trace to a temporary file for as long as the object lives. The trace settings are
// global to the process, so the object should be kept in a narrow block and not be used twice at
// the same time.
class TraceFile {
 public:
  TraceFile() {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kshsoap-trace-XXXXXX";
    int fd = mkstemp(pattern);
    // Only the name is needed from here on, because the trace is given the file by its path.
    if (fd >= 0) close(fd);
    path_ = pattern;
    Trace_SetFile(path_.c_str());
    Trace_Configure("0xff");
  }
  ~TraceFile() {
    // The trace is taken off the file before the file is removed, so no later line goes to a
    // deleted file.
    Trace_SetFile(nullptr);
    Trace_Configure("error");
    unlink(path_.c_str());
  }
  // Reads the file afresh on each call. It has to be called while the object still exists, since
  // the destructor deletes the file.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(SoapGrammarTrace, PasswordNeverReachesTheTrace) {
  // Declared outside the block so that the text outlives the trace file. The checks then run with
  // the usual trace settings back in place.
  std::string text;
  {
    TraceFile trace;
    auto fine = parse(soap("QX_Get", elem("userid", "orvadmin") + elem("password", "Pw-s3cret")));
    EXPECT_EQ(fine->rc, 0);
    auto tooLong = parse(soap("QX_Get", elem("password", "Pw-t00-long-s3cret")));
    EXPECT_EQ(tooLong->rc, 1);
    EXPECT_EQ(tooLong->error().find("s3cret"), std::string::npos);
    // Other refusals put the offending text into the detail, as NOSEPARATOR above. For a password
    // the detail must stay empty, because it may be sent back to the client.
    EXPECT_EQ(tooLong->detail(), "");
    // A refused user id is traced, bounded.
    auto longUser = parse(soap("QX_Get", elem("userid", std::string(5000, 'U'))));
    EXPECT_EQ(longUser->rc, 1);
    text = trace.text();
  }
  EXPECT_NE(text.find("kshprs"), std::string::npos);  // the trace was written
  // The refusal is traced with the length, 18 against the 16 allowed, which is enough to find the
  // cause without showing the value.
  EXPECT_NE(text.find("Password Length 18 exceeds 16"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // The refused user id shows only its head.
  size_t at = text.find("Userid '");
  // An ASSERT is needed because substr throws when it is given npos as its start.
  ASSERT_NE(at, std::string::npos);
  std::string line = text.substr(at, text.find('\n', at) - at);
  // The quotes on both sides make the match exact: 64 letters of the 5,000 are shown, no more and
  // no fewer, so a huge value cannot flood the trace.
  EXPECT_NE(line.find("'" + std::string(64, 'U') + "'"), std::string::npos) << line;
}

}  // namespace
