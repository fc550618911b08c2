// kshtab: one catalog table: its qualified hub name (application "." table), the object name
// users know it by, the attribute file it came from, and its columns in file order, which it
// owns. Request threads read tables concurrently while columns may be added at run time
// (dynamic tables learn them from result rows, unknown filter names become columns): the
// columns are a published list (kshidx.h) with hash indexes by column and by attribute name,
// so lookups and snapshots take no lock; only adding a column does.
#ifndef ORVANE_CATALOG_KSHTAB_H
#define ORVANE_CATALOG_KSHTAB_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "catalog/kshcol.h"
#include "catalog/kshidx.h"
#include "core/kshlst.h"

// Bounds of the name fields, terminator excluded.
enum {
  WSQL_TABLE_NAME_MAX = 19,
  WSQL_OBJECT_NAME_MAX = 79,
  WSQL_ATTRFILE_NAME_MAX = 259
};

// Thread safety: the names are constant; GetColumn, GetAttr, ColumnSnapshot and Columns are
// safe from any thread at any time, also while another thread adds columns; adding columns is
// serialised by the table's own mutex. Columns, once added, stay until the table is deleted.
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
  bool Truncated() const { return truncated; }

  // The columns published when it was taken, in file order; a column added later is not in
  // it. Read without a lock; valid (and unchanged) while the table lives.
  class ColumnView {
   public:
    class iterator {
     public:
      explicit iterator(void* const* at) : at_(at) {}
      WSQL_Column* operator*() const { return static_cast<WSQL_Column*>(*at_); }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      bool operator!=(const iterator& other) const { return at_ != other.at_; }

     private:
      void* const* at_;
    };
    uint32_t size() const { return snapshot_.size(); }
    WSQL_Column* operator[](uint32_t i) const { return static_cast<WSQL_Column*>(snapshot_.at(i)); }
    iterator begin() const { return iterator(snapshot_.begin()); }
    iterator end() const { return iterator(snapshot_.end()); }

   private:
    friend class WSQL_Table;
    explicit ColumnView(WSQL_PublishedList::Snapshot snapshot) : snapshot_(snapshot) {}
    WSQL_PublishedList::Snapshot snapshot_;
  };
  ColumnView ColumnSnapshot() const { return ColumnView(columnIndex.snapshot()); }

  // The columns (WSQL_Column*, owned by the table, not by the list) in file order, as a list
  // to walk with a LinkedListIter, which takes the list's lock at each step; ColumnSnapshot
  // walks them without a lock.
  LinkedList* Columns() const { return columns; }

  // Adds `column` at the end (Append) or at the front (Insert); the table owns it on success.
  // Returns 0; 2 when there is no memory for it; 6 when the column is null or its name was
  // cut (Truncated()). On any failure the column stays the caller's. The column's scale and
  // enumerations must be set before: they are read without a lock from then on. Insert
  // replaces the whole index (one more kept version): it is meant for tables not yet shared.
  int AppendColumn(WSQL_Column* column);
  int InsertColumn(WSQL_Column* column);

  // The first column in file order whose column name (GetColumn) or attribute name (GetAttr)
  // equals `name` without regard to case, or null. The column belongs to the table. Hash
  // lookups, without a lock.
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

  // Indexes of the column list: by column name, by attribute name (both without regard to
  // case, the first column of a name only).
  static const WSQL_IndexRule kColumnRules[];

  // --- Constant after construction ---
  char tableName[WSQL_TABLE_NAME_MAX + 1];
  char objectName[WSQL_OBJECT_NAME_MAX + 1];
  char attributeFilename[WSQL_ATTRFILE_NAME_MAX + 1];
  bool truncated;               // the table name did not fit and was cut

  // --- Changed under writeMutex only; read by anyone without it ---
  std::mutex writeMutex;              // serialises the writers of both column lists
  WSQL_PublishedList columnIndex;     // WSQL_Column*, owned by the table (deleted with it)
  LinkedList* columns;                // the same columns, for LinkedListIter walks (own lock)

  // --- Any thread ---
  std::atomic<bool> dynamic;    // changed by the request engine at run time
};

// Destructor callback of column lists: deletes one WSQL_Column.
void destroyColumn(void* column);

#endif
