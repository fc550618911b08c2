// kshidx: published lists (kshidx.h). Every index of a store is an open-addressing table at
// most half full whose slots a reader loads atomically; an entry's slots are written after
// the entry and before the count that publishes it.
#include "catalog/kshidx.h"

#include <ctype.h>
#include <string.h>

#include <new>

#include "core/kshstatus.h"
#include "core/kshutil.h"

namespace {

// Builds the stores behind a list that is read without locks, and publishes entries in them. An
// append first makes room, swapping in a store of twice the capacity when the current one is full,
// then writes the entry, indexes it and advances the count. Replacing the contents builds a
// complete store before the pointer to it is switched. Writers must be serialised by the caller,
// since they read the current store and count with relaxed loads and then build on them.
uint64_t slotOf(uint32_t hash, uint32_t e) {
  // Adding one keeps entry 0 distinct from a free slot even when its hash is 0: that pair gives 1,
  // not 0.
  return (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(e) + 1);
}

}  // namespace

uint32_t WSQL_PublishedList::hashOf(const char* key, bool caseless) {
  // FNV-1a; caseless keys fold as WSQL_CaseCompare does, so equal keys hash alike.
  uint32_t hash = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != '\0'; ++p) {
    // Reading the key through unsigned char keeps bytes above 127 in the range toupper accepts.
    unsigned c = caseless ? static_cast<unsigned>(toupper(*p)) : *p;
    hash = (hash ^ (c & 0xffu)) * 16777619u;
  }
  return hash;
}

bool WSQL_PublishedList::sameKey(const char* a, const char* b, bool caseless) {
  // A null key equals nothing, not even another null.
  if (a == nullptr || b == nullptr) return false;
  return caseless ? WSQL_CaseCompare(a, b) == 0 : strcmp(a, b) == 0;
}

WSQL_PublishedList::WSQL_PublishedList(const WSQL_IndexRule* rules, int ruleCount)
    : rules_(rules), ruleCount_(rules != nullptr && ruleCount > 0 ? ruleCount : 0),
      current_(nullptr) {}

WSQL_PublishedList::~WSQL_PublishedList() {
  Store* store = current_.load(std::memory_order_acquire);
  while (store != nullptr) {
    // The link has to be read before its store is freed.
    Store* older = store->replaced;
    freeStore(store);
    store = older;
  }
}

WSQL_PublishedList::Snapshot WSQL_PublishedList::snapshot() const {
  const Store* store = current_.load(std::memory_order_acquire);
  // The count comes from the store just loaded, so a switch between the two loads still yields a
  // matching pair; the older store remains allocated.
  uint32_t count = store != nullptr ? store->count.load(std::memory_order_acquire) : 0;
  return Snapshot(this, store, count);
}

void WSQL_PublishedList::freeStore(Store* store) {
  delete[] store->entries;
  delete[] store->slots;
  delete store;
}

WSQL_PublishedList::Store* WSQL_PublishedList::makeStore(uint32_t capacity, void* const* entries,
                                                         uint32_t count) const {
  // A power of two lets a mask replace the modulo: capacity 8 gives 16 slots and mask 15.
  uint32_t slots = 2;
  while (slots < 2 * capacity) slots *= 2;
  Store* store = new (std::nothrow) Store;
  if (store == nullptr) return nullptr;
  store->capacity = capacity;
  store->slotMask = slots - 1;
  store->count.store(0, std::memory_order_relaxed);
  store->replaced = nullptr;
  store->entries = new (std::nothrow) void*[capacity];
  size_t slotCount = static_cast<size_t>(ruleCount_) * slots;
  store->slots = slotCount > 0 ? new (std::nothrow) std::atomic<uint64_t>[slotCount] : nullptr;
  if (store->entries == nullptr || (slotCount > 0 && store->slots == nullptr)) {
    freeStore(store);
    return nullptr;
  }
  // Indexing takes 0 for a free slot, so every slot must be cleared before the first entry goes
  // in.
  for (size_t i = 0; i < slotCount; i++) store->slots[i].store(0, std::memory_order_relaxed);
  for (uint32_t e = 0; e < count; e++) {
    store->entries[e] = entries[e];
    indexEntry(store, e);
  }
  store->count.store(count, std::memory_order_release);
  return store;
}

void WSQL_PublishedList::indexEntry(Store* store, uint32_t e) const {
  const void* entry = store->entries[e];
  const uint32_t mask = store->slotMask;
  for (int r = 0; r < ruleCount_; r++) {
    const WSQL_IndexRule& rule = rules_[r];
    const char* key = rule.key(entry);
    if (key == nullptr) continue;
    uint32_t hash = hashOf(key, rule.caseless);
    // The indexes lie end to end in one array: with 16 slots each, rule 2 starts at slot 32.
    std::atomic<uint64_t>* slots = store->slots + static_cast<uint64_t>(r) * (mask + 1);
    // Probing is linear and wraps around: with mask 15, a hash ending in 0xF tries slot 15, then
    // 0.
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t slot = slots[i].load(std::memory_order_relaxed);
      if (slot == 0) {
        // The release makes the entry pointer visible to a reader that loads this slot, even
        // before the count covers the entry.
        slots[i].store(slotOf(hash, e), std::memory_order_release);
        break;
      }
      // Equal hashes alone do not prove equal keys, so the keys are compared too. Without
      // firstOnly, duplicates take a slot each.
      if (rule.firstOnly && static_cast<uint32_t>(slot >> 32) == hash &&
          sameKey(rule.key(store->entries[static_cast<uint32_t>(slot) - 1]), key,
                  rule.caseless)) {
        break;  // an earlier entry holds this key
      }
    }
  }
}

int WSQL_PublishedList::reserveOne() {
  Store* store = current_.load(std::memory_order_relaxed);
  uint32_t count = store != nullptr ? store->count.load(std::memory_order_relaxed) : 0;
  if (store != nullptr && count < store->capacity) return 0;
  if (store != nullptr && store->capacity >= kMaxCapacity) return KSH_NO_ROOM;
  Store* grown = makeStore(store != nullptr ? store->capacity * 2 : kFirstCapacity,
                           store != nullptr ? store->entries : nullptr, count);
  if (grown == nullptr) return KSH_NO_ROOM;
  // Linked before publication, so the old store stays reachable for the destructor.
  grown->replaced = store;
  current_.store(grown, std::memory_order_release);
  return 0;
}

int WSQL_PublishedList::append(void* entry) {
  int rc = reserveOne();
  if (rc != 0) return rc;
  // Loaded only after reserveOne, which may have switched to a larger store.
  Store* store = current_.load(std::memory_order_relaxed);
  uint32_t count = store->count.load(std::memory_order_relaxed);
  store->entries[count] = entry;
  indexEntry(store, count);
  // Must come last: a snapshot that sees the new count also sees the entry and its slots.
  store->count.store(count + 1, std::memory_order_release);
  return 0;
}

int WSQL_PublishedList::replace(void* const* entries, uint32_t count) {
  if (count > kMaxCapacity) return KSH_NO_ROOM;
  // Nine entries get capacity 16; a count of 0 still publishes an empty store with room for 8.
  uint32_t capacity = kFirstCapacity;
  while (capacity < count) capacity *= 2;
  Store* store = makeStore(capacity, entries, count);
  if (store == nullptr) return KSH_NO_ROOM;
  store->replaced = current_.load(std::memory_order_relaxed);
  current_.store(store, std::memory_order_release);
  return 0;
}
