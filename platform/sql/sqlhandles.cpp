// The process's handle table.
#include "platform/sql/sqlhandles.h"

namespace hubsql {

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every handle: never destroyed
  return *table;
}

}  // namespace hubsql
