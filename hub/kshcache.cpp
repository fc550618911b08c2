// kshcache: the cache objects and the hub's node lookups: node lists read once from
// Z9SRV.TNODELST (each managed system with the server it reports through), the online state
// of a list's members refreshed from Z9SRV.INODESTS at most every 120 seconds, and each
// online member's applications from SYSTEM.SYSAPPLS. All of it runs under the hub's cache lock.
#include "hub/kshcache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "core/kshutil.h"
#include "engine/kshreq.h"
#include "hub/kshdsr.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"

// Turns names into cached objects by running statements against the hub and keeping the rows as
// linked objects. A situation leads to its templates, a template to its managed objects, and a
// managed object's comma-separated node text to Node objects found through the node cache. The
// situation, template and node caches own their objects; node lists, template lists and msList
// hold borrowed pointers, so one Node can be shared by many lists and a status refresh through one
// list shows in the others. The public lookups call one another while holding cacheLock, which
// therefore has to be recursive.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshcache");

namespace {

const char kAllTav[] = "*ALL_TAV";
const char kMembersSql[] = "SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"%s\"";
const char kAllTavSql[] =
    "SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*ALL_TAV\" OR NODELIST = \"*HUB\"";
const char kNodeStatusSql[] =
    "SELECT Z9ONLINE,ORIGINNODE,PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
const char kApplsSql[] =
    "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"%s\")";
constexpr int kRefreshSeconds = 120;
constexpr int kNodeNameMax = CACHE_NODE_NAME_SIZE - 1;

// Room for a statement with one node name whose quotes are all doubled.
constexpr size_t kStatementSize = sizeof kApplsSql + 2 * kNodeNameMax + 1;

void destroyNode(void* node) { delete static_cast<Node*>(node); }

// A name longer than a Node can store is refused, because the cut copy in the cache would not
// compare equal to the full name later.
bool usableName(const char* name) {
  return name != nullptr && name[0] != '\0' && strlen(name) <= static_cast<size_t>(kNodeNameMax);
}

// Formats a statement with one name inside double quotes, the name's quotes doubled.
void formatWithName(char* out, size_t size, const char* format, const char* name) {
  char quoted[2 * kNodeNameMax + 1];
  size_t n = 0;
  for (const char* p = name; *p != '\0' && n + 2 < sizeof quoted; p++) {
    quoted[n++] = *p;
    if (*p == '"') quoted[n++] = '"';
  }
  quoted[n] = '\0';
  snprintf(out, size, format, quoted);
}

// Length of an output entry's value, cut to its capacity; 0 for NULL.
size_t valueLength(const sqlvar* var) {
  if (var->sqldata == nullptr || var->sqlnull != 0 || var->sqllen <= 0) return 0;
  // With sqllen 40 and sqlcapacity 32 the result is 32, so a caller does not read past the buffer
  // when the reported length is larger than what was stored.
  int length = var->sqllen < var->sqlcapacity ? var->sqllen : var->sqlcapacity;
  return length > 0 ? static_cast<size_t>(length) : 0;
}

// Keeps trailing blanks, unlike Cache_CopyValue. The size must be at least 1, since size - 1 would
// wrap around for 0.
void copyCut(char* dst, size_t size, const char* value, size_t length) {
  size_t n = length < size - 1 ? length : size - 1;
  if (n > 0) memcpy(dst, value, n);
  dst[n] = '\0';
}

}  // namespace

// Copies a blank-padded column value as a terminated string. Names must pass through here before
// they are compared with strcmp, since padding would make equal names differ.
void Cache_CopyValue(char* dst, size_t size, const char* value, size_t length) {
  if (size == 0) return;
  if (value == nullptr) length = 0;
  size_t n = strnlen(value != nullptr ? value : "", length);
  // Cut before the blanks are trimmed, so that blanks left at the end by the cut go too: "AB  CD"
  // into a size of 4 is cut to "AB " and ends as "AB". At least one character is kept, so an
  // all-blank value becomes a single blank and not an empty string.
  if (n > size - 1) n = size - 1;
  while (n > 1 && value[n - 1] == ' ') n--;
  if (n > 0) memcpy(dst, value, n);
  dst[n] = '\0';
}

// ------------------------------------------------------------------------------------------
// Objects
// ------------------------------------------------------------------------------------------

Application::Application(const char* name, size_t nameLength, const char* ver,
                         size_t versionLength, const char* lvl, size_t levelLength,
                         const char* stamp, size_t timestampLength) {
  copyCut(applName, sizeof applName, name != nullptr ? name : "", name != nullptr ? nameLength : 0);
  // The name ends at its first blank, which drops column padding; lookupNodeAppl compares it
  // exactly. The other three texts keep their blanks.
  char* blank = strchr(applName, ' ');
  if (blank != nullptr) *blank = '\0';
  copyCut(version, sizeof version, ver != nullptr ? ver : "", ver != nullptr ? versionLength : 0);
  copyCut(level, sizeof level, lvl != nullptr ? lvl : "", lvl != nullptr ? levelLength : 0);
  copyCut(timestamp, sizeof timestamp, stamp != nullptr ? stamp : "",
          stamp != nullptr ? timestampLength : 0);
}

// A null nodeList marks a node that is not a list, and a null applList means that no applications
// have been stored. The zero refreshTime makes the first status refresh due at once.
Node::Node(const char* nodeName) : online{0, 0}, refreshTime{0, 0}, nodeList(nullptr), applList(nullptr) {
  copyCut(name, sizeof name, nodeName != nullptr ? nodeName : "",
          nodeName != nullptr ? strlen(nodeName) : 0);
  thrunode[0] = '\0';
}

Node::~Node() {
  // Frees the list but not the members, which are nodes owned by the node cache. The applications
  // below belong to this node alone and are deleted one by one, because their list was created
  // without a destroy function.
  delete nodeList;
  if (applList != nullptr) {
    while (void* value = applList->RemoveFirst()) delete static_cast<Application*>(value);
    delete applList;
  }
}

void Node::setThrunode(const char* text) {
  copyCut(thrunode, sizeof thrunode, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

// Takes ownership of the list. Setting the same list again must return early, or the list being
// kept would be deleted.
void Node::addNodeList(LinkedList* list) {
  if (list == nodeList) return;
  delete nodeList;
  nodeList = list;
}

// Searches what getNodeAppls has stored and does not query the hub. The returned object stays
// owned by this node.
Application* Node::lookupNodeAppl(const char* appl) {
  bool detail = Trace_On(&traceAnchor, TRACE_DETAIL);
  if (applList == nullptr) {
    if (detail) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL,
                   "Appl list not initialized yet from Node: %.32s Appl %.8s Not Found", name,
                   appl != nullptr ? appl : "");
    }
    return nullptr;
  }
  LinkedListIter it(applList);
  while (void* value = it.Next()) {
    Application* application = static_cast<Application*>(value);
    if (appl != nullptr && strcmp(application->getApplName(), appl) == 0) {
      if (detail) {
        Trace_Printf(&traceAnchor, TRACE_DETAIL, "Appl %.8s found at Node: %.32s", appl, name);
      }
      return application;
    }
  }
  if (detail) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "Appl %.8s Not Found at Node: %.32s",
                 appl != nullptr ? appl : "", name);
  }
  return nullptr;
}

int Node::getNodeAppls(WSQL_Hub* hub) {
  if (applList != nullptr) return 0;
  if (hub == nullptr) return KSH_BAD_INPUT;
  char sql[kStatementSize];
  formatWithName(sql, sizeof sql, kApplsSql, name);
  DS_SQLSelect query(hub, sql);
  query.useGlobalPath();
  int rc = query.login(0);
  if (rc == 0) rc = query.create(0, nullptr);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to Create Application query at %.32s. %d",
                 name, rc);
    return rc;
  }
  rc = query.open();
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Application query Open Error. %d at node %s", rc,
                 name);
    return rc;
  }
  while ((rc = query.fetch()) == 0) {
    sqlda* area = query.getOutputSQLDA();
    if (area == nullptr || area->sqld < 4) {
      rc = KSH_NOT_FOUND;
      break;
    }
    const sqlvar* v[4];
    for (int i = 0; i < 4; i++) v[i] = Sql_Var(area, i);
    Application* application = new (std::nothrow)
        Application(v[0]->sqldata, valueLength(v[0]), v[1]->sqldata, valueLength(v[1]),
                    v[2]->sqldata, valueLength(v[2]), v[3]->sqldata, valueLength(v[3]));
    if (application == nullptr) {
      rc = KSH_NO_ROOM;
      break;
    }
    if (applList == nullptr) applList = new (std::nothrow) LinkedList(nullptr, nullptr);
    if (applList == nullptr || applList->AppendEntry(application) != 0) {
      delete application;
      rc = KSH_NO_ROOM;
      break;
    }
  }
  if (rc == KSH_END_OF_ROWS) rc = 0;
  if (query.CurrentState() == DS_SQLRequest::SQL_OPEN) query.close();
  if (query.CurrentState() == DS_SQLRequest::SQL_CREATED) query.drop();
  return rc;
}

ManagedObj::ManagedObj(const char* moName, size_t nameLength, const char* nodeText,
                       size_t nodeLength)
    : node(nullptr), msList(nullptr, nullptr) {
  Cache_CopyValue(name, sizeof name, moName, nameLength);
  // Kept at full length instead of in a fixed buffer, because the text may name several nodes
  // separated by commas.
  node = static_cast<char*>(malloc(nodeLength + 1));
  if (node != nullptr) {
    if (nodeLength > 0 && nodeText != nullptr) memcpy(node, nodeText, nodeLength);
    node[nodeText != nullptr ? nodeLength : 0] = '\0';
  }
}

ManagedObj::~ManagedObj() { free(node); }

SitTemplate::SitTemplate(const char* name, size_t nameLength, const char* stateText,
                         size_t stateLength)
    : moList(nullptr) {
  // Name and state are trimmed here because getCachedTemplates compares both exactly.
  Cache_CopyValue(templateName, sizeof templateName, name, nameLength);
  Cache_CopyValue(state, sizeof state, stateText, stateLength);
}

// Passing null frees the managed objects and their list through the same path as a replacement.
SitTemplate::~SitTemplate() { setMOList(nullptr); }

// Takes ownership of the list and of the managed objects in it. Those of the previous list are
// deleted here because the list itself does not delete them.
void SitTemplate::setMOList(LinkedList* list) {
  if (list == moList) return;
  if (moList != nullptr) {
    while (void* value = moList->RemoveFirst()) delete static_cast<ManagedObj*>(value);
    delete moList;
  }
  moList = list;
}

// ------------------------------------------------------------------------------------------
// Hub lookups
// ------------------------------------------------------------------------------------------

Node* WSQL_Hub::lookupNode(const char* name) {
  if (!usableName(name)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  char sql[kStatementSize];
  if (strcmp(name, kAllTav) == 0) {
    snprintf(sql, sizeof sql, "%s", kAllTavSql);
  } else {
    formatWithName(sql, sizeof sql, kMembersSql, name);
  }
  WSQL_Request aux(this, nullptr);
  aux.InitializeAuxReq(sql);
  if (aux.Start() != 0) {
    aux.Done(0);
    return nullptr;
  }
  Node* node = new (std::nothrow) Node(name);
  if (node == nullptr) {
    aux.Done(0);
    return nullptr;
  }
  char thru[CACHE_NODE_NAME_SIZE] = "";
  LinkedList* rows = aux.GetResults(RESULTS_NODES, thru, kNodeNameMax);
  node->setThrunode(thru[0] != '\0' ? thru : name);
  if (nodeCache == nullptr) nodeCache = new LinkedList(nullptr, destroyNode);
  if (nodeCache->AppendEntry(node) != 0) {
    delete node;
    node = nullptr;
  }
  if (node != nullptr && rows != nullptr) {
    node->addNodeList(rows);
    LinkedListIter it(rows);
    while (void* value = it.Next()) {
      Node* member = static_cast<Node*>(value);
      Node* cached = nullptr;
      LinkedListIter search(nodeCache);
      while (void* c = search.Next()) {
        if (c != member && strcmp(static_cast<Node*>(c)->getName(), member->getName()) == 0) {
          cached = static_cast<Node*>(c);
          break;
        }
      }
      if (cached != nullptr) {
        rows->ChangeValue(member, cached);
        delete member;
      } else if (nodeCache->AppendEntry(member) != 0) {
        rows->RemoveEntry(member);
        delete member;
      }
    }
  } else if (rows != nullptr) {
    while (void* value = rows->RemoveFirst()) delete static_cast<Node*>(value);
    delete rows;
  }
  aux.Done(0);
  return node;
}

// Finds a node by exact name in the cache and asks the hub on a miss. The first call also loads
// the *ALL_TAV list, so its members are already cached when the search starts.
Node* WSQL_Hub::lookupCachedNode(const char* name) {
  if (!usableName(name)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  if (nodeCache == nullptr) {
    nodeCache = new LinkedList(nullptr, destroyNode);
    Node* all = lookupNode(kAllTav);
    if (all != nullptr && all->getNodeList() != nullptr) {
      // Every monitoring server is reached through itself.
      LinkedListIter it(all->getNodeList());
      while (void* value = it.Next()) {
        Node* member = static_cast<Node*>(value);
        member->setThrunode(member->getName());
      }
    }
  }
  LinkedListIter it(nodeCache);
  while (void* value = it.Next()) {
    Node* node = static_cast<Node*>(value);
    if (strcmp(node->getName(), name) == 0) return node;
  }
  return lookupNode(name);
}

int WSQL_Hub::refreshCachedNodeStatus(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  Node* node = lookupCachedNode(name);
  if (node == nullptr || node->getNodeList() == nullptr) return 0;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec <= node->getRefreshTime()->tv_sec + kRefreshSeconds) return 0;
  // Set before the query, so that a failed refresh also waits for the next interval.
  node->setRefreshTime(&now);

  // A statement of its own for each refresh (at most one per 120 seconds): a prepared
  // request shared through the hub could be deleted by another thread's connection failure
  // while this one reads it.
  DS_SQLSelect query(this, kNodeStatusSql);
  query.useGlobalPath();
  int rc = query.login(0);
  if (rc == 0) rc = query.create(0, nullptr);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to Create NodeStatus query %s %s. status %d",
                 getAliasName(), getTAVName(), rc);
    return rc;
  }
  rc = query.setInputValue(0, "EM", 2);
  if (rc == 0) rc = query.setInputValue(1, "SM", 2);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "NodeStatus query Set Input Error. %d node %s", rc,
                 name);
    query.drop();
    return rc;
  }
  rc = query.open();
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "NodeStatus query Open Error. %d node %s", rc, name);
    return rc;
  }
  while ((rc = query.fetch()) == 0) {
    sqlda* area = query.getOutputSQLDA();
    if (area == nullptr || area->sqld < 2) {
      rc = KSH_NOT_FOUND;
      Trace_Printf(&traceAnchor, TRACE_ERROR, "NodeStatus query SQLDA error. %d", rc);
      break;
    }
    const sqlvar* onlineVar = Sql_Var(area, 0);
    const sqlvar* originVar = Sql_Var(area, 1);
    if (originVar->sqllen > kNodeNameMax) {
      rc = KSH_NOT_FOUND;
      Trace_Printf(&traceAnchor, TRACE_DETAIL,
                   "NodeStatus Node Name incorrect length=%d s/b 32. status=%d",
                   originVar->sqllen, rc);
      break;
    }
    char origin[CACHE_NODE_NAME_SIZE];
    Cache_CopyValue(origin, sizeof origin, originVar->sqldata, valueLength(originVar));
    char onlineText[2] = {valueLength(onlineVar) > 0 ? onlineVar->sqldata[0] : '\0', '\0'};
    LinkedListIter it(node->getNodeList());
    while (void* value = it.Next()) {
      Node* member = static_cast<Node*>(value);
      if (strcmp(member->getName(), origin) != 0) continue;
      if (member->getApplList() == nullptr && onlineText[0] == 'Y') {
        int arc = member->getNodeAppls(this);
        if (arc != 0) {
          Trace_Printf(&traceAnchor, TRACE_ERROR, "Application query error. %d at %.32s", arc,
                       member->getName());
        }
      }
      member->setOnline(onlineText);
      member->setRefreshTime(&now);
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "Node %s Online=%.1s", member->getName(),
                   onlineText);
      break;
    }
  }
  if (rc == KSH_END_OF_ROWS) rc = 0;
  if (query.CurrentState() == DS_SQLRequest::SQL_OPEN) query.close();
  if (query.CurrentState() == DS_SQLRequest::SQL_CREATED) query.drop();
  return rc;
}
