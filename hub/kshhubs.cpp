// kshhubs: searchHubList, the lookup of a configured hub by the alias clients address it by,
// over gHubList (the list and its lock live in kshanchor). Exported under its plain name.
#include "core/kshutil.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshhubs");

extern "C" WSQL_Hub* searchHubList(const char* alias) {
  if (alias == nullptr) return nullptr;
  return WSQL_HubListFind([alias](WSQL_Hub* hub) {
    Trace_Printf(&traceAnchor, TRACE_STATE, "Search alias: \"%s\"", hub->getAliasName());
    return WSQL_CaseCompare(hub->getAliasName(), alias) == 0;
  });
}
