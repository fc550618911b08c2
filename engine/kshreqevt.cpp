// kshreqevt: the events writer. The rows of an events query become Situation elements, each
// with the managed objects (from the hub's cache) through which the situation reaches the
// event's originating system. The query itself is built and opened like any other request's.

#include <functional>
#include <mutex>
#include <string>

#include "engine/kshcache.h"
#include "engine/kshreq.h"
#include "engine/kshreqrow.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"

// The events' trace lines keep the unit name of the engine's execution, which trace settings
// name ("kshreqexec=detail").
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshreqexec");

// One row of the events query: its columns are located by name at the first row.
struct WSQL_Request::EventRow {
  enum { SIT, ORIGIN, NODE, ATOM, LCL, GBL, DELTA, COLUMNS };
  static constexpr const char* kColumns[COLUMNS] = {
      "SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "LCLTMSTMP", "GBLTMSTMP", "DELTASTAT"};

  int index[COLUMNS];          // entry of each column in the output area, -1 when missing
  std::string value[COLUMNS];  // the current row's values without trailing blanks

  void locate(sqlda* area);
  void read(sqlda* area);
  // True for a row whose DELTASTAT is "N", which writes nothing.
  bool closed() const { return !value[DELTA].empty() && value[DELTA][0] == 'N'; }
};

void WSQL_Request::EventRow::locate(sqlda* area) {
  for (int c = 0; c < COLUMNS; c++) {
    index[c] = -1;
    for (int i = 0; i < area->sqld && i < area->sqln; i++) {
      if (WSQL_EntryColumn(Sql_Var(area, i)) == kColumns[c]) {
        index[c] = i;
        break;
      }
    }
    if (index[c] < 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Events query has no column %s; written empty",
                   kColumns[c]);
    }
  }
}

void WSQL_Request::EventRow::read(sqlda* area) {
  for (int c = 0; c < COLUMNS; c++) {
    value[c].clear();
    if (index[c] < 0 || index[c] >= area->sqld) continue;
    const sqlvar* var = Sql_Var(area, index[c]);
    size_t n = WSQL_EntryLength(var);
    if (n == 0) continue;
    size_t kept = WSQL_Unpadded(var->sqldata, n);
    value[c].assign(var->sqldata, kept > 0 ? kept : 1);
  }
}

namespace {

// Whether the managed object reaches the managed system named `origin`.
bool reaches(ManagedObj* mo, const std::string& origin) {
  LinkedListIter it(mo->getMSList());
  while (void* ms = it.Next()) {
    if (origin == static_cast<Node*>(ms)->getName()) return true;
  }
  return false;
}

}  // namespace

int WSQL_Request::buildEventsXML() {
  if (mainSelect == nullptr) return 0;
  EventRow row;
  bool any = false;
  long maxRows = limits().maxRows;
  long rows = 0;
  while (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN && mainSelect->fetch() == 0) {
    sqlda* area = mainSelect->getOutputSQLDA();
    if (area == nullptr) break;
    if (maxRows > 0 && ++rows > maxRows) {
      recordRowLimit();
      mainSelect->close();
      return KSH_NO_ROOM;
    }
    if (!any) {
      out("<DATA>\n");
      any = true;
      row.locate(area);
    }
    row.read(area);
    if (row.closed() || hubRef == nullptr) continue;
    writeSituation(row);
  }
  if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) mainSelect->close();
  if (any) out("</DATA>");
  return 0;
}

void WSQL_EventObjects(WSQL_Hub* hub, const char* sitName, const char* origin,
                       const std::function<void(const char*, const char*)>& visit) {
  if (hub == nullptr || sitName == nullptr || origin == nullptr) return;
  // The cache's lists are read under its lock (their iterators change list state).
  std::lock_guard<std::recursive_mutex> cacheGuard(hub->getCacheLock());
  LinkedList* templates = hub->getCachedTempsForSit(sitName);
  if (templates == nullptr) return;
  std::string originName = origin;
  LinkedListIter tIter(templates);
  while (void* t = tIter.Next()) {
    SitTemplate* sitTemplate = static_cast<SitTemplate*>(t);
    LinkedList* objects = sitTemplate->getMOList();
    if (objects == nullptr) continue;
    LinkedListIter oIter(objects);
    while (void* o = oIter.Next()) {
      ManagedObj* mo = static_cast<ManagedObj*>(o);
      if (reaches(mo, originName)) visit(mo->getName(), sitTemplate->getState());
    }
  }
}

void WSQL_Request::writeSituation(const EventRow& row) {
  bool opened = false;
  WSQL_EventObjects(hubRef, row.value[EventRow::SIT].c_str(), row.value[EventRow::ORIGIN].c_str(),
                    [&](const char* name, const char* state) {
                      if (!opened) {
                        opened = true;
                        openSituation(row);
                      }
                      out("<MO name='");
                      outEscaped(name);
                      out("' state='");
                      outEscaped(state);
                      out("' />");
                    });
  if (opened) out("</Situation>");
}

void WSQL_Request::openSituation(const EventRow& row) {
  const std::string* value = row.value;
  const char* const* names = EventRow::kColumns;
  char delta[2] = {value[EventRow::DELTA].empty() ? '\0' : value[EventRow::DELTA][0], '\0'};
  out("<Situation name='");
  outEscaped(value[EventRow::SIT].c_str(), names[EventRow::SIT]);
  out("' atom='");
  outEscaped(value[EventRow::ATOM].c_str(), names[EventRow::ATOM]);
  out("' gbltime='");
  outEscaped(value[EventRow::GBL].c_str(), names[EventRow::GBL]);
  out("' lcltime='");
  outEscaped(value[EventRow::LCL].c_str(), names[EventRow::LCL]);
  out("' origin='");
  outEscaped(value[EventRow::ORIGIN].c_str(), names[EventRow::ORIGIN]);
  out("' node='");
  outEscaped(value[EventRow::NODE].c_str(), names[EventRow::NODE]);
  out("' deltastat='");
  outEscaped(delta);
  out("'>");
}
