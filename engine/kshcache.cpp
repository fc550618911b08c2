// kshcache: the cache objects and the hub's lookups: a situation's templates (Z9SRV.TTMPLSIT)
// and their managed objects (Z9SRV.TMANOBJS) read once, node lists read once from
// Z9SRV.TNODELST (each managed system with the server it reports through), the online state
// of a list's members refreshed from Z9SRV.INODESTS at most every 120 seconds through the
// hub's prepared request, and each online member's applications from SYSTEM.SYSAPPLS. All of
// it runs under the hub's cache lock (never the hub's own lock, which login takes inside).
#include "engine/kshcache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>

#include "core/kshutil.h"
#include "engine/kshreq.h"
#include "engine/kshreqrow.h"
#include "hub/kshdsr.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"

// Resolves a situation name step by step into templates, managed objects and the nodes behind
// them, asking the hub only for what is not held yet. getCachedTempsForSit leads through
// getTempsForSit, getCachedTemplates and getMOsForTemp to buildMSLists, which finds nodes with
// lookupCachedNode and, on a miss, lookupNode. The hub's situation, template and node caches own
// their objects; the lists that link them hold borrowed pointers, so one cached node can be shared
// by several lists. The hub lookups call each other while holding cacheLock, which therefore has
// to be recursive. refreshCachedNodeStatus later updates the shared nodes in place.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshcache");

namespace {

const char kAllTav[] = "*ALL_TAV";
const char kTemplatesSql[] = "SELECT TEMPLATE, STATE FROM Z9SRV.TTMPLSIT WHERE NAME = \"%s\"";
const char kManagedObjectsSql[] = "SELECT NAME,NODE FROM Z9SRV.TMANOBJS WHERE TEMPLATE = \"%s\"";
const char kMembersSql[] = "SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"%s\"";
const char kAllTavSql[] =
    "SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*ALL_TAV\" OR NODELIST = \"*HUB\"";
const char kNodeStatusSql[] =
    "SELECT Z9ONLINE,ORIGINNODE,PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
const char kApplsSql[] =
    "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"%s\")";
constexpr int kRefreshSeconds = 120;
constexpr int kNodeNameMax = CACHE_NODE_NAME_SIZE - 1;
constexpr int kSitNameMax = CACHE_SIT_NAME_SIZE - 1;
// The longest name put into a statement (a situation's).
constexpr int kQuotedNameMax = kSitNameMax;

// Room for a statement with one name whose quotes are all doubled.
constexpr size_t kStatementSize = sizeof kManagedObjectsSql + sizeof kApplsSql + 2 * kQuotedNameMax + 1;

// These three are the destructor callbacks of the hub's caches: the cache that holds an object is
// what deletes it.
void destroyNode(void* node) { delete static_cast<Node*>(node); }
void destroySituation(void* situation) { delete static_cast<Situation*>(situation); }
void destroyTemplate(void* sitTemplate) { delete static_cast<SitTemplate*>(sitTemplate); }

// A name that is too long is refused, not cut: a cut name could equal the name of another node.
bool usableName(const char* name) {
  return name != nullptr && name[0] != '\0' && strlen(name) <= static_cast<size_t>(kNodeNameMax);
}

// Formats a statement with one name inside double quotes, the name's quotes doubled.
void formatWithName(char* out, size_t size, const char* format, const char* name) {
  // Sized for the worst case, a name of kQuotedNameMax characters that are all quotes, plus the
  // NUL.
  char quoted[2 * kQuotedNameMax + 1];
  size_t n = 0;
  // Each pass may write two characters, so the test keeps room for both and the NUL. The name a"b
  // is written as a""b, which keeps its quote from ending the literal in the statement.
  for (const char* p = name; *p != '\0' && n + 2 < sizeof quoted; p++) {
    quoted[n++] = *p;
    if (*p == '"') quoted[n++] = '"';
  }
  quoted[n] = '\0';
  snprintf(out, size, format, quoted);
}

// Copies at most size - 1 bytes and adds the NUL. Trailing blanks are kept, unlike in
// Cache_CopyValue. size must be at least 1, since size - 1 would otherwise wrap round.
void copyCut(char* dst, size_t size, const char* value, size_t length) {
  size_t n = length < size - 1 ? length : size - 1;
  if (n > 0) memcpy(dst, value, n);
  dst[n] = '\0';
}

}  // namespace

// Tells whether Cache_CopyValue would keep the whole value. Trailing blanks do not count: "AB"
// followed by three blanks fits a size of 3, because two characters and the NUL remain.
bool Cache_Fits(const char* value, size_t length, size_t size) {
  if (size == 0) return false;
  if (value == nullptr) return true;
  // The value ends at its first NUL or at length, whichever comes first, so a fixed-width column
  // without a NUL is not read past its end.
  size_t n = strnlen(value, length);
  while (n > 1 && value[n - 1] == ' ') n--;
  return n <= size - 1;
}

// Copies a column value without its trailing blanks and always ends it with a NUL when size is not
// 0. A null value gives an empty string; a value of blanks only keeps one blank, as the trimming
// stops at the first character.
void Cache_CopyValue(char* dst, size_t size, const char* value, size_t length) {
  if (size == 0) return;
  if (value == nullptr) length = 0;
  size_t n = strnlen(value != nullptr ? value : "", length);
  // The cut comes before the trimming, so blanks that end up last because of the cut are removed
  // as well.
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
  // The name ends at its first blank, because lookupNodeAppl compares it with strcmp and padding
  // would prevent a match. Version, level and timestamp keep their blanks.
  char* blank = strchr(applName, ' ');
  if (blank != nullptr) *blank = '\0';
  copyCut(version, sizeof version, ver != nullptr ? ver : "", ver != nullptr ? versionLength : 0);
  copyCut(level, sizeof level, lvl != nullptr ? lvl : "", lvl != nullptr ? levelLength : 0);
  copyCut(timestamp, sizeof timestamp, stamp != nullptr ? stamp : "",
          stamp != nullptr ? timestampLength : 0);
}

// The zero refresh time makes the first refresh due at once. applList stays null until
// getNodeAppls stores a row, and nodeList stays null for a node that is not a list.
Node::Node(const char* nodeName) : online{0, 0}, refreshTime{0, 0}, nodeList(nullptr), applList(nullptr) {
  copyCut(name, sizeof name, nodeName != nullptr ? nodeName : "",
          nodeName != nullptr ? strlen(nodeName) : 0);
  thrunode[0] = '\0';
}

Node::~Node() {
  // The members of nodeList are owned by the hub's node cache, so they must outlive this list. The
  // applications belong to this node alone and are deleted one by one, as applList has no
  // destructor callback.
  delete nodeList;
  if (applList != nullptr) {
    while (void* value = applList->RemoveFirst()) delete static_cast<Application*>(value);
    delete applList;
  }
}

void Node::setThrunode(const char* text) {
  copyCut(thrunode, sizeof thrunode, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

// Takes ownership of list. Passing the list already held changes nothing; without that test it
// would be deleted and then kept.
void Node::addNodeList(LinkedList* list) {
  if (list == nodeList) return;
  delete nodeList;
  nodeList = list;
}

// Searches only what getNodeAppls has already read and never asks the hub. The comparison is
// exact, and a null appl matches nothing. The result still belongs to the node.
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

// Reads the applications of this node into applList. A non-null list means they were read before,
// and the hub is not asked again; a node that returned no rows keeps a null list and is queried at
// the next call.
int Node::getNodeAppls(WSQL_Hub* hub) {
  if (applList != nullptr) return 0;
  if (hub == nullptr) return KSH_BAD_INPUT;
  char sql[kStatementSize];
  formatWithName(sql, sizeof sql, kApplsSql, name);
  DS_SQLSelect query(hub, sql);
  query.useGlobalPath();
  // The steps depend on each other: login, create, open, then fetch. The first that fails ends the
  // method with its status.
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
    // Four columns are read below, so a row description with fewer ends the loop before any of
    // them is touched.
    if (area == nullptr || area->sqld < 4) {
      rc = KSH_NOT_FOUND;
      break;
    }
    const sqlvar* v[4];
    for (int i = 0; i < 4; i++) v[i] = Sql_Var(area, i);
    Application* application = new (std::nothrow)
        Application(v[0]->sqldata, WSQL_EntryLength(v[0]), v[1]->sqldata, WSQL_EntryLength(v[1]),
                    v[2]->sqldata, WSQL_EntryLength(v[2]), v[3]->sqldata, WSQL_EntryLength(v[3]));
    if (application == nullptr) {
      rc = KSH_NO_ROOM;
      break;
    }
    // The list is made with the first row, not earlier, because its mere presence marks the
    // applications as read.
    if (applList == nullptr) applList = new (std::nothrow) LinkedList(nullptr, nullptr);
    // Until AppendEntry succeeds nothing else refers to the application, so it has to be deleted
    // here.
    if (applList == nullptr || applList->AppendEntry(application) != 0) {
      delete application;
      rc = KSH_NO_ROOM;
      break;
    }
  }
  // Running out of rows is the normal end of the fetch loop and becomes 0; a status set before a
  // break is passed on to the caller.
  if (rc == KSH_END_OF_ROWS) rc = 0;
  // Closed, it stays prepared for the next refresh (unless the hub has let go of it).
  if (query.CurrentState() == DS_SQLRequest::SQL_OPEN) query.close();
  return rc;
}

// The node text goes to the heap because it may be a comma-separated list of names, longer than
// one node name. msList has no destructor callback, as its nodes belong to the hub's node cache.
ManagedObj::ManagedObj(const char* moName, size_t nameLength, const char* nodeText,
                       size_t nodeLength)
    : node(nullptr), msList(nullptr, nullptr) {
  Cache_CopyValue(name, sizeof name, moName, nameLength);
  node = static_cast<char*>(malloc(nodeLength + 1));
  if (node != nullptr) {
    if (nodeLength > 0 && nodeText != nullptr) memcpy(node, nodeText, nodeLength);
    node[nodeText != nullptr ? nodeLength : 0] = '\0';
  }
}

ManagedObj::~ManagedObj() { free(node); }

// Adds the managed systems that ms stands for: ms itself when it has no node list, otherwise the
// list's members in place of ms. Members are not expanded further. A null ms, which a failed
// lookup gives, is ignored.
void ManagedObj::addMS(Node* ms) {
  if (ms == nullptr) return;
  LinkedList* members = ms->getNodeList();
  if (members == nullptr) {
    msList.AppendEntry(ms);
    return;
  }
  LinkedListIter it(members);
  while (void* value = it.Next()) {
    bool present = false;
    LinkedListIter have(&msList);
    while (void* held = have.Next()) {
      // Comparing pointers is enough, since lookupNode keeps one shared object for members of the
      // same name. If A is held and the list has A and B, only B is appended.
      if (held == value) {
        present = true;
        break;
      }
    }
    if (!present) msList.AppendEntry(value);
  }
}

// Takes ownership of the list but not of the templates in it, which the template cache owns. The
// list may be null, for a situation without templates to offer.
Situation::Situation(const char* name, LinkedList* list) : templates(list) {
  copyCut(sitName, sizeof sitName, name != nullptr ? name : "", name != nullptr ? strlen(name) : 0);
}

Situation::~Situation() { delete templates; }

// Blanks at the end of both texts are removed, so that getCachedTemplates can compare them with
// strcmp. moList stays null until managed objects are found.
SitTemplate::SitTemplate(const char* name, size_t nameLength, const char* stateText,
                         size_t stateLength)
    : moList(nullptr) {
  Cache_CopyValue(templateName, sizeof templateName, name, nameLength);
  Cache_CopyValue(state, sizeof state, stateText, stateLength);
}

// Setting a null list frees the managed objects together with the old list.
SitTemplate::~SitTemplate() { setMOList(nullptr); }

// Splits each managed object's node text at the commas and gives the object the nodes found. A
// name not cached yet costs a query to the hub.
void SitTemplate::buildMSLists(WSQL_Hub* hub) {
  if (moList == nullptr || hub == nullptr) return;
  LinkedListIter it(moList);
  while (void* value = it.Next()) {
    ManagedObj* mo = static_cast<ManagedObj*>(value);
    const char* text = mo->getNode();
    // Each part as written between the commas; a part too long for a node name resolves to
    // nothing (lookupCachedNode refuses it).
    while (true) {
      const char* comma = strchr(text, ',');
      size_t n = comma != nullptr ? static_cast<size_t>(comma - text) : strlen(text);
      // Empty parts are skipped: "A,,B" gives lengths 1, 0 and 1, so only A and B are looked up.
      // The upper limit also keeps the copy inside part.
      if (n > 0 && n <= static_cast<size_t>(kNodeNameMax)) {
        char part[CACHE_NODE_NAME_SIZE];
        memcpy(part, text, n);
        part[n] = '\0';
        mo->addMS(hub->lookupCachedNode(part));
      }
      if (comma == nullptr) break;
      text = comma + 1;
    }
  }
}

// Takes ownership of list and deletes the previous one with its managed objects. Passing the same
// list again must do nothing, or the objects just kept would be freed.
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
  // Asks the hub about one name and adds the answer to the node cache. It does not search for the
  // name first; lookupCachedNode does that and comes here on a miss. The node returned belongs to
  // the cache.
  if (!usableName(name)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  char sql[kStatementSize];
  // This name has its own statement because its list also takes in the members of *HUB.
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
  // Stays empty unless GetResults reports a server for the name, which is how a known node without
  // members is told from an unknown name.
  char thru[CACHE_NODE_NAME_SIZE] = "";
  LinkedList* rows = aux.GetResults(RESULTS_NODES, thru, kNodeNameMax);
  if (rows == nullptr && thru[0] == '\0') {
    // The hub knows nothing of this name: not cached, so that the names clients send cannot
    // grow the cache without bound. The next lookup asks the hub again.
    delete node;
    aux.Done(0);
    return nullptr;
  }
  // With no server reported, the node is taken to be reached through itself.
  node->setThrunode(thru[0] != '\0' ? thru : name);
  if (nodeCache == nullptr) nodeCache = new LinkedList(nullptr, destroyNode);
  // The node enters the cache before its members are examined, so a list that contains its own
  // name is linked to this same object.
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
        // The test against member keeps an object from being taken for its own duplicate, which
        // would delete it while it is still in use.
        if (c != member && strcmp(static_cast<Node*>(c)->getName(), member->getName()) == 0) {
          cached = static_cast<Node*>(c);
          break;
        }
      }
      if (cached != nullptr) {
        // The list is pointed at the object already cached and the new copy is dropped. An online
        // state set through one list is therefore seen through every other list that shares the
        // member.
        rows->ChangeValue(member, cached);
        delete member;
      } else if (nodeCache->AppendEntry(member) != 0) {
        // A member the cache did not accept has no owner, so it must leave the list before it is
        // deleted.
        rows->RemoveEntry(member);
        delete member;
      }
    }
  } else if (rows != nullptr) {
    while (void* value = rows->RemoveFirst()) delete static_cast<Node*>(value);
    // No node took the list over, so its members and the list itself are released here.
    delete rows;
  }
  aux.Done(0);
  return node;
}

// Returns the cached node of that name, or asks the hub on a miss. The lock is held across the
// search and the query, so two threads cannot both miss and add the same name.
Node* WSQL_Hub::lookupCachedNode(const char* name) {
  if (!usableName(name)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  // The first call loads the *ALL_TAV list. The cache is created before lookupNode runs, so its
  // results land in it and this block is not entered again, even when the lookup finds nothing.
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

// Brings the online state of a list's members up to date. An unknown name, a node without members
// and a list refreshed recently all return 0 without a query. Members for which no row arrives
// keep their state.
int WSQL_Hub::refreshCachedNodeStatus(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  Node* node = lookupCachedNode(name);
  if (node == nullptr || node->getNodeList() == nullptr) return 0;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // A list refreshed at second 1000 is left alone up to and including 1120 and queried again from
  // 1121.
  if (now.tv_sec <= node->getRefreshTime()->tv_sec + kRefreshSeconds) return 0;
  // Set before the query, so that a failed refresh also waits for the next interval.
  node->setRefreshTime(&now);

  // The hub's prepared request, held by a reference of this refresh: a communication failure
  // reported meanwhile (by this thread or another) only drops the hub's reference, and the
  // request is released when the refresh lets go of it.
  std::shared_ptr<DS_SQLSelect> held = getNodeStatusRequest();
  if (held != nullptr && held->CurrentState() != DS_SQLRequest::SQL_CREATED) {
    // Left unprepared by an earlier failure: replaced by a new one.
    held.reset();
  }
  int rc = 0;
  if (held == nullptr) {
    try {
      // Both allocations here can throw. If the one for the shared count does, shared_ptr deletes
      // the request itself, so nothing is left behind.
      held = std::shared_ptr<DS_SQLSelect>(new DS_SQLSelect(this, kNodeStatusSql));
    } catch (const std::bad_alloc&) {
      rc = KSH_NO_ROOM;
    }
    if (rc == 0) {
      held->useGlobalPath();
      rc = held->login(0);
      if (rc == 0) rc = held->create(0, nullptr);
    }
    if (rc != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to Create NodeStatus query %s %s. status %d",
                   getAliasName(), getTAVName(), rc);
      return rc;
    }
    // The hub gets the request only after login and create succeeded; on the failure path above,
    // held is the last reference and releases it.
    setNodeStatusRequest(held);
  }
  DS_SQLSelect& query = *held;
  // The two parameter markers must have their values before each open; they are numbered from 0.
  rc = query.setInputValue(0, "EM", 2);
  if (rc == 0) rc = query.setInputValue(1, "SM", 2);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "NodeStatus query Set Input Error. %d node %s", rc,
                 name);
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
    // A longer name would be cut by Cache_CopyValue and might then match the wrong member. The
    // refresh stops here, and the rows still to come are not applied.
    if (originVar->sqllen > kNodeNameMax) {
      rc = KSH_NOT_FOUND;
      Trace_Printf(&traceAnchor, TRACE_DETAIL,
                   "NodeStatus Node Name incorrect length=%d s/b 32. status=%d",
                   originVar->sqllen, rc);
      break;
    }
    char origin[CACHE_NODE_NAME_SIZE];
    // Padding is removed, because the name is compared with strcmp against the members' names.
    Cache_CopyValue(origin, sizeof origin, originVar->sqldata, WSQL_EntryLength(originVar));
    // Only the first character of the column counts; an empty column gives an empty string.
    char onlineText[2] = {WSQL_EntryLength(onlineVar) > 0 ? onlineVar->sqldata[0] : '\0', '\0'};
    LinkedListIter it(node->getNodeList());
    while (void* value = it.Next()) {
      Node* member = static_cast<Node*>(value);
      // A row whose node is not in this list matches no member and has no effect.
      if (strcmp(member->getName(), origin) != 0) continue;
      // The applications are read when a member is first seen online and has none yet. A failure
      // there is only traced, and the online state is still stored.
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
  // Closed, it stays prepared for the next refresh (unless the hub has let go of it).
  if (query.CurrentState() == DS_SQLRequest::SQL_OPEN) query.close();
  return rc;
}

// ------------------------------------------------------------------------------------------
// Situations and templates
// ------------------------------------------------------------------------------------------

LinkedList* WSQL_Hub::getCachedTempsForSit(const char* sitName) {
  // A name that cannot be a situation's is refused before it reaches the hub or the cache.
  if (sitName == nullptr || sitName[0] == '\0' ||
      strlen(sitName) > static_cast<size_t>(kSitNameMax)) {
    return nullptr;
  }
  // Returns the situation's templates from the cache, reading them on the first request. The list
  // belongs to the cached Situation, so callers must not delete it.
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  if (situationCache != nullptr) {
    LinkedListIter it(situationCache);
    while (void* value = it.Next()) {
      Situation* situation = static_cast<Situation*>(value);
      if (strcmp(situation->getSitName(), sitName) == 0) return situation->getTemplates();
    }
  } else {
    situationCache = new (std::nothrow) LinkedList(nullptr, destroySituation);
    if (situationCache == nullptr) return nullptr;
  }
  // A null result is stored too: a later call finds the Situation and returns null without asking
  // the hub again.
  LinkedList* templates = getTempsForSit(sitName);
  Situation* situation = new (std::nothrow) Situation(sitName, templates);
  if (situation == nullptr || situationCache->AppendEntry(situation) != 0) {
    // Not cached: the templates (cached objects) stay in the template cache.
    if (situation != nullptr) {
      // The Situation already owns the list and deletes it with itself; only when no Situation was
      // made does the list have to be deleted separately.
      delete situation;
    } else {
      delete templates;
    }
    return nullptr;
  }
  return templates;
}

// Reads the templates of a situation without looking in the situation cache. The list returned is
// the caller's to delete, the templates in it are not. Null means that there are none with managed
// objects or that the query failed.
LinkedList* WSQL_Hub::getTempsForSit(const char* sitName) {
  if (sitName == nullptr || strlen(sitName) > static_cast<size_t>(kSitNameMax)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  char sql[kStatementSize];
  formatWithName(sql, sizeof sql, kTemplatesSql, sitName);
  WSQL_Request aux(this, nullptr);
  aux.InitializeAuxReq(sql);
  LinkedList* rows = nullptr;
  if (aux.Start() == 0) rows = aux.GetResults(RESULTS_TEMPLATES, nullptr, 0);
  aux.Done(0);
  return rows != nullptr ? getCachedTemplates(rows) : nullptr;
}

// Replaces newly read templates with their cached equals and returns those that have managed
// objects. It consumes the list passed in: each entry is either moved into the template cache or
// deleted.
LinkedList* WSQL_Hub::getCachedTemplates(LinkedList* templates) {
  if (templates == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  // Has no destructor callback, because the template cache owns the entries. If this allocation
  // fails, the templates are still cached and the method returns null.
  LinkedList* result = new (std::nothrow) LinkedList(nullptr, nullptr);
  while (void* value = templates->RemoveFirst()) {
    SitTemplate* fresh = static_cast<SitTemplate*>(value);
    SitTemplate* cached = nullptr;
    if (templateCache != nullptr) {
      LinkedListIter it(templateCache);
      // Keyed by name and state: the state belongs to the situation's use of the template
      // (TTMPLSIT row), so one template under two states is two cache objects.
      while (void* c = it.Next()) {
        SitTemplate* held = static_cast<SitTemplate*>(c);
        if (strcmp(held->getTemplate(), fresh->getTemplate()) == 0 &&
            strcmp(held->getState(), fresh->getState()) == 0) {
          cached = held;
          break;
        }
      }
    } else {
      templateCache = new (std::nothrow) LinkedList(nullptr, destroyTemplate);
    }
    if (cached != nullptr) {
      delete fresh;
      // A template cached without managed objects is known but left out of the result.
      if (cached->getMOList() != nullptr && result != nullptr) result->AppendEntry(cached);
      continue;
    }
    if (templateCache == nullptr) {
      delete fresh;
      continue;
    }
    // The managed objects are read before the template is cached, so later lookups find it
    // complete.
    int count = getMOsForTemp(fresh);
    // Cached also without managed objects, so that it is not read again.
    if (templateCache->AppendEntry(fresh) != 0) {
      delete fresh;
      continue;
    }
    if (count >= 1 && result != nullptr) result->AppendEntry(fresh);
  }
  delete templates;
  // An empty result is turned into null, so callers have just one form of "none" to test for.
  if (result != nullptr && result->NumEntries() == 0) {
    delete result;
    result = nullptr;
  }
  return result;
}

// Gives the template its managed objects, with their nodes resolved, and returns how many there
// are. With none, or when the query fails, it returns 0 and leaves the template's list as it was.
int WSQL_Hub::getMOsForTemp(SitTemplate* sitTemplate) {
  if (sitTemplate == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  char sql[kStatementSize];
  formatWithName(sql, sizeof sql, kManagedObjectsSql, sitTemplate->getTemplate());
  WSQL_Request aux(this, nullptr);
  aux.InitializeAuxReq(sql);
  LinkedList* rows = nullptr;
  if (aux.Start() == 0) rows = aux.GetResults(RESULTS_MANAGED_OBJECTS, nullptr, 0);
  // The request is finished before buildMSLists runs, since the node lookups there may start
  // requests of their own.
  aux.Done(0);
  if (rows == nullptr) return 0;
  int count = static_cast<int>(rows->NumEntries());
  if (count == 0) {
    delete rows;
    return 0;
  }
  // The list has to be set first, because buildMSLists walks the template's own list; from here on
  // the template owns the rows.
  sitTemplate->setMOList(rows);
  sitTemplate->buildMSLists(this);
  return count;
}

// The three counters return 0 while their cache has not been created yet.
unsigned WSQL_Hub::cachedSituations() {
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  return situationCache != nullptr ? situationCache->NumEntries() : 0;
}

unsigned WSQL_Hub::cachedTemplates() {
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  return templateCache != nullptr ? templateCache->NumEntries() : 0;
}

// Counts node lists as well as their members, since both are kept in the same cache.
unsigned WSQL_Hub::cachedNodes() {
  std::lock_guard<std::recursive_mutex> guard(cacheLock);
  return nodeCache != nullptr ? nodeCache->NumEntries() : 0;
}
