// orvane-cli hub session: finds the hub through the location broker, opens a path with the
// user's logon (asking for the password when the hub validates logons), and runs the
// command's statements, turning their rows into the XML reply the module reads.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <new>

#include "core/kshxmltext.h"
#include "hosts/cli/cli.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"

namespace {

// The path text for a hub reached by its socket address (the database of the lookup).
const char kPathFormat[] = "NCS:{SOCKET=%s} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";

bool isLogonRefusal(int status) {
  return status == SQL_LOGON_NO_USERID || status == SQL_LOGON_REFUSED;
}

void reportHubError(const char* what, int status) {
  const char* detail = Sql_GetLastError();
  fprintf(stderr, "orvane-cli: %s failed: %s (status %d)%s%s\n", what, Sql_StatusText(status),
          status, detail && *detail ? ": " : "", detail ? detail : "");
}

// Copies text into a fixed logon field: NUL-padded, not terminated when it fills the field.
void setField(char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// Reads a password from the terminal with echo off. False when there is no terminal.
bool askPassword(const std::string& prompt, std::string* password) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved;
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = write(fd, prompt.data(), prompt.size());
  (void)ignored;
  password->clear();
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') password->push_back(c);
  if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  return true;
}

// While it lives, the hub library's error trace is off (only used when the trace has its
// default settings, which are restored afterwards).
class QuietProbe {
 public:
  explicit QuietProbe(bool on) : on_(on) {
    if (on_) Trace_Configure("error,sqlclient=none");
  }
  ~QuietProbe() {
    if (on_) Trace_Configure("error");
  }
  QuietProbe(const QuietProbe&) = delete;
  QuietProbe& operator=(const QuietProbe&) = delete;

 private:
  bool on_;
};

// The reply under construction: one buffer written through a cursor, grown geometrically and
// never cleared ahead of the writes, so that a row costs a few copies and nothing more.
class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ~ReplyBuffer() { free(data_); }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  // Room for n more bytes at the cursor; throws std::bad_alloc when memory is short.
  char* room(size_t n) {
    if (capacity_ - used_ < n) {
      size_t want = capacity_ ? 2 * capacity_ : 64 * 1024;
      while (want - used_ < n) want *= 2;
      char* grown = static_cast<char*>(realloc(data_, want));
      if (!grown) throw std::bad_alloc();
      data_ = grown;
      capacity_ = want;
    }
    return data_ + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - data_); }
  void append(const char* piece, size_t length) {
    char* w = room(length);
    memcpy(w, piece, length);
    commit(w + length);
  }
  void append(const std::string& piece) { append(piece.data(), piece.size()); }
  void moveTo(std::string* text) const { text->assign(data_ ? data_ : "", used_); }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

// Bytes the written form of a value of n bytes takes at most: "&quot;" for each, or a CDATA
// section (at most 5 * n + 12, see core/kshxmltext.h).
size_t escapedRoom(size_t n) { return 6 * n + 12; }

char* writeValue(char* out, const char* value, size_t length);

// Appends one value of a fetched row, escaped, to xml. Texts are written straight from the
// data area; fixed-width ones without the blanks that pad them to their capacity.
void appendColumn(ReplyBuffer* xml, const struct sqlvar* var) {
  if (var->sqlnull || !var->sqldata) return;
  size_t length = var->sqllen > 0 ? static_cast<size_t>(var->sqllen) : 0;
  char number[64];
  number[0] = '\0';
  switch (var->sqltype) {
    case SQL_TYPE_CHAR:
    case SQL_TYPE_NCHAR:
      while (length > 0 && var->sqldata[length - 1] == ' ') --length;
      break;
    case SQL_TYPE_STRING:
      length = strnlen(var->sqldata, static_cast<size_t>(var->sqlcapacity));
      break;
    case SQL_TYPE_INTEGER: {
      int32_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%d", v);
      xml->append(number, strlen(number));
      return;
    }
    case SQL_TYPE_UINT32: {
      uint32_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%u", v);
      xml->append(number, strlen(number));
      return;
    }
    case SQL_TYPE_SMALLINT: {
      int16_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%d", v);
      xml->append(number, strlen(number));
      return;
    }
    case SQL_TYPE_UINT16: {
      uint16_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%u", v);
      xml->append(number, strlen(number));
      return;
    }
    case SQL_TYPE_DOUBLE:
    case SQL_TYPE_FLOAT: {
      double v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%.17g", v);
      xml->append(number, strlen(number));
      return;
    }
    default:  // VARCHAR, NVARCHAR and anything else: the current length
      break;
  }
  xml->commit(writeValue(xml->room(escapedRoom(length)), var->sqldata, length));
}

// Element name of a column: its name with anything an XML name cannot hold made '_'.
std::string elementName(const struct sqlvar* var) {
  int length = var->sqlnamelen;
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof var->sqlname)) length = sizeof var->sqlname;
  std::string name(var->sqlname, static_cast<size_t>(length));
  for (char& c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) c = '_';
  }
  if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z') ||
                        name[0] == '_'))
    name.insert(0, "_");
  return name;
}

// Length of the UTF-8 sequence starting at p (at most `left` bytes), 0 when it is not valid.
size_t utf8Length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n > left) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp == 0xFFFE || cp == 0xFFFF) return 0;  // not XML characters
  return n;
}

}  // namespace

namespace {

// Bytes that go into a value unchanged: printable ASCII other than the five markup characters.
struct PlainBytes {
  bool plain[256];
  PlainBytes() {
    for (int c = 0; c < 256; ++c)
      plain[c] = c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  }
};
const PlainBytes kPlain;

// Non-zero when one of the eight bytes of word is not plain: a markup character, a control
// character or a byte of a multi-byte sequence (which byte it is, the caller finds out).
inline uint64_t anySpecial(uint64_t word) {
  const uint64_t kLow = 0x0101010101010101ull;
  const uint64_t kHigh = 0x8080808080808080ull;
  auto zeroByte = [&](uint64_t x) { return (x - kLow) & ~x & kHigh; };
  uint64_t high = word & kHigh;                          // 0x80 and above
  uint64_t control = (word - 0x20 * kLow) & ~word & kHigh;  // below 0x20
  uint64_t ampApos = zeroByte((word | kLow) ^ (0x27 * kLow));         // '&' 0x26, '\'' 0x27
  uint64_t angle = zeroByte((word | (0x02 * kLow)) ^ (0x3E * kLow));  // '<' 0x3C, '>' 0x3E
  uint64_t quote = zeroByte(word ^ (0x22 * kLow));                   // '"'
  return high | control | ampApos | angle | quote;
}

// Writes the value at out (room for escapedRoom(length) bytes), control bytes and invalid UTF-8
// as '?', the markup characters as references when `references` is set (else as they are);
// returns its end. `sawMarkup`, when given, tells whether a markup character was met.
char* escapeInto(char* out, const char* value, size_t length, bool references,
                 bool* sawMarkup) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  size_t i = 0;
  while (i < length) {
    // Runs of plain characters go in one piece: most values are nothing else. Eight bytes are
    // checked at a time, the rest of the run one by one.
    size_t run = i;
    for (uint64_t word; run + 8 <= length; run += 8) {
      memcpy(&word, p + run, sizeof word);
      if (anySpecial(word)) break;
    }
    while (run < length && kPlain.plain[p[run]]) ++run;
    if (run > i) {
      memcpy(out, value + i, run - i);
      out += run - i;
      i = run;
      if (i == length) break;
    }
    unsigned char c = p[i];
    const char* reference = nullptr;
    switch (c) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      case '\'': reference = "&apos;"; break;
      case '\t':
      case '\n':
      case '\r': *out++ = static_cast<char>(c); ++i; continue;
      default: break;
    }
    if (reference) {
      if (sawMarkup) *sawMarkup = true;
      if (!references) {
        *out++ = static_cast<char>(c);
        ++i;
        continue;
      }
      size_t n = strlen(reference);
      memcpy(out, reference, n);
      out += n;
      ++i;
      continue;
    }
    size_t n = c < 0x20 ? 0 : utf8Length(p + i, length - i);
    if (n == 0) {
      *out++ = '?';
      ++i;
      continue;
    }
    memcpy(out, value + i, n);
    out += n;
    i += n;
  }
  return out;
}

// Writes a value so that the module's XML model reads it back unchanged: escaped, or, when a
// blank run would stand alone between references, as a CDATA section (core/kshxmltext.h).
char* writeValue(char* out, const char* value, size_t length) {
  bool sawMarkup = false;
  char* end = escapeInto(out, value, length, true, &sawMarkup);
  if (!sawMarkup || !KSH_BlanksNextToReferences(value, length)) return end;
  std::string raw(length, '\0');  // the cleaned text is never longer than the value
  char* rawEnd = escapeInto(&raw[0], value, length, false, nullptr);
  return KSH_WriteCDataForm(out, raw.data(), static_cast<size_t>(rawEnd - raw.data()));
}

}  // namespace

void Cli_AppendEscaped(std::string* out, const char* value, size_t length) {
  size_t old = out->size();
  out->resize(old + escapedRoom(length));
  char* end = writeValue(&(*out)[0] + old, value, length);
  out->resize(static_cast<size_t>(end - out->data()));
}

HubSession::HubSession(const std::string& tavName, const std::string& userId,
                       const std::string& password, bool passwordGiven, bool traceConfigured)
    : tavName_(tavName),
      userId_(userId),
      password_(password),
      passwordGiven_(passwordGiven),
      traceConfigured_(traceConfigured) {}

HubSession::~HubSession() {
  if (Sql_HandleValid(path_)) Sql_DestroyPath(path_);
  // The password is not kept in memory longer than the session.
  if (!password_.empty()) memset(&password_[0], 0, password_.size());
}

bool HubSession::openPath(const char* password, int* status) {
  Sql_Logon logon;
  setField(logon.userId, sizeof logon.userId, userId_);
  setField(logon.password, sizeof logon.password, password ? password : "");
  char host[256] = "";
  Base_Info(BASE_INFO_SYSTEM_NAME, host, sizeof host);
  setField(logon.clientHost, sizeof logon.clientHost, host);
  *status = Sql_CreatePath(serverPath_.c_str(), &logon, &path_);
  memset(logon.password, 0, sizeof logon.password);
  return *status == SQL_OK;
}

HubSession::State HubSession::connect() {
  if (state_ != NOT_CONNECTED) return state_;
  state_ = UNREACHABLE;

  const char* serverName = nullptr;
  const char* address = nullptr;
  int count = 1;
  SqlHandle lookup{};
  int status = Sql_LbLookup(0x40000000, tavName_.c_str(), nullptr, nullptr, nullptr, nullptr,
                            &serverName, &address, &count, &lookup);
  if (status != SQL_OK) {
    reportHubError(("looking up hub \"" + tavName_ + "\" in the location broker").c_str(), status);
    return state_;
  }
  if (count <= 0 || !address) {
    fprintf(stderr,
            "orvane-cli: hub \"%s\" is not in the location broker file (ORVANE_BROKER); "
            "name one of its hubs with --hub\n",
            tavName_.c_str());
    Sql_DestroyLbLookup(lookup);
    return state_;
  }
  std::vector<char> path(sizeof kPathFormat + strlen(address) + 1);
  snprintf(path.data(), path.size(), kPathFormat, address);
  serverPath_ = path.data();
  Sql_DestroyLbLookup(lookup);

  if (userId_.size() > sizeof(Sql_Logon::userId)) {
    fprintf(stderr, "orvane-cli: the user id \"%s\" is longer than %zu characters\n",
            userId_.c_str(), sizeof(Sql_Logon::userId));
    state_ = REFUSED;
    return state_;
  }

  if (passwordGiven_ && password_.size() > sizeof(Sql_Logon::password)) {
    fprintf(stderr, "orvane-cli: passwords longer than %zu characters cannot be used\n",
            sizeof(Sql_Logon::password));
    state_ = REFUSED;
    return state_;
  }

  // Without a given password, try the logon without one: a hub that does not validate logons
  // takes it; one that does refuses it, and only then is the user asked.
  bool opened;
  {
    // The refusal of a logon without password is expected: keep it out of the default trace.
    QuietProbe quiet(!passwordGiven_ && !traceConfigured_);
    opened = openPath(passwordGiven_ ? password_.c_str() : "", &status);
  }
  if (opened) {
    state_ = CONNECTED;
    return state_;
  }
  if (!isLogonRefusal(status)) {
    reportHubError(("connecting to hub \"" + tavName_ + "\"").c_str(), status);
    return state_;
  }
  if (!passwordGiven_) {
    std::string prompt = "Password for " + userId_ + " on hub " + tavName_ + ": ";
    if (!askPassword(prompt, &password_)) {
      fprintf(stderr,
              "orvane-cli: hub \"%s\" validates logons and there is no terminal to ask the "
              "password; set ORVANE_PASSWORD\n",
              tavName_.c_str());
      state_ = REFUSED;
      return state_;
    }
    if (password_.size() > sizeof(Sql_Logon::password)) {
      fprintf(stderr, "orvane-cli: passwords longer than %zu characters cannot be used\n",
              sizeof(Sql_Logon::password));
      state_ = REFUSED;
      return state_;
    }
    if (openPath(password_.c_str(), &status)) {
      state_ = CONNECTED;
      return state_;
    }
    if (!isLogonRefusal(status)) {
      reportHubError(("connecting to hub \"" + tavName_ + "\"").c_str(), status);
      return state_;
    }
  }
  fprintf(stderr, "orvane-cli: hub \"%s\" refused the logon of user \"%s\"\n", tavName_.c_str(),
          userId_.c_str());
  state_ = REFUSED;
  return state_;
}

namespace {

// Owns the statement and request of one run; releases them in order.
class StatementRun {
 public:
  ~StatementRun() {
    if (open) Sql_CloseRequest(request);
    if (Sql_HandleValid(request)) Sql_DropRequest(request);
    if (Sql_HandleValid(statement)) Sql_FreeStatement(statement);
  }
  SqlHandle statement{};
  SqlHandle request{};
  SqlHandle cursor{};
  bool open = false;
};

}  // namespace

int HubSession::run(const char* statement, std::string* reply) {
  reply->clear();
  if (connect() != CONNECTED) {
    if (state_ == REFUSED) fprintf(stderr, "orvane-cli: not logged on to hub \"%s\"\n", tavName_.c_str());
    return state_ == REFUSED ? SQL_LOGON_REFUSED : SQL_COMM_CANNOT_OPEN;
  }
  StatementRun run;
  int status = Sql_PrepareStatement(path_, statement, &run.statement);
  if (status != SQL_OK) {
    reportHubError("preparing the statement", status);
    return status;
  }
  status = Sql_CreateRequest(path_, &run.request, 0, 0, nullptr, 0, 1, run.statement, &run.cursor, 0);
  if (status != SQL_OK) {
    reportHubError("creating the request", status);
    return status;
  }
  sqlda* output = nullptr;
  status = Sql_GetOutputSQLDA(run.cursor, &output);
  if (status == SQL_OK) status = Sql_OpenRequest(run.request, nullptr);
  if (status != SQL_OK) {
    reportHubError("running the statement", status);
    return status;
  }
  run.open = true;

  int columns = output ? output->sqld : 0;
  std::vector<std::string> opening, closing;
  for (int i = 0; i < columns; ++i) {
    std::string name = elementName(Sql_Var(output, i));
    opening.push_back("<" + name + ">");
    closing.push_back("</" + name + ">");
  }

  // Every row has the same markup around its values: one piece per column and one for the row.
  ReplyBuffer out;
  out.append("<DATA>", 6);
  while ((status = Sql_Fetch(run.cursor, output)) == SQL_OK) {
    out.append("<ROW>", 5);
    for (int i = 0; i < columns; ++i) {
      out.append(opening[i]);
      appendColumn(&out, Sql_Var(output, i));
      out.append(closing[i]);
    }
    out.append("</ROW>", 6);
  }
  if (status != SQL_END_OF_DATA) {
    reportHubError("fetching the rows", status);
    return status;
  }
  out.append("</DATA>", 7);
  out.moveTo(reply);
  return SQL_OK;
}
