// kshxmlxp: the XML document model. KSH_XML parses a text with Expat into a tree of KSH_DOMNode
// elements (name with its namespace prefix, one text value, KSH_XMLAttribute attributes, ordered
// children), answers queries through a cursor (current node, arrays of same-named siblings, child
// and attribute walks), copies subtrees into fragment documents and writes elements back as text.
#ifndef ORVANE_CORE_KSHXMLXP_H
#define ORVANE_CORE_KSHXMLXP_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/kshlst.h"

struct XML_ParserStruct;  // Expat's parser (XML_Parser is a pointer to it)

class KSH_XML;
class KSH_XMLStore;  // memory of a tree (chunked, released as a whole); private to the unit

// Status codes of the model: 0 success, 5 not found or nothing more, 6 the text is not
// well-formed, 7 no child or no memory, 8 no parent.

// One attribute: heap copies of a name and a value, released by the destructor. Either text is
// null only when memory ran out.
class KSH_XMLAttribute {
 public:
  KSH_XMLAttribute(const char* name, const char* value);
  virtual ~KSH_XMLAttribute();
  KSH_XMLAttribute(const KSH_XMLAttribute&) = delete;
  KSH_XMLAttribute& operator=(const KSH_XMLAttribute&) = delete;
  char* getName() const { return name; }
  char* getValue() const { return value; }

 private:
  char* name;
  char* value;
};

// One element. Texts handed out (name, value, attribute names and values) point into the
// tree: valid until the node (or its document) is deleted; callers never release them.
//
// Nodes made by a document belong to it: never delete them. A node made directly with one of
// the public constructors belongs to its creator and keeps its own memory; children added with
// addChild stay owned by whoever made them.
// A node is used by one thread at a time.
class KSH_DOMNode {
  friend class KSH_XML;

 public:
  // atts: Expat's array of alternating names and values ending with a null name; one attribute
  // per pair, stopping at the first null name or null value. atts may be null.
  KSH_DOMNode(const char* name, const char* const* atts);
  // Copies the name and value of every KSH_XMLAttribute of attrs, in list order. attrs may be
  // null.
  KSH_DOMNode(const char* name, LinkedList* attrs);
  virtual ~KSH_DOMNode();
  KSH_DOMNode(const KSH_DOMNode&) = delete;
  KSH_DOMNode& operator=(const KSH_DOMNode&) = delete;

  // Character data: a piece made only of blank, tab, line feed and carriage return is ignored;
  // the first other piece becomes the value, later ones are appended (white space included).
  // Returns 0, or 7 when memory ran out (the value is then left as it was). The two are the
  // same; both exist because event sources call one or the other.
  int setValue(const char* text, int length);
  int setNativeValue(const char* text, int length);

  char* getName() const { return name; }
  // Widened to 32 bits: names are not bounded by the parser.
  unsigned int getNameLength() const { return nameLength; }
  char* getValue() const { return value; }  // null when the element has no text
  unsigned int getValueLength() const { return valueLength; }
  // Bytes of the parent's value that come before this element (see valueOffset).
  unsigned int valueOffsetInParent() const { return valueOffset; }
  KSH_DOMNode* getParent() const { return parent; }
  void setParent(KSH_DOMNode* p) { parent = p; }
  // Appends child to the children and makes this node its parent. Returns 0; 6, with nothing
  // changed, when child is null, is linked already (a child of this or another node, or one
  // of a chain of siblings), or is this node or one of its ancestors.
  int addChild(KSH_DOMNode* child);
  // Both widened to 32 bits: a reply may hold far more than 32767 rows under one element.
  int32_t getNumChildren() const { return childCount; }
  int32_t getAttributeCount() const { return attributeCount; }

  // Child walk with the node's own cursor: getFirstChild restarts it and returns the first
  // child (null when none); getNextChild returns the next one (the first when the walk has not
  // started), null at the end, after which the walk starts again at the first child.
  KSH_DOMNode* getFirstChild();
  KSH_DOMNode* getNextChild();
  void resetChildIter();

  // Navigation without cursors (reads only, so it never disturbs a walk in progress): the first
  // child, the next sibling (null after the last; after the document element, the next
  // parentless element when a used document was filled again), and attribute i (0-based;
  // 0, or 5 when i is out of range).
  KSH_DOMNode* firstChildNode() const { return firstChild; }
  KSH_DOMNode* nextSiblingNode() const { return nextSibling; }
  int getAttributeAt(int32_t i, char** name, char** value) const;

  // First attribute named exactly `name` (case-sensitive): value receives it. 0 or 5.
  int getAttribute(const char* name, char** value);
  // Attribute walk with the node's own cursor: name and value of the next attribute; 0, or 5 at
  // the end (then the walk starts again). resetAttributeListIter restarts it.
  int getNextAttribute(char** name, char** value);
  void resetAttributeListIter();

  // The attributes as a new LinkedList of new KSH_XMLAttribute copies in document order, with
  // xmlAttributeDestructor as its destructor callback; the caller deletes the list. Null when
  // memory ran out.
  LinkedList* copyAttributes() const;

  // Destructor callback of attribute lists: deletes a KSH_XMLAttribute.
  static void xmlAttributeDestructor(void* attribute);

 private:
  // A node of a document: its texts live in the document's store.
  KSH_DOMNode(KSH_XMLStore* store, const char* name, size_t nameLength);
  // Fill the attributes of a new node from Expat's array, a list, or another node. 0 or 7.
  int takeAttributes(const char* const* atts);
  int takeAttributes(LinkedList* attrs);
  int takeAttributes(const KSH_DOMNode* from);
  int addAttribute(const char* attrName, const char* attrValue);
  // keepBlanks: a blank-only piece is content (from a reference, CDATA or a copied value).
  int appendValue(const char* text, int length, bool trace, bool keepBlanks);
  bool valid() const { return name != nullptr; }  // false when construction ran out of memory
  // The element after this one in document order within the trees linked from it.
  KSH_DOMNode* following() const;

  struct Attr {
    char* name;
    char* value;
  };

  // Kept small: a big reply holds hundreds of thousands of elements.
  char* name;                // shared by the elements of a document that have the same name
  char* value;
  KSH_DOMNode* parent;
  KSH_DOMNode* firstChild;
  KSH_DOMNode* lastChild;
  KSH_DOMNode* nextSibling;  // for a document element: the next parentless element, if any
  KSH_DOMNode* childCursor;  // child last returned by the child walk; null: not started
  Attr* attributes;          // attributeCount entries in document order
  KSH_XMLStore* store;       // where name, value and attributes live (a node made directly
                             // owns its store)
  unsigned int nameLength;
  // Bytes of the parent's value that come before this element in the document: the value is
  // all the parent's own text, and this keeps its order among the children (mixed content
  // such as <a>x<b/>y</a> is written back as it came).
  unsigned int valueOffset;
  unsigned int valueLength;
  unsigned int valueCapacity;  // bytes reserved for value, NUL included; grows geometrically
  int32_t childCount;
  int32_t attributeCount;
  int32_t attributeCursor;   // next attribute of the attribute walk
};

// The any-parent marker of getElementValue (a null parent selects the document element).
inline KSH_DOMNode* const KSH_ANY_PARENT = reinterpret_cast<KSH_DOMNode*>(~static_cast<uintptr_t>(0));

// One XML document with its query cursor. Texts handed out point into the document and stay
// valid until it is deleted (the text of extractMessage: until the next extraction); callers
// never release them. Deleting the document deletes its elements, attributes and fragments.
// A document is used by one thread at a time (its cursor is not protected); different documents
// may be used on different threads at once.
// Settings (read once per process): KSH_XML_KEEP_MB (default 64): megabytes of memory that
// deleted documents leave to later ones in the process instead of giving it back to the system
// (0: keep none). KSH_XML_MAX_ELEMENTS (default 2000000) and KSH_XML_MAX_MB (default 256): the
// caps of one parsed document on its elements and on the memory of its tree (0: no cap).
class KSH_XML {
 public:
  KSH_XML();
  virtual ~KSH_XML();
  KSH_XML(const KSH_XML&) = delete;
  KSH_XML& operator=(const KSH_XML&) = delete;

  // Hooks of the facility's start and stop; no work. Both return 0.
  static int initializeXML();
  static int terminateXML();

  // ---- Parsing and building ----

  // Parses `length` bytes of text into this document (meant for an empty one; a used one is
  // appended to). Returns 0; 6 when the text is not well-formed, is empty, ends inside an
  // element, declares an internal entity (a DTD's <!ENTITY name "value">), or passes the cap
  // on elements or on memory (getParseError tells which: "line:column: message\n", or "no
  // ending tag for tag name \"name\""); 7 when memory ran out (also when Expat cannot give its
  // buffer). A failed parse frees what it built at once: the document is left as it was
  // before the call.
  // Character data: a piece made only of blanks (space, tab, line feed, carriage return) that
  // was written literally outside a CDATA section is layout and dropped; blanks written as
  // character references or inside a CDATA section are kept byte for byte.
  int parseMessage(const char* text, unsigned int length);
  // Message of the last failed parse, null when none failed.
  char* getParseError() const { return parseError; }
  // Caps of this document's parses, replacing the settings: elements, and bytes of memory of
  // the tree (0: no cap).
  void setLimits(uint64_t maxElements, size_t maxBytes);
  size_t getMaxBytes() const { return maxBytes; }  // this document's cap on memory (0: none)
  uint64_t getMaxElements() const { return maxElements; }  // its cap on elements (0: none)
  // Bytes of memory this document's tree holds (its fragments not included).
  size_t getMemoryUsed() const;

  // Builders, in the order an event source calls them. addElement adds a child of the open
  // element (or the document element) and opens it; returns 0 or 7 (no memory). The value
  // setters hand the text to the element created last (ignored when there is none) with the
  // rules of KSH_DOMNode::setValue; 0 or 7. closeElement closes the open element.
  int addElement(const char* name, const char* const* atts);
  int addElement(const char* name, LinkedList* attrs);  // attrs: KSH_XMLAttribute values
  int setElementValue(const char* text, int length);
  int setNativeElementValue(const char* text, int length);
  void closeElement();

  // Event callbacks (user data: the document).
  static void startXMLElement(void* document, const char* name, const char** atts);
  static void startXMLElement(void* document, const char* name, LinkedList* attrs);
  static void endXMLElement(void* document, const char* name);  // the name is not compared
  static void XMLCharDataHandler(void* document, const char* s, int len);
  static void XMLNativeCharDataHandler(void* document, const char* s, int len);
  // The parser's own callbacks: character data kept by the rules of parseMessage, and the
  // start (inside true) and end of a CDATA section.
  static void parsedCharData(void* document, const char* s, int len);
  static void parsedCData(void* document, bool inside);
  static void parsedStart(void* document, const char* name, const char** atts);
  static void parsedEntityDecl(void* document, bool internal);

  // List callbacks: delete a KSH_DOMNode made directly, and a KSH_XML.
  static void xmlElementDestructor(void* node);
  static void xmlFragmentDestructor(void* document);

  void setRootName(const char* name);  // a copy; null clears it
  char* getRootName() const { return rootName; }  // name of the first element added, or null
  void setXMLLength(unsigned int length) { xmlLength = length; }
  unsigned int getXMLLength() const { return xmlLength; }

  // Error reporters of parseMessage: store parseError and write it to the error trace.
  void reportXMLParserError(XML_ParserStruct* parser);
  void reportXMLIncompleteError(XML_ParserStruct* parser, const char* name);

  // ---- Queries ----

  KSH_DOMNode* getRootNode() const { return rootNode; }
  KSH_DOMNode* getCurrentNode() const { return currentNode; }

  // First element named exactly `name` in document order; with a parent other than
  // KSH_ANY_PARENT only elements whose parent is `parent` count (null: the document element).
  // No match: 5, nothing changes. With a match and value requested: 0 when its value is not
  // empty (it becomes current; value and length receive its value), else 5 (current node and
  // outputs untouched). With value null: the match becomes current, 0. tagName (when not null)
  // receives the match's name in both cases. length may be null.
  int getElementValue(const char* name, char** value, unsigned int* length,
                      char** tagName = nullptr, KSH_DOMNode* parent = KSH_ANY_PARENT);
  int testElement(const char* name);           // any parent; 0 / 5
  int testElementImmediate(const char* name);  // a child of the current node; 0 / 5

  // Array of the siblings named `name` that share the parent of the first element of that name
  // (the first element alone when it is the document element). The first becomes current;
  // count (may be null) receives the size. 0; 5 when there is none (current node unchanged,
  // count 0); 7 when memory ran out. The previous array is discarded.
  int getArray(const char* name, unsigned int* count);
  // The same over the children of parent (a KSH_DOMNode*, or the current node when null); the
  // current node is null until a match is found. 0, 5 (no match, current node null) or 7.
  int getArrayImmediate(const char* name, unsigned int* count, void* parent);
  // Current node becomes the next array element: 0; after the last: 5 with the current node
  // null, and the next call starts again at the first element.
  int nextNode();

  // value and length receive node's value (null and 0 when none); 0, or 5 when the value is
  // null or empty (outputs written anyway). length may be null.
  int getNodeValue(KSH_DOMNode* node, char** value, unsigned int* length);
  int getNodeValue(char** value, unsigned int* length);  // of the current node
  int getNodeTagname(char** name);  // current node's name; 5 when there is no current node

  // With a current node: it becomes the parent of the child walk, and its first child is
  // returned and becomes current (the current node stays when it has none, null is returned).
  // Without one: the document element becomes current and is returned (null when empty).
  KSH_DOMNode* getFirstChild();
  // Next child of the child walk's parent; it becomes the current node (null at the end, or
  // when no walk was started).
  KSH_DOMNode* getNextChild();
  // Builder cursor (the open element): getChild moves to its next child (0, or 7 and the cursor
  // becomes null); getParent moves to its parent (0, or 8). Both fail safely on a null cursor.
  int getChild();
  int getParent();
  void resetCurrentNode() { currentNode = nullptr; }

  // Attributes of the current node; 5 when there is no current node.
  int getAttribute(const char* name, char** value);  // exact name; 0 / 5
  int getAttributeList();  // 0 and rewinds the attribute walk when there is one; else 5
  int getNextAttribute(char** name, char** value);  // 0 / 5

  // ---- Fragments and serialization ----

  // New document holding a copy of node's subtree (node null: the current node); it belongs to
  // this document and is deleted with it. Null when there is no node or memory ran out.
  KSH_XML* createFragment(KSH_DOMNode* node = nullptr);
  KSH_XML* createChildFragment();  // createFragment(getFirstChild())
  // Replays node's subtree into target's builders: same names, values, attributes and order.
  // Returns 0, or 7 when target ran out of memory (target then holds a partial copy).
  int dupTree(KSH_XML* target, KSH_DOMNode* node);

  // Writes node as XML text (no declaration, no white space between markup). The characters
  // & < > " ' and tab, line feed and carriage return are written as references in values and
  // attribute values, and so are the blanks of a value's blank-only runs, so that parsing the
  // text again gives the same bytes for every value made of XML characters. xml receives the
  // text (NUL-terminated, owned by the document, valid until the next extraction) and length
  // its length. 0; 5 for a null node; 7 when memory ran out.
  int extractMessage(KSH_DOMNode* node, char** xml, unsigned int* length);
  int extractChildNodeXML(char** xml, unsigned int* length);  // getFirstChild, then current
  // What the document element holds, without its own tags: its text and every child in
  // document order (mixed content as it came), written as extractMessage writes. 0; 5 without
  // a document element; 7 when memory ran out.
  int extractContentXML(char** xml, unsigned int* length);
  int extractDocumentXML(char** xml, unsigned int* length);   // the document element

  // Low-level writers at a cursor, which they advance. The room needed is measureXML(node)
  // bytes for buildXML (plus one for a NUL the caller adds); the caller guarantees it.
  static size_t measureXML(KSH_DOMNode* node);
  int buildXML(KSH_DOMNode* node, char** cursor);  // one element with its subtree; 0
  int insertTagname(KSH_DOMNode* node, char** cursor);  // the name; returns bytes written
  // The escaped value, preceded by a blank when leadingBlank and the value is not empty;
  // returns bytes written.
  int insertNodeValue(KSH_DOMNode* node, char** cursor, bool leadingBlank);

 private:
  enum { kStopNone, kStopNoMemory, kStopElements, kStopMemoryCap, kStopEntity };
  struct ParseMark;  // what a parse leaves to undo when it fails
  int parseFailed(int status);
  int reportStop();
  void stopParse(int reason);
  void buildFailed();
  void discardParse(const ParseMark& mark);
  static size_t treeBytes(KSH_DOMNode* node);
  bool literalEvent() const;
  bool traceDetail() const;
  KSH_DOMNode* newNode(const char* name);
  int linkNode(KSH_DOMNode* node, const char* name);
  void clearArray();
  int buildArray(KSH_DOMNode* parentNode, KSH_DOMNode* first, const char* name);

  KSH_DOMNode* rootNode;
  KSH_DOMNode* lastNode;
  KSH_DOMNode* openNode;
  KSH_DOMNode* currentNode;
  KSH_DOMNode* arrayParent;
  KSH_DOMNode* childParent;
  char* rootName;
  KSH_DOMNode* lastRoot;  // last parentless element (the document element is the first)
  std::vector<KSH_XML*> fragments;          // owned
  std::vector<KSH_DOMNode*> arrayList;      // the current array
  size_t arrayIndex;                        // position of the array walk; arrayList.size(): ended
  char* xmlText;                            // malloc'd
  char* parseError;                         // malloc'd
  unsigned int xmlLength;
  KSH_XMLStore* store;                      // memory of every element of this document
  XML_ParserStruct* activeParser;           // while parseMessage runs
  const char* activeText;                   // the text being parsed (the caller's)
  unsigned int activeLength;
  bool inCData;                             // the parser is inside a CDATA section
  int stopReason;                           // why the current parse was stopped (kStop...)
  unsigned long stopLine;                   // where it was stopped
  unsigned long stopColumn;
  uint64_t elementCount;                    // elements of the document
  uint64_t maxElements;                     // caps of a parse (0: none)
  size_t maxBytes;
};

#endif
