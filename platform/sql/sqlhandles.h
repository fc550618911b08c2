// The handle table of the SQL client library: slots that outlive the objects they carry, so
// that a stale handle is detected without touching freed memory, and the lookup of a handle's
// object by kind. Shared by the library's units (broker lookups, paths, statements, requests).
#ifndef ORVANE_PLATFORM_SQL_SQLHANDLES_H
#define ORVANE_PLATFORM_SQL_SQLHANDLES_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "platform/sql/sql.h"
#include "platform/sql/sqlengine.h"

namespace hubsql {

// Base of every object behind a handle.
struct Object {
  virtual ~Object() = default;
};

// ---------------------------------------------------------------------------------------------
// Handle table: chunks of slots, never freed, reused first in, first out.
// ---------------------------------------------------------------------------------------------
struct SlotEntry {
  Sql_Slot pub;
  std::mutex mutex;
  std::shared_ptr<Object> object;
};

class HandleTable {
 public:
  // Puts the object into a free slot and fills *out. Returns 0 or SQL_NO_MEMORY (recorded).
  int Add(std::shared_ptr<Object> object, uint16_t kind, SqlHandle* out) {
    uint32_t index;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!free_.empty()) {
        index = free_.front();
        free_.pop_front();
      } else {
        if (count_ == kChunk * kMaxChunks)
          return Fail(SQL_NO_MEMORY, "no free handle slot: %zu handles are in use", count_);
        size_t chunk = count_ / kChunk;
        if (!chunks_[chunk].load(std::memory_order_relaxed)) {
          SlotEntry* entries = new (std::nothrow) SlotEntry[kChunk];
          if (!entries) return Fail(SQL_NO_MEMORY, "no memory for handle slots");
          for (size_t i = 0; i < kChunk; i++) {
            entries[i].pub.stamp.store(0);
            entries[i].pub.kind = SQL_KIND_NONE;
            entries[i].pub.index = static_cast<uint32_t>(chunk * kChunk + i);
          }
          chunks_[chunk].store(entries, std::memory_order_release);
        }
        index = static_cast<uint32_t>(count_++);
      }
    }
    SlotEntry* e = Entry(index);
    std::lock_guard<std::mutex> guard(e->mutex);
    uint16_t stamp = static_cast<uint16_t>(e->pub.stamp.load() + 1);
    if (stamp == 0) stamp = 1;
    e->object = std::move(object);
    e->pub.kind = kind;
    e->pub.stamp.store(stamp, std::memory_order_release);
    *out = SqlHandle{};
    out->tag = stamp;
    out->object = &e->pub;
    return 0;
  }

  // The object behind a handle of the given kind; null with *status set (SQL_STALE_HANDLE,
  // SQL_BAD_ARGUMENT, recorded) otherwise.
  std::shared_ptr<Object> Get(const SqlHandle& h, uint16_t kind, int* status) {
    SlotEntry* e = Check(h, status);
    if (!e) return nullptr;
    std::lock_guard<std::mutex> guard(e->mutex);
    if (e->pub.stamp.load() != h.tag || !e->object) {
      *status = Fail(SQL_STALE_HANDLE, "stale handle: its object is gone");
      return nullptr;
    }
    if (e->pub.kind != kind) {
      *status = Fail(SQL_BAD_ARGUMENT, "handle of kind %u where kind %u is needed", e->pub.kind, kind);
      return nullptr;
    }
    return e->object;
  }

  // Ends the object's life in its slot; the handle and every copy become stale. Returns 0,
  // SQL_STALE_HANDLE or SQL_BAD_ARGUMENT.
  int Remove(const SqlHandle& h, uint16_t kind) {
    int status = 0;
    SlotEntry* e = Check(h, &status);
    if (!e) return status;
    std::shared_ptr<Object> object;
    {
      std::lock_guard<std::mutex> guard(e->mutex);
      if (e->pub.stamp.load() != h.tag || !e->object)
        return Fail(SQL_STALE_HANDLE, "stale handle: its object is gone");
      if (e->pub.kind != kind)
        return Fail(SQL_BAD_ARGUMENT, "handle of kind %u where kind %u is needed", e->pub.kind, kind);
      uint16_t stamp = static_cast<uint16_t>(h.tag + 1);
      if (stamp == 0) stamp = 1;
      e->pub.stamp.store(stamp, std::memory_order_release);
      e->pub.kind = SQL_KIND_NONE;
      object.swap(e->object);
    }
    object.reset();  // outside the slot's lock: destructors take the hub's lock
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      free_.push_back(e->pub.index);
    } catch (const std::bad_alloc&) {
      // Without memory to list it the slot is not reused; the removal stands (callers free
      // handles from destructors, which must not throw).
    }
    return 0;
  }

 private:
  static const size_t kChunk = 1024;
  static const size_t kMaxChunks = 1024;

  SlotEntry* Entry(uint32_t index) {
    return &chunks_[index / kChunk].load(std::memory_order_acquire)[index % kChunk];
  }

  SlotEntry* Check(const SqlHandle& h, int* status) {
    if (!h.object) {
      *status = Fail(SQL_STALE_HANDLE, "empty handle");
      return nullptr;
    }
    uint32_t index = h.object->index;
    SlotEntry* chunk = index < kChunk * kMaxChunks
                           ? chunks_[index / kChunk].load(std::memory_order_acquire) : nullptr;
    if (!chunk || &chunk[index % kChunk].pub != h.object) {
      *status = Fail(SQL_BAD_ARGUMENT, "not a handle of this library");
      return nullptr;
    }
    return &chunk[index % kChunk];
  }

  std::mutex mutex_;
  std::atomic<SlotEntry*> chunks_[kMaxChunks] = {};
  size_t count_ = 0;
  std::deque<uint32_t> free_;
};

// The process's table (never destroyed: it outlives every handle).
HandleTable& Handles();

template <typename T>
std::shared_ptr<T> Resolve(const SqlHandle& h, uint16_t kind, int* status) {
  return std::static_pointer_cast<T>(Handles().Get(h, kind, status));
}

}  // namespace hubsql

#endif
