// The choice of a rendered GET answer: which Accept headers put HTML ahead of XML, which style
// sheet names may be rendered, and the size past which an answer stays XML.
#include "gateway/kshrender.h"

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"

namespace {

TEST(RenderChoice, AcceptPutsHtmlAheadOfXmlOrNot) {
  struct Case {
    const char* accept;
    bool html;
  };
  const Case cases[] = {
      // What browsers send for a page.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7", true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"text/html", true},
      {"TEXT/HTML ; q=1", true},
      {"text/html, */*", true},                  // same q, HTML first
      {"*/*, text/html", false},                 // same q, XML (by the wildcard) first
      {"application/xml, text/html", false},
      {"text/html;q=0.5, application/xml", false},
      {"text/xml;q=0.2, text/html;q=0.3", true},
      {"text/html;q=0", false},
      {"text/html;q=bogus, text/xml;q=0.1", false},  // a malformed q counts as 0
      {"*/*", false},                             // curl and most scripts
      {"application/xml", false},
      {"text/*", false},
      {"", false},
      {nullptr, false},
      {",,;;,", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSQL_AcceptPrefersHtml(c.accept), c.html) << (c.accept ? c.accept : "(null)");
  }
}

TEST(RenderChoice, OnlyRelativeSheetNamesInsideTheDirectoryAreRendered) {
  struct Case {
    const char* href;
    bool renderable;
  };
  const Case cases[] = {
      {"rows.xsl", true},
      {"sheets/report-cpu.xsl", true},
      {"../rows.xsl", false},
      {"a/../rows.xsl", false},
      {"./rows.xsl", false},
      {"/soap/rows.xsl", false},
      {"http://example.com/rows.xsl", false},
      {"rows.xsl?x=1", false},
      {"rows.xml", false},
      {"a//rows.xsl", false},
      {".xsl", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSQL_RenderableSheet(c.href), c.renderable) << (c.href ? c.href : "(null)");
  }
}

TEST(RenderChoice, TheSizeLimitComesFromTheSetting) {
  struct Case {
    const char* value;
    uint64_t bytes;
  };
  const Case cases[] = {
      {nullptr, 8ull << 20}, {"1", 1ull << 20}, {"0", 0}, {"-3", 0}, {"999999", 4096ull << 20},
  };
  for (const Case& c : cases) {
    testsupport::EnvGuard guard("KSH_RENDER_MAX_MB", c.value);
    EXPECT_EQ(WSQL_RenderMaxBytes(), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
