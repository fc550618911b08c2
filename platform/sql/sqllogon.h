// The cache of verified logons: a client that logs on per request does not pay the Argon2id
// cost each time. Entries are keyed digests (no password is kept) that expire after the time
// set by ORVANE_SQL_LOGON_CACHE (seconds, default 300, 0 turns the cache off). Also the paths
// kept per hub and logon (ORVANE_SQL_KEPT_PATHS), which rest on the cache's verdicts.
#ifndef ORVANE_PLATFORM_SQL_SQLLOGON_H
#define ORVANE_PLATFORM_SQL_SQLLOGON_H

#include <stdint.h>
#include <time.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hubsql {

class LogonCache {
 public:
  LogonCache();
  // False when the setting turns the cache off.
  bool Enabled() const { return seconds_ > 0; }
  // Seconds a verification is remembered.
  long Seconds() const { return seconds_; }
  // Keyed BLAKE2b digest of the hub file, the logon, the stored hash and the user's mode,
  // under a key made at random per process: a changed mode never meets a remembered logon.
  std::string Key(const std::string& file, const std::string& user, const std::string& password,
                  const std::string& hash, bool readOnly);
  // True while a verification under that key is remembered; *until (may be null) gets the
  // time it is remembered until.
  bool Has(const std::string& key, time_t* until = nullptr);
  // Remembers a successful verification; the cache holds at most 1024 entries. Returns the
  // time it is remembered until.
  time_t Add(const std::string& key);

 private:
  static const size_t kMaxEntries = 1024;
  long seconds_;
  unsigned char key_[32];
  std::mutex mutex_;
  std::unordered_map<std::string, time_t> entries_;
};

// The process's cache (needs libsodium initialised: InitSodium).
LogonCache& TheLogonCache();

struct PathState;  // sqlengine.h

// The paths kept for reuse, one per hub and logon: Sql_CreatePath hands out a new handle on
// the kept state of a logon seen before, after checking that it still stands (sqlclient.cpp),
// instead of opening and verifying anew. At most ORVANE_SQL_KEPT_PATHS (default 64; 0 turns
// keeping off, and so does a logon cache turned off); the least recently used goes first.
// Entries are found by a keyed digest of the hub and the logon (the password is never kept)
// compared in constant time. Safe from any thread (one leaf lock).
class KeptPaths {
 public:
  KeptPaths();
  bool Enabled() const { return most_ > 0; }
  // The digest a logon is kept under (32 bytes into key).
  void Key(const std::string& file, const std::string& user, const std::string& password,
           unsigned char key[32]);
  // The digest of a user's stored hash and mode (32 bytes into mark): a kept path stands while
  // its user's row gives the same.
  void Mark(const std::string& hash, bool readOnly, unsigned char mark[32]);
  // The state kept under key, or null.
  std::shared_ptr<PathState> Find(const unsigned char key[32]);
  // Keeps state under key (replacing what was kept there).
  void Keep(const unsigned char key[32], std::shared_ptr<PathState> state);
  // Forgets the state kept under key when it is still `state`.
  void Forget(const unsigned char key[32], const PathState* state);
  // Any kept state's hub of `address` (paths of one hub on PostgreSQL share one connection
  // that way), or null.
  std::shared_ptr<PathState> AnyOf(const std::string& address);
  // Forgets the states whose hub's pool has moved on (HubDb::Outdated): their connections
  // reach a file since replaced or found damaged, and must close as the pool's others do.
  void DropOutdated();

 private:
  struct Entry {
    unsigned char key[32];
    std::shared_ptr<PathState> state;
  };
  typedef std::list<Entry> Entries;  // most recently used first
  static uint64_t Prefix(const unsigned char key[32]);
  // The entry under key (constant-time comparison of the whole digest), or end.
  Entries::iterator Lookup(const unsigned char key[32]);

  long most_;
  unsigned char secret_[32];
  std::mutex mutex_;
  Entries entries_;
  std::unordered_multimap<uint64_t, Entries::iterator> index_;
};

// The process's kept paths (needs libsodium initialised: InitSodium).
KeptPaths& TheKeptPaths();
// KeptPaths::DropOutdated on the process's kept paths, when any were made (a hub pool's flush
// calls it, with no lock held).
void DropOutdatedKeptPaths();

}  // namespace hubsql

#endif
