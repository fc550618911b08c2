// The request arena: pieces aligned and apart, a rewind hands back what was taken after its mark
// and the blocks are used again (what it holds stays at its peak however many rounds run), a
// piece larger than a block gets a block of its own, and copies are terminated.
#include "core/ksharena.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(Arena, PiecesAreAlignedAndDoNotOverlap) {
  KSH_Arena arena(256);
  std::vector<std::pair<char*, size_t>> pieces;
  for (size_t n : {1, 7, 16, 100, 0, 255, 33, 300, 2}) {
    char* p = static_cast<char*>(arena.take(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u) << n;
    memset(p, static_cast<int>(pieces.size()), n);
    pieces.push_back({p, n});
  }
  // Every piece still holds what was written into it: none was handed out twice.
  for (size_t i = 0; i < pieces.size(); i++) {
    for (size_t j = 0; j < pieces[i].second; j++) {
      ASSERT_EQ(pieces[i].first[j], static_cast<char>(i)) << "piece " << i;
    }
  }
}

TEST(Arena, ARewindHandsBackWhatFollowedItsMarkAndTheBlocksServeAgain) {
  KSH_Arena arena(1024);
  char* kept = arena.copy("the answer's tags", 17);
  ASSERT_NE(kept, nullptr);
  // Rows whose pieces are small, larger than a block, and several blocks in all.
  struct Row {
    std::vector<size_t> pieces;
  } rows[] = {{{10, 20, 30}}, {{900, 900, 900}}, {{5000}}, {{100, 5000, 100}}, {{1}}};
  size_t peak = 0;
  for (int round = 0; round < 50; round++) {
    for (const Row& row : rows) {
      KSH_Arena::Mark mark = arena.mark();
      for (size_t n : row.pieces) {
        char* p = static_cast<char*>(arena.take(n));
        ASSERT_NE(p, nullptr);
        memset(p, 'x', n);
      }
      arena.rewind(mark);
    }
    if (round == 0) peak = arena.held();
  }
  EXPECT_EQ(arena.held(), peak) << "the rounds after the first took new blocks";
  EXPECT_STREQ(kept, "the answer's tags") << "a piece before the mark was overwritten";
  // After a rewind to the very start the first block is used again.
  KSH_Arena fresh(512);
  KSH_Arena::Mark start = fresh.mark();
  void* first = fresh.take(8);
  fresh.rewind(start);
  EXPECT_EQ(fresh.take(8), first);
}

TEST(Arena, CopiesAreTerminatedAndOversizedRequestsRefused) {
  KSH_Arena arena;
  const char text[] = {'a', '\0', 'b'};
  char* copy = arena.copy(text, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy, 4), std::string("a\0b\0", 4));
  char* empty = arena.copy(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  EXPECT_EQ(arena.take(SIZE_MAX), nullptr);
  EXPECT_EQ(arena.copy("x", SIZE_MAX - 1), nullptr);
}

}  // namespace
