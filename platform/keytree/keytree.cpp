// Keyed tree on std::map with a comparator built from the caller's key comparison.
#include "platform/keytree/keytree.h"

#include <map>
#include <new>

namespace {
// Orders a std::map by the caller's comparison, so two keys count as the same entry when neither
// compares below the other. Insert takes the key from the getKey callback and stores that pointer,
// not a copy of the text. Delete and Destroy pass objects to the destroy callback if one was
// given, and a walk is KeyTree_Reset followed by KeyTree_Next until it returns null.
struct KeyLess {
  KeyTree_Compare compare;
  bool operator()(const char* a, const char* b) const { return compare(a, b) < 0; }
};
}  // namespace

struct KeyTree {
  explicit KeyTree(KeyTree_Compare c) : objects(KeyLess{c}) {}
  KeyTree_GetKey getKey = nullptr;
  KeyTree_Destroy_Fn destroy = nullptr;
  // Keys point into the objects themselves, which live as long as their entries.
  std::map<const char*, void*, KeyLess> objects;
};

int KeyTree_Create(KeyTree** tree, KeyTree_Compare compare, KeyTree_GetKey getKey,
                   KeyTree_Destroy_Fn destroy) {
  if (tree == nullptr || compare == nullptr || getKey == nullptr) return 6;
  KeyTree* t = new (std::nothrow) KeyTree(compare);
  if (t == nullptr) return 7;
  t->getKey = getKey;
  t->destroy = destroy;
  *tree = t;
  return 0;
}

int KeyTree_Destroy(KeyTree* tree) {
  if (tree == nullptr) return 0;
  for (auto& entry : tree->objects) {
    if (tree->destroy) tree->destroy(entry.second);
  }
  delete tree;
  return 0;
}

int KeyTree_Insert(KeyTree* tree, void* object) {
  const char* key = tree->getKey(object);
  return tree->objects.emplace(key, object).second ? 0 : 4;
}

void* KeyTree_Find(KeyTree* tree, const char* key) {
  auto it = tree->objects.find(key);
  return it == tree->objects.end() ? nullptr : it->second;
}

int KeyTree_Delete(KeyTree* tree, const char* key) {
  auto it = tree->objects.find(key);
  if (it == tree->objects.end()) return 5;
  void* object = it->second;
  // The entry leaves the map before the object is destroyed, so the map never holds a key that
  // points into a freed object.
  tree->objects.erase(it);
  if (tree->destroy) tree->destroy(object);
  return 0;
}

void KeyTree_Reset(KeyTree*, KeyTree_Cursor* cursor) {
  cursor->lastKey = nullptr;
  cursor->started = false;
}

void* KeyTree_Next(KeyTree* tree, KeyTree_Cursor* cursor) {
  // The cursor keeps a key, not an iterator: after "a", upper_bound finds the first key above it,
  // even one inserted since. The text behind lastKey must therefore still exist at this call.
  auto it = cursor->started ? tree->objects.upper_bound(cursor->lastKey) : tree->objects.begin();
  if (it == tree->objects.end()) return nullptr;
  cursor->started = true;
  cursor->lastKey = it->first;
  return it->second;
}

unsigned long KeyTree_Count(KeyTree* tree) { return tree->objects.size(); }
