// kshtab: one catalog table: its qualified hub name (application "." table), the object name
// users know it by, the attribute file it came from, and its columns in file order, which it
// owns. Request threads read tables concurrently; columns may be added to a dynamic table at
// run time, so every column access goes through the column list's own lock.
#ifndef ORVANE_CATALOG_KSHTAB_H
#define ORVANE_CATALOG_KSHTAB_H

#include <atomic>

#include "catalog/kshcol.h"
#include "core/kshlst.h"

// Bounds of the name fields, terminator excluded.
enum {
  WSQL_TABLE_NAME_MAX = 19,
  WSQL_OBJECT_NAME_MAX = 79,
  WSQL_ATTRFILE_NAME_MAX = 259
};

class WSQL_Table {
 public:
  // Copies the three names; the object name is the table name when `object` is null or
  // empty. Empty column list, not dynamic. Names longer than their fields are cut with an
  // error trace line; a cut table name also marks the table Truncated(), and the catalog
  // refuses such a table (its key would no longer be its name).
  WSQL_Table(const char* table, const char* object, const char* attributeFile);
  // Copies the names, the dynamic mark and every column (column copy constructor); the
  // attribute file name of the copy is empty.
  WSQL_Table(const WSQL_Table& other);
  WSQL_Table& operator=(const WSQL_Table&) = delete;
  // Deletes the columns.
  virtual ~WSQL_Table();

  const char* TableName() const { return tableName; }
  const char* ObjectName() const { return objectName; }
  const char* AttributeFilename() const { return attributeFilename; }
  // The text after the first '.', or the whole name.
  const char* UnqualifiedTableName() const;
  // The columns (WSQL_Column*), in file order; owned by the table. Walk it with a
  // LinkedListIter.
  LinkedList* Columns() const { return columns; }
  bool Truncated() const { return truncated; }

  // Adds `column` at the end (Append) or at the front (Insert); the table owns it on success.
  // Returns 0; 2 when there is no memory for the list element; 6 when the column is null or
  // its name was cut (Truncated()). On any failure the column stays the caller's.
  int AppendColumn(WSQL_Column* column);
  int InsertColumn(WSQL_Column* column);

  // The first column whose column name (GetColumn) or attribute name (GetAttr) equals `name`
  // without regard to case, or null. The column belongs to the table.
  WSQL_Column* GetColumn(const char* name) const;
  WSQL_Column* GetAttr(const char* name) const;

  // The dynamic mark: set by the request engine for tables whose columns are learnt from
  // result rows; dynamicAdd() tells whether unknown result columns may be added.
  void setDynamic(bool on) { dynamic.store(on, std::memory_order_relaxed); }
  bool dynamicAdd() const { return dynamic.load(std::memory_order_relaxed); }

  // Trace line "Table: %s[%s]" (dump class), then each column's Dump when withColumns != 0.
  void Dump(int withColumns) const;

 private:
  int addColumn(WSQL_Column* column, bool atEnd);

  char tableName[WSQL_TABLE_NAME_MAX + 1];
  char objectName[WSQL_OBJECT_NAME_MAX + 1];
  char attributeFilename[WSQL_ATTRFILE_NAME_MAX + 1];
  LinkedList* columns;          // WSQL_Column*, owned; destructor callback destroyColumn
  std::atomic<bool> dynamic;    // changed by the request engine at run time
  bool truncated;               // the table name did not fit and was cut
};

// Destructor callback of column lists: deletes one WSQL_Column.
void destroyColumn(void* column);

#endif
