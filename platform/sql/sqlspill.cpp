// The spill file of a query cursor that let go of its reader (sqlengine.h RowSpill): batches
// of packed rows written to an unnamed temporary file, then read back in order.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/sql/sqlengine.h"

namespace hubsql {

RowSpill::~RowSpill() {
  if (file_) fclose(file_);
}

int RowSpill::Put(const RowSet& rows) {
  if (!file_ && !(file_ = tmpfile()))
    return Fail(SQL_NO_MEMORY, "no temporary file for the rest of a query's rows (%s); free room in /tmp",
                strerror(errno));
  size_t head[2] = {rows.Size(), rows.rows};
  if (fwrite(head, sizeof head, 1, file_) != 1 || fwrite(rows.Data(), 1, rows.Size(), file_) != rows.Size())
    return Fail(SQL_NO_MEMORY, "the rest of a query's rows cannot be written to a temporary file (%s); free room in /tmp",
                strerror(errno));
  written_++;
  return 0;
}

int RowSpill::Take(RowSet* rows, bool* got) {
  *got = false;
  rows->Clear();
  if (taken_ == written_) return 0;
  if (!reading_) {
    if (fflush(file_) != 0 || fseek(file_, 0, SEEK_SET) != 0)
      return Fail(SQL_NO_MEMORY, "the rest of a query's rows cannot be read back (%s)", strerror(errno));
    reading_ = true;
  }
  size_t head[2];
  if (fread(head, sizeof head, 1, file_) != 1)
    return Fail(SQL_NO_MEMORY, "the rest of a query's rows cannot be read back (%s)", strerror(errno));
  char* at = rows->Reserve(head[0]);
  if (fread(at, 1, head[0], file_) != head[0])
    return Fail(SQL_NO_MEMORY, "the rest of a query's rows cannot be read back (%s)", strerror(errno));
  rows->Commit(head[0]);
  rows->rows = head[1];
  taken_++;
  *got = true;
  return 0;
}

}  // namespace hubsql
