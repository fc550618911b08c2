// The cache of verified logons: keyed digests with an expiry, bounded in size, shared by every
// path of the process; and the paths kept per hub and logon, bounded, least recently used out.
#include "platform/sql/sqllogon.h"

#include <sodium.h>
#include <string.h>

#include <atomic>
#include <new>
#include <vector>

#include "platform/base/base.h"
#include "platform/sql/sqlengine.h"

namespace hubsql {

// Spares repeated logons their full cost with two process-wide stores, each behind its own mutex.
// A caller first turns a logon into a digest, which takes no lock, and then looks up or stores
// under that digest. The digest keys are drawn at random in the constructors, so digests mean
// nothing to another process. The kept paths live in a list ordered by use, and index_ holds
// iterators into that list, so the two must change together under the lock. States that leave the
// list are, where possible, released only after unlocking.
static_assert(crypto_generichash_KEYBYTES == 32, "the cache's key has the digest's key size");

LogonCache::LogonCache() : seconds_(Base_GetEnvRange("ORVANE_SQL_LOGON_CACHE", 300, 0, 86400)) {
  randombytes_buf(key_, sizeof key_);
}

std::string LogonCache::Key(const std::string& file, const std::string& user,
                            const std::string& password, const std::string& hash, bool readOnly) {
  // The NUL between fields keeps their borders in the digest: user "ab" with password "c" gives
  // other input than user "a" with password "bc".
  std::string input = file + '\0' + user + '\0' + password + '\0' + hash + '\0' + (readOnly ? 'R' : 'W');
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size(), key_, sizeof key_);
  // The joined text holds the password in clear, so it is wiped before its memory is freed.
  sodium_memzero(&input[0], input.size());
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool LogonCache::Has(const std::string& key, time_t* until) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // An entry still counts during the very second it expires in; a stale one is removed by the
  // lookup that meets it.
  if (it->second < time(nullptr)) {
    entries_.erase(it);
    return false;
  }
  if (until) *until = it->second;
  return true;
}

time_t LogonCache::Add(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only a full cache is swept, expired entries first. If 1024 live ones remain, all are dropped:
  // those logons are merely verified again, and the size stays bounded without tracking age.
  if (entries_.size() >= kMaxEntries) {
    time_t now = time(nullptr);
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second < now ? entries_.erase(it) : std::next(it);
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  time_t until = time(nullptr) + seconds_;
  // Adding a key already present renews its expiry.
  entries_[key] = until;
  return until;
}

LogonCache& TheLogonCache() {
  static LogonCache* cache = new LogonCache;  // lives for the process
  return *cache;
}

KeptPaths::KeptPaths() : most_(Base_GetEnvRange("ORVANE_SQL_KEPT_PATHS", 64, 0, 4096)) {
  // A kept path stands on the logon cache's verdicts: without the cache there is none to keep.
  if (!TheLogonCache().Enabled()) most_ = 0;
  randombytes_buf(secret_, sizeof secret_);
}

void KeptPaths::Key(const std::string& file, const std::string& user, const std::string& password,
                    unsigned char key[32]) {
  std::string input = file + '\0' + user + '\0' + password;
  crypto_generichash(key, 32, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     secret_, sizeof secret_);
  sodium_memzero(&input[0], input.size());
}

void KeptPaths::Mark(const std::string& hash, bool readOnly, unsigned char mark[32]) {
  std::string input = hash + '\0' + (readOnly ? 'R' : 'W');
  crypto_generichash(mark, 32, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     secret_, sizeof secret_);
}

// The first 8 bytes of the digest serve as hash key for index_. Two digests may share them, so a
// match here only narrows the search and Lookup compares all 32 bytes.
uint64_t KeptPaths::Prefix(const unsigned char key[32]) {
  uint64_t prefix;
  memcpy(&prefix, key, sizeof prefix);
  return prefix;
}

// The caller must hold mutex_, and keep holding it while it uses the iterator.
KeptPaths::Entries::iterator KeptPaths::Lookup(const unsigned char key[32]) {
  auto range = index_.equal_range(Prefix(key));
  for (auto it = range.first; it != range.second; ++it)
    if (sodium_memcmp(it->second->key, key, 32) == 0) return it->second;
  return entries_.end();
}

std::shared_ptr<PathState> KeptPaths::Find(const unsigned char key[32]) {
  std::lock_guard<std::mutex> guard(mutex_);
  Entries::iterator it = Lookup(key);
  if (it == entries_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it);  // iterators stay valid
  return it->state;
}

void KeptPaths::Keep(const unsigned char key[32], std::shared_ptr<PathState> state) {
  if (!Enabled()) return;
  // Declared before the guard because locals are destroyed in reverse order: the mutex is unlocked
  // first, then the states go.
  std::vector<std::shared_ptr<PathState>> old;  // released once the lock is: a state's end
                                                // may close its hub's connections
  std::lock_guard<std::mutex> guard(mutex_);
  Entries::iterator it = Lookup(key);
  if (it != entries_.end()) {
    old.push_back(std::move(it->state));
    it->state = std::move(state);
    entries_.splice(entries_.begin(), entries_, it);
    return;
  }
  entries_.push_front(Entry());
  memcpy(entries_.front().key, key, 32);
  entries_.front().state = std::move(state);
  index_.emplace(Prefix(key), entries_.begin());
  // The new entry is at the front and most_ is at least 1 here, so it is never the one evicted:
  // with most_ 64, a 65th entry pushes out the one at the back.
  while (entries_.size() > static_cast<size_t>(most_)) {
    Entries::iterator last = std::prev(entries_.end());
    auto range = index_.equal_range(Prefix(last->key));
    for (auto i = range.first; i != range.second; ++i)
      if (i->second == last) {
        // The index element goes before the list node, whose iterator it holds; comparing
        // iterators spares another entry with the same prefix.
        index_.erase(i);
        break;
      }
    old.push_back(std::move(last->state));
    entries_.erase(last);
  }
}

void KeptPaths::Forget(const unsigned char key[32], const PathState* state) {
  std::shared_ptr<PathState> old;
  std::lock_guard<std::mutex> guard(mutex_);
  Entries::iterator it = Lookup(key);
  // Another thread may have kept a newer state under this key since the caller got its own; the
  // pointer comparison leaves that one in place.
  if (it == entries_.end() || it->state.get() != state) return;
  auto range = index_.equal_range(Prefix(key));
  for (auto i = range.first; i != range.second; ++i)
    if (i->second == it) {
      index_.erase(i);
      break;
    }
  old = std::move(it->state);
  entries_.erase(it);
}

std::shared_ptr<PathState> KeptPaths::AnyOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Reads through state and hub unchecked, as DropOutdated does, so a kept state must be non-null
  // and have a hub. The order of use is left alone.
  for (const Entry& e : entries_)
    if (e.state->hub->address == address) return e.state;
  return nullptr;
}

void KeptPaths::DropOutdated() {
  std::vector<std::shared_ptr<PathState>> old;  // released once the lock is
  std::lock_guard<std::mutex> guard(mutex_);
  for (Entries::iterator it = entries_.begin(); it != entries_.end();) {
    if (!it->state->hub->Outdated()) {
      ++it;
      continue;
    }
    auto range = index_.equal_range(Prefix(it->key));
    for (auto i = range.first; i != range.second; ++i)
      if (i->second == it) {
        index_.erase(i);
        break;
      }
    try {
      old.push_back(std::move(it->state));
    } catch (const std::bad_alloc&) {
      // Released here, under the lock, instead.
    }
    it = entries_.erase(it);
  }
}

namespace {

// Lets DropOutdatedKeptPaths see whether the store exists without creating it; null until the
// first TheKeptPaths call.
std::atomic<KeptPaths*> keptPaths{nullptr};

}  // namespace

KeptPaths& TheKeptPaths() {
  static KeptPaths* kept = [] {
    KeptPaths* made = new KeptPaths;  // lives for the process
    keptPaths.store(made);
    return made;
  }();
  return *kept;
}

void DropOutdatedKeptPaths() {
  KeptPaths* kept = keptPaths.load();
  if (kept) kept->DropOutdated();
}

}  // namespace hubsql
