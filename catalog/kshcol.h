// kshcol: the catalog's columns and enumeration pairs. A WSQL_Column describes one hub
// column (its name, the attribute name users know it by, SQL type code, scale, hidden mark)
// and owns its list of WSQL_Enum pairs that map stored values to display values.
#ifndef ORVANE_CATALOG_KSHCOL_H
#define ORVANE_CATALOG_KSHCOL_H

#include <stdint.h>

#include <atomic>

#include "core/kshlst.h"

// Bound of an enumeration value, terminator excluded.
enum { WSQL_ENUM_VALUE_MAX = 79 };

// One enumeration pair: vale, the external (display) value, and vali, the internal (stored)
// value. A value is "set" when it is non-empty. A value longer than 79 characters is cut to
// 79 with an error trace line.
class WSQL_Enum {
 public:
  // Stores vale when it is non-empty, otherwise vali when it is non-empty; with neither the
  // pair stays empty and the detail trace gets "Error: null or empty parms passed to
  // constructor". Either argument may be null.
  WSQL_Enum(const char* vale, const char* vali);
  WSQL_Enum(const WSQL_Enum& other);
  WSQL_Enum& operator=(const WSQL_Enum&) = delete;
  virtual ~WSQL_Enum();

  // Stores the external value (tracing "Error: vale value lost: %s" when one was set).
  // Returns 0 when the internal value is set too, else 5 ("Error: vali value missing").
  int addVale(const char* value);
  // The mirror image of addVale, for the internal value.
  int addVali(const char* value);

  const char* Vale() const { return vale; }
  const char* Vali() const { return vali; }

 private:
  char vale[WSQL_ENUM_VALUE_MAX + 1];
  char vali[WSQL_ENUM_VALUE_MAX + 1];
};

// Destructor callback of enumeration lists: deletes one WSQL_Enum.
void destroy_WSQL_Enum(void* pair);

// Bound of a column name, terminator excluded.
enum { WSQL_COLUMN_NAME_MAX = 15 };

// One hub column of a catalog table. After the catalog is loaded columns are read from many
// threads without a lock; the type may still be set while others read it (result descriptors
// refine it), so it is atomic. Everything else, the scale and the enumerations included, is
// set before the column enters its table and fixed from then on.
class WSQL_Column {
 public:
  // Copies both names (attrName may be null). Type 2, scale 0, no enumerations. A column name
  // longer than 15 characters is cut and the column is marked Truncated(): tables refuse such
  // a column, because SQL written from a cut name would address a different column.
  WSQL_Column(const char* colName, const char* attrName, bool hidden);
  // Copies every field, with new copies of the attribute name and of each enumeration pair
  // (an enumeration list that cannot be copied completely leaves the copy without one).
  WSQL_Column(const WSQL_Column& other);
  WSQL_Column& operator=(const WSQL_Column&) = delete;
  // Releases the attribute name and the enumeration list with its pairs.
  virtual ~WSQL_Column();

  const char* ColName() const { return colName; }
  const char* AttrName() const { return attrName; }  // may be null
  int GetType() const { return type.load(std::memory_order_relaxed); }
  void SetType(int t) { type.store(t, std::memory_order_relaxed); }
  int GetScale() const { return scale; }
  void SetScale(int s) { scale = s; }
  bool Hidden() const { return hidden; }
  bool Truncated() const { return truncated; }
  // True when the column has an enumeration list.
  bool Enumerated() const { return enums != nullptr; }
  // The pairs; the list must not change once it is the column's.
  LinkedList* Enums() const { return enums; }
  // Takes the list over (releasing a previous one); null removes the enumerations. Before
  // the column is shared only.
  void SetEnums(LinkedList* list);

  // The vale of the first pair whose vali equals `value` without regard to case; `value`
  // itself when no pair matches or the column has no enumerations. The text returned belongs
  // to the column or to the caller. Reads the pairs without a lock.
  const char* GetEnumeration(const char* value) const;

  // Trace line "--> %s[%s]" with the column and attribute names (dump class).
  void Dump() const;

 private:
  char colName[WSQL_COLUMN_NAME_MAX + 1];
  char* attrName;           // heap copy (WSQL_Strdup), owned; null when none
  std::atomic<int> type;    // SQL type code: 452, 496, 1022, 0 none
  bool hidden;              // left out when a request selects all columns
  bool truncated;           // the column name did not fit and was cut
  LinkedList* enums;        // WSQL_Enum pairs, owned; null when not enumerated
  // The same pairs in list order, for GetEnumeration: walking the list would take its lock
  // at every step of every value written. Null when not enumerated (or out of memory).
  const WSQL_Enum** pairs;
  uint32_t pairCount;
  int scale;                // decimal scale

  // Makes `pairs` from `enums`.
  void indexPairs();
};

#endif
