// The target sets of a query (sqlengine.h, TargetSet): the names its rows are routed to, read
// by the set's own statement (the AT targets or NODELIST names with the managed systems of the
// node lists among them, and the nodes reporting through them) and bound to the query as one
// value. A connection keeps the sets it read while its data version says that no row of the
// database changed, so that a query does not expand the node lists and walk the node
// hierarchy each time.
#include <string>
#include <vector>

#include "platform/sql/sqlengine.h"

namespace hubsql {

namespace {

// The key of a set in a cache: its statement and its names, each name with its length.
std::string KeyOf(const TargetSet& set) {
  std::string key = set.sql;
  for (const std::string& name : set.names) {
    key += '\n';
    key += std::to_string(name.size());
    key += ':';
    key += name;
  }
  return key;
}

// Reads the names of one set on db into the value bound for it.
int ReadSet(Backend* db, const TargetSet& set, BackendStatement* stmt, std::string* value) {
  stmt->Reset();
  int status = 0;
  for (size_t i = 0; i < set.names.size() && status == 0; i++)
    status = stmt->BindText(static_cast<int>(i + 1), set.names[i].data(), set.names[i].size());
  std::vector<std::string> names;
  bool row = true;
  while (status == 0 && (status = stmt->Step(&row, "reading the targets of a query")) == 0 && row) {
    size_t length = 0;
    const unsigned char* text = stmt->Text(0, &length);
    // A NULL matches no row, as it matches none in the set's own statement.
    if (text) names.emplace_back(reinterpret_cast<const char*>(text), length);
  }
  stmt->Reset();
  if (status == 0) *value = db->SqlFlavour().SetValue(names);
  return status;
}

}  // namespace

int ResolveTargetSets(Backend* db, const Plan& plan, TargetSetCache* cache, std::vector<Value>* values) {
  values->clear();
  if (plan.targetSets.empty()) return 0;
  bool keep = false;
  if (cache) {
    // The version is read first: a change that lands while the sets are read makes the next
    // query read them again.
    int64_t others = 0, own = 0;
    bool known = db->DataVersion(&others, &own);
    keep = cache->Begin(known, others, own);
  }
  for (const TargetSet& set : plan.targetSets) {
    std::string key = keep ? KeyOf(set) : std::string();
    const std::string* kept = keep ? cache->Find(key) : nullptr;
    if (kept) {
      values->push_back(Value::Text(*kept));
      continue;
    }
    StatementPtr own;
    StatementPtr& stmt = cache ? cache->StatementOf(set.sql) : own;
    int status = stmt ? 0 : db->Prepare(set.sql, "preparing the targets of a query", &stmt);
    std::string value;
    if (status == 0) status = ReadSet(db, set, stmt.get(), &value);
    if (status) {
      if (cache && status != SQL_CANCELLED) cache->Forget(set.sql);
      return status;
    }
    if (keep) cache->Keep(key, value);
    values->push_back(Value::Text(std::move(value)));
  }
  return 0;
}

}  // namespace hubsql
