// kshcat: the catalog as a published list of tables with its hash indexes (kshidx.h), and its
// one-time load from the attribute files. Lookups read the published tables without a lock;
// "first in ascending key order" is the smallest table name among the tables of one key.
#include "catalog/kshcat.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "catalog/kshatrp.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/trace/trace.h"

// Holds the tables the attribute parser produces and answers lookups by full name, unqualified
// name or object name. AddTable and the two removal methods serialize on writeMutex and publish
// each change through the shared list, while lookups, Count and Dump work on a snapshot of it. A
// removed table moves to removedTables and is freed only with the catalog, so a pointer obtained
// from a lookup stays valid until then. WSQL_GetCatalog starts the one-time load, in which the
// parser itself creates the process catalog through WSQL_CreateCatalog.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshcat");

WSQL_Catalog* WSQL_CatalogPtr = nullptr;
Base_Once WSQL_InitOnce = BASE_ONCE_INIT;

namespace {
// Positions in kTableRules, passed to the list as rule numbers; both must keep the same order.
enum TableIndex { BY_TABLE_NAME = 0, BY_UNQUALIFIED_NAME = 1, BY_OBJECT_NAME = 2 };

const WSQL_Table* tableOf(const void* entry) { return static_cast<const WSQL_Table*>(entry); }
}  // namespace

const WSQL_IndexRule WSQL_Catalog::kTableRules[] = {
    {[](const void* t) { return tableOf(t)->TableName(); }, false, true},
    {[](const void* t) { return tableOf(t)->UnqualifiedTableName(); }, false, false},
    {[](const void* t) { return tableOf(t)->ObjectName(); }, true, false},
};

WSQL_Catalog::WSQL_Catalog() : tables(kTableRules, 3) {}

// No table is deleted twice: removeTables publishes a list without the doomed tables before it
// records them in removedTables.
WSQL_Catalog::~WSQL_Catalog() {
  for (void* table : tables.snapshot()) delete static_cast<WSQL_Table*>(table);
  for (WSQL_Table* table : removedTables) delete table;
}

WSQL_Table* WSQL_Catalog::GetTable(const char* name) {
  return static_cast<WSQL_Table*>(tables.snapshot().findFirst(BY_TABLE_NAME, name));
}

// With B.T1 and A.T1 under one key the result is A.T1, whichever was added first. Null when
// nothing matches.
WSQL_Table* WSQL_Catalog::findSmallest(int rule, const char* name) {
  WSQL_Table* best = nullptr;
  tables.snapshot().find(rule, name, [&best](void* entry) {
    WSQL_Table* t = static_cast<WSQL_Table*>(entry);
    if (best == nullptr || strcmp(t->TableName(), best->TableName()) < 0) best = t;
    return true;
  });
  return best;
}

WSQL_Table* WSQL_Catalog::GetUnqualifiedTable(const char* name) {
  return findSmallest(BY_UNQUALIFIED_NAME, name);
}

WSQL_Table* WSQL_Catalog::GetTableByObject(const char* name) {
  return findSmallest(BY_OBJECT_NAME, name);
}

// An exact match wins, so a table whose own name has a V after the dot is not taken for a view.
// Otherwise that V is dropped and the lookup repeated: Z9SRV.VNODELST gives head 6 and rest 7,
// hence Z9SRV.NODELST, and *isView becomes true only if that table exists.
WSQL_Table* WSQL_Catalog::ResolveTable(const char* name, WSQL_TableNaming naming,
                                       bool* isView) {
  if (isView != nullptr) *isView = false;
  if (name == nullptr || *name == '\0') return nullptr;
  if (naming == WSQL_NAMED_BY_OBJECT) return GetTableByObject(name);
  WSQL_Table* table = GetTable(name);
  if (table != nullptr) return table;
  const char* dot = strchr(name, '.');
  if (dot == nullptr || dot[1] != 'V' || dot[2] == '\0') return nullptr;
  size_t head = static_cast<size_t>(dot - name) + 1;
  // Stops at the first blank, so trailing padding does not become part of the key.
  size_t rest = strcspn(dot + 2, " ");
  // No table has a longer name: the catalog refuses names that were cut.
  if (head + rest > WSQL_TABLE_NAME_MAX) return nullptr;
  char viewOf[WSQL_TABLE_NAME_MAX + 1];
  memcpy(viewOf, name, head);
  memcpy(viewOf + head, dot + 2, rest);
  viewOf[head + rest] = '\0';
  table = GetTable(viewOf);
  if (table != nullptr && isView != nullptr) *isView = true;
  return table;
}

// The catalog owns the table only when 0 is returned; after any other status it is still the
// caller's to delete, as doPending does.
int WSQL_Catalog::AddTable(WSQL_Table* table) {
  if (table == nullptr) return KSH_BAD_INPUT;
  if (table->Truncated()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Table %s... not added to the catalog: its name is longer than %d characters",
                 table->TableName(), WSQL_TABLE_NAME_MAX);
    return KSH_BAD_INPUT;
  }
  std::lock_guard<std::mutex> guard(writeMutex);
  // Checked under writeMutex, so two threads adding the same name cannot both pass.
  if (GetTable(table->TableName()) != nullptr) return 4;  // a table of that name is present
  return tables.append(table);
}

// The caller must hold writeMutex: a table appended between the snapshot and the replace would be
// lost from the new list.
int WSQL_Catalog::removeTables(const std::vector<WSQL_Table*>& doomed) {
  if (doomed.empty()) return 0;
  WSQL_PublishedList::Snapshot now = tables.snapshot();
  std::vector<void*> kept;
  try {
    // Room for the kept tables first: once they are out of the index they must be kept.
    removedTables.reserve(removedTables.size() + doomed.size());
    kept.reserve(now.size());
  } catch (const std::bad_alloc&) {
    return KSH_NO_ROOM;
  }
  for (void* entry : now) {
    if (std::find(doomed.begin(), doomed.end(), entry) == doomed.end()) kept.push_back(entry);
  }
  // Until this succeeds the catalog is unchanged, so a failure leaves the doomed tables published
  // and still owned through the list.
  int rc = tables.replace(kept.data(), static_cast<uint32_t>(kept.size()));
  if (rc != 0) return rc;
  // Cannot run out of memory, because the room was reserved above.
  removedTables.insert(removedTables.end(), doomed.begin(), doomed.end());
  return 0;
}

int WSQL_Catalog::RemoveTable(const char* name) {
  if (name == nullptr) return KSH_NOT_FOUND;
  std::lock_guard<std::mutex> guard(writeMutex);
  WSQL_Table* table = GetTable(name);
  if (table == nullptr) return KSH_NOT_FOUND;
  try {
    return removeTables(std::vector<WSQL_Table*>{table});
  } catch (const std::bad_alloc&) {
    return KSH_NO_ROOM;
  }
}

// A null name or a file without tables counts as success and returns 0. The name is compared
// without regard to case.
int WSQL_Catalog::RemoveAttributeFile(const char* file) {
  if (file == nullptr) return 0;
  std::lock_guard<std::mutex> guard(writeMutex);
  try {
    std::vector<WSQL_Table*> doomed;
    for (void* entry : tables.snapshot()) {
      WSQL_Table* t = static_cast<WSQL_Table*>(entry);
      if (WSQL_CaseCompare(t->AttributeFilename(), file) == 0) doomed.push_back(t);
    }
    return removeTables(doomed);
  } catch (const std::bad_alloc&) {
    return KSH_NO_ROOM;
  }
}

unsigned long WSQL_Catalog::Count() { return tables.snapshot().size(); }

void WSQL_Catalog::Dump(int withColumns) {
  WSQL_PublishedList::Snapshot now = tables.snapshot();
  std::vector<WSQL_Table*> sorted;
  try {
    for (void* entry : now) sorted.push_back(static_cast<WSQL_Table*>(entry));
  } catch (const std::bad_alloc&) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to dump the catalog");
    return;
  }
  std::sort(sorted.begin(), sorted.end(), [](const WSQL_Table* a, const WSQL_Table* b) {
    return strcmp(a->TableName(), b->TableName()) < 0;
  });
  for (const WSQL_Table* t : sorted) t->Dump(withColumns);
}

// Null when memory runs out; the pointer then stays null and a later call tries again.
WSQL_Catalog* WSQL_CreateCatalog() {
  static std::mutex createMutex;
  std::lock_guard<std::mutex> guard(createMutex);
  if (WSQL_CatalogPtr == nullptr) WSQL_CatalogPtr = new (std::nothrow) WSQL_Catalog;
  return WSQL_CatalogPtr;
}

void WSQL_InitCatalog(void*) {
  Trace_Scope scope(&traceAnchor, "WSQL_InitCatalog");
  // A catalog that already exists, even an empty one, is left as it is and no files are read.
  if (WSQL_CatalogPtr != nullptr) return;
  std::unique_ptr<WSQL_AttrParser> parser(new (std::nothrow) WSQL_AttrParser);
  if (!parser) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to load the attribute catalog");
    scope.rc = KSH_NO_ROOM;
    return;
  }
  // parseDir creates the catalog before it opens the directory, so an unreadable directory leaves
  // an empty catalog rather than none; the status goes only to the trace scope.
  scope.rc = parser->parseDir(nullptr);
  if (WSQL_CatalogPtr != nullptr) {
    Trace_Printf(&traceAnchor, TRACE_STATE, "Attribute catalog loaded: %lu tables",
                 WSQL_CatalogPtr->Count());
  }
}

WSQL_Catalog* WSQL_GetCatalog() {
  // The unit name and line are what the one-time facility reports in its diagnostics.
  Base_InitializeOnce(&WSQL_InitOnce, WSQL_InitCatalog, nullptr, "kshutil", 181);
  return WSQL_CatalogPtr;
}
