// Console helpers of orvane-hub: reading a password without echo (or from a pipe), and
// printing query results as an aligned text table, also while the rows come. They touch only the process's standard
// streams and terminal; nothing here knows about hub databases.
#ifndef ORVANE_HOSTS_HUB_HUBCONSOLE_H
#define ORVANE_HOSTS_HUB_HUBCONSOLE_H

#include <stdio.h>

#include <string>
#include <vector>

// Reads a password for `userId`. When standard input is a terminal the password is asked
// twice with echo off and both answers must agree; otherwise one line is read from standard
// input (a trailing CR/LF removed). Returns 0 with `password` set, 5 when input ends before a
// line, 6 when the two answers differ or the password is empty, 8 when the terminal cannot
// be switched. `error` gets a message naming the cause. Not thread safe (terminal state).
int HubConsole_ReadPassword(const char* userId, std::string* password, std::string* error);

// Overwrites the characters of `text` before it is released, so a password does not linger
// in freed memory.
void HubConsole_Wipe(std::string* text);

// Writes `rows` under a header of `columns` to `out`: each column as wide as its widest
// value (counted in UTF-8 characters), two blanks between columns, a rule of '-' under the
// header, trailing blanks dropped, and a last line "(N rows)".
void HubConsole_PrintTable(FILE* out, const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows);

// The same table written as its rows come, so that a large result is never held whole: the
// first rows (up to kHeldRows) are held to find the column widths, as HubConsole_PrintTable
// does; later rows are written at once in those widths (a wider value widens its own line
// only). Finish writes what is held and the "(N rows)" line; it runs at destruction when not
// called.
class HubConsole_TableWriter {
 public:
  static const size_t kHeldRows = 200;
  HubConsole_TableWriter(FILE* out, std::vector<std::string> columns);
  ~HubConsole_TableWriter();
  HubConsole_TableWriter(const HubConsole_TableWriter&) = delete;
  HubConsole_TableWriter& operator=(const HubConsole_TableWriter&) = delete;
  void Row(const std::vector<std::string>& row);
  void Finish();

 private:
  void WriteHeld();
  void WriteCells(const std::vector<std::string>& cells);

  FILE* out_;
  std::vector<std::string> columns_;
  std::vector<size_t> widths_;
  std::vector<std::vector<std::string>> held_;
  bool started_ = false;  // header written: rows go out at once
  bool finished_ = false;
  size_t count_ = 0;
};

#endif
