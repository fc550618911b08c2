// httpwatch: shuts down connections whose request head is late.
#include "platform/http/httpwatch.h"

#include <sys/socket.h>

#include <chrono>
#include <new>
#include <system_error>

#include "platform/trace/trace.h"

namespace {

Trace_Anchor traceAnchor = TRACE_ANCHOR("http");

constexpr int64_t kNanos = 1000000000;
// The least time between two sweeps: a deadline is kept to within a quarter of a second,
// and many connections due close together cost one sweep, not one each.
constexpr int64_t kSweepGap = kNanos / 4;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HttpHeadWatch::HttpHeadWatch(unsigned headSeconds, unsigned idleSeconds)
    : headNanos_(static_cast<int64_t>(headSeconds) * kNanos),
      idleNanos_(static_cast<int64_t>(idleSeconds) * kNanos) {}

HttpHeadWatch::~HttpHeadWatch() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (HttpWatchedConnection* c : connections_) delete c;  // none when the listener stopped
    connections_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HttpHeadWatch::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

HttpWatchedConnection* HttpHeadWatch::add(int fd) {
  HttpWatchedConnection* c = new (std::nothrow) HttpWatchedConnection;
  if (c == nullptr) return nullptr;
  c->watch = this;
  c->fd = fd;
  try {
    std::lock_guard<std::mutex> g(mu_);
    connections_.insert(c);
  } catch (const std::bad_alloc&) {
    delete c;
    return nullptr;
  }
  arm(c, headNanos_);
  return c;
}

void HttpHeadWatch::headArrived(HttpWatchedConnection* c) {
  if (c != nullptr) c->due.store(0, std::memory_order_relaxed);
}

void HttpHeadWatch::answered(HttpWatchedConnection* c) {
  if (c != nullptr) c->watch->arm(c, c->watch->idleNanos_ + c->watch->headNanos_);
}

void HttpHeadWatch::arm(HttpWatchedConnection* c, int64_t nanos) {
  int64_t due = nowNanos() + nanos;
  // Deadlines mostly come later than the one the thread sleeps towards; only an earlier one
  // (or the first, when it sleeps without one) needs to wake it. The store and the load are
  // sequentially consistent against the thread's own pair (wake_ set to "when told" before
  // its sweep reads the deadlines): either its sweep sees this deadline, or this sees that
  // the thread must be told.
  c->due.store(due);
  if (due < wake_.load()) {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_one();
  }
}

void HttpHeadWatch::remove(HttpWatchedConnection* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    connections_.erase(c);
  }
  delete c;
}

void HttpHeadWatch::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    wake_.store(INT64_MAX);  // a deadline set during the sweep wakes the thread again
    int64_t now = nowNanos();
    int64_t next = INT64_MAX;
    unsigned late = 0;
    for (HttpWatchedConnection* c : connections_) {
      int64_t due = c->due.load();
      if (due == 0) continue;
      if (due > now) {
        if (due < next) next = due;
        continue;
      }
      // The socket stays open while the record is in the set (remove comes first), so this
      // never reaches another connection's socket. The poll thread reads the end and closes.
      if (c->due.compare_exchange_strong(due, 0, std::memory_order_relaxed)) {
        shutdown(c->fd, SHUT_RDWR);
        late++;
      }
    }
    if (late != 0) {
      closed_.fetch_add(late, std::memory_order_relaxed);
      Trace_Printf(&traceAnchor, TRACE_STATE,
                   "closed %u connection(s) whose request head did not arrive in time", late);
    }
    if (next != INT64_MAX && next < now + kSweepGap) next = now + kSweepGap;
    wake_.store(next);
    if (next == INT64_MAX) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
  }
}
