// kshstatus: the names of the module's status codes (0 success everywhere) and of the listing
// command's return codes, so that no unit returns or tests a bare number. The SQL layer's own
// statuses (514 end of rows, 1009 cancelled, 150 to 199 communication failures) are named here
// too because the gateway passes them up unchanged.
#ifndef ORVANE_CORE_KSHSTATUS_H
#define ORVANE_CORE_KSHSTATUS_H

// Statuses of the module's functions.
enum : int {
  KSH_OK = 0,
  KSH_NO_ELEMENT = 2,    // no memory for a list element
  KSH_STALE_HANDLE = 2,  // a stale SQL library handle (same number, other layer)
  KSH_NOT_FOUND = 5,     // not found, nothing more, end
  KSH_BAD_INPUT = 6,     // bad or missing input, parse error
  KSH_NO_ROOM = 7,       // no memory or no room; a statement cannot be built
  KSH_FAULT = 8,         // a fault caught by a recovery frame, or a read/write error
  KSH_NOT_NLS = 107,     // the hub is not national-language capable
  KSH_END_OF_ROWS = 514,
  KSH_CANCELLED = 1009,
  KSH_COMM_FIRST = 150,  // communication failures: the hub drops its connection
  KSH_COMM_LAST = 199
};

// Outcomes of the wait routines (kshwait) besides 0 and the thread library's own errors.
enum : int {
  KSH_WAIT_TIMED_OUT = 110,  // the deadline passed before a post
  KSH_WAIT_NO_CODE = 22      // no event, or a failing wait that reported no error code
};

inline bool KSH_IsCommFailure(int status) {
  return status >= KSH_COMM_FIRST && status <= KSH_COMM_LAST;
}

// Statuses of the hub that a request earns by what it asks: the hub refused the logon, the
// user may only read, or the statement is wrong for the hub (syntax, an unknown table or column,
// something not offered, a value that does not fit, a broken key rule).
enum : int {
  KSH_SQL_LOGON_NO_USERID = 1005,
  KSH_SQL_LOGON_READ_ONLY = 1010,
  KSH_SQL_LOGON_REFUSED = 1021,
  KSH_SQL_SYNTAX_ERROR = 1103,
  KSH_SQL_UNKNOWN_TABLE = 1104,
  KSH_SQL_UNKNOWN_COLUMN = 1105,
  KSH_SQL_NOT_SUPPORTED = 1106,
  KSH_SQL_BAD_VALUE = 1107,
  KSH_SQL_CONSTRAINT = 1108
};

// True when a request failed with `status` because of what it asked: its fault is the
// client's (SOAP-ENV:Client, with the hub's message as its detail), not the gateway's.
inline bool KSH_IsRequestFault(int status) {
  switch (status) {
    case KSH_SQL_LOGON_NO_USERID:
    case KSH_SQL_LOGON_READ_ONLY:
    case KSH_SQL_LOGON_REFUSED:
    case KSH_SQL_SYNTAX_ERROR:
    case KSH_SQL_UNKNOWN_TABLE:
    case KSH_SQL_UNKNOWN_COLUMN:
    case KSH_SQL_NOT_SUPPORTED:
    case KSH_SQL_BAD_VALUE:
    case KSH_SQL_CONSTRAINT:
      return true;
    default:
      return false;
  }
}

// Return codes of the listing command (each goes with its message code).
enum : int {
  LISTSIT_OK = 0,
  LISTSIT_CONFLICT = 1,        // 002E: options that exclude each other
  LISTSIT_NOT_AUTHORISED = 2,  // 001E: the user may not list
  LISTSIT_QUERY_FAILED = 4,    // 004E: a statement failed or its reply was unreadable
  LISTSIT_FAULT = 8,           // the host could not write the rows, or a fault
  LISTSIT_NOT_FOUND = 9        // 003E, 005E, 006E: unknown type or system, nothing found
};

#endif  // ORVANE_CORE_KSHSTATUS_H
