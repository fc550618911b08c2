// Lists: order of insertion, deferred removal under iterators, the timing of the destructor
// callback, lists outliving or dying under iterators, large lists and concurrent use.
#include "core/kshlst.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace.h"

namespace {

// Values are small integers disguised as pointers; the callback records every release.
std::mutex releasedMutex;
std::map<intptr_t, int> released;

void recordRelease(void* value) {
  std::lock_guard<std::mutex> guard(releasedMutex);
  released[reinterpret_cast<intptr_t>(value)]++;
}

void* V(intptr_t n) { return reinterpret_cast<void*>(n); }

int releases(intptr_t n) {
  std::lock_guard<std::mutex> guard(releasedMutex);
  auto it = released.find(n);
  return it == released.end() ? 0 : it->second;
}

size_t totalReleases() {
  std::lock_guard<std::mutex> guard(releasedMutex);
  size_t total = 0;
  for (const auto& r : released) total += static_cast<size_t>(r.second);
  return total;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(releasedMutex);
    released.clear();
  }

  // Fills the list with 1..n in order.
  static void fill(LinkedList& list, intptr_t n) {
    for (intptr_t i = 1; i <= n; ++i) ASSERT_EQ(list.AppendEntry(V(i)), 0);
  }

  // One full pass of a fresh iterator.
  static std::vector<intptr_t> pass(LinkedList& list) {
    LinkedListIter it(&list);
    return rest(it);
  }

  // What an iterator returns until the end of its current pass.
  static std::vector<intptr_t> rest(LinkedListIter& it) {
    std::vector<intptr_t> seen;
    while (void* v = it.Next()) seen.push_back(reinterpret_cast<intptr_t>(v));
    return seen;
  }
};

typedef std::vector<intptr_t> Values;

TEST_F(ListTest, AddGoesInFrontAppendGoesToTheEnd) {
  LinkedList list(recordRelease);
  ASSERT_EQ(list.AppendEntry(V(2)), 0);
  ASSERT_EQ(list.AddEntry(V(1)), 0);
  ASSERT_EQ(list.AppendEntry(V(3)), 0);
  EXPECT_EQ(pass(list), (Values{1, 2, 3}));
  EXPECT_EQ(list.NumEntries(), 3u);
  EXPECT_EQ(list.getHead()->Value(), V(1));
  EXPECT_EQ(list.getHead()->Prev()->Value(), V(3));
}

TEST_F(ListTest, RemoveFirstHandsTheValueOverWithoutTheCallback) {
  LinkedList list(recordRelease);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  ASSERT_EQ(list.AddEntry(V(7)), 0);
  EXPECT_EQ(list.RemoveFirst(), V(7));
  EXPECT_EQ(list.getHead(), nullptr);
  EXPECT_EQ(list.NumEntries(), 0u);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(totalReleases(), 0u);
}

TEST_F(ListTest, RemoveFirstDuringIterationTakesTheFirstLiveValueOnce) {
  LinkedList list(recordRelease);
  fill(list, 3);
  {
    LinkedListIter it(&list);
    EXPECT_EQ(list.RemoveFirst(), V(1));
    EXPECT_EQ(list.RemoveFirst(), V(2));  // 1 is still in the ring, marked
    EXPECT_EQ(list.NumEntries(), 1u);
    EXPECT_EQ(rest(it), (Values{3}));
  }
  EXPECT_EQ(totalReleases(), 0u);  // both values went to the caller
  EXPECT_EQ(pass(list), (Values{3}));
}

TEST_F(ListTest, ValuesNotOnTheListAreReported) {
  LinkedList list(recordRelease);
  fill(list, 2);
  EXPECT_EQ(list.RemoveEntry(V(9)), 5);
  EXPECT_EQ(list.ChangeValue(V(9), V(10)), 5);
  EXPECT_FALSE(list.OnList(V(9)));
  EXPECT_EQ(list.NumEntries(), 2u);
  LinkedList empty(recordRelease);
  EXPECT_EQ(empty.RemoveEntry(V(1)), 5);
  EXPECT_FALSE(empty.OnList(V(1)));
  EXPECT_EQ(pass(empty), Values{});
}

TEST_F(ListTest, ChangeValueReplacesTheFirstMatchWithoutReleasingIt) {
  LinkedList list(recordRelease);
  fill(list, 2);
  ASSERT_EQ(list.AppendEntry(V(1)), 0);
  EXPECT_EQ(list.ChangeValue(V(1), V(5)), 0);
  EXPECT_EQ(pass(list), (Values{5, 2, 1}));
  EXPECT_EQ(totalReleases(), 0u);
}

TEST_F(ListTest, CallbackRunsWhenTheElementIsUnlinked) {
  // Without iterators every way of removing releases the value at once.
  struct Case {
    const char* what;
    void (*remove)(LinkedList&);
    Values releasedValues;
  } cases[] = {
      {"RemoveEntry", [](LinkedList& l) { ASSERT_EQ(l.RemoveEntry(V(2)), 0); }, {2}},
      {"iterator Remove",
       [](LinkedList& l) {
         LinkedListIter it(&l);
         it.Next();
         ASSERT_EQ(it.Remove(), 0);
         EXPECT_EQ(releases(1), 0);  // deferred while the iterator lives
       },
       {1}},
      {"Clear", [](LinkedList& l) { l.Clear(); }, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SetUp();
    LinkedList list(recordRelease);
    fill(list, 3);
    c.remove(list);
    for (intptr_t v : c.releasedValues) EXPECT_EQ(releases(v), 1) << c.what << " " << v;
    EXPECT_EQ(totalReleases(), c.releasedValues.size()) << c.what;
  }
  SetUp();
  {
    LinkedList list(recordRelease);
    fill(list, 3);
  }
  EXPECT_EQ(totalReleases(), 3u) << "destruction releases every value";

  SetUp();
  {
    LinkedList list(nullptr);  // no callback: the list never frees its values
    fill(list, 3);
    list.RemoveEntry(V(1));
    list.Clear();
  }
  EXPECT_EQ(totalReleases(), 0u);
}

TEST_F(ListTest, RemovalIsDeferredUntilTheLastOfSeveralIterators) {
  LinkedList list(recordRelease);
  fill(list, 4);
  auto first = std::make_unique<LinkedListIter>(&list);
  auto second = std::make_unique<LinkedListIter>(&list);
  EXPECT_EQ(first->Next(), V(1));
  EXPECT_EQ(first->Next(), V(2));

  ASSERT_EQ(list.RemoveEntry(V(3)), 0);
  ASSERT_EQ(first->Remove(), 0);  // 2, the value last returned
  EXPECT_FALSE(list.OnList(V(3)));
  EXPECT_FALSE(list.OnList(V(2)));
  EXPECT_EQ(list.NumEntries(), 2u);

  // Both walkers skip the marked elements, wherever they stand.
  EXPECT_EQ(rest(*first), (Values{4}));
  EXPECT_EQ(rest(*second), (Values{1, 4}));

  first.reset();
  EXPECT_EQ(totalReleases(), 0u) << "another iterator is still registered";
  second.reset();
  EXPECT_EQ(releases(2), 1);
  EXPECT_EQ(releases(3), 1);
  EXPECT_EQ(totalReleases(), 2u);
  EXPECT_EQ(pass(list), (Values{1, 4}));
}

TEST_F(ListTest, RemovingTheSameValueTwiceDuringIterationMarksItOnce) {
  LinkedList list(recordRelease);
  fill(list, 3);
  {
    LinkedListIter it(&list);
    EXPECT_EQ(it.Next(), V(1));
    EXPECT_EQ(it.Next(), V(2));
    EXPECT_EQ(list.RemoveEntry(V(2)), 0);
    EXPECT_EQ(list.RemoveEntry(V(2)), 5);
    EXPECT_EQ(it.Remove(), 0);  // already marked: nothing more happens
    EXPECT_EQ(list.NumEntries(), 2u);
    EXPECT_EQ(rest(it), (Values{3}));
  }
  EXPECT_EQ(releases(2), 1);
  EXPECT_EQ(totalReleases(), 1u);
  EXPECT_EQ(pass(list), (Values{1, 3}));
}

TEST_F(ListTest, DuplicateValuesAreRemovedOneElementAtATime) {
  LinkedList list(recordRelease);
  for (intptr_t v : {1, 2, 1}) ASSERT_EQ(list.AppendEntry(V(v)), 0);
  {
    LinkedListIter it(&list);
    EXPECT_EQ(list.RemoveEntry(V(1)), 0);
    EXPECT_TRUE(list.OnList(V(1))) << "the second copy is still live";
    EXPECT_EQ(list.RemoveEntry(V(1)), 0);
    EXPECT_EQ(list.RemoveEntry(V(1)), 5);
    EXPECT_EQ(list.NumEntries(), 1u);
  }
  EXPECT_EQ(releases(1), 2);
  EXPECT_EQ(pass(list), (Values{2}));
}

TEST_F(ListTest, ClearWhileIteratingMarksAndReleasesAtTheEnd) {
  LinkedList list(recordRelease);
  fill(list, 5);
  {
    LinkedListIter it(&list);
    EXPECT_EQ(it.Next(), V(1));
    list.Clear();
    EXPECT_EQ(list.NumEntries(), 0u);
    EXPECT_EQ(totalReleases(), 0u);
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(it.Remove(), 5);
    // Entries added after the clear are live and survive the sweep.
    ASSERT_EQ(list.AppendEntry(V(6)), 0);
    list.Clear();  // marks 6 and skips the ones already marked
    ASSERT_EQ(list.AppendEntry(V(7)), 0);
    EXPECT_EQ(list.NumEntries(), 1u);
  }
  for (intptr_t v = 1; v <= 6; ++v) EXPECT_EQ(releases(v), 1) << v;
  EXPECT_EQ(releases(7), 0);
  EXPECT_EQ(pass(list), (Values{7}));
  ASSERT_NE(list.getHead(), nullptr);
  EXPECT_EQ(list.getHead()->Next(), list.getHead()) << "one element links to itself";
}

TEST_F(ListTest, AnIteratorStartsOverAfterTheEndOrAReset) {
  LinkedList list(recordRelease);
  fill(list, 3);
  LinkedListIter it(&list);
  EXPECT_EQ(rest(it), (Values{1, 2, 3}));
  EXPECT_EQ(it.Remove(), 5) << "no current element after the end";
  EXPECT_EQ(rest(it), (Values{1, 2, 3}));
  EXPECT_EQ(it.Next(), V(1));
  it.Reset();
  EXPECT_EQ(rest(it), (Values{1, 2, 3}));
}

TEST_F(ListTest, EntriesAddedDuringAPassComeAtItsEnd) {
  LinkedList list(recordRelease);
  fill(list, 3);
  LinkedListIter it(&list);
  EXPECT_EQ(it.Next(), V(1));
  ASSERT_EQ(list.AddEntry(V(10)), 0);
  ASSERT_EQ(list.AppendEntry(V(11)), 0);
  EXPECT_EQ(rest(it), (Values{2, 3, 11, 10}));
  EXPECT_EQ(rest(it), (Values{10, 1, 2, 3, 11}));  // the next pass starts at the new head
}

TEST_F(ListTest, RemovedHeadStillEndsThePass) {
  LinkedList list(recordRelease);
  fill(list, 3);
  LinkedListIter it(&list);
  EXPECT_EQ(it.Next(), V(1));
  ASSERT_EQ(it.Remove(), 0);
  EXPECT_EQ(rest(it), (Values{2, 3}));
  EXPECT_EQ(rest(it), (Values{2, 3})) << "a pass starting on a marked head skips it";
}

TEST_F(ListTest, DestroyingAListUnderItsIteratorsReleasesEverythingAndDetachesThem) {
  char path[] = "/tmp/kshlst_traceXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(Trace_SetFile(path), 0);
  ASSERT_EQ(Trace_Configure("error kshlst=detail"), 0);

  auto list = std::make_unique<LinkedList>(recordRelease);
  fill(*list, 3);
  LinkedListIter early(list.get());
  LinkedListIter late(list.get());
  EXPECT_EQ(early.Next(), V(1));
  ASSERT_EQ(early.Remove(), 0);
  void* address = list.get();
  list.reset();

  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  char expected[128];
  snprintf(expected, sizeof expected, "Deleting linked list %p with 2 iterators still using it.",
           address);
  EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();

  for (intptr_t v = 1; v <= 3; ++v) EXPECT_EQ(releases(v), 1) << v;
  // The iterators outlive the list: they are detached, and their destruction is harmless.
  EXPECT_EQ(early.Next(), nullptr);
  EXPECT_EQ(early.Remove(), 5);
  EXPECT_EQ(late.Next(), nullptr);
}

TEST_F(ListTest, ListsMayShareALockOrRunWithout) {
  WSQL_Lock shared;
  ASSERT_TRUE(shared.Valid());
  LinkedList a(&shared, recordRelease);
  LinkedList b(&shared, recordRelease);
  LinkedList unlocked(static_cast<WSQL_Lock*>(nullptr), recordRelease);
  for (LinkedList* l : {&a, &b, &unlocked}) {
    fill(*l, 2);
    LinkedListIter it(l);
    EXPECT_EQ(it.Next(), V(1));
    EXPECT_EQ(it.Remove(), 0);
    EXPECT_EQ(rest(it), (Values{2}));
  }
  EXPECT_EQ(releases(1), 3);
  // The shared lock is the caller's: the lists leave it usable.
  shared.Lock();
  shared.Unlock();
}

TEST_F(ListTest, CountsBeyondSixteenBits) {
  const intptr_t n = 70000;
  LinkedList list(recordRelease);
  fill(list, n);
  EXPECT_EQ(list.NumEntries(), 70000u);
  {
    LinkedListIter it(&list);
    intptr_t seen = 0;
    while (void* v = it.Next()) {
      ++seen;
      if (reinterpret_cast<intptr_t>(v) % 2 == 0) {
        ASSERT_EQ(it.Remove(), 0);
      }
    }
    EXPECT_EQ(seen, n);
    EXPECT_EQ(list.NumEntries(), 35000u);
    EXPECT_EQ(totalReleases(), 0u);
  }
  EXPECT_EQ(totalReleases(), 35000u);
  {
    LinkedListIter it(&list);
    list.Clear();  // 35000 marks at once
    EXPECT_EQ(list.NumEntries(), 0u);
  }
  EXPECT_EQ(totalReleases(), 70000u);
  EXPECT_EQ(list.getHead(), nullptr);
}

TEST_F(ListTest, RemovalsStayDeferredUnderMoreThanSixteenBitsOfIterators) {
  // 65,536 iterators: a 16-bit counter would read 0 and unlink the element the first
  // iterator stands on.
  LinkedList list(recordRelease);
  fill(list, 3);
  std::vector<std::unique_ptr<LinkedListIter>> iterators;
  iterators.push_back(std::make_unique<LinkedListIter>(&list));
  EXPECT_EQ(iterators[0]->Next(), V(1));
  while (iterators.size() < 65536) iterators.push_back(std::make_unique<LinkedListIter>(&list));
  ASSERT_EQ(list.RemoveEntry(V(1)), 0);
  EXPECT_EQ(releases(1), 0) << "deferred while iterators are registered";
  EXPECT_FALSE(list.OnList(V(1)));
  EXPECT_EQ(rest(*iterators[0]), (Values{2, 3}));
  iterators.pop_back();
  EXPECT_EQ(releases(1), 0);
  iterators.clear();
  EXPECT_EQ(releases(1), 1);
  EXPECT_EQ(pass(list), (Values{2, 3}));
}

// Elements of the ring, counted by walking it from the head.
size_t ringSize(LinkedList& list) {
  LinkedListElem* head = list.getHead();
  if (head == nullptr) return 0;
  size_t n = 1;
  for (LinkedListElem* e = head->Next(); e != head; e = e->Next()) n++;
  return n;
}

TEST_F(ListTest, RemoveFirstUnderAnIteratorLeavesNoTrailToWalk) {
  // Draining (and using the list as a queue) while an iterator is registered: each taken
  // element leaves the ring at once unless the iterator stands on it or began its pass there,
  // so every call finds the first live element without walking the ones taken before.
  const intptr_t n = 50000;
  LinkedList list(recordRelease);
  fill(list, n);
  {
    LinkedListIter it(&list);
    EXPECT_EQ(it.Next(), V(1));  // its pass begins at 1: that element stays
    for (intptr_t i = 1; i <= n / 2; ++i) ASSERT_EQ(list.RemoveFirst(), V(i));
    EXPECT_EQ(ringSize(list), static_cast<size_t>(n / 2) + 1);
    for (intptr_t i = 0; i < n; ++i) {  // a queue: one in, one out
      ASSERT_EQ(list.AppendEntry(V(n + 1 + i)), 0);
      ASSERT_EQ(list.RemoveFirst(), V(n / 2 + 1 + i));
    }
    EXPECT_EQ(ringSize(list), static_cast<size_t>(n / 2) + 1);
    // The iterator goes on with the first live entry after the element it stood on.
    EXPECT_EQ(it.Next(), V(n + n / 2 + 1));
    while (list.RemoveFirst() != nullptr) {
    }
    EXPECT_EQ(ringSize(list), 2u);  // where the pass began and where the iterator stands
    EXPECT_EQ(list.NumEntries(), 0u);
    EXPECT_EQ(it.Next(), nullptr);
  }
  EXPECT_EQ(list.getHead(), nullptr);
  EXPECT_EQ(totalReleases(), 0u);  // every value went to the caller
}

// Values in this test are heap records; the callback frees them, so a value released while
// an iterator still holds it would show up as a use after free (ASan build).
struct Record {
  intptr_t id;
  intptr_t check;
};
std::atomic<long> recordsFreed{0};
void freeRecord(void* value) {
  Record* r = static_cast<Record*>(value);
  r->check = 0;
  delete r;
  recordsFreed++;
}

TEST(ListThreads, WritersAndAWalkerShareOneList) {
  const int writers = 3;
  const int rounds = 4000;
  recordsFreed = 0;
  std::atomic<bool> done{false};
  std::atomic<long> badValues{0};
  {
    LinkedList list(freeRecord);
    std::thread walker([&] {
      while (!done) {
        LinkedListIter it(&list);
        while (void* v = it.Next()) {
          Record* r = static_cast<Record*>(v);
          if (r->check != r->id * 7 + 1) badValues++;
          if (r->id % 5 == 0) it.Remove();
        }
      }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&list, w] {
        for (int i = 0; i < rounds; ++i) {
          intptr_t id = static_cast<intptr_t>(w) * rounds + i;
          Record* r = new Record{id, id * 7 + 1};
          if (i % 2 == 0) {
            ASSERT_EQ(list.AddEntry(r), 0);
          } else {
            ASSERT_EQ(list.AppendEntry(r), 0);
          }
          // Remove every third value again, among those the walker leaves alone (a value
          // the walker removed may be freed, and its address reused, at any moment).
          if (i % 3 == 0 && id % 5 != 0) {
            EXPECT_EQ(list.RemoveEntry(r), 0);
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    walker.join();
    EXPECT_EQ(badValues.load(), 0);
    // Every value was either released or is still live.
    EXPECT_EQ(recordsFreed.load() + static_cast<long>(list.NumEntries()),
              static_cast<long>(writers) * rounds);
    long live = 0;
    LinkedListIter it(&list);
    while (it.Next() != nullptr) ++live;
    EXPECT_EQ(live, static_cast<long>(list.NumEntries()));
  }
  EXPECT_EQ(recordsFreed.load(), static_cast<long>(writers) * rounds);
}

}  // namespace
