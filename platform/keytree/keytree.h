// The keyed tree: an ordered collection of objects keyed by a text taken from each object,
// walked in ascending key order. The tree owns its objects and deletes them through its
// destroy callback. Not locked: the owner serialises changes; concurrent finds and walks
// (each with its own cursor) are safe while nothing changes.
#ifndef ORVANE_PLATFORM_KEYTREE_H
#define ORVANE_PLATFORM_KEYTREE_H

struct KeyTree;

// Callbacks: compare two keys (negative, 0, positive), take the key of an object, delete one.
typedef int (*KeyTree_Compare)(const char* a, const char* b);
typedef const char* (*KeyTree_GetKey)(void* object);
typedef void (*KeyTree_Destroy_Fn)(void* object);

// Walk position; initialise with KeyTree_Reset.
struct KeyTree_Cursor {
  const char* lastKey;  // key of the object last returned, null before the first
  bool started;
};

// Creates a tree. Returns 0, 6 when a callback is missing, 7 without memory.
int KeyTree_Create(KeyTree** tree, KeyTree_Compare compare, KeyTree_GetKey getKey,
                   KeyTree_Destroy_Fn destroy);

// Deletes every object (destroy callback) and the tree. Returns 0.
int KeyTree_Destroy(KeyTree* tree);

// Inserts `object` under its key. Returns 0, or 4 when the key is already present (the
// object then stays the caller's).
int KeyTree_Insert(KeyTree* tree, void* object);

// The object with key `key`, or null.
void* KeyTree_Find(KeyTree* tree, const char* key);

// Deletes the object with key `key` (destroy callback). Returns 0, or 5 when not present.
int KeyTree_Delete(KeyTree* tree, const char* key);

// Positions `cursor` before the first object.
void KeyTree_Reset(KeyTree* tree, KeyTree_Cursor* cursor);

// The next object in ascending key order, or null after the last.
void* KeyTree_Next(KeyTree* tree, KeyTree_Cursor* cursor);

// Number of objects.
unsigned long KeyTree_Count(KeyTree* tree);

#endif
