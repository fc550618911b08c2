// Tests of the meta request frame, the execute request and the redirect request through the
// SOAP entry against two embedded hubs: prefix, suffix and sub-requests framed by their ids,
// the XSLT output, request files only from the file directory, stored requests nested and
// recursing, and forwarding only to endpoints KSH_ROUTE_ALLOW permits (a local HTTP server).
#include <string>
#include <vector>

#include "tests/requests/requests_fixture.h"
#include "tests/support/tiny_http.h"

namespace {

using reqtest::envelope;
using reqtest::cpuGet;
using reqtest::html;
using reqtest::writeFile;

::testing::Environment* const cleanup =
    ::testing::AddGlobalTestEnvironment(new reqtest::FolderCleanup);

// The text between <XML ID="id"> and the next </XML> of an answer, or "(none)".
std::string framed(const std::string& content, const std::string& id) {
  // Only a frame whose opening tag has the id as its sole attribute is found. The text stops at
  // the first closing tag, so a frame nested inside would cut it short; with no closing tag,
  // substr clamps the count and returns the rest of the content.
  std::string open = "<XML ID=\"" + id + "\">";
  size_t at = content.find(open);
  if (at == std::string::npos) return "(none)";
  at += open.size();
  return content.substr(at, content.find("</XML>", at) - at);
}

class MetaRequestTest : public reqtest::RequestTest {
 protected:
  // Runs before every test in the same process folder, so files are rewritten each time. The
  // results of mkdir and symlink are ignored because from the second test on those names already
  // exist.
  void SetUp() override {
    RequestTest::SetUp();
    writeFile(html("head.txt"), "<REPORT>");
    writeFile(html("tail.txt"), "</REPORT>");
    // Writes one "name=busy;" item per ROW as plain text, so a row of web01.lnx with 98 percent
    // becomes "web01.lnx=98;".
    writeFile(html("cpu.xsl"),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each select=\"//ROW\">"
              "<xsl:value-of select=\"System_Name\"/>="
              "<xsl:value-of select=\"Busy_Percent\"/>;</xsl:for-each></xsl:template></xsl:stylesheet>");
    // The outside folder is a sibling of HTML/, so these two files exist and are readable but lie
    // beyond the file directory.
    writeFile(reqtest::folder() + "/outside/secret.txt", "outside secret");
    // A copy of the working style sheet, so a refusal of it can only come from its location.
    // cpu.xsl must be written before this line reads it.
    writeFile(reqtest::folder() + "/outside/out.xsl", readFileOf("cpu.xsl"));
    mkdir(html("notes").c_str(), 0700);
    writeFile(html("notes/ok.txt"), "<note>inside</note>");
    // Both links have names inside HTML/ but lead outside it, one straight to a file and one to
    // the folder holding it.
    symlink((reqtest::folder() + "/outside/secret.txt").c_str(), html("link.txt").c_str());
    symlink((reqtest::folder() + "/outside").c_str(), html("linkdir").c_str());
  }

  static std::string readFileOf(const std::string& name) { return reqtest::readFile(html(name)); }

  // A QX_Export to report.xml with the given inner elements.
  static std::string exportBody(const std::string& inner) {
    // The inner text is pasted in unescaped, so callers must pass well-formed XML.
    return envelope("<QX_Export><filename>report.xml</filename>" + inner + "</QX_Export>");
  }
};

// --- The frame ---

TEST_F(MetaRequestTest, SubRequestsOnTwoHubsAreFramedBetweenPrefixAndSuffix) {
  auto x = post(exportBody("<prefix>head.txt</prefix><suffix>tail.txt</suffix>"
                           "<request id=\"a\">" + cpuGet("main") + "</request>"
                           "<request id=\"b\">" + cpuGet("east") + "</request>"
                           "<request><insert><note>plain &amp; simple</note></insert></request>"));
  ASSERT_FALSE(x->isFault()) << x->body;
  std::string content = x->content();
  // rfind with position 0 can match only at the very start, so nothing may precede the prefix, and
  // the first frame must follow it directly.
  EXPECT_EQ(content.rfind("<REPORT><XML ID=\"a\">", 0), 0u) << content;
  // The busy value tells the hubs apart: main's sample holds 98 and the east copy 55. Each frame
  // is searched for its own hub's value, so swapped or merged answers would fail.
  EXPECT_NE(framed(content, "a").find(">98<"), std::string::npos) << content;
  EXPECT_EQ(framed(content, "a").find(">55<"), std::string::npos) << content;
  EXPECT_NE(framed(content, "b").find(">55<"), std::string::npos) << content;
  // A request without an id has no frame; inserted XML is copied with its values escaped.
  EXPECT_NE(content.find("</XML><note>plain &amp; simple</note></REPORT>"), std::string::npos)
      << content;
  // content() has already dropped the EXPORTED line from the answer, which is why the rest can
  // equal the file byte for byte.
  EXPECT_EQ(reqtest::readFile(html("report.xml")), content);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);  // every sub-request and the export ended
}

TEST_F(MetaRequestTest, AStyleSheetReplacesTheOutputByTheTransformedText) {
  // The prefix and suffix give the two answers a single root element, so together they form one
  // document for the style sheet.
  auto x = post(exportBody("<prefix>head.txt</prefix><suffix>tail.txt</suffix>"
                           "<stylesheet>cpu.xsl</stylesheet>"
                           "<request>" + cpuGet("main") + "</request>"
                           "<request>" + cpuGet("east") + "</request>"));
  ASSERT_FALSE(x->isFault()) << x->body;
  // Rows of both hubs come out in request order, main's 98 before east's 55. The REPORT tags and
  // the query markup are gone.
  EXPECT_EQ(x->content(), "web01.lnx=98;web01.lnx=55;");
  EXPECT_EQ(reqtest::readFile(html("report.xml")), "web01.lnx=98;web01.lnx=55;");
}

TEST_F(MetaRequestTest, AFailedTransformIsMarkedAtTheEnd) {
  // Three causes of failure: no such file, a valid style sheet outside the file directory, and a
  // file in the directory that is not a style sheet.
  for (const char* sheet : {"missing.xsl", "../outside/out.xsl", "head.txt"}) {
    SCOPED_TRACE(sheet);
    auto x = post(exportBody(std::string("<prefix>head.txt</prefix><suffix>tail.txt</suffix>") +
                             "<stylesheet>" + sheet + "</stylesheet><request>" + cpuGet("main") +
                             "</request>"));
    ASSERT_FALSE(x->isFault()) << x->body;
    std::string content = x->content();
    const std::string marker = "</REPORT><transform>FAILED</transform>";
    // Guards the unsigned subtraction below: with shorter content it would wrap around and substr
    // would throw instead of reporting a failed check.
    ASSERT_GE(content.size(), marker.size());
    // The marker begins with the suffix, so the untransformed output has to be completed first and
    // the failure noted after it.
    EXPECT_EQ(content.substr(content.size() - marker.size()), marker) << content;
    EXPECT_EQ(reqtest::readFile(html("report.xml")), content);
  }
}

TEST_F(MetaRequestTest, RequestFilesAreReadOnlyFromTheFileDirectory) {
  const std::string secret = reqtest::folder() + "/outside/secret.txt";
  // Covers a parent path, an absolute path, a linked file, a file below a linked folder, and a
  // ".." in mid-path. "./notes/ok.txt" is refused although it names a file that "notes/ok.txt" may
  // read. The last two are an absent file and a directory.
  for (const std::string& name :
       {std::string("../outside/secret.txt"), secret, std::string("link.txt"),
        std::string("linkdir/secret.txt"), std::string("notes/../../outside/secret.txt"),
        std::string("./notes/ok.txt"), std::string("missing.txt"), std::string("notes")}) {
    SCOPED_TRACE(name);
    auto x = post(exportBody("<prefix>" + name + "</prefix><request><attach>" + name +
                             "</attach></request>"));
    ASSERT_FALSE(x->isFault()) << x->body;
    // The name is used both as prefix and as attachment, yet the answer holds a single error text
    // and is no fault.
    EXPECT_EQ(x->content(), "\n<error>Unable to attach file</error>\n");
  }
  // The counterpart to the refusals: a plain relative path into a subfolder is read by both
  // routes, unframed as the prefix and framed as the attachment.
  auto good = post(exportBody("<prefix>notes/ok.txt</prefix><request id=\"n\"><attach>"
                              "notes/ok.txt</attach></request>"));
  EXPECT_EQ(good->content(), "<note>inside</note><XML ID=\"n\"><note>inside</note></XML>");
}

TEST_F(MetaRequestTest, SubRequestFaultsReachTheClient) {
  struct Case {
    const char* what;
    std::string request;
    const char* fault;
  } cases[] = {
      {"unknown hub alias", cpuGet("nosuchhub"), "Invalid Hub Alias."},
      {"unknown table", "<QX_Get><hub>main</hub><table>NO.SUCHTABLE</table></QX_Get>", nullptr},
      {"update action", "<QX_Get><hub>main</hub><table>OLNX.CPUUSE</table><action>update</action>"
                        "</QX_Get>",
       "Invalid or missing action in query string."},
      {"a request without an element", "", "Internal error processing sub-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto x = post(exportBody("<request>" + c.request + "</request>"));
    EXPECT_TRUE(x->isFault()) << x->body;
    // A null text means that only the fault itself is required, not its wording.
    if (c.fault != nullptr) {
      EXPECT_EQ(x->error(), c.fault);
    }
  }
}

TEST_F(MetaRequestTest, SubRequestsRunWithTheCredentialsBesideThem) {
  // A sub-request naming no user runs as the user given beside the sub-requests.
  auto x = post(envelope("<QX_Export><userid>alice</userid><password>pw</password><warehouse/>"
                         "<request>" + cpuGet("main") + "</request></QX_Export>"));
  (void)x;
  // The record file keeps the last query's user id.
  std::string record = reqtest::readFile("kshsnap");
  // The record is binary and starts with the user id. Going through c_str() cuts the string at the
  // first zero byte, so only the id is compared.
  ASSERT_GE(record.size(), 16u);
  EXPECT_EQ(std::string(record.c_str()), "alice");
}

TEST_F(MetaRequestTest, ASubRequestNamingAHandleContinuesThatPersistentRequest) {
  std::string get = "<QX_Get><userid>alice</userid><hub>main</hub><table>OLNX.CPUUSE</table>"
                    "<target>web01.lnx</target><column>BUSYPCT</column><PersistRequest/></QX_Get>";
  auto first = post(exportBody("<request>" + get + "</request>"));
  ASSERT_FALSE(first->isFault()) << first->body;
  std::string content = first->content();
  size_t at = content.find("handle=\"");
  ASSERT_NE(at, std::string::npos) << content;
  // The 8 is the length of handle=" up to and including its quote. The value therefore starts at
  // at + 8 and runs to the next quote.
  std::string handle = content.substr(at + 8, content.find('"', at + 8) - at - 8);
  // The export has ended, so the one request still registered is the persistent sub-request.
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);

  // Names the request by its handle and leaves out target, column and PersistRequest, so only the
  // user differs between the two calls below.
  auto resume = [&](const char* user) {
    return post(exportBody(std::string("<request><QX_Get><userid>") + user +
                           "</userid><hub>main</hub><table>OLNX.CPUUSE</table><handle>" + handle +
                           "</handle></QX_Get></request>"));
  };
  auto again = resume("alice");
  ASSERT_FALSE(again->isFault()) << again->body;
  EXPECT_NE(again->content().find("handle=\"" + handle + "\""), std::string::npos) << again->content();
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);  // continued, still registered
  // Another user's sub-request does not reach it.
  auto other = resume("mallory");
  // content() is empty for a fault, so this holds whether the other user gets a fault or a fresh
  // answer; what matters is that the handle does not appear.
  EXPECT_EQ(other->content().find("handle=\"" + handle + "\""), std::string::npos) << other->body;
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);
}

TEST_F(MetaRequestTest, ADeeplyNestedBodyIsWalkedWithoutExhaustingTheStack) {
  // Deep enough that a walk recursing once per level would risk running out of stack.
  const int depth = 200000;
  std::string nested;
  for (int i = 0; i < depth; ++i) nested += "<a>";
  // Placed at the innermost level, so an element that requests use sits at the very bottom of the
  // nest.
  nested += "<userid>deep</userid>";
  for (int i = 0; i < depth; ++i) nested += "</a>";
  auto x = post(exportBody(nested + "<request id=\"n\"><attach>notes/ok.txt</attach></request>"));
  ASSERT_FALSE(x->isFault()) << x->error();
  // The request stands after the nest, so its answer shows that the walk came back out and went on
  // with the following siblings.
  EXPECT_EQ(x->content(), "<XML ID=\"n\"><note>inside</note></XML>");
}

// --- Execute ---

TEST_F(MetaRequestTest, StoredRequestsRunNestedThreeDeep) {
  // The chain runs first.xml, second.xml, third.xml and then the query on east. The files are
  // written from the inside out, before any of them is executed.
  writeFile(html("third.xml"), envelope(cpuGet("east")));
  writeFile(html("second.xml"), envelope("<QX_Execute><filename>third.xml</filename></QX_Execute>"));
  writeFile(html("first.xml"), envelope("<QX_Execute><filename>second.xml</filename></QX_Execute>"));
  // Taken as the reference: both the nested run and the framed sub-request below must give exactly
  // this content.
  auto direct = post(envelope(cpuGet("east")));
  ASSERT_FALSE(direct->isFault()) << direct->body;

  auto x = post(envelope("<QX_Execute><filename>first.xml</filename></QX_Execute>"));
  ASSERT_FALSE(x->isFault()) << x->body;
  EXPECT_EQ(x->content(), direct->content());  // answered as the stored request posted

  // As a sub-request of a meta request.
  auto sub = post(exportBody("<request id=\"x\"><execute>first.xml</execute></request>"));
  ASSERT_FALSE(sub->isFault()) << sub->body;
  EXPECT_EQ(framed(sub->content(), "x"), direct->content());
}

TEST_F(MetaRequestTest, AStoredMetaRequestCollectsAndTransformsOnlyItsOwnOutput) {
  writeFile(html("stored-export.xml"),
            envelope("<QX_Export><filename>inner.xml</filename><stylesheet>cpu.xsl</stylesheet>"
                     "<request>" + cpuGet("east") + "</request></QX_Export>"));
  auto x = post(exportBody("<prefix>head.txt</prefix><suffix>tail.txt</suffix>"
                           "<request id=\"s\"><execute>stored-export.xml</execute></request>"));
  ASSERT_FALSE(x->isFault()) << x->body;
  // The inner style sheet turned only the inner query into text. The outer prefix, frame and
  // suffix are still markup, so the transform did not reach output collected before or after it.
  EXPECT_EQ(x->content(), "<REPORT><XML ID=\"s\">web01.lnx=55;</XML></REPORT>");
  // Each export writes its own file: inner.xml gets the transformed text alone, report.xml the
  // whole outer answer.
  EXPECT_EQ(reqtest::readFile(html("inner.xml")), "web01.lnx=55;");
  EXPECT_EQ(reqtest::readFile(html("report.xml")), x->content());
}

TEST_F(MetaRequestTest, StoredRequestsThatRecurseEndWithAFault) {
  // self.xml recurses through execute requests alone. ping.xml and pong.xml alternate between an
  // export and an execute, so the nesting limit has to hold across both kinds.
  writeFile(html("self.xml"), envelope("<QX_Execute><filename>self.xml</filename></QX_Execute>"));
  writeFile(html("ping.xml"), envelope(
      "<QX_Export><filename>p.xml</filename><request><execute>pong.xml</execute></request>"
      "</QX_Export>"));
  writeFile(html("pong.xml"), envelope("<QX_Execute><filename>ping.xml</filename></QX_Execute>"));
  for (const char* name : {"self.xml", "ping.xml"}) {
    SCOPED_TRACE(name);
    auto x = post(envelope(std::string("<QX_Execute><filename>") + name + "</filename></QX_Execute>"));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_EQ(x->error(), "Execute requests nested too deeply.");
  }
  // The fault must also unwind the levels already entered, leaving none of their requests
  // registered.
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

TEST_F(MetaRequestTest, ExecuteRefusals) {
  // A valid stored request, so its refusal below is due to its place and not to its content.
  writeFile(reqtest::folder() + "/outside/stored.xml", envelope(cpuGet("main")));
  // Lies in the file directory and can be read, but its elements are never closed, so it gets as
  // far as the parser.
  writeFile(html("broken.xml"), "<SOAP-ENV:Envelope><SOAP-ENV:Body><QX_Get>");
  // An absent filename element and an empty one have different messages, while an absent file and
  // a file outside the directory share one.
  struct Case {
    std::string inner;
    const char* fault;
  } cases[] = {
      {"", "Execute filename tag missing."},
      {"<filename></filename>", "Execute filename missing."},
      {"<filename>nosuch.xml</filename>", "Unable to open or read execute file."},
      {"<filename>../outside/stored.xml</filename>", "Unable to open or read execute file."},
      {"<filename>" + reqtest::folder() + "/outside/stored.xml</filename>",
       "Unable to open or read execute file."},
      {"<filename>broken.xml</filename>", "XML parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    auto x = post(envelope("<QX_Execute>" + c.inner + "</QX_Execute>"));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_EQ(x->error(), c.fault);
  }
}

// --- Redirect ---

// A small HTTP server on 127.0.0.1 answering every POST with a SOAP envelope whose body holds
// <R n="N">path</R>, N counting the posts (or, when `bare`, with "<?xml ...?><plain/>", which
// has no SOAP body); it keeps the bodies it received.
class SoapPeer {
 public:
  // The handler captures this, so a peer must stay at its address for as long as its server can
  // answer.
  explicit SoapPeer(bool bare = false)
      : server_([this, bare](const testsupport::Seen& s) { return answer(s, bare); }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> posts() {
    std::vector<std::string> bodies;
    for (const testsupport::Seen& s : server_.seen()) bodies.push_back(s.body);
    return bodies;
  }

 private:
  // The body starts with a newline and has two children, R and S. The redirect tests expect both
  // children but not the newline.
  std::string answer(const testsupport::Seen& s, bool bare) {
    size_t count = server_.seen().size();  // this post is the last one kept
    std::string body = bare ? std::string("<?xml version=\"1.0\"?><plain/>")
                            : "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"x\">"
                              "<SOAP-ENV:Body>\n<R n=\"" + std::to_string(count) + "\">" +
                                  s.target() + "</R><S/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return testsupport::httpAnswer(200, body);
  }

  testsupport::TinyHttp server_;
};

// The SOAP-ENV prefix is not declared here; when embedded, it takes its declaration from the outer
// envelope that envelope() writes.
const char kForwarded[] =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table></QX_Get>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string redirect(const std::string& requests) {
  return envelope("<QX_Redirect>" + requests + "</QX_Redirect>");
}

// The endpoint goes into the attribute unescaped, so it must not contain a quote, an ampersand or
// a less-than sign.
std::string forward(const std::string& endpoint) {
  return "<request endpoint=\"" + endpoint + "\">" + kForwarded + "</request>";
}

TEST_F(MetaRequestTest, RedirectPostsToAllowedEndpointsAndKeepsTheirBodies) {
  SoapPeer peer;
  // The setting is a URL ending in a slash, and it permits the addresses below it, such as
  // /soap/one and /soap/two.
  reqtest::EnvGuard allow("KSH_ROUTE_ALLOW", peer.url("/soap/").c_str());
  auto x = post(redirect("<prefix>head.txt</prefix><suffix>tail.txt</suffix>" +
                         forward(peer.url("/soap/one")) + forward(peer.url("/soap/two"))));
  ASSERT_FALSE(x->isFault()) << x->body;
  // The counts 1 and 2 show that the requests were posted in document order, and that just the
  // content of each answer's SOAP body was kept.
  EXPECT_EQ(x->content(), "<REPORT><R n=\"1\">/soap/one</R><S/><R n=\"2\">/soap/two</R><S/></REPORT>");
  auto posts = peer.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].find("<QX_Get><table>OLNX.CPUUSE</table></QX_Get>"), std::string::npos)
      << posts[0];

  // Inside a meta request the forwarded answer is framed like any sub-request.
  auto sub = post(exportBody("<request id=\"r\"><QX_Redirect endpoint=\"" + peer.url("/soap/x") +
                             "\">" + kForwarded + "</QX_Redirect></request>"));
  ASSERT_FALSE(sub->isFault()) << sub->body;
  // The count is 3 because the same peer has already had two posts. Here the endpoint attribute
  // stands on QX_Redirect itself instead of on a request element.
  EXPECT_EQ(framed(sub->content(), "r"), "<R n=\"3\">/soap/x</R><S/>");
}

TEST_F(MetaRequestTest, RedirectRefusesEndpointsOutsideTheAllowList) {
  SoapPeer peer;
  SoapPeer other;
  // The cast gives both list elements one type; a bare nullptr beside a string literal would not
  // compile here. Neither setting permits any endpoint.
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    reqtest::EnvGuard allow("KSH_ROUTE_ALLOW", setting);
    auto x = post(redirect(forward(peer.url("/soap/"))));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_NE(x->error().find("KSH_ROUTE_ALLOW"), std::string::npos) << x->error();
  }
  reqtest::EnvGuard allow("KSH_ROUTE_ALLOW", peer.url("/soap/").c_str());
  // In turn: another path on the permitted server, a path that shares only the letters before the
  // final slash, the right path on another server, an address with a user name, and a scheme other
  // than HTTP.
  for (const std::string& endpoint :
       {peer.url("/other/"), peer.url("/soapbox"), other.url("/soap/"),
        std::string("http://user@127.0.0.1:1/soap/"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(endpoint);
    auto x = post(redirect(forward(endpoint)));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_NE(x->error().find("KSH_ROUTE_ALLOW"), std::string::npos) << x->error();
    EXPECT_EQ(x->detail(), endpoint);
  }
  // The refusal has to come before anything is sent, so neither server may have seen a post, not
  // even from the loop over the empty settings.
  EXPECT_TRUE(peer.posts().empty());
  EXPECT_TRUE(other.posts().empty());
}

TEST_F(MetaRequestTest, EveryEmbeddedRequestIsTriedButTheFirstErrorIsTheAnswer) {
  SoapPeer peer;
  reqtest::EnvGuard allow("KSH_ROUTE_ALLOW", peer.url("/").c_str());
  auto x = post(redirect(std::string("<request>") + kForwarded + "</request>" +
                         "<request endpoint=\"" + peer.url("/a") + "\"><QX_Get/></request>" +
                         forward(peer.url("/b"))));
  EXPECT_TRUE(x->isFault()) << x->body;
  // The first request has no endpoint, the second has a permitted one but no envelope, and the
  // third is complete. Only the first one's error is reported.
  EXPECT_EQ(x->error(), "No endpoint attribute specified for QX_Redirect request.");
  // The single post is the third request's, which shows that the earlier errors did not stop the
  // loop.
  EXPECT_EQ(peer.posts().size(), 1u);

  // With no request to forward there is no error either, and the answer is just the prefix.
  auto none = post(redirect("<prefix>head.txt</prefix>"));
  ASSERT_FALSE(none->isFault()) << none->body;
  EXPECT_EQ(none->content(), "<REPORT>");

  // An answer without a SOAP body is inserted whole but for its XML declaration, which would
  // leave the gateway's own answer malformed.
  SoapPeer bare(true);
  // Two permitted addresses separated by a space. The peer stays in the list because the last
  // request below still needs it.
  reqtest::EnvGuard both("KSH_ROUTE_ALLOW", (peer.url("/") + " " + bare.url("/")).c_str());
  auto whole = post(redirect(forward(bare.url("/x"))));
  ASSERT_FALSE(whole->isFault()) << whole->body;
  EXPECT_EQ(whole->content(), "<plain/>");

  // The faulty second request from above, now alone, so its own message is no longer hidden behind
  // an earlier error.
  auto missing = post(redirect("<request endpoint=\"" + peer.url("/a") + "\"><QX_Get/></request>"));
  EXPECT_EQ(missing->error(), "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.");
}

}  // namespace
