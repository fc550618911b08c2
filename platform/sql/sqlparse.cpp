// The hub dialect's tokenizer and parser: statement text to a small statement tree
// (SELECT, INSERT, UPDATE, DELETE with AT lists, HISTORY(), SYSTEM.PARMA predicates, markers).
// Nothing here touches the database; names are checked later by the translator.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "platform/sql/sqlengine.h"

namespace hubsql {

namespace {

// Guards the recursion of nested conditions.
const int kMaxDepth = 64;

// The cast matters: isalpha and isalnum are undefined for negative values other than EOF, which a
// plain char can hold for bytes above 0x7f.
bool IdentStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Shown(const std::string& text) {
  // Names a token in an error message without flooding the trace.
  if (text.size() <= 40) return text;
  return text.substr(0, 40) + "...";
}

}  // namespace

// Scans the text once from left to right. On success the list has at least one token, because END
// closes it, and Parser::Peek relies on that. After a nonzero return the vector holds only the
// tokens read before the error. Keywords come out as plain IDENT tokens, since the meaning of a
// word depends on where the parser meets it.
int Tokenize(const std::string& text, std::vector<Token>* tokens) {
  tokens->clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (isspace(static_cast<unsigned char>(c))) {
      i++;
      continue;
    }
    Token t;
    // Taken before a national prefix is skipped, so for N'abc' the offset points at the N and not
    // at the quote.
    t.offset = i;
    // N is a prefix only when a quote follows directly; N 'abc' with a space gives an IDENT and
    // then a STRING.
    if ((c == 'N' || c == 'n') && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\'') &&
        (i == 0 || !IdentChar(text[i - 1]))) {
      t.national = true;
      i++;
      c = text[i];
    }
    if (c == '"' || c == '\'') {
      char quote = c;
      std::string value;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == quote) {
          // A doubled quote stands for one quote inside the literal: 'it''s' gives it's. The other
          // kind of quote needs no doubling, so "it's" gives the same text.
          if (j + 1 < n && text[j + 1] == quote) {
            value += quote;
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        value += text[j++];
      }
      if (!closed)
        return Fail(SQL_SYNTAX_ERROR, "syntax error: text literal opened at offset %zu is not closed",
                    t.offset);
      t.kind = Tok::STRING;
      t.text = std::move(value);
      i = j + 1;
      tokens->push_back(std::move(t));
      continue;
    }
    if (IdentStart(c)) {
      size_t j = i;
      while (j < n && IdentChar(text[j])) j++;
      t.kind = Tok::IDENT;
      t.text = text.substr(i, j - i);
      i = j;
      tokens->push_back(std::move(t));
      continue;
    }
    // A dot begins a number only when a digit follows. So T.5 becomes the IDENT T and the NUMBER
    // .5, which Name does not join into one name.
    if (isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < n && isdigit(static_cast<unsigned char>(text[i + 1])))) {
      size_t j = i;
      if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        j = i + 2;
        while (j < n && isxdigit(static_cast<unsigned char>(text[j]))) j++;
        if (j == i + 2)
          return Fail(SQL_SYNTAX_ERROR, "syntax error: hexadecimal number without digits at offset %zu", i);
      } else {
        while (j < n && isdigit(static_cast<unsigned char>(text[j]))) j++;
        if (j < n && text[j] == '.') {
          j++;
          while (j < n && isdigit(static_cast<unsigned char>(text[j]))) j++;
        }
        // The exponent is taken only when at least one digit follows. In 1e+5, k passes the sign
        // and the digit and j moves up to it; in 1e+, j stays on the e, and the check after this
        // block reports the malformed number '1e'.
        if (j < n && (text[j] == 'e' || text[j] == 'E')) {
          size_t k = j + 1;
          if (k < n && (text[k] == '+' || text[k] == '-')) k++;
          if (k < n && isdigit(static_cast<unsigned char>(text[k]))) {
            while (k < n && isdigit(static_cast<unsigned char>(text[k]))) k++;
            j = k;
          }
        }
      }
      // A number must not run into a word: 12abc is refused here, with '12a' shown, instead of
      // splitting into 12 and abc.
      if (j < n && IdentChar(text[j]))
        return Fail(SQL_SYNTAX_ERROR, "syntax error: malformed number '%s' at offset %zu",
                    Shown(text.substr(i, j - i + 1)).c_str(), i);
      t.kind = Tok::NUMBER;
      t.text = text.substr(i, j - i);
      i = j;
      tokens->push_back(std::move(t));
      continue;
    }
    if (t.national)
      return Fail(SQL_SYNTAX_ERROR, "syntax error at offset %zu", t.offset);
    size_t len = 1;
    // The longer operators are tried before the shorter ones and set len to 2; otherwise <= would
    // split into LT and EQ. Both <> and != become NE, so the parser knows one kind of inequality.
    switch (c) {
      case '?': t.kind = Tok::MARKER; break;
      case '(': t.kind = Tok::LPAREN; break;
      case ')': t.kind = Tok::RPAREN; break;
      case ',': t.kind = Tok::COMMA; break;
      case '.': t.kind = Tok::DOT; break;
      case ';': t.kind = Tok::SEMI; break;
      case '*': t.kind = Tok::STAR; break;
      case '+': t.kind = Tok::PLUS; break;
      case '-': t.kind = Tok::MINUS; break;
      case '=': t.kind = Tok::EQ; break;
      case '<':
        if (i + 1 < n && text[i + 1] == '=') { t.kind = Tok::LE; len = 2; }
        else if (i + 1 < n && text[i + 1] == '>') { t.kind = Tok::NE; len = 2; }
        else t.kind = Tok::LT;
        break;
      case '>':
        if (i + 1 < n && text[i + 1] == '=') { t.kind = Tok::GE; len = 2; }
        else t.kind = Tok::GT;
        break;
      case '!':
        if (i + 1 < n && text[i + 1] == '=') { t.kind = Tok::NE; len = 2; break; }
        return Fail(SQL_SYNTAX_ERROR, "syntax error: unexpected character '!' at offset %zu", i);
      default:
        if (isprint(static_cast<unsigned char>(c)))
          return Fail(SQL_SYNTAX_ERROR, "syntax error: unexpected character '%c' at offset %zu", c, i);
        return Fail(SQL_SYNTAX_ERROR, "syntax error: unexpected byte 0x%02x at offset %zu",
                    static_cast<unsigned char>(c), i);
    }
    t.text = text.substr(i, len);
    i += len;
    tokens->push_back(std::move(t));
  }
  // END has the length of the text as its offset and stands behind the last real token, so the
  // parser can tell a statement that stops too early from one with a wrong token.
  Token end;
  end.kind = Tok::END;
  end.offset = n;
  tokens->push_back(end);
  return 0;
}

namespace {

// Recursive descent over the token list. Run picks the statement by its first word; the grammar
// methods start at pos_, move it past what they matched and write to the statement or to their out
// argument. Those that return int give 0 for success, and another value is passed up unchanged,
// leaving the statement partly filled. Keyword and Accept consume a token only when it matches, so
// alternatives can be tried in turn. The look-ahead goes at most one token past the current one.
class Parser {
 public:
  // Keeps a reference to the tokens and a plain pointer to the statement, so both must outlive the
  // parser.
  Parser(const std::vector<Token>& tokens, Statement* st) : t_(tokens), st_(st) {}

  int Run() {
    int rc = 0;
    if (Keyword("SELECT")) rc = Select();
    else if (Keyword("INSERT")) rc = Insert();
    else if (Keyword("UPDATE")) rc = Update();
    else if (Keyword("DELETE")) rc = Delete();
    else return Error("a statement must begin with SELECT, INSERT, UPDATE or DELETE");
    if (rc) return rc;
    while (Peek().kind == Tok::SEMI) pos_++;
    // Closing semicolons are skipped, but a text holds one statement: in DELETE FROM A; DELETE
    // FROM B the second DELETE is the unexpected text.
    if (Peek().kind != Tok::END) return Error("unexpected text after the end of the statement");
    return 0;
  }

 private:
  // Looking past the last token gives END again, so callers need no bounds check before Peek(1).
  const Token& Peek(size_t ahead = 0) const {
    size_t p = pos_ + ahead;
    return p < t_.size() ? t_[p] : t_.back();
  }
  // Limited to IDENT tokens, so the quoted text 'select' is not taken for a keyword; case does not
  // matter.
  bool IsKeyword(const Token& t, const char* word) const {
    return t.kind == Tok::IDENT && strcasecmp(t.text.c_str(), word) == 0;
  }
  bool Keyword(const char* word) {
    if (!IsKeyword(Peek(), word)) return false;
    pos_++;
    return true;
  }
  bool Accept(Tok kind) {
    if (Peek().kind != kind) return false;
    pos_++;
    return true;
  }
  // Reports the token at pos_, so a method that wants a later token named must advance first, as
  // Name does after a dot.
  int Error(const char* expected) {
    const Token& t = Peek();
    if (t.kind == Tok::END)
      return Fail(SQL_SYNTAX_ERROR, "syntax error at the end of the statement: %s", expected);
    return Fail(SQL_SYNTAX_ERROR, "syntax error at offset %zu near '%s': %s", t.offset,
                Shown(t.kind == Tok::STRING ? "\"" + t.text + "\"" : t.text).c_str(), expected);
  }
  int Expect(Tok kind, const char* expected) { return Accept(kind) ? 0 : Error(expected); }
  int ExpectKeyword(const char* word, const char* expected) {
    return Keyword(word) ? 0 : Error(expected);
  }

  // name := IDENT ('.' IDENT)*
  int Name(std::vector<std::string>* parts, const char* what) {
    // No word is reserved here: even FROM or SELECT is accepted as a name, so callers must test
    // for an optional keyword before they ask for a name.
    if (Peek().kind != Tok::IDENT) return Error(what);
    parts->push_back(Peek().text);
    pos_++;
    while (Peek().kind == Tok::DOT) {
      // The dot is skipped before the error is raised, so that the message shows the token
      // standing where the name should be.
      if (Peek(1).kind != Tok::IDENT) {
        pos_++;
        return Error("a name after '.'");
      }
      parts->push_back(Peek(1).text);
      pos_ += 2;
    }
    return 0;
  }

  // AT '(' target (',' target)* ')'; a target is a text literal, a name or *name.
  int AtList() {
    // The target list only grows, so without this flag a second AT list would merge silently into
    // the first.
    if (st_->atGiven) return Error("only one AT list");
    st_->atGiven = true;
    int rc = Expect(Tok::LPAREN, "'(' after AT");
    while (rc == 0) {
      const Token& t = Peek();
      if (t.kind == Tok::STRING) {
        st_->at.push_back(t.text);
        pos_++;
      } else if (t.kind == Tok::STAR && Peek(1).kind == Tok::IDENT) {
        // *HUB arrives as the tokens STAR and IDENT and is joined again, giving the same entry as
        // the quoted "*HUB".
        st_->at.push_back("*" + Peek(1).text);
        pos_ += 2;
      } else if (t.kind == Tok::IDENT) {
        st_->at.push_back(t.text);
        pos_++;
      } else {
        return Error("a monitoring server or managed system name in the AT list");
      }
      if (Accept(Tok::RPAREN)) break;
      rc = Expect(Tok::COMMA, "',' or ')' in the AT list");
    }
    return rc;
  }

  // Called with pos_ already behind the word HISTORY; the parentheses must be there and must be
  // empty.
  int History() {
    if (st_->history) return Error("only one HISTORY()");
    st_->history = true;
    int rc = Expect(Tok::LPAREN, "'(' after HISTORY");
    if (rc == 0) rc = Expect(Tok::RPAREN, "')' after HISTORY(");
    return rc;
  }

  // Table name, then AT list and HISTORY() in either order (history only where allowed).
  int TableClause(bool historyAllowed) {
    int rc = Name(&st_->table, "a table name");
    while (rc == 0) {
      // AT and HISTORY count only with '(' behind them. Otherwise the loop ends without consuming
      // the word, and the caller reports what it expected there. HISTORY( in an INSERT, UPDATE or
      // DELETE ends the loop in the same way.
      if (IsKeyword(Peek(), "AT") && Peek(1).kind == Tok::LPAREN) {
        pos_++;
        rc = AtList();
      } else if (historyAllowed && IsKeyword(Peek(), "HISTORY") && Peek(1).kind == Tok::LPAREN) {
        pos_++;
        rc = History();
      } else {
        break;
      }
    }
    return rc;
  }

  int Select() {
    st_->kind = Statement::SELECT;
    if (Keyword("DISTINCT")) st_->distinct = true;
    int rc = 0;
    if (Accept(Tok::STAR)) {
      st_->star = true;
    } else {
      while (rc == 0) {
        std::vector<std::string> col;
        rc = Name(&col, "a column name or '*' in the select list");
        if (rc) return rc;
        // Tested before the column is stored, so a function call gets SQL_NOT_SUPPORTED instead of
        // a complaint about a missing FROM.
        if (Peek().kind == Tok::LPAREN)
          return Fail(SQL_NOT_SUPPORTED, "functions in the select list are not supported (offset %zu)",
                      Peek().offset);
        st_->columns.push_back(std::move(col));
        if (!Accept(Tok::COMMA)) break;
      }
    }
    if (rc == 0) rc = ExpectKeyword("FROM", "FROM after the select list");
    if (rc == 0) rc = TableClause(true);
    if (rc == 0 && Keyword("WHERE")) rc = Condition(&st_->where, 0);
    if (rc == 0 && Keyword("ORDER")) {
      rc = ExpectKeyword("BY", "BY after ORDER");
      while (rc == 0) {
        OrderItem item;
        rc = Name(&item.column, "a column name in ORDER BY");
        if (rc) break;
        // Only DESC sets the flag; ASC is read and leaves no trace in the item.
        if (Keyword("DESC")) item.descending = true;
        else Keyword("ASC");
        st_->order.push_back(std::move(item));
        if (!Accept(Tok::COMMA)) break;
      }
    }
    return rc;
  }

  int Insert() {
    st_->kind = Statement::INSERT;
    int rc = ExpectKeyword("INTO", "INTO after INSERT");
    if (rc == 0) rc = TableClause(false);
    if (rc == 0) rc = Expect(Tok::LPAREN, "'(' and the column list");
    while (rc == 0) {
      std::vector<std::string> col;
      rc = Name(&col, "a column name in the column list");
      if (rc) break;
      st_->columns.push_back(std::move(col));
      if (Accept(Tok::RPAREN)) break;
      rc = Expect(Tok::COMMA, "',' or ')' in the column list");
    }
    if (rc == 0) rc = ExpectKeyword("VALUES", "VALUES after the column list");
    if (rc == 0) rc = Expect(Tok::LPAREN, "'(' after VALUES");
    while (rc == 0) {
      Operand value;
      rc = ValueOperand(&value);
      if (rc) break;
      st_->values.push_back(std::move(value));
      if (Accept(Tok::RPAREN)) break;
      rc = Expect(Tok::COMMA, "',' or ')' in the value list");
    }
    // Columns and values are read as separate lists that match by position, so their counts must
    // agree. INSERT INTO T (A, B) VALUES (1) fails here with 2 columns but 1 values.
    if (rc == 0 && st_->values.size() != st_->columns.size())
      return Fail(SQL_SYNTAX_ERROR, "syntax error: %zu columns but %zu values in the INSERT",
                  st_->columns.size(), st_->values.size());
    return rc;
  }

  int Update() {
    st_->kind = Statement::UPDATE;
    int rc = TableClause(false);
    if (rc == 0) rc = ExpectKeyword("SET", "SET after the table name");
    while (rc == 0) {
      // A new name and a new operand are needed in each round, because both are moved into sets at
      // its end.
      std::vector<std::string> col;
      rc = Name(&col, "a column name after SET");
      if (rc == 0) rc = Expect(Tok::EQ, "'=' after the column name");
      Operand value;
      if (rc == 0) rc = ValueOperand(&value);
      if (rc) break;
      st_->sets.emplace_back(std::move(col), std::move(value));
      if (!Accept(Tok::COMMA)) break;
    }
    if (rc == 0 && Keyword("WHERE")) rc = Condition(&st_->where, 0);
    return rc;
  }

  int Delete() {
    st_->kind = Statement::DELETE;
    int rc = ExpectKeyword("FROM", "FROM after DELETE");
    if (rc == 0) rc = TableClause(false);
    // Without WHERE the condition pointer is left untouched, so a fresh statement comes back with
    // none and nothing in it limits the rows.
    if (rc == 0 && Keyword("WHERE")) rc = Condition(&st_->where, 0);
    return rc;
  }

  // A literal or a marker (values of INSERT and SET).
  int ValueOperand(Operand* out) {
    int rc = Operand_(out);
    // Operand_ has already consumed the name, so the message uses the offset kept in the operand;
    // Error would point at the token after it. NULL passes, since it is a literal.
    if (rc == 0 && out->kind == Operand::COLUMN)
      return Fail(SQL_SYNTAX_ERROR, "syntax error at offset %zu: a value (text, number or ?) is needed, not a name",
                  out->offset);
    return rc;
  }

  // The sign comes as an argument because the tokenizer keeps it out of the number. Hexadecimal
  // has to be tried first: 0x1E contains an E and would otherwise be taken for a real.
  int Number(const Token& t, bool negative, Value* out) {
    const char* s = t.text.c_str();
    if (t.text.size() > 2 && (s[1] == 'x' || s[1] == 'X')) {
      // strtoull signals overflow through errno but does not clear it, hence the reset. The limit
      // of 0x7fffffffffffffff means that neither the cast nor the negation can overflow.
      errno = 0;
      unsigned long long v = strtoull(s + 2, nullptr, 16);
      if (errno == ERANGE || v > 0x7fffffffffffffffULL)
        return Fail(SQL_SYNTAX_ERROR, "syntax error: number '%s' at offset %zu is too large",
                    Shown(t.text).c_str(), t.offset);
      *out = Value::Int(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
      return 0;
    }
    if (t.text.find_first_of(".eE") == std::string::npos) {
      errno = 0;
      // The base is fixed at 10, so 010 is 10 and not octal 8. A number out of range is not an
      // error but goes on to strtod: 9223372036854775808 is one above the largest 64-bit integer
      // and becomes a real, even with a minus in front, because the range is tested before the
      // sign is applied.
      long long v = strtoll(s, nullptr, 10);
      if (errno != ERANGE) {
        *out = Value::Int(negative ? -v : v);
        return 0;
      }
    }
    double d = strtod(s, nullptr);
    *out = Value::Real(negative ? -d : d);
    return 0;
  }

  // operand := name | text | number | '-' number | '+' number | '?' | NULL
  int Operand_(Operand* out) {
    const Token& t = Peek();
    out->offset = t.offset;
    switch (t.kind) {
      case Tok::STRING:
        out->kind = Operand::LITERAL;
        out->literal = Value::Text(t.text);
        pos_++;
        return 0;
      case Tok::NUMBER:
        out->kind = Operand::LITERAL;
        pos_++;
        return Number(t, false, &out->literal);
      // Sign and digits are separate tokens, so - 5 with a space works like -5. A sign before a
      // name, a marker or another sign is an error.
      case Tok::MINUS:
      case Tok::PLUS: {
        if (Peek(1).kind != Tok::NUMBER) return Error("a number after the sign");
        const Token& number = Peek(1);
        out->kind = Operand::LITERAL;
        pos_ += 2;
        return Number(number, t.kind == Tok::MINUS, &out->literal);
      }
      case Tok::MARKER:
        out->kind = Operand::MARKER;
        // Markers are numbered as they are parsed, which is their order in the text: in UPDATE T
        // SET A = ? WHERE B = ? the marker for A gets the lower number.
        out->marker = st_->markerCount++;
        pos_++;
        return 0;
      case Tok::IDENT:
        // N before an unquoted number (a value "0" is written without quotes even for a
        // national column) is the national text of that number.
        if (IsKeyword(t, "N") && Peek(1).kind == Tok::NUMBER) {
          out->kind = Operand::LITERAL;
          // The text keeps the digits as they were written, so N 007 gives the text 007 and not 7.
          out->literal = Value::Text(Peek(1).text);
          pos_ += 2;
          return 0;
        }
        // Tested before the name case, so a column called NULL cannot be reached by its bare name.
        if (IsKeyword(t, "NULL")) {
          out->kind = Operand::LITERAL;
          out->literal = Value();
          pos_++;
          return 0;
        }
        out->kind = Operand::COLUMN;
        return Name(&out->name, "a column name");
      default:
        return Error("a column name, a value or '?'");
    }
  }

  // condition := and (OR and)*
  int Condition(std::unique_ptr<Cond>* out, int depth) {
    // Only parentheses and NOT raise the depth; a long chain of OR or AND runs in a loop and stays
    // on its level. WHERE starts at 0, so 64 nested levels pass and the 65th fails, which bounds
    // the stack used by the recursion.
    if (depth > kMaxDepth) return Error("conditions nested too deeply");
    std::unique_ptr<Cond> left;
    int rc = AndCondition(&left, depth);
    if (rc) return rc;
    // Without an OR the single child is passed up as it is, so an OR node in the tree has at least
    // two kids.
    if (!IsKeyword(Peek(), "OR")) {
      *out = std::move(left);
      return 0;
    }
    auto node = std::make_unique<Cond>();
    node->kind = Cond::OR;
    node->kids.push_back(std::move(left));
    // A run of ORs fills one node. A = 1 OR B = 2 AND C = 3 OR D = 4 gives an OR with three kids,
    // the middle one an AND node, because AndCondition takes B and C together before control comes
    // back here.
    while (Keyword("OR")) {
      std::unique_ptr<Cond> right;
      rc = AndCondition(&right, depth);
      if (rc) return rc;
      node->kids.push_back(std::move(right));
    }
    *out = std::move(node);
    return 0;
  }

  // AND binds tighter than OR because Condition calls this method for each of its operands. A lone
  // child is passed up and a chain gathered into one node, as in Condition.
  int AndCondition(std::unique_ptr<Cond>* out, int depth) {
    std::unique_ptr<Cond> left;
    int rc = NotCondition(&left, depth);
    if (rc) return rc;
    if (!IsKeyword(Peek(), "AND")) {
      *out = std::move(left);
      return 0;
    }
    auto node = std::make_unique<Cond>();
    node->kind = Cond::AND;
    node->kids.push_back(std::move(left));
    while (Keyword("AND")) {
      std::unique_ptr<Cond> right;
      rc = NotCondition(&right, depth);
      if (rc) return rc;
      node->kids.push_back(std::move(right));
    }
    *out = std::move(node);
    return 0;
  }

  // NOT covers only the next predicate or parenthesis: NOT A = 1 AND B = 2 is an AND whose first
  // kid is the NOT node. The method calls itself for NOT NOT, a recursion that bypasses Condition
  // and therefore needs its own depth check.
  int NotCondition(std::unique_ptr<Cond>* out, int depth) {
    if (depth > kMaxDepth) return Error("conditions nested too deeply");
    if (Keyword("NOT")) {
      auto node = std::make_unique<Cond>();
      node->kind = Cond::NOT;
      std::unique_ptr<Cond> kid;
      int rc = NotCondition(&kid, depth + 1);
      if (rc) return rc;
      node->kids.push_back(std::move(kid));
      *out = std::move(node);
      return 0;
    }
    return Predicate(out, depth);
  }

  int Predicate(std::unique_ptr<Cond>* out, int depth) {
    // A parenthesis opens a nested condition and not a bracketed value, so (A) = 1 fails: the
    // inner predicate finds ')' where it needs a comparison. The group adds no node of its own, as
    // the shape of the tree already keeps it.
    if (Accept(Tok::LPAREN)) {
      int rc = Condition(out, depth + 1);
      if (rc == 0) rc = Expect(Tok::RPAREN, "')' closing the condition");
      return rc;
    }
    auto node = std::make_unique<Cond>();
    int rc = Operand_(&node->left);
    if (rc) return rc;
    // Operand_ reads the name of a function as a dotted column; only the '(' behind it tells the
    // two apart.
    if (node->left.kind == Operand::COLUMN && Peek().kind == Tok::LPAREN)
      return Function(std::move(node), out);
    // This reference stays on its token when pos_ moves, so after NOT LIKE has been read it still
    // names the NOT.
    const Token& op = Peek();
    switch (op.kind) {
      case Tok::EQ: case Tok::NE: case Tok::LT: case Tok::GT: case Tok::LE: case Tok::GE: {
        node->kind = Cond::COMPARE;
        node->op = op.kind == Tok::EQ ? "=" : op.kind == Tok::NE ? "<>" : op.kind == Tok::LT ? "<"
                 : op.kind == Tok::GT ? ">" : op.kind == Tok::LE ? "<=" : ">=";
        pos_++;
        // Either side may be a name or a value, so A = B and 5 < A both parse.
        Operand right;
        rc = Operand_(&right);
        if (rc) return rc;
        node->right.push_back(std::move(right));
        break;
      }
      default: {
        bool negated = false;
        // NOT is consumed only when LIKE or IN follows. In A NOT = 1 it stays in place, and the
        // last error of this block points at it. Unlike a leading NOT, this one sets a flag
        // instead of adding a node.
        if (IsKeyword(op, "NOT") && (IsKeyword(Peek(1), "LIKE") || IsKeyword(Peek(1), "IN"))) {
          negated = true;
          pos_++;
        }
        if (Keyword("LIKE")) {
          node->kind = Cond::LIKE;
          Operand right;
          rc = Operand_(&right);
          if (rc) return rc;
          node->right.push_back(std::move(right));
        } else if (Keyword("IN")) {
          // The entries are literals or markers, collected in right in their order. IN () fails,
          // because ')' is not a value.
          node->kind = Cond::IN;
          rc = Expect(Tok::LPAREN, "'(' after IN");
          while (rc == 0) {
            Operand item;
            rc = ValueOperand(&item);
            if (rc) return rc;
            node->right.push_back(std::move(item));
            if (Accept(Tok::RPAREN)) break;
            rc = Expect(Tok::COMMA, "',' or ')' in the IN list");
          }
          if (rc) return rc;
        } else if (Keyword("IS")) {
          node->kind = Cond::ISNULL;
          if (Keyword("NOT")) negated = true;
          rc = ExpectKeyword("NULL", "NULL after IS");
          if (rc) return rc;
        } else if (IsKeyword(op, "AND") || IsKeyword(op, "OR")) {
          // An operand followed directly by AND or OR has no comparison, as in Status AND 5; this
          // branch names the operand and lists operators that can be used.
          return Fail(SQL_SYNTAX_ERROR,
                      "syntax error: filter operator %s between %s and a value (offset %zu) is not supported: "
                      "use = <> < > <= >= or LIKE",
                      Upper(op.text).c_str(), Shown(node->left.name.empty() ? "a value" : node->left.name.back()).c_str(),
                      op.offset);
        } else {
          return Error("a comparison (= <> < > <= >=), LIKE, IN or IS NULL");
        }
        node->negated = negated;
      }
    }
    *out = std::move(node);
    return 0;
  }

  // SYSTEM.PARMA("name", "value", length); other functions are not offered.
  int Function(std::unique_ptr<Cond> node, std::unique_ptr<Cond>* out) {
    // This refers into node, so it may be used only while node still owns the predicate, that is,
    // before the move to out at the end.
    const std::vector<std::string>& name = node->left.name;
    if (name.size() != 2 || strcasecmp(name[0].c_str(), "SYSTEM") != 0 ||
        strcasecmp(name[1].c_str(), "PARMA") != 0) {
      std::string joined;
      for (const std::string& part : name) joined += (joined.empty() ? "" : ".") + part;
      return Fail(SQL_NOT_SUPPORTED, "function %s at offset %zu is not supported (only SYSTEM.PARMA)",
                  Shown(joined).c_str(), node->left.offset);
    }
    pos_++;  // '('
    node->kind = Cond::PARMA;
    if (Peek().kind != Tok::STRING) return Error("the parameter name (a text) in SYSTEM.PARMA");
    node->parma.name = Peek().text;
    pos_++;
    int rc = Expect(Tok::COMMA, "',' in SYSTEM.PARMA");
    if (rc) return rc;
    if (Peek().kind != Tok::STRING) return Error("the parameter value (a text) in SYSTEM.PARMA");
    node->parma.value = Peek().text;
    pos_++;
    rc = Expect(Tok::COMMA, "',' in SYSTEM.PARMA");
    if (rc) return rc;
    if (Peek().kind != Tok::NUMBER) return Error("the value length (a number) in SYSTEM.PARMA");
    // Base 0 lets strtol read the hexadecimal form that the tokenizer accepts: 0x10 is 16.
    node->parma.length = strtol(Peek().text.c_str(), nullptr, 0);
    pos_++;
    rc = Expect(Tok::RPAREN, "')' closing SYSTEM.PARMA");
    if (rc) return rc;
    *out = std::move(node);
    return 0;
  }

  const std::vector<Token>& t_;
  Statement* st_;
  // Index of the next token to read. It only moves forward, over tokens already matched; no method
  // goes back.
  size_t pos_ = 0;
};

}  // namespace

// The whole text is tokenized first, so a bad character near its end is reported before a grammar
// error near its start. The statement is not reset and its lists are appended to, so pass a fresh
// one: with atGiven still set, for example, the first AT list would be refused.
int Parse(const std::string& text, Statement* statement) {
  std::vector<Token> tokens;
  int rc = Tokenize(text, &tokens);
  if (rc) return rc;
  Parser parser(tokens, statement);
  return parser.Run();
}

}  // namespace hubsql
