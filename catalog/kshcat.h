// kshcat: the process-wide catalog of hub tables, keyed by the exact qualified table name and
// walked in ascending key order; the rule by which a request's name finds its table; the
// one-time loader from the attribute files. The catalog owns its tables; they stay valid until
// removed (nothing in the gateway removes tables, so pointers handed out live to the end).
#ifndef ORVANE_CATALOG_KSHCAT_H
#define ORVANE_CATALOG_KSHCAT_H


#include "catalog/kshtab.h"
#include "platform/base/base.h"
#include "platform/keytree/keytree.h"

// How a request names its table: the descriptor's table element or its object element.
enum WSQL_TableNaming {
  WSQL_NAMED_BY_TABLE = 0,  // the qualified table name, or the name of one of its views
  WSQL_NAMED_BY_OBJECT = 1  // the object name users know the table by
};

// Thread safety: lookups and walks take a shared lock, AddTable and the removals an exclusive
// one, so the request engine may add dynamic tables while other threads look tables up.
class WSQL_Catalog {
 public:
  // Creates the keyed tree; on failure traces "Unable to create tree stc=%d" and the catalog
  // stays empty (lookups find nothing, AddTable returns 7).
  WSQL_Catalog();
  WSQL_Catalog(const WSQL_Catalog&) = delete;
  WSQL_Catalog& operator=(const WSQL_Catalog&) = delete;
  // Deletes every table.
  virtual ~WSQL_Catalog();

  // The table whose name equals `name` exactly, or null.
  WSQL_Table* GetTable(const char* name);
  // The first table, in ascending key order, whose unqualified name equals `name` exactly.
  WSQL_Table* GetUnqualifiedTable(const char* name);
  // The first table, in ascending key order, whose object name equals `name` in any case.
  WSQL_Table* GetTableByObject(const char* name);
  // The table a request names. By object: GetTableByObject. By table: the table whose name
  // equals `name` exactly, else, for a view of the hub "APPL.Vrest" (a capital V after the
  // first point, then at least one character), the table "APPL.rest" with rest cut at its
  // first blank. Null for a null or empty name and when nothing matches. *isView (may be
  // null) is true only when a view's name matched; the caller writes the statement with the
  // view's name then.
  WSQL_Table* ResolveTable(const char* name, WSQL_TableNaming naming, bool* isView = nullptr);

  // Inserts `table`; the catalog owns it when the result is 0. Returns 0; 4 when a table of
  // that name is present; 6 when the table is null or its name was cut (WSQL_Table::Truncated);
  // 7 when the catalog has no tree. On failure the table stays the caller's.
  int AddTable(WSQL_Table* table);
  // Deletes the table of that name. Returns 0, 5 when not present, 7 without a tree.
  int RemoveTable(const char* name);
  // Deletes every table whose attribute file name equals `file` in any case. Returns the
  // status of the last removal (0 when none matched).
  int RemoveAttributeFile(const char* file);

  // Number of tables.
  unsigned long Count();

  // Writes every table (and its columns when withColumns != 0) to the trace, dump class.
  void Dump(int withColumns);

  // Tree callbacks: exact key comparison, the key of a table, deletion of a table.
  static int compareTables(const char* a, const char* b);
  static const char* getTableName(void* table);
  static void destroyTable(void* table);

 private:
  // The first table in ascending key order for which `matches(table, name)` is true.
  WSQL_Table* findFirst(const char* name, bool (*matches)(WSQL_Table*, const char*));

  KeyTree* tree;             // null when it could not be created
  Base_SharedLock mutex;     // shared for lookups and walks, exclusive for changes
};

// The process catalog: null until first created (by the loader or an attribute-file scan).
extern WSQL_Catalog* WSQL_CatalogPtr;
// One-time control of the loader.
extern Base_Once WSQL_InitOnce;

// The process catalog, loaded from the attribute files on the first call of the process
// (QX_ATTRLIB, else ATTRLIB, else the working directory). Safe from any thread: callers that
// arrive during the load wait until it is complete. Null only when memory ran out.
WSQL_Catalog* WSQL_GetCatalog();

// The loader run once by WSQL_GetCatalog: when no catalog exists yet, scans the default
// attribute directory, which creates the catalog and fills it. `arg` is unused.
void WSQL_InitCatalog(void* arg);

// Creates the process catalog when it does not exist yet (serialised) and returns it.
WSQL_Catalog* WSQL_CreateCatalog();

#endif
