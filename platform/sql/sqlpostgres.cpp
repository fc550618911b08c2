// The PostgreSQL backend of the hub engine: libpq connections, server-prepared statements
// with every value bound ($n, text format) and rows read one at a time, transactions, schema
// listing, SQLSTATEs as the library's statuses, PostgreSQL's spelling of the flavour hooks, and
// the hub layout's SQL (data/hub/schema.sql) translated for PostgreSQL. The only unit that
// includes <libpq-fe.h>; built as liborvane_pgsql.so, which the platform library loads for the
// first hub on PostgreSQL, so libpq (with TLS, Kerberos, LDAP) stays out of other processes.
#include <ctype.h>
#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "platform/base/base.h"
#include "platform/sql/sqlbackend.h"
#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

namespace hubsql {

namespace {

// The row id every hub table gets in PostgreSQL (SQLite has its own rowid); never listed
// among a table's columns.
const char kRowIdColumn[] = "ORV_ROWID";

// Settings of this unit, read once.
struct PgSettings {
  long schemaCheckMs;  // how long a read schema version is trusted
  long connectTimeout;  // seconds, unless the URI sets connect_timeout
};

const PgSettings& Settings() {
  static const PgSettings settings = {Base_GetEnvRange("ORVANE_PG_SCHEMA_CHECK_MS", 1000, 0, 3600000),
                                      Base_GetEnvRange("ORVANE_PG_CONNECT_TIMEOUT", 10, 1, 3600)};
  return settings;
}

// A SQLSTATE (five characters) as the library's status.
int MapSqlState(const char* state) {
  if (!state || strlen(state) != 5) return SQL_COMM_READ_FAILED;  // no answer: the link is gone
  std::string s(state);
  std::string cls = s.substr(0, 2);
  if (cls == "08" || cls == "57" || s == "53300") return SQL_COMM_READ_FAILED;  // connection, shutdown
  if (cls == "40" || s == "55P03") return SQL_COMM_BUSY;  // serialization, deadlock, lock not available
  if (s == "53200") return SQL_NO_MEMORY;
  if (cls == "53" || cls == "58") return SQL_COMM_READ_FAILED;  // disk full, I/O error
  if (cls == "23") return SQL_CONSTRAINT;
  if (cls == "22") return SQL_BAD_VALUE;
  return SQL_ENGINE_FAILURE;
}

class PgFlavour : public Flavour {
 public:
  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }
  std::string RowId() const override { return std::string("\"") + kRowIdColumn + "\""; }
  std::string NullSafeEqual(const std::string& a, const std::string& b) const override {
    return a + " IS NOT DISTINCT FROM " + b;
  }
  // LIKE compares text; a number column is matched by its decimal text, as in SQLite.
  std::string Match(const std::string& value, const std::string& pattern, bool negated) const override {
    return "CAST(" + value + " AS text)" + (negated ? " NOT LIKE " : " LIKE ") + pattern;
  }
  // LIKE is case-sensitive already; its escape character is the backslash.
  std::string Pattern(const std::string& like) const override {
    std::string out;
    out.reserve(like.size() + 2);
    for (char c : like) {
      if (c == '\\') out += '\\';
      out += c;
    }
    if (out.empty() || out.back() != '%' || (out.size() > 1 && out[out.size() - 2] == '\\')) out += '%';
    return out;
  }
  std::string TrimRight(const std::string& expression) const override {
    return "rtrim(" + expression + ")";
  }
  std::string False() const override { return "FALSE"; }
};

const PgFlavour kFlavour;

std::string QuoteName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

class PgBackend;

class PgStatement : public BackendStatement {
 public:
  PgStatement(PgBackend* db, std::string name) : db_(db), name_(std::move(name)) {}
  ~PgStatement() override;

  int BindNull(int index) override { return Put(index, nullptr, 0); }
  int BindInt(int index, int64_t value) override {
    std::string text = std::to_string(value);
    return Put(index, text.data(), text.size());
  }
  int BindReal(int index, double value) override {
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    return Put(index, buffer, strlen(buffer));
  }
  int BindText(int index, const char* text, size_t length) override {
    // Text format: a NUL cannot travel, as in the SQLite backend's texts.
    if (text && memchr(text, '\0', length))
      return Fail(SQL_BAD_VALUE, "a value holding a NUL byte cannot be stored");
    return Put(index, text ? text : "", length);
  }
  int Step(bool* row, const char* what) override;
  void Reset() override;
  // Reads and drops what is left of a running execution, so that the connection can take the
  // next command.
  void Drain();
  int ColumnCount() override { return result_ ? PQnfields(result_) : 0; }
  ColumnKind Kind(int column) override {
    if (!Current() || PQgetisnull(result_, next_ - 1, column)) return ColumnKind::NUL;
    Oid type = PQftype(result_, column);
    // int8, int2, int4 and domains over them read as integers (domain oids are not fixed, so
    // the text decides for them).
    if (type == 20 || type == 21 || type == 23) return ColumnKind::INT;
    if (type == 700 || type == 701 || type == 1700) return ColumnKind::REAL;
    return ColumnKind::TEXT;
  }
  int64_t Int(int column) override {
    if (!Current() || PQgetisnull(result_, next_ - 1, column)) return 0;
    return strtoll(PQgetvalue(result_, next_ - 1, column), nullptr, 10);
  }
  const unsigned char* Text(int column, size_t* length) override {
    *length = 0;
    if (!Current() || column < 0 || column >= PQnfields(result_) || PQgetisnull(result_, next_ - 1, column))
      return nullptr;
    *length = static_cast<size_t>(PQgetlength(result_, next_ - 1, column));
    return reinterpret_cast<const unsigned char*>(PQgetvalue(result_, next_ - 1, column));
  }

 private:
  bool Current() const { return result_ && next_ > 0 && next_ <= PQntuples(result_); }
  int Put(int index, const char* text, size_t length) {
    if (index < 1 || index > 65535) return Fail(SQL_BAD_VALUE, "bound value number %d is out of range", index);
    if (values_.size() < static_cast<size_t>(index)) {
      values_.resize(index);
      nulls_.resize(index, true);
    }
    nulls_[index - 1] = text == nullptr;
    values_[index - 1].assign(text ? text : "", length);
    return 0;
  }

  PgBackend* db_;
  std::string name_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  // Rows arrive one at a time (single-row mode), so that a large result never sits whole in
  // memory: the bound on one result applies as it is read.
  bool running_ = false;       // sent, and results are still to be read
  PGresult* result_ = nullptr; // the current row's result
  int next_ = 0;               // rows handed out of result_
};

// The hub layout's SQL (SQLite SQL, data/hub/README.md) as PostgreSQL SQL. Names of hub tables
// are quoted identifiers there and their columns bare words: the columns are quoted here in
// upper case (SQLite names are case-insensitive, PostgreSQL's quoted ones are not), declared
// types become domains named by the declared type (so that the engine, views included, reads
// the declared type back), every table gets the row id column, `*` in a SELECT of a table the
// layout made is spelled out (so that copies never carry row ids), INSERT OR REPLACE becomes
// INSERT ... ON CONFLICT. Engine tables (bare names) keep bare names.
class LayoutTranslator {
 public:
  int Translate(const std::string& script, std::string* out);

 private:
  struct Tok {
    enum Kind { WORD, QUOTED, STRING, NUMBER, PUNCT } kind;
    std::string text;  // WORD: as written; QUOTED: the name; STRING: with its quotes
  };
  int Tokenize(const std::string& script, std::vector<std::vector<Tok>>* statements);
  int Statement(const std::vector<Tok>& t, std::string* out);
  std::string Spell(const std::vector<Tok>& t, size_t from, size_t to, bool hub) const;
  std::string SpellOne(const std::vector<Tok>& t, size_t i, bool hub) const;
  int CreateTable(const std::vector<Tok>& t, size_t nameAt, bool hub, std::string* out);

  std::map<std::string, std::vector<std::string>> columns_;  // table made by the layout -> columns
  std::set<std::string> domains_;                           // domains made in this connection
  std::set<std::string> ctes_;  // names of the statement's WITH queries (upper case), kept bare
};

bool IsWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool Keyword(const std::string& word) {
  static const char* const kKeywords[] = {
      "CREATE", "TABLE", "VIEW", "INDEX", "UNIQUE", "ON", "AS", "SELECT", "FROM", "WHERE", "AND",
      "OR", "NOT", "NULL", "IS", "IN", "LIKE", "BETWEEN", "INSERT", "INTO", "VALUES", "DEFAULT",
      "PRIMARY", "KEY", "IF", "EXISTS", "DISTINCT", "ORDER", "BY", "ASC", "DESC", "UNION", "ALL",
      "CHECK", "CONSTRAINT", "JOIN", "LEFT", "INNER", "OUTER", "CASE", "WHEN", "THEN", "ELSE",
      "END", "GROUP", "HAVING", "LIMIT", "OFFSET", "CAST", "UPDATE", "SET", "DELETE", "WITH",
      "RECURSIVE", "TRUE", "FALSE", "REFERENCES", "FOREIGN", "DROP", "REPLACE", "IGNORE", nullptr};
  for (const char* const* k = kKeywords; *k; k++)
    if (IsWord(word, *k)) return true;
  return false;
}

int LayoutTranslator::Tokenize(const std::string& s, std::vector<std::vector<Tok>>* statements) {
  std::vector<Tok> current;
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') { i++; continue; }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') i++;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      std::string value;
      while (true) {
        if (j >= n) return Fail(SQL_SYNTAX_ERROR, "layout text: a quoted text is not closed (offset %zu)", i);
        if (s[j] == c) {
          if (j + 1 < n && s[j + 1] == c) { value += c; j += 2; continue; }
          break;
        }
        value += s[j++];
      }
      if (c == '"') current.push_back(Tok{Tok::QUOTED, value});
      else current.push_back(Tok{Tok::STRING, s.substr(i, j + 1 - i)});
      i = j + 1;
      continue;
    }
    if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < n && (isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) j++;
      current.push_back(Tok{Tok::WORD, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < n && (isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) j++;
      current.push_back(Tok{Tok::NUMBER, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (c == ';') {
      if (!current.empty()) statements->push_back(std::move(current));
      current.clear();
      i++;
      continue;
    }
    std::string punct(1, c);
    if (i + 1 < n && ((c == '<' && (s[i + 1] == '=' || s[i + 1] == '>')) || (c == '>' && s[i + 1] == '=') ||
                      (c == '!' && s[i + 1] == '=') || (c == '|' && s[i + 1] == '|')))
      punct += s[++i];
    current.push_back(Tok{Tok::PUNCT, punct});
    i++;
  }
  if (!current.empty()) statements->push_back(std::move(current));
  return 0;
}

std::string LayoutTranslator::SpellOne(const std::vector<Tok>& t, size_t i, bool hub) const {
  const Tok& k = t[i];
  switch (k.kind) {
    case Tok::QUOTED: return QuoteName(k.text);
    case Tok::WORD: {
      bool function = i + 1 < t.size() && t[i + 1].kind == Tok::PUNCT && t[i + 1].text == "(";
      if (!hub || function || Keyword(k.text) || ctes_.count(Upper(k.text))) return k.text;
      return QuoteName(Upper(k.text));
    }
    default: return k.text;
  }
}

// Tokens [from, to) spelled for PostgreSQL; `*` in a select list of a table the layout made
// becomes its column list.
std::string LayoutTranslator::Spell(const std::vector<Tok>& t, size_t from, size_t to, bool hub) const {
  std::string out;
  for (size_t i = from; i < to; i++) {
    const Tok& k = t[i];
    std::string word = SpellOne(t, i, hub);
    if (k.kind == Tok::PUNCT && k.text == "*" && i > 0 &&
        (IsWord(t[i - 1].text, "SELECT") || t[i - 1].text == ",")) {
      // The table of the FROM that follows.
      for (size_t j = i + 1; j + 1 < to; j++) {
        if (t[j].kind == Tok::WORD && IsWord(t[j].text, "FROM")) {
          std::string table = t[j + 1].kind == Tok::QUOTED ? t[j + 1].text : Upper(t[j + 1].text);
          auto known = columns_.find(table);
          if (known != columns_.end()) {
            word.clear();
            for (const std::string& c : known->second) word += (word.empty() ? "" : ", ") + QuoteName(c);
          }
          break;
        }
      }
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

int LayoutTranslator::CreateTable(const std::vector<Tok>& t, size_t nameAt, bool hub, std::string* out) {
  size_t open = nameAt + 1;
  if (open >= t.size() || t[open].text != "(")
    return Fail(SQL_NOT_SUPPORTED, "layout text: CREATE TABLE %s needs a column list", t[nameAt].text.c_str());
  const std::string table = t[nameAt].kind == Tok::QUOTED ? t[nameAt].text : Upper(t[nameAt].text);
  std::string pre, body;
  std::vector<std::string> columns;
  size_t i = open + 1;
  int depth = 1;
  bool itemStart = true;
  while (i < t.size() && depth > 0) {
    const Tok& k = t[i];
    if (k.kind == Tok::PUNCT && k.text == ")" && --depth == 0) break;
    if (k.kind == Tok::PUNCT && k.text == "(") depth++;
    if (depth == 1 && itemStart && k.kind != Tok::PUNCT && !IsWord(k.text, "PRIMARY") &&
        !IsWord(k.text, "UNIQUE") && !IsWord(k.text, "CONSTRAINT") && !IsWord(k.text, "CHECK") &&
        !IsWord(k.text, "FOREIGN")) {
      // A column: its name, then its declared type.
      std::string name = k.kind == Tok::QUOTED ? k.text : (hub ? Upper(k.text) : k.text);
      columns.push_back(name);
      body += (body.empty() ? "" : ", ") + (hub || k.kind == Tok::QUOTED ? QuoteName(name) : name);
      i++;
      std::string declared;
      if (i < t.size() && t[i].kind == Tok::WORD && !Keyword(t[i].text)) {
        declared = Upper(t[i].text);
        i++;
        if (i + 2 < t.size() && t[i].text == "(" && t[i + 1].kind == Tok::NUMBER) {
          size_t close = i + 2;
          std::string args = t[i + 1].text;
          while (close < t.size() && t[close].text != ")") args += t[close++].text;
          declared += "(" + args + ")";
          i = close + 1;
        }
      }
      std::string base = declared.substr(0, declared.find('('));
      bool integer = base == "INTEGER" || base == "INT" || base == "SMALLINT" || base == "BIGINT";
      bool primary = i + 1 < t.size() && IsWord(t[i].text, "PRIMARY") && IsWord(t[i + 1].text, "KEY");
      if (integer && primary) {
        body += " bigint GENERATED BY DEFAULT AS IDENTITY";  // SQLite's INTEGER PRIMARY KEY numbers rows
      } else if (hub && !declared.empty()) {
        body += " " + QuoteName(declared);
        if (domains_.insert(declared).second)
          pre += "DO $orv$ BEGIN CREATE DOMAIN " + QuoteName(declared) + " AS " + (integer ? "bigint" : "text") +
                 "; EXCEPTION WHEN duplicate_object THEN NULL; END $orv$;\n";
      } else {
        body += integer ? " bigint" : " text";
      }
      itemStart = false;
      continue;
    }
    if (depth == 1 && k.kind == Tok::PUNCT && k.text == ",") {
      itemStart = true;
      i++;
      continue;
    }
    body += " " + SpellOne(t, i, hub);
    if (itemStart && depth == 1) itemStart = false;
    i++;
  }
  if (i >= t.size()) return Fail(SQL_SYNTAX_ERROR, "layout text: CREATE TABLE %s is not closed", table.c_str());
  std::string head = Spell(t, 0, open, hub);
  body += std::string(", ") + QuoteName(kRowIdColumn) + " bigint GENERATED ALWAYS AS IDENTITY";
  *out += pre + head + " (" + body + ")" + (i + 1 < t.size() ? " " + Spell(t, i + 1, t.size(), hub) : "") + ";\n";
  columns_[table] = columns;
  return 0;
}

int LayoutTranslator::Statement(const std::vector<Tok>& t, std::string* out) {
  bool hub = false;
  ctes_.clear();
  for (size_t i = 0; i < t.size(); i++) {
    hub = hub || t[i].kind == Tok::QUOTED;
    if (i > 0 && t[i].kind == Tok::WORD && (IsWord(t[i - 1].text, "WITH") || IsWord(t[i - 1].text, "RECURSIVE")) &&
        !IsWord(t[i].text, "RECURSIVE"))
      ctes_.insert(Upper(t[i].text));
  }
  if (t.size() > 2 && IsWord(t[0].text, "CREATE") && IsWord(t[1].text, "TABLE")) {
    size_t nameAt = 2;
    if (t.size() > 5 && IsWord(t[2].text, "IF") && IsWord(t[3].text, "NOT") && IsWord(t[4].text, "EXISTS")) nameAt = 5;
    if (nameAt < t.size()) return CreateTable(t, nameAt, hub, out);
  }
  if (t.size() > 3 && IsWord(t[0].text, "INSERT") && IsWord(t[1].text, "OR") &&
      (IsWord(t[2].text, "REPLACE") || IsWord(t[2].text, "IGNORE"))) {
    bool replace = IsWord(t[2].text, "REPLACE");
    // INSERT OR REPLACE INTO t (key, c2, ...) VALUES ...: the first column is the key.
    std::vector<std::string> cols;
    size_t i = 5;
    if (t.size() > 5 && t[5].text == "(") {
      for (i = 6; i < t.size() && t[i].text != ")"; i++)
        if (t[i].kind != Tok::PUNCT) cols.push_back(SpellOne(t, i, hub));
    }
    if (replace && cols.empty())
      return Fail(SQL_NOT_SUPPORTED, "layout text: INSERT OR REPLACE needs a column list (its first column the key)");
    std::string tail;
    if (!replace) {
      tail = " ON CONFLICT DO NOTHING";
    } else {
      tail = " ON CONFLICT (" + cols[0] + ") DO ";
      if (cols.size() == 1) {
        tail += "NOTHING";
      } else {
        tail += "UPDATE SET ";
        for (size_t c = 1; c < cols.size(); c++) tail += (c > 1 ? ", " : "") + cols[c] + " = EXCLUDED." + cols[c];
      }
    }
    *out += "INSERT " + Spell(t, 3, t.size(), hub) + tail + ";\n";
    return 0;
  }
  *out += Spell(t, 0, t.size(), hub) + ";\n";
  return 0;
}

int LayoutTranslator::Translate(const std::string& script, std::string* out) {
  std::vector<std::vector<Tok>> statements;
  int status = Tokenize(script, &statements);
  for (size_t i = 0; status == 0 && i < statements.size(); i++) status = Statement(statements[i], out);
  return status;
}

class PgBackend : public Backend {
 public:
  ~PgBackend() override {
    if (cancel_) PQfreeCancel(cancel_);
    if (conn_) PQfinish(conn_);
  }

  int Open(const std::string& uri, bool create, int lockTimeoutMs) {
    shown_ = ShownAddress(uri);
    // The keyword form adds a connect time-out unless the URI gives one.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    std::string timeout = std::to_string(Settings().connectTimeout);
    const char* values[] = {timeout.c_str(), "orvane", uri.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      return Fail(SQL_COMM_CANNOT_OPEN, "hub database %s cannot be reached: %s", shown_.c_str(),
                  conn_ ? Message() : "no memory");
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    cancel_ = PQgetCancel(conn_);  // null without memory: then a query cannot be cancelled
    // A lock held too long fails as a busy hub does on SQLite (55P03: SQL_COMM_BUSY). A change
    // answered as done must survive a crash of the server: the hub's commits wait for the
    // server's log to reach the disk whatever the server's default (which may be off).
    std::string schema;
    int status = Exec("SET lock_timeout = " + std::to_string(lockTimeoutMs > 0 ? lockTimeoutMs : 0) +
                          "; SET synchronous_commit = on",
                      "setting the lock time-out and durable commits");
    if (status) return status;
    status = Scalar("SELECT current_schema()", &schema, "reading the hub's schema");
    if (status == 0 && schema.empty()) {
      if (!create)
        return Fail(SQL_COMM_CANNOT_OPEN,
                    "hub database %s has no schema for the hub (the first schema of its search_path "
                    "does not exist); create the hub with orvane-hub init", shown_.c_str());
      std::string first;
      status = Scalar("SELECT btrim(split_part(current_setting('search_path'), ',', 1))", &first,
                      "reading the search path");
      if (status == 0) {
        if (first == "\"$user\"" || first == "$user") status = Scalar("SELECT current_user", &first, "reading the user");
        else if (first.size() > 1 && first[0] == '"') first = first.substr(1, first.size() - 2);
      }
      if (status == 0) status = Exec("CREATE SCHEMA IF NOT EXISTS " + QuoteName(first), "creating the hub's schema");
      if (status == 0) status = Scalar("SELECT current_schema()", &schema, "reading the hub's schema");
      if (status == 0 && schema.empty())
        status = Fail(SQL_COMM_CANNOT_OPEN, "hub database %s: schema %s cannot be used", shown_.c_str(), first.c_str());
    }
    if (status) return status;
    schema_ = schema;
    return 0;
  }

  const Flavour& SqlFlavour() const override { return kFlavour; }
  const std::string& Location() const override { return shown_; }
  PGconn* Conn() { return conn_; }

  void Watch(QueryStop* stop) override { stop_ = stop; }
  QueryStop* Stop() const { return stop_; }
  // The server stops the statement it runs for this connection (a cancel request goes over a
  // connection of its own; PQcancel is safe from any thread). The cancel may come too late and
  // reach the next statement instead, so the connection serves no other query.
  void Interrupt() override {
    cancelSent_.store(true);
    char error[256];
    if (cancel_ && !PQcancel(cancel_, error, sizeof error))
      Trace_Printf(&traceAnchor, TRACE_ERROR, "hub database %s: the cancel of a statement was not sent: %s",
                   shown_.c_str(), error);
  }
  bool Reusable() const override { return !cancelSent_.load(); }

  // True when the watched query must stop before its next result is read (the statement is
  // then cancelled on the server, once). With a deadline the next result is waited for here,
  // until it is there or the deadline passes; without one the caller's PQgetResult waits, and
  // a cancel from another thread reaches the statement through the server.
  bool MustStop() {
    if (!stop_) return false;
    if (stop_->Timed()) {
      int fd = PQsocket(conn_);
      while (fd >= 0 && PQisBusy(conn_) && !stop_->Stopped()) {
        long ms = stop_->RemainingMs();
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms < 0 || ms > 1000 ? 1000 : static_cast<int>(ms) + 1) < 0 && errno != EINTR) break;
        if (!PQconsumeInput(conn_)) break;  // the failure shows in the result
      }
    }
    if (!stop_->Stopped()) return false;
    if (!cancelSent_.load()) Interrupt();
    return true;
  }

  // Statements are prepared on the server once per connection and kept by their SQL, so that
  // preparing the same statement again costs no round trip; the least recently used of those
  // no statement object holds are closed past kKeptStatements.
  // The statement whose execution is being read; any other command first drains it.
  void SetActive(PgStatement* statement) { active_ = statement; }
  void Inactive(PgStatement* statement) {
    if (active_ == statement) active_ = nullptr;
  }
  void Quiesce() {
    if (active_) active_->Drain();
    active_ = nullptr;
  }

  int Prepare(const std::string& sql, const char* what, StatementPtr* out) override {
    auto known = prepared_.find(sql);
    if (known != prepared_.end()) {
      known->second.users++;
      known->second.lastUse = ++useClock_;
      out->reset(new PgStatement(this, known->second.name));
      return 0;
    }
    Quiesce();
    FlushDeallocations();
    std::string name = "orv" + std::to_string(++statements_);
    PGresult* res = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
    int status = Checked(res, what);
    PQclear(res);
    if (status) return status;
    prepared_[sql] = Prepared{name, 1, ++useClock_};
    Evict();
    out->reset(new PgStatement(this, name));
    return 0;
  }

  // The schema changed: statements prepared before are not used again (a prepared statement
  // keeps the result type it was planned with, and fails when that changed). Those no object
  // holds are closed; the others close with the connection.
  void SchemaChanged() override {
    for (auto& entry : prepared_)
      if (entry.second.users <= 0) Deallocate(entry.second.name);
    prepared_.clear();
  }

  // A statement object lets go of its server statement.
  void Release(const std::string& name) {
    for (auto& entry : prepared_)
      if (entry.second.name == name) {
        entry.second.users--;
        break;
      }
    Evict();
  }

  int Exec(const std::string& script, const char* what) override {
    Quiesce();
    PGresult* res = PQexec(conn_, script.c_str());
    int status = Checked(res, what);
    PQclear(res);
    return status;
  }

  long Changes() override { return changes_; }
  int64_t LastInsertId() override {
    std::string id;
    if (Scalar("SELECT lastval()", &id, "reading the last row id") != 0) return 0;
    return strtoll(id.c_str(), nullptr, 10);
  }

  // Writers of one hub take turns, as SQLite's writers do: status inserts and distributions
  // read and then write, and must not interleave with another connection's.
  int Begin() override {
    int status = Exec("BEGIN", "starting a transaction");
    if (status == 0) {
      status = Exec("SELECT pg_advisory_xact_lock(hashtext(current_schema()))", "waiting for the hub's writer lock");
      if (status) Rollback();
    }
    return status;
  }
  int Commit() override { return Exec("COMMIT", "committing a change"); }
  void Rollback() override {
    Quiesce();
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE && PQtransactionStatus(conn_) != PQTRANS_UNKNOWN) {
      PGresult* res = PQexec(conn_, "ROLLBACK");
      PQclear(res);
    }
  }

  // PostgreSQL keeps no schema counter: a digest of the hub's relations and their columns
  // (name, number, type and its modifier) changes when a table or view comes, goes or changes
  // a column, its type included. It is read again at most every ORVANE_PG_SCHEMA_CHECK_MS
  // milliseconds, so that statements do not pay a round trip.
  int SchemaVersion(long* version) override {
    auto now = std::chrono::steady_clock::now();
    if (versionKnown_ && now - versionRead_ < std::chrono::milliseconds(Settings().schemaCheckMs)) {
      *version = version_;
      return 0;
    }
    std::string text;
    int status = Scalar(
        "SELECT coalesce(('x' || substr(md5(string_agg(c.oid::text || '.' || a.attnum || '.' || a.attname || "
        "'.' || a.atttypid || '.' || a.atttypmod, ',' ORDER BY c.oid, a.attnum)), 1, 15))::bit(60)::int8, 0) "
        "FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
        "WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'v', 'm', 'p') "
        "AND a.attnum > 0 AND NOT a.attisdropped",
        &text, "reading the schema version");
    if (status) return status;
    version_ = strtol(text.c_str(), nullptr, 10);
    versionRead_ = now;
    versionKnown_ = true;
    *version = version_;
    return 0;
  }

  int ListTables(std::vector<std::string>* names) override {
    names->clear();
    Quiesce();
    PGresult* res = PQexec(conn_,
                           "SELECT c.relname FROM pg_class c WHERE c.relnamespace = current_schema()::regnamespace "
                           "AND c.relkind IN ('r', 'v', 'm', 'p')");
    int status = Checked(res, "reading the table list");
    for (int i = 0; status == 0 && i < PQntuples(res); i++) names->emplace_back(PQgetvalue(res, i, 0));
    PQclear(res);
    return status;
  }

  // The declared type of a hub column is the name of its domain; any other type is named as
  // PostgreSQL names it.
  int ListColumns(const std::string& table, std::vector<ColumnDecl>* columns) override {
    columns->clear();
    Quiesce();
    const char* params[] = {table.c_str(), kRowIdColumn};
    PGresult* res = PQexecParams(
        conn_,
        "SELECT a.attname, CASE WHEN t.typtype = 'd' THEN t.typname ELSE format_type(a.atttypid, a.atttypmod) END "
        "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid JOIN pg_class c ON c.oid = a.attrelid "
        "WHERE c.relnamespace = current_schema()::regnamespace AND c.relname = $1 AND a.attnum > 0 "
        "AND NOT a.attisdropped AND a.attname <> $2 ORDER BY a.attnum",
        2, nullptr, params, nullptr, nullptr, 0);
    int status = Checked(res, "reading the columns of a table");
    for (int i = 0; status == 0 && i < PQntuples(res); i++)
      columns->push_back(ColumnDecl{PQgetvalue(res, i, 0), PQgetvalue(res, i, 1)});
    PQclear(res);
    return status;
  }

  int RunLayout(const std::string& script, const char* what) override {
    std::string sql;
    int status = layout_.Translate(script, &sql);
    if (status) return status;
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "layout text for PostgreSQL: %zu bytes", sql.size());
    return Exec(sql, what);
  }

  bool Lost() const override { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

  int DropAll(bool keep) override {
    if (schema_.empty()) return Fail(SQL_ENGINE_FAILURE, "hub database %s has no schema", shown_.c_str());
    std::string q = QuoteName(schema_);
    int status = Exec("DROP SCHEMA " + q + " CASCADE" + (keep ? "; CREATE SCHEMA " + q : std::string()),
                      "removing the hub's tables");
    versionKnown_ = false;
    return status;
  }

  // A server statement no longer kept, closed with the next statement prepared (one round trip
  // for many); on a lost connection there is nothing to close.
  void Deallocate(const std::string& name) {
    if (Lost()) return;
    pendingDeallocations_ += "DEALLOCATE " + name + ";";
    pendingCount_++;
  }

  // Runs a finished execution's result through the status check; records the changes.
  int Checked(PGresult* res, const char* what) {
    ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      const char* command = PQcmdStatus(res);
      if (command && (strncmp(command, "INSERT", 6) == 0 || strncmp(command, "UPDATE", 6) == 0 ||
                      strncmp(command, "DELETE", 6) == 0))
        changes_ = atol(PQcmdTuples(res));
      return 0;
    }
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state && strcmp(state, "57014") == 0 && !Lost())  // query_canceled: ours, or the server's
      return Fail(SQL_CANCELLED, "%s on hub database %s was stopped: %s", what, shown_.c_str(),
                  stop_ ? stop_->Why() : "the server cancelled the statement");
    int status = Lost() ? SQL_COMM_READ_FAILED : MapSqlState(state);
    const char* message = res ? PQresultErrorMessage(res) : nullptr;
    std::string text = message && *message ? message : Message();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl)) text.replace(nl, 1, "; ");
    return Fail(status, "%s failed on hub database %s: %s%s%s", what, shown_.c_str(), text.c_str(),
                state ? " SQLSTATE " : "", state ? state : "");
  }

 private:
  const char* Message() const {
    const char* m = conn_ ? PQerrorMessage(conn_) : nullptr;
    return m && *m ? m : "connection failed";
  }

  int Scalar(const char* sql, std::string* value, const char* what) {
    Quiesce();
    PGresult* res = PQexec(conn_, sql);
    int status = Checked(res, what);
    value->clear();
    if (status == 0 && PQntuples(res) > 0 && !PQgetisnull(res, 0, 0)) *value = PQgetvalue(res, 0, 0);
    PQclear(res);
    return status;
  }

  void Evict() {
    const size_t kKeptStatements = 64;
    while (prepared_.size() > kKeptStatements) {
      auto oldest = prepared_.end();
      for (auto it = prepared_.begin(); it != prepared_.end(); ++it)
        if (it->second.users <= 0 && (oldest == prepared_.end() || it->second.lastUse < oldest->second.lastUse))
          oldest = it;
      if (oldest == prepared_.end()) return;  // all in use
      Deallocate(oldest->second.name);
      prepared_.erase(oldest);
    }
  }

  void FlushDeallocations() {
    if (pendingCount_ == 0 || Lost()) return;
    // Not inside a failed transaction: the statements stay until the next chance.
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) return;
    PGresult* res = PQexec(conn_, pendingDeallocations_.c_str());
    PQclear(res);
    pendingDeallocations_.clear();
    pendingCount_ = 0;
  }

  struct Prepared {
    std::string name;  // the server's statement name
    int users;         // statement objects holding it
    uint64_t lastUse;
  };

  PGconn* conn_ = nullptr;
  PGcancel* cancel_ = nullptr;  // made at open, for Interrupt
  std::atomic<bool> cancelSent_{false};
  QueryStop* stop_ = nullptr;  // of the query stepping now (Watch)
  PgStatement* active_ = nullptr;
  std::map<std::string, Prepared> prepared_;  // by SQL text
  uint64_t useClock_ = 0;
  std::string shown_;
  std::string schema_;
  long statements_ = 0;
  long changes_ = 0;
  std::string pendingDeallocations_;
  int pendingCount_ = 0;
  LayoutTranslator layout_;
  bool versionKnown_ = false;
  long version_ = 0;
  std::chrono::steady_clock::time_point versionRead_;
};

PgStatement::~PgStatement() {
  Reset();
  db_->Release(name_);
}

void PgStatement::Drain() {
  if (result_) PQclear(result_);
  result_ = nullptr;
  next_ = 0;
  if (!running_) return;
  running_ = false;
  while (PGresult* rest = PQgetResult(db_->Conn())) PQclear(rest);
}

void PgStatement::Reset() {
  Drain();
  db_->Inactive(this);
}

int PgStatement::Step(bool* row, const char* what) {
  *row = false;
  PGconn* conn = db_->Conn();
  if (!running_ && !result_) {
    QueryStop* stop = db_->Stop();
    if (stop && stop->Stopped())
      return Fail(SQL_CANCELLED, "%s on hub database %s was stopped: %s", what, db_->Location().c_str(),
                  stop->Why());
    db_->Quiesce();
    std::vector<const char*> params(values_.size());
    std::vector<int> lengths(values_.size());
    for (size_t i = 0; i < values_.size(); i++) {
      params[i] = nulls_[i] ? nullptr : values_[i].c_str();
      lengths[i] = static_cast<int>(values_[i].size());
    }
    if (!PQsendQueryPrepared(conn, name_.c_str(), static_cast<int>(params.size()), params.data(),
                             lengths.data(), nullptr, 0))
      return db_->Checked(nullptr, what);
    PQsetSingleRowMode(conn);  // when it cannot be set, the rows come in one result
    running_ = true;
    db_->SetActive(this);
  }
  if (result_ && next_ < PQntuples(result_)) {
    next_++;
    *row = true;
    return 0;
  }
  if (result_) PQclear(result_);
  result_ = nullptr;
  next_ = 0;
  if (!running_) return 0;
  if (db_->MustStop()) {
    QueryStop* stop = db_->Stop();
    int status = Fail(SQL_CANCELLED, "%s on hub database %s was stopped: %s", what,
                      db_->Location().c_str(), stop->Why());
    Drain();  // the server ends the statement on the cancel: the rest is short
    db_->Inactive(this);
    return status;
  }
  PGresult* res = PQgetResult(conn);
  if (!res) {
    running_ = false;
    db_->Inactive(this);
    return 0;
  }
  ExecStatusType st = PQresultStatus(res);
  if ((st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) && PQntuples(res) > 0) {
    result_ = res;
    next_ = 1;
    *row = true;
    return 0;
  }
  // The end (a result without rows carries the command's changes), or a failure.
  int status = db_->Checked(res, what);
  PQclear(res);
  Drain();
  db_->Inactive(this);
  return status;
}

}  // namespace

}  // namespace hubsql

// The entry the platform library looks up when it loads this one (sqlbackends.cpp).
extern "C" __attribute__((visibility("default"))) int OrvanePg_Open(const std::string* uri, bool create,
                                                                    int lockTimeoutMs, hubsql::BackendPtr* out) {
  std::unique_ptr<hubsql::PgBackend> backend(new hubsql::PgBackend);
  int status = backend->Open(*uri, create, lockTimeoutMs);
  if (status) return status;
  *out = std::move(backend);
  return 0;
}
