// kshwait: the post and wait routines of WaitEvent. Every wait consumes the post: it hands
// back the value and clears value and posted, whatever the outcome.
#include "core/kshwait.h"

#include <errno.h>
#include <string.h>

#include "core/kshstatus.h"

namespace {

// A one-slot mailbox on a mutex and a condition variable: a post stores a value and raises a flag,
// and a wait sleeps until the flag is up. Posts do not queue, so a second post before a wait
// overwrites the first value. kglvmwfe and kglvmtwf take the mutex themselves; kglvmcw and
// kglvmctw enter the same wait loops with the caller already holding it.
constexpr int kTimedOut = KSH_WAIT_TIMED_OUT;
constexpr int kNoErrorCode = KSH_WAIT_NO_CODE;

// Hands back the value and clears the event; `rc` is the wait's outcome. Mutex held.
int consume(WaitEvent* event, unsigned* value, int rc) {
  if (value != nullptr) *value = event->value;
  bool wasPosted = event->posted != 0;
  event->value = 0;
  event->posted = 0;
  // A post that arrived together with the deadline still counts as posted.
  return wasPosted ? 0 : rc;
}

int waitLocked(WaitEvent* event, unsigned* value) {
  int rc = 0;
  // Testing the flag first lets an earlier post return at once; looping absorbs spurious wakeups,
  // which give 0 with posted still 0.
  while (event->posted == 0) {
    rc = pthread_cond_wait(&event->cond, &event->mutex);
    if (rc == EINTR) {
      rc = 0;
      continue;
    }
    if (rc != 0) break;
  }
  return consume(event, value, rc);
}

int timedWaitLocked(WaitEvent* event, unsigned* value, const timespec* deadline) {
  if (deadline == nullptr) return waitLocked(event, value);
  int rc = 0;
  while (event->posted == 0) {
    rc = pthread_cond_timedwait(&event->cond, &event->mutex, deadline);
    if (rc == EINTR) {
      rc = 0;
      continue;
    }
    // Several codes for an expired deadline become one, so callers need test only for 110.
    if (rc == EAGAIN || rc == ETIMEDOUT || rc == ETIME) {
      rc = kTimedOut;
      break;
    }
    if (rc != 0) break;
  }
  return consume(event, value, rc);
}

}  // namespace

int WaitEvent_Initialize(WaitEvent* event) {
  if (event == nullptr) return kNoErrorCode;
  memset(event, 0, sizeof *event);
  int rc = pthread_mutex_init(&event->mutex, nullptr);
  if (rc != 0) return rc;
  rc = pthread_cond_init(&event->cond, nullptr);
  // A failed initialization leaves no mutex behind to destroy.
  if (rc != 0) pthread_mutex_destroy(&event->mutex);
  return rc;
}

int WaitEvent_Destroy(WaitEvent* event) {
  if (event == nullptr) return kNoErrorCode;
  int rc = pthread_cond_destroy(&event->cond);
  int rc2 = pthread_mutex_destroy(&event->mutex);
  return rc != 0 ? rc : rc2;
}

// The caller holds the mutex, so a waiter cannot miss the post between testing the flag and going
// to sleep.
int WaitEvent_PostLocked(WaitEvent* event, unsigned value) {
  if (event == nullptr) return kNoErrorCode;
  event->value = value;
  event->posted = 1;
  return pthread_cond_signal(&event->cond);
}

int WaitEvent_Post(WaitEvent* event, unsigned value) {
  if (event == nullptr) return kNoErrorCode;
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) return rc;
  rc = WaitEvent_PostLocked(event, value);
  pthread_mutex_unlock(&event->mutex);
  return rc;
}

// The result is an absolute time on the clock that default condition variables use, so waiting
// again after a spurious wakeup does not extend the total wait.
timespec WaitEvent_Deadline(unsigned seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += seconds;
  return now;
}

int kglvmwfe(WaitEvent* event, unsigned* value) {
  if (event == nullptr) return kNoErrorCode;
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) return rc;
  rc = waitLocked(event, value);
  pthread_mutex_unlock(&event->mutex);
  return rc;
}

int kglvmtwf(WaitEvent* event, unsigned* value, const timespec* deadline) {
  if (event == nullptr) return kNoErrorCode;
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) return rc;
  rc = timedWaitLocked(event, value, deadline);
  pthread_mutex_unlock(&event->mutex);
  return rc;
}

// The mutex is released during sleep and held again on return, so state it guards may have changed
// meanwhile.
int kglvmcw(WaitEvent* event, unsigned* value) {
  if (event == nullptr) return kNoErrorCode;
  return waitLocked(event, value);
}

int kglvmctw(WaitEvent* event, unsigned* value, const timespec* deadline) {
  if (event == nullptr) return kNoErrorCode;
  return timedWaitLocked(event, value, deadline);
}
