// kshreqrow: what the row writer of a request keeps for one answer, the span of the response
// buffer a row is written into, the row sink that takes the writer's place for answers in
// another format (the JSON face), and the readers of an output area's entries that the row
// writer, the events writer and the cache readers share. The writing itself is WSQL_Request's
// (cacheAttributes, writeRow, writeRows and writeResultColumn in kshreq.h, defined in
// kshreqrow.cpp).
#ifndef ORVANE_ENGINE_KSHREQROW_H
#define ORVANE_ENGINE_KSHREQROW_H

#include <stddef.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog/kshcol.h"
#include "catalog/kshtab.h"
#include "core/kshlst.h"
#include "platform/sql/sql.h"
#include "protocol/kshhttp.h"

// The free room at the end of the response buffer that a row is written into: its pieces are
// copied there one after another and become the buffer's content when the row ends (or when
// the room runs out and more is reserved). Nothing else may change the buffer while it is open.
class WSQL_RowSpan {
 public:
  explicit WSQL_RowSpan(WSQL_ResponseBuffer* buffer) : buffer_(buffer) {}
  ~WSQL_RowSpan() { end(); }
  WSQL_RowSpan(const WSQL_RowSpan&) = delete;
  WSQL_RowSpan& operator=(const WSQL_RowSpan&) = delete;

  // 0, or 1 once the buffer could not grow (nothing more is written from then on).
  int put(const char* data, size_t n) {
    if (static_cast<size_t>(end_ - at_) < n && grow(n) != 0) return 1;
    if (n != 0) memcpy(at_, data, n);
    at_ += n;
    return 0;
  }
  // Marks the row failed (a piece it needed could not be made).
  void fail() { failed_ = true; }
  // What was written becomes content. 0, or 1 when a piece was lost.
  int end();

 private:
  int grow(size_t n);

  WSQL_ResponseBuffer* buffer_;
  char* start_ = nullptr;  // the reserved room, and the next byte of it to write
  char* at_ = nullptr;
  char* end_ = nullptr;
  bool failed_ = false;
};

// Where a request's rows go instead of the XML row writer (the JSON face writes typed rows
// through one). Called on the thread writing the answer; the sink writes into the exchange
// itself and must outlive the request's run. Statuses: 0 to go on; WSQL_ROWS_ENOUGH from
// writeRow stops the fetching with the answer whole; anything else fails the answer.
constexpr int WSQL_ROWS_ENOUGH = -2;
class WSQL_RowSink {
 public:
  virtual ~WSQL_RowSink() = default;
  // Before the statement runs: the table answered (null when none) and the handle of a
  // persistent request (0 when it is not one).
  virtual int openAnswer(WSQL_Table* table, unsigned handle) = 0;
  // At the first row: the catalog column of each result entry (the same for every row).
  virtual int openRows(const std::vector<WSQL_Column*>& columns, sqlda* area) = 0;
  // One row: cells[0 .. count) in the order of the area's entries, each cell typed and named
  // by its entry (the entries' own values are not the row's); the cells are valid until it
  // returns.
  virtual int writeRow(sqlda* area, const Sql_Cell* cells, int count,
                       const std::vector<WSQL_Column*>& columns) = 0;
  // After the rows (none, some or the answer's end) when the answer went well so far.
  virtual int closeAnswer() = 0;
  // Static texts that close what is open around the rows, and the rest of the answer after
  // an error, for a streamed answer that fails after its first chunk.
  virtual const char* closeRowsText() const = 0;
  virtual const char* closeAnswerText() const = 0;
};

// The row writer's state for the answer being written, used only by the thread writing it.
// Columns and tags are formed at the first row of a result set and used for every row.
struct WSQL_RowCache {
  struct Tag {
    const char* open;  // "<name>" or "<name dt=\"number\">", in the request's arena
    size_t openLength;
    const char* close;  // "</name>\n"
    size_t closeLength;
  };
  std::vector<WSQL_Column*> columns;  // catalog column per result column; not owned
  LinkedList* columnsList = nullptr;  // the list `columns` was made from; not owned
  std::vector<Tag> tags;              // per column
  WSQL_RowSpan* span = nullptr;       // while set, output goes there (the row being written)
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

// One value of a row as the row writer takes it, from an output area's entry or from a cell
// of a row read in place.
struct WSQL_RowValue {
  const char* data;  // never null ("" for NULL)
  size_t length;     // the value's length, cut to the capacity; 0 for NULL
  size_t padded;     // the length it has blank-padded in an output area (CHAR and NCHAR: the
                     // capacity), which a RESULTS value is read to
  int type;          // base type of the column
  sqlvar* var;       // the entry the value came from, or null (a cell)
  bool over;         // the entry's length lies beyond its capacity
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
