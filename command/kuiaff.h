// kuiaff: the agent-type tables of the listing command and their two lookups. `map` relates
// 43-character affinity strings to numeric affinity ids, `mapText` ids to agent type names,
// `mapMenu` lists the ids in console menu order. The rows live in kuiafftab.cpp, which
// scripts/gen-affinity.py generates; the lookups live in kuiaff.cpp.
#ifndef ORVANE_COMMAND_KUIAFF_H
#define ORVANE_COMMAND_KUIAFF_H

#include <stdint.h>

// The tables and lookups are exported from liblistsit.so under their plain C names. The C++
// side refers to the first table as ::map, and files that include this header must not say
// `using namespace std` (it would make `map` ambiguous with std::map).
#define KUIAFF_EXPORT __attribute__((visibility("default")))

// Width of an affinity string, and how much of it identifies an agent type: only positions
// 0 to 31 are compared by getAffinity and handed to the hub as a pattern by getType.
enum : int { AFFINITY_LENGTH = 43, AFFINITY_KEY_LENGTH = 32 };

// Rows in each table, not counting the terminator row that ends it.
enum : int { AFFINITY_MAP_ROWS = 226, AFFINITY_TEXT_ROWS = 487, AFFINITY_MENU_ROWS = 254 };

// One row of `map`: an agent type's affinity string and its id.
struct AffinityMapRow {
  const char* name;      // symbolic name, "AFF_..."; empty in the terminator row
  const char* affinity;  // AFFINITY_LENGTH characters of the digit alphabet "0"-"9", "A"-"Z",
                         // "a"-"z" (six flag bits per position), or "#" (every flag set)
  int32_t id;            // affinity id, unique within `map`
  int32_t category;      // console grouping code; not read by the listing command
};

// One row of `mapText`: a name for an affinity id. An id may have several rows; the first
// one holds the name shown in listings.
struct AffinityTextRow {
  const char* resourceId;  // string resource id, "IDS_AFF..."; empty in the terminator row
  int32_t id;              // affinity id; every id of `map` has at least one row
  int16_t selectable;      // 0: shown only; 1, 2 or 3: also accepted as a type name by -t
  int16_t reserved;        // always 0
  const char* typeName;    // the agent type name
};

// One row of `mapMenu`: an entry of the console's agent-type menu. The first row is the menu
// root with id 0; every id has a row in `mapText`. Exported for the console; not read here.
struct AffinityMenuRow {
  const char* resourceId;  // string resource id, "IDS_AFF..."; empty in the terminator row
  int32_t id;              // affinity id or menu group id
  int32_t reserved;        // always 0
};

extern "C" {

// The tables: read only, each ending with a row whose first text is empty.
KUIAFF_EXPORT extern const AffinityMapRow map[AFFINITY_MAP_ROWS + 1];
KUIAFF_EXPORT extern const AffinityTextRow mapText[AFFINITY_TEXT_ROWS + 1];
KUIAFF_EXPORT extern const AffinityMenuRow mapMenu[AFFINITY_MENU_ROWS + 1];

// The agent type name of an affinity string: the name of the first `map` row that agrees
// with `affinity` in positions 0 to 31 (a shorter text matches no row). Null or an unknown
// affinity gives "Generic Configuration"; a matching row whose id has no name gives null.
// The text belongs to the tables: never release it. Safe from any thread.
KUIAFF_EXPORT const char* getAffinity(const char* affinity);

// The hub pattern of an agent type: a new text holding the first 32 characters of the
// affinity string of the first selectable `mapText` row named exactly `typeName` (case
// matters). Null when the name is null, unknown or only shown, when its id has no `map` row,
// or when memory is short. The caller releases the text with free(). Safe from any thread.
KUIAFF_EXPORT char* getType(const char* typeName);

}  // extern "C"

#endif
