// ksharena: a chain of heap blocks cut into pieces front to back; a rewind moves the cut back
// and keeps the blocks after it in the chain for the pieces that follow.
#include "core/ksharena.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct KSH_Arena::Block {
  Block* next;
  size_t size;  // bytes of data
  alignas(max_align_t) char data[1];
};

namespace {

constexpr size_t kAlign = alignof(max_align_t);

size_t rounded(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

KSH_Arena::KSH_Arena(size_t blockSize) : blockSize_(blockSize < 256 ? 256 : rounded(blockSize)) {}

KSH_Arena::~KSH_Arena() {
  for (Block* b = first_; b != nullptr;) {
    Block* next = b->next;
    free(b);
    b = next;
  }
}

void* KSH_Arena::take(size_t n) {
  if (n > SIZE_MAX / 2) return nullptr;
  size_t want = rounded(n == 0 ? 1 : n);
  if (current_ != nullptr && current_->size - used_ >= want) {
    void* piece = current_->data + used_;
    used_ += want;
    return piece;
  }
  // The next blocks of the chain (handed back by a rewind) first, then a new one after the
  // current block.
  Block* before = current_;
  for (Block* b = current_ != nullptr ? current_->next : first_; b != nullptr; b = b->next) {
    if (b->size >= want) {
      // Blocks skipped stay in the chain: a later rewind to before them finds them again.
      current_ = b;
      used_ = want;
      return b->data;
    }
    before = b;
  }
  size_t size = want > blockSize_ ? want : blockSize_;
  Block* b = static_cast<Block*>(malloc(offsetof(Block, data) + size));
  if (b == nullptr) return nullptr;
  b->next = nullptr;
  b->size = size;
  if (before == nullptr) {
    first_ = b;
  } else {
    before->next = b;
  }
  held_ += size;
  current_ = b;
  used_ = want;
  return b->data;
}

char* KSH_Arena::copy(const char* text, size_t n) {
  char* piece = static_cast<char*>(take(n + 1));
  if (piece == nullptr) return nullptr;
  if (n != 0) memcpy(piece, text, n);
  piece[n] = '\0';
  return piece;
}

KSH_Arena::Mark KSH_Arena::mark() const { return Mark{current_, used_}; }

void KSH_Arena::rewind(const Mark& mark) {
  current_ = static_cast<Block*>(mark.block);
  used_ = mark.used;
}
