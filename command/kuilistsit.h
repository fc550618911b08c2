// kuilistsit: the `listsit` command. The host calls `listsit` once per step of a short
// conversation; each call hands back the next hub SQL statement or a message code, and the
// last one hands the result rows to the host for printing. Reply parsing (`getTAVName`,
// `processResp`) lives here too; agent type names come from kuiaff.
#ifndef ORVANE_COMMAND_KUILISTSIT_H
#define ORVANE_COMMAND_KUILISTSIT_H

#define KUILISTSIT_EXPORT __attribute__((visibility("default")))

// Size of the host's statement buffer (*sqlText): the host provides at least this many bytes.
// The longest statement (a node lookup with a 63-character server name whose every character
// is a doubled quote) takes under 256; message inserts longer than the room left are cut.
enum : int { LISTSIT_SQL_TEXT_SIZE = 1024 };

// Name of the host's message resource file handed to Cli_DisplayMessage and
// Cli_OutputResourceData.
#define LISTSIT_RESOURCE_FILE "kuisitUsg.xml"

extern "C" {

// One step of the command. State is module-wide: one listing at a time, calls from one thread.
//
//   argc, argv     the command arguments; every position from 0 is scanned (the host may put the
//                  command name at 0). They must stay valid for the whole command: the -t value
//                  is kept by pointer.
//   sqlText        the host's buffer (LISTSIT_SQL_TEXT_SIZE bytes at least). Receives the next
//                  statement or a message code; set to null when the rows have been output.
//   reply          XML reply to the previous statement (not read on the first call; may be null):
//                  <DATA><ROW><COLUMN>value</COLUMN>...</ROW>...</DATA>, a value written so
//                  that the XML model reads it back byte for byte, or hex-encoded (kuireply.h).
//   queryStatus    the host's status for that statement; non-zero means it failed (or the host
//                  could not hold its rows): any listing then ends with "004E@S" and code 4.
//   continuation   zero on the first call of a command (which starts it afresh, whatever an
//                  earlier command left), non-zero on the calls that carry a reply.
//   doneFlag       receives 'Y' when the command is finished: the buffer holds a message code
//                  ("nnnE@S", optionally "@1@" and one insert), or the rows have been output.
//   queryFlag      receives 'Y' when the buffer holds a statement to run. doneFlag takes
//                  precedence: a call may set both (the authorisation check replaces a
//                  statement by a message), and then the command is finished.
//
// The module only ever stores 'Y' in the flags; the host clears them between calls.
// Returns 0; 1 conflicting -m option; 2 user not authorised; 4 a statement failed (004E);
// 8 memory ran out in the module, or another fault (004E); 9 unknown type, node lookup failed,
// refused -m name, or nothing found (003E, 005E, 006E).
KUILISTSIT_EXPORT int listsit(int argc, char** argv, char** sqlText, const char* reply,
                              int queryStatus, const int* continuation, char* doneFlag,
                              char* queryFlag);

// The arguments the first call of a command does not use, which the command ignores silently,
// for the host to warn about: an argument that is neither an option (-n, -d, -t, -m and their
// long forms, without regard to case) nor the value after -d, -t or -m; an option that takes
// a value and stands last; a -d whose value is empty (the columns stay aligned); a -d that a
// later -d overrides; a -t after the first -t (only the first counts). `note` (may be null)
// gets each one's position in argv, in order, with a short reason such as "not an option of
// listsit". Returns how many there are. Reads nothing but its arguments.
typedef void (*ListsitIgnoredFn)(int position, const char* reason, void* context);
KUILISTSIT_EXPORT int listsitIgnored(int argc, char** argv, ListsitIgnoredFn note, void* context);

// Reads a node-status reply (rows of NODE, THRUNODE, NODETYPE, AFFINITIES) and follows the
// managed system one step towards its monitoring server: the server to address becomes
// THRUNODE; an empty NODETYPE ends the chain; the affinity of the first node looked up is kept.
// Returns 0 when the node was found, 1 when its row has none of the four columns (or a server
// name longer than 63 characters), 5 when the reply has no ROW or cannot be parsed (or holds a
// value in an unreadable form), 7 when memory ran out, 8 on another fault.
KUILISTSIT_EXPORT int getTAVName(const char* reply);

// Turns a situation reply into the result table handed to the host: without -m, the rows of
// AFFINITIES and SITNAME (agent type name, situation name); with -m, first the distributed
// situations (names beginning with "_Z" skipped), then their status texts. Returns 0, or 8
// when memory ran out (the table is then left empty). An unparsable reply is no failure: it
// leaves the table as it was (no rows, or no status texts).
KUILISTSIT_EXPORT int processResp(const char* reply);

// Host operations. The host program defines and exports them; kuihost.cpp carries weak
// defaults (authorisation refused, nothing printed) so that programs without a host link.

// Non-zero when the user may list situations.
KUILISTSIT_EXPORT int Cli_GetUserAuthorization(void);

// Text of message `code` from `resourceFile`, as a new[] array the caller releases with
// delete[]; null when there is no text. The module passes (code, 0, file, null, 0, 1):
// no options, no inserts, and 1 asking for the text to be returned rather than shown.
KUILISTSIT_EXPORT char* Cli_DisplayMessage(const char* code, int options, const char* resourceFile,
                                           const char* const* inserts, int insertCount,
                                           int returnText);

// Prints a result table: `*titles` holds `columns` title message codes, `*cells` rowCount rows
// of `columns` texts, row-major (a cell may be null when memory ran short: print it empty).
// hdr 0 leaves the titles out; a non-NUL delim separates the columns instead of aligning them.
// `format` is 1. The host must not keep the titles or cells: the module releases them after
// the call. The result is not used.
KUILISTSIT_EXPORT int Cli_OutputResourceData(char*** titles, int columns, int hdr, char delim,
                                             const char* resourceFile, char*** cells, int format,
                                             int rowCount);

}  // extern "C"

#endif
