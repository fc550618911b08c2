// Attribute files: keyword matching, items and their boundaries, exclusions, enumeration pairs,
// type numbers, name bounds, and the directory scan with its settings.
#include "catalog/kshatrp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "catalog/kshcat.h"
#include "catalog_fixture.h"

namespace {

// Parses `text` as the attribute file "test.atr" into a catalog of its own.
class AttrFile {
 public:
  explicit AttrFile(const std::string& text) {
    dir.write("test.atr", text);
    WSQL_AttrParser parser(&catalog);
    rc = parser.parseFile(dir.path().c_str(), "test.atr");
  }
  WSQL_Table* table(const char* name) { return catalog.GetTable(name); }
  WSQL_Column* column(const char* tableName, const char* col) {
    WSQL_Table* t = catalog.GetTable(tableName);
    return t != nullptr ? t->GetColumn(col) : nullptr;
  }
  // Column names of a table in list order, joined by ','.
  std::string columns(const char* tableName) {
    WSQL_Table* t = catalog.GetTable(tableName);
    if (t == nullptr) return "<no table>";
    std::string out;
    LinkedListIter it(t->Columns());
    while (void* v = it.Next()) {
      if (!out.empty()) out += ",";
      out += static_cast<WSQL_Column*>(v)->ColName();
    }
    return out;
  }

  ScratchDir dir;
  WSQL_Catalog catalog;
  int rc = -1;
};

// One item of application OLNX, table CPUUSE, with the given lines added.
std::string item(const std::string& extra, const char* appl = "OLNX") {
  return std::string("appl ") + appl + "\ntabl CPUUSE\nentr ATTR\nname Cpu_Use.Busy_Percent\n" +
         "colu BUSYPCT\n" + extra;
}

}  // namespace

TEST(AttrParser, TwoItemsOfOneTableGiveOneTableWithColumnsInFileOrder) {
  AttrFile f(
      "appl olnx\n"
      "tabl cpuuse\n"
      "entr ATTR\n"
      "name Cpu_Use.Idle_Percent\n"
      "colu idlepct\n"
      "type 1\n"
      "entr ATTR\n"
      "name Cpu_Use.Busy_Percent\n"
      "colu busypct\n"
      "type 4\n"
      "scal 2\n");
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.catalog.Count(), 1u);
  WSQL_Table* t = f.table("OLNX.CPUUSE");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->ObjectName(), "Cpu_Use");
  EXPECT_STREQ(t->AttributeFilename(), "test.atr");
  EXPECT_EQ(f.columns("OLNX.CPUUSE"), "IDLEPCT,BUSYPCT");
  WSQL_Column* busy = t->GetColumn("BUSYPCT");
  ASSERT_NE(busy, nullptr);
  EXPECT_STREQ(busy->AttrName(), "Busy_Percent");
  EXPECT_EQ(busy->GetType(), 496);
  EXPECT_EQ(busy->GetScale(), 2);
  EXPECT_FALSE(busy->Hidden());
  EXPECT_EQ(t->GetColumn("IDLEPCT")->GetScale(), 0);  // scale is reset between items
}

TEST(AttrParser, KeywordsMatchOnTheirFirstFourCharactersWithTheFirstAsWritten) {
  struct Case {
    const char* nameLine;  // the line that should give the attribute name
    bool found;
  } cases[] = {
      {"name Obj.Attr", true},
      {"nAME Obj.Attr", true},        // characters 2 to 4 in any case
      {"namespace Obj.Attr", true},   // only the first four characters count
      {"name\tObj.Attr", true},       // a tab separates like a blank
      {"name    Obj.Attr   ", true},  // further blanks skipped, value trimmed
      {"NAME Obj.Attr", false},       // the first character must be lower case
      {"nam Obj.Attr", false},        // keyword cut short: not in the table
      {"name", false},                // no blank: ignored
      {"* name Obj.Attr", false},     // a comment line
      {" name Obj.Attr", false},      // a leading blank shifts the keyword
  };
  for (const Case& c : cases) {
    AttrFile f(std::string("appl OLNX\ntabl T\nentr ATTR\n") + c.nameLine + "\ncolu C\n");
    WSQL_Column* col = f.column("OLNX.T", "C");
    EXPECT_EQ(col != nullptr, c.found) << c.nameLine;
    if (col != nullptr) {
      EXPECT_STREQ(col->AttrName(), "Attr") << c.nameLine;
    }
  }
}

TEST(AttrParser, ShortLinesAndLinesWithoutBlankAreIgnored) {
  // "colu" alone has no blank and sets nothing, so the item has no column and creates nothing;
  // the short and empty lines around it change nothing either.
  AttrFile f("appl OLNX\ntabl T\nentr ATTR\nname O.A\na b\n\n \nab\ncolu\n");
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.catalog.Count(), 0u);
}

TEST(AttrParser, ValuesAreTrimmedAndNamesUpperCased) {
  AttrFile f(
      "appl   olnx  \r\n"
      "tabl cpuuse trailing words\r\n"
      "entr ATTR\r\n"
      "name   Cpu Use.Busy Percent (%)  \r\n"
      "colu  busypct \r\n");
  WSQL_Table* t = f.table("OLNX.CPUUSE");  // the table name is cut at its first blank
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->ObjectName(), "Cpu Use");
  WSQL_Column* c = t->GetColumn("BUSYPCT");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->AttrName(), "BusyPercent");  // converted to an identifier
}

TEST(AttrParser, AttributeNameConversionDropsLeadingNonLetters) {
  AttrFile f(item("").replace(item("").find("Busy_Percent"), 12, "_1st-Value"));
  WSQL_Column* c = f.column("OLNX.CPUUSE", "BUSYPCT");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->AttrName(), "stValue");
}

TEST(AttrParser, ItemWithoutColumnCreatesNothingAndLeavesItsFieldsToTheNext) {
  AttrFile f(
      "appl OLNX\n"
      "tabl CPUUSE\n"
      "entr ATTR\n"
      "name Cpu_Use.Lost\n"
      "type 10\n"
      "scal 3\n"
      "vale High\n"
      "vali 1\n"
      "entr ATTR\n"
      "colu BUSYPCT\n");
  WSQL_Table* t = f.table("OLNX.CPUUSE");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(f.columns("OLNX.CPUUSE"), "BUSYPCT");
  WSQL_Column* c = t->GetColumn("BUSYPCT");
  EXPECT_STREQ(c->AttrName(), "Lost");  // the attribute name, too, stayed with the item
  EXPECT_EQ(c->GetType(), 1022);
  EXPECT_EQ(c->GetScale(), 3);
  EXPECT_TRUE(c->Enumerated());
  EXPECT_STREQ(c->GetEnumeration("1"), "High");
}

TEST(AttrParser, AnItemEndsOnlyAtTheNextEntryLineOrTheEndOfTheFile) {
  // The "tabl" line before the second "entr" still belongs to the first item.
  AttrFile f("appl OLNX\ntabl A\nentr ATTR\nname O.X\ncolu X\ntabl B\n"
             "entr ATTR\nname O.Y\ncolu Y\n");
  EXPECT_EQ(f.table("OLNX.A"), nullptr);
  EXPECT_EQ(f.columns("OLNX.B"), "X,Y");  // Y completed at the end of the file
}

TEST(AttrParser, ApplicationTableAndObjectCarryOverButNotAcrossFiles) {
  ScratchDir dir;
  dir.write("a.atr", "appl OLNX\ntabl CPUUSE\nentr ATTR\nname Cpu_Use.A\ncolu A\n"
                     "entr ATTR\nname B\ncolu B\n");
  dir.write("b.atr", "entr ATTR\nname Cpu_Use.C\ncolu C\n");
  WSQL_Catalog catalog;
  TraceCapture trace("error");
  WSQL_AttrParser parser(&catalog);
  EXPECT_EQ(parser.parseDir(dir.path().c_str()), 0);
  WSQL_Table* t = catalog.GetTable("OLNX.CPUUSE");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->GetColumn("B"), nullptr);
  EXPECT_STREQ(t->GetColumn("B")->AttrName(), "B");  // object kept, attribute given alone
  // The second file starts with a cleared item: no application and table to put C into.
  EXPECT_EQ(catalog.Count(), 1u);
  EXPECT_EQ(t->GetColumn("C"), nullptr);
  EXPECT_TRUE(trace.has("application name missing or too long"));
}

TEST(AttrParser, ExclusionsDropItemsExceptMarkedOnesOfZ9srvAndRva) {
  struct Case {
    const char* appl;
    const char* entry;
    const char* extra;  // further lines of the item
    bool kept;
  } cases[] = {
      {"OLNX", "ATTR", "", true},
      {"OLNX", "attr", "", true},
      {"OLNX", "HIDDEN", "", false},
      {"Z9SRV", "HIDDEN", "", true},
      {"RVA", "HIDDEN", "", true},
      {"RVB", "HIDDEN", "", false},
      {"Z9SRV", "OTHER", "", false},  // another word counts twice
      {"OLNX", "ATTR", "opgr 0\n", false},
      {"OLNX", "ATTR", "opgr 3\n", true},
      {"RVB", "ATTR", "opgr 0\n", true},
      {"Z9SRV", "ATTR", "opgr 0\n", true},
      {"Z9SRV", "HIDDEN", "opgr 0\n", true},  // opgr 0 adds nothing in Z9SRV
      {"OLNX", "ATTR", "opgr 0\nopgr 0\n", false},
      {"OLNX", "ATTR", "name Obj.Attr.Sub\n", false},
      {"Z9SRV", "ATTR", "name Obj.Attr.Sub\n", true},
      {"Z9SRV", "HIDDEN", "name Obj.Attr.Sub\n", false},
  };
  for (const Case& c : cases) {
    std::string text = std::string("appl ") + c.appl + "\ntabl T\nentr " + c.entry +
                       "\nname Obj.Attr\ncolu C\n" + c.extra;
    AttrFile f(text);
    std::string name = std::string(c.appl) + ".T";
    EXPECT_EQ(f.column(name.c_str(), "C") != nullptr, c.kept)
        << c.appl << " " << c.entry << " " << c.extra;
  }
}

TEST(AttrParser, ADottedAttributeKeptInZ9srvLosesItsSecondDot) {
  TraceCapture trace("kshatrp=detail|error");
  AttrFile f("appl Z9SRV\ntabl T\nentr ATTR\nname Obj.Attr.Sub\ncolu C\n");
  WSQL_Column* c = f.column("Z9SRV.T", "C");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->AttrName(), "AttrSub");
  EXPECT_STREQ(f.table("Z9SRV.T")->ObjectName(), "Obj");
  EXPECT_TRUE(trace.has("Invalid attribute - Obj.Attr.Sub"));
}

TEST(AttrParser, AnExclusionEndsWithItsItem) {
  AttrFile f("appl OLNX\ntabl T\nentr HIDDEN\nname O.A\ncolu A\nentr ATTR\nname O.B\ncolu B\n");
  EXPECT_EQ(f.columns("OLNX.T"), "B");
}

TEST(AttrParser, EnumerationPairsAndTheirErrors) {
  struct Case {
    const char* lines;
    const char* pairs;        // "vali=vale" of each pair, joined by ','
    const char* traceLine;    // expected in the trace, or null
  } cases[] = {
      {"vale Online\nvali Y\nvale Offline\nvali N\n", "Y=Online,N=Offline", nullptr},
      {"vali Y\nvale Online\n", "Y=Online", nullptr},
      {"vale Online\nvale Offline\n", "", "Error: vale value lost: Online"},
      {"vale Online\nvale Offline\n", "", "Error: vali value missing"},
      {"vali Y\nvali N\n", "", "Error: vali value lost: Y"},
      {"vali Y\nvali N\n", "", "Error: vale value missing"},
      // After a lost pair, nothing is pending: the next two lines make a pair of their own.
      {"vale A\nvale B\nvale C\nvali 3\n", "3=C", nullptr},
      // A pair left half-done at the end of the item is dropped.
      {"vale A\nvali 1\nvale B\n", "1=A", nullptr},
      {"vale \nvali 1\n", "", "Error: null or empty parms passed to constructor"},
  };
  for (const Case& c : cases) {
    TraceCapture trace("kshcol=detail|error kshatrp=detail|error");
    AttrFile f(item(c.lines) + "entr ATTR\nname Cpu_Use.Next\ncolu NEXT\n");
    WSQL_Column* col = f.column("OLNX.CPUUSE", "BUSYPCT");
    ASSERT_NE(col, nullptr) << c.lines;
    std::string pairs;
    if (col->Enumerated()) {
      LinkedListIter it(col->Enums());
      while (void* v = it.Next()) {
        WSQL_Enum* e = static_cast<WSQL_Enum*>(v);
        if (!pairs.empty()) pairs += ",";
        pairs += std::string(e->Vali()) + "=" + e->Vale();
      }
    }
    EXPECT_EQ(pairs, c.pairs) << c.lines;
    // No pair is empty-listed: a column without pairs is not enumerated.
    if (*c.pairs == '\0') {
      EXPECT_FALSE(col->Enumerated()) << c.lines;
    }
    if (c.traceLine != nullptr) {
      EXPECT_TRUE(trace.has(c.traceLine)) << c.lines;
    }
    // Pairs belong to their item only.
    EXPECT_FALSE(f.column("OLNX.CPUUSE", "NEXT")->Enumerated()) << c.lines;
  }
}

TEST(AttrParser, TypeNumbersMapToSqlTypeCodes) {
  struct Case {
    const char* value;
    int code;
  } cases[] = {
      {"0", 0},    {"1", 496},  {"4", 496},  {"2", 452},  {"3", 452},  {"5", 452},
      {"9", 452},  {"10", 1022}, {"11", 0},  {"-1", 0},   {"abc", 0},  {"4x", 0},
  };
  for (const Case& c : cases) {
    AttrFile f(item(std::string("type ") + c.value + "\n"));
    WSQL_Column* col = f.column("OLNX.CPUUSE", "BUSYPCT");
    ASSERT_NE(col, nullptr) << c.value;
    EXPECT_EQ(col->GetType(), c.code) << c.value;
  }
}

TEST(AttrParser, UnknownTypeNumberKeepsTheTypeAndIsTraced) {
  TraceCapture trace("error");
  AttrFile f(item("type 2\ntype 42\n"));
  EXPECT_EQ(f.column("OLNX.CPUUSE", "BUSYPCT")->GetType(), 452);
  EXPECT_TRUE(trace.has("Unknown column type OLNX.CPUUSE type=42"));
}

TEST(AttrParser, NamesBeyondTheirBoundsAreCutOrTheItemIsDropped) {
  const std::string longName(100, 'a');
  struct Case {
    std::string text;
    const char* table;   // table expected, or null when the item is dropped
    const char* traceLine;
  } cases[] = {
      {"appl ABCDEFGHIJ\ntabl T\nentr ATTR\nname O.A\ncolu C\n", nullptr,
       "application name missing or too long"},
      {"appl OLNX\ntabl ABCDEFGHIJKL\nentr ATTR\nname O.A\ncolu C\n", nullptr,
       "table name missing or too long"},
      {"appl OLNX\ntabl T\nentr ATTR\nname O.A\ncolu ABCDEFGHIJKL\n", nullptr,
       "column name missing or too long"},
      // Both parts fit, the qualified name (21 characters) does not: the table is refused.
      {"appl ABCDEFGHI\ntabl ABCDEFGHIJK\nentr ATTR\nname O.A\ncolu C\n", nullptr,
       "not added to the catalog"},
      {"appl ABCDEFGHI\ntabl ABCDEFGHI\nentr ATTR\nname O.A\ncolu ABCDEFGHIJK\n",
       "ABCDEFGHI.ABCDEFGHI", nullptr},
  };
  for (const Case& c : cases) {
    TraceCapture trace("error");
    AttrFile f(c.text);
    if (c.table == nullptr) {
      EXPECT_EQ(f.catalog.Count(), 0u) << c.text;
    } else {
      EXPECT_NE(f.table(c.table), nullptr) << c.text;
    }
    if (c.traceLine != nullptr) {
      EXPECT_TRUE(trace.has(c.traceLine)) << c.text;
    }
  }

  TraceCapture trace("error");
  AttrFile f("appl OLNX\ntabl T\nentr ATTR\nname " + longName + "." + longName + "\ncolu C\n");
  WSQL_Table* t = f.table("OLNX.T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->ObjectName()), longName.substr(0, 79));
  EXPECT_EQ(std::string(t->GetColumn("C")->AttrName()), longName.substr(0, 79));
  EXPECT_TRUE(trace.has("cut to 79 characters"));
}

TEST(AttrParser, TheRestOfAnOverlongLineIsNotReadAsALine) {
  // Without the skip, the part after character 1023 would be read as "colu WRONG".
  std::string longComment = "* " + std::string(1021, 'x') + "colu WRONG";
  AttrFile f("appl OLNX\ntabl T\nentr ATTR\nname O.A\ncolu RIGHT\n" + longComment + "\n");
  EXPECT_EQ(f.columns("OLNX.T"), "RIGHT");
}

TEST(AttrParser, ALineWithANulByteDoesNotSwallowTheNextLine) {
  std::string text = "appl OLNX\ntabl T\nentr ATTR\nname O.A\n* bad";
  text += '\0';
  text += "byte\ncolu RIGHT\n";
  AttrFile f(text);
  EXPECT_EQ(f.columns("OLNX.T"), "RIGHT");
}

TEST(AttrParser, FileOperationsReportTheirState) {
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  char line[64];
  EXPECT_EQ(parser.getLine(line, sizeof line), 2);
  EXPECT_EQ(parser.closeFile(), 2);
  EXPECT_EQ(parser.openFile("/nonexistent/dir/x.atr"), 8);
  ScratchDir dir;
  dir.write("one.atr", "first\nsecond");
  ASSERT_EQ(parser.openFile((dir.path() + "/one.atr").c_str()), 0);
  ASSERT_EQ(parser.getLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "first");
  ASSERT_EQ(parser.getLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(parser.getLine(line, sizeof line), 5);
  EXPECT_EQ(parser.closeFile(), 0);

  TraceCapture trace("error");
  EXPECT_EQ(parser.parseFile(dir.path().c_str(), "missing.atr"), 8);
  EXPECT_TRUE(trace.has("Unable to open " + dir.path() + "/missing.atr, errno=2"));
}

TEST(AttrParser, DirectoryScanReadsOnlyAttributeFilesInNameOrder) {
  ScratchDir dir;
  const char* body = "appl OLNX\ntabl T\nentr ATTR\nname O.%s\ncolu %s\n";
  struct File {
    const char* name;
    const char* column;
  } files[] = {
      {"lnx.atr", "LNX"},
      {"BIG.ATR", "BIG"},
      {"myatrfile", "MID"},     // "atr" in the middle of the name
      {"notes.txt", "NOTES"},   // skipped
      {"mixed.Atr", "MIXED"},   // skipped: neither "atr" nor "ATR"
  };
  for (const File& f : files) {
    char text[128];
    snprintf(text, sizeof text, body, f.column, f.column);
    dir.write(f.name, text);
  }
  dir.write("sub.atr/inner.atr", "appl OLNX\ntabl T\nentr ATTR\nname O.X\ncolu SUB\n");
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  EXPECT_EQ(parser.parseDir(dir.path().c_str()), 0);
  WSQL_Table* t = catalog.GetTable("OLNX.T");
  ASSERT_NE(t, nullptr);
  std::string order;
  LinkedListIter it(t->Columns());
  while (void* v = it.Next()) order += std::string(static_cast<WSQL_Column*>(v)->ColName()) + " ";
  EXPECT_EQ(order, "BIG LNX MID ");
  EXPECT_STREQ(t->AttributeFilename(), "BIG.ATR");  // the first file that named the table
}

TEST(AttrParser, UnreadableDirectoryIsReportedAndChangesNothing) {
  WSQL_Catalog catalog;
  TraceCapture trace("error");
  WSQL_AttrParser parser(&catalog);
  EXPECT_EQ(parser.parseDir("/nonexistent/attrlib"), 8);
  EXPECT_EQ(catalog.Count(), 0u);
  EXPECT_TRUE(trace.has("Unable to open directory /nonexistent/attrlib, st=8"));
}

TEST(AttrParser, DefaultDirectoryComesFromQxAttrlibThenAttrlibThenTheWorkingDirectory) {
  ScratchDir a, b, cwd;
  a.write("a.atr", "appl OLNX\ntabl A\nentr ATTR\nname O.A\ncolu A\n");
  b.write("b.atr", "appl OLNX\ntabl B\nentr ATTR\nname O.B\ncolu B\n");
  cwd.write("c.atr", "appl OLNX\ntabl C\nentr ATTR\nname O.C\ncolu C\n");
  const std::string both = a.path() + ":" + b.path();
  struct Case {
    const char* qx;       // QX_ATTRLIB, null: unset
    const char* attrlib;  // ATTRLIB, null: unset
    const char* env;      // the variable the scan resolves
    const char* tables;   // tables found, in key order
  } cases[] = {
      {a.path().c_str(), b.path().c_str(), "QX_ATTRLIB", "OLNX.A"},
      {nullptr, b.path().c_str(), "ATTRLIB", "OLNX.B"},
      {"", b.path().c_str(), "ATTRLIB", "OLNX.B"},  // an empty setting counts as unset
      {nullptr, nullptr, "ATTRLIB", "OLNX.C"},      // neither set: the working directory
      {both.c_str(), nullptr, "QX_ATTRLIB", "OLNX.A OLNX.B"},  // several directories
  };
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  for (const Case& c : cases) {
    ScopedEnv q("QX_ATTRLIB", c.qx);
    ScopedEnv l("ATTRLIB", c.attrlib);
    WSQL_Catalog catalog;
    WSQL_AttrParser parser(&catalog);
    EXPECT_STREQ(parser.getDefaultEnv(), c.env);
    EXPECT_EQ(parser.parseDir(nullptr), 0);
    std::string tables;
    for (const char* name : {"OLNX.A", "OLNX.B", "OLNX.C"}) {
      if (catalog.GetTable(name) != nullptr) tables += std::string(tables.empty() ? "" : " ") + name;
    }
    EXPECT_EQ(tables, c.tables) << (c.qx ? c.qx : "-") << " " << (c.attrlib ? c.attrlib : "-");
  }
  ASSERT_EQ(chdir(oldCwd), 0);
}

TEST(AttrParser, DerivedParserSeesUnknownLinesAndCanOverrideHandlers) {
  struct Counting : WSQL_AttrParser {
    explicit Counting(WSQL_Catalog* c) : WSQL_AttrParser(c) {}
    int handleUnknownElement(char* line, char*) override {
      unknown.push_back(line);
      return 0;
    }
    int doColumn(char* value) override {
      std::string v = std::string("X") + value;
      return WSQL_AttrParser::doColumn(&v[0]);
    }
    std::vector<std::string> unknown;
  };
  ScratchDir dir;
  dir.write("d.atr", "* comment here\nappl OLNX\ntabl T\nentr ATTR\nname O.A\ncolu C\n");
  WSQL_Catalog catalog;
  Counting parser(&catalog);
  EXPECT_EQ(parser.parseFile(dir.path().c_str(), "d.atr"), 0);
  ASSERT_EQ(parser.unknown.size(), 1u);
  EXPECT_EQ(parser.unknown[0], "* comment here");
  ASSERT_NE(catalog.GetTable("OLNX.T"), nullptr);
  EXPECT_NE(catalog.GetTable("OLNX.T")->GetColumn("XC"), nullptr);
}
