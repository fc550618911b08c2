// kshlst: lists, deferred removal under iterators, and the shared mutex. Marked elements stay
// in the ring while any iterator is registered, so an iterator's current and start elements
// remain valid between its calls even when other threads remove entries.
#include "core/kshlst.h"

#include <new>

#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshlst");

WSQL_Lock::WSQL_Lock() : valid(Base_InitializeLock(&lock) == 0) {}

WSQL_Lock::~WSQL_Lock() {
  if (valid) Base_DestroyLock(&lock);
}

void WSQL_Lock::Lock() {
  if (valid) Base_GetLock(&lock);
}

void WSQL_Lock::Unlock() {
  if (valid) Base_ReleaseLock(&lock);
}

LinkedListElem::LinkedListElem(void* v, LinkedListElem* before) : value(v), removed(0), pins(0) {
  if (before == nullptr) {
    prev = next = this;
  } else {
    next = before;
    prev = before->prev;
    prev->next = this;
    before->prev = this;
  }
}

LinkedListElem::~LinkedListElem() {
  prev->next = next;
  next->prev = prev;
}

namespace {
// Holds a list's lock (when it has one) for a scope.
class ListGuard {
 public:
  explicit ListGuard(LinkedList* l) : list(l) { list->Lock(); }
  ~ListGuard() { list->Unlock(); }

 private:
  LinkedList* list;
};
}  // namespace

LinkedList::LinkedList(LinkedListDestructor d)
    : marked(0), iterators(0), ownsLock(0), count(0), head(nullptr), lock(nullptr),
      destructor(d), iterList(nullptr) {
  WSQL_Lock* l = new (std::nothrow) WSQL_Lock;
  if (l != nullptr && l->Valid()) {
    lock = l;
    ownsLock = 1;
  } else {
    delete l;
  }
}

LinkedList::LinkedList(WSQL_Lock* l, LinkedListDestructor d)
    : marked(0), iterators(0), ownsLock(0), count(0), head(nullptr), lock(l), destructor(d),
      iterList(nullptr) {}

LinkedList::~LinkedList() {
  {
    ListGuard guard(this);
    if (iterators != 0) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL,
                   "Deleting linked list %p with %d iterators still using it.",
                   static_cast<void*>(this), static_cast<int>(iterators));
      iterators = 0;
    }
    // An iterator left behind would otherwise reach into freed memory when it is used or
    // destroyed later.
    for (LinkedListIter* it = iterList; it != nullptr; it = it->nextIter) it->list = nullptr;
    iterList = nullptr;
  }
  Clear();
  if (ownsLock) delete lock;
}

void LinkedList::Lock() {
  if (lock != nullptr) lock->Lock();
}

void LinkedList::Unlock() {
  if (lock != nullptr) lock->Unlock();
}

int LinkedList::insert(void* value, bool makeHead) {
  ListGuard guard(this);
  LinkedListElem* e = new (std::nothrow) LinkedListElem(value, head);
  if (e == nullptr) return 2;
  if (head == nullptr || makeHead) head = e;
  count++;
  return 0;
}

int LinkedList::AddEntry(void* value) { return insert(value, true); }

int LinkedList::AppendEntry(void* value) { return insert(value, false); }

LinkedListElem* LinkedList::findEntry(void* value) {
  LinkedListElem* e = head;
  if (e == nullptr) return nullptr;
  do {
    if (e->Value() == value && !e->Removed()) return e;
    e = e->Next();
  } while (e != head);
  return nullptr;
}

void LinkedList::unlinkForReal(LinkedListElem* e) {
  if (e->Next() == e) {
    head = nullptr;
  } else if (e == head) {
    head = e->Next();
  }
  if (destructor != nullptr && e->Value() != nullptr) destructor(e->Value());
  delete e;
}

void LinkedList::removeEntry(LinkedListElem* e) {
  if (iterators != 0) {
    if (e->Removed()) return;
    count--;
    e->Remove();
    incrMark();
    return;
  }
  if (!e->Removed()) count--;
  unlinkForReal(e);
}

int LinkedList::RemoveEntry(void* value) {
  ListGuard guard(this);
  LinkedListElem* e = findEntry(value);
  if (e == nullptr) return 5;
  removeEntry(e);
  return 0;
}

int LinkedList::ChangeValue(void* oldValue, void* newValue) {
  ListGuard guard(this);
  LinkedListElem* e = findEntry(oldValue);
  if (e == nullptr) return 5;
  e->SetValue(newValue);
  return 0;
}

void* LinkedList::RemoveFirst() {
  ListGuard guard(this);
  if (head == nullptr || count == 0) return nullptr;
  // The head may be marked while iterators run; the first live element is the one to take.
  // The head itself stays, so that entries added meanwhile still come at the end of every
  // pass in progress.
  LinkedListElem* e = head;
  while (e->Removed()) e = e->Next();  // ends: count says a live element exists
  void* value = e->Value();
  // The caller takes the value over: the element gives it up so that the destructor callback,
  // now or when a deferred removal completes, never sees it.
  e->SetValue(nullptr);
  takeEntry(e);
  return value;
}

// An element whose value was handed out holds nothing to release: it stays in the ring only
// while an iterator stands on it (or began its pass there), so draining a list under an
// iterator leaves no trail of marked elements for later calls to walk.
void LinkedList::takeEntry(LinkedListElem* e) {
  if (iterators != 0 && e->pins != 0) {
    if (!e->Removed()) {
      count--;
      e->Remove();
      incrMark();
    }
    return;
  }
  if (e->Removed()) {
    decrMark();
  } else {
    count--;
  }
  unlinkForReal(e);
}

void LinkedList::pin(LinkedListElem* e) {
  if (e != nullptr) e->pins++;
}

void LinkedList::unpin(LinkedListElem* e) {
  if (e == nullptr || e->pins == 0) return;
  e->pins--;
  if (e->pins == 0 && e->Removed() && e->Value() == nullptr) {
    decrMark();
    unlinkForReal(e);
  }
}

bool LinkedList::OnList(void* value) {
  ListGuard guard(this);
  return findEntry(value) != nullptr;
}

void LinkedList::Clear() {
  ListGuard guard(this);
  if (head == nullptr) return;
  if (iterators != 0) {
    LinkedListElem* e = head;
    do {
      removeEntry(e);  // marks live elements once, skips marked ones
      e = e->Next();
    } while (e != head);
    return;
  }
  while (head != nullptr) {
    LinkedListElem* e = head;
    if (e->Removed()) {
      decrMark();
    } else {
      count--;
    }
    unlinkForReal(e);
  }
  marked = 0;
}

void LinkedList::newIterator() { iterators++; }

void LinkedList::iteratorFinished() {
  if (iterators > 0) iterators--;
  if (iterators != 0) return;
  // One trip around the ring at most, so that a wrong mark can never make the sweep spin.
  uint32_t remaining = count + marked;
  LinkedListElem* e = head;
  while (marked != 0 && head != nullptr && remaining-- > 0) {
    LinkedListElem* next = e->Next();
    if (e->Removed()) {
      decrMark();
      unlinkForReal(e);  // when e was the last element, head is now null and next is gone
    }
    e = next;
  }
  marked = 0;
}

LinkedListIter::LinkedListIter(LinkedList* l)
    : current(nullptr), start(nullptr), list(l), prevIter(nullptr), nextIter(nullptr) {
  if (list == nullptr) return;
  ListGuard guard(list);
  list->newIterator();
  nextIter = list->iterList;
  if (nextIter != nullptr) nextIter->prevIter = this;
  list->iterList = this;
}

LinkedListIter::~LinkedListIter() {
  if (list == nullptr) return;
  ListGuard guard(list);
  moveTo(nullptr, nullptr);
  if (prevIter != nullptr) {
    prevIter->nextIter = nextIter;
  } else {
    list->iterList = nextIter;
  }
  if (nextIter != nullptr) nextIter->prevIter = prevIter;
  list->iteratorFinished();
}

// Pins the new elements before the old ones are let go: letting go may unlink an element
// whose value was taken, which must never be one this iterator still stands on.
void LinkedListIter::moveTo(LinkedListElem* newCurrent, LinkedListElem* newStart) {
  LinkedListElem* oldCurrent = current;
  LinkedListElem* oldStart = start;
  list->pin(newCurrent);
  list->pin(newStart);
  current = newCurrent;
  start = newStart;
  list->unpin(oldCurrent);
  list->unpin(oldStart);
}

void* LinkedListIter::Next() {
  if (list == nullptr) return nullptr;
  ListGuard guard(list);
  LinkedListElem* c;
  LinkedListElem* s = start;
  if (current != nullptr) {
    c = current->Next();
    if (c == start) c = nullptr;  // pass over; the next call starts a new one
  } else {
    s = c = list->head;
  }
  while (c != nullptr && c->Removed()) {
    c = c->Next();
    if (c == s) c = nullptr;
  }
  moveTo(c, s);
  return current != nullptr ? current->Value() : nullptr;
}

int LinkedListIter::Remove() {
  if (list == nullptr) return 5;
  ListGuard guard(list);
  if (current == nullptr) return 5;
  list->removeEntry(current);
  return 0;
}

void LinkedListIter::Reset() {
  if (list == nullptr) {
    current = nullptr;
    start = nullptr;
    return;
  }
  ListGuard guard(list);
  moveTo(nullptr, nullptr);
}
