// Fault injection of the fault-walk test: a process-wide counter over the failure points a call
// passes (allocations, file operations, SQLite calls, libcurl calls) that can make the k-th
// point fail, or every point from the k-th on. The layer interposes at link level from the test
// executable (fault_inject.cpp), so the product code is built and run as it ships.
#ifndef ORVANE_TESTS_FAULT_INJECT_H
#define ORVANE_TESTS_FAULT_INJECT_H

// The kinds of failure points; a mask of them is armed at a time.
enum FaultKind : unsigned {
  FAULT_ALLOC = 1u,  // operator new (all forms but aligned), malloc, calloc, realloc, strdup
  FAULT_FILE = 2u,   // open, fopen, read, write, fread, fwrite, fflush, fsync, rename, unlink, mkdir
  FAULT_SQL = 4u,    // sqlite3_open_v2, _prepare_v2, _step, _exec, _bind_*
  FAULT_CURL = 8u,   // curl_easy_init, _setopt, _perform, curl_slist_append, curl_url_set
};

// Arms the process: from now on every point of a kind in `kinds` is counted, and the
// `failAt`-th (1-based) fails; with `persistent`, every point from it on fails. `failAt` 0
// only counts. Every thread counts (a request runs partly on the module's own threads) but
// an exempt one. File points made inside a SQLite or libcurl call are not counted (those
// libraries' own I/O is theirs to handle); allocations are. ORVANE_FAULT_BACKTRACE set in
// the environment prints the stack of every failed point on stderr.
void Fault_Arm(unsigned kinds, long failAt, bool persistent);
// Stops counting; the count and the number of failures stay readable.
void Fault_Disarm();
// The calling thread (one serving the test, not the module) is never counted.
void Fault_ExemptThisThread();
// Points passed since the last Fault_Arm.
long Fault_Hits();
// Points made to fail since the last Fault_Arm.
long Fault_Failures();
// Prints on stderr the stack of the last exception thrown on this thread while armed.
void Fault_PrintLastThrow();
// Name of a single kind ("alloc", "file", "sql", "curl").
const char* Fault_KindName(unsigned kind);

#endif
