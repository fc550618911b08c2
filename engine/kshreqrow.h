// kshreqrow: what the row writer of a request keeps for one answer, and the readers of an
// output area's entries that the row writer, the events writer and the cache readers share.
// The writing itself is WSQL_Request's (cacheAttributes, writeRow, writeRows and
// writeResultColumn in kshreq.h, defined in kshreqrow.cpp).
#ifndef ORVANE_ENGINE_KSHREQROW_H
#define ORVANE_ENGINE_KSHREQROW_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog/kshcol.h"
#include "catalog/kshtab.h"
#include "core/kshlst.h"
#include "platform/sql/sql.h"

// The row writer's state for the answer being written, used only by the thread writing it.
// Columns and tags are formed at the first row of a result set and used for every row.
struct WSQL_RowCache {
  std::vector<WSQL_Column*> columns;  // catalog column per result column; not owned
  LinkedList* columnsList = nullptr;  // the list `columns` was made from; not owned
  std::vector<std::pair<std::string, std::string>> tags;  // opening, closing tag per column
  std::string text;                   // the row being formed by writeRow
  std::string* sink = nullptr;        // while set, output goes there instead of the buffer
  // SYSTEM.SYSTABLES rows: APPL_NAME "." TABL_NAME of the row, and the object name of that
  // table (a catalog name, not owned), written as the row's Title.
  char titleText[WSQL_TABLE_NAME_MAX + 2] = "";
  const char* titleObject = nullptr;
  char nodeName[33] = "";             // Z9SRV.INODESTS rows: the row's NODE, for the trace

  // Forgets the columns and tags of the last result set.
  void forgetColumns() {
    columns.clear();
    tags.clear();
    columnsList = nullptr;
  }
};

// The current length of an entry's value, cut to its capacity; 0 for NULL or no data.
size_t WSQL_EntryLength(const sqlvar* var);
// The column name of an output entry (not terminated in the area), without the table
// qualifier in front of its first point.
std::string WSQL_EntryColumn(const sqlvar* var);
// The length of text[0..n) without its trailing blanks.
size_t WSQL_Unpadded(const char* text, size_t n);
// True for a name that can be written as an element name as it is: a letter or underscore,
// then letters, digits, underscores, hyphens and points.
bool WSQL_PlainXmlName(const char* name);

#endif
