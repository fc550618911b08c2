// Tests of the XSLT hook: rows transformed to HTML with sheets, includes and documents of the
// file directory; every way out of the directory, to the network or to a written file refused
// with the whole transform; entities refused; malformed sheets and inputs give a status.
#include "requests/kshxslt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/kshanchor.h"

namespace {

// Two rows with different nodes and values, so a test can tell whether a sheet visited both and in
// which order.
const char kRows[] =
    "<TABLE name=\"OLNX.CPUUSE\"><OBJECT>Linux CPU</OBJECT><DATA>"
    "<ROW><ORIGINNODE>web01.lnx</ORIGINNODE><BUSYPCT>42</BUSYPCT></ROW>"
    "<ROW><ORIGINNODE>db01.lnx</ORIGINNODE><BUSYPCT>7</BUSYPCT></ROW>"
    "</DATA></TABLE>";

const char kSheetHead[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">";

// Wraps templates into a complete style sheet, so each test spells out only the part it is about.
std::string sheet(const std::string& body) { return kSheetHead + body + "</xsl:stylesheet>"; }

// What one transform gave back. resultNull is kept apart from the text, because an empty result
// and a missing one both have an empty text.
struct Outcome {
  int rc;
  std::string text;
  bool resultNull;
};

// Every test gets a temporary root with two folders: html, which becomes the file directory, and
// outside, which holds files that no transform may reach. The links from the first into the second
// are the ways out that a check of names alone would miss.
class Xslt : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and the name
    // is read from it afterwards.
    char pattern[] = "/tmp/orvane-xslt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    html_ = root_ + "/html";
    ASSERT_EQ(mkdir(html_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((html_ + "/xsl").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/outside").c_str(), 0700), 0);

    write(html_ + "/rows.xsl",
          sheet("<xsl:output method=\"html\"/>"
                "<xsl:template match=\"/TABLE\"><html><body><h1><xsl:value-of select=\"OBJECT\"/></h1>"
                "<table><xsl:for-each select=\"DATA/ROW\"><tr><td><xsl:value-of select=\"ORIGINNODE\"/>"
                "</td><td><xsl:value-of select=\"BUSYPCT\"/></td></tr></xsl:for-each></table>"
                "</body></html></xsl:template>"));
    // The name in document() is resolved from the folder of this sheet, so ".." leads from xsl up
    // to html and stays inside the directory. A rule that refused every ".." would break this
    // sheet.
    write(html_ + "/xsl/common.xsl",
          sheet("<xsl:template name=\"label\"><xsl:value-of select=\"document('../names.xml')/names/n[@id=current()/ORIGINNODE]\"/></xsl:template>"));
    write(html_ + "/xsl/named.xsl",
          sheet("<xsl:include href=\"common.xsl\"/><xsl:output method=\"text\"/>"
                "<xsl:template match=\"/\"><xsl:for-each select=\"//ROW\"><xsl:call-template name=\"label\"/>;</xsl:for-each></xsl:template>"));
    write(html_ + "/names.xml",
          "<names><n id=\"web01.lnx\">Web server</n><n id=\"db01.lnx\">Database</n></names>");
    write(html_ + "/empty.xsl", sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"/>"));

    // Both are well-formed and readable, so a refusal in the tests comes from where they lie and
    // not from their content.
    write(root_ + "/outside/outside.xsl", sheet("<xsl:template match=\"/\">outside</xsl:template>"));
    write(root_ + "/outside/secret.xml", "<secret>do not read</secret>");
    ASSERT_EQ(symlink((root_ + "/outside/outside.xsl").c_str(), (html_ + "/link.xsl").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/outside").c_str(), (html_ + "/linkdir").c_str()), 0);

    // The variable has to be set before the file directory is initialised, and the directory
    // before the transform hook.
    setenv("KSH_DIRECTORY", html_.c_str(), 1);
    ASSERT_EQ(WSQL_InitFileDirectory(), 0);
    ASSERT_EQ(WSQL_XSLT::initOnce(), 0);
  }
  void TearDown() override {
    unsetenv("KSH_DIRECTORY");
    // rm removes the symbolic links themselves and does not follow them; the quotes keep the path
    // one word for the shell.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Binary mode writes the bytes unchanged, including the zero byte of a test below, and
  // truncation lets a test reuse a name.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Runs one transform and checks the contract of its outputs on the way: a result is terminated
  // by a zero byte just past its length and is released by the caller with free, and without a
  // result the length is 0. The input and the name are copied because the call takes writable
  // pointers.
  static Outcome run(const std::string& name, const std::string& input = kRows) {
    std::string text = input;
    std::string sheetName = name;
    // Both outputs start with values that no good answer would leave, so a call that fails without
    // clearing them is noticed.
    char* result = reinterpret_cast<char*>(1);
    unsigned length = 99;
    Outcome o;
    o.rc = WSQL_XSLT::transformObject(&text[0], static_cast<int>(text.size()), &sheetName[0],
                                      &result, &length);
    o.resultNull = result == nullptr;
    if (result != nullptr) {
      o.text.assign(result, length);
      EXPECT_EQ(result[length], '\0');
      free(result);
    } else {
      EXPECT_EQ(length, 0u);
    }
    return o;
  }

  std::string root_, html_;
};

TEST_F(Xslt, TransformsRowsToHtml) {
  Outcome o = run("rows.xsl");
  ASSERT_EQ(o.rc, 0);
  EXPECT_NE(o.text.find("<h1>Linux CPU</h1>"), std::string::npos) << o.text;
  // The line breaks between the cells come from the HTML output method of the sheet, which
  // indents; the sheet itself has none there.
  EXPECT_NE(o.text.find("<tr>\n<td>web01.lnx</td>\n<td>42</td>\n</tr>"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("<td>db01.lnx</td>"), std::string::npos);
}

TEST_F(Xslt, SheetsIncludeAndReadFilesOfTheDirectory) {
  Outcome o = run("xsl/named.xsl");
  ASSERT_EQ(o.rc, 0);
  // The names stand in the order of the rows, which shows that the included template looked up
  // each row's own node.
  EXPECT_EQ(o.text, "Web server;Database;");
}

TEST_F(Xslt, AnEmptyResultIsAnEmptyText) {
  Outcome o = run("empty.xsl");
  ASSERT_EQ(o.rc, 0);
  // Nothing to output is still a success: the caller gets a text of length 0 that it has to free,
  // not a null pointer.
  EXPECT_FALSE(o.resultNull);
  EXPECT_EQ(o.text, "");
}

TEST_F(Xslt, SheetsOutsideTheDirectoryAreRefused) {
  struct Case {
    std::string name;
    // A sheet that does not exist gives 5, while a name that is refused gives 6, so a caller can
    // tell the two apart.
    int rc;
  } cases[] = {
      {"../outside/outside.xsl", 6},
      {"xsl/../../outside/outside.xsl", 6},
      {root_ + "/outside/outside.xsl", 6},
      {"link.xsl", 6},               // a symbolic link out of the directory
      {"linkdir/outside.xsl", 6},    // a linked folder
      {"missing.xsl", 5},
      {"", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.name);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_TRUE(o.resultNull);
  }
}

TEST_F(Xslt, WhatATransformMayNotDoFailsIt) {
  // A port that listens but must never see a connection.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one; getsockname reads it back for the
  // address used in the sheets.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/names.xml";

  // Copies the value of an expression into the output, so anything document() managed to read
  // would appear in the result.
  auto valueOf = [](const std::string& expr) {
    return sheet("<xsl:template match=\"/\"><out><xsl:copy-of select=\"" + expr +
                 "\"/></out></xsl:template>");
  };
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"xsl:document writes a file",
       sheet("<xsl:template match=\"/\"><xsl:document href=\"written.txt\" method=\"text\">x"
             "</xsl:document></xsl:template>")},
      {"xsl:document with an absolute name",
       sheet("<xsl:template match=\"/\"><xsl:document href=\"" + root_ + "/written.txt\" method=\"text\">x"
             "</xsl:document></xsl:template>")},
      {"document() over the network", valueOf("document('" + url + "')")},
      {"document() of /etc/passwd", valueOf("document('/etc/passwd')")},
      {"document() of a file URL", valueOf("document('file:///etc/passwd')")},
      {"document() outside the directory", valueOf("document('../outside/secret.xml')")},
      {"document() through a linked folder", valueOf("document('linkdir/secret.xml')")},
      {"including a sheet outside", sheet("<xsl:include href=\"../outside/outside.xsl\"/>")},
      {"importing a sheet over the network", sheet("<xsl:import href=\"" + url + "\"/>")},
      {"endless recursion",
       sheet("<xsl:template match=\"/\"><xsl:call-template name=\"again\"/></xsl:template>"
             "<xsl:template name=\"again\"><x><xsl:call-template name=\"again\"/></x></xsl:template>")},
      {"a message that ends the transform",
       sheet("<xsl:template match=\"/\"><xsl:message terminate=\"yes\">stop</xsl:message></xsl:template>")},
  };
  // Any status other than 0 will do, but there must be no partial result, also where the transform
  // had already produced output before it was stopped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write(html_ + "/case.xsl", c.text);
    Outcome o = run("case.xsl");
    EXPECT_NE(o.rc, 0);
    EXPECT_TRUE(o.resultNull);
  }
  // The relative name could have been resolved against the sheet's folder or the working
  // directory, and the absolute one names the root, so all three places are checked.
  EXPECT_NE(access((html_ + "/written.txt").c_str(), F_OK), 0);
  EXPECT_NE(access((root_ + "/written.txt").c_str(), F_OK), 0);
  EXPECT_NE(access("written.txt", F_OK), 0);
  // The listener does not block, so accept returns at once with an error when no connection is
  // waiting; a blocking one would hang the test in the good case.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody connected
  close(listener);
}

TEST_F(Xslt, EntitiesAreRefusedInInputsAndSheets) {
  // Copies the whole input to the output, so the content of an expanded entity would be visible.
  write(html_ + "/copy.xsl",
        sheet("<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template>"));
  // External files, nested internal entities, a parameter entity and an unparsed one. The nested
  // ones grow tenfold per level, 10, 100 and then 1000 characters, which is small, so size is not
  // what refuses them. The unparsed entity is declared but not referenced, so a declaration is
  // enough.
  const std::string inputs[] = {
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + root_ + "/outside/secret.xml\">]><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/p.dtd\"> %p;]><r/>",
      "<!DOCTYPE r [<!ENTITY u SYSTEM \"x\" NDATA n><!NOTATION n SYSTEM \"n\">]><r/>",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    Outcome o = run("copy.xsl", input);
    EXPECT_EQ(o.rc, 6);
    EXPECT_TRUE(o.resultNull);
  }
  // An external DTD is not loaded (no network, no file), and the input still transforms.
  Outcome o = run("copy.xsl", "<!DOCTYPE r SYSTEM \"" + root_ + "/outside/secret.dtd\"><r>ok</r>");
  EXPECT_EQ(o.rc, 0);
  EXPECT_NE(o.text.find("<r>ok</r>"), std::string::npos);

  // The same rule for the style sheet: the declaration stands in front of an otherwise valid
  // sheet.
  write(html_ + "/entity.xsl",
        "<!DOCTYPE xsl:stylesheet [<!ENTITY s SYSTEM \"file:///etc/passwd\">]>" +
            sheet("<xsl:template match=\"/\">&s;</xsl:template>"));
  o = run("entity.xsl");
  EXPECT_EQ(o.rc, 6);
  EXPECT_TRUE(o.resultNull);
}

TEST_F(Xslt, MalformedSheetsAndInputsGiveAStatus) {
  write(html_ + "/broken.xsl", std::string(kSheetHead) + "<xsl:template match=\"/\">");
  write(html_ + "/notxslt.xsl", "<html><body>not a style sheet</body></html>");
  write(html_ + "/badxpath.xsl", sheet("<xsl:template match=\"/\"><xsl:value-of select=\"((\"/></xsl:template>"));
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  write(html_ + "/binary.xsl", std::string("\0\1\2\xff\xfe", 5));
  const char* sheets[] = {"broken.xsl", "notxslt.xsl", "badxpath.xsl", "binary.xsl"};
  for (const char* name : sheets) {
    SCOPED_TRACE(name);
    Outcome o = run(name);
    EXPECT_EQ(o.rc, 6);
    EXPECT_TRUE(o.resultNull);
  }
  // No content, unclosed elements, two roots, plain text, a zero byte inside an element and bytes
  // that are not UTF-8. The length 8 counts the zero byte: 3 for the opening tag, 1, and 4 for the
  // closing tag.
  const std::string inputs[] = {"", "<TABLE><ROW>", "<a/><b/>", "not xml at all",
                                std::string("<a>\0</a>", 8), "<a>\xff\xfe</a>"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    Outcome o = run("rows.xsl", input);
    EXPECT_EQ(o.rc, 6);
    EXPECT_TRUE(o.resultNull);
  }
}

TEST_F(Xslt, BadArgumentsAreRefused) {
  char text[] = "<a/>";
  char name[] = "rows.xsl";
  char* result = nullptr;
  unsigned length = 0;
  // Each call has exactly one bad argument, so a refusal can be traced to that argument.
  EXPECT_EQ(WSQL_XSLT::transformObject(nullptr, 4, name, &result, &length), 6);
  EXPECT_EQ(WSQL_XSLT::transformObject(text, -1, name, &result, &length), 6);
  EXPECT_EQ(WSQL_XSLT::transformObject(text, 4, nullptr, &result, &length), 6);
  EXPECT_EQ(WSQL_XSLT::transformObject(text, 4, name, nullptr, &length), 6);
  EXPECT_EQ(WSQL_XSLT::transformObject(text, 4, name, &result, nullptr), 6);
  // None of the refused calls stored a pointer, so there is nothing to free.
  EXPECT_EQ(result, nullptr);
}

// Eight threads each run 20 rounds of one permitted and one refused transform. Mixing them shows
// whether the outcome of one thread's transform leaks into another's.
TEST_F(Xslt, TransformsRunOnSeveralThreadsAtOnce) {
  write(html_ + "/out.xsl", sheet("<xsl:template match=\"/\"><xsl:copy-of select=\"document('../outside/secret.xml')\"/></xsl:template>"));
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; -1 means that no problem has been
  // recorded yet.
  std::vector<int> good(8, -1), refused(8, -1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Outcome a = run("xsl/named.xsl");
        Outcome b = run("out.xsl");
        // Keeps the failing status, or 1 when the status was 0 but the text was wrong. Later good
        // rounds do not clear it.
        if (a.rc != 0 || a.text != "Web server;Database;") good[t] = a.rc == 0 ? 1 : a.rc;
        if (b.rc == 0) refused[t] = 1;
      }
      // Turns an untouched -1 into 0 once all rounds are done, so a thread that did not get this
      // far would also be noticed below.
      if (good[t] == -1) good[t] = 0;
      if (refused[t] == -1) refused[t] = 0;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(good[t], 0) << "thread " << t;
    EXPECT_EQ(refused[t], 0) << "thread " << t;
  }
}

}  // namespace
