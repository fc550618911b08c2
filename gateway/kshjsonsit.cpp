// kshjsonsit: the situation resources of the JSON face. Each listing runs the statements the
// listing command sends (the situations, of a type by its affinity pattern, or those
// distributed to a managed system after its thrunode chain is followed to its monitoring
// server) as QX_Get requests through the SOAP entry's shared path, with a sink that keeps the
// rows, and writes one JSON answer: the listing command's rows with the current status.
#include "gateway/kshjsonsit.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/kshcol.h"
#include "catalog/kshtab.h"
#include "command/kuiaff.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "engine/kshreq.h"
#include "engine/kshreqrow.h"
#include "gateway/kshjson.h"
#include "gateway/kshmetrics.h"
#include "gateway/kshsoap.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshjsonreq.h"

// Answers HTTP requests for situations, their events and a metrics text by joining query results
// in memory. An entry point reads the query items, notes the method, asks for an active slot and
// only then runs its queries, each filling its own KeepRows. The rows are matched by situation
// name through maps of row indexes, and the whole answer is built in a string before it is sent,
// so a query that fails leaves no half-written body. Refusals found here are set as a request
// error on the server and return 0, while a failing query's code goes back to the caller, except
// that the metrics entry point also writes its error answer itself.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshjsonsit");

namespace {

// Node lookups one system listing may take (as the listing command: a chain that goes round
// would never end).
constexpr int kMaxChainLookups = 64;

// One kept value: its text (integers in decimal, texts without trailing blanks), its
// enumeration name, or NULL.
struct Cell {
  // Starts as NULL so that a cell nobody filled, such as the one at() gives for a missing column,
  // reads as NULL with empty text.
  bool null = true;
  std::string text;
  std::string name;  // the enumeration's name of text (text itself when none)
};

// The rows of one request, kept whole (KSH_MAX_ROWS bounds them).
class KeepRows : public WSQL_KeepingSink {
 public:
  int writeRow(sqlda* area, const Sql_Cell* cells, int count,
               const std::vector<WSQL_Column*>& columns) override {
    // The texts are copied out of the cells here, so a kept row does not depend on the caller's
    // buffers after this call returns.
    std::vector<Cell> row;
    // Stops at the smallest of the columns described, the descriptor's capacity and the cells
    // passed, so none of the three is read past its end.
    for (int i = 0; i < area->sqld && i < area->sqln && i < count; i++) {
      const sqlvar* var = Sql_Var(area, i);
      Cell cell;
      if (cells[i].data != nullptr && cells[i].null == 0) {
        cell.null = false;
        // A negative length counts as 0, since the cast to size_t would otherwise turn it into a
        // huge one.
        size_t n = cells[i].length > 0 ? static_cast<size_t>(cells[i].length) : 0;
        // From 384 up the low bit of an SQL type only says that the column is nullable; clearing
        // it lets 497 be handled as 496 and 501 as 500.
        int type = var->sqltype > 383 ? (var->sqltype & ~1) : var->sqltype;
        if (type == 496 || type == 500) {
          cell.text = std::to_string(WSQL_Request::getInt(cells[i].data, static_cast<int>(n)));
        } else {
          cell.text.assign(cells[i].data, WSQL_Unpadded(cells[i].data, n));
        }
        size_t at = static_cast<size_t>(i);
        // The column list may be shorter than the row. A cell without a column entry uses its own
        // text as its name.
        const WSQL_Column* column = at < columns.size() ? columns[at] : nullptr;
        cell.name = column != nullptr ? column->GetEnumeration(cell.text.c_str()) : cell.text;
      }
      // A NULL value is pushed too, because at() finds cells by position and a skipped one would
      // shift those after it.
      row.push_back(std::move(cell));
    }
    rows_.push_back(std::move(row));
    return 0;
  }
  size_t size() const { return rows_.size(); }
  // The cell of column `name` in row `r`; a NULL cell when the answer has no such column.
  const Cell& at(size_t r, const char* name) const {
    // Static because at() returns a reference, which must stay valid after the call. Callers can
    // therefore chain .text without checking for a missing row or column.
    static const Cell kNone;
    auto it = index_.find(name);
    if (it == index_.end() || r >= rows_.size() || it->second >= rows_[r].size()) return kNone;
    return rows_[r][it->second];
  }

 private:
  std::vector<std::vector<Cell>> rows_;
};

// One query of a listing (see WSQL_JsonQuery).
int query(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* outer, const char* table,
          const std::vector<std::pair<std::string, std::string>>& items, KeepRows* rows) {
  return WSQL_JsonQuery(server, hub, outer, table, items, rows);
}

// Starts with a comma, so the object must already have a first member. The name is written as it
// stands and must need no escaping; the value goes through WSQL_AppendJson.
void appendText(std::string* out, const char* name, const std::string& value) {
  *out += ",\"";
  *out += name;
  *out += "\":";
  WSQL_AppendJson(out, value.data(), value.size());
}

// A status cell as {"status": name, "statusCode": letter} members (null when none).
void appendStatus(std::string* out, const Cell* status) {
  // A null pointer means that no status row matched. It gives the same two null members as a NULL
  // or empty cell, so both keys are present in either case.
  if (status == nullptr || status->null || status->text.empty()) {
    *out += ",\"status\":null,\"statusCode\":null";
    return;
  }
  appendText(out, "status", status->name);
  appendText(out, "statusCode", status->text);
}

void appendTime(std::string* out, const Cell& cell) {
  *out += ",\"time\":";
  std::string stamp;
  // Tries three forms in order: the converted timestamp, then the raw text as a JSON string when
  // it does not convert, then null for a NULL or empty cell.
  if (!cell.null && WSQL_JsonTimestamp(cell.text.data(), cell.text.size(), &stamp)) {
    *out += '"' + stamp + '"';
  } else if (!cell.null && !cell.text.empty()) {
    WSQL_AppendJson(out, cell.text.data(), cell.text.size());
  } else {
    *out += "null";
  }
}

const char* typeName(const std::string& affinities) {
  // The name found for an affinity string may be null; an empty string replaces it because
  // appendText builds a std::string from the result.
  const char* name = getAffinity(affinities.c_str());
  return name != nullptr ? name : "";
}

// Every situation, or those of one agent type, each with its current status per system.
int listSituations(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request,
                   const char* type) {
  std::vector<std::pair<std::string, std::string>> items = {{"columns", "AFFINITIES,SITNAME"}};
  if (type != nullptr) {
    // The pattern is a buffer the caller has to release with free, which the unique_ptr does on
    // each way out, the unknown type included.
    std::unique_ptr<char, decltype(&free)> pattern(getType(type), &free);
    if (pattern == nullptr) {
      server->setRequestError(true, "Unknown agent type: name a type the listing command knows.",
                              type, 0, HTTP_STATUS_NOT_FOUND);
      return 0;
    }
    // The trailing % makes it a prefix match: a pattern abc would give the filter
    // AFFINITIES,LIKE,abc%.
    items.emplace_back("filter", std::string("AFFINITIES,LIKE,") + pattern.get() + "%");
  }
  KeepRows situations;
  int rc = query(server, hub, request, "Z9SRV.TSITDESC", items, &situations);
  KeepRows status;
  if (rc == 0) {
    // Asks for the status of all situations even when a type was given; rows of other types are
    // simply not looked up below.
    rc = query(server, hub, request, "Z9SRV.TSITSTSC",
               {{"columns", "SITNAME,ORIGINNODE,ATOMIZE,DELTASTAT,LCLTMSTMP"}}, &status);
  }
  if (rc != 0) return rc;
  // One situation can have several status rows, one per system and item, hence a multimap. It
  // holds row indexes into status, which must stay unchanged while they are used.
  std::multimap<std::string, size_t> statusOf;
  for (size_t r = 0; r < status.size(); r++) statusOf.emplace(status.at(r, "SITNAME").text, r);

  std::string text = "{\"hub\":";
  WSQL_AppendJson(&text, hub->getAliasName());
  text += ",\"type\":";
  if (type != nullptr) {
    WSQL_AppendJson(&text, type);
  } else {
    text += "null";
  }
  text += ",\"situations\":[";
  for (size_t r = 0; r < situations.size(); r++) {
    const std::string& name = situations.at(r, "SITNAME").text;
    const std::string& affinities = situations.at(r, "AFFINITIES").text;
    text += r != 0 ? ",{\"name\":" : "{\"name\":";
    WSQL_AppendJson(&text, name.data(), name.size());
    appendText(&text, "type", typeName(affinities));
    appendText(&text, "affinities", affinities);
    text += ",\"systems\":[";
    bool first = true;
    // A situation without status rows gives an empty range and is still listed, with "systems":[].
    auto range = statusOf.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      text += first ? "{\"system\":" : ",{\"system\":";
      first = false;
      const std::string& system = status.at(it->second, "ORIGINNODE").text;
      WSQL_AppendJson(&text, system.data(), system.size());
      appendText(&text, "item", status.at(it->second, "ATOMIZE").text);
      appendStatus(&text, &status.at(it->second, "DELTASTAT"));
      appendTime(&text, status.at(it->second, "LCLTMSTMP"));
      text += '}';
    }
    text += "]}";
  }
  text += "]}\n";
  return WSQL_JsonPut(server, text);
}

// The situations distributed to one managed system with their status on its monitoring
// server, as the listing command's -m gives them.
int listSystem(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request,
               const std::string& system) {
  // The thrunode chain: from the system to the server it reports to.
  std::string node = system;
  std::string monitor;
  std::string affinity;
  bool first = true;
  // Follows THRUNODE one lookup at a time. With A reporting to B and B to itself, the first pass
  // moves node to B, the second finds monitor equal to node and stops with B as the server. After
  // 64 lookups without an end the request is refused.
  for (int lookups = 0;; lookups++) {
    if (lookups >= kMaxChainLookups) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "The thrunode chain of %s does not end",
                   system.c_str());
      server->setRequestError(true, "Unable to find the monitoring server of the system.",
                              system.c_str(), 0, HTTP_STATUS_NOT_FOUND);
      return 0;
    }
    KeepRows nodes;
    int rc = query(server, hub, request, "Z9SRV.INODESTS",
                   {{"columns", "NODE,THRUNODE,NODETYPE,AFFINITIES"}, {"filter", "NODE,EQ," + node}},
                   &nodes);
    if (rc != 0) return rc;
    // Applies to a later node of the chain as well as to the system asked for, so the error names
    // the node that was not found.
    if (nodes.size() == 0) {
      server->setRequestError(true, "Unknown managed system.", node.c_str(), 0,
                              HTTP_STATUS_NOT_FOUND);
      return 0;
    }
    // Only the first lookup describes the requested system; later ones describe the nodes above
    // it, whose affinities must not replace its type.
    if (first) affinity = nodes.at(0, "AFFINITIES").text;
    first = false;
    monitor = nodes.at(0, "THRUNODE").text;
    // The chain ends at a node with no type, with no THRUNODE or pointing to itself. With an empty
    // THRUNODE the node itself is taken as the server.
    if (nodes.at(0, "NODETYPE").text.empty() || monitor.empty() || monitor == node) {
      if (monitor.empty()) monitor = node;
      break;
    }
    node = monitor;
  }
  KeepRows distributed;
  int rc = query(server, hub, request, "Z9SRV.TOBJACCL",
                 {{"columns", "OBJNAME"}, {"filter", "OBJCLASS,EQ,5140"}, {"filter", "NODEL,EQ," + system}},
                 &distributed);
  KeepRows status;
  if (rc == 0) {
    // Needs the monitor found by the loop above: the thrunode item directs this query at that
    // server.
    rc = query(server, hub, request, "Z9SRV.TSITSTSC",
               {{"columns", "SITNAME,DELTASTAT"}, {"thrunode", monitor}}, &status);
  }
  if (rc != 0) return rc;
  // emplace does not overwrite, so when a situation has several status rows the first one returned
  // is the one shown.
  std::map<std::string, size_t> firstStatus;
  for (size_t r = 0; r < status.size(); r++) firstStatus.emplace(status.at(r, "SITNAME").text, r);

  std::string text = "{\"hub\":";
  WSQL_AppendJson(&text, hub->getAliasName());
  appendText(&text, "system", system);
  appendText(&text, "server", monitor);
  appendText(&text, "type", typeName(affinity));
  text += ",\"situations\":[";
  bool any = false;
  for (size_t r = 0; r < distributed.size(); r++) {
    const std::string& name = distributed.at(r, "OBJNAME").text;
    if (name.compare(0, 2, "_Z") == 0) continue;  // the hub's own, as the command leaves them
    // The comma depends on any and not on r, because skipped rows would otherwise leave a leading
    // comma.
    text += any ? ",{\"name\":" : "{\"name\":";
    any = true;
    WSQL_AppendJson(&text, name.data(), name.size());
    auto match = firstStatus.find(name);
    appendStatus(&text, match != firstStatus.end() ? &status.at(match->second, "DELTASTAT") : nullptr);
    text += '}';
  }
  text += "]}\n";
  return WSQL_JsonPut(server, text);
}

// Item names passed to readItems, ended by nullptr; keep that terminator last when adding a name.
const char* const kSituationItems[] = {"type", "system", nullptr};
const char* const kNoItems[] = {nullptr};

}  // namespace

// Chooses between the two listings: system= gives those distributed to one system, otherwise all
// or those of type=. Giving both is refused before a slot is asked for.
int WSQL_JsonSituations(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request) {
  if (request->readItems(server, server->getQueryString(), kSituationItems) != 0) return 0;
  const char* type = request->item("type");
  const char* system = request->item("system");
  if (type != nullptr && system != nullptr) {
    server->setRequestError(true, "Give type= or system=, not both.", nullptr, 0);
    return 0;
  }
  WSQL_MetricsNoteMethod("QX_Get");
  // Declared at function level so that it lives until the listing has run its queries and put its
  // answer.
  WSQL_ActiveSlot slot;
  if (!slot.admit(server, request->descriptor()->userid)) return 0;
  if (system != nullptr) {
    if (*system == '\0') {
      server->setRequestError(true, "Invalid system: a managed system name is required.",
                              nullptr, 0);
      return 0;
    }
    return listSystem(server, hub, request, system);
  }
  return listSituations(server, hub, request, type);
}

// Lists status rows that are not closed, together with the managed objects they reach. Takes no
// query items.
int WSQL_JsonEvents(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request) {
  if (request->readItems(server, server->getQueryString(), kNoItems) != 0) return 0;
  WSQL_MetricsNoteMethod("QX_Get");
  WSQL_ActiveSlot slot;
  if (!slot.admit(server, request->descriptor()->userid)) return 0;
  KeepRows events;
  int rc = query(server, hub, request, "Z9SRV.TSITSTSC",
                 {{"columns", "SITNAME,ORIGINNODE,NODE,ATOMIZE,LCLTMSTMP,GBLTMSTMP,DELTASTAT"}},
                 &events);
  if (rc != 0) return rc;
  std::string text = "{\"hub\":";
  WSQL_AppendJson(&text, hub->getAliasName());
  text += ",\"events\":[";
  bool any = false;
  for (size_t r = 0; r < events.size(); r++) {
    const Cell& delta = events.at(r, "DELTASTAT");
    // A NULL status is not taken as closed: such an event stays in the list with a null status.
    if (!delta.null && delta.text == "N") continue;  // a closed event: as the events action
    std::string objects;
    const std::string& name = events.at(r, "SITNAME").text;
    const std::string& origin = events.at(r, "ORIGINNODE").text;
    // The callback may run several times for an event, adding one object each time. They are
    // collected apart from text so that an event with none can be dropped before anything of it is
    // written.
    WSQL_EventObjects(hub, name.c_str(), origin.c_str(), [&](const char* mo, const char* state) {
      objects += objects.empty() ? "{\"name\":" : ",{\"name\":";
      WSQL_AppendJson(&objects, mo);
      objects += ",\"state\":";
      WSQL_AppendJson(&objects, state);
      objects += '}';
    });
    if (objects.empty()) continue;  // reaching no managed object: as the events action
    text += any ? ",{\"situation\":" : "{\"situation\":";
    any = true;
    WSQL_AppendJson(&text, name.data(), name.size());
    appendText(&text, "origin", origin);
    appendText(&text, "node", events.at(r, "NODE").text);
    appendText(&text, "item", events.at(r, "ATOMIZE").text);
    appendStatus(&text, &delta);
    text += ",\"localTime\":";
    std::string stamp;
    const Cell& local = events.at(r, "LCLTMSTMP");
    // A time that does not convert becomes null here, unlike in appendTime, which would pass the
    // raw text on.
    text += WSQL_JsonTimestamp(local.text.data(), local.text.size(), &stamp) ? '"' + stamp + '"'
                                                                              : std::string("null");
    stamp.clear();
    const Cell& global = events.at(r, "GBLTMSTMP");
    text += ",\"globalTime\":";
    text += WSQL_JsonTimestamp(global.text.data(), global.text.size(), &stamp) ? '"' + stamp + '"'
                                                                                : std::string("null");
    text += ",\"managedObjects\":[" + objects + "]}";
  }
  text += "]}\n";
  return WSQL_JsonPut(server, text);
}

// Joins the open statuses with the severity in the definitions and sends them as a metrics text.
// Failures do not return early as in the JSON listings, but run on to the error check at the end,
// which writes the error answer.
int WSQL_JsonOpenMetrics(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request) {
  int rc = 0;
  std::string text;
  if (request->readItems(server, server->getQueryString(), kNoItems) == 0) {
    WSQL_MetricsNoteMethod("QX_Get");
    // Belongs to this block, so it is gone before the response is written.
    WSQL_ActiveSlot slot;
    KeepRows definitions;
    KeepRows status;
    if (slot.admit(server, request->descriptor()->userid)) {
      rc = query(server, hub, request, "Z9SRV.TSITDESC", {{"columns", "SITNAME,SITINFO"}},
                 &definitions);
      if (rc == 0) {
        rc = query(server, hub, request, "Z9SRV.TSITSTSC", {{"columns", "SITNAME,ORIGINNODE,DELTASTAT"}},
                   &status);
      }
    }
    if (rc == 0 && !server->isRequestErrorSet()) {
      // The severity is the "severity=" item of the situation's SITINFO.
      std::map<std::string, std::string> severity;
      for (size_t r = 0; r < definitions.size(); r++) {
        const std::string& info = definitions.at(r, "SITINFO").text;
        size_t at = info.find("severity=");
        std::string value;
        if (at != std::string::npos) {
          // Searching from at skips semicolons of earlier items. In "a=1;severity=Critical;b=2" at
          // is 4 and end is 21, so 21 - 4 - 9 = 8 characters are taken: "Critical". Without a
          // closing semicolon the rest of the text is the value.
          size_t end = info.find(';', at);
          value = info.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
        }
        severity[definitions.at(r, "SITNAME").text] = value;
      }
      // Open: the status Open or Reopened, once per situation and system.
      std::map<std::pair<std::string, std::string>, bool> open;
      for (size_t r = 0; r < status.size(); r++) {
        const std::string& letter = status.at(r, "DELTASTAT").text;
        if (letter != "Y" && letter != "E") continue;
        open[{status.at(r, "SITNAME").text, status.at(r, "ORIGINNODE").text}] = true;
      }
      text = "# HELP orvane_situation_open Situations open (status Open or Reopened) on a managed "
             "system of the hub.\n# TYPE orvane_situation_open gauge\n";
      for (const auto& o : open) {
        // The labels go through WSQL_MetricsLabel before they are put in quotes. A situation with
        // no definition row gets an empty severity, as operator[] adds an empty string for it.
        text += "orvane_situation_open{situation=\"" + WSQL_MetricsLabel(o.first.first.c_str()) +
                "\",system=\"" + WSQL_MetricsLabel(o.first.second.c_str()) + "\",severity=\"" +
                WSQL_MetricsLabel(severity[o.first.first].c_str()) + "\"} 1\n";
      }
    }
  }
  if (server->isRequestErrorSet()) {
    server->writeJsonErrorResponse(hub->getAliasName());
    return rc;
  }
  // The 8 is the length of "no-cache" and must change with the text.
  HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, 8, "no-cache"};
  server->writeHeaders(HTTP_STATUS_NORMAL, HTTP_MEDIA_METRICS, 0, 1, &cache);
  unsigned long length = text.size();
  server->writeClient(text.data(), &length);
  return 0;
}
