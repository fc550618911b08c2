// kshtab: catalog tables and their column lists. Names that do not fit their fixed fields are
// cut with an error trace line; a cut table name marks the table so the catalog refuses it.
// Both column lists (the published index and the locked list) hold the same columns whenever
// an addition has returned.
#include "catalog/kshtab.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/trace/trace.h"

// Keeps a table's names and its owned list of columns, and finds columns by either of their names.
// AppendColumn and InsertColumn both go through addColumn, which turns away null and truncated
// columns before the list is touched. GetColumn and GetAttr scan the list from the front, so list
// order decides which of several equal names is found. Copying a table builds new columns, and
// deleting a table deletes its columns through the destroyColumn callback.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshtab");

namespace {
// Copies `text` (null: empty) into a field of `size` bytes; traces and returns false when cut.
bool copyName(char* field, size_t size, const char* text, const char* what) {
  if (text == nullptr) text = "";
  int n = snprintf(field, size, "%s", text);
  // The return value is the untruncated length, so it must stay below size to leave room for the
  // terminator: a 20-byte field takes 19 characters, and a 20-character name is cut.
  if (n >= 0 && static_cast<size_t>(n) < size) return true;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%s %s is longer than %zu characters, cut to %s", what,
               text, size - 1, field);
  return false;
}
}  // namespace

void destroyColumn(void* column) { delete static_cast<WSQL_Column*>(column); }

const WSQL_IndexRule WSQL_Table::kColumnRules[] = {
    {[](const void* c) { return static_cast<const WSQL_Column*>(c)->ColName(); }, true, true},
    {[](const void* c) { return static_cast<const WSQL_Column*>(c)->AttrName(); }, true, true},
};

namespace {
enum ColumnIndex { BY_COLUMN_NAME = 0, BY_ATTRIBUTE_NAME = 1 };
}  // namespace

WSQL_Table::WSQL_Table(const char* table, const char* object, const char* attributeFile)
    : truncated(false), columnIndex(kColumnRules, 2), columns(new LinkedList(nullptr)),
      dynamic(false) {
  truncated = !copyName(tableName, sizeof tableName, table, "Table name");
  copyName(objectName, sizeof objectName, (object != nullptr && *object != '\0') ? object : table,
           "Object name");
  copyName(attributeFilename, sizeof attributeFilename, attributeFile, "Attribute file name");
}

WSQL_Table::WSQL_Table(const WSQL_Table& other)
    : truncated(other.truncated), columnIndex(kColumnRules, 2), columns(new LinkedList(nullptr)),
      dynamic(other.dynamicAdd()) {
  memcpy(tableName, other.tableName, sizeof tableName);
  memcpy(objectName, other.objectName, sizeof objectName);
  attributeFilename[0] = '\0';
  for (WSQL_Column* column : other.ColumnSnapshot()) {
    WSQL_Column* copy = new WSQL_Column(*column);
    if (AppendColumn(copy) != 0) {
      delete copy;
      Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to copy the columns of table %s",
                   tableName);
      break;
    }
  }
}

WSQL_Table::~WSQL_Table() {
  // Every column ever added is in the current index (columns are never taken out).
  for (WSQL_Column* column : ColumnSnapshot()) delete column;
  delete columns;
}

const char* WSQL_Table::UnqualifiedTableName() const {
  const char* dot = strchr(tableName, '.');
  // The result points into tableName and is not a separate string. Only the first dot splits:
  // "A.B.C" gives "B.C", and a name ending in its only dot gives an empty text.
  return dot != nullptr ? dot + 1 : tableName;
}

int WSQL_Table::addColumn(WSQL_Column* column, bool atEnd) {
  if (column == nullptr) return KSH_BAD_INPUT;
  if (column->Truncated()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Column %s... not added to table %s: its name is too long", column->ColName(),
                 tableName);
    return KSH_BAD_INPUT;
  }
  std::lock_guard<std::mutex> guard(writeMutex);
  if (atEnd) {
    // Room first: once the column is on the locked list its index entry cannot fail.
    if (columnIndex.reserveOne() != 0 || columns->AppendEntry(column) != 0) return KSH_NO_ELEMENT;
    columnIndex.append(column);
    return 0;
  }
  // At the front every column moves: the index is built again in the new order. Meant for
  // tables no other thread walks yet, so taking the column off the list again is safe.
  if (columns->AddEntry(column) != 0) return KSH_NO_ELEMENT;
  WSQL_PublishedList::Snapshot now = columnIndex.snapshot();
  void** order = new (std::nothrow) void*[now.size() + 1];
  int rc = KSH_NO_ELEMENT;
  if (order != nullptr) {
    order[0] = column;
    for (uint32_t i = 0; i < now.size(); i++) order[i + 1] = now.at(i);
    rc = columnIndex.replace(order, now.size() + 1);
    delete[] order;
  }
  if (rc != 0) {
    columns->RemoveEntry(column);
    return KSH_NO_ELEMENT;
  }
  return 0;
}

int WSQL_Table::AppendColumn(WSQL_Column* column) { return addColumn(column, true); }

int WSQL_Table::InsertColumn(WSQL_Column* column) { return addColumn(column, false); }

WSQL_Column* WSQL_Table::GetColumn(const char* name) const {
  return static_cast<WSQL_Column*>(columnIndex.snapshot().findFirst(BY_COLUMN_NAME, name));
}

WSQL_Column* WSQL_Table::GetAttr(const char* name) const {
  return static_cast<WSQL_Column*>(columnIndex.snapshot().findFirst(BY_ATTRIBUTE_NAME, name));
}

void WSQL_Table::Dump(int withColumns) const {
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Table: %s[%s]", tableName, objectName);
  if (withColumns == 0) return;
  for (const WSQL_Column* column : ColumnSnapshot()) column->Dump();
}
