// Translation of a parsed hub statement into the hub backend's SQL against the hub's schema,
// spelled through the backend's flavour hooks. Every
// literal becomes a bound parameter and every identifier is a checked name of the database,
// quoted; nothing from the statement's text is spliced into the SQL. Routing (AT lists, the
// THRUNODE chain, NODELIST), HISTORY() and the hub's behaviours are decided here; a query's
// routing is a target set bound as one value where the backend binds sets (sqltargets.cpp).
#include <string.h>
#include <strings.h>

#include <functional>

#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqltrans");

namespace hubsql {

namespace {

// The tables looked up through FindTable (node status, node lists, current status, status index)
// are optional: without one, the clause or follow-up statement built on it is left out or
// simplified. The other two names are only compared with the table being written.
const char kNodeStatus[] = "Z9SRV.INODESTS";
const char kNodeLists[] = "Z9SRV.TNODELST";
const char kStatusHistory[] = "Z9SRV.TSITSTSH";
const char kStatusCurrent[] = "Z9SRV.TSITSTSC";
const char kDistribution[] = "Z9SRV.TOBJACCL";
const char kStatusIndex[] = "Z9SRV.ISITSTSH";

// An embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

// Names are compared without regard to case, which is why tables and columns are matched through
// this and not through ==.
bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A SELECT on one of these goes to TakeAction() instead of Select(), and ResolveTable() refuses to
// read their history.
bool IsTakeActionTable(const std::string& name) {
  return Same(name, "Z9SRV.CLACTRMT") || Same(name, "Z9SRV.CLACTLCL");
}

class Translator {
 public:
  Translator(HubDb* hub, const Statement& st, Plan* plan)
      : hub_(hub), f_(hub->SqlFlavour()), st_(st), plan_(plan) {}

  int Run() {
    // Sized before anything is emitted, because ValueParam() writes to plan_->markers by marker
    // number. A marker that never meets a column keeps this default of VARCHAR 256.
    plan_->markers.assign(st_.markerCount, OutputColumn{"", SQL_TYPE_VARCHAR, 256});
    int rc = ResolveTable();
    if (rc) return rc;
    switch (st_.kind) {
      case Statement::SELECT:
        rc = IsTakeActionTable(base_->name) ? TakeAction() : Select();
        break;
      case Statement::INSERT: rc = Insert(); break;
      case Statement::UPDATE: rc = Update(); break;
      case Statement::DELETE: rc = Delete(); break;
    }
    // The SQL reaches the plan only on success; after a failure other plan fields may already be
    // partly filled.
    if (rc == 0) {
      plan_->sql = std::move(sql_);
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "translated: %s", plan_->sql.c_str());
    }
    return rc;
  }

 private:
  // Sets base_, table_ and route_, on which the later steps depend. Routing is looked up by the
  // table the statement names, even when its history table is the one read or written.
  int ResolveTable() {
    std::string name = Join(st_.table);
    int status = 0;
    // A null table with a nonzero status means the lookup itself failed; with status 0 the table
    // simply does not exist, and the two are reported differently.
    base_ = hub_->FindTable(name, &status);
    if (!base_) {
      if (status) return status;
      return Fail(SQL_UNKNOWN_TABLE, "table %s is not a table of hub %s", name.c_str(),
                  hub_->file.c_str());
    }
    table_ = base_;
    if (st_.history) {
      if (IsTakeActionTable(base_->name))
        return Fail(SQL_NOT_SUPPORTED, "table %s has no history rows", base_->name.c_str());
      table_ = hub_->FindTable(base_->name + ".HISTORY", &status);
      if (status) return status;
      if (!table_)
        return Fail(SQL_UNKNOWN_TABLE, "table %s has no history rows (no table %s.HISTORY)",
                    base_->name.c_str(), base_->name.c_str());
    }
    route_ = hub_->FindRoute(base_->name);
    // Checked here so that RoutingClause() and ParmaClause() can dereference
    // table_->Find(route_->routeCol) without a null test.
    if (route_ && !table_->Find(route_->routeCol))
      return Fail(SQL_UNKNOWN_COLUMN, "routing column %s of table %s is not a column of %s",
                  route_->routeCol.c_str(), base_->name.c_str(), table_->name.c_str());
    return 0;
  }

  // A column of the statement's table; a qualifier must name that table.
  int Column(const std::vector<std::string>& parts, const ColumnInfo** out) {
    // Needs at least one part; the last is the column and whatever precedes it is the qualifier.
    const std::string& col = parts.back();
    if (parts.size() > 1) {
      std::string qualifier = Join(std::vector<std::string>(parts.begin(), parts.end() - 1));
      // For Z9SRV.TNODELST this is TNODELST. With no dot in the name, rfind gives npos, npos + 1
      // wraps to 0 and the whole name is kept.
      std::string unqualified = base_->name.substr(base_->name.rfind('.') + 1);
      if (!Same(qualifier, base_->name.c_str()) && !Same(qualifier, table_->name.c_str()) &&
          !Same(qualifier, unqualified.c_str()))
        return Fail(SQL_UNKNOWN_COLUMN, "column %s names another table than %s",
                    Join(parts).c_str(), table_->name.c_str());
    }
    *out = table_->Find(col);
    if (!*out)
      return Fail(SQL_UNKNOWN_COLUMN, "column %s is not a column of table %s", col.c_str(),
                  table_->name.c_str());
    return 0;
  }

  // Emits the placeholder at the current end of sql_ and returns the parameter's zero-based index,
  // while placeholders count from one: the first call writes placeholder 1 and returns 0. The
  // plan's index fields, such as commandParam and keyParams, hold the zero-based form.
  int AddParam(ParamSource source) {
    plan_->params.push_back(std::move(source));
    int index = static_cast<int>(plan_->params.size());
    sql_ += f_.Placeholder(index);
    return index - 1;
  }

  int ConstantParam(const Value& value, Transform transform) {
    if (setNames_) {
      // A name of the target set being written: bound to the set's own statement.
      setNames_->push_back(value.AsText());
      sql_ += f_.Placeholder(static_cast<int>(setNames_->size()));
      return -1;
    }
    ParamSource p;
    p.constant = value;
    p.transform = transform;
    return AddParam(std::move(p));
  }

  // A literal or marker in the place of `context` (a column, or null): typed and trimmed by it.
  int ValueParam(const Operand& o, const ColumnInfo* context, bool like, int* index,
                 bool stored = false) {
    ParamSource p;
    // Set for values that will be written (INSERT values and UPDATE assignments), so the column's
    // name, type and capacity travel with the parameter. Values in conditions are not marked this
    // way.
    if (stored && context) {
      p.target.checked = true;
      p.target.column = context->name;
      p.target.sqlType = context->sqlType;
      p.target.capacity = context->capacity;
    }
    // The column decides the transform: a fixed-length one asks for trimming, or for the fixed
    // form of the pattern. Without a context the value goes through unchanged.
    bool fixed = context && context->Fixed();
    p.transform = like ? (fixed ? Transform::LIKE_PATTERN_FIXED : Transform::LIKE_PATTERN)
                       : (fixed ? Transform::TRIM_FIXED : Transform::NONE);
    if (o.kind == Operand::MARKER) {
      p.marker = true;
      p.markerIndex = o.marker;
      // Describes the marker by the column it meets. If the same marker is met again with a
      // column, the later description replaces the earlier one.
      OutputColumn& m = plan_->markers[o.marker];
      if (context) {
        m.name = context->name;
        m.sqlType = like ? static_cast<int16_t>(SQL_TYPE_VARCHAR) : context->sqlType;
        // A pattern can be longer than the column it is matched with, so a column of capacity 32
        // still reports 256 for its marker, while one of capacity 1000 reports 1000.
        m.capacity = like ? std::max<int16_t>(context->capacity, 256) : context->capacity;
      }
    } else {
      p.constant = o.literal;
    }
    int i = AddParam(std::move(p));
    if (index) *index = i;
    return 0;
  }

  // A column is written with the schema's spelling of its name, not the statement's. The context
  // matters only for literals and markers.
  int EmitOperand(const Operand& o, const ColumnInfo* context, bool like) {
    if (o.kind == Operand::COLUMN) {
      const ColumnInfo* col = nullptr;
      int rc = Column(o.name, &col);
      if (rc == 0) sql_ += Quote(col->name);
      return rc;
    }
    return ValueParam(o, context, like, nullptr);
  }

  // Looks at the last name part alone; a wrong qualifier is caught by Column() when that operand
  // is emitted.
  const ColumnInfo* ContextOf(const Operand& o) {
    // Unknown names are reported when the operand itself is emitted.
    if (o.kind != Operand::COLUMN || o.name.empty()) return nullptr;
    return table_->Find(o.name.back());
  }

  // Appends the condition to sql_ and recurses for AND, OR and NOT. The parentheses preserve the
  // grouping of the parsed tree whatever the precedence of the operators inside. After an error
  // sql_ holds a half-built text, so a nonzero result must end the translation.
  int EmitCond(const Cond& c) {
    int rc = 0;
    switch (c.kind) {
      case Cond::AND:
      case Cond::OR:
        sql_ += "(";
        for (size_t i = 0; i < c.kids.size() && rc == 0; i++) {
          if (i) sql_ += c.kind == Cond::AND ? " AND " : " OR ";
          rc = EmitCond(*c.kids[i]);
        }
        sql_ += ")";
        return rc;
      case Cond::NOT:
        sql_ += "(NOT ";
        rc = EmitCond(*c.kids[0]);
        sql_ += ")";
        return rc;
      // Where() takes the PARMA conditions of the top-level AND out before calling this, so one
      // that arrives here sits under OR or NOT, where it cannot become a separate clause.
      case Cond::PARMA:
        return Fail(SQL_NOT_SUPPORTED,
                    "SYSTEM.PARMA(\"%s\", ...) is only understood as a condition joined by AND",
                    c.parma.name.c_str());
      case Cond::COMPARE: {
        const Operand& r = c.right[0];
        sql_ += "(";
        // Each side is typed by the other, so NODE = 'X' and 'X' = NODE both treat the literal as
        // a value of NODE.
        rc = EmitOperand(c.left, ContextOf(r), false);
        sql_ += " " + c.op + " ";
        if (rc == 0) rc = EmitOperand(r, ContextOf(c.left), false);
        sql_ += ")";
        return rc;
      }
      case Cond::LIKE: {
        const Operand& r = c.right[0];
        if (r.kind == Operand::COLUMN)
          return Fail(SQL_NOT_SUPPORTED, "LIKE needs a text or '?' as its pattern, not a column (offset %zu)",
                      r.offset);
        // Match() wants its two operands as separate strings, so sql_ is set aside and serves as
        // scratch space, first for the value and then for the pattern. The text built so far must
        // be swapped back before the match is appended.
        std::string saved;
        saved.swap(sql_);
        rc = EmitOperand(c.left, nullptr, false);
        std::string value;
        value.swap(sql_);
        // The pattern takes its context from the left side, with the like flag choosing a pattern
        // transform in place of plain trimming.
        if (rc == 0) rc = EmitOperand(r, ContextOf(c.left), true);
        std::string pattern;
        pattern.swap(sql_);
        sql_.swap(saved);
        sql_ += "(" + f_.Match(value, pattern, c.negated) + ")";
        return rc;
      }
      case Cond::ISNULL:
        sql_ += "(";
        rc = EmitOperand(c.left, nullptr, false);
        sql_ += c.negated ? " IS NOT NULL)" : " IS NULL)";
        return rc;
      case Cond::IN: {
        sql_ += "(";
        rc = EmitOperand(c.left, nullptr, false);
        sql_ += c.negated ? " NOT IN (" : " IN (";
        // The items are typed by the left operand alone; they do not influence it or one another.
        const ColumnInfo* context = ContextOf(c.left);
        for (size_t i = 0; i < c.right.size() && rc == 0; i++) {
          if (i) sql_ += ", ";
          rc = EmitOperand(c.right[i], context, false);
        }
        sql_ += "))";
        return rc;
      }
    }
    return 0;
  }

  // Splits the top level of WHERE into its AND-joined parts.
  static void Conjuncts(const Cond* c, std::vector<const Cond*>* out) {
    // Nested ANDs are flattened, so a AND (b AND c) yields a, b, c, while an OR or NOT remains one
    // part. No WHERE at all yields no parts. The pointers refer into the statement's own tree.
    if (!c) return;
    if (c->kind == Cond::AND) {
      for (const auto& kid : c->kids) Conjuncts(kid.get(), out);
    } else {
      out->push_back(c);
    }
  }

  // *HUB stands for the hub's own node id. When the hub has none, the text *HUB goes through like
  // any other name.
  std::string Target(const std::string& target) const {
    if (Same(target, "*HUB") && !hub_->props.nodeId.empty()) return hub_->props.nodeId;
    return TrimRight(target);
  }

  // Appends the names and, for each one that names a node list, the list's managed systems
  // (Z9SRV.TNODELST rows whose NODETYPE is "M" or empty): a subquery of one column.
  void NamesAndMembers(const std::vector<std::string>& names) {
    // The names are a VALUES list: a compound SELECT would be limited to 500 terms.
    sql_ += "SELECT column1 FROM (VALUES ";
    // The list must not be empty, as VALUES needs at least one row; both callers check this first.
    // Each name is bound here and again in the node-list lookup below, so three names can take six
    // parameters.
    for (size_t i = 0; i < names.size(); i++) {
      sql_ += i ? ", (" : "(";
      ConstantParam(Value::Text(names[i]), Transform::NONE);
      sql_ += ")";
    }
    sql_ += ") AS names";
    const TableInfo* lists = hub_->FindTable(kNodeLists);
    const ColumnInfo* member = lists ? lists->Find("NODE") : nullptr;
    const ColumnInfo* listName = lists ? lists->Find("NODELIST") : nullptr;
    const ColumnInfo* nodeType = lists ? lists->Find("NODETYPE") : nullptr;
    // Without the node-list table or either of these columns, the subquery is just the names
    // themselves.
    if (!member || !listName) return;
    // With names A and L, and a row placing B in list L, the result is A, L and B. L stays as a
    // plain name beside its members, and UNION drops duplicates. The expansion goes one level
    // deep: a list found as a member of another list is not opened in turn.
    sql_ += " UNION SELECT " + Quote(member->name) + " FROM " + Quote(lists->name) + " WHERE " +
            Quote(listName->name) + " IN (";
    for (size_t i = 0; i < names.size(); i++) {
      if (i) sql_ += ", ";
      ConstantParam(Value::Text(names[i]), Transform::NONE);
    }
    sql_ += ")";
    // The filter on the type of member is applied only if the hub's table has that column.
    if (nodeType)
      sql_ += " AND (" + Quote(nodeType->name) + " IS NULL OR " + f_.TrimRight(Quote(nodeType->name)) +
              " IN ('', 'M'))";
  }

  // `column` IN the names that `names` writes as a subquery of one column. A query binds them
  // as one value where the backend binds sets (Flavour::BindsSets): the target set that the
  // subquery, run as a statement of its own, yields (ResolveTargetSets reads it once per data
  // version of the connection). A change keeps the subquery, so that it writes exactly the rows
  // the hub routes to the names when it runs.
  void InNames(const std::string& column, const std::function<void()>& names) {
    if (st_.kind != Statement::SELECT || !f_.BindsSets()) {
      sql_ += column + " IN (";
      names();
      sql_ += ")";
      return;
    }
    TargetSet set;
    std::string saved;
    saved.swap(sql_);
    setNames_ = &set.names;
    names();
    setNames_ = nullptr;
    set.sql.swap(sql_);
    sql_.swap(saved);
    plan_->targetSets.push_back(std::move(set));
    ParamSource p;
    p.targetSet = static_cast<int>(plan_->targetSets.size() - 1);
    plan_->params.push_back(std::move(p));
    sql_ += f_.InSet(column, f_.Placeholder(static_cast<int>(plan_->params.size())));
  }

  // The rows produced by the AT targets or by the nodes reporting through them. A target that
  // names a node list stands for its managed systems.
  void RoutingClause(std::vector<std::string>* clauses) {
    if (!route_ || !st_.atGiven || st_.at.empty()) return;
    std::string saved;
    saved.swap(sql_);
    const std::string routeCol = Quote(table_->Find(route_->routeCol)->name);
    const TableInfo* nodes = hub_->FindTable(kNodeStatus);
    const ColumnInfo* node = nodes ? nodes->Find("NODE") : nullptr;
    const ColumnInfo* thru = nodes ? nodes->Find("THRUNODE") : nullptr;
    std::vector<std::string> targets;
    for (const std::string& t : st_.at) targets.push_back(Target(t));
    if (node && thru) {
      InNames(routeCol, [&] {
        sql_ += "WITH RECURSIVE reach(node) AS (SELECT * FROM (";
        NamesAndMembers(targets);
        sql_ += ") AS seeds UNION SELECT i." + Quote(node->name) + " FROM " + Quote(nodes->name) +
                " AS i JOIN reach AS r ON i." + Quote(thru->name) + " = r.node WHERE i." +
                Quote(node->name) + " <> i." + Quote(thru->name) + ") SELECT node FROM reach";
      });
    } else {
      InNames(routeCol, [&] { NamesAndMembers(targets); });
    }
    clauses->push_back(std::move(sql_));
    sql_.swap(saved);
  }

  // The items of a comma-separated NODELIST value, blanks around them removed; *all true when
  // one of them is *ALL.
  static std::vector<std::string> ListItems(const std::string& list, bool* all) {
    std::vector<std::string> items;
    *all = false;
    size_t start = 0;
    // Using <= gives the text after the last comma its own pass, even if empty. " a, ,b" yields
    // "a" and "b", because items that are blank or empty are dropped.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string item = list.substr(start, comma - start);
      size_t b = item.find_first_not_of(' ');
      item = b == std::string::npos ? "" : TrimRight(item.substr(b));
      if (!item.empty()) {
        // *ALL is also kept as an item: ParmaClause() acts on the flag, while ParmaTarget() passes
        // the text on.
        if (Same(item, "*ALL")) *all = true;
        items.push_back(item);
      }
      start = comma + 1;
    }
    return items;
  }

  // SYSTEM.PARMA("NODELIST", "a,b", n): agent rows of the listed systems or node lists.
  int ParmaClause(const Parma& parma, std::vector<std::string>* clauses) {
    if (!Same(parma.name, "NODELIST")) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "SYSTEM.PARMA(\"%s\") passed on to table %s",
                   parma.name.c_str(), base_->name.c_str());
      return 0;
    }
    if (!route_ || !route_->agent) return 0;
    bool all = false;
    std::vector<std::string> items = ListItems(parma.value, &all);
    if (all) return 0;
    if (items.empty()) {
      // A list that names nothing keeps no rows (and an empty VALUES list is no SQL).
      clauses->push_back(f_.False());
      return 0;
    }
    std::string saved;
    saved.swap(sql_);
    InNames(Quote(table_->Find(route_->routeCol)->name), [&] { NamesAndMembers(items); });
    clauses->push_back(std::move(sql_));
    sql_.swap(saved);
    return 0;
  }

  // WHERE of SELECT, UPDATE and DELETE: the statement's condition, the routing, NODELIST.
  int Where() {
    // Builds every clause apart from sql_ and joins them at the end, since the number of clauses
    // is not known in advance: a PARMA may add none. With no clauses no WHERE is written, and the
    // statement covers the whole table.
    std::vector<const Cond*> parts;
    Conjuncts(st_.where.get(), &parts);
    std::vector<std::string> clauses;
    int rc = 0;
    for (const Cond* c : parts) {
      if (c->kind == Cond::PARMA) {
        rc = ParmaClause(c->parma, &clauses);
      } else {
        std::string saved;
        saved.swap(sql_);
        rc = EmitCond(*c);
        // The text is collected even when EmitCond() failed; the check after this branch then
        // abandons the statement.
        clauses.push_back(std::move(sql_));
        sql_.swap(saved);
      }
      if (rc) return rc;
    }
    RoutingClause(&clauses);
    // Plain AND is enough here, as an OR condition arrives inside its own parentheses.
    for (size_t i = 0; i < clauses.size(); i++) sql_ += (i ? " AND " : " WHERE ") + clauses[i];
    return 0;
  }

  int Select() {
    plan_->kind = PlanKind::QUERY;
    sql_ = st_.distinct ? "SELECT DISTINCT " : "SELECT ";
    // The select list is written from plan_->outputs, so result column i is described by
    // outputs[i]. Resolving the names first also reports an unknown column before any of the list
    // is written.
    int rc = OutputColumns();
    if (rc) return rc;
    for (size_t i = 0; i < plan_->outputs.size(); i++)
      sql_ += (i ? ", " : "") + Quote(plan_->outputs[i].name);
    sql_ += " FROM " + Quote(table_->name);
    rc = Where();
    for (size_t i = 0; rc == 0 && i < st_.order.size(); i++) {
      const ColumnInfo* col = nullptr;
      rc = Column(st_.order[i].column, &col);
      if (rc == 0)
        sql_ += (i ? ", " : " ORDER BY ") + Quote(col->name) + (st_.order[i].descending ? " DESC" : " ASC");
    }
    return rc;
  }

  // For * the columns come in schema order; otherwise they come in the statement's order, and a
  // column named twice is output twice.
  int OutputColumns() {
    if (st_.star) {
      for (const ColumnInfo& c : table_->columns)
        plan_->outputs.push_back(OutputColumn{c.name, c.sqlType, c.capacity});
      return 0;
    }
    for (const auto& parts : st_.columns) {
      const ColumnInfo* col = nullptr;
      int rc = Column(parts, &col);
      if (rc) return rc;
      plan_->outputs.push_back(OutputColumn{col->name, col->sqlType, col->capacity});
    }
    return 0;
  }

  // Column list of INSERT: resolved, each once.
  int InsertColumns(std::vector<const ColumnInfo*>* cols) {
    // The resolved pointers are compared, not the texts, so a qualified and a bare spelling of one
    // column count as the same.
    for (const auto& parts : st_.columns) {
      const ColumnInfo* col = nullptr;
      int rc = Column(parts, &col);
      if (rc) return rc;
      for (const ColumnInfo* seen : *cols)
        if (seen == col)
          return Fail(SQL_SYNTAX_ERROR, "column %s is given twice in the INSERT", col->name.c_str());
      cols->push_back(col);
    }
    return 0;
  }

  int Insert() {
    plan_->kind = PlanKind::CHANGE;
    std::vector<const ColumnInfo*> cols;
    int rc = InsertColumns(&cols);
    if (rc) return rc;
    const ColumnInfo* routeCol = nullptr;
    // With an AT list the routing column is filled in from it, unless the statement gives that
    // column a value itself.
    if (route_ && st_.atGiven && !st_.at.empty()) {
      routeCol = table_->Find(route_->routeCol);
      for (const ColumnInfo* c : cols)
        if (c == routeCol) routeCol = nullptr;  // the statement names it itself
    }
    sql_ = "INSERT INTO " + Quote(table_->name) + " (";
    for (size_t i = 0; i < cols.size(); i++) sql_ += (i ? ", " : "") + Quote(cols[i]->name);
    if (routeCol) sql_ += ", " + Quote(routeCol->name);
    sql_ += ") VALUES (";
    // Remembers which parameter each column received, which DistributionBehaviour() needs to reuse
    // the values in its DELETE.
    std::vector<int> paramOf(cols.size(), -1);
    for (size_t i = 0; i < cols.size(); i++) {
      if (i) sql_ += ", ";
      // Relies on the statement holding a value for each column, in the same order.
      ValueParam(st_.values[i], cols[i], false, &paramOf[i], true);
    }
    if (routeCol) {
      sql_ += ", ";
      // One row can belong to one node, so the first AT target is used and the rest are ignored.
      ConstantParam(Value::Text(Target(st_.at[0])), Transform::TRIM_FIXED);
    }
    sql_ += ")";
    // This can add RETURNING, so it has to follow the closing parenthesis of the VALUES list.
    KeepHistory();
    if (Same(table_->name, kStatusHistory)) return StatusBehaviour();
    if (Same(table_->name, kDistribution)) return DistributionBehaviour(cols, paramOf);
    return 0;
  }

  // A status row inserted into the status history also becomes the current status.
  int StatusBehaviour() {
    const TableInfo* current = hub_->FindTable(kStatusCurrent);
    if (!current) return 0;
    std::vector<std::string> common, keys, sets;
    const RouteInfo* currentRoute = hub_->FindRoute(current->name);
    for (const ColumnInfo& c : current->columns) {
      if (!table_->Find(c.name)) continue;
      common.push_back(c.name);
      bool key = Same(c.name, "SITNAME") || Same(c.name, "ORIGINNODE") || Same(c.name, "ATOMIZE");
      if (key) keys.push_back(c.name);
      // An existing current row stays with the server that holds it.
      else if (!(currentRoute && Same(c.name, currentRoute->routeCol.c_str()))) sets.push_back(c.name);
    }
    if (keys.empty() || !current->Find("SITNAME")) return 0;
    if (sets.empty()) sets.push_back(keys[0]);
    const std::string from = " FROM " + Quote(table_->name) + " WHERE " + f_.RowId() + " = " + f_.Placeholder(1);
    std::string setList, selectSets;
    for (size_t i = 0; i < sets.size(); i++) {
      setList += (i ? ", " : "") + Quote(sets[i]);
    }
    // "COLUMN is the inserted row's COLUMN", NULL equal to NULL.
    auto sameAsRow = [&](const std::string& column) {
      return f_.NullSafeEqual(Quote(column), "(SELECT " + Quote(column) + from + ")");
    };
    std::string update = "UPDATE " + Quote(current->name) + " SET (" + setList + ") = (SELECT " +
                         setList + from + ")";
    for (size_t i = 0; i < keys.size(); i++) update += (i ? " AND " : " WHERE ") + sameAsRow(keys[i]);
    // A new current row is held by the managed system's monitoring server: the end of its
    // THRUNODE chain (a node that is its own thrunode); without one, by the NODE inserted.
    std::string commonList, selectList;
    const TableInfo* nodes = hub_->FindTable(kNodeStatus);
    const ColumnInfo* node = nodes ? nodes->Find("NODE") : nullptr;
    const ColumnInfo* thru = nodes ? nodes->Find("THRUNODE") : nullptr;
    for (size_t i = 0; i < common.size(); i++) {
      commonList += (i ? ", " : "") + Quote(common[i]);
      std::string item = "h." + Quote(common[i]);
      if (currentRoute && Same(common[i], currentRoute->routeCol.c_str()) && node && thru &&
          table_->Find("ORIGINNODE")) {
        const std::string n = Quote(node->name), t = Quote(thru->name), ns = Quote(nodes->name);
        item = "COALESCE((WITH RECURSIVE up(node, depth) AS (SELECT h.\"ORIGINNODE\", 0 UNION "
               "SELECT i." + t + ", up.depth + 1 FROM " + ns + " AS i JOIN up ON i." + n +
               " = up.node WHERE i." + n + " <> i." + t + " AND up.depth < 64) SELECT up.node FROM up "
               "JOIN " + ns + " AS s ON s." + n + " = up.node AND s." + t + " = s." + n +
               " ORDER BY up.depth DESC LIMIT 1), h." + Quote(common[i]) + ")";
      }
      selectList += (i ? ", " : "") + item;
    }
    plan_->kind = PlanKind::STATUS_INSERT;
    plan_->currentHistorySql = HistorySql(current);
    if (!plan_->currentHistorySql.empty()) update += " RETURNING " + f_.RowId();
    plan_->statusUpdateSql = update;
    plan_->statusInsertSql = "INSERT INTO " + Quote(current->name) + " (" + commonList + ") SELECT " +
                             selectList + " FROM " + Quote(table_->name) + " AS h WHERE h." + f_.RowId() +
                             " = " + f_.Placeholder(1);
    // Acknowledge, reset and resurface look the events up in the status-history index.
    const TableInfo* index = hub_->FindTable(kStatusIndex);
    if (index) {
      std::string indexList;
      for (const ColumnInfo& c : index->columns)
        if (table_->Find(c.name)) indexList += (indexList.empty() ? "" : ", ") + Quote(c.name);
      if (!indexList.empty())
        plan_->statusIndexSql = "INSERT INTO " + Quote(index->name) + " (" + indexList + ") SELECT " +
                                indexList + from;
      // The index keeps one row per event and status (the columns those methods select): the
      // row written replaces the event's earlier one, so a situation raised again and again
      // does not make every later acknowledge or reset read each time it was raised.
      std::string del;
      for (const char* key : {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE", "DELTASTAT"}) {
        const ColumnInfo* c = index->Find(key);
        if (c != nullptr && table_->Find(c->name)) del += (del.empty() ? " WHERE " : " AND ") + sameAsRow(c->name);
      }
      if (!plan_->statusIndexSql.empty() && index->Find("SITNAME") && table_->Find("SITNAME"))
        plan_->statusIndexReplaceSql = "DELETE FROM " + Quote(index->name) + del;
    }
    return 0;
  }

  // OPERATION "R" starts a distribution: the row replaces the distribution's earlier row (same
  // OBJCLASS, OBJNAME and NODEL). "T" stops it: its rows go.
  int DistributionBehaviour(const std::vector<const ColumnInfo*>& cols, const std::vector<int>& paramOf) {
    // Indexes of parameters are recorded here instead of values, because OPERATION may be a marker
    // whose value is not known during translation.
    int operation = -1;
    std::vector<std::pair<std::string, int>> keys;
    for (size_t i = 0; i < cols.size(); i++) {
      const std::string& name = cols[i]->name;
      if (Same(name, "OPERATION")) operation = paramOf[i];
      else if (Same(name, "OBJCLASS") || Same(name, "OBJNAME") || Same(name, "NODEL"))
        keys.emplace_back(name, paramOf[i]);
    }
    bool hasName = false;
    for (const auto& k : keys) hasName = hasName || Same(k.first, "OBJNAME");
    // Without an OPERATION column there is nothing to decide on, and without OBJNAME the DELETE
    // would match by class or node alone and take unrelated rows. Either way it remains an
    // ordinary insert.
    if (operation < 0 || !hasName) return 0;
    std::string del = "DELETE FROM " + Quote(table_->name);
    for (size_t i = 0; i < keys.size(); i++) {
      // The DELETE numbers its own placeholders from 1, and keyParams maps them to the plan's
      // parameters. For columns (OBJNAME, OPERATION, NODEL), keyParams is {0, 2} and the DELETE
      // uses placeholders 1 and 2.
      del += (i ? " AND " : " WHERE ") + f_.NullSafeEqual(Quote(keys[i].first), f_.Placeholder(static_cast<int>(i + 1)));
      plan_->keyParams.push_back(keys[i].second);
    }
    plan_->kind = PlanKind::DISTRIBUTION_INSERT;
    plan_->operationParam = operation;
    plan_->distributionDeleteSql = del;
    return 0;
  }

  int Update() {
    plan_->kind = PlanKind::CHANGE;
    sql_ = "UPDATE " + Quote(table_->name) + " SET ";
    // Tracks the resolved columns so that a repeated one is refused under any spelling.
    std::vector<const ColumnInfo*> seen;
    for (size_t i = 0; i < st_.sets.size(); i++) {
      const ColumnInfo* col = nullptr;
      int rc = Column(st_.sets[i].first, &col);
      if (rc) return rc;
      for (const ColumnInfo* s : seen)
        if (s == col) return Fail(SQL_SYNTAX_ERROR, "column %s is set twice", col->name.c_str());
      seen.push_back(col);
      sql_ += (i ? ", " : "") + Quote(col->name) + " = ";
      // Assigned values take the lowest parameter numbers, ahead of those in WHERE.
      ValueParam(st_.sets[i].second, col, false, nullptr, true);
    }
    int rc = Where();
    // RETURNING must come after the WHERE clause, so this cannot move up.
    if (rc == 0) KeepHistory();
    return rc;
  }

  // Writes into a table that keeps history rows ("<name>.HISTORY") append the rows written
  // there, with the hub timestamp as WRITETIME: the change returns the row ids it wrote.
  void KeepHistory() {
    // An empty historySql means no history is kept, and then the change returns no row ids.
    plan_->historySql = HistorySql(table_);
    if (!plan_->historySql.empty()) sql_ += " RETURNING " + f_.RowId();
  }

  // The statement that appends row (placeholder 2) of `table` to its history table with
  // WRITETIME placeholder 1; "" when the table keeps no history.
  std::string HistorySql(const TableInfo* table) {
    const TableInfo* history = hub_->FindTable(table->name + ".HISTORY");
    if (!history || !history->Find("WRITETIME")) return std::string();
    std::string cols;
    // WRITETIME is left out of the copied columns as it gets the bound timestamp. The list starts
    // with a comma because it follows WRITETIME in one place and placeholder 1 in the other: for a
    // shared column A it is , "A" both times.
    for (const ColumnInfo& c : table->columns)
      if (!Same(c.name, "WRITETIME") && history->Find(c.name)) cols += ", " + Quote(c.name);
    return "INSERT INTO " + Quote(history->name) + " (" + Quote(history->Find("WRITETIME")->name) + cols +
           ") SELECT " + f_.Placeholder(1) + cols + " FROM " + Quote(table->name) + " WHERE " + f_.RowId() +
           " = " + f_.Placeholder(2);
  }

  // Unlike INSERT and UPDATE, a delete adds nothing to the history table.
  int Delete() {
    plan_->kind = PlanKind::CHANGE;
    sql_ = "DELETE FROM " + Quote(table_->name);
    return Where();
  }

  // The targets a take-action query names through SYSTEM.PARMA("NODELIST", ...), joined by
  // commas; "" when it names none.
  std::string ParmaTarget() const {
    // The first NODELIST condition that yields any item wins; empty ones are passed over and later
    // ones are not read.
    std::vector<const Cond*> parts;
    Conjuncts(st_.where.get(), &parts);
    for (const Cond* c : parts) {
      if (c->kind != Cond::PARMA || !Same(c->parma.name, "NODELIST")) continue;
      bool all = false;
      std::string joined;
      for (const std::string& item : ListItems(c->parma.value, &all))
        joined += (joined.empty() ? "" : ",") + item;
      if (!joined.empty()) return joined;
    }
    return std::string();
  }

  // A query of a take-action table records the command and answers one row; the hub never
  // runs it. The answer carries the values the query's equality conditions give.
  int TakeAction() {
    // Builds no SQL for the hub's tables: the plan carries the parameters for the command, the
    // user, the target and the answer row.
    plan_->kind = PlanKind::TAKE_ACTION;
    int rc = OutputColumns();
    if (rc) return rc;
    std::vector<const Cond*> parts;
    Conjuncts(st_.where.get(), &parts);
    std::vector<std::pair<const ColumnInfo*, int>> equal;
    for (const Cond* c : parts) {
      // Other operators, and equalities nested under OR or NOT, are skipped without an error.
      if (c->kind != Cond::COMPARE || c->op != "=") continue;
      // The column may stand on either side, so 'x' = CLCMD works like CLCMD = 'x'. Comparing two
      // columns gives no value and is skipped.
      const Operand* colSide = c->left.kind == Operand::COLUMN ? &c->left : &c->right[0];
      const Operand* valSide = colSide == &c->left ? &c->right[0] : &c->left;
      if (colSide->kind != Operand::COLUMN || valSide->kind == Operand::COLUMN) continue;
      const ColumnInfo* col = nullptr;
      rc = Column(colSide->name, &col);
      if (rc) return rc;
      int index = -1;
      // Called for the parameter it adds to the plan; the placeholder it also writes to sql_ is
      // thrown away at the end.
      ValueParam(*valSide, col, false, &index);
      equal.emplace_back(col, index);
    }
    // If a column is given more than once, the last condition decides, here and in the answer row.
    for (const auto& e : equal) {
      if (Same(e.first->name, "CLCMD")) plan_->commandParam = e.second;
      if (Same(e.first->name, "ACTSECURE")) plan_->userParam = e.second;
    }
    if (plan_->commandParam < 0)
      return Fail(SQL_NOT_SUPPORTED, "a query of take-action table %s must give the command (CLCMD = value)",
                  base_->name.c_str());
    // Adds one entry per output column, in order, so answerParams lines up with outputs; -1 marks
    // a column the query gave no value for.
    for (const OutputColumn& out : plan_->outputs) {
      int index = -1;
      for (const auto& e : equal)
        if (Same(e.first->name, out.name.c_str())) index = e.second;
      if (index < 0 && Same(out.name, "NODE")) {
        // The node that took the command: the first target (of the AT list, else of the
        // NODELIST), else the hub itself.
        std::string first = st_.at.empty() ? ParmaTarget() : st_.at[0];
        // ParmaTarget() may return several names joined by commas, of which the first is taken.
        first = first.substr(0, first.find(','));
        // Read before ConstantParam() appends, when the size is exactly the index the new
        // parameter will get.
        index = static_cast<int>(plan_->params.size());
        ConstantParam(Value::Text(Target(first.empty() ? std::string("*HUB") : first)),
                      Transform::TRIM_FIXED);
      }
      plan_->answerParams.push_back(index);
    }
    plan_->actionTable = base_->name;
    // The action target keeps the whole list as written, with *HUB not replaced by the node id,
    // unlike the NODE value in the answer.
    for (const std::string& t : st_.at) plan_->actionTarget += (plan_->actionTarget.empty() ? "" : ",") + t;
    if (plan_->actionTarget.empty()) plan_->actionTarget = ParmaTarget();
    if (plan_->actionTarget.empty()) plan_->actionTarget = "*HUB";
    sql_.clear();  // nothing runs on the hub's tables
    return 0;
  }

  HubDb* hub_;
  const Flavour& f_;
  const Statement& st_;
  Plan* plan_;
  const TableInfo* base_ = nullptr;   // the table named
  const TableInfo* table_ = nullptr;  // the table read or written (its history table)
  const RouteInfo* route_ = nullptr;
  std::string sql_;
  std::vector<std::string>* setNames_ = nullptr;  // the names of the target set being written
};

}  // namespace

// Expects a fresh plan, because parameters, outputs and key lists are appended without being
// cleared. Returns 0 or the failing status, and after a failure the plan must not be executed.
int Translate(HubDb* hub, const Statement& statement, Plan* plan) {
  Translator translator(hub, statement, plan);
  return translator.Run();
}

}  // namespace hubsql
