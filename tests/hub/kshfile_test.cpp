// Tests of the static file server and the file wrapper: the name a path stands for, media
// types, Last-Modified, the not-found pages (hostile names escaped), opening names beneath the
// held file directory (the kernel's way and the walk alike), the held directory following its
// setting, and traversal attempts over a real listener, none of which may serve a byte from
// outside the file directory.
#include "hub/kshfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/kshanchor.h"
#include "hub/kshexidx.h"
#include "hub/kshhub.h"
#include "runtime/kshdhtp.h"
#include "tests/support/files.h"
#include "tests/support/http_test_client.h"

using httptest::EnvGuard;
using httptest::Reply;
using httptest::Service;

namespace {

// The bytes of the one file outside the file directory. Tests look for them in a reply to prove a
// leak, or read them back from disk to prove the outside file was not changed, so no served page
// may contain this text by chance.
const char kSecret[] = "TOP-SECRET-BYTES";

using testsupport::writeFile;

using testsupport::readFile;

// A temporary tree: root/secret.txt outside, root/html the file directory (set as
// KSH_DIRECTORY and installed as the file directory for the test's life).
class FileTree {
 public:
  // The order matters: the folders exist before KSH_DIRECTORY names them, and the setting is in
  // place before WSQL_InitFileDirectory takes it up. KSH_HUB_FILE and KSH_DEFAULTFILE are unset,
  // so values from the developer's own environment cannot change which file a path stands for.
  FileTree() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kshfile-XXXXXX";
    root = mkdtemp(pattern);
    html = root + "/html";
    mkdir(html.c_str(), 0755);
    mkdir((html + "/sub").c_str(), 0755);
    writeFile(root + "/secret.txt", kSecret);
    env.reset(new EnvGuard{{"KSH_DIRECTORY", html.c_str()}, {"KSH_HUB_FILE", nullptr},
                           {"KSH_DEFAULTFILE", nullptr}});
    WSQL_InitFileDirectory();
  }
  // rm removes symbolic links as links and does not go through them, so the links that tests make
  // to places outside html do no harm here. The members are destroyed after this body, so
  // KSH_DIRECTORY still names the tree while it is being removed.
  ~FileTree() {
    std::string cmd = "rm -rf '" + root + "'";
    // A failed clean-up is reported with ADD_FAILURE because the fatal ASSERT macros cannot be
    // used in a destructor.
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root;
  }
  // The name is relative to html and may contain a folder, but that folder has to exist; the
  // constructor makes just "sub".
  void add(const std::string& name, const std::string& content) {
    writeFile(html + "/" + name, content);
  }
  std::string root, html;
  // Held by pointer because the guard can be built only once html is known, which is inside the
  // constructor's body.
  std::unique_ptr<EnvGuard> env;
};

// An exchange that records what is written, for calls without a listener.
class FakeExchange : public WSQL_HttpServer {
 public:
  // The path stands for one a listener has already decoded, so tests give it in plain characters.
  // The query is handed over raw: a test that needs a quote in it writes %22 and relies on the
  // server to decode it.
  explicit FakeExchange(std::string path, std::string query = "")
      : path_(std::move(path)), query_(std::move(query)) {
    setBuffer(0);
  }
  const char* getRequestMethod() override { return "GET"; }
  const char* getQueryString() override { return query_.c_str(); }
  const char* getPathInfo() override { return path_.c_str(); }
  const char* getPathTranslated() override { return path_.c_str(); }
  const char* getRequestClient() override { return "127.0.0.1:1"; }
  // Keeps the values of the latest call but adds to the extra headers, so a second call would show
  // as a higher count and a longer list. Each header value comes with its own length and is copied
  // by that length, so the record does not depend on a terminator or on the caller's array living
  // on.
  int writeHeaders(HttpStatus status, HttpMediaType type, unsigned length, unsigned count,
                   HttpSendHeader* headers) override {
    headersWritten++;
    this->status = status;
    media = type;
    contentLength = length;
    for (unsigned i = 0; i < count; i++) {
      extra.emplace_back(headers[i].id, std::string(headers[i].value, headers[i].length));
    }
    return 0;
  }
  // Each call becomes one entry in writes, which lets a test count the calls, while body joins
  // them for comparing content. The length is left as it came and 0 is returned, so the caller
  // sees all of its data accepted.
  int writeClient(const void* data, unsigned long* length) override {
    writes.emplace_back(static_cast<const char*>(data), *length);
    body.append(static_cast<const char*>(data), *length);
    return 0;
  }
  // Recorded without any conversion, so pages sent this way are compared byte for byte like the
  // others.
  int writeClientUTF8(const void* data, unsigned long* length) override {
    return writeClient(data, length);
  }
  // There is no request body: the outputs are left untouched.
  int readClient(void**, unsigned long*) override { return 0; }

  int headersWritten = 0;
  HttpStatus status = HTTP_STATUS_NORMAL;
  HttpMediaType media = HTTP_MEDIA_OTHER;
  unsigned contentLength = 0;
  std::vector<std::pair<uint32_t, std::string>> extra;
  std::vector<std::string> writes;
  std::string body;

 private:
  std::string path_, query_;
};

// The extension is taken from the first dot and compared whole. "a.b.xml" therefore has the
// extension "b.xml", which matches nothing, and "a.htmx" is not taken for "htm". A name with no
// dot counts as text, while one that ends in its dot has an empty extension and falls to OTHER.
TEST(FileServer, MediaTypeFollowsTheTextAfterTheFirstDot) {
  struct Case {
    const char* name;
    HttpMediaType media;
  } cases[] = {
      {"index.htm", HTTP_MEDIA_HTML}, {"index.html", HTTP_MEDIA_HTML},
      {"notes.txt", HTTP_MEDIA_TEXT}, {"run.kpl", HTTP_MEDIA_TEXT},
      {"hubs.xml", HTTP_MEDIA_XML},   {"rows.xsl", HTTP_MEDIA_XML},
      {"ui.xul", HTTP_MEDIA_XML},     {"svc.wsdl", HTTP_MEDIA_XML},
      {"site.css", HTTP_MEDIA_STYLESHEET}, {"guide.pdf", HTTP_MEDIA_PDF},
      {"console.js", HTTP_MEDIA_JAVASCRIPT},  // a script is served as one: nothing is sniffed
      {"favicon.svg", HTTP_MEDIA_SVG},        // the pages' icon
      {"image.png", HTTP_MEDIA_OTHER}, {"a.htmx", HTTP_MEDIA_OTHER},
      {"a.ht", HTTP_MEDIA_OTHER},     {"a.b.xml", HTTP_MEDIA_OTHER},
      {"README", HTTP_MEDIA_TEXT},    {"trailing.", HTTP_MEDIA_OTHER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.media, WSQL_FileServer::determineMediaType(c.name)) << c.name;
  }
}

// The result is the name, a dot and the qualifier, each in capitals and cut to eight characters;
// what follows the name's first dot is dropped. "longfilename.xml" gives LONGFILE, and
// "qualifier9" gives QUALIFIE. A null qualifier still leaves the dot, as in "A.". The longest
// result is 8 + 1 + 8 characters and a terminator, 18 bytes, which fits the buffer.
TEST(FileServer, ConvertsNamesToShortQualifiedForm) {
  char out[32];
  WSQL_FileServer::convertMVSFilename("report", "longfilename.xml", out);
  EXPECT_STREQ("LONGFILE.REPORT", out);
  WSQL_FileServer::convertMVSFilename(nullptr, "a.b", out);
  EXPECT_STREQ("A.", out);
  WSQL_FileServer::convertMVSFilename("qualifier9", "x", out);
  EXPECT_STREQ("X.QUALIFIE", out);
}

// The first part of the path is compared with the hub's service name without regard to case, and
// the rest names the file in lower case, so "/SOAP/Index.HTM" finds index.htm. An empty rest gives
// default.htm. A path under another service gets kshhsoap.htm whatever file it names. The name
// kshxhubs.xml is replaced by the value of KSH_HUB_FILE when that is set.
TEST(FileServer, PathNamesTheFileUnderTheService) {
  FileTree tree;
  tree.add("default.htm", "default page");
  tree.add("index.htm", "index page");
  tree.add("kshhsoap.htm", "soap default");
  tree.add("myhubs.xml", "<hubs/>");
  tree.add("kshxhubs.xml", "<default-hubs/>");
  tree.add("plain", "no extension");
  tree.add("sub/deep.css", "p{}");
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);

  struct Case {
    const char* path;
    const char* hubFile;  // KSH_HUB_FILE, null: unset
    const char* body;
    HttpMediaType media;
  } cases[] = {
      {"/soap/", nullptr, "default page", HTTP_MEDIA_HTML},
      {"/SOAP/Index.HTM", nullptr, "index page", HTTP_MEDIA_HTML},
      {"/other/index.htm", nullptr, "soap default", HTTP_MEDIA_HTML},
      {"/soap/kshxhubs.xml", "myhubs.xml", "<hubs/>", HTTP_MEDIA_XML},
      {"/soap/kshxhubs.xml", nullptr, "<default-hubs/>", HTTP_MEDIA_XML},
      {"/soap/plain", nullptr, "no extension", HTTP_MEDIA_TEXT},
      {"/soap/sub/deep.css", nullptr, "p{}", HTTP_MEDIA_STYLESHEET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case has its own guard, so the hub file named by one case is gone before the next one
    // runs.
    EnvGuard env{{"KSH_HUB_FILE", c.hubFile}};
    FakeExchange x(c.path);
    EXPECT_EQ(0, WSQL_FileServer::serveFile(&x, &hub));
    EXPECT_EQ(c.body, x.body);
    EXPECT_EQ(c.media, x.media);
    EXPECT_EQ(strlen(c.body), x.contentLength);
  }

  // With a null hub there is no service name to match, so even a path under "/soap/" gets the page
  // for an unknown service, although index.htm exists.
  FakeExchange noHub("/soap/index.htm");
  WSQL_FileServer::serveFile(&noHub, nullptr);
  EXPECT_EQ("soap default", noHub.body);

  // The service's name without its slash: the pages there are written for the folder.
  FakeExchange bare("/soap");
  WSQL_FileServer::serveFile(&bare, &hub);
  EXPECT_EQ(HTTP_STATUS_MOVED, bare.status);
  EXPECT_NE(std::string::npos, bare.body.find("/soap/")) << bare.body;
}

// The name itself is refused, before it matters whether a file is there: .profile exists and still
// gives the error page. Two dots in a row are refused anywhere in the name, so "a..b" fails too,
// although it is not a step upwards.
TEST(FileServer, IllegalNamesAreRefused) {
  FileTree tree;
  tree.add(".profile", "hidden");
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  const char* paths[] = {"/soap/../x", "/soap/.profile", "/soap/sub/../../secret.txt",
                         "/soap/a..b"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    FakeExchange x(path);
    WSQL_FileServer::serveFile(&x, &hub);
    EXPECT_NE(std::string::npos, x.body.find("Illegal filename specified"));
    EXPECT_EQ(std::string::npos, x.body.find("hidden"));
  }
  // The value of KSH_HUB_FILE takes the place of the requested name, so it has to pass the same
  // check as a name that came in the path.
  EnvGuard env{{"KSH_HUB_FILE", "../secret.txt"}};
  FakeExchange x("/soap/kshxhubs.xml");
  WSQL_FileServer::serveFile(&x, &hub);
  EXPECT_NE(std::string::npos, x.body.find("Illegal filename specified"));
}

TEST(FileServer, LastModifiedIsTheFileTimeInUtc) {
  FileTree tree;
  tree.add("dated.txt", "x");
  // The two fields are the access and the modification time. 1700000000 seconds after the epoch is
  // 22:13:20 UTC on 14 November 2023; in New York that is 17:13:20, so a conversion by local time
  // would show in the header.
  struct utimbuf times = {1700000000, 1700000000};
  ASSERT_EQ(0, utime((tree.html + "/dated.txt").c_str(), &times));
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  FakeExchange x("/soap/dated.txt");
  {
    EnvGuard tz{{"TZ", "America/New_York"}};  // the local zone must not matter
    // Makes the C library take up the changed TZ now, rather than whenever some call next happens
    // to look at it.
    tzset();
    WSQL_FileServer::serveFile(&x, &hub);
  }
  // The guard has put TZ back by now; this makes the library follow, so later tests do not run in
  // the New York zone.
  tzset();
  // Fatal on purpose: the lines below index the two entries. They also fix the order of the
  // headers, with the content type options before Last-Modified.
  ASSERT_EQ(2u, x.extra.size());
  EXPECT_EQ((uint32_t)HTTP_HEADER_CONTENT_TYPE_OPTIONS, x.extra[0].first);
  EXPECT_EQ((uint32_t)HTTP_HEADER_LAST_MODIFIED, x.extra[1].first);
  EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", x.extra[1].second);
}

// Every file is served as its type, never sniffed; a file an export wrote is a sandbox, so
// exported data can never run script in the gateway's origin.
TEST(FileServer, ExportedFilesAreServedAsSandboxes) {
  FileTree tree;
  tree.add("page.htm", "<p>page</p>");
  tree.add("report.xml", "<a/>");
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  // Recording the name is what marks report.xml as exported. page.htm lies in the same folder but
  // is not recorded, so it has to go out without the sandbox.
  ASSERT_EQ(0, WSQL_ExportRecorded("report.xml", 4));
  struct Case {
    const char* path;
    bool sandbox;
  } cases[] = {{"/soap/page.htm", false}, {"/soap/report.xml", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeExchange x(c.path);
    WSQL_FileServer::serveFile(&x, &hub);
    // Looking up a missing key in the map creates an empty string, so comparing with "" below
    // checks that no policy was sent.
    std::map<uint32_t, std::string> headers(x.extra.begin(), x.extra.end());
    EXPECT_EQ("nosniff", headers[HTTP_HEADER_CONTENT_TYPE_OPTIONS]);
    EXPECT_EQ(c.sandbox ? "sandbox" : "", headers[HTTP_HEADER_SECURITY_POLICY]);
  }
}

TEST(FileServer, ContentIsSentInFullBufferWrites) {
  FileTree tree;
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  FakeExchange probe("/soap/x");
  // The size is asked of the exchange's own buffer, so the cases below stay on its boundary if
  // that size changes.
  const size_t room = probe.getBuffer()->getMaxLength();

  // The expected number of writes is the size divided by the buffer's room, rounded up: room + 1
  // bytes take one full write and one of a single byte, and 3 * room take exactly three. An empty
  // file causes no write at all.
  struct Case {
    size_t size;
    size_t writes;
  } cases[] = {{0, 0}, {1, 1}, {room, 1}, {room + 1, 2}, {3 * room, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'z');
    // A repeating alphabet in place of one letter, so that bytes lost, doubled or shifted at a
    // buffer's edge make the comparison fail.
    for (size_t i = 0; i < c.size; i++) content[i] = (char)('a' + i % 26);
    tree.add("f.txt", content);
    FakeExchange x("/soap/f.txt");
    WSQL_FileServer::serveFile(&x, &hub);
    EXPECT_EQ(content, x.body);
    EXPECT_EQ(c.writes, x.writes.size());  // a file of exactly a buffer: no empty last write
  }
}

TEST(FileServer, NotFoundPagesEscapeWhatTheyEcho) {
  FileTree tree;
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);

  // The slash in the closing tag is part of the name, and the first dot is the one before "htm",
  // so the error page is HTML. The whole name has to come back with its angle brackets and
  // ampersand escaped.
  FakeExchange html("/soap/<script>alert(1)</script>&x.htm");
  WSQL_FileServer::serveFile(&html, &hub);
  EXPECT_EQ(HTTP_MEDIA_HTML, html.media);
  EXPECT_NE(std::string::npos, html.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;x.htm"));
  EXPECT_EQ(std::string::npos, html.body.find("<script>"));
  EXPECT_NE(std::string::npos, html.body.find("not found"));

  // A missing .xml name is answered in XML, so that a client that parses the reply still can. The
  // xsl parameter of the query becomes the stylesheet reference of that error page.
  FakeExchange xml("/soap/missing.xml", "xsl=err.xsl");
  WSQL_FileServer::serveFile(&xml, &hub);
  EXPECT_EQ(HTTP_MEDIA_XML, xml.media);
  EXPECT_NE(std::string::npos, xml.body.find("<?xml-stylesheet type=\"text/xsl\" href=\"err.xsl\" ?>"));
  EXPECT_NE(std::string::npos, xml.body.find("<error>Not found</error>"));

  // The value decodes to "?><x>: the quote would end the href attribute, and ?> would end the
  // processing instruction and let <x> become an element. The escaped form keeps all of it inside
  // the attribute.
  FakeExchange hostile("/soap/missing.xml", "xsl=%22%3F%3E%3Cx%3E");
  WSQL_FileServer::serveFile(&hostile, &hub);
  EXPECT_NE(std::string::npos, hostile.body.find("href=\"&quot;?&gt;&lt;x&gt;\""));
  EXPECT_EQ(std::string::npos, hostile.body.find("<x>"));

  FakeExchange directory("/soap/sub");  // a folder is not a file
  mkdir((tree.html + "/sub").c_str(), 0755);
  WSQL_FileServer::serveFile(&directory, &hub);
  EXPECT_NE(std::string::npos, directory.body.find("not found"));
}

// Runs for each request on the listener's side. userData is the hub pointer the test gave to
// Service, so the hub has to outlive the service; the tests declare it first, and so it is
// destroyed last. The server object wraps this one request and ends with the call.
int fileService(HttpRequest* request) {
  WSQL_KDHServer server(request);
  return WSQL_FileServer::serveFile(&server, static_cast<WSQL_Hub*>(request->userData));
}

// The caller has to keep the returned guard in a variable that is set up before the Service
// starts, because the settings last as long as the guard does. The null entries clear limits and
// addresses that the surrounding environment may hold.
EnvGuard listenerSettings() {
  return EnvGuard{{"KDH_PORT", "0"}, {"KDH_BIND", nullptr}, {"KDH_TIMEOUT", nullptr},
                  {"KDH_MAX_BODY", nullptr}, {"KDH_THREADS", nullptr}};
}

TEST(FileServerOverHttp, FilesArriveWithMediaTypeAndLastModified) {
  FileTree tree;
  EnvGuard env = listenerSettings();
  tree.add("page.htm", "<p>page</p>");
  tree.add("rows.xsl", "<xsl/>");
  tree.add("site.css", "p{}");
  // The length is given because the content begins with a zero byte; built from the literal alone,
  // the string would be empty.
  tree.add("data.bin", std::string("\0\1\2\3", 4));
  struct utimbuf times = {1700000000, 1700000000};
  utime((tree.html + "/page.htm").c_str(), &times);
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  Service s("soap", fileService, &hub);
  // Without a running listener the requests below would fail one by one and hide the real cause,
  // so the test stops here.
  ASSERT_EQ(0, s.status());

  struct Case {
    const char* target;
    const char* type;
    std::string body;
  } cases[] = {
      {"/soap/page.htm", "text/html; charset=utf-8", "<p>page</p>"},
      {"/SOAP/PAGE.HTM", "text/html; charset=utf-8", "<p>page</p>"},
      {"/soap/rows.xsl", "text/xml", "<xsl/>"},
      {"/soap/site.css", "text/css", "p{}"},
      {"/soap/data.bin", "application/octet-stream", std::string("\0\1\2\3", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = httptest::get(c.target);
    EXPECT_EQ(200, r.status);
    // A position of 0 means that the header begins with the expected type, so a parameter added
    // after it is accepted.
    EXPECT_EQ(0u, r.header("content-type").find(c.type));
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ(std::to_string(c.body.size()), r.header("content-length"));
  }
  Reply page = httptest::get("/soap/page.htm");
  EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", page.header("last-modified"));

  // Keep-alive holds for file requests.
  httptest::Client c;
  // The client reports how many connections a request had to open. The first needs one and the
  // second none, which shows that the reply to a file request leaves the connection usable.
  EXPECT_EQ(1, c.send("/soap/page.htm").newConnections);
  EXPECT_EQ(0, c.send("/soap/site.css").newConnections);

  // The name arrives percent-encoded and is decoded before it is echoed, so the escaping has to
  // work on the decoded text. "=" and the parentheses may stay as they are, since without the
  // angle bracket no tag begins.
  Reply missing = httptest::get("/soap/%3Cimg%20src=x%20onerror=alert(1)%3E.htm");
  EXPECT_EQ(std::string::npos, missing.body.find("<img"));
  EXPECT_NE(std::string::npos, missing.body.find("&lt;img src=x onerror=alert(1)&gt;.htm"));
}

TEST(FileServerOverHttp, TraversalNeverServesAByteFromOutside) {
  FileTree tree;
  EnvGuard env = listenerSettings();
  tree.add("page.htm", "inside page");
  // A relative link is read from the folder that holds it, so "../secret.txt" in html leads to the
  // secret beside html. The links after it reach out by an absolute path and through a folder, and
  // the next four stay inside and have to keep working.
  ASSERT_EQ(0, symlink("../secret.txt", (tree.html + "/link_out.txt").c_str()));
  ASSERT_EQ(0, symlink((tree.root + "/secret.txt").c_str(), (tree.html + "/abs_link.txt").c_str()));
  ASSERT_EQ(0, symlink(tree.root.c_str(), (tree.html + "/dir_out").c_str()));
  ASSERT_EQ(0, symlink("page.htm", (tree.html + "/link_in.htm").c_str()));
  ASSERT_EQ(0, symlink("../page.htm", (tree.html + "/sub/up_in.htm").c_str()));
  ASSERT_EQ(0, symlink("sub", (tree.html + "/dir_in").c_str()));
  ASSERT_EQ(0, symlink("../page.htm", (tree.html + "/sub/page.htm").c_str()));
  // Opening a pipe for reading normally waits until something opens it for writing, which nothing
  // here does. The request can be answered only if the server opens it without waiting and then
  // refuses it as no regular file.
  ASSERT_EQ(0, mkfifo((tree.html + "/pipe.txt").c_str(), 0644));
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  Service s("soap", fileService, &hub);
  ASSERT_EQ(0, s.status());

  // The outcomes are told apart by the text of the reply: ILLEGAL is a refusal of the name itself,
  // while NOT_FOUND means the name was allowed but opening it beneath the directory gave no file
  // to serve.
  enum Outcome { ILLEGAL, NOT_FOUND, SERVED };
  // The root begins with a slash, so two slashes follow the service and the rest looks like an
  // absolute path to the real secret. It is looked up beneath html, where there is no "tmp"
  // folder.
  std::string absolute = "/soap/" + tree.root + "/secret.txt";
  std::string absoluteDouble = "/soap//" + tree.root.substr(1) + "/secret.txt";
  // The percent-encoded targets show that names are checked after decoding: "%2e%2e%2f" is refused
  // just like "../". The one with %00 must not be cut at the zero byte and answered as page.htm.
  struct Case {
    std::string target;
    Outcome outcome;
  } cases[] = {
      {"/soap/../secret.txt", ILLEGAL},
      {"/soap/%2e%2e/secret.txt", ILLEGAL},
      {"/soap/%2E%2E%2Fsecret.txt", ILLEGAL},
      {"/soap/..%2fsecret.txt", ILLEGAL},
      {"/soap/sub/..%2F..%2Fsecret.txt", ILLEGAL},
      {"/soap/%252e%252e/secret.txt", NOT_FOUND},       // decoded once: a name, not a step
      {"/soap/%252e%252e%252fsecret.txt", NOT_FOUND},
      {"/soap/.%2e/secret.txt", ILLEGAL},
      {"/soap/%2e/secret.txt", ILLEGAL},                 // a leading dot
      {absolute, NOT_FOUND},                             // taken inside the directory
      {absoluteDouble, NOT_FOUND},
      {"/soap//etc/passwd", NOT_FOUND},
      {"/soap/link_out.txt", NOT_FOUND},                 // symbolic link leading out
      {"/soap/abs_link.txt", NOT_FOUND},
      {"/soap/dir_out/secret.txt", NOT_FOUND},           // through a linked folder
      {"/soap/link_in.htm", SERVED},                     // a link inside is fine
      {"/soap/sub/up_in.htm", SERVED},
      {"/soap/page.htm%00../secret.txt", ILLEGAL},
      {"/soap/dir_in/page.htm", SERVED},                 // through a linked folder inside
      {"/soap/dir_in/up_in.htm", SERVED},
      {"/soap/page.htm/", NOT_FOUND},                    // a file is no folder
      {"/soap/sub/", NOT_FOUND},                         // a folder is no file
      {"/soap/dir_out/", NOT_FOUND},
      {"/soap/pipe.txt", NOT_FOUND},                     // answered, not waited on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = httptest::get(c.target);
    // A failed transfer has to stop the test: its empty body would pass the search for the secret
    // without proving anything.
    ASSERT_EQ(CURLE_OK, r.code);
    EXPECT_EQ(std::string::npos, r.body.find(kSecret));
    switch (c.outcome) {
      case ILLEGAL: EXPECT_NE(std::string::npos, r.body.find("Illegal filename")); break;
      case NOT_FOUND: EXPECT_NE(std::string::npos, r.body.find("not found")); break;
      case SERVED: EXPECT_EQ("inside page", r.body); break;
    }
  }

  // The hub list name redirected out of the directory is refused as well.
  EnvGuard hubFile{{"KSH_HUB_FILE", (tree.root + "/secret.txt").c_str()}};
  Reply r = httptest::get("/soap/kshxhubs.xml");
  EXPECT_EQ(std::string::npos, r.body.find(kSecret));
}

// What opening a name beneath the file directory gives: a file's content, a folder, or the
// error, for each mode.
std::string opened(int folder, const std::string& name, WSQL_BeneathMode mode) {
  errno = 0;
  int fd = WSQL_OpenBeneath(folder, name.c_str(), mode);
  if (fd < 0) return std::string("errno ") + strerror(errno);
  struct stat st;
  std::string what;
  if (fstat(fd, &st) != 0) {
    what = "no stat";
  } else if (S_ISDIR(st.st_mode)) {
    what = "folder";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "pipe";
  } else {
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof buffer);
    what = n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "unreadable";
  }
  // A descriptor without the close-on-exec flag would pass to child programs. The added text
  // matches no expected outcome, so one forgotten flag fails the case.
  if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) what += " (inherited)";
  close(fd);
  return what;
}

TEST(OpenBeneath, BothWaysStayInsideTheFolderAndFollowOnlyLinksThatStayThere) {
  FileTree tree;
  tree.add("page.htm", "inside page");
  tree.add("sub/deep.txt", "deep");
  const std::string& h = tree.html;
  ASSERT_EQ(0, symlink("page.htm", (h + "/link_in.htm").c_str()));
  ASSERT_EQ(0, symlink("../page.htm", (h + "/sub/up_in.htm").c_str()));
  ASSERT_EQ(0, symlink("sub", (h + "/dir_in").c_str()));
  // The link's text holds a "." step and a final slash, which the walk has to take apart just as
  // it does in a name it is given.
  ASSERT_EQ(0, symlink("./sub/", (h + "/dir_slash").c_str()));
  ASSERT_EQ(0, symlink("link_in.htm", (h + "/chain.htm").c_str()));
  ASSERT_EQ(0, symlink(".", (h + "/here").c_str()));
  ASSERT_EQ(0, symlink("../secret.txt", (h + "/link_out.txt").c_str()));
  // From sub, the first ".." leads back to the held folder and is allowed; the second would leave
  // it and has to be refused.
  ASSERT_EQ(0, symlink("../../secret.txt", (h + "/sub/far_out.txt").c_str()));
  ASSERT_EQ(0, symlink((tree.root + "/secret.txt").c_str(), (h + "/abs_out.txt").c_str()));
  ASSERT_EQ(0, symlink((h + "/page.htm").c_str(), (h + "/abs_in.htm").c_str()));
  ASSERT_EQ(0, symlink(tree.root.c_str(), (h + "/dir_out").c_str()));
  // Two links that name each other: following them has to end with ELOOP rather than go on for
  // ever.
  ASSERT_EQ(0, symlink("loop_b", (h + "/loop_a").c_str()));
  ASSERT_EQ(0, symlink("loop_a", (h + "/loop_b").c_str()));
  ASSERT_EQ(0, symlink("/proc/self/root/etc/passwd", (h + "/proc_link").c_str()));
  ASSERT_EQ(0, mkfifo((h + "/pipe").c_str(), 0644));
  // O_PATH gives a descriptor that marks the place without opening the folder for reading, which
  // is enough to open names beneath it.
  int folder = open(h.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The working folder must not matter: a name is never taken from it.
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // The new working folder holds secret.txt, so if a name were taken from there, the case
  // "secret.txt" would give the secret instead of ENOENT.
  ASSERT_EQ(0, chdir(tree.root.c_str()));

  // Both ways have to report the same error for the same name: EXDEV for a step out of the folder
  // and ENOENT for a name that is not there. The text of strerror is copied into a string at once,
  // since a later call may overwrite it.
  const std::string outside = std::string("errno ") + strerror(EXDEV);
  const std::string missing = std::string("errno ") + strerror(ENOENT);
  // Here ".." is allowed as long as the path stays inside: "sub/../page.htm" is served, while
  // "sub/../../secret.txt" goes down one and up two and is refused. The file server is stricter
  // and refuses two dots by name before it gets this far. An empty name and "/" give ENOENT, not
  // the folder itself.
  struct Case {
    const char* name;
    std::string outcome;
  } cases[] = {
      {"page.htm", "inside page"},
      {"/page.htm", "inside page"},               // taken inside the folder
      {"//sub//deep.txt", "deep"},
      {"./sub/./deep.txt", "deep"},
      {"sub/../page.htm", "inside page"},
      {"sub/..", "folder"},
      {"sub/", "folder"},
      {"page.htm/", std::string("errno ") + strerror(ENOTDIR)},
      {"link_in.htm", "inside page"},             // links that stay inside are followed
      {"chain.htm", "inside page"},
      {"sub/up_in.htm", "inside page"},
      {"dir_in/deep.txt", "deep"},
      {"dir_in/up_in.htm", "inside page"},
      {"dir_slash/deep.txt", "deep"},
      {"here/page.htm", "inside page"},
      {"here", "folder"},
      {"secret.txt", missing},                    // the outside file is not in here
      {"..", outside},                            // nothing above the folder
      {"../secret.txt", outside},
      {"sub/../../secret.txt", outside},
      {"link_out.txt", outside},
      {"sub/far_out.txt", outside},
      {"abs_out.txt", outside},                   // absolute links leave the folder
      {"abs_in.htm", outside},                    // even one back into it
      {"dir_out/secret.txt", outside},
      {"loop_a", std::string("errno ") + strerror(ELOOP)},
      {"proc_link", outside},
      {"pipe", "pipe"},                           // opened without waiting for a writer
      {"nothing.htm", missing},
      {"", missing},
      {"/", missing},
  };
  for (WSQL_BeneathMode mode : {WSQL_BENEATH_KERNEL, WSQL_BENEATH_WALK, WSQL_BENEATH_AUTO}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == WSQL_BENEATH_WALK ? " (walk)" : ""));
      EXPECT_EQ(c.outcome, opened(folder, c.name, mode));
    }
  }
  // A folder descriptor that is not open has to fail with EBADF, not fall back to the working
  // folder.
  EXPECT_EQ(-1, WSQL_OpenBeneath(-1, "page.htm"));
  EXPECT_EQ(EBADF, errno);
  // Goes back before the tree is removed, so later tests do not start in a deleted folder.
  EXPECT_EQ(0, chdir(cwd));
  close(folder);
}

// The held file directory is opened again when its setting names another folder.
TEST(FileServer, TheHeldDirectoryFollowsItsSetting) {
  WSQL_Hub hub("HUB_ORVANE", "soap", "ALIAS", nullptr);
  FileTree first;
  first.add("which.txt", "first");
  FakeExchange a("/soap/which.txt");
  WSQL_FileServer::serveFile(&a, &hub);
  EXPECT_EQ("first", a.body);
  {
    // Its constructor installs the second folder. When the block ends, the folder is deleted and
    // the guard restores KSH_DIRECTORY, but the destructor does not install the first folder
    // again; the call after the block does that.
    FileTree second;  // sets KSH_DIRECTORY to a folder of its own
    second.add("which.txt", "second");
    FakeExchange b("/soap/which.txt");
    WSQL_FileServer::serveFile(&b, &hub);
    EXPECT_EQ("second", b.body);
  }
  WSQL_InitFileDirectory();  // the setting is the first folder's again
  FakeExchange c("/soap/which.txt");
  WSQL_FileServer::serveFile(&c, &hub);
  EXPECT_EQ("first", c.body);
}

TEST(File, WritesAndReadsInsideTheDirectory) {
  FileTree tree;
  {
    WSQL_File out("export.xml", WSQL_FILE_WRITE);
    ASSERT_EQ(0, out.open(nullptr));
    EXPECT_EQ(tree.html + "/export.xml", out.getPath());
    // Each of the two lines has nine bytes with its newline, 18 in all, the same number that
    // getBytesWritten reports.
    EXPECT_EQ(0, out.write("line one\nline two\n", 18, nullptr));
    EXPECT_EQ(18u, out.getBytesWritten());
    out.close();
  }
  EXPECT_EQ("line one\nline two\n", readFile(tree.html + "/export.xml"));

  WSQL_File in("export.xml", WSQL_FILE_READ);
  // The size can be asked before the file is opened, and it is one more than the 18 bytes the file
  // holds.
  EXPECT_EQ(19, in.getFileSize());
  ASSERT_EQ(0, in.open(nullptr));
  char line[64];
  // A record ends after its newline, which is kept, and a terminator is added.
  EXPECT_EQ(0, in.readRecord(line, sizeof line, nullptr));
  EXPECT_STREQ("line one\n", line);
  // With room for 5 the record is cut to four characters and the terminator. The rest of the line
  // is not lost: the read below starts with it.
  EXPECT_EQ(0, in.readRecord(line, 5, nullptr));
  EXPECT_STREQ("line", line);
  WSQL_ResponseBuffer* rest = nullptr;
  unsigned int length = 0;
  ASSERT_EQ(0, in.read(&rest, &length, nullptr));
  // The read hands over a buffer that the caller has to delete, so it is put into an owner before
  // anything else can fail. What remains is " two" and a newline, five bytes.
  std::unique_ptr<WSQL_ResponseBuffer> owned(rest);
  EXPECT_EQ(" two\n", std::string(rest->getBuffer(), length));
  // The end of the file gives 5, the same value that a refused open gives, so a caller cannot tell
  // the two apart by the number alone.
  EXPECT_EQ(5, in.readRecord(line, sizeof line, nullptr));  // end of file
  char raw[8];
  unsigned int want = sizeof raw;
  EXPECT_EQ(5, in.read(raw, &want, nullptr));

  // A name with "/" that still leads into the directory.
  WSQL_File full((tree.html + "/sub/a.txt").c_str(), WSQL_FILE_WRITE);
  EXPECT_EQ(0, full.open(nullptr));
}

// A replaced file is the old one until the new one is committed whole: a close without the
// commit (a failure) leaves it as it was, and neither way leaves a temporary file behind.
TEST(File, AReplacedFileChangesOnlyAtItsCommit) {
  FileTree tree;
  tree.add("report.xml", "old");
  // Counts the names in html that begin with ".report.xml.", which are the 12 characters compared.
  // The temporary file lies in the same folder as its target, so it can take the target's place by
  // a rename within one file system.
  auto temporaries = [&] {
    int n = 0;
    DIR* dir = opendir(tree.html.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr)
      if (std::string(entry->d_name).compare(0, 12, ".report.xml.") == 0) n++;
    if (dir) closedir(dir);
    return n;
  };
  {
    WSQL_File dropped("report.xml", WSQL_FILE_REPLACE);
    ASSERT_EQ(0, dropped.open(nullptr));
    EXPECT_EQ(0, dropped.write("new, cut short", 14, nullptr));
    // Shows that the temporary file exists and that the count finds it; without this, the zeros
    // further down would prove little.
    EXPECT_EQ(1, temporaries());
    EXPECT_EQ("old", readFile(tree.html + "/report.xml"));
    // Closing without a commit gives the new content up: the temporary file goes and the old
    // report stays.
    dropped.close();
  }
  EXPECT_EQ("old", readFile(tree.html + "/report.xml"));
  EXPECT_EQ(0, temporaries());
  {
    WSQL_File whole("report.xml", WSQL_FILE_REPLACE);
    ASSERT_EQ(0, whole.open(nullptr));
    EXPECT_EQ(0, whole.write("new", 3, nullptr));
    EXPECT_EQ("old", readFile(tree.html + "/report.xml"));
    // Until this call, readers of report.xml get "old" in full. The checks come after the block,
    // so they also cover what the destructor does to a committed file.
    EXPECT_EQ(0, whole.commit(nullptr));
  }
  EXPECT_EQ("new", readFile(tree.html + "/report.xml"));
  EXPECT_EQ(0, temporaries());
  {
    WSQL_File fresh((tree.html + "/sub/fresh.txt").c_str(), WSQL_FILE_REPLACE);  // a new file alike
    ASSERT_EQ(0, fresh.open(nullptr));
    EXPECT_EQ(0, fresh.commit(nullptr));
  }
  EXPECT_EQ("", readFile(tree.html + "/sub/fresh.txt"));
}

TEST(File, RefusesEverythingOutsideTheDirectory) {
  FileTree tree;
  ASSERT_EQ(0, symlink((tree.root + "/secret.txt").c_str(), (tree.html + "/out.lnk").c_str()));
  // The target does not exist yet, so opening this link for writing in the ordinary way would
  // create new.txt outside the directory. Reading could not show that, which is why the end of the
  // test looks for the file.
  ASSERT_EQ(0, symlink((tree.root + "/new.txt").c_str(), (tree.html + "/new.lnk").c_str()));
  ASSERT_EQ(0, symlink(tree.root.c_str(), (tree.html + "/up").c_str()));
  struct Case {
    std::string name;
    WSQL_File_Open_Mode mode;
  } cases[] = {
      {tree.root + "/secret.txt", WSQL_FILE_READ},
      {tree.root + "/written.txt", WSQL_FILE_WRITE},
      {tree.html + "/../written.txt", WSQL_FILE_WRITE},
      {"out.lnk", WSQL_FILE_READ},
      {"out.lnk", WSQL_FILE_WRITE},  // must not write through the link
      {"new.lnk", WSQL_FILE_WRITE},
      {tree.html + "/up/written.txt", WSQL_FILE_WRITE},
      {"/etc/passwd", WSQL_FILE_READ},
      {std::string(300, 'n'), WSQL_FILE_WRITE},  // too long for the path
      {tree.root + "/written.txt", WSQL_FILE_REPLACE},
      {tree.html + "/up/written.txt", WSQL_FILE_REPLACE},
      {"out.lnk", WSQL_FILE_REPLACE},  // nor replace the link
      {std::string(300, 'n'), WSQL_FILE_REPLACE},
  };
  // Each name gives 5 from open, whatever the reason, and puts the message on the exchange. The
  // object stays usable afterwards: a write also gives 5 and the size is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 80));
    WSQL_File f(c.name.c_str(), c.mode);
    FakeExchange x("/soap/x");
    EXPECT_EQ(5, f.open(&x));
    EXPECT_TRUE(x.isRequestErrorSet());
    EXPECT_STREQ("Unable to open file.", x.getErrorMessage());
    EXPECT_EQ(5, f.write("x", 1, nullptr));
    EXPECT_EQ(0, f.getFileSize());
  }
  // Catches an open that empties or writes the outside file first and refuses only afterwards; the
  // return values above would not show that.
  EXPECT_EQ(kSecret, readFile(tree.root + "/secret.txt"));
  EXPECT_NE(0, access((tree.root + "/written.txt").c_str(), F_OK));
  EXPECT_NE(0, access((tree.root + "/new.txt").c_str(), F_OK));

  EXPECT_EQ(kSecret, readFile(tree.root + "/secret.txt"));
  struct stat link;
  // lstat looks at the link itself. A replace that renamed its temporary file over the name would
  // have left a regular file here.
  EXPECT_TRUE(lstat((tree.html + "/out.lnk").c_str(), &link) == 0 && S_ISLNK(link.st_mode));
  // 9 is none of the open modes. It gives 6, so a wrong mode can be told from a refused name,
  // which gives 5.
  WSQL_File badMode("a.txt", static_cast<WSQL_File_Open_Mode>(9));
  EXPECT_EQ(6, badMode.open(nullptr));
}

}  // namespace
