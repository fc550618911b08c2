// orvane-cli hub session: finds the hub through the location broker, opens a path with the
// user's logon (asking for the password when the hub validates logons), and runs the
// command's statements, turning their rows into the XML reply the module reads.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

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

// Appends one value of a fetched row, escaped, to xml. Texts are written straight from the
// data area; fixed-width ones without the blanks that pad them to their capacity.
void appendColumn(std::string* xml, const struct sqlvar* var) {
  if (var->sqlnull || !var->sqldata) return;
  size_t length = var->sqllen > 0 ? static_cast<size_t>(var->sqllen) : 0;
  char number[64];
  number[0] = '\0';
  switch (var->sqltype) {
    case SQL_TYPE_CHAR:
    case SQL_TYPE_NCHAR:
      while (length > 0 && var->sqldata[length - 1] == ' ') --length;
      Cli_AppendEscaped(xml, var->sqldata, length);
      return;
    case SQL_TYPE_STRING:
      Cli_AppendEscaped(xml, var->sqldata,
                        strnlen(var->sqldata, static_cast<size_t>(var->sqlcapacity)));
      return;
    case SQL_TYPE_INTEGER: {
      int32_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%d", v);
      break;
    }
    case SQL_TYPE_UINT32: {
      uint32_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%u", v);
      break;
    }
    case SQL_TYPE_SMALLINT: {
      int16_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%d", v);
      break;
    }
    case SQL_TYPE_UINT16: {
      uint16_t v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%u", v);
      break;
    }
    case SQL_TYPE_DOUBLE:
    case SQL_TYPE_FLOAT: {
      double v;
      memcpy(&v, var->sqldata, sizeof v);
      snprintf(number, sizeof number, "%.17g", v);
      break;
    }
    default:  // VARCHAR, NVARCHAR and anything else: the current length
      Cli_AppendEscaped(xml, var->sqldata, length);
      return;
  }
  xml->append(number);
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

void Cli_AppendEscaped(std::string* out, const char* value, size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  size_t i = 0;
  while (i < length) {
    // Runs of plain characters go in one piece: most values are nothing else.
    size_t run = i;
    while (run < length && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '&' && p[run] != '<' &&
           p[run] != '>' && p[run] != '"' && p[run] != '\'')
      ++run;
    if (run > i) {
      out->append(value + i, run - i);
      i = run;
      if (i == length) break;
    }
    unsigned char c = p[i];
    switch (c) {
      case '&': *out += "&amp;"; ++i; continue;
      case '<': *out += "&lt;"; ++i; continue;
      case '>': *out += "&gt;"; ++i; continue;
      case '"': *out += "&quot;"; ++i; continue;
      case '\'': *out += "&apos;"; ++i; continue;
      case '\t':
      case '\n':
      case '\r': *out += static_cast<char>(c); ++i; continue;
      default: break;
    }
    size_t n = c < 0x20 ? 0 : utf8Length(p + i, length - i);
    if (n == 0) {
      *out += '?';
      ++i;
      continue;
    }
    out->append(value + i, n);
    i += n;
  }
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

  std::string xml = "<DATA>";
  while ((status = Sql_Fetch(run.cursor, output)) == SQL_OK) {
    xml += "<ROW>";
    for (int i = 0; i < columns; ++i) {
      xml += opening[i];
      appendColumn(&xml, Sql_Var(output, i));
      xml += closing[i];
    }
    xml += "</ROW>";
  }
  if (status != SQL_END_OF_DATA) {
    reportHubError("fetching the rows", status);
    return status;
  }
  xml += "</DATA>";
  reply->swap(xml);
  return SQL_OK;
}
