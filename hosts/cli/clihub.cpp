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

#include "core/kshstatus.h"
#include "hosts/cli/cli.h"
#include "hosts/cli/clixml.h"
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

// Appends the element of one value of a fetched row to xml. Texts are written straight from
// the data area; fixed-width ones without the blanks that pad them to their capacity. KSH_OK;
// KSH_NO_ROOM when memory is short; KSH_BAD_INPUT when a text holds a NUL byte, which no text
// of the module can hold (any other byte goes through, hex-encoded when XML cannot carry it).
int appendColumn(CliReply* xml, const struct sqlvar* var, const std::string& name) {
  const char* value = "";
  size_t length = 0;
  if (!var->sqlnull && var->sqldata) {
    value = var->sqldata;
    length = var->sqllen > 0 ? static_cast<size_t>(var->sqllen) : 0;
  }
  char number[64];
  number[0] = '\0';
  int type = var->sqlnull || !var->sqldata ? static_cast<int>(SQL_TYPE_VARCHAR) : var->sqltype;
  switch (type) {  // a null value is an empty text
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
      break;
  }
  if (number[0]) {
    value = number;
    length = strlen(number);
  }
  if (length > SIZE_MAX / 8 - 2 * name.size()) return KSH_NO_ROOM;
  char* start = xml->room(Cli_ElementRoom(name.size(), length));
  if (!start) return KSH_NO_ROOM;
  char* end = Cli_WriteElement(start, name.data(), name.size(), value, length);
  if (!end) return KSH_BAD_INPUT;
  xml->commit(end);
  return KSH_OK;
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

}  // namespace

CliReply::~CliReply() { free(data_); }

void CliReply::clear() {
  used_ = 0;
  if (data_) data_[0] = '\0';
}

char* CliReply::room(size_t n) {
  // One byte more than asked for stays free for the NUL that ends the text.
  if (capacity_ - used_ <= n) {
    if (n >= SIZE_MAX / 4 - used_) return nullptr;
    size_t want = capacity_ ? 2 * capacity_ : 64 * 1024;
    while (want - used_ <= n) want *= 2;
    char* grown = static_cast<char*>(realloc(data_, want));
    if (!grown) return nullptr;
    data_ = grown;
    capacity_ = want;
  }
  return data_ + used_;
}

void CliReply::commit(char* end) {
  used_ = static_cast<size_t>(end - data_);
  data_[used_] = '\0';
}

bool CliReply::append(const char* piece, size_t length) {
  char* w = room(length);
  if (!w) return false;
  memcpy(w, piece, length);
  commit(w + length);
  return true;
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
    // A refused logon is the command's to report (KUISIT001E): the client library's trace
    // line would say it again, in its own form, between the program's messages.
    QuietProbe quiet(!traceConfigured_);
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
    bool asked;
    {
      QuietProbe quiet(!traceConfigured_);
      asked = openPath(password_.c_str(), &status);
    }
    if (asked) {
      state_ = CONNECTED;
      return state_;
    }
    if (!isLogonRefusal(status)) {
      reportHubError(("connecting to hub \"" + tavName_ + "\"").c_str(), status);
      return state_;
    }
  }
  // The command's own message (KUISIT001E) says that the logon was refused and what to check.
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

int HubSession::run(const char* statement, CliReply* reply) {
  reply->clear();
  // Memory running short anywhere in the statement fails that statement, never the program.
  try {
    int status = runStatement(statement, reply);
    if (status == KSH_NO_ROOM) {
      fprintf(stderr, "orvane-cli: not enough memory for the rows of the statement\n");
      reply->clear();
    }
    return status;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "orvane-cli: not enough memory for the rows of the statement\n");
    reply->clear();
    return KSH_NO_ROOM;
  }
}

int HubSession::runStatement(const char* statement, CliReply* reply) {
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
  std::vector<std::string> names;
  for (int i = 0; i < columns; ++i) names.push_back(elementName(Sql_Var(output, i)));

  // Every row has the same markup around its values: one piece per column and one for the row.
  if (!reply->append("<DATA>", 6)) return KSH_NO_ROOM;
  while ((status = Sql_Fetch(run.cursor, output)) == SQL_OK) {
    if (!reply->append("<ROW>", 5)) return KSH_NO_ROOM;
    for (int i = 0; i < columns; ++i) {
      status = appendColumn(reply, Sql_Var(output, i), names[i]);
      if (status == KSH_BAD_INPUT) {
        fprintf(stderr,
                "orvane-cli: a value of column %s holds a NUL byte, which the listing cannot "
                "show; the statement's rows are not used\n",
                names[i].c_str());
        reply->clear();
      }
      if (status != KSH_OK) return status;
    }
    if (!reply->append("</ROW>", 6)) return KSH_NO_ROOM;
  }
  if (status != SQL_END_OF_DATA) {
    reportHubError("fetching the rows", status);
    return status;
  }
  if (!reply->append("</DATA>", 7)) return KSH_NO_ROOM;
  return SQL_OK;
}
