// The cache of verified logons: keyed digests with an expiry, bounded in size, shared by every
// path of the process.
#include "platform/sql/sqllogon.h"

#include <sodium.h>

#include "platform/base/base.h"

namespace hubsql {

// Key turns the parts of a logon into a digest, Has looks that digest up, and Add stores it with
// an expiry time. Has and Add work on one map under one mutex, while Key reads only the random key
// fixed at construction and so takes no lock.
static_assert(crypto_generichash_KEYBYTES == 32, "the cache's key has the digest's key size");

LogonCache::LogonCache() : seconds_(Base_GetEnvInt("ORVANE_SQL_LOGON_CACHE", 300)) {
  randombytes_buf(key_, sizeof key_);
}

std::string LogonCache::Key(const std::string& file, const std::string& user,
                            const std::string& password, const std::string& hash, bool readOnly) {
  // The zero bytes keep the parts apart: without them user "ab" with password "c" would give the
  // same input as "a" with "bc".
  std::string input = file + '\0' + user + '\0' + password + '\0' + hash + '\0' + (readOnly ? 'R' : 'W');
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size(), key_, sizeof key_);
  sodium_memzero(&input[0], input.size());
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool LogonCache::Has(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (it->second < time(nullptr)) {
    entries_.erase(it);
    return false;
  }
  return true;
}

void LogonCache::Add(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_.size() >= kMaxEntries) {
    time_t now = time(nullptr);
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second < now ? entries_.erase(it) : std::next(it);
    // Dropping the expired entries may free nothing; then the whole map goes, and the forgotten
    // logons need verifying again.
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  entries_[key] = time(nullptr) + seconds_;
}

LogonCache& TheLogonCache() {
  static LogonCache* cache = new LogonCache;  // lives for the process
  return *cache;
}

}  // namespace hubsql
