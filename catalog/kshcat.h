// kshcat: the process-wide catalog of hub tables, keyed by the exact qualified table name and
// walked in ascending key order; the rule by which a request's name finds its table; the
// one-time loader from the attribute files. The catalog owns its tables; a table handed out
// stays valid as long as the catalog lives, also after it was removed (removed tables are
// kept until the catalog is deleted; nothing in the gateway removes tables).
#ifndef ORVANE_CATALOG_KSHCAT_H
#define ORVANE_CATALOG_KSHCAT_H

#include <mutex>
#include <vector>

#include "catalog/kshidx.h"
#include "catalog/kshtab.h"
#include "platform/base/base.h"

// How a request names its table: the descriptor's table element or its object element.
enum WSQL_TableNaming {
  WSQL_NAMED_BY_TABLE = 0,  // the qualified table name, or the name of one of its views
  WSQL_NAMED_BY_OBJECT = 1  // the object name users know the table by
};

// Thread safety: lookups, Count and Dump take no lock and may run on any thread while another
// adds or removes tables (the request engine adds dynamic tables at run time): the tables are
// a published list (kshidx.h) with hash indexes by table, unqualified and object name, and
// each call reads the tables published when it began, so it never sees an index half built.
// AddTable and the removals are serialised by the catalog's own mutex.
class WSQL_Catalog {
 public:
  // An empty catalog.
  WSQL_Catalog();
  WSQL_Catalog(const WSQL_Catalog&) = delete;
  WSQL_Catalog& operator=(const WSQL_Catalog&) = delete;
  // Deletes every table, the removed ones included.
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
  // 7 when there is no memory. On failure the table stays the caller's. The table must be
  // complete for readers: columns may still be added (WSQL_Table::AppendColumn), nothing else.
  int AddTable(WSQL_Table* table);
  // Takes the table of that name out of the catalog (lookups no longer find it); the table
  // itself is kept until the catalog is deleted, since other threads may still use it.
  // Returns 0, 5 when not present, 7 when there is no memory.
  int RemoveTable(const char* name);
  // RemoveTable for every table whose attribute file name equals `file` in any case. Returns
  // 0 (also when none matched), or 7 when there is no memory (nothing is removed then).
  int RemoveAttributeFile(const char* file);

  // Number of tables.
  unsigned long Count();

  // Writes every table (and its columns when withColumns != 0) to the trace, dump class, in
  // ascending key order.
  void Dump(int withColumns);

 private:
  // Indexes of the tables: by table name (exact), unqualified name (exact), object name (any
  // case). Several tables may share an unqualified or an object name.
  static const WSQL_IndexRule kTableRules[];
  // The table of index `rule` whose key equals `name` and whose table name is the smallest.
  WSQL_Table* findSmallest(int rule, const char* name);
  // Takes `doomed` out of the published tables and keeps them. 0 or 7; writeMutex held.
  int removeTables(const std::vector<WSQL_Table*>& doomed);

  // --- Changed under writeMutex only; read by anyone without it ---
  std::mutex writeMutex;               // serialises AddTable and the removals
  WSQL_PublishedList tables;           // WSQL_Table*, owned by the catalog

  // --- Under writeMutex ---
  std::vector<WSQL_Table*> removedTables;  // taken out, kept until the catalog is deleted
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
