// httpwatch: the deadline of each connection's request head. libmicrohttpd's own time-out
// (KDH_TIMEOUT) starts again with every byte, so a client that sends a header byte now and
// then would hold a connection for ever; the watch shuts down the socket of every connection
// whose head has not arrived by its deadline (libmicrohttpd then closes it as a client that
// went away). A connection's first head is due KDH_HEADER_TIMEOUT after it was accepted; after
// an answer, the next head on the kept connection is due KDH_TIMEOUT + KDH_HEADER_TIMEOUT
// later (the idle time a kept connection may wait, then its head). One thread per listener
// sleeps until the earliest deadline (at most four sweeps a second).
#ifndef ORVANE_PLATFORM_HTTPWATCH_H
#define ORVANE_PLATFORM_HTTPWATCH_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

class HttpHeadWatch;

// One watched connection; its listener keeps it as the connection's context.
struct HttpWatchedConnection {
  HttpHeadWatch* watch;
  int fd;                      // the connection's socket, open while the record is watched
  std::atomic<int64_t> due{0};  // steady-clock nanoseconds of the deadline; 0: no head due
};

class HttpHeadWatch {
 public:
  HttpHeadWatch(unsigned headSeconds, unsigned idleSeconds);
  ~HttpHeadWatch();  // ends the thread; every connection must have been removed
  HttpHeadWatch(const HttpHeadWatch&) = delete;
  HttpHeadWatch& operator=(const HttpHeadWatch&) = delete;

  // Starts the thread; false when it cannot be started.
  bool start();

  // A connection accepted on socket `fd`: its head is due within the head time. Null when
  // memory is short (the connection then goes unwatched).
  HttpWatchedConnection* add(int fd);
  // Its request head has arrived: nothing is due until its answer.
  static void headArrived(HttpWatchedConnection* c);
  // Its request was answered: the next head is due within the idle time and the head time.
  static void answered(HttpWatchedConnection* c);
  // Before its socket is closed: the watch forgets it and frees the record.
  void remove(HttpWatchedConnection* c);

  // Connections shut down for a late head since the watch started.
  uint64_t closedCount() const { return closed_.load(std::memory_order_relaxed); }

 private:
  void arm(HttpWatchedConnection* c, int64_t seconds);
  void run();

  const int64_t headNanos_;
  const int64_t idleNanos_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<HttpWatchedConnection*> connections_;  // guarded by mu_
  bool stopping_ = false;                                  // guarded by mu_
  // When the thread wakes next (steady-clock nanoseconds; INT64_MAX: when told, and during a
  // sweep); written under mu_, read without it to see whether a new deadline must wake the
  // thread.
  std::atomic<int64_t> wake_{INT64_MAX};
  std::atomic<uint64_t> closed_{0};
  std::thread thread_;
};

#endif
