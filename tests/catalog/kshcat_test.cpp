// The catalog, its tables, columns and enumerations: lookups by name, object and unqualified
// name, the resolution of a request's table name, ownership on refusal, copies, removal by
// attribute file, and lookups that run while dynamic tables are added.
#include "catalog/kshcat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalog/kshatrp.h"
#include "catalog_fixture.h"

namespace {

// Builds a column from pairs of shown and stored value, so {"Yes", "Y"} makes GetEnumeration("Y")
// answer "Yes". The caller gets a raw pointer and owns the column until a table's AppendColumn
// accepts it with 0.
WSQL_Column* enumerated(const char* col, const char* attr,
                        std::initializer_list<std::pair<const char*, const char*>> pairs) {
  WSQL_Column* c = new WSQL_Column(col, attr, false);
  // The list is given the destroy function for its entries, so the enumerations appended below
  // need no delete of their own here.
  LinkedList* list = new LinkedList(destroy_WSQL_Enum);
  for (const auto& p : pairs) {
    WSQL_Enum* e = new WSQL_Enum(p.first, nullptr);
    e->addVali(p.second);
    list->AppendEntry(e);
  }
  c->SetEnums(list);
  return c;
}

// A catalog holding Z9SRV.TSITDESC and OLNX.CPUUSE with a few columns.
class CatalogTest : public ::testing::Test {
 protected:
  // Both tables get their columns before AddTable, and from its 0 on the catalog owns them, so
  // nothing here deletes them.
  void SetUp() override {
    WSQL_Table* sit = new WSQL_Table("Z9SRV.TSITDESC", "Situation_Definition", "z9srv.atr");
    sit->AppendColumn(new WSQL_Column("SITNAME", "Situation_Name", false));
    sit->AppendColumn(enumerated("AUTOSTART", "Autostart", {{"Yes", "Y"}, {"No", "N"}}));
    ASSERT_EQ(catalog.AddTable(sit), 0);
    WSQL_Table* cpu = new WSQL_Table("OLNX.CPUUSE", "Cpu_Use", "olnx.atr");
    cpu->AppendColumn(new WSQL_Column("BUSYPCT", "Busy_Percent", false));
    ASSERT_EQ(catalog.AddTable(cpu), 0);
  }
  // googletest builds a new fixture for each test, so tables added or removed by one test do not
  // change the counts another one expects.
  WSQL_Catalog catalog;
};

}  // namespace

TEST_F(CatalogTest, GetTableIsExact) {
  ASSERT_NE(catalog.GetTable("Z9SRV.TSITDESC"), nullptr);
  // The near misses are wrong case, one character short and one trailing blank: the lookup neither
  // folds, matches a prefix nor trims. A null name is answered with null.
  EXPECT_EQ(catalog.GetTable("z9srv.tsitdesc"), nullptr);
  EXPECT_EQ(catalog.GetTable("Z9SRV.TSITDES"), nullptr);
  EXPECT_EQ(catalog.GetTable("Z9SRV.TSITDESC "), nullptr);
  EXPECT_EQ(catalog.GetTable(nullptr), nullptr);
}

TEST_F(CatalogTest, GetTableByObjectIgnoresCase) {
  for (const char* name : {"Cpu_Use", "cpu_use", "CPU_USE"}) {
    WSQL_Table* t = catalog.GetTableByObject(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(t->TableName(), "OLNX.CPUUSE");
  }
  EXPECT_EQ(catalog.GetTableByObject("Linux"), nullptr);
}

TEST_F(CatalogTest, GetUnqualifiedTableFindsTheTableOfAnyApplication) {
  WSQL_Table* t = catalog.GetUnqualifiedTable("TSITDESC");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->TableName(), "Z9SRV.TSITDESC");
  // Unlike the object name, the unqualified name is matched in exact case, and a name that still
  // carries its application does not match.
  EXPECT_EQ(catalog.GetUnqualifiedTable("tsitdesc"), nullptr);
  EXPECT_EQ(catalog.GetUnqualifiedTable("Z9SRV.TSITDESC"), nullptr);
}

TEST_F(CatalogTest, WalksVisitTablesInAscendingKeyOrder) {
  // Two tables of one unqualified name and one object name: the smaller key wins.
  ASSERT_EQ(catalog.AddTable(new WSQL_Table("ZZZ.CPUUSE", "Shared", "")), 0);
  // With the fixture's OLNX.CPUUSE there are now three candidates for CPUUSE. The winner is added
  // last, so a walk in order of insertion would answer with another table and fail the checks.
  ASSERT_EQ(catalog.AddTable(new WSQL_Table("AAA.CPUUSE", "Shared", "")), 0);
  EXPECT_STREQ(catalog.GetUnqualifiedTable("CPUUSE")->TableName(), "AAA.CPUUSE");
  EXPECT_STREQ(catalog.GetTableByObject("shared")->TableName(), "AAA.CPUUSE");
}

// The one rule by which the QX_Get setup and the request engine find a request's table.
TEST_F(CatalogTest, ResolveTableFindsTablesObjectsAndViews) {
  // A table whose own name looks like a view's, the table of that view, and a table named
  // by an application alone.
  ASSERT_EQ(catalog.AddTable(new WSQL_Table("OLNX.VMSTAT", "Vm_Stat", "")), 0);
  // OLNX.VMSTAT without its V would be this table, so the case expecting OLNX.VMSTAT itself proves
  // that the exact name is tried before the view rule. OLNX.VVMSTAT loses one V only and stops at
  // VMSTAT.
  ASSERT_EQ(catalog.AddTable(new WSQL_Table("OLNX.MSTAT", "Mem_Stat", "")), 0);
  // Dropping the V from "OLNX.V" leaves "OLNX.", which exists here. The null expected for that
  // case therefore shows that an empty view name is refused, not merely that no table was found.
  ASSERT_EQ(catalog.AddTable(new WSQL_Table("OLNX.", "Appl_Only", "")), 0);
  // Even without its V this name is five characters longer than WSQL_TABLE_NAME_MAX, and it must
  // end in null. The string has to outlive the cases, which keep a pointer into it.
  const std::string overlong = "OLNX.V" + std::string(WSQL_TABLE_NAME_MAX, 'C');
  struct Case {
    const char* name;
    WSQL_TableNaming naming;
    const char* table;  // the table found, or null
    bool view;
  } cases[] = {
      {"OLNX.CPUUSE", WSQL_NAMED_BY_TABLE, "OLNX.CPUUSE", false},
      {"Z9SRV.TSITDESC", WSQL_NAMED_BY_TABLE, "Z9SRV.TSITDESC", false},
      {"olnx.cpuuse", WSQL_NAMED_BY_TABLE, nullptr, false},  // table names are exact
      {"CPUUSE", WSQL_NAMED_BY_TABLE, nullptr, false},
      {"OLNX.NOPE", WSQL_NAMED_BY_TABLE, nullptr, false},
      {"Cpu_Use", WSQL_NAMED_BY_TABLE, nullptr, false},  // an object name is no table name
      {"Cpu_Use", WSQL_NAMED_BY_OBJECT, "OLNX.CPUUSE", false},
      {"CPU_USE", WSQL_NAMED_BY_OBJECT, "OLNX.CPUUSE", false},  // object names in any case
      {"situation_definition", WSQL_NAMED_BY_OBJECT, "Z9SRV.TSITDESC", false},
      {"OLNX.CPUUSE", WSQL_NAMED_BY_OBJECT, nullptr, false},  // a table name is no object name
      {"No_Such", WSQL_NAMED_BY_OBJECT, nullptr, false},
      {"OLNX.VCPUUSE", WSQL_NAMED_BY_TABLE, "OLNX.CPUUSE", true},
      {"OLNX.VCPUUSE AT (\"*HUB\")", WSQL_NAMED_BY_TABLE, "OLNX.CPUUSE", true},  // to the blank
      {"Z9SRV.VTSITDESC", WSQL_NAMED_BY_TABLE, "Z9SRV.TSITDESC", true},
      {"OLNX.VMSTAT", WSQL_NAMED_BY_TABLE, "OLNX.VMSTAT", false},  // the table's own name first
      {"OLNX.VVMSTAT", WSQL_NAMED_BY_TABLE, "OLNX.VMSTAT", true},
      {"OLNX.vCPUUSE", WSQL_NAMED_BY_TABLE, nullptr, false},  // a capital V only
      {"OLNX.VNOPE", WSQL_NAMED_BY_TABLE, nullptr, false},
      {"OLNX.V", WSQL_NAMED_BY_TABLE, nullptr, false},  // a view needs a name after its V
      {"VCPUUSE", WSQL_NAMED_BY_TABLE, nullptr, false},
      {"OLNX.VCPUUSE", WSQL_NAMED_BY_OBJECT, nullptr, false},  // views go by table name only
      {overlong.c_str(), WSQL_NAMED_BY_TABLE, nullptr, false},
      {"", WSQL_NAMED_BY_TABLE, nullptr, false},
      {"", WSQL_NAMED_BY_OBJECT, nullptr, false},
      {nullptr, WSQL_NAMED_BY_TABLE, nullptr, false},
      {nullptr, WSQL_NAMED_BY_OBJECT, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") +
                 (c.naming == WSQL_NAMED_BY_OBJECT ? " by object" : " by table"));
    // Starting from the opposite of the expected value makes a call that leaves the flag untouched
    // fail, also where the answer is false or no table is found.
    bool view = !c.view;  // set either way
    WSQL_Table* found = catalog.ResolveTable(c.name, c.naming, &view);
    EXPECT_EQ(view, c.view);
    if (c.table == nullptr) {
      // The message is evaluated only when the check fails, which means found is not null, so
      // reading its name here is fine.
      EXPECT_EQ(found, nullptr) << found->TableName();
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->TableName(), c.table);
    }
    // The flag may be left out, and doing so must give the very same table pointer.
    EXPECT_EQ(catalog.ResolveTable(c.name, c.naming), found);  // without the view flag
  }
}

TEST_F(CatalogTest, ColumnsAndAttributesAreFoundInAnyCase) {
  WSQL_Table* t = catalog.GetTable("Z9SRV.TSITDESC");
  ASSERT_NE(t, nullptr);
  // Two nulls would compare equal as well; the next check, that the column is found in yet another
  // case, rules that out.
  EXPECT_EQ(t->GetColumn("sitname"), t->GetColumn("SITNAME"));
  ASSERT_NE(t->GetColumn("SitName"), nullptr);
  ASSERT_NE(t->GetAttr("situation_name"), nullptr);
  EXPECT_STREQ(t->GetAttr("SITUATION_NAME")->ColName(), "SITNAME");
  EXPECT_EQ(t->GetAttr("SITNAME"), nullptr);  // a column name is not an attribute name
  EXPECT_EQ(t->GetColumn("Situation_Name"), nullptr);
  EXPECT_EQ(t->GetColumn(nullptr), nullptr);
}

TEST_F(CatalogTest, GetEnumerationMapsStoredValuesAndPassesOthersThrough) {
  WSQL_Table* t = catalog.GetTable("Z9SRV.TSITDESC");
  WSQL_Column* autostart = t->GetColumn("AUTOSTART");
  ASSERT_TRUE(autostart->Enumerated());
  EXPECT_STREQ(autostart->GetEnumeration("Y"), "Yes");
  // The stored value is matched in any case: "n" finds the pair stored as "N".
  EXPECT_STREQ(autostart->GetEnumeration("n"), "No");
  const char* other = "Q";
  // The pointers are compared, not the text: a value without a pair comes back as the caller's own
  // pointer, so it lives only as long as the caller's string. A column without enumerations does
  // the same below.
  EXPECT_EQ(autostart->GetEnumeration(other), other);
  WSQL_Column* plain = t->GetColumn("SITNAME");
  EXPECT_FALSE(plain->Enumerated());
  EXPECT_EQ(plain->GetEnumeration(other), other);
}

TEST(CatalogTable, NamesAndDefaults) {
  WSQL_Table t("OLNX.CPUUSE", "", "olnx.atr");
  EXPECT_STREQ(t.ObjectName(), "OLNX.CPUUSE");  // no object name: the table name
  EXPECT_STREQ(t.UnqualifiedTableName(), "CPUUSE");
  EXPECT_FALSE(t.dynamicAdd());
  // Without a period the whole name counts as the unqualified name, and a null attribute file
  // reads back as an empty string.
  WSQL_Table bare("PLAIN", nullptr, nullptr);
  EXPECT_STREQ(bare.UnqualifiedTableName(), "PLAIN");
  EXPECT_STREQ(bare.AttributeFilename(), "");
  // A null attribute name stays null and is not replaced by the column name, whereas a table
  // without an object name falls back to its table name. Callers of AttrName have to allow for
  // null.
  WSQL_Column c("COL", nullptr, true);
  EXPECT_EQ(c.GetType(), 2);
  EXPECT_EQ(c.GetScale(), 0);
  EXPECT_TRUE(c.Hidden());
  EXPECT_EQ(c.AttrName(), nullptr);
}

TEST(CatalogTable, InsertColumnPutsItFirst) {
  WSQL_Table t("OLNX.T", "T", "");
  ASSERT_EQ(t.AppendColumn(new WSQL_Column("B", "B", false)), 0);
  // B goes in first and A second, so finding A in front shows that InsertColumn prepends rather
  // than appends.
  ASSERT_EQ(t.InsertColumn(new WSQL_Column("A", "A", false)), 0);
  LinkedListIter it(t.Columns());
  EXPECT_STREQ(static_cast<WSQL_Column*>(it.Next())->ColName(), "A");
  EXPECT_STREQ(static_cast<WSQL_Column*>(it.Next())->ColName(), "B");
}

TEST(CatalogTable, CopiesAreDeepAndForgetTheAttributeFile) {
  WSQL_Table original("Z9SRV.TSITSTSC", "Situation_Status", "z9srv.atr");
  original.setDynamic(true);
  WSQL_Column* status = enumerated("DELTASTAT", "Status", {{"Open", "Y"}, {"Closed", "N"}});
  // A new column has type 2 and scale 0. Setting 452 and 1 lets the checks below tell copied
  // values from constructor defaults.
  status->SetType(452);
  status->SetScale(1);
  ASSERT_EQ(original.AppendColumn(status), 0);
  // The copy is on the heap so that it can be destroyed while the original is still in use, which
  // would expose a column or pair shared by both.
  WSQL_Table* copy = new WSQL_Table(original);
  EXPECT_STREQ(copy->TableName(), "Z9SRV.TSITSTSC");
  EXPECT_STREQ(copy->ObjectName(), "Situation_Status");
  EXPECT_STREQ(copy->AttributeFilename(), "");
  EXPECT_TRUE(copy->dynamicAdd());
  WSQL_Column* c = copy->GetColumn("DELTASTAT");
  ASSERT_NE(c, nullptr);
  // Different pointers with equal contents are what make the copy deep; the same is checked for
  // the attribute name and the enumeration list.
  EXPECT_NE(c, status);
  EXPECT_NE(c->AttrName(), status->AttrName());
  EXPECT_STREQ(c->AttrName(), "Status");
  EXPECT_EQ(c->GetType(), 452);
  EXPECT_EQ(c->GetScale(), 1);
  EXPECT_NE(c->Enums(), status->Enums());
  EXPECT_STREQ(c->GetEnumeration("N"), "Closed");
  delete copy;  // the original's column and pairs stay intact (checked by the sanitizer run)
  EXPECT_STREQ(status->GetEnumeration("Y"), "Open");
}

TEST(CatalogTable, OverlongNamesAreRefusedByTheirOwners) {
  // The capture has to be in place before the refused AddTable, since the message it writes is
  // checked afterwards.
  TraceCapture trace("error");
  WSQL_Catalog catalog;
  // This name has 21 characters and is cut to 19. The constructor does not fail but marks the
  // table as truncated, and AddTable then refuses it with 6, so a shortened name never becomes a
  // key.
  WSQL_Table* longTable = new WSQL_Table("APPLICATI.TABLENAME01", "Obj", "");
  EXPECT_TRUE(longTable->Truncated());
  EXPECT_EQ(std::string(longTable->TableName()).size(), 19u);
  EXPECT_EQ(catalog.AddTable(longTable), 6);  // stays ours
  EXPECT_EQ(catalog.Count(), 0u);
  delete longTable;
  EXPECT_TRUE(trace.has("not added to the catalog"));

  WSQL_Table t("OLNX.T", "T", "");
  // Sixteen letters are one too many; the fifteen-letter name further down is accepted. A refusal
  // leaves the column with the caller, so the same object can be offered to both methods and is
  // then deleted once.
  WSQL_Column* longColumn = new WSQL_Column("ABCDEFGHIJKLMNOP", "Attr", false);
  EXPECT_TRUE(longColumn->Truncated());
  EXPECT_EQ(t.AppendColumn(longColumn), 6);
  EXPECT_EQ(t.InsertColumn(longColumn), 6);
  delete longColumn;
  EXPECT_EQ(t.Columns()->NumEntries(), 0u);
  EXPECT_TRUE(t.AppendColumn(new WSQL_Column("ABCDEFGHIJKLMNO", "Attr", false)) == 0);

  std::string longObject(200, 'o');
  // Truncated speaks for the table name alone: the object name is cut from 200 to 79 characters
  // and the file name from 300 to 259 without setting it. The file name comes from a temporary
  // that is gone after this statement, so the table must hold its own copy.
  WSQL_Table cut("OLNX.T", longObject.c_str(), std::string(300, 'f').c_str());
  EXPECT_FALSE(cut.Truncated());
  EXPECT_EQ(std::string(cut.ObjectName()).size(), 79u);
  EXPECT_EQ(std::string(cut.AttributeFilename()).size(), 259u);

  WSQL_Enum e(std::string(100, 'v').c_str(), nullptr);
  EXPECT_EQ(std::string(e.Vale()).size(), 79u);
}

TEST_F(CatalogTest, DuplicateTableIsRefusedAndStaysTheCallers) {
  // Only the table name decides what is a duplicate, so a different object name does not help. The
  // code is 4 here and 6 for null, and the first table stays as it was.
  WSQL_Table* again = new WSQL_Table("OLNX.CPUUSE", "Other", "");
  EXPECT_EQ(catalog.AddTable(again), 4);
  EXPECT_STREQ(catalog.GetTable("OLNX.CPUUSE")->ObjectName(), "Cpu_Use");
  delete again;
  EXPECT_EQ(catalog.AddTable(nullptr), 6);
}

TEST_F(CatalogTest, RemoveTable) {
  EXPECT_EQ(catalog.RemoveTable("OLNX.CPUUSE"), 0);
  EXPECT_EQ(catalog.GetTable("OLNX.CPUUSE"), nullptr);
  // Removing a name that is no longer there reports 5 and leaves the other table alone.
  EXPECT_EQ(catalog.RemoveTable("OLNX.CPUUSE"), 5);
  EXPECT_EQ(catalog.Count(), 1u);
}

TEST(CatalogRemoval, RemoveAttributeFileRemovesTheTablesReadFromThatFile) {
  ScratchDir dir;
  // The "appl" line stands once and holds for both tables, giving OLNX.A and OLNX.B; with OLOG.C
  // from the second file that makes the three counted below.
  dir.write("olnx.atr", "appl OLNX\ntabl A\nentr ATTR\nname O.A\ncolu A\n"
                       "entr ATTR\ntabl B\nname P.B\ncolu B\n");
  dir.write("olog.atr", "appl OLOG\ntabl C\nentr ATTR\nname Q.C\ncolu C\n");
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  ASSERT_EQ(parser.parseDir(dir.path().c_str()), 0);
  ASSERT_EQ(catalog.Count(), 3u);
  EXPECT_EQ(catalog.RemoveAttributeFile("OLNX.ATR"), 0);  // any case
  EXPECT_EQ(catalog.Count(), 1u);
  EXPECT_EQ(catalog.GetTable("OLNX.A"), nullptr);
  EXPECT_EQ(catalog.GetTable("OLNX.B"), nullptr);
  EXPECT_NE(catalog.GetTable("OLOG.C"), nullptr);
  // A file that no table came from is no error: the answer is 0, unlike RemoveTable's 5 for an
  // unknown table.
  EXPECT_EQ(catalog.RemoveAttributeFile("none.atr"), 0);
  EXPECT_EQ(catalog.Count(), 1u);
}

TEST(CatalogDump, WritesTablesAndColumns) {
  WSQL_Catalog catalog;
  WSQL_Table* t = new WSQL_Table("OLNX.CPUUSE", "Cpu_Use", "");
  t->AppendColumn(new WSQL_Column("BUSYPCT", "Busy_Percent", false));
  // The null attribute name must show as empty brackets in the dump.
  t->AppendColumn(new WSQL_Column("RAW", nullptr, false));
  ASSERT_EQ(catalog.AddTable(t), 0);
  TraceCapture trace("dump");
  catalog.Dump(1);
  EXPECT_TRUE(trace.has("Table: OLNX.CPUUSE[Cpu_Use]"));
  EXPECT_TRUE(trace.has("--> BUSYPCT[Busy_Percent]"));
  EXPECT_TRUE(trace.has("--> RAW[]"));
}

TEST(CatalogConcurrency, LookupsRunWhileDynamicTablesAndColumnsAreAdded) {
  WSQL_Catalog catalog;
  WSQL_Table* base = new WSQL_Table("Z9SRV.TSITDESC", "Situation_Definition", "");
  base->AppendColumn(new WSQL_Column("SITNAME", "Situation_Name", false));
  // The base table is in the catalog before any reader starts, so every reader pass should be able
  // to find it.
  ASSERT_EQ(catalog.AddTable(base), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        WSQL_Table* t = catalog.GetUnqualifiedTable("TSITDESC");
        if (t != nullptr && t->GetAttr("situation_name") != nullptr) found++;
        catalog.GetTableByObject("nothing");
        // DYN.T0 is null until the writer's first pass. After that its columns grow while readers
        // search them, and the pointer stays usable because this test removes no table.
        if (WSQL_Table* d = catalog.GetTable("DYN.T0")) d->GetColumn("C0");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string name = "DYN.T" + std::to_string(i);
    WSQL_Table* t = new WSQL_Table(name.c_str(), name.c_str(), "DynamicObject");
    // The table is complete, dynamic flag included, before AddTable makes it visible to the
    // readers.
    t->setDynamic(true);
    ASSERT_EQ(catalog.AddTable(t), 0);
    // Each pass also adds a column to the first dynamic table, so both the catalog and one table's
    // columns change under the readers.
    WSQL_Table* first = catalog.GetTable("DYN.T0");
    std::string col = "C" + std::to_string(i);
    ASSERT_EQ(first->AppendColumn(new WSQL_Column(col.c_str(), col.c_str(), false)), 0);
  }
  // On a loaded machine the readers may not have run yet: give them a bounded while.
  for (int waited = 0; found.load() == 0 && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The readers loop until they see this flag, so it must be set before the joins or those would
  // never return.
  stop = true;
  for (auto& t : readers) t.join();
  // One base table and 200 dynamic ones. How often the readers succeeded depends on scheduling, so
  // only a count above zero is required.
  EXPECT_EQ(catalog.Count(), 201u);
  EXPECT_GT(found.load(), 0);
}
