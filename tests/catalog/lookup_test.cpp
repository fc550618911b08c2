// Lookups through the catalog's hash indexes: every table and column is found after the load
// and after run-time additions (dynamic tables, added columns, historical copies, removals),
// readers keep what they took, and readers running while tables and columns are added find
// everything published before they looked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/kshatrp.h"
#include "catalog/kshcat.h"
#include "catalog/kshidx.h"
#include "catalog_fixture.h"

namespace {

// Two applications sharing one unqualified table name (CPUUSE) and one object name
// (Shared_Object, in two cases), one table with an enumerated column. An item ends at the
// next "entr" line, so each names its table after that line.
const char* const kOlnx =
    "appl OLNX\n"
    "entr ATTR\ntabl CPUUSE\nname Cpu_Use.Busy_Percent\ncolu BUSYPCT\ntype 1\n"
    "entr ATTR\ntabl CPUUSE\nname Cpu_Use.System_Name\ncolu ORIGINNODE\ntype 2\n"
    "entr ATTR\ntabl SHARED\nname Shared_Object.Value\ncolu VALUE\n";
const char* const kOunx =
    "appl OUNX\n"
    "entr ATTR\ntabl CPUUSE\nname Unix_Cpu.Idle_Percent\ncolu IDLEPCT\n"
    "entr ATTR\ntabl SHARED\nname SHARED_OBJECT.Value\ncolu VALUE\n"
    "entr ATTR\ntabl STATUS\nname Unix_Status.State\ncolu STATE\nvale Up\nvali U\nvale Down\n"
    "vali D\n";

enum Lookup { TABLE, UNQUALIFIED, OBJECT, RESOLVED_VIEW, COLUMN, ATTRIBUTE };

struct Case {
  Lookup lookup;
  const char* name;    // the name looked up
  const char* table;   // the table found (for COLUMN and ATTRIBUTE: the table searched)
  const char* column;  // COLUMN and ATTRIBUTE: the column found; null when none
};

// Checks one case; `table` null (for table lookups) means nothing is found.
void check(WSQL_Catalog& catalog, const Case& c) {
  SCOPED_TRACE(std::string("lookup ") + std::to_string(c.lookup) + " of " + c.name);
  WSQL_Table* found = nullptr;
  bool view = false;
  switch (c.lookup) {
    case TABLE:
      found = catalog.GetTable(c.name);
      break;
    case UNQUALIFIED:
      found = catalog.GetUnqualifiedTable(c.name);
      break;
    case OBJECT:
      found = catalog.GetTableByObject(c.name);
      break;
    case RESOLVED_VIEW:
      found = catalog.ResolveTable(c.name, WSQL_NAMED_BY_TABLE, &view);
      EXPECT_TRUE(found == nullptr || view);
      break;
    case COLUMN:
    case ATTRIBUTE: {
      WSQL_Table* t = catalog.GetTable(c.table);
      ASSERT_NE(t, nullptr);
      WSQL_Column* column = c.lookup == COLUMN ? t->GetColumn(c.name) : t->GetAttr(c.name);
      if (c.column == nullptr) {
        EXPECT_EQ(column, nullptr);
      } else {
        ASSERT_NE(column, nullptr);
        EXPECT_STREQ(column->ColName(), c.column);
      }
      return;
    }
  }
  if (c.table == nullptr) {
    EXPECT_EQ(found, nullptr) << found->TableName();
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->TableName(), c.table);
  }
}

// What the load gives, and what every later stage must still give.
const Case kLoaded[] = {
    {TABLE, "OLNX.CPUUSE", "OLNX.CPUUSE", nullptr},
    {TABLE, "OUNX.CPUUSE", "OUNX.CPUUSE", nullptr},
    {TABLE, "OUNX.STATUS", "OUNX.STATUS", nullptr},
    {TABLE, "olnx.cpuuse", nullptr, nullptr},  // table names are exact
    {TABLE, "OLNX.CPUUSEX", nullptr, nullptr},
    {UNQUALIFIED, "CPUUSE", "OLNX.CPUUSE", nullptr},  // the smaller key of two
    {UNQUALIFIED, "STATUS", "OUNX.STATUS", nullptr},
    {UNQUALIFIED, "status", nullptr, nullptr},
    {OBJECT, "cpu_use", "OLNX.CPUUSE", nullptr},
    {OBJECT, "UNIX_CPU", "OUNX.CPUUSE", nullptr},
    {OBJECT, "shared_object", "OLNX.SHARED", nullptr},  // the smaller key of two
    {OBJECT, "No_Object", nullptr, nullptr},
    {RESOLVED_VIEW, "OUNX.VSTATUS", "OUNX.STATUS", nullptr},
    {COLUMN, "busypct", "OLNX.CPUUSE", "BUSYPCT"},
    {COLUMN, "OriginNode", "OLNX.CPUUSE", "ORIGINNODE"},
    {COLUMN, "IDLEPCT", "OLNX.CPUUSE", nullptr},  // a column of the other CPUUSE
    {COLUMN, "Busy_Percent", "OLNX.CPUUSE", nullptr},
    {ATTRIBUTE, "BUSY_PERCENT", "OLNX.CPUUSE", "BUSYPCT"},
    {ATTRIBUTE, "system_name", "OLNX.CPUUSE", "ORIGINNODE"},
    {ATTRIBUTE, "BUSYPCT", "OLNX.CPUUSE", nullptr},
    {ATTRIBUTE, "State", "OUNX.STATUS", "STATE"},
};

// What the run-time additions below give besides.
const Case kAdded[] = {
    {TABLE, "DYNAMIC", "DYNAMIC", nullptr},
    {TABLE, "RUN.T0", "RUN.T0", nullptr},
    {TABLE, "RUN.T99", "RUN.T99", nullptr},
    {OBJECT, "run_object_57", "RUN.T57", nullptr},
    {UNQUALIFIED, "T42", "RUN.T42", nullptr},
    {UNQUALIFIED, "DYNAMIC", "DYNAMIC", nullptr},  // no application: the whole name
    // A later table with a smaller key answers from then on.
    {UNQUALIFIED, "SHARED", "AAA.SHARED", nullptr},
    {OBJECT, "Shared_Object", "AAA.SHARED", nullptr},
    {COLUMN, "C0", "OLNX.CPUUSE", "C0"},
    {COLUMN, "c63", "OLNX.CPUUSE", "C63"},
    {ATTRIBUTE, "attr_63", "OLNX.CPUUSE", "C63"},
    {COLUMN, "LEARNT", "DYNAMIC", "LEARNT"},
    // A column added under a name already there does not hide the first one.
    {ATTRIBUTE, "Busy_Percent", "OLNX.CPUUSE", "BUSYPCT"},
};

class CatalogLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("olnx.atr", kOlnx);
    dir.write("ounx.atr", kOunx);
    WSQL_AttrParser parser(&catalog);
    ASSERT_EQ(parser.parseDir(dir.path().c_str()), 0);
    ASSERT_EQ(catalog.Count(), 5u);
  }

  // The additions the request engine makes at run time: dynamic tables (enough to replace
  // the indexes' stores several times), columns learnt for a loaded table and a dynamic one.
  void addAtRunTime() {
    WSQL_Table* dynamic = new WSQL_Table("DYNAMIC", "DYNAMIC", "DynamicObject");
    dynamic->setDynamic(true);
    ASSERT_EQ(catalog.AddTable(dynamic), 0);
    ASSERT_EQ(dynamic->AppendColumn(new WSQL_Column("LEARNT", "LEARNT", false)), 0);
    for (int i = 0; i < 100; i++) {
      std::string name = "RUN.T" + std::to_string(i);
      std::string object = "Run_Object_" + std::to_string(i);
      ASSERT_EQ(catalog.AddTable(new WSQL_Table(name.c_str(), object.c_str(), "")), 0);
    }
    ASSERT_EQ(catalog.AddTable(new WSQL_Table("AAA.SHARED", "Shared_Object", "")), 0);
    WSQL_Table* cpu = catalog.GetTable("OLNX.CPUUSE");
    for (int i = 0; i < 64; i++) {
      std::string col = "C" + std::to_string(i);
      std::string attr = "Attr_" + std::to_string(i);
      ASSERT_EQ(cpu->AppendColumn(new WSQL_Column(col.c_str(), attr.c_str(), false)), 0);
    }
    ASSERT_EQ(cpu->AppendColumn(new WSQL_Column("OTHER", "Busy_Percent", false)), 0);
  }

  ScratchDir dir;
  WSQL_Catalog catalog;
};

}  // namespace

TEST_F(CatalogLookup, EveryTableAndColumnIsFoundAfterTheLoadAndAfterAdditions) {
  for (const Case& c : kLoaded) check(catalog, c);
  addAtRunTime();
  EXPECT_EQ(catalog.Count(), 5u + 102u);
  for (const Case& c : kLoaded) {
    // The smaller key that arrived answers for the shared names; everything else holds.
    if (std::string(c.name) == "shared_object") continue;
    check(catalog, c);
  }
  for (const Case& c : kAdded) check(catalog, c);
}

TEST_F(CatalogLookup, WalksSeeTheColumnsInFileOrderAndAnEnumerationOnce) {
  addAtRunTime();
  WSQL_Table* cpu = catalog.GetTable("OLNX.CPUUSE");
  std::vector<std::string> expected = {"BUSYPCT", "ORIGINNODE"};
  for (int i = 0; i < 64; i++) expected.push_back("C" + std::to_string(i));
  expected.push_back("OTHER");
  std::vector<std::string> walked;
  for (WSQL_Column* column : cpu->ColumnSnapshot()) walked.push_back(column->ColName());
  EXPECT_EQ(walked, expected);
  // The locked list holds the same columns in the same order.
  std::vector<std::string> listed;
  LinkedListIter it(cpu->Columns());
  while (void* v = it.Next()) listed.push_back(static_cast<WSQL_Column*>(v)->ColName());
  EXPECT_EQ(listed, expected);

  WSQL_Column* state = catalog.GetTable("OUNX.STATUS")->GetColumn("STATE");
  ASSERT_NE(state, nullptr);
  struct Value {
    const char* stored;
    const char* shown;
  } values[] = {{"U", "Up"}, {"d", "Down"}, {"X", "X"}};
  for (const Value& v : values) EXPECT_STREQ(state->GetEnumeration(v.stored), v.shown);
}

TEST_F(CatalogLookup, AHistoricalCopyFindsItsFirstColumnAndLeavesTheOriginalAlone) {
  WSQL_Table* cpu = catalog.GetTable("OLNX.CPUUSE");
  std::unique_ptr<WSQL_Table> copy(new WSQL_Table(*cpu));
  ASSERT_EQ(copy->InsertColumn(new WSQL_Column("WRITETIME", "Write_Time", false)), 0);
  // A name already there: the column in front is the first of its name now.
  ASSERT_EQ(copy->InsertColumn(new WSQL_Column("busypct", "Front", false)), 0);
  EXPECT_STREQ(copy->GetColumn("BUSYPCT")->AttrName(), "Front");
  EXPECT_STREQ(copy->GetAttr("write_time")->ColName(), "WRITETIME");
  EXPECT_STREQ(copy->GetAttr("busy_percent")->ColName(), "BUSYPCT");
  ASSERT_EQ(copy->ColumnSnapshot().size(), 4u);
  EXPECT_STREQ(copy->ColumnSnapshot()[0]->ColName(), "busypct");
  EXPECT_STREQ(copy->ColumnSnapshot()[1]->ColName(), "WRITETIME");
  EXPECT_EQ(cpu->GetColumn("WRITETIME"), nullptr);
  EXPECT_EQ(cpu->ColumnSnapshot().size(), 2u);
  EXPECT_NE(copy->GetColumn("ORIGINNODE"), cpu->GetColumn("ORIGINNODE"));
}

TEST_F(CatalogLookup, ReadersKeepWhatTheyTook) {
  WSQL_Table* cpu = catalog.GetTable("OLNX.CPUUSE");
  WSQL_Table::ColumnView before = cpu->ColumnSnapshot();
  WSQL_Column* busy = cpu->GetColumn("BUSYPCT");
  addAtRunTime();
  // A snapshot taken before the additions (the index replaced meanwhile) is as it was.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0], busy);
  EXPECT_STREQ(before[1]->ColName(), "ORIGINNODE");
  // A table taken out stays whole for whoever holds it, and is found no longer.
  ASSERT_EQ(catalog.RemoveTable("OLNX.CPUUSE"), 0);
  EXPECT_EQ(catalog.GetTable("OLNX.CPUUSE"), nullptr);
  EXPECT_STREQ(catalog.GetUnqualifiedTable("CPUUSE")->TableName(), "OUNX.CPUUSE");
  EXPECT_EQ(cpu->GetColumn("busypct"), busy);
  EXPECT_STREQ(cpu->GetAttr("attr_63")->ColName(), "C63");
  ASSERT_EQ(catalog.RemoveAttributeFile("ounx.atr"), 0);
  EXPECT_EQ(catalog.GetUnqualifiedTable("CPUUSE"), nullptr);
  EXPECT_STREQ(catalog.GetTableByObject("shared_object")->TableName(), "AAA.SHARED");
  EXPECT_EQ(catalog.Count(), 1u + 102u);
  for (const Case& c : kAdded) {
    if (c.lookup == COLUMN || c.lookup == ATTRIBUTE) continue;
    check(catalog, c);
  }
}

// Readers look up everything the writer has published while it adds tables and columns,
// through many replacements of the indexes' stores. A reader that met an index half built
// would miss a name published before it looked; TSan checks the publication itself.
TEST_F(CatalogLookup, ReadersRunningWhileTablesAndColumnsAreAddedFindEverythingPublished) {
  constexpr int kTables = 600;
  constexpr int kColumns = 300;
  auto tableName = [](int i) { return "RUN.T" + std::to_string(i); };
  auto objectName = [](int i) { return "run_object_" + std::to_string(i); };
  auto columnName = [](int i) { return "C" + std::to_string(i); };
  auto attrName = [](int i) { return "ATTR_" + std::to_string(i); };
  WSQL_Table* cpu = catalog.GetTable("OLNX.CPUUSE");
  std::atomic<int> tablesPublished{0};
  std::atomic<int> columnsPublished{0};
  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  std::atomic<long> looks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      unsigned step = 0;
      while (!done.load()) {
        int tables = tablesPublished.load();
        int columns = columnsPublished.load();
        step++;
        // The loaded names, the newest published names, and one of the older ones.
        for (const Case& c : kLoaded) {
          if (c.lookup == TABLE && c.table != nullptr && catalog.GetTable(c.name) == nullptr) {
            misses++;
          }
        }
        for (int i : {tables - 1, static_cast<int>((step * 7919u + r) % (tables + 1)) - 1}) {
          if (i < 0) continue;
          WSQL_Table* t = catalog.GetTable(tableName(i).c_str());
          if (t == nullptr || catalog.GetTableByObject(objectName(i).c_str()) != t ||
              catalog.GetUnqualifiedTable(tableName(i).c_str() + 4) != t) {
            misses++;
          }
        }
        for (int i : {columns - 1, static_cast<int>((step * 104729u + r) % (columns + 1)) - 1}) {
          if (i < 0) continue;
          WSQL_Column* c = cpu->GetColumn(columnName(i).c_str());
          if (c == nullptr || cpu->GetAttr(attrName(i).c_str()) != c) misses++;
        }
        // A walk sees a prefix of the file order: the loaded columns, then C0, C1, ...; and
        // its newest column is found by name at once (published means indexed).
        WSQL_Table::ColumnView view = cpu->ColumnSnapshot();
        if (view.size() < 2u + static_cast<uint32_t>(columns)) misses++;
        for (uint32_t k = 2; k < view.size(); k++) {
          if (columnName(static_cast<int>(k - 2)) != view[k]->ColName()) {
            misses++;
            break;
          }
        }
        WSQL_Column* newest = view[view.size() - 1];
        if (cpu->GetColumn(newest->ColName()) != newest ||
            cpu->GetAttr(newest->AttrName()) != newest) {
          misses++;
        }
        // Likewise the newest table the count shows (tables arrive in the order of their names).
        unsigned long count = catalog.Count();
        if (count < 5u + static_cast<unsigned long>(tables)) misses++;
        if (count > 5u) {
          int i = static_cast<int>(count - 5u) - 1;
          WSQL_Table* t = catalog.GetTable(tableName(i).c_str());
          if (t == nullptr || catalog.GetTableByObject(objectName(i).c_str()) != t) misses++;
        }
        looks++;
      }
    });
  }
  for (int i = 0, j = 0; i < kTables || j < kColumns; i++, j++) {
    // Now and then the readers get a turn, so that lookups meet every stage of the growth.
    if (i % 16 == 0) {
      long seen = looks.load();
      for (int waited = 0; looks.load() == seen && waited < 1000; ++waited) {
        std::this_thread::yield();
      }
    }
    if (i < kTables) {
      ASSERT_EQ(catalog.AddTable(new WSQL_Table(tableName(i).c_str(), objectName(i).c_str(), "")),
                0);
      tablesPublished = i + 1;
    }
    if (j < kColumns) {
      ASSERT_EQ(cpu->AppendColumn(
                    new WSQL_Column(columnName(j).c_str(), attrName(j).c_str(), false)),
                0);
      columnsPublished = j + 1;
    }
  }
  // On a loaded machine the readers may not have run yet: give them a bounded while.
  for (int waited = 0; looks.load() < 100 && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(catalog.Count(), 5u + kTables);
  EXPECT_EQ(cpu->ColumnSnapshot().size(), 2u + kColumns);
}

// The published list on its own: what a snapshot holds, the first-only indexes, replace.
TEST(PublishedList, SnapshotsIndexesAndReplacement) {
  static const WSQL_IndexRule rules[] = {
      {[](const void* e) { return static_cast<const char*>(e); }, true, true},
      {[](const void* e) { return static_cast<const char*>(e); }, false, false},
  };
  WSQL_PublishedList list(rules, 2);
  EXPECT_EQ(list.snapshot().size(), 0u);
  EXPECT_EQ(list.snapshot().findFirst(0, "a"), nullptr);
  char a[] = "alpha", b[] = "ALPHA", c[] = "beta";
  ASSERT_EQ(list.append(a), 0);
  WSQL_PublishedList::Snapshot one = list.snapshot();
  ASSERT_EQ(list.append(b), 0);
  ASSERT_EQ(list.append(c), 0);
  struct Find {
    int rule;
    const char* key;
    int matches;  // entries visited
    void* first;  // findFirst's answer (for rule 0)
  } finds[] = {
      {0, "Alpha", 1, a},    // caseless, the first entry of the key only
      {0, "BETA", 1, c},
      {0, "gamma", 0, nullptr},
      {1, "alpha", 1, a},    // exact
      {1, "ALPHA", 1, b},
      {1, "Alpha", 0, nullptr},
      {0, nullptr, 0, nullptr},
  };
  for (const Find& f : finds) {
    SCOPED_TRACE(std::to_string(f.rule) + " " + (f.key != nullptr ? f.key : "(null)"));
    int matches = 0;
    list.snapshot().find(f.rule, f.key, [&matches](void*) {
      matches++;
      return true;
    });
    EXPECT_EQ(matches, f.matches);
    if (f.rule == 0) {
      EXPECT_EQ(list.snapshot().findFirst(0, f.key), f.first);
    }
  }
  // The snapshot taken after the first entry still holds that one only.
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.findFirst(1, "ALPHA"), nullptr);
  EXPECT_EQ(one.findFirst(0, "beta"), nullptr);
  // Replaced in another order: the first of a caseless key changes, old snapshots do not.
  void* order[] = {c, b, a};
  WSQL_PublishedList::Snapshot three = list.snapshot();
  ASSERT_EQ(list.replace(order, 3), 0);
  EXPECT_EQ(list.snapshot().findFirst(0, "alpha"), b);
  EXPECT_EQ(list.snapshot().at(0), c);
  EXPECT_EQ(three.findFirst(0, "alpha"), a);
  EXPECT_EQ(three.at(0), a);
  ASSERT_EQ(list.replace(nullptr, 0), 0);
  EXPECT_EQ(list.snapshot().size(), 0u);
  EXPECT_EQ(three.size(), 3u);
}
