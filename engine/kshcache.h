// kshcache: the objects of a hub's cache of definitions (situations with their templates,
// managed objects, nodes and node lists with their online state and applications) and, in
// kshcache.cpp, the cache lookups of WSQL_Hub. Objects are created from hub rows with their
// column lengths and live as long as the hub's cache lists that hold them.
#ifndef ORVANE_ENGINE_KSHCACHE_H
#define ORVANE_ENGINE_KSHCACHE_H

#include <stddef.h>
#include <time.h>

#include "core/kshlst.h"

class WSQL_Hub;

// Field widths, terminator included. Names and values longer than a width are refused by
// the lookups and the row readers (Cache_Fits), never cut into another name.
constexpr int CACHE_NODE_NAME_SIZE = 33;
constexpr int CACHE_TEMPLATE_SIZE = 33;
constexpr int CACHE_STATE_SIZE = 39;
constexpr int CACHE_MO_NAME_SIZE = 56;
constexpr int CACHE_SIT_NAME_SIZE = 40;

// One application installed at a node: values cut to their widths, the name at its first
// blank.
class Application {
 public:
  Application(const char* name, size_t nameLength, const char* version, size_t versionLength,
              const char* level, size_t levelLength, const char* timestamp,
              size_t timestampLength);
  virtual ~Application() = default;
  const char* getApplName() const { return applName; }
  const char* getVersion() const { return version; }
  const char* getLevel() const { return level; }
  const char* getTimestamp() const { return timestamp; }

 private:
  char applName[9];
  char version[11];
  char level[3];
  char timestamp[17];
};

// A node or node list. A name longer than 32 characters is cut (callers refuse such names
// before they get here).
class Node {
 public:
  explicit Node(const char* name);
  // Deletes its applications and its node-list object (not the member nodes, which belong
  // to the hub's node cache).
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const char* getName() const { return name; }
  const char* getThrunode() const { return thrunode; }
  void setThrunode(const char* text);
  // The online character ("Y" online, "N" offline, NUL before the first refresh).
  const char* getOnline() const { return online; }
  void setOnline(const char* text) { online[0] = text != nullptr ? text[0] : '\0'; }
  timespec* getRefreshTime() { return &refreshTime; }
  void setRefreshTime(const timespec* t) { refreshTime = *t; }
  // Members (Node*, not owned) of a node list; null for a plain node.
  LinkedList* getNodeList() const { return nodeList; }
  void addNodeList(LinkedList* list);  // takes ownership of the list object
  LinkedList* getApplList() const { return applList; }
  // Loads the node's applications once (no-op when loaded). 0 or the query's status.
  int getNodeAppls(WSQL_Hub* hub);
  // The application of that exact name, or null.
  Application* lookupNodeAppl(const char* applName);

 private:
  char name[CACHE_NODE_NAME_SIZE];
  char thrunode[CACHE_NODE_NAME_SIZE];
  char online[2];
  timespec refreshTime;
  LinkedList* nodeList;  // owned list object; members belong to the cache
  LinkedList* applList;  // of Application*, owned
};

// A managed object of a template: its name and its NODE text (a comma-separated list).
class ManagedObj {
 public:
  ManagedObj(const char* name, size_t nameLength, const char* node, size_t nodeLength);
  virtual ~ManagedObj();
  ManagedObj(const ManagedObj&) = delete;
  ManagedObj& operator=(const ManagedObj&) = delete;
  const char* getName() const { return name; }
  const char* getNode() const { return node != nullptr ? node : ""; }
  LinkedList* getMSList() { return &msList; }
  // Adds a managed system: a node list's members that are not on the list yet, or the node
  // itself (no duplicate check).
  void addMS(Node* node);

 private:
  char name[CACHE_MO_NAME_SIZE];
  char* node;         // heap copy, owned
  LinkedList msList;  // Node*, not owned
};

// A template of a situation with its state and (once loaded) its managed objects.
class SitTemplate {
 public:
  SitTemplate(const char* name, size_t nameLength, const char* state, size_t stateLength);
  // Empties and deletes the managed-object list with its objects.
  virtual ~SitTemplate();
  SitTemplate(const SitTemplate&) = delete;
  SitTemplate& operator=(const SitTemplate&) = delete;
  const char* getTemplate() const { return templateName; }
  const char* getState() const { return state; }
  LinkedList* getMOList() const { return moList; }
  void setMOList(LinkedList* list);  // takes ownership
  // Resolves each managed object's NODE parts (split at ",", used untrimmed) through the
  // hub's node cache into its managed-system list; parts that resolve to nothing are skipped.
  // Call under the hub's cache lock.
  void buildMSLists(WSQL_Hub* hub);

 private:
  char templateName[CACHE_TEMPLATE_SIZE];
  char state[CACHE_STATE_SIZE];
  LinkedList* moList;  // ManagedObj*, owned
};

// A situation of the hub's situation cache with the templates (of the template cache, not
// owned) that distribute to at least one managed object; null when it has none.
class Situation {
 public:
  // name: NUL-terminated, at most 39 characters (longer is cut; the hub refuses such names
  // before). templates: taken over (the list object; its templates stay the cache's).
  Situation(const char* name, LinkedList* templates);
  virtual ~Situation();
  Situation(const Situation&) = delete;
  Situation& operator=(const Situation&) = delete;
  const char* getSitName() const { return sitName; }
  LinkedList* getTemplates() const { return templates; }

 private:
  char sitName[CACHE_SIT_NAME_SIZE];
  LinkedList* templates;
};

// True when a column value of `length` bytes, without its trailing blanks (the first
// character kept), fits a field of `size` bytes with its terminator.
bool Cache_Fits(const char* value, size_t length, size_t size);

// Copies `length` bytes of a column value into dst (size bytes), cut to fit, trailing blanks
// removed but the first character of a non-empty value kept.
void Cache_CopyValue(char* dst, size_t size, const char* value, size_t length);

#endif
