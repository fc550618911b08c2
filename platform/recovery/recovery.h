// Recovery frames: a guarded region whose faults (C++ exceptions such as std::bad_alloc)
// return to the frame instead of ending the process. The guarded function checks the frame,
// traces its "Abend detected" message and fails with 8.
#ifndef ORVANE_PLATFORM_RECOVERY_H
#define ORVANE_PLATFORM_RECOVERY_H

#include <stdio.h>

#include <exception>
#include <new>

struct Recovery_Frame {
  const char* where;    // name of the guarded function, for the fault text
  bool faulted;         // set when a fault returned to the frame
  char fault[256];      // what the fault was
};

// Opens a frame for `where`. Returns 0.
int Recovery_Push(Recovery_Frame* frame, const char* where);

// Closes a frame. Returns 0.
int Recovery_Drop(Recovery_Frame* frame);

// Runs `body` (returning an int status) inside the frame. A fault thrown out of the body is
// caught here: the frame records it and the result is 8. Otherwise the body's status.
template <typename Body>
int Recovery_Run(Recovery_Frame* frame, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    frame->faulted = true;
    snprintf(frame->fault, sizeof frame->fault, "out of memory in %s",
             frame->where ? frame->where : "?");
  } catch (const std::exception& e) {
    frame->faulted = true;
    snprintf(frame->fault, sizeof frame->fault, "%s in %s", e.what(),
             frame->where ? frame->where : "?");
  } catch (...) {
    frame->faulted = true;
    snprintf(frame->fault, sizeof frame->fault, "unknown fault in %s",
             frame->where ? frame->where : "?");
  }
  return 8;
}

#endif
