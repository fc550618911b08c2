// orvane-cli internals: the message resources, the hub session that runs the command's
// statements with the user's logon, and the table printer. The program (climain.cpp) ties
// them together and defines the host operations (Cli_*) the loaded module calls.
#ifndef ORVANE_HOSTS_CLI_CLI_H
#define ORVANE_HOSTS_CLI_CLI_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

// ---- Message resources (climsg.cpp) ----

// The texts of one message resource file: <resource prefix="..."> holding
// <message code="nnnX" [noinsert="..."]>text</message> elements. Read once, then read only.
class CliMessages {
 public:
  // Reads `resourceName` (a plain file name) from the first folder of `folders` that holds it.
  // Returns 0; 5 when no folder holds it; 6 when the file is not a well-formed resource file;
  // 8 when it cannot be read. `error` names the file and the cause.
  int load(const std::vector<std::string>& folders, const std::string& resourceName,
           std::string* error);

  bool loaded() const { return loaded_; }
  const std::string& prefix() const { return prefix_; }
  // Text of `code` with "@1@" replaced by insert; the noinsert text when insert is blank and
  // the message has one. The code itself when there is no such message.
  std::string text(const std::string& code, const std::string& insert = std::string()) const;
  bool has(const std::string& code) const { return entries_.count(code) != 0; }

  // Used by the reader.
  struct Entry {
    std::string text;
    std::string noInsert;
    bool hasNoInsert = false;
  };
  void add(const std::string& code, const Entry& entry) { entries_.emplace(code, entry); }
  void setPrefix(const std::string& prefix) { prefix_ = prefix; }

 private:
  std::map<std::string, Entry> entries_;
  std::string prefix_;
  bool loaded_ = false;
};

// Splits a module message ("006E@S@1@insert") into its code and insert. False when the text
// is no message code.
bool Cli_ParseMessage(const char* message, std::string* code, std::string* insert);

// ---- Hub session (clihub.cpp) ----

// One hub server reached through the location broker, with one path opened with the user's
// logon. Used from one thread.
class HubSession {
 public:
  enum State { NOT_CONNECTED, CONNECTED, REFUSED, UNREACHABLE };

  // traceConfigured: the user set the trace (ORVANE_TRACE); otherwise the expected refusal of
  // the logon tried without password is kept out of the trace.
  HubSession(const std::string& tavName, const std::string& userId, const std::string& password,
             bool passwordGiven, bool traceConfigured);
  ~HubSession();
  HubSession(const HubSession&) = delete;
  HubSession& operator=(const HubSession&) = delete;

  // Looks the hub up and opens the path, once, with the user id and the password of the
  // setting. Without that setting the logon is first tried without a password: a hub that
  // does not validate logons takes it, one that does refuses it, and only then is the password
  // asked for on the terminal and the logon tried again. A refused logon gives REFUSED, a hub
  // that cannot be found or opened UNREACHABLE. Errors go to stderr.
  State connect();
  State state() const { return state_; }

  // Runs one statement and writes its rows as XML into reply:
  // <DATA><ROW><COLUMN>value</COLUMN>...</ROW>...</DATA>. Returns 0, or the hub's status
  // (its message goes to stderr; reply is then empty).
  int run(const char* statement, std::string* reply);

 private:
  bool openPath(const char* password, int* status);

  std::string tavName_;
  std::string userId_;
  std::string password_;
  bool passwordGiven_;
  bool traceConfigured_;
  State state_ = NOT_CONNECTED;
  std::string serverPath_;
  SqlHandle path_{};
};

// Appends value to out with the XML special characters written as references; control
// characters that XML cannot carry and bytes that are not UTF-8 become '?'.
void Cli_AppendEscaped(std::string* out, const char* value, size_t length);

// ---- Output (cliout.cpp) ----

// Prints rowCount rows of `columns` cells (row-major; a null cell prints empty) to out: with
// delim NUL aligned under the titles (two blanks between columns), else separated by delim;
// titles (empty: none) first. Returns 0, or 8 when writing failed.
int Cli_PrintTable(FILE* out, const std::vector<std::string>& titles, const char* const* cells,
                   int columns, int rowCount, char delim);

// Display width of a UTF-8 text (code points).
size_t Cli_TextWidth(const char* text);

#endif
