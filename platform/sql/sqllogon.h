// The cache of verified logons: a client that logs on per request does not pay the Argon2id
// cost each time. Entries are keyed digests (no password is kept) that expire after the time
// set by ORVANE_SQL_LOGON_CACHE (seconds, default 300, 0 turns the cache off).
#ifndef ORVANE_PLATFORM_SQL_SQLLOGON_H
#define ORVANE_PLATFORM_SQL_SQLLOGON_H

#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace hubsql {

class LogonCache {
 public:
  LogonCache();
  // False when the setting turns the cache off.
  bool Enabled() const { return seconds_ > 0; }
  // Keyed BLAKE2b digest of the hub file, the logon, the stored hash and the user's mode,
  // under a key made at random per process: a changed mode never meets a remembered logon.
  std::string Key(const std::string& file, const std::string& user, const std::string& password,
                  const std::string& hash, bool readOnly);
  // True while a verification under that key is remembered.
  bool Has(const std::string& key);
  // Remembers a successful verification; the cache holds at most 1024 entries.
  void Add(const std::string& key);

 private:
  static const size_t kMaxEntries = 1024;
  long seconds_;
  unsigned char key_[32];
  std::mutex mutex_;
  std::unordered_map<std::string, time_t> entries_;
};

// The process's cache (needs libsodium initialised: InitSodium).
LogonCache& TheLogonCache();

}  // namespace hubsql

#endif
