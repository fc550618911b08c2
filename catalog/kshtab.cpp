// kshtab: catalog tables and their column lists. Names that do not fit their fixed fields are
// cut with an error trace line; a cut table name marks the table so the catalog refuses it.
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

WSQL_Table::WSQL_Table(const char* table, const char* object, const char* attributeFile)
    : columns(new LinkedList(destroyColumn)), dynamic(false), truncated(false) {
  truncated = !copyName(tableName, sizeof tableName, table, "Table name");
  // Only the table name sets the truncated mark; a cut object or attribute file name is traced and
  // the table stays usable.
  copyName(objectName, sizeof objectName, (object != nullptr && *object != '\0') ? object : table,
           "Object name");
  copyName(attributeFilename, sizeof attributeFilename, attributeFile, "Attribute file name");
}

WSQL_Table::WSQL_Table(const WSQL_Table& other)
    : columns(new LinkedList(destroyColumn)), dynamic(other.dynamicAdd()),
      truncated(other.truncated) {
  memcpy(tableName, other.tableName, sizeof tableName);
  memcpy(objectName, other.objectName, sizeof objectName);
  attributeFilename[0] = '\0';
  LinkedListIter it(other.columns);
  while (void* v = it.Next()) {
    WSQL_Column* copy = new WSQL_Column(*static_cast<WSQL_Column*>(v));
    // Appending in iteration order keeps the columns in the order of the source table.
    if (columns->AppendEntry(copy) != 0) {
      delete copy;
      Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to copy the columns of table %s",
                   tableName);
      // The copy keeps the columns appended so far, so after this error it holds only the leading
      // columns of the source.
      break;
    }
  }
}

WSQL_Table::~WSQL_Table() { delete columns; }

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
  // Column names are not checked for duplicates. An appended duplicate is hidden from GetColumn by
  // the earlier column, while an inserted one hides the column already there.
  return atEnd ? columns->AppendEntry(column) : columns->AddEntry(column);
}

int WSQL_Table::AppendColumn(WSQL_Column* column) { return addColumn(column, true); }

int WSQL_Table::InsertColumn(WSQL_Column* column) { return addColumn(column, false); }

WSQL_Column* WSQL_Table::GetColumn(const char* name) const {
  if (name == nullptr) return nullptr;
  LinkedListIter it(columns);
  while (void* v = it.Next()) {
    WSQL_Column* c = static_cast<WSQL_Column*>(v);
    if (WSQL_CaseCompare(c->ColName(), name) == 0) return c;
  }
  return nullptr;
}

WSQL_Column* WSQL_Table::GetAttr(const char* name) const {
  if (name == nullptr) return nullptr;
  LinkedListIter it(columns);
  while (void* v = it.Next()) {
    WSQL_Column* c = static_cast<WSQL_Column*>(v);
    // A column without an attribute name is skipped, so it can be found through GetColumn only.
    if (c->AttrName() != nullptr && WSQL_CaseCompare(c->AttrName(), name) == 0) return c;
  }
  return nullptr;
}

void WSQL_Table::Dump(int withColumns) const {
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Table: %s[%s]", tableName, objectName);
  if (withColumns == 0) return;
  LinkedListIter it(columns);
  while (void* v = it.Next()) static_cast<const WSQL_Column*>(v)->Dump();
}
