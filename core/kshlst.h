// kshlst: the system's one container, a circular doubly linked list of untyped values with
// an optional destructor callback for the values, an optional lock, and iterators during
// which removals are deferred (marked, then unlinked when the last iterator finishes);
// and WSQL_Lock, the mutex that lists and other owners share.
#ifndef ORVANE_CORE_KSHLST_H
#define ORVANE_CORE_KSHLST_H

#include <stdint.h>

#include <atomic>

#include "platform/base/base.h"

// A process-wide mutex (not recursive).
class WSQL_Lock {
 public:
  WSQL_Lock();
  virtual ~WSQL_Lock();
  WSQL_Lock(const WSQL_Lock&) = delete;
  WSQL_Lock& operator=(const WSQL_Lock&) = delete;
  void Lock();
  void Unlock();
  bool Valid() const { return valid; }  // false when the mutex could not be created

 private:
  Base_Lock lock;
  bool valid;
};

// One element of the ring. A single element links to itself.
class LinkedListElem {
  friend class LinkedList;

 public:
  // Links a new element in front of `before`, or makes a one-element ring when it is null.
  LinkedListElem(void* value, LinkedListElem* before);
  ~LinkedListElem();  // unlinks the element from its neighbours
  void* Value() const { return value; }
  LinkedListElem* Next() const { return next; }
  LinkedListElem* Prev() const { return prev; }
  void Next(LinkedListElem* e) { next = e; }
  void Prev(LinkedListElem* e) { prev = e; }
  void SetValue(void* v) { value = v; }
  void Remove() { removed = 1; }
  int Removed() const { return removed; }

 private:
  LinkedListElem* prev;
  LinkedListElem* next;
  void* value;
  int removed;    // 1 while marked removed and not yet unlinked
  uint32_t pins;  // iterators whose current or start element this is (under the list's lock)
};

typedef void (*LinkedListDestructor)(void* value);

class LinkedListIter;

// Status codes: 0 success, 2 no memory for a new element, 5 value not found.
// Every operation that changes or searches the list takes the list's lock for its whole
// duration; NumEntries and getHead read without it. The destructor callback runs with the
// lock held (the lock is not recursive): it must not call back into this list nor into any
// list that shares its lock.
// Values are owned by the list only when it has a destructor callback, which is called once
// per value when its element is unlinked (RemoveEntry, Clear, the end of the last iterator,
// destruction). RemoveFirst hands its value to the caller instead.
// A list is destroyed by one thread while no other thread uses it; iterators still
// registered then are detached (they return nothing more) and the values are released.
class LinkedList {
  friend class LinkedListIter;

 public:
  // Creates its own lock (runs unlocked when it cannot be created).
  explicit LinkedList(LinkedListDestructor destructor);
  // Uses `lock` (may be null: no locking), which the caller owns and may share.
  LinkedList(WSQL_Lock* lock, LinkedListDestructor destructor);
  virtual ~LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  int AddEntry(void* value);     // in front of head; becomes head. 0 or 2
  int AppendEntry(void* value);  // at the end of the ring. 0 or 2
  int RemoveEntry(void* value);  // first live element holding value. 0 or 5
  int ChangeValue(void* oldValue, void* newValue);  // 0 or 5; no destructor call
  // The first live value, or null when there is none; constant time even while iterators
  // are registered (the value goes to the caller, so its element is unlinked at once unless
  // an iterator stands on it).
  void* RemoveFirst();
  bool OnList(void* value);
  // Live entries. Widened to 32 bits: a hub reply may hold far more than 65535 rows.
  uint32_t NumEntries() const { return count.load(std::memory_order_relaxed); }
  void Clear();
  LinkedListElem* getHead() const { return head; }
  void Lock();
  void Unlock();

 protected:
  void newIterator();
  void iteratorFinished();
  void removeEntry(LinkedListElem* elem);  // lock held
  void takeEntry(LinkedListElem* elem);    // lock held; elem's value already handed out
  void pin(LinkedListElem* elem);          // lock held; elem may be null
  void unpin(LinkedListElem* elem);        // lock held; elem may be null
  LinkedListElem* findEntry(void* value);  // lock held
  uint32_t mark() const { return marked; }
  void incrMark() { marked++; }
  void decrMark() { marked--; }

 private:
  int insert(void* value, bool makeHead);
  void unlinkForReal(LinkedListElem* elem);

  // Counters are 32 bits wide so that large lists (and a Clear() of one during iteration)
  // keep correct sizes.
  uint32_t marked;       // entries marked removed, not yet unlinked
  uint32_t iterators;    // registered iterators
  uint16_t ownsLock;     // 1 when the list created its lock
  std::atomic<uint32_t> count;  // live entries (atomic: NumEntries reads it unlocked)
  LinkedListElem* head;  // first element, null when empty
  WSQL_Lock* lock;       // null: no locking
  LinkedListDestructor destructor;  // may be null: values are never freed
  LinkedListIter* iterList;  // registered iterators, detached when the list is destroyed
};

// Walks a list in ring order from the head at the start of each pass. Holds the list's lock
// only inside each call, so other threads may change the list between steps; removals made
// while any iterator is registered are deferred. Destroy it before its list; one left behind
// is detached by the list's destructor and then returns null / 5. Used by one thread at a time.
class LinkedListIter {
  friend class LinkedList;

 public:
  explicit LinkedListIter(LinkedList* list);  // a null list gives an iterator over nothing
  virtual ~LinkedListIter();
  LinkedListIter(const LinkedListIter&) = delete;
  LinkedListIter& operator=(const LinkedListIter&) = delete;
  void* Next();   // next live value, or null at the end of the pass
  int Remove();   // removes the element last returned by Next(); 0 or 5
  void Reset();   // the next Next() starts a new pass at the head

 private:
  void moveTo(LinkedListElem* newCurrent, LinkedListElem* newStart);  // list's lock held

  LinkedListElem* current;  // element last returned; null before the first and after the end
  LinkedListElem* start;    // element where the pass began
  LinkedList* list;         // null once detached
  LinkedListIter* prevIter;  // neighbours among the list's registered iterators
  LinkedListIter* nextIter;
};

#endif
