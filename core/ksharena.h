// ksharena: the temporary memory of one request. Pieces are cut from blocks the arena holds and
// never freed one by one: a mark taken before a piece of work (one row) and rewound after it
// hands its pieces back for the next work, and everything goes at once when the arena ends.
// Bounded by what is in use at its peak: blocks handed back are kept for reuse, not grown
// again. Not thread-safe: one request, one thread at a time.
#ifndef ORVANE_CORE_KSHARENA_H
#define ORVANE_CORE_KSHARENA_H

#include <stddef.h>

class KSH_Arena {
 public:
  // Blocks of blockSize bytes from the heap (a larger piece gets a block of its own size).
  explicit KSH_Arena(size_t blockSize = 4096);
  ~KSH_Arena();
  KSH_Arena(const KSH_Arena&) = delete;
  KSH_Arena& operator=(const KSH_Arena&) = delete;

  // n bytes (n 0 counts as 1) aligned for any type, or null when the heap has no room.
  void* take(size_t n);
  // A NUL-terminated copy of text[0..n), or null when the heap has no room.
  char* copy(const char* text, size_t n);

  // Where the next piece would be cut; rewind(mark) hands back every piece taken since.
  struct Mark {
    void* block;
    size_t used;
  };
  Mark mark() const;
  void rewind(const Mark& mark);

  // Bytes of the blocks held (for tests and diagnostics).
  size_t held() const { return held_; }

 private:
  struct Block;
  Block* first_ = nullptr;    // the chain of blocks, in the order they were taken into use
  Block* current_ = nullptr;  // the block pieces are cut from now (null before the first)
  size_t used_ = 0;           // bytes of current_ in use
  size_t held_ = 0;
  size_t blockSize_;
};

#endif
