// kshxmlxp: the XML document model on Expat: building the tree from parser events, the query
// cursor, fragments and the serializer. Every element of a document, with its texts, lives in
// the document's store (large chunks released together), so that big replies cost a few
// allocations per megabyte instead of several per element; walks over the tree are iterative.
#include "core/kshxmlxp.h"
#include "core/kshxmltext.h"

#include <expat.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "core/kshutil.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshxmlxp");

// ---------------------------------------------------------------------------------------------
// Settings of the unit, read once.

namespace {

struct XmlSettings {
  size_t keepChunks;    // KSH_XML_KEEP_MB: chunks of 1 MB kept for reuse
  uint64_t maxElements; // KSH_XML_MAX_ELEMENTS: elements of one parsed document (0: no cap)
  size_t maxBytes;      // KSH_XML_MAX_MB: memory of one parsed document's tree (0: no cap)
};

const XmlSettings& xmlSettings() {
  static const XmlSettings settings = [] {
    XmlSettings s;
    s.keepChunks = static_cast<size_t>(Base_GetEnvRange("KSH_XML_KEEP_MB", 64, 0, 1l << 20));
    s.maxElements = static_cast<uint64_t>(Base_GetEnvRange("KSH_XML_MAX_ELEMENTS", 2000000, 0, INT32_MAX));
    s.maxBytes = static_cast<size_t>(Base_GetEnvRange("KSH_XML_MAX_MB", 256, 0, 1l << 20)) * 1024 * 1024;
    return s;
  }();
  return settings;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Store: bump allocation in chunks; everything is released when the store is deleted.

namespace {

constexpr size_t kMaxChunk = 1024 * 1024;
constexpr size_t kMinChunk = 128;

struct Chunk {
  Chunk* next;
  size_t size;  // bytes of data after the header; also keeps the data 16-byte aligned
};

// Full-size chunks of released documents, kept for the next documents up to a bound
// (KSH_XML_KEEP_MB), so that a process parsing one big reply after another reuses memory it
// has already touched instead of returning it to the system and faulting it in again.
class ChunkPool {
 public:
  static ChunkPool& instance() {
    static ChunkPool* pool = new ChunkPool;  // never destroyed: documents may outlive statics
    return *pool;
  }
  Chunk* take() {
    std::lock_guard<std::mutex> guard(mutex);
    Chunk* c = head;
    if (c != nullptr) {
      head = c->next;
      count--;
    }
    return c;
  }
  bool give(Chunk* c) {
    std::lock_guard<std::mutex> guard(mutex);
    if (count >= limit) return false;
    c->next = head;
    head = c;
    count++;
    return true;
  }

 private:
  ChunkPool() : limit(xmlSettings().keepChunks) {}
  std::mutex mutex;
  Chunk* head = nullptr;
  size_t count = 0;
  size_t limit;  // chunks of kMaxChunk bytes, i.e. megabytes
};

void releaseChunk(Chunk* c) {
  if (c->size != kMaxChunk || !ChunkPool::instance().give(c)) free(c);
}

}  // namespace

class KSH_XMLStore {
  struct Name {
    char* text;
    size_t length;
  };
  static constexpr size_t kNameSlots = 256;

 public:
  // owner: the standalone node that deletes this store, or null for a document's store.
  // Chunks start at firstChunk bytes and double up to 1 MB.
  KSH_XMLStore(size_t firstChunk, const void* owner)
      : owner(owner), chunks(nullptr), big(nullptr), top(nullptr), end(nullptr),
        nextSize(firstChunk), bytes(0), limit(0), overLimit(false), names(nullptr),
        copiedNames(0), traceCache(-1) {}
  ~KSH_XMLStore() {
    freeChunks(&chunks, nullptr);
    freeChunks(&big, nullptr);
  }
  KSH_XMLStore(const KSH_XMLStore&) = delete;
  KSH_XMLStore& operator=(const KSH_XMLStore&) = delete;

  static size_t round(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

  // Size of the first chunk when nothing is allocated yet: `expected` bytes (within 128 bytes
  // and 1 MB), so that a small tree costs about its size and a big one starts with big chunks.
  void sizeFor(size_t expected) {
    if (chunks != nullptr) return;
    expected = round(expected);
    nextSize = expected < kMinChunk ? kMinChunk : expected > kMaxChunk ? kMaxChunk : expected;
  }

  // Bytes held from the system (chunk headers included).
  size_t used() const { return bytes; }
  // A cap on used() (0: none); an allocation beyond it fails and sets overLimit.
  void setLimit(size_t cap) {
    limit = cap;
    overLimit = false;
  }
  bool limitReached() const { return overLimit; }

  // n bytes aligned for any member of a node; null when memory ran out or the cap is reached.
  void* alloc(size_t n) {
    if (n > SIZE_MAX / 8) return nullptr;
    n = round(n);
    if (n <= static_cast<size_t>(end - top)) {
      char* p = top;
      top += n;
      return p;
    }
    if (n > kMaxChunk / 4) return allocDedicated(n);
    size_t size = nextSize > n ? nextSize : n;
    if (!admit(size)) return nullptr;
    Chunk* c = size == kMaxChunk ? ChunkPool::instance().take() : nullptr;
    if (c == nullptr) {
      c = static_cast<Chunk*>(malloc(sizeof(Chunk) + size));
      if (c == nullptr) return nullptr;
      c->size = size;
    }
    bytes += sizeof(Chunk) + size;
    c->next = chunks;
    chunks = c;
    top = reinterpret_cast<char*>(c + 1);
    end = top + size;
    nextSize = size < kMaxChunk ? size * 2 : kMaxChunk;
    char* p = top;
    top += n;
    return p;
  }

  // Grows the most recent allocation p in place from oldSize to newSize bytes when the chunk
  // has room; false otherwise (p is then unchanged).
  bool extend(void* p, size_t oldSize, size_t newSize) {
    char* q = static_cast<char*>(p);
    if (q + round(oldSize) != top) return false;
    size_t more = round(newSize) - round(oldSize);
    if (more > static_cast<size_t>(end - top)) return false;
    top += more;
    return true;
  }

  char* copy(const char* text, size_t length) {
    char* p = static_cast<char*>(alloc(length + 1));
    if (p == nullptr) return nullptr;
    if (length != 0) memcpy(p, text, length);
    p[length] = '\0';
    return p;
  }

  // A copy of a name, shared with earlier elements of the same name: the rows of a reply repeat
  // a handful of names hundreds of thousands of times. The table is made only once a store has
  // copied a few dozen names, so that a small tree (a row fragment) does not pay for it.
  char* intern(const char* text, size_t length) {
    if (names == nullptr) {
      if (copiedNames < kNamesBeforeTable) {
        copiedNames++;
        return copy(text, length);
      }
      names = static_cast<Name*>(alloc(sizeof(Name) * kNameSlots));
      if (names == nullptr) return copy(text, length);
      memset(names, 0, sizeof(Name) * kNameSlots);
    }
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; i++) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    Name& slot = names[h & (kNameSlots - 1)];
    if (slot.text != nullptr && slot.length == length && memcmp(slot.text, text, length) == 0) {
      return slot.text;
    }
    char* p = copy(text, length);
    if (p != nullptr) {
      slot.text = p;
      slot.length = length;
    }
    return p;
  }

  // The state of the store at one moment; rollback returns to it, releasing every chunk
  // taken since (a failed parse gives back what it built at once).
  struct Mark {
    Chunk* chunks;
    Chunk* big;
    char* top;
    char* end;
    size_t nextSize;
    size_t bytes;
    Name* names;
    size_t copiedNames;
  };
  Mark mark() const { return Mark{chunks, big, top, end, nextSize, bytes, names, copiedNames}; }
  void rollback(const Mark& m) {
    freeChunks(&chunks, m.chunks);
    freeChunks(&big, m.big);
    top = m.top;
    end = m.end;
    nextSize = m.nextSize;
    bytes = m.bytes;
    copiedNames = m.copiedNames;
    names = m.names;
    // Slots may name texts that were just released.
    if (names != nullptr) memset(names, 0, sizeof(Name) * kNameSlots);
  }

  // The detail trace flag, fixed for the duration of a parse or a copy (see TraceCache).
  bool detail() const { return traceCache >= 0 ? traceCache != 0 : Trace_On(&traceAnchor, TRACE_DETAIL); }
  void setTraceCache(int value) { traceCache = value; }

  const void* const owner;

 private:
  static constexpr size_t kNamesBeforeTable = 32;

  bool admit(size_t size) {
    if (limit != 0 && (size + sizeof(Chunk) > limit || bytes > limit - size - sizeof(Chunk))) {
      overLimit = true;
      return false;
    }
    return true;
  }

  // A request too large for the chunk sequence gets a chunk of its own, kept on a list of its
  // own so that the current chunk keeps serving small requests.
  void* allocDedicated(size_t n) {
    if (!admit(n)) return nullptr;
    Chunk* c = static_cast<Chunk*>(malloc(sizeof(Chunk) + n));
    if (c == nullptr) return nullptr;
    c->size = n;
    bytes += sizeof(Chunk) + n;
    c->next = big;
    big = c;
    return c + 1;
  }

  // Releases the chunks of a list from its head up to (not including) stop.
  static void freeChunks(Chunk** list, Chunk* stop) {
    while (*list != nullptr && *list != stop) {
      Chunk* next = (*list)->next;
      releaseChunk(*list);
      *list = next;
    }
  }

  Chunk* chunks;   // the chunk sequence, newest first
  Chunk* big;      // dedicated chunks, newest first
  char* top;
  char* end;
  size_t nextSize;
  size_t bytes;
  size_t limit;
  bool overLimit;
  Name* names;        // name slots, made on first use
  size_t copiedNames; // names copied before the table was made
  int traceCache;     // -1: ask the trace facility each time
};

namespace {

// Fixes the detail trace flag of a store for a scope: one look-up instead of one per element.
class TraceCache {
 public:
  explicit TraceCache(KSH_XMLStore* s) : store(s) {
    if (store != nullptr) store->setTraceCache(Trace_On(&traceAnchor, TRACE_DETAIL) ? 1 : 0);
  }
  ~TraceCache() {
    if (store != nullptr) store->setTraceCache(-1);
  }
  TraceCache(const TraceCache&) = delete;
  TraceCache& operator=(const TraceCache&) = delete;

 private:
  KSH_XMLStore* store;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

bool isBlankPiece(const char* text, int length) {
  for (int i = 0; i < length; i++) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Secrets never reach the trace: elements (and attributes) named password, with or without a
// namespace prefix and in any case.
bool isSecretName(const char* name) {
  if (name == nullptr) return false;
  const char* local = strrchr(name, ':');
  local = local != nullptr ? local + 1 : name;
  return WSQL_CaseCompare(local, "password") == 0;
}

// Bytes of a name or value shown in a detail trace line.
constexpr unsigned int kTraceTextBytes = 200;

const char kMask[] = "xxxxxxx";
const size_t kMaskLength = sizeof kMask - 1;

// Escapes: the five markup characters everywhere; tab, line feed and carriage return only in
// attribute values, where a parser would otherwise turn them into blanks.
const char* escapeOf(unsigned char c, bool attribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return attribute ? "&#9;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    case '\r': return attribute ? "&#13;" : nullptr;
    default: return nullptr;
  }
}

struct EscapeTable {
  unsigned char special[2][256];  // [attribute][byte]: length of its reference, 0 when plain
  EscapeTable() {
    for (int a = 0; a < 2; a++) {
      for (int c = 0; c < 256; c++) {
        const char* e = escapeOf(static_cast<unsigned char>(c), a != 0);
        special[a][c] = static_cast<unsigned char>(e != nullptr ? strlen(e) : 0);
      }
    }
  }
};
const EscapeTable escapes;

size_t escapedLength(const char* text, size_t length, bool attribute) {
  const unsigned char* table = escapes.special[attribute ? 1 : 0];
  size_t n = length;
  for (size_t i = 0; i < length; i++) {
    unsigned char e = table[static_cast<unsigned char>(text[i])];
    if (e != 0) n += e - 1;
  }
  return n;
}

char* writeEscaped(char* out, const char* text, size_t length, bool attribute) {
  const unsigned char* table = escapes.special[attribute ? 1 : 0];
  size_t run = 0;  // start of the plain run not yet copied
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (table[c] == 0) continue;
    memcpy(out, text + run, i - run);
    out += i - run;
    const char* e = escapeOf(c, attribute);
    memcpy(out, e, table[c]);
    out += table[c];
    run = i + 1;
  }
  memcpy(out, text + run, length - run);
  return out + (length - run);
}

// Element text in the form that parsing reads back byte for byte (core/kshxmltext.h).
size_t textLength(const char* text, size_t length) { return KSH_TextLength(text, length); }

char* writeText(char* out, const char* text, size_t length) {
  return KSH_WriteText(out, text, length);
}

// Serialization in one iterative walk (no recursion, so any depth is safe). With mask set,
// secret values are written as the mask (the trace copy). With out null, only counts.
size_t serialize(KSH_DOMNode* node, char* out, bool mask);

}  // namespace

// ---------------------------------------------------------------------------------------------
// KSH_XMLAttribute

KSH_XMLAttribute::KSH_XMLAttribute(const char* n, const char* v)
    : name(n != nullptr ? WSQL_Strdup(n, 0) : nullptr),
      value(v != nullptr ? WSQL_Strdup(v, 0) : nullptr) {}

KSH_XMLAttribute::~KSH_XMLAttribute() {
  free(name);
  free(value);
}

// ---------------------------------------------------------------------------------------------
// KSH_DOMNode

static void traceAllocated(KSH_DOMNode* node) {
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "KSH_DOMNode allocated @ %#.08lX",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(node)));
}

static void traceDeleted(KSH_DOMNode* node) {
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "delete KSH_DOMNode @ %#.08lX",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(node)));
}

KSH_DOMNode::KSH_DOMNode(KSH_XMLStore* s, const char* n, size_t length)
    : name(nullptr), value(nullptr), parent(nullptr), firstChild(nullptr), lastChild(nullptr),
      nextSibling(nullptr), childCursor(nullptr), attributes(nullptr), store(s), nameLength(0),
      valueOffset(0), valueLength(0), valueCapacity(0), childCount(0), attributeCount(0),
      attributeCursor(0) {
  if (store != nullptr && length <= UINT_MAX) {
    name = store->owner == nullptr ? store->intern(n, length) : store->copy(n, length);
    if (name != nullptr) nameLength = static_cast<unsigned int>(length);
  }
  if (store != nullptr ? store->detail() : Trace_On(&traceAnchor, TRACE_DETAIL)) {
    traceAllocated(this);
  }
}

KSH_DOMNode::KSH_DOMNode(const char* n, const char* const* atts)
    : KSH_DOMNode(new (std::nothrow) KSH_XMLStore(256, this), n != nullptr ? n : "",
                  n != nullptr ? strlen(n) : 0) {
  if (name != nullptr) takeAttributes(atts);
}

KSH_DOMNode::KSH_DOMNode(const char* n, LinkedList* attrs)
    : KSH_DOMNode(new (std::nothrow) KSH_XMLStore(256, this), n != nullptr ? n : "",
                  n != nullptr ? strlen(n) : 0) {
  if (name != nullptr) takeAttributes(attrs);
}

KSH_DOMNode::~KSH_DOMNode() {
  if (Trace_On(&traceAnchor, TRACE_DETAIL)) traceDeleted(this);
  if (store != nullptr && store->owner == this) delete store;
}

int KSH_DOMNode::takeAttributes(const char* const* atts) {
  if (atts == nullptr) return 0;
  size_t pairs = 0;
  while (atts[2 * pairs] != nullptr && atts[2 * pairs + 1] != nullptr) pairs++;
  if (pairs == 0) return 0;
  if (pairs > INT32_MAX) return 7;
  attributes = static_cast<Attr*>(store->alloc(sizeof(Attr) * pairs));
  if (attributes == nullptr) return 7;
  for (size_t i = 0; i < pairs; i++) {
    if (addAttribute(atts[2 * i], atts[2 * i + 1]) != 0) return 7;
  }
  return 0;
}

int KSH_DOMNode::takeAttributes(LinkedList* attrs) {
  uint32_t room = attrs != nullptr ? attrs->NumEntries() : 0;
  if (room == 0) return 0;
  if (room > INT32_MAX) return 7;
  attributes = static_cast<Attr*>(store->alloc(sizeof(Attr) * room));
  if (attributes == nullptr) return 7;
  LinkedListIter iter(attrs);
  for (void* v = iter.Next(); v != nullptr && static_cast<uint32_t>(attributeCount) < room;
       v = iter.Next()) {
    KSH_XMLAttribute* a = static_cast<KSH_XMLAttribute*>(v);
    if (a->getName() == nullptr || a->getValue() == nullptr) continue;
    if (addAttribute(a->getName(), a->getValue()) != 0) return 7;
  }
  return 0;
}

int KSH_DOMNode::takeAttributes(const KSH_DOMNode* from) {
  if (from->attributeCount == 0) return 0;
  attributes = static_cast<Attr*>(store->alloc(sizeof(Attr) * from->attributeCount));
  if (attributes == nullptr) return 7;
  for (int32_t i = 0; i < from->attributeCount; i++) {
    if (addAttribute(from->attributes[i].name, from->attributes[i].value) != 0) return 7;
  }
  return 0;
}

// attributes must have room for one more entry.
int KSH_DOMNode::addAttribute(const char* attrName, const char* attrValue) {
  size_t nameLen = strlen(attrName);
  char* n = store->owner == nullptr ? store->intern(attrName, nameLen) : store->copy(attrName, nameLen);
  char* v = n != nullptr ? store->copy(attrValue, strlen(attrValue)) : nullptr;
  if (v == nullptr) return 7;
  attributes[attributeCount].name = n;
  attributes[attributeCount].value = v;
  attributeCount++;
  return 0;
}

int KSH_DOMNode::setValue(const char* text, int length) {
  return appendValue(text, length, store != nullptr && store->detail(), false);
}

int KSH_DOMNode::setNativeValue(const char* text, int length) { return setValue(text, length); }

int KSH_DOMNode::appendValue(const char* text, int length, bool trace, bool keepBlanks) {
  if (text == nullptr || length <= 0) return 0;
  if (!keepBlanks && isBlankPiece(text, length)) return 0;
  if (store == nullptr) return 7;
  size_t need = static_cast<size_t>(valueLength) + static_cast<size_t>(length) + 1;
  if (need > UINT_MAX) return 7;
  if (need > valueCapacity) {
    // Pieces of one value arrive one after another: grow geometrically (in place when the
    // value is the store's latest allocation), so a value in many pieces costs linear time.
    size_t capacity = KSH_XMLStore::round(need);
    if (value != nullptr && capacity < 2 * static_cast<size_t>(valueCapacity)) {
      capacity = KSH_XMLStore::round(2 * static_cast<size_t>(valueCapacity));
    }
    if (capacity > UINT_MAX) capacity = need;
    if (value == nullptr || !store->extend(value, valueCapacity, capacity)) {
      char* grown = static_cast<char*>(store->alloc(capacity));
      if (grown == nullptr) return 7;
      if (valueLength != 0) memcpy(grown, value, valueLength);
      value = grown;
    }
    valueCapacity = static_cast<unsigned int>(capacity);
  }
  memcpy(value + valueLength, text, static_cast<size_t>(length));
  valueLength += static_cast<unsigned int>(length);
  value[valueLength] = '\0';
  if (trace) {
    // One line per piece: only a bounded head of the name and of the value so far, so that a
    // value in many pieces costs linear trace output, not quadratic.
    int nameShown = static_cast<int>(nameLength < kTraceTextBytes ? nameLength : kTraceTextBytes);
    if (isSecretName(name)) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "\"%.*s\" set to \"%s\" ", nameShown, name, kMask);
    } else if (valueLength <= kTraceTextBytes) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "\"%.*s\" set to \"%s\"", nameShown, name, value);
    } else {
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "\"%.*s\" set to \"%.*s\"... (%u bytes)", nameShown,
                   name, static_cast<int>(kTraceTextBytes), value, valueLength);
    }
  }
  return 0;
}

int KSH_DOMNode::addChild(KSH_DOMNode* child) {
  if (child == nullptr) return 6;
  // A child linked already (here or elsewhere), this node itself or one of its ancestors
  // would make the children a loop that every walk follows forever.
  if (child->nextSibling != nullptr || child == lastChild) return 6;
  if (child->parent != nullptr && child->parent != this) return 6;
  if (child == this) return 6;
  // Only a node with children can be an ancestor (new elements of a parse never are, so
  // building a deep tree costs no walk).
  if (child->firstChild != nullptr) {
    for (const KSH_DOMNode* n = parent; n != nullptr; n = n->parent) {
      if (n == child) return 6;
    }
  }
  child->parent = this;
  child->valueOffset = valueLength;  // the text so far comes before it
  if (lastChild == nullptr) {
    firstChild = child;
  } else {
    lastChild->nextSibling = child;
  }
  lastChild = child;
  childCount++;
  return 0;
}

KSH_DOMNode* KSH_DOMNode::getFirstChild() {
  childCursor = firstChild;
  return childCursor;
}

KSH_DOMNode* KSH_DOMNode::getNextChild() {
  childCursor = childCursor == nullptr ? firstChild : childCursor->nextSibling;
  return childCursor;
}

void KSH_DOMNode::resetChildIter() { childCursor = nullptr; }

KSH_DOMNode* KSH_DOMNode::following() const {
  if (firstChild != nullptr) return firstChild;
  for (const KSH_DOMNode* n = this; n != nullptr; n = n->parent) {
    if (n->nextSibling != nullptr) return n->nextSibling;
  }
  return nullptr;
}

int KSH_DOMNode::getAttribute(const char* attrName, char** attrValue) {
  if (attrName == nullptr) return 5;
  for (int32_t i = 0; i < attributeCount; i++) {
    if (strcmp(attributes[i].name, attrName) == 0) {
      if (attrValue != nullptr) *attrValue = attributes[i].value;
      return 0;
    }
  }
  return 5;
}

int KSH_DOMNode::getNextAttribute(char** attrName, char** attrValue) {
  if (attributeCursor >= attributeCount) {
    attributeCursor = 0;  // the walk is over; the next call starts a new one
    return 5;
  }
  if (attrName != nullptr) *attrName = attributes[attributeCursor].name;
  if (attrValue != nullptr) *attrValue = attributes[attributeCursor].value;
  attributeCursor++;
  return 0;
}

void KSH_DOMNode::resetAttributeListIter() { attributeCursor = 0; }

int KSH_DOMNode::getAttributeAt(int32_t i, char** attrName, char** attrValue) const {
  if (i < 0 || i >= attributeCount) return 5;
  if (attrName != nullptr) *attrName = attributes[i].name;
  if (attrValue != nullptr) *attrValue = attributes[i].value;
  return 0;
}

LinkedList* KSH_DOMNode::copyAttributes() const {
  LinkedList* list = new (std::nothrow) LinkedList(xmlAttributeDestructor);
  if (list == nullptr) return nullptr;
  for (int32_t i = 0; i < attributeCount; i++) {
    KSH_XMLAttribute* a = new (std::nothrow) KSH_XMLAttribute(attributes[i].name,
                                                              attributes[i].value);
    if (a == nullptr || a->getName() == nullptr || a->getValue() == nullptr ||
        list->AppendEntry(a) != 0) {
      delete a;
      delete list;
      return nullptr;
    }
  }
  return list;
}

void KSH_DOMNode::xmlAttributeDestructor(void* attribute) {
  delete static_cast<KSH_XMLAttribute*>(attribute);
}

// ---------------------------------------------------------------------------------------------
// KSH_XML: construction, building and parsing

KSH_XML::KSH_XML()
    : rootNode(nullptr), lastNode(nullptr), openNode(nullptr), currentNode(nullptr),
      arrayParent(nullptr), childParent(nullptr), rootName(nullptr), lastRoot(nullptr),
      arrayIndex(0), xmlText(nullptr), parseError(nullptr), xmlLength(0),
      store(new (std::nothrow) KSH_XMLStore(kMinChunk, nullptr)),
      activeParser(nullptr), activeText(nullptr), activeLength(0), inCData(false),
      stopReason(kStopNone), stopLine(0), stopColumn(0), elementCount(0),
      maxElements(xmlSettings().maxElements), maxBytes(xmlSettings().maxBytes) {}

KSH_XML::~KSH_XML() {
  for (KSH_XML* f : fragments) delete f;
  // Elements keep nothing outside the store, so releasing the store releases them all.
  if (Trace_On(&traceAnchor, TRACE_DETAIL)) {
    for (KSH_DOMNode* n = rootNode; n != nullptr; n = n->following()) traceDeleted(n);
  }
  delete store;
  free(rootName);
  free(xmlText);
  free(parseError);
}

int KSH_XML::initializeXML() { return 0; }

int KSH_XML::terminateXML() { return 0; }

void KSH_XML::xmlElementDestructor(void* node) { delete static_cast<KSH_DOMNode*>(node); }

void KSH_XML::xmlFragmentDestructor(void* document) { delete static_cast<KSH_XML*>(document); }

void KSH_XML::setLimits(uint64_t elements, size_t bytes) {
  maxElements = elements;
  maxBytes = bytes;
}

size_t KSH_XML::getMemoryUsed() const { return store != nullptr ? store->used() : 0; }

void KSH_XML::setRootName(const char* name) {
  free(rootName);
  rootName = name != nullptr ? WSQL_Strdup(name, 0) : nullptr;
}

KSH_DOMNode* KSH_XML::newNode(const char* name) {
  if (store == nullptr || name == nullptr) return nullptr;
  void* mem = store->alloc(sizeof(KSH_DOMNode));
  if (mem == nullptr) return nullptr;
  KSH_DOMNode* node = new (mem) KSH_DOMNode(store, name, strlen(name));
  return node->valid() ? node : nullptr;
}

int KSH_XML::linkNode(KSH_DOMNode* node, const char* name) {
  if (rootName == nullptr) {
    rootName = WSQL_Strdup(name, 0);
    if (rootName == nullptr) return 7;
  }
  lastNode = node;
  elementCount++;
  if (openNode != nullptr) {
    openNode->addChild(node);
  } else {
    // A parentless element: the document element, or one more tree when a used document is
    // filled again. They are chained so that a document-order walk finds every element.
    if (rootNode == nullptr) {
      rootNode = node;
    } else {
      lastRoot->nextSibling = node;
    }
    lastRoot = node;
  }
  openNode = node;
  return 0;
}

int KSH_XML::addElement(const char* name, const char* const* atts) {
  KSH_DOMNode* node = newNode(name);
  if (node == nullptr || node->takeAttributes(atts) != 0) return 7;
  return linkNode(node, name);
}

int KSH_XML::addElement(const char* name, LinkedList* attrs) {
  KSH_DOMNode* node = newNode(name);
  if (node == nullptr || node->takeAttributes(attrs) != 0) return 7;
  return linkNode(node, name);
}

// Text belongs to the element that is open: after a child's end tag that is its parent, not
// the child (which took the text after an empty element into it).
int KSH_XML::setElementValue(const char* text, int length) {
  if (openNode == nullptr) return 0;
  return openNode->appendValue(text, length, traceDetail(), false);
}

int KSH_XML::setNativeElementValue(const char* text, int length) {
  if (openNode == nullptr) return 0;
  return openNode->appendValue(text, length, traceDetail(), false);
}

bool KSH_XML::traceDetail() const {
  return store != nullptr ? store->detail() : Trace_On(&traceAnchor, TRACE_DETAIL);
}

void KSH_XML::closeElement() {
  if (openNode != nullptr) openNode = openNode->parent;
}

// Stops the parse in progress for a reason parseMessage reports (the first reason counts);
// Expat may still deliver an event or two, which the callbacks then ignore.
void KSH_XML::stopParse(int reason) {
  if (stopReason != kStopNone) return;
  stopReason = reason;
  if (activeParser != nullptr) {
    stopLine = static_cast<unsigned long>(XML_GetCurrentLineNumber(activeParser));
    stopColumn = static_cast<unsigned long>(XML_GetCurrentColumnNumber(activeParser));
    XML_StopParser(activeParser, XML_FALSE);
  }
}

// A builder failed: past the memory cap of the parse, or out of memory.
void KSH_XML::buildFailed() {
  stopParse(store != nullptr && store->limitReached() ? kStopMemoryCap : kStopNoMemory);
}

void KSH_XML::startXMLElement(void* document, const char* name, const char** atts) {
  KSH_XML* d = static_cast<KSH_XML*>(document);
  if (d->stopReason != kStopNone) return;
  if (d->addElement(name, static_cast<const char* const*>(atts)) != 0) d->buildFailed();
}

void KSH_XML::startXMLElement(void* document, const char* name, LinkedList* attrs) {
  KSH_XML* d = static_cast<KSH_XML*>(document);
  if (d->stopReason != kStopNone) return;
  if (d->addElement(name, attrs) != 0) d->buildFailed();
}

void KSH_XML::parsedStart(void* document, const char* name, const char** atts) {
  KSH_XML* d = static_cast<KSH_XML*>(document);
  if (d->stopReason != kStopNone) return;
  if (d->maxElements != 0 && d->elementCount >= d->maxElements) {
    d->stopParse(kStopElements);
    return;
  }
  startXMLElement(document, name, atts);
}

// SOAP messages and hub replies carry no DTD. An internal entity may expand into any number
// of elements from a few bytes, so a document that declares one is refused; external
// entities are never read.
void KSH_XML::parsedEntityDecl(void* document, bool internal) {
  if (internal) static_cast<KSH_XML*>(document)->stopParse(kStopEntity);
}

void KSH_XML::endXMLElement(void* document, const char* /*name*/) {
  static_cast<KSH_XML*>(document)->closeElement();
}

void KSH_XML::XMLCharDataHandler(void* document, const char* s, int len) {
  KSH_XML* d = static_cast<KSH_XML*>(document);
  if (d->stopReason != kStopNone) return;
  if (d->setElementValue(s, len) != 0) d->buildFailed();
}

void KSH_XML::parsedCData(void* document, bool inside) {
  static_cast<KSH_XML*>(document)->inCData = inside;
}

// A blank-only piece is layout when it was written literally outside a CDATA section; blanks
// that come from a character reference or a CDATA section are content and kept.
void KSH_XML::parsedCharData(void* document, const char* s, int len) {
  KSH_XML* d = static_cast<KSH_XML*>(document);
  if (d->stopReason != kStopNone || d->openNode == nullptr || s == nullptr || len <= 0) return;
  if (isBlankPiece(s, len) && !d->inCData && d->literalEvent()) return;
  if (d->openNode->appendValue(s, len, d->traceDetail(), true) != 0) d->buildFailed();
}

// True when the raw text of the parser's current event holds only bytes of literal blanks (in
// any of the parser's encodings: UTF-16 adds zero bytes), that is, no reference produced it.
bool KSH_XML::literalEvent() const {
  if (activeParser == nullptr || activeText == nullptr) return true;
  XML_Index at = XML_GetCurrentByteIndex(activeParser);
  int count = XML_GetCurrentByteCount(activeParser);
  if (at < 0 || count <= 0 || static_cast<unsigned long long>(at) + static_cast<unsigned>(count) >
                                  activeLength) {
    return true;
  }
  const char* raw = activeText + at;
  for (int i = 0; i < count; i++) {
    char c = raw[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0') return false;
  }
  return true;
}

void KSH_XML::XMLNativeCharDataHandler(void* document, const char* s, int len) {
  KSH_XML* d = static_cast<KSH_XML*>(document);
  if (d->stopReason != kStopNone) return;
  if (d->setNativeElementValue(s, len) != 0) d->buildFailed();
}

// Expat's handler types, bound to the char** forms of the callbacks.
static void expatStart(void* document, const XML_Char* name, const XML_Char** atts) {
  KSH_XML::parsedStart(document, name, atts);
}
static void expatEnd(void* document, const XML_Char* name) {
  KSH_XML::endXMLElement(document, name);
}
static void expatCharData(void* document, const XML_Char* s, int len) {
  KSH_XML::parsedCharData(document, s, len);
}
static void expatStartCData(void* document) { KSH_XML::parsedCData(document, true); }
static void expatEndCData(void* document) { KSH_XML::parsedCData(document, false); }
static void expatEntityDecl(void* document, const XML_Char* /*name*/, int /*parameter*/,
                            const XML_Char* value, int /*valueLength*/, const XML_Char* /*base*/,
                            const XML_Char* /*systemId*/, const XML_Char* /*publicId*/,
                            const XML_Char* /*notation*/) {
  KSH_XML::parsedEntityDecl(document, value != nullptr);
}

void KSH_XML::reportXMLParserError(XML_ParserStruct* parser) {
  enum XML_Error code = XML_GetErrorCode(parser);
  const XML_LChar* message = XML_ErrorString(code);
  free(parseError);
  parseError = nullptr;
  if (message == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "(unknown message %d)", static_cast<int>(code));
    return;
  }
  char line[512];
  snprintf(line, sizeof line, "%d:%d: %s\n", static_cast<int>(XML_GetCurrentLineNumber(parser)),
           static_cast<int>(XML_GetCurrentColumnNumber(parser)), message);
  parseError = WSQL_Strdup(line, 0);
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%.*s", static_cast<int>(strcspn(line, "\n")), line);
}

void KSH_XML::reportXMLIncompleteError(XML_ParserStruct* /*parser*/, const char* name) {
  free(parseError);
  parseError = nullptr;
  // The name comes from the text; bound it so the message stays readable.
  char line[512];
  snprintf(line, sizeof line, "no ending tag for tag name \"%.400s\"", name != nullptr ? name : "");
  parseError = WSQL_Strdup(line, 0);
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%s", line);
}

// Records a failure that is not Expat's (no memory, no parser) and returns status.
int KSH_XML::parseFailed(int status) {
  free(parseError);
  parseError = WSQL_Strdup("no memory to parse the XML text; free memory or send a smaller text",
                           0);
  Trace_Printf(&traceAnchor, TRACE_ERROR, "no memory to parse an XML text of %u bytes",
               xmlLength);
  return status;
}

// Reports why the parse was stopped; returns the status of parseMessage.
int KSH_XML::reportStop() {
  char message[160];
  const char* setting = nullptr;
  switch (stopReason) {
    case kStopEntity:
      snprintf(message, sizeof message, "entity declarations are not accepted");
      break;
    case kStopElements:
      snprintf(message, sizeof message, "more than %llu elements in one document",
               static_cast<unsigned long long>(maxElements));
      setting = "KSH_XML_MAX_ELEMENTS";
      break;
    case kStopMemoryCap:
      snprintf(message, sizeof message, "the document needs more than %llu MB of memory",
               static_cast<unsigned long long>((maxBytes + 1024 * 1024 - 1) / (1024 * 1024)));
      setting = "KSH_XML_MAX_MB";
      break;
    default:
      return parseFailed(7);
  }
  char line[256];
  snprintf(line, sizeof line, "%lu:%lu: %s\n", stopLine, stopColumn, message);
  free(parseError);
  parseError = WSQL_Strdup(line, 0);
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%lu:%lu: %s%s%s", stopLine, stopColumn, message,
               setting != nullptr ? "; the setting " : "", setting != nullptr ? setting : "");
  return 6;
}

struct KSH_XML::ParseMark {
  KSH_XMLStore::Mark store;
  KSH_DOMNode* lastRoot;
  KSH_DOMNode* lastNode;
  bool hadRootName;
  uint64_t elementCount;
};

// Gives back at once everything a failed parse built: its elements leave the document and
// their memory returns to the store's state before the parse.
void KSH_XML::discardParse(const ParseMark& m) {
  KSH_DOMNode* first = m.lastRoot != nullptr ? m.lastRoot->nextSibling : rootNode;
  if (traceDetail()) {
    for (KSH_DOMNode* n = first; n != nullptr; n = n->following()) traceDeleted(n);
  }
  if (m.lastRoot != nullptr) {
    m.lastRoot->nextSibling = nullptr;
  } else {
    rootNode = nullptr;
  }
  lastRoot = m.lastRoot;
  lastNode = m.lastNode;
  openNode = nullptr;
  if (!m.hadRootName) {
    free(rootName);
    rootName = nullptr;
  }
  elementCount = m.elementCount;
  store->rollback(m.store);
}

int KSH_XML::parseMessage(const char* text, unsigned int length) {
  Trace_Scope scope(&traceAnchor, "KSH_XML::parseMessage");
  if (text == nullptr) length = 0;
  xmlLength = length;
  openNode = nullptr;  // a text is a tree of its own, even after a parse that failed midway
  if (length > static_cast<unsigned int>(INT_MAX) - 1) return scope.rc = parseFailed(7);
  if (store == nullptr) return scope.rc = parseFailed(7);
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return scope.rc = parseFailed(7);
  XML_SetElementHandler(parser, expatStart, expatEnd);
  XML_SetCharacterDataHandler(parser, expatCharData);
  XML_SetCdataSectionHandler(parser, expatStartCData, expatEndCData);
  XML_SetEntityDeclHandler(parser, expatEntityDecl);
  XML_SetUserData(parser, this);

  ParseMark mark{store->mark(), lastRoot, lastNode, rootName != nullptr, elementCount};
  store->sizeFor(2 * static_cast<size_t>(length));
  store->setLimit(maxBytes);
  int rc = 0;
  char* buffer = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(length) + 1));
  if (buffer == nullptr) {
    rc = parseFailed(7);
  } else {
    if (length != 0) memcpy(buffer, text, length);
    buffer[length] = '\0';
    activeParser = parser;
    activeText = text;
    activeLength = length;
    inCData = false;
    stopReason = kStopNone;
    TraceCache traceCache(store);
    enum XML_Status status = XML_ParseBuffer(parser, static_cast<int>(length), length == 0);
    if (status != XML_STATUS_ERROR && openNode != nullptr) {
      reportXMLIncompleteError(parser, openNode->getName());
      rc = 6;
    } else if (status != XML_STATUS_ERROR && length != 0) {
      // The text is complete: let Expat judge what follows the document element (stray
      // text, a cut-off token, or no element at all), which it holds back until told so.
      status = XML_ParseBuffer(parser, 0, XML_TRUE);
    }
    if (status == XML_STATUS_ERROR) {
      if (stopReason != kStopNone) {
        rc = reportStop();
      } else {
        reportXMLParserError(parser);
        rc = XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY ? 7 : 6;
      }
    }
    activeParser = nullptr;
    activeText = nullptr;
    activeLength = 0;
    stopReason = kStopNone;
  }
  store->setLimit(0);
  XML_ParserFree(parser);
  if (rc != 0) discardParse(mark);
  return scope.rc = rc;
}

// ---------------------------------------------------------------------------------------------
// Queries

int KSH_XML::getElementValue(const char* name, char** value, unsigned int* length,
                             char** tagName, KSH_DOMNode* parent) {
  if (name == nullptr) return 5;
  size_t nameLength = strlen(name);
  KSH_DOMNode* match = nullptr;
  for (KSH_DOMNode* n = rootNode; n != nullptr; n = n->following()) {
    if (parent != KSH_ANY_PARENT && n->parent != parent) continue;
    if (n->nameLength == nameLength && memcmp(n->name, name, nameLength) == 0) {
      match = n;
      break;
    }
  }
  if (match == nullptr) return 5;
  if (tagName != nullptr) *tagName = match->name;
  if (value != nullptr) {
    if (match->value == nullptr || match->valueLength == 0) return 5;
    currentNode = match;
    *value = match->value;
    if (length != nullptr) *length = match->valueLength;
    return 0;
  }
  currentNode = match;
  return 0;
}

int KSH_XML::testElement(const char* name) {
  return getElementValue(name, nullptr, nullptr, nullptr, KSH_ANY_PARENT);
}

int KSH_XML::testElementImmediate(const char* name) {
  return getElementValue(name, nullptr, nullptr, nullptr, currentNode);
}

void KSH_XML::clearArray() {
  arrayList.clear();
  arrayParent = nullptr;
  arrayIndex = 0;
}

// Fills the array with the children of parentNode named name (or with `first` alone when there
// is no parent). 0, 5 when nothing matched, 7 when memory ran out.
int KSH_XML::buildArray(KSH_DOMNode* parentNode, KSH_DOMNode* first, const char* name) {
  try {
    if (parentNode == nullptr) {
      if (first != nullptr) arrayList.push_back(first);
    } else {
      size_t nameLength = strlen(name);
      for (KSH_DOMNode* c = parentNode->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->nameLength == nameLength && memcmp(c->name, name, nameLength) == 0) {
          arrayList.push_back(c);
        }
      }
      parentNode->childCursor = nullptr;  // the parent's own child walk starts over
    }
  } catch (const std::bad_alloc&) {
    arrayList.clear();
    return 7;
  }
  return arrayList.empty() ? 5 : 0;
}

int KSH_XML::getArray(const char* name, unsigned int* count) {
  clearArray();
  if (count != nullptr) *count = 0;
  if (name == nullptr) return 5;
  size_t nameLength = strlen(name);
  KSH_DOMNode* match = nullptr;
  for (KSH_DOMNode* n = rootNode; n != nullptr; n = n->following()) {
    if (n->nameLength == nameLength && memcmp(n->name, name, nameLength) == 0) {
      match = n;
      break;
    }
  }
  if (match == nullptr) return 5;
  currentNode = nullptr;
  arrayParent = match->parent;
  int rc = buildArray(arrayParent, match, name);
  if (rc != 0) return rc;
  currentNode = arrayList.front();
  if (count != nullptr) *count = static_cast<unsigned int>(arrayList.size());
  return 0;
}

int KSH_XML::getArrayImmediate(const char* name, unsigned int* count, void* parent) {
  clearArray();
  if (count != nullptr) *count = 0;
  arrayParent = parent != nullptr ? static_cast<KSH_DOMNode*>(parent) : currentNode;
  currentNode = nullptr;
  if (arrayParent == nullptr || name == nullptr) return 5;
  int rc = buildArray(arrayParent, nullptr, name);
  if (rc != 0) return rc;
  currentNode = arrayList.front();
  if (count != nullptr) *count = static_cast<unsigned int>(arrayList.size());
  return 0;
}

int KSH_XML::nextNode() {
  size_t size = arrayList.size();
  // arrayIndex == size marks a finished walk; the next call starts over at the first element.
  arrayIndex = arrayIndex >= size ? 0 : arrayIndex + 1;
  if (arrayIndex >= size) {
    arrayIndex = size;
    currentNode = nullptr;
    return 5;
  }
  currentNode = arrayList[arrayIndex];
  return 0;
}

int KSH_XML::getNodeValue(KSH_DOMNode* node, char** value, unsigned int* length) {
  char* v = node != nullptr ? node->value : nullptr;
  unsigned int l = node != nullptr ? node->valueLength : 0;
  if (value != nullptr) *value = v;
  if (length != nullptr) *length = l;
  return v == nullptr || l == 0 ? 5 : 0;
}

int KSH_XML::getNodeValue(char** value, unsigned int* length) {
  return getNodeValue(currentNode, value, length);
}

int KSH_XML::getNodeTagname(char** name) {
  if (currentNode == nullptr) return 5;
  if (name != nullptr) *name = currentNode->name;
  return 0;
}

KSH_DOMNode* KSH_XML::getFirstChild() {
  if (currentNode != nullptr) {
    childParent = currentNode;
    KSH_DOMNode* child = currentNode->getFirstChild();
    if (child != nullptr) currentNode = child;
    return child;
  }
  childParent = nullptr;
  currentNode = rootNode;
  return rootNode;
}

KSH_DOMNode* KSH_XML::getNextChild() {
  currentNode = childParent != nullptr ? childParent->getNextChild() : nullptr;
  return currentNode;
}

int KSH_XML::getChild() {
  if (openNode == nullptr) return 7;
  openNode = openNode->getNextChild();
  return openNode != nullptr ? 0 : 7;
}

int KSH_XML::getParent() {
  if (openNode == nullptr || openNode->parent == nullptr) return 8;
  openNode = openNode->parent;
  return 0;
}

int KSH_XML::getAttribute(const char* name, char** value) {
  if (currentNode == nullptr) return 5;
  return currentNode->getAttribute(name, value);
}

int KSH_XML::getAttributeList() {
  if (currentNode == nullptr || currentNode->attributeCount == 0) return 5;
  currentNode->resetAttributeListIter();
  return 0;
}

int KSH_XML::getNextAttribute(char** name, char** value) {
  if (currentNode == nullptr) return 5;
  return currentNode->getNextAttribute(name, value);
}

// ---------------------------------------------------------------------------------------------
// Fragments

KSH_XML* KSH_XML::createFragment(KSH_DOMNode* node) {
  Trace_Scope scope(&traceAnchor, "KSH_XML::createFragment");
  if (node == nullptr) node = currentNode;
  if (node == nullptr) return nullptr;
  KSH_XML* fragment = new (std::nothrow) KSH_XML;
  if (fragment == nullptr) return nullptr;
  fragment->xmlLength = xmlLength;
  // A fragment's store starts at the size of the copy, so that a row fragment costs about its
  // nodes rather than a chunk made for a whole reply.
  if (fragment->store != nullptr) fragment->store->sizeFor(treeBytes(node));
  bool kept = false;
  if (dupTree(fragment, node) == 0) {
    try {
      fragments.push_back(fragment);
      kept = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!kept) {
    delete fragment;
    scope.rc = 7;
    return nullptr;
  }
  return fragment;
}

// Bytes the store needs for a copy of node's subtree (names counted as copies).
size_t KSH_XML::treeBytes(KSH_DOMNode* node) {
  size_t total = 0;
  KSH_DOMNode* n = node;
  while (n != nullptr) {
    total += KSH_XMLStore::round(sizeof(KSH_DOMNode)) + KSH_XMLStore::round(n->nameLength + 1);
    if (n->value != nullptr && n->valueLength != 0) total += KSH_XMLStore::round(n->valueLength + 1);
    if (n->attributeCount != 0) {
      total += KSH_XMLStore::round(sizeof(KSH_DOMNode::Attr) * static_cast<size_t>(n->attributeCount));
      for (int32_t i = 0; i < n->attributeCount; i++) {
        total += KSH_XMLStore::round(strlen(n->attributes[i].name) + 1) +
                 KSH_XMLStore::round(strlen(n->attributes[i].value) + 1);
      }
    }
    if (n->firstChild != nullptr) {
      n = n->firstChild;
      continue;
    }
    while (n != nullptr && n != node && n->nextSibling == nullptr) n = n->parent;
    if (n == nullptr || n == node) break;
    n = n->nextSibling;
  }
  return total;
}

KSH_XML* KSH_XML::createChildFragment() { return createFragment(getFirstChild()); }

int KSH_XML::dupTree(KSH_XML* target, KSH_DOMNode* node) {
  if (target == nullptr || node == nullptr) return 0;
  TraceCache traceCache(target->store);
  bool trace = target->traceDetail();
  // Pre-order walk over the sibling links; the parent links bring it back up, so the depth of
  // the tree costs no stack.
  KSH_DOMNode* n = node;
  for (;;) {
    KSH_DOMNode* copy = target->newNode(n->name);
    if (copy == nullptr || copy->takeAttributes(n) != 0) return 7;
    if (target->linkNode(copy, n->name) != 0) return 7;
    // The parent's whole value was copied before its children: the child keeps its place.
    if (n != node) copy->valueOffset = n->valueOffset;
    if (n->value != nullptr && n->valueLength != 0) {
      if (n->valueLength > static_cast<unsigned int>(INT_MAX)) return 7;
      // The value is copied whole: blanks it holds are content, not layout.
      if (copy->appendValue(n->value, static_cast<int>(n->valueLength), trace, true) != 0) {
        return 7;
      }
    }
    if (n->firstChild != nullptr) {
      n = n->firstChild;
      continue;
    }
    for (;;) {
      target->closeElement();
      if (n == node) return 0;
      if (n->nextSibling != nullptr) {
        n = n->nextSibling;
        break;
      }
      n = n->parent;
      if (n == nullptr) return 0;  // a hand-built tree without parent links
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Serialization

namespace {

// Bytes of n's value that come before `child` (all of it for a null child); bounded by the
// value, which a caller may have replaced after the children were added.
size_t textBefore(KSH_DOMNode* n, KSH_DOMNode* child) {
  size_t length = n->getValue() != nullptr ? n->getValueLength() : 0;
  if (child == nullptr) return length;
  return child->valueOffsetInParent() < length ? child->valueOffsetInParent() : length;
}

// Start tag with attributes, and the value; returns the end of what was written (or, when out
// is null, adds the length to *size).
char* writeOpen(KSH_DOMNode* n, char* out, size_t* size, bool mask) {
  bool secret = mask && isSecretName(n->getName());
  size_t nameLength = n->getNameLength();
  size_t total = 2 + nameLength;  // '<' name '>'
  if (out != nullptr) {
    *out++ = '<';
    memcpy(out, n->getName(), nameLength);
    out += nameLength;
  }
  char* attrName;
  char* attrValue;
  for (int32_t i = 0; n->getAttributeAt(i, &attrName, &attrValue) == 0; i++) {
    size_t an = strlen(attrName);
    bool hidden = mask && isSecretName(attrName);
    const char* v = hidden ? kMask : attrValue;
    size_t vn = hidden ? kMaskLength : strlen(attrValue);
    total += 4 + an + escapedLength(v, vn, true);  // ' ' name '=' '"' value '"'
    if (out != nullptr) {
      *out++ = ' ';
      memcpy(out, attrName, an);
      out += an;
      *out++ = '=';
      *out++ = '"';
      out = writeEscaped(out, v, vn, true);
      *out++ = '"';
    }
  }
  if (out != nullptr) *out++ = '>';
  if (n->getValue() != nullptr && n->getValueLength() != 0) {
    // The text before the first child; the rest follows the children it comes after.
    const char* v = secret ? kMask : n->getValue();
    size_t vn = secret ? kMaskLength : textBefore(n, n->firstChildNode());
    total += textLength(v, vn);
    if (out != nullptr) out = writeText(out, v, vn);
  }
  if (size != nullptr) *size += total;
  return out;
}

// The parent's text between `child` and the next child (or the end), written after the
// child's end tag.
char* writeTail(KSH_DOMNode* child, char* out, size_t* size, bool mask) {
  KSH_DOMNode* parent = child->getParent();
  if (parent == nullptr || parent->getValue() == nullptr) return out;
  if (mask && isSecretName(parent->getName())) return out;
  size_t from = textBefore(parent, child);
  size_t to = textBefore(parent, child->nextSiblingNode());
  if (to <= from) return out;
  const char* v = parent->getValue() + from;
  if (size != nullptr) *size += textLength(v, to - from);
  if (out != nullptr) out = writeText(out, v, to - from);
  return out;
}

char* writeClose(KSH_DOMNode* n, char* out, size_t* size) {
  size_t nameLength = n->getNameLength();
  if (size != nullptr) *size += 3 + nameLength;
  if (out != nullptr) {
    *out++ = '<';
    *out++ = '/';
    memcpy(out, n->getName(), nameLength);
    out += nameLength;
    *out++ = '>';
  }
  return out;
}

size_t serialize(KSH_DOMNode* node, char* out, bool mask) {
  size_t size = 0;
  if (node == nullptr) return 0;
  // Pre-order over the sibling links, climbing back by the parent links: no recursion, and
  // no cursor of the tree is touched, so writing never disturbs a caller's walk.
  KSH_DOMNode* n = node;
  for (;;) {
    out = writeOpen(n, out, &size, mask);
    if (n->firstChildNode() != nullptr) {
      n = n->firstChildNode();
      continue;
    }
    for (;;) {
      out = writeClose(n, out, &size);
      if (n == node) return size;
      out = writeTail(n, out, &size, mask);
      if (n->nextSiblingNode() != nullptr) {
        n = n->nextSiblingNode();
        break;
      }
      n = n->getParent();
      if (n == nullptr) return size;  // a hand-built tree without parent links
    }
  }
}

// What is inside `node`, without its own tags: its text and children in document order.
size_t serializeContent(KSH_DOMNode* node, char* out) {
  size_t size = 0;
  if (node == nullptr) return 0;
  size_t head = textBefore(node, node->firstChildNode());
  if (head != 0) {
    size += textLength(node->getValue(), head);
    if (out != nullptr) out = writeText(out, node->getValue(), head);
  }
  for (KSH_DOMNode* child = node->firstChildNode(); child != nullptr;
       child = child->nextSiblingNode()) {
    size_t n = serialize(child, out, false);
    size += n;
    if (out != nullptr) out += n;
    out = writeTail(child, out, &size, false);
  }
  return size;
}

}  // namespace

size_t KSH_XML::measureXML(KSH_DOMNode* node) { return serialize(node, nullptr, false); }

int KSH_XML::buildXML(KSH_DOMNode* node, char** cursor) {
  if (node == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
  size_t size = serialize(node, *cursor, false);
  *cursor += size;
  return 0;
}

int KSH_XML::insertTagname(KSH_DOMNode* node, char** cursor) {
  if (node == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
  memcpy(*cursor, node->name, node->nameLength);
  *cursor += node->nameLength;
  return static_cast<int>(node->nameLength);
}

int KSH_XML::insertNodeValue(KSH_DOMNode* node, char** cursor, bool leadingBlank) {
  if (node == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
  if (node->value == nullptr || node->valueLength == 0) return 0;
  char* start = *cursor;
  char* out = start;
  if (leadingBlank) *out++ = ' ';
  out = writeText(out, node->value, node->valueLength);
  *cursor = out;
  return static_cast<int>(out - start);
}

int KSH_XML::extractMessage(KSH_DOMNode* node, char** xml, unsigned int* length) {
  Trace_Scope scope(&traceAnchor, "KSH_XML::extractMessage");
  free(xmlText);
  xmlText = nullptr;
  if (node == nullptr) return scope.rc = 5;
  size_t size = serialize(node, nullptr, false);
  if (size >= UINT_MAX) return scope.rc = 7;
  xmlText = static_cast<char*>(malloc(size + 1));
  if (xmlText == nullptr) return scope.rc = 7;
  serialize(node, xmlText, false);
  xmlText[size] = '\0';
  if (xml != nullptr) *xml = xmlText;
  if (length != nullptr) *length = static_cast<unsigned int>(size);

  if (Trace_On(&traceAnchor, TRACE_DETAIL)) {
    // The trace gets its own copy with secrets masked, in lines the trace can hold.
    size_t masked = serialize(node, nullptr, true);
    char* text = static_cast<char*>(malloc(masked + 1));
    if (text != nullptr) {
      serialize(node, text, true);
      text[masked] = '\0';
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "XML:");
      const size_t piece = 3000;
      for (size_t off = 0; off < masked; off += piece) {
        int n = static_cast<int>(masked - off < piece ? masked - off : piece);
        Trace_Printf(&traceAnchor, TRACE_DETAIL, "%.*s", n, text + off);
      }
      free(text);
    }
  }
  return scope.rc = 0;
}

int KSH_XML::extractContentXML(char** xml, unsigned int* length) {
  free(xmlText);
  xmlText = nullptr;
  KSH_DOMNode* node = getRootNode();
  if (node == nullptr) return 5;
  size_t size = serializeContent(node, nullptr);
  if (size >= UINT_MAX) return 7;
  xmlText = static_cast<char*>(malloc(size + 1));
  if (xmlText == nullptr) return 7;
  serializeContent(node, xmlText);
  xmlText[size] = '\0';
  if (xml != nullptr) *xml = xmlText;
  if (length != nullptr) *length = static_cast<unsigned int>(size);
  return 0;
}

int KSH_XML::extractChildNodeXML(char** xml, unsigned int* length) {
  getFirstChild();
  return extractMessage(currentNode, xml, length);
}

int KSH_XML::extractDocumentXML(char** xml, unsigned int* length) {
  return extractMessage(rootNode, xml, length);
}
