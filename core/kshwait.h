// kshwait: WaitEvent, the record behind the gateway's waits (today the start anchor's stop
// signal; the request engine's completions and timer are to use it too), with its post
// routines and the four wait routines. A post hands one value to one waiter; a wait consumes it.
#ifndef ORVANE_CORE_KSHWAIT_H
#define ORVANE_CORE_KSHWAIT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

// Embedded in records whose layout is fixed (the start anchor), so it stays a plain struct.
struct WaitEvent {
  pthread_cond_t cond;    // signalled when `posted` is set
  pthread_mutex_t mutex;  // protects value and posted
  uint32_t value;         // the value handed to the waiter
  uint32_t posted;        // non-zero once posted and not yet consumed
};

// Clears value and posted and initialises the condition and the mutex. Deadlines of the
// timed waits are on the wall clock (CLOCK_REALTIME). Returns 0 or the thread library's error.
int WaitEvent_Initialize(WaitEvent* event);

// Destroys the condition and the mutex; nobody may wait on the event any more. Returns 0 or
// the thread library's error.
int WaitEvent_Destroy(WaitEvent* event);

// Posts `value`: under the mutex, sets value and posted and signals the condition. 0 or the
// thread library's error.
int WaitEvent_Post(WaitEvent* event, unsigned value);

// The same for a caller that already holds event->mutex.
int WaitEvent_PostLocked(WaitEvent* event, unsigned value);

// Absolute wall-clock deadline `seconds` from now, for the timed waits.
timespec WaitEvent_Deadline(unsigned seconds);

// Waits until the event is posted, then stores the posted value in *value (when value is
// not null) and clears value and posted. Spurious and interrupted wake-ups wait again.
// Returns 0, or the error of the wait.
int kglvmwfe(WaitEvent* event, unsigned* value);

// As kglvmwfe with an absolute deadline (null: no limit). Returns 0 when posted,
// KSH_WAIT_TIMED_OUT (110) when the deadline passed first (*value is then whatever the event
// held, normally 0), or the error of the wait. A null event yields KSH_WAIT_NO_CODE (22) in
// every routine here (core/kshstatus.h).
int kglvmtwf(WaitEvent* event, unsigned* value, const timespec* deadline);

// kglvmwfe and kglvmtwf for a caller that already holds event->mutex (it stays held).
int kglvmcw(WaitEvent* event, unsigned* value);
int kglvmctw(WaitEvent* event, unsigned* value, const timespec* deadline);

#endif
