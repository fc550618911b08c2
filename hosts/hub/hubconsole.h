// Console helpers of orvane-hub: reading a password without echo (or from a pipe), and
// printing query results as an aligned text table. They touch only the process's standard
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

#endif
