// kshidx: the catalog's published lists: entries in order, with hash indexes over their names,
// read without a lock. Entries live in a store; a writer (one at a time, serialised by the
// list's owner) writes a new entry into the store's free room and then publishes it by
// advancing the store's count; a store whose room is used up, or whose order changes, is
// replaced whole by a new one. The published part of a store never changes, so a reader that
// took a snapshot (the store and its count) sees the same entries, in walks and lookups
// alike, for as long as it keeps it, and never an entry half written.
//
// Replaced stores are kept until the list is destroyed, because readers may still hold them.
// Stores grow by doubling, so the stores replaced by growth take less room together than the
// current one; each replace() keeps one more store.
#ifndef ORVANE_CATALOG_KSHIDX_H
#define ORVANE_CATALOG_KSHIDX_H

#include <stdint.h>

#include <atomic>

// One hash index of a published list: how it finds the key of an entry and compares keys.
struct WSQL_IndexRule {
  const char* (*key)(const void* entry);  // the entry's key; null leaves the entry out
  bool caseless;   // keys equal without regard to case (as WSQL_CaseCompare), else exactly
  bool firstOnly;  // only the first entry of each key, in list order, is indexed
};

class WSQL_PublishedList {
  struct Store;

 public:
  // `rules` (static storage, `ruleCount` of them) describe the indexes. The list is empty.
  WSQL_PublishedList(const WSQL_IndexRule* rules, int ruleCount);
  WSQL_PublishedList(const WSQL_PublishedList&) = delete;
  WSQL_PublishedList& operator=(const WSQL_PublishedList&) = delete;
  // Frees every store, not the entries (they belong to the list's owner).
  ~WSQL_PublishedList();

  // The entries published at one moment. Valid, and unchanged, while the list lives; safe
  // to use from any thread without a lock.
  class Snapshot {
   public:
    uint32_t size() const { return count_; }
    void* at(uint32_t i) const { return store_->entries[i]; }  // i < size()
    void* const* begin() const { return store_ != nullptr ? store_->entries : nullptr; }
    void* const* end() const { return begin() + count_; }

    // Calls visit(entry) for each entry whose key of index `rule` equals `key`, in no
    // particular order, until visit returns false. A null key finds nothing.
    template <typename Visit>
    void find(int rule, const char* key, Visit visit) const;
    // The entry of index `rule` whose key equals `key` (for a firstOnly index, the first in
    // list order), or null.
    void* findFirst(int rule, const char* key) const {
      void* found = nullptr;
      find(rule, key, [&found](void* entry) {
        found = entry;
        return false;
      });
      return found;
    }

   private:
    friend class WSQL_PublishedList;
    Snapshot(const WSQL_PublishedList* list, const Store* store, uint32_t count)
        : list_(list), store_(store), count_(count) {}
    const WSQL_PublishedList* list_;
    const Store* store_;  // null while the list has never held an entry
    uint32_t count_;
  };

  // Readers and writers: what is published now.
  Snapshot snapshot() const;

  // --- Writers only, one at a time (the owner's mutex) ---
  // Makes room for one more entry now (by publishing a larger store holding the same
  // entries when the current one is full), so that the next append cannot fail. Returns 0,
  // or 7 when there is no memory (unchanged).
  int reserveOne();
  // Adds `entry` at the end. Returns 0, or 7 when there is no memory for a larger store (the
  // list is unchanged then); never fails right after reserveOne.
  int append(void* entry);
  // Publishes a new store holding the `count` entries of `entries`, in that order, in place
  // of the current one (which is kept). Returns 0, or 7 when there is no memory (unchanged).
  int replace(void* const* entries, uint32_t count);

  // The hash of a key as the indexes use it; equality of two keys. Exposed for find().
  static uint32_t hashOf(const char* key, bool caseless);
  static bool sameKey(const char* a, const char* b, bool caseless);

 private:
  // Entries a store has room for at first; stores grow by doubling up to kMaxCapacity.
  static constexpr uint32_t kFirstCapacity = 8;
  static constexpr uint32_t kMaxCapacity = 1u << 30;

  struct Store {
    uint32_t capacity;             // entries it has room for
    uint32_t slotMask;             // slots per index minus one; slots >= 2 * capacity
    std::atomic<uint32_t> count;   // entries published; entries[count..] are not yet
    void** entries;                // [capacity]; entries[i] is written once, before publication
    std::atomic<uint64_t>* slots;  // per index, (hash << 32) | (entry number + 1); 0 is free
    Store* replaced;               // the store this one replaced, kept until the list goes
  };

  // A new store with room for `capacity` entries holding `count` of `entries`, indexed and
  // published; null when memory is short.
  Store* makeStore(uint32_t capacity, void* const* entries, uint32_t count) const;
  // Enters entry `e` of `store` (written, not yet published) into every index.
  void indexEntry(Store* store, uint32_t e) const;
  static void freeStore(Store* store);

  const WSQL_IndexRule* rules_;
  int ruleCount_;
  // Written by writers only (release), read by everyone (acquire).
  std::atomic<Store*> current_;
};

template <typename Visit>
void WSQL_PublishedList::Snapshot::find(int rule, const char* key, Visit visit) const {
  if (store_ == nullptr || key == nullptr || rule < 0 || rule >= list_->ruleCount_) return;
  const WSQL_IndexRule& r = list_->rules_[rule];
  const uint32_t hash = hashOf(key, r.caseless);
  const uint32_t mask = store_->slotMask;
  const std::atomic<uint64_t>* slots = store_->slots + static_cast<uint64_t>(rule) * (mask + 1);
  // At most half the slots are used, so the probe always ends at a free one.
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots[i].load(std::memory_order_acquire);
    if (slot == 0) return;
    if (static_cast<uint32_t>(slot >> 32) != hash) continue;
    uint32_t e = static_cast<uint32_t>(slot) - 1;
    if (e >= count_) continue;  // written after this snapshot was taken
    void* entry = store_->entries[e];
    if (sameKey(r.key(entry), key, r.caseless) && !visit(entry)) return;
  }
}

#endif
