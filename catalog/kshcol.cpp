// kshcol: catalog columns and their enumeration pairs (stored value to display value).
// Values that do not fit their fixed fields are cut with an error trace line.
#include "catalog/kshcol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/trace/trace.h"

// Stores names and enumeration values in fixed fields through one bounded copy, and translates
// stored values to display values from a flat pointer array built over the column's linked list.
// The list owns the pairs and the array only borrows them, so the array is rebuilt whenever
// SetEnums runs or a column is copied. GetEnumeration walks the list itself when the array could
// not be allocated.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshcol");

namespace {
// Copies `text` (null: empty) into a field of `size` bytes. Returns false when it was cut.
bool copyField(char* field, size_t size, const char* text) {
  if (text == nullptr) text = "";
  // snprintf returns the length the whole text needs, so a result equal to size already means a
  // cut: in a 16-byte field, 15 characters return 15 and fit, while 16 return 16 and lose the last
  // one.
  int n = snprintf(field, size, "%s", text);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool isSet(const char* text) { return text != nullptr && *text != '\0'; }

void storeValue(char* field, const char* value, const char* which) {
  if (!copyField(field, WSQL_ENUM_VALUE_MAX + 1, value)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Enumeration %s value %.40s... longer than %d characters, cut", which, value,
                 WSQL_ENUM_VALUE_MAX);
  }
}
}  // namespace

WSQL_Enum::WSQL_Enum(const char* ve, const char* vi) {
  vale[0] = '\0';
  vali[0] = '\0';
  // When both arguments are set only ve is stored; the vali of such a pair has to come through
  // addVali.
  if (isSet(ve)) {
    storeValue(vale, ve, "vale");
  } else if (isSet(vi)) {
    storeValue(vali, vi, "vali");
  } else {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "Error: null or empty parms passed to constructor");
  }
}

WSQL_Enum::WSQL_Enum(const WSQL_Enum& other) {
  memcpy(vale, other.vale, sizeof vale);
  memcpy(vali, other.vali, sizeof vali);
}

WSQL_Enum::~WSQL_Enum() = default;

int WSQL_Enum::addVale(const char* value) {
  if (vale[0] != '\0') Trace_Printf(&traceAnchor, TRACE_DETAIL, "Error: vale value lost: %s", vale);
  // The new value replaces the old one even after the trace above, and the result tells only
  // whether the other half is set, not whether this value was cut.
  storeValue(vale, value, "vale");
  if (vali[0] != '\0') return 0;
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Error: vali value missing");
  return KSH_NOT_FOUND;
}

int WSQL_Enum::addVali(const char* value) {
  if (vali[0] != '\0') Trace_Printf(&traceAnchor, TRACE_DETAIL, "Error: vali value lost: %s", vali);
  storeValue(vali, value, "vali");
  if (vale[0] != '\0') return 0;
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Error: vale value missing");
  return KSH_NOT_FOUND;
}

void destroy_WSQL_Enum(void* pair) { delete static_cast<WSQL_Enum*>(pair); }

WSQL_Column::WSQL_Column(const char* name, const char* attr, bool hide)
    : attrName(WSQL_Strdup(attr, 0)), type(2), hidden(hide), truncated(false), enums(nullptr),
      pairs(nullptr), pairCount(0), scale(0) {
  // A null name becomes an empty one and does not mark the column truncated.
  if (!copyField(colName, sizeof colName, name)) {
    truncated = true;
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Column name %s is longer than %d characters; the column is not usable", name,
                 WSQL_COLUMN_NAME_MAX);
  }
}

WSQL_Column::WSQL_Column(const WSQL_Column& other)
    : attrName(WSQL_Strdup(other.attrName, 0)), type(other.GetType()), hidden(other.hidden),
      truncated(other.truncated), enums(nullptr), pairs(nullptr), pairCount(0),
      scale(other.scale) {
  memcpy(colName, other.colName, sizeof colName);
  if (other.enums == nullptr) return;
  // The new list stays in the unique_ptr until every pair is in it, so an early return drops the
  // partial copy and leaves enums null.
  std::unique_ptr<LinkedList> copy(new (std::nothrow) LinkedList(destroy_WSQL_Enum));
  if (!copy) return;
  LinkedListIter it(other.enums);
  while (void* v = it.Next()) {
    WSQL_Enum* pair = new (std::nothrow) WSQL_Enum(*static_cast<WSQL_Enum*>(v));
    if (pair == nullptr || copy->AppendEntry(pair) != 0) {
      // A pair that could not be appended is still owned here; for a failed allocation the delete
      // does nothing.
      delete pair;
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "No memory to copy the enumerations of column %s", colName);
      return;
    }
  }
  enums = copy.release();
  indexPairs();
}

WSQL_Column::~WSQL_Column() {
  free(attrName);
  // Frees only the array of pointers; the pairs themselves go with the list.
  delete[] pairs;
  delete enums;
}

void WSQL_Column::SetEnums(LinkedList* list) {
  // The same list must not reach the delete below, which would leave enums pointing at freed
  // memory.
  if (list == enums) {
    indexPairs();  // the caller may have added pairs since
    return;
  }
  delete enums;
  enums = list;
  indexPairs();
}

void WSQL_Column::indexPairs() {
  delete[] pairs;
  pairs = nullptr;
  pairCount = 0;
  if (enums == nullptr) return;
  uint32_t n = enums->NumEntries();
  // An empty list gets an array too, so a null array on an enumerated column means that memory ran
  // out.
  pairs = new (std::nothrow) const WSQL_Enum*[n > 0 ? n : 1];
  if (pairs == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to index the enumerations of column %s",
                 colName);
    return;
  }
  LinkedListIter it(enums);
  while (void* v = it.Next()) {
    // The array was sized before the walk, so pairs added meanwhile must not be written past its
    // end.
    if (pairCount == n) break;
    pairs[pairCount++] = static_cast<const WSQL_Enum*>(v);
  }
}

const char* WSQL_Column::GetEnumeration(const char* value) const {
  if (enums == nullptr || value == nullptr) return value;
  if (pairs == nullptr) {
    // Out of memory when the pairs were indexed: the list still answers, under its lock.
    LinkedListIter it(enums);
    while (void* v = it.Next()) {
      const WSQL_Enum* pair = static_cast<const WSQL_Enum*>(v);
      if (WSQL_CaseCompare(pair->Vali(), value) == 0) return pair->Vale();
    }
    return value;
  }
  for (uint32_t i = 0; i < pairCount; i++) {
    // With a pair of vali "1" and vale "Yes", the value "1" gives "Yes", while "2" falls through
    // and the caller's own pointer comes back.
    if (WSQL_CaseCompare(pairs[i]->Vali(), value) == 0) return pairs[i]->Vale();
  }
  return value;
}

void WSQL_Column::Dump() const {
  Trace_Printf(&traceAnchor, TRACE_DUMP, "--> %s[%s]", colName, attrName ? attrName : "");
}
