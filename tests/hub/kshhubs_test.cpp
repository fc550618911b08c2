// Tests of searchHubList: the first hub of gHubList whose alias matches without regard to
// case, the trace of each alias visited, and an absent list.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"

namespace {

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

class SearchHubList : public ::testing::Test {
 protected:
  void SetUp() override {
    WSQL_HubListDelete();
    for (auto& hub : hubs_) ASSERT_EQ(WSQL_HubListAppend(hub.get()), 0);
  }
  void TearDown() override { WSQL_HubListDelete(); }

  std::unique_ptr<WSQL_Hub> hubs_[3] = {
      std::unique_ptr<WSQL_Hub>(new WSQL_Hub("T1", "s1", "soap", nullptr)),
      std::unique_ptr<WSQL_Hub>(new WSQL_Hub("T2", "s2", "SOAP", nullptr)),
      std::unique_ptr<WSQL_Hub>(new WSQL_Hub("T3", "s3", "other", nullptr))};
};

TEST_F(SearchHubList, FindsTheFirstAliasWithoutRegardToCase) {
  struct Case {
    const char* alias;
    int expected;  // index into hubs_, -1 for none
  } cases[] = {{"SOAP", 0}, {"soap", 0}, {"Other", 2}, {"othe", -1}, {"missing", -1},
               {nullptr, -1}};
  for (const Case& c : cases) {
    WSQL_Hub* expected = c.expected < 0 ? nullptr : hubs_[c.expected].get();
    EXPECT_EQ(searchHubList(c.alias), expected) << (c.alias ? c.alias : "null");
  }
}

TEST_F(SearchHubList, TracesEachAliasVisited) {
  char file[] = "/tmp/kshhubs_trace_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(Trace_SetFile(file), 0);
  ASSERT_EQ(Trace_Configure("kshhubs=state"), 0);
  searchHubList("other");
  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(file);
  EXPECT_EQ(countLines(text, "Search alias: \"soap\""), 1) << text;
  EXPECT_EQ(countLines(text, "Search alias: \"SOAP\""), 1) << text;
  EXPECT_EQ(countLines(text, "Search alias: \"other\""), 1) << text;
}

TEST(SearchHubListEmpty, NoListFindsNothing) {
  WSQL_HubListDelete();
  EXPECT_EQ(searchHubList("soap"), nullptr);
}

}  // namespace
