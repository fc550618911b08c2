// orvane-cli internals: the message resources, the hub session that runs the command's
// statements with the user's logon, and the table printer. The program (climain.cpp) ties
// them together and defines the host operations (Cli_*) the loaded module calls.
#ifndef ORVANE_HOSTS_CLI_CLI_H
#define ORVANE_HOSTS_CLI_CLI_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "core/kshstatus.h"
#include "platform/sql/sql.h"

// ---- Message resources (climsg.cpp) ----

// The texts of one message resource file: <resource prefix="..."> holding
// <message code="nnnX" [noinsert="..."] [maxinsert="N" longinsert="..."]>text</message>
// elements. Read once, then read only.
class CliMessages {
 public:
  // Reads `resourceName` (a plain file name) from the first folder of `folders` that holds it.
  // Returns 0; KSH_NOT_FOUND when no folder holds it; KSH_BAD_INPUT when the file is not a
  // well-formed resource file; KSH_FAULT when it cannot be read; KSH_NO_ROOM when memory ran
  // out. `error` names the file and the cause.
  int load(const std::vector<std::string>& folders, const std::string& resourceName,
           std::string* error);

  bool loaded() const { return loaded_; }
  const std::string& prefix() const { return prefix_; }
  // Text of `code` with "@1@" replaced by insert: the noinsert text when insert is blank and
  // the message has one; the longinsert text when insert is longer than the message's
  // maxinsert bytes; else its text. The code itself when there is no such message.
  std::string text(const std::string& code, const std::string& insert = std::string()) const;
  bool has(const std::string& code) const { return entries_.count(code) != 0; }

  // Used by the reader.
  struct Entry {
    std::string text;
    std::string noInsert;
    bool hasNoInsert = false;
    std::string longInsert;  // shown for an insert longer than maxInsert bytes
    size_t maxInsert = 0;
    bool hasLongInsert = false;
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

// The XML reply of one statement: one buffer written through a cursor and grown
// geometrically, so that a row costs a few copies. Never throws: a failed growth is reported.
class CliReply {
 public:
  CliReply() = default;
  ~CliReply();
  CliReply(const CliReply&) = delete;
  CliReply& operator=(const CliReply&) = delete;

  // The text so far, NUL-terminated ("" before anything was written).
  const char* text() const { return data_ ? data_ : ""; }
  size_t size() const { return used_; }
  void clear();
  // Room for n more bytes at the cursor; null when memory is short. commit moves the cursor
  // to `end` (within that room) and ends the text there.
  char* room(size_t n);
  void commit(char* end);
  // False when memory is short (nothing appended).
  bool append(const char* piece, size_t length);

 private:
  char* data_ = nullptr;  // malloc'd; capacity_ bytes
  size_t capacity_ = 0;
  size_t used_ = 0;
};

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
  // <DATA><ROW><COLUMN>value</COLUMN>...</ROW>...</DATA>, every value in a form the module
  // reads back byte for byte (clixml.h). Returns 0, or a status with its message on stderr
  // (reply is then empty): the hub's status; KSH_NO_ROOM when memory ran out; KSH_BAD_INPUT
  // when a value holds a NUL byte.
  int run(const char* statement, CliReply* reply);

 private:
  bool openPath(const char* password, int* status);
  int runStatement(const char* statement, CliReply* reply);

  std::string tavName_;
  std::string userId_;
  std::string password_;
  bool passwordGiven_;
  bool traceConfigured_;
  State state_ = NOT_CONNECTED;
  std::string serverPath_;
  SqlHandle path_{};
};

// ---- Output (cliout.cpp) ----

// Prints rowCount rows of `columns` cells (row-major; a null cell prints empty) to out: with
// an empty separator aligned under the titles (two blanks between columns, padded by display
// width: wcwidth in a UTF-8 locale, 0 for combining marks, 2 for wide characters, 1 for a
// byte that is not UTF-8 or a character without a width; one per character when the system
// has no UTF-8 locale), else separated by it; titles (empty: none) first. Returns 0, or KSH_FAULT when
// writing failed, KSH_NO_ROOM when memory ran out. Not safe from several threads at once.
int Cli_PrintTable(FILE* out, const std::vector<std::string>& titles, const char* const* cells,
                   int columns, int rowCount, const std::string& separator);

#endif
