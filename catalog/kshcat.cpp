// kshcat: the catalog on the platform keyed tree, and its one-time load from the attribute
// files. Walks keep their cursor on the stack, so concurrent walks never share state.
#include "catalog/kshcat.h"

#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalog/kshatrp.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshcat");

WSQL_Catalog* WSQL_CatalogPtr = nullptr;
Base_Once WSQL_InitOnce = BASE_ONCE_INIT;

WSQL_Catalog::WSQL_Catalog() : tree(nullptr) {
  int stc = KeyTree_Create(&tree, compareTables, getTableName, destroyTable);
  if (stc != 0) {
    tree = nullptr;
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to create tree stc=%d", stc);
  }
}

WSQL_Catalog::~WSQL_Catalog() {
  if (tree != nullptr) KeyTree_Destroy(tree);
}

int WSQL_Catalog::compareTables(const char* a, const char* b) { return strcmp(a, b); }

const char* WSQL_Catalog::getTableName(void* table) {
  return static_cast<WSQL_Table*>(table)->TableName();
}

void WSQL_Catalog::destroyTable(void* table) { delete static_cast<WSQL_Table*>(table); }

WSQL_Table* WSQL_Catalog::GetTable(const char* name) {
  if (tree == nullptr || name == nullptr) return nullptr;
  std::shared_lock<Base_SharedLock> guard(mutex);
  return static_cast<WSQL_Table*>(KeyTree_Find(tree, name));
}

WSQL_Table* WSQL_Catalog::findFirst(const char* name,
                                     bool (*matches)(WSQL_Table*, const char*)) {
  if (tree == nullptr || name == nullptr) return nullptr;
  std::shared_lock<Base_SharedLock> guard(mutex);
  KeyTree_Cursor cursor;
  KeyTree_Reset(tree, &cursor);
  while (void* v = KeyTree_Next(tree, &cursor)) {
    WSQL_Table* t = static_cast<WSQL_Table*>(v);
    if (matches(t, name)) return t;
  }
  return nullptr;
}

WSQL_Table* WSQL_Catalog::GetUnqualifiedTable(const char* name) {
  return findFirst(name, [](WSQL_Table* t, const char* n) {
    return strcmp(t->UnqualifiedTableName(), n) == 0;
  });
}

WSQL_Table* WSQL_Catalog::GetTableByObject(const char* name) {
  return findFirst(name, [](WSQL_Table* t, const char* n) {
    return WSQL_CaseCompare(t->ObjectName(), n) == 0;
  });
}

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

int WSQL_Catalog::AddTable(WSQL_Table* table) {
  if (table == nullptr) return KSH_BAD_INPUT;
  if (table->Truncated()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Table %s... not added to the catalog: its name is longer than %d characters",
                 table->TableName(), WSQL_TABLE_NAME_MAX);
    return KSH_BAD_INPUT;
  }
  if (tree == nullptr) return KSH_NO_ROOM;
  std::unique_lock<Base_SharedLock> guard(mutex);
  return KeyTree_Insert(tree, table);
}

int WSQL_Catalog::RemoveTable(const char* name) {
  if (tree == nullptr) return KSH_NO_ROOM;
  if (name == nullptr) return KSH_NOT_FOUND;
  std::unique_lock<Base_SharedLock> guard(mutex);
  return KeyTree_Delete(tree, name);
}

int WSQL_Catalog::RemoveAttributeFile(const char* file) {
  if (tree == nullptr || file == nullptr) return 0;
  std::unique_lock<Base_SharedLock> guard(mutex);
  // Deleting a table frees the key the cursor holds, so the names are gathered first.
  std::vector<std::string> names;
  KeyTree_Cursor cursor;
  KeyTree_Reset(tree, &cursor);
  while (void* v = KeyTree_Next(tree, &cursor)) {
    WSQL_Table* t = static_cast<WSQL_Table*>(v);
    if (WSQL_CaseCompare(t->AttributeFilename(), file) == 0) names.push_back(t->TableName());
  }
  int rc = 0;
  for (const std::string& n : names) rc = KeyTree_Delete(tree, n.c_str());
  return rc;
}

unsigned long WSQL_Catalog::Count() {
  if (tree == nullptr) return 0;
  std::shared_lock<Base_SharedLock> guard(mutex);
  return KeyTree_Count(tree);
}

void WSQL_Catalog::Dump(int withColumns) {
  if (tree == nullptr) return;
  std::shared_lock<Base_SharedLock> guard(mutex);
  KeyTree_Cursor cursor;
  KeyTree_Reset(tree, &cursor);
  while (void* v = KeyTree_Next(tree, &cursor)) static_cast<WSQL_Table*>(v)->Dump(withColumns);
}

WSQL_Catalog* WSQL_CreateCatalog() {
  static std::mutex createMutex;
  std::lock_guard<std::mutex> guard(createMutex);
  if (WSQL_CatalogPtr == nullptr) WSQL_CatalogPtr = new (std::nothrow) WSQL_Catalog;
  return WSQL_CatalogPtr;
}

void WSQL_InitCatalog(void*) {
  Trace_Scope scope(&traceAnchor, "WSQL_InitCatalog");
  if (WSQL_CatalogPtr != nullptr) return;
  std::unique_ptr<WSQL_AttrParser> parser(new (std::nothrow) WSQL_AttrParser);
  if (!parser) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to load the attribute catalog");
    scope.rc = KSH_NO_ROOM;
    return;
  }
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
