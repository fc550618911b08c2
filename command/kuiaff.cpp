// kuiaff: getAffinity and getType, the two lookups over the agent-type tables of kuiafftab.cpp.
// Both only read the constant tables, so they need no lock; getType hands its caller a heap
// copy of the pattern.
#include "command/kuiaff.h"

#include <stdlib.h>
#include <string.h>

#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kuiaff");

// What a listing shows for an affinity string that no agent type claims.
static const char kGenericConfiguration[] = "Generic Configuration";

// The first `map` row with this id, or null.
static const AffinityMapRow* findMapRow(int32_t id) {
  for (const AffinityMapRow* row = ::map; row->name[0] != '\0'; ++row) {
    if (row->id == id) return row;
  }
  return nullptr;
}

// The first `mapText` row with this id, or null.
static const AffinityTextRow* findTextRow(int32_t id) {
  for (const AffinityTextRow* row = mapText; row->resourceId[0] != '\0'; ++row) {
    if (row->id == id) return row;
  }
  return nullptr;
}

extern "C" const char* getAffinity(const char* affinity) {
  if (affinity == nullptr) return kGenericConfiguration;
  // Every row is AFFINITY_LENGTH characters long, so strncmp stops at the end of a shorter
  // argument with a difference: such an argument matches no row.
  for (const AffinityMapRow* row = ::map; row->name[0] != '\0'; ++row) {
    if (strncmp(row->affinity, affinity, AFFINITY_KEY_LENGTH) == 0) {
      const AffinityTextRow* text = findTextRow(row->id);
      return text != nullptr ? text->typeName : nullptr;
    }
  }
  return kGenericConfiguration;
}

extern "C" char* getType(const char* typeName) {
  if (typeName == nullptr) return nullptr;
  const AffinityTextRow* text = mapText;
  while (text->resourceId[0] != '\0' &&
         (text->selectable == 0 || strcmp(text->typeName, typeName) != 0)) {
    ++text;
  }
  if (text->resourceId[0] == '\0') {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "getType: no selectable agent type named \"%s\"",
                 typeName);
    return nullptr;
  }
  const AffinityMapRow* row = findMapRow(text->id);
  if (row == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL,
                 "getType: agent type \"%s\" (id %d) has no affinity string", typeName,
                 static_cast<int>(text->id));
    return nullptr;
  }
  char* pattern = static_cast<char*>(malloc(AFFINITY_KEY_LENGTH + 1));
  if (pattern == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "getType: no memory for the pattern of agent type \"%s\"", typeName);
    return nullptr;
  }
  memcpy(pattern, row->affinity, AFFINITY_KEY_LENGTH);
  pattern[AFFINITY_KEY_LENGTH] = '\0';
  return pattern;
}
