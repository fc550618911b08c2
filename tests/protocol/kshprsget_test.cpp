// Tests of the QX_Get setup: requests parsed by the SOAP grammar from bodies that name the
// sample catalog's tables, objects, columns and attributes; the default target, the checks of
// columns and filters in both modes, history's own column, the identifier form of attribute
// names and the refusals with their messages.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/protocol/setup_fixture.h"

namespace setuptest {
namespace {

// The inner XML is pasted in as it stands, so a case writes its own tags and escapes.
std::string Get(const std::string& inner) { return "<QX_Get>" + inner + "</QX_Get>"; }

class GetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { Catalog(); }

  // The setup works on the descriptor that the grammar filled when Parsed was built, so the
  // grammar must have succeeded first. The check is an EXPECT because gtest's ASSERT macros need a
  // function returning void, and this one returns the setup's code.
  int Run(Parsed& p) {
    EXPECT_EQ(p.status, 0) << p.exchange.message() << " " << p.exchange.detail();
    return WSQL_SetupGetMethod(&p.exchange, &p.d);
  }

  QuietTrace quiet;
};

// Copies the names into strings, so that two lists are compared by their text and not by the
// addresses of the descriptor's pointers.
std::vector<std::string> Columns(const WSQL_Request_t& d) {
  return std::vector<std::string>(d.columns, d.columns + d.columnCount);
}

TEST_F(GetSetupTest, DefaultTarget) {
  struct Case {
    const char* inner;
    bool allManaged;  // NODELIST=*ALL added by the setup
  } cases[] = {
      {"", true},
      {"<table>OLNX.CPUUSE</table>", true},
      {"<table>OLNX.CPUUSE</table><target>web01.lnx</target>", false},
      {"<table>OLNX.CPUUSE</table><action>start</action>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Get(c.inner));
    // The count is taken before the setup runs. A named target has already been stored as a
    // NODELIST setting by the grammar, so only the difference shows whether the setup added one of
    // its own.
    int parmas = p.d.parmaCount;
    ASSERT_EQ(Run(p), 0) << p.exchange.message();
    EXPECT_FALSE(p.exchange.isRequestErrorSet());
    EXPECT_EQ(p.d.reqType & REQTYPE_ALL_MANAGED, c.allManaged ? REQTYPE_ALL_MANAGED : 0u);
    if (c.allManaged) {
      // This has to be an ASSERT, because the next two lines read the slot at the old count, which
      // is filled only if a setting was added.
      ASSERT_EQ(p.d.parmaCount, parmas + 1);
      EXPECT_STREQ(p.d.parma[parmas].name, "NODELIST");
      EXPECT_STREQ(p.d.parma[parmas].value, "*ALL");
    } else {
      EXPECT_EQ(p.d.parmaCount, parmas);
    }
  }
}

TEST_F(GetSetupTest, DefaultTargetNeedsAFreeParmaSetting) {
  std::string inner = "<table>OLNX.CPUUSE</table>";
  // KEY0 to KEY9 take up every slot, so the default NODELIST finds no place. The request is then
  // refused with 7 and not marked as the client's error, and the count stays as it was.
  for (int i = 0; i < WSQL_MAX_PARMA; i++) inner += "<parma>KEY" + std::to_string(i) + ";v</parma>";
  Parsed p(Get(inner));
  ASSERT_EQ(p.d.parmaCount, WSQL_MAX_PARMA);
  EXPECT_EQ(Run(p), 7);
  EXPECT_FALSE(p.exchange.isClientError());
  EXPECT_EQ(p.exchange.message(), "Unable to obtain memory.");
  EXPECT_EQ(p.d.parmaCount, WSQL_MAX_PARMA);
}

// Requests that pass: the table found by name, by object name in any case, or by its view
// name; columns and filters in both modes.
TEST_F(GetSetupTest, NamesTheCatalogKnowsPass) {
  struct Case {
    const char* inner;
    std::vector<std::string> columns;  // after the setup
  } cases[] = {
      {"<table>OLNX.CPUUSE</table><column>ORIGINNODE</column><column>busypct</column>",
       {"ORIGINNODE", "busypct"}},
      {"<object>cpu_use</object><attribute>Busy_Percent</attribute><attribute>Cpu</attribute>",
       {"Busy_Percent", "Cpu"}},
      {"<attribute>Fs_Use.Mount_Dir</attribute><attribute>Fs_Use.Used_Percent</attribute>",
       {"Mount_Dir", "Used_Percent"}},
      {"<table>OLNX.VCPUUSE</table><column>BUSYPCT</column>", {"BUSYPCT"}},
      {"<table>Z9SRV.TSITDESC</table><filter>SITNAME;EQ;Linux_CPU_Busy_Crit</filter>", {}},
      {"<object>Situation_Definition</object><afilter>Situation_Name;EQ;VM_Host_Offline</afilter>",
       {}},
      {"<table>OLNX.CPUUSE</table><history>Yes</history><column>WRITETIME</column>"
       "<column>BUSYPCT</column><filter>writetime;GE;1250610000000000</filter>",
       {"WRITETIME", "BUSYPCT"}},
      {"<object>Cpu_Use</object><history>y</history><attribute>Write_Time</attribute>"
       "<afilter>WRITE_TIME;GE;1250610000000000</afilter>",
       {"Write_Time"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Get(c.inner));
    ASSERT_EQ(Run(p), 0) << p.exchange.message();
    EXPECT_FALSE(p.exchange.isRequestErrorSet());
    // The names stay as the client spelled them. A column sent as busypct matches the catalog but
    // is not rewritten to BUSYPCT, while an attribute sent as Fs_Use.Mount_Dir has lost its object
    // part in the grammar.
    EXPECT_EQ(Columns(p.d), c.columns);
  }
}

// The setup rewrites names in the descriptor itself, for attributes and afilters alike:
// %Used_Percent becomes Used_Percent and *Fs_Kind! becomes Fs_Kind. The filter's value is left
// alone.
TEST_F(GetSetupTest, AttributeNamesTakeTheirIdentifierForm) {
  Parsed p(Get("<object>Fs_Use</object><attribute>%Used_Percent</attribute>"
               "<attribute>$Mount_Dir</attribute><afilter>%Used_Percent;GT;80</afilter>"
               "<afilter>*Fs_Kind!;EQ;ext4</afilter>"));
  ASSERT_EQ(Run(p), 0) << p.exchange.message();
  EXPECT_EQ(Columns(p.d), (std::vector<std::string>{"Used_Percent", "Mount_Dir"}));
  ASSERT_EQ(p.d.filterCount, 2);
  EXPECT_STREQ(p.d.filters[0].name, "Used_Percent");
  EXPECT_STREQ(p.d.filters[1].name, "Fs_Kind");
  EXPECT_STREQ(p.d.filters[1].value, "ext4");
}

// Table names must match in case, although column and object names need not: olnx.cpuuse is
// refused here. The time column is known only when history is asked for, as WRITETIME among
// columns and as Write_Time among attributes. Column mode and attribute mode do not accept each
// other's names.
TEST_F(GetSetupTest, UnknownNamesAreRefused) {
  struct Case {
    const char* inner;
    const char* message;
  } cases[] = {
      {"<table>OLNX.NOPE</table><column>BUSYPCT</column>", "QX_Get table \"OLNX.NOPE\" Not Found."},
      {"<table>olnx.cpuuse</table><column>BUSYPCT</column>",
       "QX_Get table \"olnx.cpuuse\" Not Found."},
      {"<object>No_Such</object><attribute>Busy_Percent</attribute>",
       "QX_Get object \"No_Such\" Not Found."},
      {"<column>BUSYPCT</column>", "QX_Get table \"\" Not Found."},
      {"<table>OLNX.CPUUSE</table><column>BUSYPCT</column><column>Busy_Percent</column>",
       "QX_Get column \"Busy_Percent\" Not Found."},
      {"<object>Cpu_Use</object><attribute>Busy_Percent</attribute><attribute>BUSYPCT</attribute>",
       "QX_Get attribute \"BUSYPCT\" Not Found."},
      {"<object>Cpu_Use</object><attribute>%Busy Percent</attribute>",
       "QX_Get attribute \"%Busy Percent\" Not Found."},
      {"<table>OLNX.CPUUSE</table><column>WRITETIME</column>",
       "QX_Get column \"WRITETIME\" Not Found."},
      {"<object>Cpu_Use</object><attribute>Write_Time</attribute>",
       "QX_Get attribute \"Write_Time\" Not Found."},
      {"<object>Cpu_Use</object><history>Y</history><attribute>WRITETIME</attribute>",
       "QX_Get attribute \"WRITETIME\" Not Found."},
      {"<table>OLNX.CPUUSE</table><column>BUSYPCT</column><filter>Busy_Percent;GT;90</filter>",
       "QX_Get filter column \"Busy_Percent\" Not Found."},
      {"<object>Cpu_Use</object><attribute>Busy_Percent</attribute>"
       "<afilter>No_Such;EQ;1</afilter>",
       "QX_Get filter attribute \"No_Such\" Not Found."},
      {"<table>OLNX.CPUUSE</table><filter>x\" OR \"1\"=\"1;EQ;1</filter>",
       "QX_Get filter column \"x\" OR \"1\"=\"1\" Not Found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    Parsed p(Get(c.inner));
    EXPECT_EQ(Run(p), 400);
    EXPECT_TRUE(p.exchange.isClientError());
    // The message quotes the name as it was sent, so %Busy Percent keeps its sign and its blank,
    // and quotes inside a filter name are not escaped.
    EXPECT_EQ(p.exchange.message(), c.message);
  }
}

TEST_F(GetSetupTest, AttributeNameInTheMessageIsCutTo79) {
  std::string name(120, 'A');
  Parsed p(Get("<object>Cpu_Use</object><attribute>" + name + "</attribute>"));
  EXPECT_EQ(Run(p), 400);
  // Of the 120 letters sent, 79 come back. The lookup still fails in the usual way with 400, so
  // the cut affects just the text.
  EXPECT_EQ(p.exchange.message(), "QX_Get attribute \"" + name.substr(0, 79) + "\" Not Found.");
}

// With an action the request is left to the engine when its table is not in the catalog.
TEST_F(GetSetupTest, ActionRequestsWithoutCatalogTableAreNotChecked) {
  Parsed p(Get("<table>OSET.DYNAMIC</table><action>start</action><column>ANY</column>"
               "<filter>OTHER;EQ;1</filter>"));
  // This is the condition the test depends on: without the action bit the unknown table would be
  // refused, as in the test above.
  ASSERT_NE(p.d.methods & METHOD_ACTION, 0u);
  EXPECT_EQ(Run(p), 0);
  EXPECT_FALSE(p.exchange.isRequestErrorSet());
  // A request with an action gets no default NODELIST either, so the list of settings is still
  // empty.
  EXPECT_EQ(p.d.parmaCount, 0);
}

TEST_F(GetSetupTest, WithoutExchangeNothingBreaks) {
  Parsed p(Get("<table>OLNX.NOPE</table><column>BUSYPCT</column>"));
  // With no exchange to hold a message, the return code alone tells the caller that the table was
  // refused. A null descriptor must also give a code other than 0.
  EXPECT_EQ(WSQL_SetupGetMethod(nullptr, &p.d), 400);
  EXPECT_NE(WSQL_SetupGetMethod(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace setuptest
