// Console helpers of orvane-hub: password entry with the terminal's echo switched off, and
// the aligned result table of `orvane-hub sql`, written as its rows come.
#include "hosts/hub/hubconsole.h"

#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Restores the terminal settings it saved, also when the reading fails half way.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// Reads one line from `in` into `line` without its CR/LF. False at end of input before any
// character of a line.
bool readLine(FILE* in, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// Characters of a UTF-8 text (continuation bytes are not counted).
size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

// Writes `line` without its trailing blanks, then a newline.
void putLine(FILE* out, std::string* line) {
  size_t end = line->find_last_not_of(' ');
  line->resize(end == std::string::npos ? 0 : end + 1);
  fprintf(out, "%s\n", line->c_str());
}

}  // namespace

void HubConsole_Wipe(std::string* text) {
  // A volatile write keeps the compiler from dropping the stores of a dying buffer.
  volatile char* p = text->empty() ? nullptr : &(*text)[0];
  for (size_t i = 0; i < text->size(); ++i) p[i] = '\0';
  text->clear();
}

int HubConsole_ReadPassword(const char* userId, std::string* password, std::string* error) {
  password->clear();
  if (!isatty(STDIN_FILENO)) {
    if (!readLine(stdin, password)) {
      *error = "no password on standard input (give it as one line)";
      return 5;
    }
    if (password->empty()) {
      *error = "the password is empty";
      return 6;
    }
    return 0;
  }

  std::string again;
  {
    EchoOff quiet(STDIN_FILENO);
    if (!quiet.active()) {
      *error = std::string("cannot switch off the terminal echo: ") + strerror(errno);
      return 8;
    }
    fprintf(stderr, "Password for %s: ", userId);
    fflush(stderr);
    bool gotFirst = readLine(stdin, password);
    bool gotSecond = false;
    if (gotFirst) {
      fprintf(stderr, "Repeat the password: ");
      fflush(stderr);
      gotSecond = readLine(stdin, &again);
    }
    if (!gotFirst || !gotSecond) {
      HubConsole_Wipe(password);
      HubConsole_Wipe(&again);
      *error = "input ended before the password was given";
      return 5;
    }
  }
  int status = 0;
  if (password->empty()) {
    *error = "the password is empty";
    status = 6;
  } else if (*password != again) {
    *error = "the two passwords differ";
    status = 6;
  }
  HubConsole_Wipe(&again);
  if (status != 0) HubConsole_Wipe(password);
  return status;
}

void HubConsole_PrintTable(FILE* out, const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows) {
  HubConsole_TableWriter writer(out, columns);
  for (const auto& row : rows) writer.Row(row);
  writer.Finish();
}

HubConsole_TableWriter::HubConsole_TableWriter(FILE* out, std::vector<std::string> columns)
    : out_(out), columns_(std::move(columns)), widths_(columns_.size()) {
  for (size_t c = 0; c < columns_.size(); ++c) widths_[c] = displayWidth(columns_[c]);
}

HubConsole_TableWriter::~HubConsole_TableWriter() { Finish(); }

void HubConsole_TableWriter::Row(const std::vector<std::string>& row) {
  ++count_;
  if (started_) {
    WriteCells(row);
    return;
  }
  for (size_t c = 0; c < columns_.size() && c < row.size(); ++c) {
    widths_[c] = std::max(widths_[c], displayWidth(row[c]));
  }
  held_.push_back(row);
  if (held_.size() >= kHeldRows) WriteHeld();
}

void HubConsole_TableWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!started_) WriteHeld();
  fprintf(out_, "(%zu %s)\n", count_, count_ == 1 ? "row" : "rows");
  fflush(out_);
}

// Writes the header, its rule and the held rows; rows after them are written as they come.
void HubConsole_TableWriter::WriteHeld() {
  started_ = true;
  WriteCells(columns_);
  std::string rule;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (c > 0) rule += "  ";
    rule.append(widths_[c], '-');
  }
  putLine(out_, &rule);
  for (const auto& row : held_) WriteCells(row);
  held_.clear();
  held_.shrink_to_fit();
}

void HubConsole_TableWriter::WriteCells(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t c = 0; c < columns_.size(); ++c) {
    const std::string empty;
    const std::string& cell = c < cells.size() ? cells[c] : empty;
    if (c > 0) line += "  ";
    line += cell;
    size_t width = displayWidth(cell);
    if (width < widths_[c]) line.append(widths_[c] - width, ' ');
  }
  putLine(out_, &line);
}
