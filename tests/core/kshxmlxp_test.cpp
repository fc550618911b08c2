// XML document model: how character data pieces make values, queries and arrays, the child and
// attribute walks, fragments, serialization and its round trip, parse errors and malformed
// input, very deep and very wide trees, and secrets kept out of the trace.
#include "core/kshxmltext.h"
#include "core/kshxmlxp.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/trace/trace.h"

namespace {

// Holds a document together with the return code of the parse that filled it. The nodes, names and
// values that the tests read are pointers obtained through the document, so a test keeps its
// Parsed in scope while it uses them.
struct Parsed {
  std::unique_ptr<KSH_XML> doc;
  int rc;
};

// The length is passed apart from the bytes, so a text with zero bytes inside, such as the UTF-16
// cases below, reaches the parser whole. A failed parse still returns the document, which then
// holds the error text.
Parsed parse(const std::string& text) {
  Parsed p{std::make_unique<KSH_XML>(), 0};
  p.rc = p.doc->parseMessage(text.data(), static_cast<unsigned int>(text.size()));
  return p;
}

// Reads the value by its length. A missing node and a missing value both give the marker "<null>",
// so a table can hold the expected result as one string; no test uses that text as a real value.
std::string valueOf(KSH_DOMNode* n) {
  return n != nullptr && n->getValue() != nullptr ? std::string(n->getValue(), n->getValueLength())
                                                  : std::string("<null>");
}

// Copies the written text by its length. A refusal comes back as "<failed>", which no expected
// text equals, so callers can compare without checking a return code.
std::string serialize(KSH_XML* doc, KSH_DOMNode* node) {
  char* xml = nullptr;
  unsigned int length = 0;
  if (doc->extractMessage(node, &xml, &length) != 0) return "<failed>";
  return std::string(xml, length);
}

// Reserves the full size first, since some tests build texts of hundreds of thousands of bytes
// with it.
std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// ---- Values ----

TEST(KshXmlValue, PiecesOfCharacterDataMakeTheValue) {
  // The parser hands over character data in pieces, and a piece of literal blanks alone is
  // dropped. "&lt; &gt;" comes as "<", " ", ">" and loses its blank, while "one &amp; two" comes
  // as "one ", "&", " two" and keeps both, because no piece is blank throughout.
  struct Case {
    const char* text;
    const char* element;
    const char* value;  // "<null>" when the element has no value
  } cases[] = {
      {"<a>x</a>", "a", "x"},
      {"<a>\n  <b>1</b>\n</a>", "a", "<null>"},
      {"<a>\n  <b>1</b>\n</a>", "b", "1"},
      {"<a>x<b>y</b>z</a>", "a", "xz"},  // text after a child's end tag is the parent's
      {"<a>x<b>y</b>z</a>", "b", "y"},
      {"<a>&lt; &gt;</a>", "a", "<>"},    // the lone blank between references is dropped
      {"<a>one &amp; two</a>", "a", "one & two"},
      {"<a>  padded  </a>", "a", "  padded  "},
      {"<a><![CDATA[x < y & z]]></a>", "a", "x < y & z"},
      {"<a>&#233;t&#xE9;</a>", "a", "\xC3\xA9t\xC3\xA9"},
      {"<a>   </a>", "a", "<null>"},
      {"<a x='1'/>", "a", "<null>"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    ASSERT_EQ(p.rc, 0) << c.text;
    // A successful testElement makes the found element the current node, which the next line
    // reads.
    ASSERT_EQ(p.doc->testElement(c.element), 0) << c.text;
    EXPECT_EQ(valueOf(p.doc->getCurrentNode()), c.value) << c.text;
  }
}

TEST(KshXmlValue, BlanksFromReferencesAndCDataAreContent) {
  // The text is a std::string because the UTF-16 rows hold zero bytes and need an explicit length:
  // 2 bytes of order mark plus 9 characters of 2 bytes make 20, and with 12 characters 26. The
  // digits after a zero byte are spelled \x33 and \x32, since "\03" would be read as a single
  // octal escape.
  struct Case {
    std::string text;
    const char* value;  // "<null>" when the element has no value
  } cases[] = {
      {"<a>&#10;</a>", "\n"},
      {"<a>&#13;</a>", "\r"},
      {"<a>&#9;</a>", "\t"},
      {"<a>&#32;&#x20;</a>", "  "},
      {"<a>x&#10;</a>", "x\n"},
      {"<a>&#13;&#10;y</a>", "\r\ny"},
      {"<a>&lt;&#32;&gt;</a>", "< >"},
      {"<a><![CDATA[   ]]></a>", "   "},
      {"<a><![CDATA[\n\t]]></a>", "\n\t"},
      {"<a><![CDATA[ ]]]></a>", " ]"},
      {"<a><![CDATA[ ] ]]>&#32;<![CDATA[ ]]></a>", " ]   "},
      // Literal blank runs stay layout.
      {"<a>\n  <b/>\n</a>", "<null>"},
      {"<a>\r\n</a>", "<null>"},
      {"<a>x\ny</a>", "xy"},
      {"<a> &#32; </a>", " "},
      // The same in UTF-16, where the raw text of a blank holds zero bytes.
      {std::string("\xFF\xFE<\0a\0>\0 \0\n\0<\0/\0a\0>\0", 20), "<null>"},
      {std::string("\xFF\xFE<\0a\0>\0&\0#\0\x33\0\x32\0;\0<\0/\0a\0>\0", 26), " "},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    ASSERT_EQ(p.rc, 0) << c.text << " " << (p.doc->getParseError() ? p.doc->getParseError() : "");
    ASSERT_EQ(p.doc->testElement("a"), 0) << c.text;
    EXPECT_EQ(valueOf(p.doc->getCurrentNode()), c.value) << c.text;
    // A fragment keeps the value as it is.
    KSH_XML* copy = p.doc->createFragment(p.doc->getRootNode());
    ASSERT_NE(copy, nullptr);
    // The copy has to take over blank values such as "\n" too; building it through the rule that
    // drops blank pieces would lose them.
    EXPECT_EQ(valueOf(copy->getRootNode()), c.value) << c.text;
  }
}

TEST(KshXmlValue, OneElementDocument) {
  Parsed p = parse("<a>x</a>");
  ASSERT_EQ(p.rc, 0);
  KSH_DOMNode* root = p.doc->getRootNode();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->getName(), "a");
  EXPECT_EQ(root->getNameLength(), 1u);
  EXPECT_EQ(valueOf(root), "x");
  EXPECT_EQ(root->getNumChildren(), 0);
  EXPECT_EQ(root->getParent(), nullptr);
  EXPECT_STREQ(p.doc->getRootName(), "a");
  // The length is that of the parsed text, tags included: 3 for "<a>", 1 for "x" and 4 for "</a>".
  EXPECT_EQ(p.doc->getXMLLength(), 8u);
}

TEST(KshXmlValue, ManyPiecesAreJoinedInOrder) {
  // Every reference is a piece of its own: 20000 pieces in one value.
  std::string text = "<a>" + repeat("&lt;x", 20000) + "</a>";
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, 0);
  // The value is 40000 bytes long and must show no gap, repeat or swap where pieces meet.
  EXPECT_EQ(valueOf(p.doc->getRootNode()), repeat("<x", 20000));
}

// Values set by hand pass through the same filter as parsed ones: a blank-only piece adds nothing,
// and the others are appended in call order.
TEST(KshXmlValue, BuildersFollowTheSameRules) {
  KSH_XML doc;
  ASSERT_EQ(doc.addElement("a", static_cast<const char* const*>(nullptr)), 0);
  EXPECT_EQ(doc.setElementValue("one", 3), 0);
  EXPECT_EQ(doc.setElementValue(" \t\r\n", 4), 0);  // blank piece: ignored
  EXPECT_EQ(doc.setNativeElementValue(" two", 4), 0);
  EXPECT_EQ(doc.setElementValue("three", 2), 0);  // only `length` bytes
  doc.closeElement();
  EXPECT_EQ(valueOf(doc.getRootNode()), "one twoth");
  // 3 bytes of "one", 4 of " two" and 2 of "three" make 9.
  EXPECT_EQ(doc.getRootNode()->getValueLength(), 9u);
  EXPECT_EQ(serialize(&doc, doc.getRootNode()), "<a>one twoth</a>");
}

// Nodes made without a document have to hold their name, attributes and value themselves. The many
// small appends make the value grow far beyond its first size.
TEST(KshXmlValue, StandaloneNodesKeepTheirOwnMemory) {
  const char* atts[] = {"k", "v", "k2", "v2", nullptr};
  auto node = std::make_unique<KSH_DOMNode>("n", atts);
  // 1000 appends of 2 bytes give the 2000 checked below.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(node->setValue("ab", 2), 0);
  EXPECT_EQ(node->getValueLength(), 2000u);
  EXPECT_EQ(node->getAttributeCount(), 2);
  char* v = nullptr;
  EXPECT_EQ(node->getAttribute("k2", &v), 0);
  EXPECT_STREQ(v, "v2");

  // The caller owns the returned list. It has one entry for a name and value pair, so two
  // attributes give two entries and not four.
  std::unique_ptr<LinkedList> copy(node->copyAttributes());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->NumEntries(), 2u);
  // The second constructor takes its attributes from such a list. The node is declared after the
  // list and is therefore destroyed before it.
  KSH_DOMNode fromList("m", copy.get());
  EXPECT_EQ(fromList.getAttributeCount(), 2);
  char* name = nullptr;
  ASSERT_EQ(fromList.getNextAttribute(&name, &v), 0);
  EXPECT_STREQ(name, "k");
  EXPECT_STREQ(v, "v");
}

// ---- Queries ----

TEST(KshXmlQuery, ElementValueNeedsANonEmptyValueOnlyWhenOneIsAsked) {
  Parsed p = parse("<r><e/><f>v</f></r>");
  ASSERT_EQ(p.rc, 0);
  char* value = nullptr;
  // A length that no value here has, so the test can tell that a miss leaves the output unwritten.
  unsigned int length = 99;
  char* tag = nullptr;
  // The element exists but has no value. As a value is asked for, the call fails with 5 and does
  // not make the element current, though the tag name is still filled in.
  EXPECT_EQ(p.doc->getElementValue("e", &value, &length, &tag), 5);
  EXPECT_STREQ(tag, "e");  // the tag name is given even so
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(p.doc->getCurrentNode(), nullptr);
  // With no value asked for, finding the element is enough, and it becomes the current node.
  EXPECT_EQ(p.doc->getElementValue("e", nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(p.doc->getCurrentNode()->getName(), "e");

  EXPECT_EQ(p.doc->getElementValue("f", &value, &length), 0);
  EXPECT_STREQ(value, "v");
  EXPECT_EQ(length, 1u);
  // A name that is not found gives the same code 5 as an element without a value, so the code
  // alone does not tell the two apart.
  EXPECT_EQ(p.doc->getElementValue("missing", &value, &length), 5);
  EXPECT_STREQ(p.doc->getCurrentNode()->getName(), "f");  // unchanged
}

TEST(KshXmlQuery, ParentSelectsWhereToLook) {
  Parsed p = parse("<r><x><k>inner</k></x><k>outer</k></r>");
  ASSERT_EQ(p.rc, 0);
  char* value = nullptr;
  unsigned int length = 0;
  // With no parent argument the search covers the whole document in document order, so the deeper
  // but earlier "inner" wins over "outer".
  EXPECT_EQ(p.doc->getElementValue("k", &value, &length), 0);
  EXPECT_STREQ(value, "inner");
  // With a parent only its direct children are looked at. The children of r are x and k, so the k
  // inside x is passed over.
  EXPECT_EQ(p.doc->getElementValue("k", &value, &length, nullptr, p.doc->getRootNode()), 0);
  EXPECT_STREQ(value, "outer");
  // An explicit null parent differs from leaving the argument out: it matches the document element
  // only, so "r" is found and "k" is not.
  EXPECT_EQ(p.doc->getElementValue("r", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(p.doc->getElementValue("k", nullptr, nullptr, nullptr, nullptr), 5);

  ASSERT_EQ(p.doc->testElement("x"), 0);
  // The immediate form looks among the children of the current node, here x, and moves the current
  // node down to the match.
  EXPECT_EQ(p.doc->testElementImmediate("k"), 0);
  EXPECT_EQ(valueOf(p.doc->getCurrentNode()), "inner");
}

TEST(KshXmlQuery, NamesKeepTheirPrefixesAndCompareExactly) {
  Parsed p = parse(
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><m:QX_Get xmlns:m=\"urn:x\"><table>T</table></m:QX_Get></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>");
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.doc->getRootName(), "SOAP-ENV:Envelope");
  EXPECT_EQ(p.doc->testElement("SOAP-ENV:Body"), 0);
  // No namespace processing takes place: the prefix is part of the name, so neither the bare local
  // name nor another letter case matches.
  EXPECT_EQ(p.doc->testElement("Body"), 5);
  EXPECT_EQ(p.doc->testElement("soap-env:body"), 5);
  EXPECT_EQ(p.doc->testElement("m:QX_Get"), 0);
  char* value = nullptr;
  // m:QX_Get is current here. Its namespace declaration is kept as an ordinary attribute under its
  // full written name.
  EXPECT_EQ(p.doc->getAttribute("xmlns:m", &value), 0);
  EXPECT_STREQ(value, "urn:x");
}

TEST(KshXmlQuery, NodeValueAndTagname) {
  Parsed p = parse("<r><e/><f>v</f></r>");
  ASSERT_EQ(p.rc, 0);
  // A pointer that is not null, so the check below can tell an output set to null from one left
  // untouched. It is never dereferenced.
  char* value = reinterpret_cast<char*>(1);
  unsigned int length = 7;
  char* name = nullptr;
  EXPECT_EQ(p.doc->getNodeTagname(&name), 5);
  EXPECT_EQ(p.doc->getNodeValue(&value, &length), 5);  // no current node
  ASSERT_EQ(p.doc->testElement("e"), 0);
  // Unlike getElementValue, which leaves its outputs alone on a miss, getNodeValue clears both
  // when the current node has no value.
  EXPECT_EQ(p.doc->getNodeValue(&value, &length), 5);  // outputs written anyway
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(p.doc->testElement("f"), 0);
  EXPECT_EQ(p.doc->getNodeValue(&value, &length), 0);
  EXPECT_STREQ(value, "v");
  EXPECT_EQ(p.doc->getNodeTagname(&name), 0);
  EXPECT_STREQ(name, "f");
}

// ---- Arrays ----

const char* kTwoGroups =
    "<r><DATA><ROW><N>1</N></ROW><X/><ROW><N>2</N></ROW></DATA>"
    "<DATA><ROW><N>3</N></ROW></DATA></r>";

// The array is the first ROW found together with its siblings of that name. X between them is
// skipped, and the ROW under the second DATA belongs to another parent, so the count is 2 and not
// 3.
TEST(KshXmlArray, OnlyTheFirstGroupOfRowsIsTheArray) {
  Parsed p = parse(kTwoGroups);
  ASSERT_EQ(p.rc, 0);
  unsigned int count = 0;
  ASSERT_EQ(p.doc->getArray("ROW", &count), 0);
  EXPECT_EQ(count, 2u);
  std::vector<std::string> seen;
  do {
    char* name = nullptr;
    ASSERT_EQ(p.doc->getNodeTagname(&name), 0);
    EXPECT_STREQ(name, "ROW");
    // This moves the current node down to the column. nextNode in the loop condition still reaches
    // the next ROW, so the position in the array is kept apart from the current node.
    KSH_DOMNode* column = p.doc->getFirstChild();
    seen.push_back(valueOf(column));
    // Starting the row's own child walk from the column's parent must lead back to the same
    // column.
    EXPECT_EQ(column->getParent()->getFirstChild(), column);
  } while (p.doc->nextNode() == 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(KshXmlArray, NextNodeWrapsAroundAfterTheEnd) {
  Parsed p = parse(kTwoGroups);
  ASSERT_EQ(p.rc, 0);
  unsigned int count = 0;
  ASSERT_EQ(p.doc->getArray("ROW", &count), 0);
  KSH_DOMNode* first = p.doc->getCurrentNode();
  ASSERT_EQ(p.doc->nextNode(), 0);
  KSH_DOMNode* second = p.doc->getCurrentNode();
  EXPECT_NE(second, first);
  // The step past the last row fails once and leaves no current node. A do-while loop ends on that
  // failure, and a later call starts again at the first row.
  EXPECT_EQ(p.doc->nextNode(), 5);
  EXPECT_EQ(p.doc->getCurrentNode(), nullptr);
  EXPECT_EQ(p.doc->nextNode(), 0);
  EXPECT_EQ(p.doc->getCurrentNode(), first);
  EXPECT_EQ(p.doc->nextNode(), 0);
  EXPECT_EQ(p.doc->getCurrentNode(), second);
}

TEST(KshXmlArray, MissesLeaveTheCurrentNodeAsDocumented) {
  Parsed p = parse(kTwoGroups);
  ASSERT_EQ(p.rc, 0);
  ASSERT_EQ(p.doc->testElement("X"), 0);
  KSH_DOMNode* x = p.doc->getCurrentNode();
  // A count that is neither 0 nor a real row count, to show that a failed getArray writes 0.
  unsigned int count = 9;
  EXPECT_EQ(p.doc->getArray("NOPE", &count), 5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p.doc->getCurrentNode(), x);  // getArray: unchanged
  // The failed lookup leaves no array to walk, even though the current node is still set.
  EXPECT_EQ(p.doc->nextNode(), 5);

  // The current node is set again so that getArrayImmediate, which takes the current node when its
  // parent argument is null, has X to look under.
  ASSERT_EQ(p.doc->testElement("X"), 0);
  EXPECT_EQ(p.doc->getArrayImmediate("ROW", &count, nullptr), 5);
  EXPECT_EQ(p.doc->getCurrentNode(), nullptr);  // getArrayImmediate: null
  // The miss before it cleared the current node, so now neither the argument nor the document
  // supplies a parent.
  EXPECT_EQ(p.doc->getArrayImmediate("ROW", &count, nullptr), 5);  // no parent at all
}

TEST(KshXmlArray, ImmediateArrayTakesTheChildrenOfTheGivenParent) {
  Parsed p = parse(kTwoGroups);
  ASSERT_EQ(p.rc, 0);
  // The first call starts the root's child walk and the second steps to the next child, so
  // secondData ends as the second DATA.
  KSH_DOMNode* secondData = p.doc->getRootNode()->getFirstChild();
  secondData = p.doc->getRootNode()->getNextChild();
  unsigned int count = 0;
  ASSERT_EQ(p.doc->getArrayImmediate("ROW", &count, secondData), 0);
  EXPECT_EQ(count, 1u);
  // Moves the current node from the row to its N element, whose value is read next.
  ASSERT_EQ(p.doc->getFirstChild() != nullptr, true);
  EXPECT_EQ(valueOf(p.doc->getCurrentNode()), "3");

  // The document element as the array: it has no parent, so it stands alone.
  ASSERT_EQ(p.doc->getArray("r", &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(p.doc->nextNode(), 5);
}

// A walk that searched for its place from the first row at each step would take some five billion
// steps for 100000 rows. The test holds no timer; such a walk would show as a very long run.
TEST(KshXmlArray, HundredThousandRowsWalkInLinearTime) {
  std::string text = "<DATA>" + repeat("<ROW><A>a</A><B>b</B></ROW>\n", 100000) + "</DATA>";
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.doc->getRootNode()->getNumChildren(), 100000);  // beyond 16 bits
  unsigned int count = 0;
  ASSERT_EQ(p.doc->getArray("ROW", &count), 0);
  EXPECT_EQ(count, 100000u);
  unsigned int rows = 0;
  size_t bytes = 0;
  do {
    rows++;
    for (KSH_DOMNode* c = p.doc->getFirstChild(); c != nullptr; c = p.doc->getNextChild()) {
      // Two columns of one byte in each of 100000 rows give the 200000 bytes expected. The line
      // feeds between rows are layout and count nowhere.
      bytes += c->getValueLength();
    }
  } while (p.doc->nextNode() == 0);
  EXPECT_EQ(rows, 100000u);
  EXPECT_EQ(bytes, 200000u);
}

// ---- Child and attribute walks ----

TEST(KshXmlWalk, ChildWalkOfTheDocument) {
  Parsed p = parse("<r><a/><b/><c/></r>");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.doc->getFirstChild(), p.doc->getRootNode());  // no current node: the root
  EXPECT_EQ(p.doc->getCurrentNode(), p.doc->getRootNode());
  std::string names;
  // The root became current through the call above, so this getFirstChild goes one level down to
  // a. Running off the end leaves no current node.
  for (KSH_DOMNode* n = p.doc->getFirstChild(); n != nullptr; n = p.doc->getNextChild()) {
    names += n->getName();
  }
  EXPECT_EQ(names, "abc");
  EXPECT_EQ(p.doc->getCurrentNode(), nullptr);

  // A leaf has no first child; it stays current.
  ASSERT_EQ(p.doc->testElement("b"), 0);
  EXPECT_EQ(p.doc->getFirstChild(), nullptr);
  EXPECT_STREQ(p.doc->getCurrentNode()->getName(), "b");
}

// A node keeps its own walk position. The step past the last child returns null once and rewinds,
// so a loop has to stop at that null or it would go round for ever.
TEST(KshXmlWalk, NodeChildWalkStartsOverAfterTheEnd) {
  Parsed p = parse("<r><a/><b/></r>");
  ASSERT_EQ(p.rc, 0);
  KSH_DOMNode* r = p.doc->getRootNode();
  EXPECT_STREQ(r->getNextChild()->getName(), "a");  // not started: the first
  EXPECT_STREQ(r->getNextChild()->getName(), "b");
  EXPECT_EQ(r->getNextChild(), nullptr);
  EXPECT_STREQ(r->getNextChild()->getName(), "a");
  // getFirstChild restarts the walk wherever it stands, and resetChildIter puts it back to the
  // state where getNextChild gives the first child.
  EXPECT_STREQ(r->getFirstChild()->getName(), "a");
  r->resetChildIter();
  EXPECT_STREQ(r->getNextChild()->getName(), "a");
}

// Writing or copying a tree visits the same nodes that a caller may be walking. If either used the
// walk positions stored in the nodes, the caller's loop would skip children or start over.
TEST(KshXmlWalk, WritingAndCopyingLeaveWalksAlone) {
  Parsed p = parse("<r k=\"1\" j=\"2\"><a/><b/><c/></r>");
  ASSERT_EQ(p.rc, 0);
  ASSERT_EQ(p.doc->testElement("r"), 0);
  std::string names;
  int steps = 0;
  // The limit of 10 steps ends the loop should a disturbed walk keep starting over; the name check
  // then fails instead of the test hanging.
  for (KSH_DOMNode* n = p.doc->getFirstChild(); n != nullptr && steps < 10;
       n = p.doc->getNextChild(), steps++) {
    names += n->getName();
    char* xml = nullptr;
    unsigned int length = 0;
    ASSERT_EQ(p.doc->extractMessage(p.doc->getRootNode(), &xml, &length), 0);
    ASSERT_NE(p.doc->createFragment(p.doc->getRootNode()), nullptr);
  }
  EXPECT_EQ(names, "abc");

  KSH_DOMNode* r = p.doc->getRootNode();
  char* name = nullptr;
  char* value = nullptr;
  // Leaves the attribute walk between k and j, so the serialization that follows runs in the
  // middle of it. The next step must still give j.
  ASSERT_EQ(r->getNextAttribute(&name, &value), 0);
  EXPECT_EQ(serialize(p.doc.get(), r), "<r k=\"1\" j=\"2\"><a></a><b></b><c></c></r>");
  ASSERT_EQ(r->getNextAttribute(&name, &value), 0);
  EXPECT_STREQ(name, "j");
  EXPECT_EQ(r->getAttributeAt(1, &name, &value), 0);
  EXPECT_STREQ(value, "2");
  // Attribute positions count from 0, so with two attributes 2 is the first one out of range.
  EXPECT_EQ(r->getAttributeAt(2, &name, &value), 5);
}

TEST(KshXmlWalk, HandBuiltTreesSerialize) {
  // The cast picks the constructor that takes an attribute array; a bare nullptr would fit the one
  // taking a list as well.
  KSH_DOMNode parent("p", static_cast<const char* const*>(nullptr));
  KSH_DOMNode child("c", static_cast<const char* const*>(nullptr));
  ASSERT_EQ(child.setValue("v<", 2), 0);
  // Both nodes live on the stack, so addChild may only link them: a parent that deleted its
  // children would free memory that is not from the heap.
  ASSERT_EQ(parent.addChild(&child), 0);
  EXPECT_EQ(child.getParent(), &parent);
  EXPECT_EQ(parent.getNumChildren(), 1);
  KSH_XML doc;
  EXPECT_EQ(serialize(&doc, &parent), "<p><c>v&lt;</c></p>");
  // The source tree need not belong to the document that makes the fragment.
  KSH_XML* copy = doc.createFragment(&parent);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(serialize(copy, copy->getRootNode()), "<p><c>v&lt;</c></p>");
}

// A node has one parent and one place among its siblings. Linking it twice, or under itself or its
// own descendant, would turn the tree into a loop or a shared branch, and walks over it might
// never end.
TEST(KshXmlWalk, AddChildRefusesWhatWouldMakeALoop) {
  auto make = [](const char* name) {
    return std::make_unique<KSH_DOMNode>(name, static_cast<const char* const*>(nullptr));
  };
  auto p = make("p");
  auto c = make("c");
  auto d = make("d");
  auto q = make("q");
  ASSERT_EQ(p->addChild(c.get()), 0);
  struct Case {
    const char* what;
    KSH_DOMNode* parent;
    KSH_DOMNode* child;
  } cases[] = {
      {"null", p.get(), nullptr},
      {"itself", p.get(), p.get()},
      {"the same child again", p.get(), c.get()},
      {"its parent", c.get(), p.get()},
      {"a child of another node", q.get(), c.get()},
  };
  // A refusal returns 6 and must leave both nodes as they were, which the counts and the written
  // text below confirm.
  for (const Case& k : cases) EXPECT_EQ(k.parent->addChild(k.child), 6) << k.what;
  ASSERT_EQ(p->addChild(d.get()), 0);
  // At the first refusal c was the only child. Now d follows it, so a check that looked at the
  // last child alone would miss c.
  EXPECT_EQ(p->addChild(c.get()), 6) << "a child in the middle of the list";
  EXPECT_EQ(d->addChild(p.get()), 6) << "its grandparent";
  EXPECT_EQ(p->getNumChildren(), 2);
  EXPECT_EQ(q->getNumChildren(), 0);
  KSH_XML doc;
  EXPECT_EQ(serialize(&doc, p.get()), "<p><c></c><d></d></p>");

  Parsed parsed = parse("<r><a/><b/></r>");
  ASSERT_EQ(parsed.rc, 0);
  KSH_DOMNode* r = parsed.doc->getRootNode();
  // Nodes made by the parser obey the same rule as nodes linked by hand.
  EXPECT_EQ(r->addChild(r->getFirstChild()), 6);
  EXPECT_EQ(r->getFirstChild()->addChild(r), 6);
  EXPECT_EQ(serialize(parsed.doc.get(), r), "<r><a></a><b></b></r>");
}

TEST(KshXmlWalk, AttributesInDocumentOrder) {
  Parsed p = parse("<r z=\"1\" a=\"2\" M=\"3\"/>");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.doc->getAttributeList(), 5);  // no current node
  ASSERT_EQ(p.doc->testElement("r"), 0);
  // The names z, a, M are in neither alphabetical nor case order, so a sorted store would show in
  // the text collected below.
  EXPECT_EQ(p.doc->getRootNode()->getAttributeCount(), 3);
  ASSERT_EQ(p.doc->getAttributeList(), 0);
  std::string seen;
  char* name = nullptr;
  char* value = nullptr;
  while (p.doc->getNextAttribute(&name, &value) == 0) seen += std::string(name) + value;
  EXPECT_EQ(seen, "z1a2M3");
  // The failed step that ended the loop also rewound the walk, so no new getAttributeList call is
  // needed.
  EXPECT_EQ(p.doc->getNextAttribute(&name, &value), 0);  // a new walk
  EXPECT_STREQ(name, "z");
  EXPECT_EQ(p.doc->getAttribute("M", &value), 0);
  EXPECT_STREQ(value, "3");
  EXPECT_EQ(p.doc->getAttribute("m", &value), 5);

  Parsed q = parse("<r/>");
  ASSERT_EQ(q.doc->testElement("r"), 0);
  // An element without attributes gives the same code 5 as having no current node.
  EXPECT_EQ(q.doc->getAttributeList(), 5);
}

// getParent and getChild move the builder's cursor, the element that is open for building, which
// is separate from the current node of queries.
TEST(KshXmlWalk, BuilderCursorMovesSafely) {
  KSH_XML doc;
  EXPECT_EQ(doc.getParent(), 8);  // nothing open
  EXPECT_EQ(doc.getChild(), 7);
  ASSERT_EQ(doc.addElement("a", static_cast<const char* const*>(nullptr)), 0);
  ASSERT_EQ(doc.addElement("b", static_cast<const char* const*>(nullptr)), 0);
  EXPECT_EQ(doc.getParent(), 0);  // open: a
  // a is the document element, so there is nothing above it. The failed move leaves the cursor on
  // a, which is why getChild can then go down to b.
  EXPECT_EQ(doc.getParent(), 8);
  EXPECT_EQ(doc.getChild(), 0);  // b
  // A failed getChild behaves differently from a failed getParent: it clears the cursor, so the
  // getParent after it has nothing to start from.
  EXPECT_EQ(doc.getChild(), 7);  // b has no child: the cursor is gone
  EXPECT_EQ(doc.getParent(), 8);
}

// ---- Fragments and serialization ----

TEST(KshXmlFragment, FragmentSerializesLikeTheElement) {
  const char* text =
      "<doc><item id=\"7\" kind=\"x&amp;y\">head<sub a=\"1\">s1</sub><sub>s2<leaf/></sub></item>"
      "<other/></doc>";
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, 0);
  ASSERT_EQ(p.doc->testElement("item"), 0);
  KSH_DOMNode* item = p.doc->getCurrentNode();
  std::string original = serialize(p.doc.get(), item);
  // The value held in memory is "x&y"; the ampersand is escaped again on writing. The leaf written
  // as <leaf/> comes out as a pair of tags.
  EXPECT_EQ(original,
            "<item id=\"7\" kind=\"x&amp;y\">head<sub a=\"1\">s1</sub><sub>s2<leaf></leaf></sub>"
            "</item>");
  KSH_XML* fragment = p.doc->createFragment();  // the current node
  ASSERT_NE(fragment, nullptr);
  // A fragment takes over the length of its source's text, not the length of its own element.
  EXPECT_EQ(fragment->getXMLLength(), p.doc->getXMLLength());
  EXPECT_STREQ(fragment->getRootName(), "item");
  EXPECT_EQ(serialize(fragment, fragment->getRootNode()), original);
  char* xml = nullptr;
  unsigned int length = 0;
  ASSERT_EQ(fragment->extractDocumentXML(&xml, &length), 0);
  EXPECT_EQ(std::string(xml, length), original);

  // The child fragment copies the first child; the source's cursor drives it.
  ASSERT_EQ(p.doc->testElement("item"), 0);
  // The own text "head" of item is not a child element, so the first child is the sub with a="1".
  KSH_XML* child = p.doc->createChildFragment();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(serialize(child, child->getRootNode()), "<sub a=\"1\">s1</sub>");
}

// Cutting a document into rows makes very many small fragments, so a fixed block of memory per
// fragment would far exceed the parsed document.
TEST(KshXmlFragment, RowFragmentsCostAboutTheirNodes) {
  std::string text = "<DATA>";
  for (int i = 0; i < 20000; i++) {
    text += "<ROW><N>" + std::to_string(i) + "</N><S>situation_" + std::to_string(i) + "</S></ROW>";
  }
  text += "</DATA>";
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, 0);
  unsigned int count = 0;
  ASSERT_EQ(p.doc->getArray("ROW", &count), 0);
  ASSERT_EQ(count, 20000u);
  size_t total = 0;
  do {
    KSH_XML* row = p.doc->createFragment();
    ASSERT_NE(row, nullptr);
    total += row->getMemoryUsed();
    // ROW, N and S are the three nodes. The 128 bytes beyond them have to hold names and values
    // such as "situation_19999".
    ASSERT_LE(row->getMemoryUsed(), 3 * sizeof(KSH_DOMNode) + 128);  // three elements
  } while (p.doc->nextNode() == 0);
  EXPECT_LT(total, p.doc->getMemoryUsed() * 2);

  // A fragment of the whole document costs about what the document does.
  KSH_XML* whole = p.doc->createFragment(p.doc->getRootNode());
  ASSERT_NE(whole, nullptr);
  // Allows a quarter more than the source document uses.
  EXPECT_LT(whole->getMemoryUsed(), p.doc->getMemoryUsed() + p.doc->getMemoryUsed() / 4);
}

TEST(KshXmlFragment, ChildNodeXMLFallsBackToTheElementItself) {
  Parsed p = parse("<r><insert><q>1</q></insert><empty>v</empty></r>");
  ASSERT_EQ(p.rc, 0);
  char* xml = nullptr;
  unsigned int length = 0;
  ASSERT_EQ(p.doc->testElement("insert"), 0);
  // insert has a child element, so the child is written without the insert tags. The element
  // "empty" has text but no child element, so it is written itself.
  ASSERT_EQ(p.doc->extractChildNodeXML(&xml, &length), 0);
  EXPECT_STREQ(xml, "<q>1</q>");
  ASSERT_EQ(p.doc->testElement("empty"), 0);
  ASSERT_EQ(p.doc->extractChildNodeXML(&xml, &length), 0);
  EXPECT_STREQ(xml, "<empty>v</empty>");
  EXPECT_EQ(p.doc->extractMessage(nullptr, &xml, &length), 5);

  // With no tree, extraction reports 5 and a fragment is null, with no crash on the missing root.
  KSH_XML empty;
  EXPECT_EQ(empty.extractDocumentXML(&xml, &length), 5);
  EXPECT_EQ(empty.createFragment(), nullptr);
}

TEST(KshXmlSerialize, EscapingRoundTrip) {
  // A blank run is judged by its neighbours: in " ]o< >" the first blank shares a piece with "]o"
  // and stays literal, while the one between "<" and ">" would stand alone between two references
  // and becomes "&#32;".
  struct Case {
    std::string value;
    const char* text;  // how the element is written
  } cases[] = {
      {"a&b<c", "<v>a&amp;b&lt;c</v>"},
      {"x & y < z", "<v>x &amp; y &lt; z</v>"},
      {"q\"a'b>c", "<v>q&quot;a&apos;b&gt;c</v>"},
      {"end ]]> here", "<v>end ]]&gt; here</v>"},
      {" x ", "<v> x </v>"},
      // Tab, line feed and carriage return as references: literal ones would be dropped as
      // layout or turned into line feeds.
      {"tab\there", "<v>tab&#9;here</v>"},
      {"a\r\nb\n", "<v>a&#13;&#10;b&#10;</v>"},
      // A run of blanks that would be a piece of its own is written as references, since a
      // literal blank-only piece is dropped when the text is read back.
      {"   ", "<v>&#32;&#32;&#32;</v>"},
      {"\" \"", "<v>&quot;&#32;&quot;</v>"},
      {"a & < b", "<v>a &amp;&#32;&lt; b</v>"},
      {"  &lead", "<v>&#32;&#32;&amp;lead</v>"},
      {"trail&  ", "<v>trail&amp;&#32;&#32;</v>"},
      {"< ]]> >", "<v>&lt; ]]&gt;&#32;&gt;</v>"},
      {" ]o< >", "<v> ]o&lt;&#32;&gt;</v>"},
      {" \t ", "<v>&#32;&#9;&#32;</v>"},
  };
  for (const Case& c : cases) {
    // The value is read from character references (the builders drop blank-only pieces).
    std::string references;
    // The values are plain ASCII. A byte above 127 could be negative as a char and would not make
    // a valid reference.
    for (char ch : c.value) references += "&#" + std::to_string(static_cast<int>(ch)) + ";";
    Parsed p = parse("<v>" + references + "</v>");
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(valueOf(p.doc->getRootNode()), c.value);
    std::string text = serialize(p.doc.get(), p.doc->getRootNode());
    EXPECT_EQ(text, c.text) << c.value;
    Parsed back = parse(text);
    ASSERT_EQ(back.rc, 0) << text;
    EXPECT_EQ(valueOf(back.doc->getRootNode()), c.value) << text;
    // Writing the reread tree must give the same text again, so repeated round trips do not change
    // a document.
    EXPECT_EQ(serialize(back.doc.get(), back.doc->getRootNode()), text);
  }
}

// An XML parser turns a literal tab, line feed or carriage return inside an attribute value into a
// blank, so these must be written as references. An empty value must stay an attribute and not
// vanish.
TEST(KshXmlSerialize, AttributeValuesRoundTrip) {
  KSH_XML doc;
  const char* atts[] = {"q", "a\"b'c<d>e&f\tg\nh\ri", "e", "", nullptr};
  ASSERT_EQ(doc.addElement("v", atts), 0);
  doc.closeElement();
  std::string text = serialize(&doc, doc.getRootNode());
  EXPECT_EQ(text, "<v q=\"a&quot;b&apos;c&lt;d&gt;e&amp;f&#9;g&#10;h&#13;i\" e=\"\"></v>");
  Parsed back = parse(text);
  ASSERT_EQ(back.rc, 0) << back.doc->getParseError();
  char* q = nullptr;
  ASSERT_EQ(back.doc->getRootNode()->getAttribute("q", &q), 0);
  EXPECT_STREQ(q, "a\"b'c<d>e&f\tg\nh\ri");
  ASSERT_EQ(back.doc->getRootNode()->getAttribute("e", &q), 0);
  EXPECT_STREQ(q, "");
  EXPECT_EQ(serialize(back.doc.get(), back.doc->getRootNode()), text);
}

// Random texts of XML characters: blanks, markup characters, ']' and "]]>", ASCII and
// multi-byte characters, some texts made only of blanks. Each is also given as a text of
// character references only, which any reader takes as written.
struct RandomText {
  std::string utf8;
  std::string references;
};

void appendUtf8(std::string* out, char32_t c) {
  // Picks the number of bytes by the size of the code point. U+20AC takes three: 0xE0 | 2 is E2,
  // 0x80 | 0x02 is 82 and 0x80 | 0x2C is AC. The ranges are tested upwards, so each branch can
  // rely on the ones before it having failed.
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The same seed gives the same texts on each run, so a failure can be repeated.
std::vector<RandomText> randomTexts(unsigned seed, int n) {
  static const char32_t blanks[] = {' ', '\t', '\n', '\r'};
  // Besides markup characters, the list has code points at the edges of the one, two, three and
  // four byte forms. U+0085 and U+00A0 look blank but are not XML white space, so they must not be
  // treated as layout.
  static const char32_t others[] = {'&', '<', '>', '"', '\'', ']', 'a', 'Z', '0', '=', ';', '#',
                                    0x7F, 0x85, 0xA0, 0xE9, 0x20AC, 0xFFFD, 0x1D11E, 0x10FFFD};
  std::mt19937 random(seed);
  std::vector<RandomText> texts;
  for (int i = 0; i < n; i++) {
    RandomText t;
    // One text in four is made of blanks only, the kind that a reader would drop if it were
    // written literally.
    bool blankOnly = random() % 4 == 0;
    // From 0 to 23 steps, so empty texts occur. A step may add the three characters of "]]>", so a
    // text can be longer than 23 characters.
    int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; k++) {
      std::u32string chars;
      if (!blankOnly && random() % 8 == 0) {
        chars = U"]]>";
      } else if (blankOnly || random() % 2 == 0) {
        chars.assign(1, blanks[random() % 4]);
      } else {
        chars.assign(1, others[random() % (sizeof others / sizeof others[0])]);
      }
      for (char32_t c : chars) {
        appendUtf8(&t.utf8, c);
        // The reference is built from the code point and not from its UTF-8 bytes: U+20AC gives
        // "&#8364;".
        t.references += "&#" + std::to_string(static_cast<unsigned long>(c)) + ";";
      }
    }
    texts.push_back(t);
  }
  return texts;
}

TEST(KshXmlSerialize, RandomValuesComeBackByteForByte) {
  for (const RandomText& t : randomTexts(20261224, 4000)) {
    const std::string& value = t.utf8;
    // The text helper alone.
    std::string written(KSH_TextLength(value.data(), value.size()), '\0');
    char* end = KSH_WriteText(&written[0], value.data(), value.size());
    ASSERT_EQ(static_cast<size_t>(end - written.data()), written.size());
    Parsed viaHelper = parse("<v>" + written + "</v>");
    ASSERT_EQ(viaHelper.rc, 0) << written;
    // An empty text produces no piece at all, so the element has no value rather than an empty
    // one.
    EXPECT_EQ(valueOf(viaHelper.doc->getRootNode()), value.empty() ? "<null>" : value) << written;

    // The model: read the value (as an element's text and as an attribute), write the tree,
    // read it again; and the same through a fragment.
    Parsed p = parse("<r><v a=\"" + t.references + "\">" + t.references + "</v><w>" +
                     t.references + "</w></r>");
    ASSERT_EQ(p.rc, 0) << t.references;
    ASSERT_EQ(p.doc->testElement("v"), 0);
    KSH_DOMNode* v = p.doc->getCurrentNode();
    ASSERT_EQ(valueOf(v), value.empty() ? "<null>" : value) << t.references;
    std::string text = serialize(p.doc.get(), p.doc->getRootNode());
    Parsed back = parse(text);
    ASSERT_EQ(back.rc, 0) << text;
    for (const char* name : {"v", "w"}) {
      ASSERT_EQ(back.doc->testElement(name), 0);
      // Both elements were built from the same references, so both must come back equal to the
      // value first read for v.
      EXPECT_EQ(valueOf(back.doc->getCurrentNode()), valueOf(v)) << text;
    }
    char* attribute = nullptr;
    ASSERT_EQ(back.doc->testElement("v"), 0);
    ASSERT_EQ(back.doc->getAttribute("a", &attribute), 0);
    // The attribute is read up to its closing zero byte, which is enough because the random texts
    // contain no zero character.
    EXPECT_EQ(std::string(attribute), value) << text;
    KSH_XML* fragment = back.doc->createFragment(back.doc->getRootNode());
    ASSERT_NE(fragment, nullptr);
    EXPECT_EQ(serialize(fragment, fragment->getRootNode()), text);
  }
}

TEST(KshXmlSerialize, LowLevelWriters) {
  Parsed p = parse("<n a=\"1\">v&amp;w</n>");
  ASSERT_EQ(p.rc, 0);
  KSH_DOMNode* n = p.doc->getRootNode();
  // measureXML gives the exact room that buildXML fills. They have to be changed together, as
  // callers size their buffer by the first and write with the second.
  size_t need = KSH_XML::measureXML(n);
  // One extra byte holds a mark that would be overwritten if the writer went past the measured
  // size.
  std::string buffer(need + 1, '#');
  char* cursor = &buffer[0];
  EXPECT_EQ(p.doc->buildXML(n, &cursor), 0);
  EXPECT_EQ(static_cast<size_t>(cursor - &buffer[0]), need);
  EXPECT_EQ(buffer.substr(0, need), "<n a=\"1\">v&amp;w</n>");
  EXPECT_EQ(buffer[need], '#');  // nothing past the measured room

  char small[32];
  cursor = small;
  // Both writers move the cursor on and return the number of bytes written, so they can be
  // chained: 1 for "n", then 8 for a blank and the 7 characters of "v&amp;w".
  EXPECT_EQ(p.doc->insertTagname(n, &cursor), 1);
  EXPECT_EQ(p.doc->insertNodeValue(n, &cursor, true), 8);
  EXPECT_EQ(std::string(small, cursor - small), "n v&amp;w");
}

// ---- Parse errors ----

TEST(KshXmlParse, ErrorTextsGiveLineAndColumn) {
  // Lines count from 1 and columns from 0. In "<a><b></a>" the wrong end tag starts at column 6
  // and its name at 8, hence "1:8". A text that ends inside an element names the innermost open
  // one instead of giving a position.
  struct Case {
    std::string text;
    int rc;
    const char* error;
  } cases[] = {
      {"<a><b></a>", 6, "1:8: mismatched tag\n"},
      {"<a>\n  <b>\n  </c>\n</a>", 6, "3:4: mismatched tag\n"},
      {"", 6, "1:0: no element found\n"},
      {"<a>", 6, "no ending tag for tag name \"a\""},
      {"<r><inner>text", 6, "no ending tag for tag name \"inner\""},
      {"<a/><b/>", 6, "1:4: junk after document element\n"},
      {"<a/>junk", 6, "1:4: junk after document element\n"},
      {"  \n ", 6, "2:1: no element found\n"},
      {"<a x='1' x='2'/>", 6, "1:9: duplicate attribute\n"},
      {"<a>&bogus;</a>", 6, "1:3: undefined entity\n"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.rc, c.rc) << c.text;
    ASSERT_NE(p.doc->getParseError(), nullptr) << c.text;
    EXPECT_STREQ(p.doc->getParseError(), c.error) << c.text;
  }
  Parsed good = parse("<a/>");
  EXPECT_EQ(good.rc, 0);
  // A null error text marks a good parse, so callers must test it before using it as a string.
  EXPECT_EQ(good.doc->getParseError(), nullptr);
}

TEST(KshXmlParse, MalformedInputIsRefusedWithoutHarm) {
  // Rows with a zero byte in the middle or at the end give an explicit length, because a plain
  // literal would be cut at the zero.
  const std::string cases[] = {
      "<",
      "<a",
      "<a></a",
      "</a>",
      "<a></b>",
      "<a b=c/>",
      "<a b=\"1/>",
      "<a><!-- unterminated </a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#x110000;</a>",
      "<a>&amp</a>",
      "<a>\x80\x81</a>",
      "<a>\xC3</a>",
      std::string("<a>\0</a>", 8),
      std::string("<a/>\0", 5),
      "\xFF\xFE<\0a\0/\0>",
      "<?xml version=\"1.0\" encoding=\"no-such-code\"?><a/>",
      "<1a/>",
      "<a><![CDATA[x</a>",
      "<!DOCTYPE a [<!ENTITY e \"<b>\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>",
      "text only",
      "<a>]]></a>",
  };
  for (const std::string& text : cases) {
    Parsed p = parse(text);
    EXPECT_EQ(p.rc, 6) << text;
    EXPECT_NE(p.doc->getParseError(), nullptr) << text;
    char* xml = nullptr;
    unsigned int length = 0;
    // The result is not checked: the call only has to return normally after a failed parse.
    p.doc->extractDocumentXML(&xml, &length);  // what was built stays usable
  }
}

TEST(KshXmlParse, EntityExpansionBombIsRefused) {
  // Ten references at each of eleven levels make e11 stand for 10^11 copies of e0, from a text of
  // about a thousand bytes. The parse must stop before expanding them.
  std::string text = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
  for (int i = 1; i < 12; i++) {
    text += "<!ENTITY e" + std::to_string(i) + " \"" +
            repeat("&e" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  text += "]><a>&e11;</a>";
  Parsed p = parse(text);
  EXPECT_EQ(p.rc, 6);
  EXPECT_NE(p.doc->getParseError(), nullptr);
}

TEST(KshXmlParse, ExternalEntitiesAreNeverRead) {
  Parsed p = parse(
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>[&e;]</a>");
  ASSERT_EQ(p.rc, 0) << p.doc->getParseError();
  // The reference to the outside file adds nothing, and the text around it is kept. The parse
  // succeeds, unlike one with an entity whose text is declared inside the document.
  EXPECT_EQ(valueOf(p.doc->getRootNode()), "[]");
}

TEST(KshXmlParse, DeclaredEncodingIsConvertedToUtf8) {
  Parsed p = parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>");
  ASSERT_EQ(p.rc, 0) << p.doc->getParseError();
  // The single byte E9 becomes the two bytes C3 A9, so values are UTF-8 whatever the encoding of
  // the input.
  EXPECT_EQ(valueOf(p.doc->getRootNode()), "caf\xC3\xA9");
}

TEST(KshXmlParse, AFailedParseFreesWhatItBuilt) {
  Parsed p = parse("<r><a>1</a><b>2</c></r>");
  EXPECT_EQ(p.rc, 6);
  EXPECT_STREQ(p.doc->getParseError(), "1:17: mismatched tag\n");
  // The element a was already complete when the error came, yet nothing of the partial tree can be
  // reached and its memory is given back.
  EXPECT_EQ(p.doc->getRootNode(), nullptr);
  EXPECT_EQ(p.doc->getRootName(), nullptr);
  EXPECT_EQ(p.doc->testElement("a"), 5);
  EXPECT_EQ(p.doc->getMemoryUsed(), 0u);

  // A document that holds a tree keeps it as it was; only the failed text's part goes.
  const char first[] = "<r><a>1</a></r>";
  // The same document can be used again after a failure. The size is reduced by one to leave out
  // the literal's closing zero.
  ASSERT_EQ(p.doc->parseMessage(first, sizeof first - 1), 0);
  size_t used = p.doc->getMemoryUsed();
  // Two elements stay open at the end, so the failure comes only after 20000 elements have been
  // built next to the existing tree.
  std::string cut = "<s>" + repeat("<t>value</t>", 20000) + "<u>";
  EXPECT_EQ(p.doc->parseMessage(cut.data(), static_cast<unsigned int>(cut.size())), 6);
  // Memory returns to exactly the earlier figure, so the rollback frees the failed part and
  // nothing of the first tree.
  EXPECT_EQ(p.doc->getMemoryUsed(), used);
  EXPECT_EQ(p.doc->testElement("s"), 5);
  EXPECT_EQ(p.doc->testElement("t"), 5);
  EXPECT_STREQ(p.doc->getRootName(), "r");

  // A further text into the same document makes a tree of its own.
  const char more[] = "<s>1</s>";
  EXPECT_EQ(p.doc->parseMessage(more, sizeof more - 1), 0);
  // The root stays that of the first text. The second tree is reached by name search, and its top
  // element has no parent.
  EXPECT_STREQ(p.doc->getRootNode()->getName(), "r");
  ASSERT_EQ(p.doc->testElement("s"), 0);
  EXPECT_EQ(p.doc->getCurrentNode()->getParent(), nullptr);
  EXPECT_EQ(serialize(p.doc.get(), p.doc->getRootNode()), "<r><a>1</a></r>");
}

// ---- Caps of hostile documents ----

TEST(KshXmlLimits, DocumentsThatDeclareEntitiesAreRefused) {
  // Entities that expand into elements: 31 bytes a level, ten times the elements.
  std::string bomb = "<!DOCTYPE r [<!ENTITY e0 \"" + repeat("<b/>", 10) + "\">";
  // e0 holds 10 elements and five further levels multiply by 10 each, so "&e5;" would stand for a
  // million elements.
  for (int i = 1; i <= 5; i++) {
    bomb += "<!ENTITY e" + std::to_string(i) + " \"" +
            repeat("&e" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  bomb += "]><r>&e5;</r>";
  const std::string cases[] = {
      bomb,
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e \"\">]><a/>",                // declared, never used
      "<!DOCTYPE a [<!ENTITY % p \"<!ELEMENT a ANY>\">]><a/>",  // a parameter entity
      "<?xml version=\"1.0\"?>\n<!DOCTYPE a [\n<!ENTITY e SYSTEM \"x\">\n<!ENTITY f \"y\">]><a/>",
  };
  for (const std::string& text : cases) {
    Parsed p = parse(text);
    EXPECT_EQ(p.rc, 6) << text;
    ASSERT_NE(p.doc->getParseError(), nullptr) << text;
    EXPECT_NE(std::string(p.doc->getParseError()).find("entity declarations are not accepted"),
              std::string::npos)
        << p.doc->getParseError();
    EXPECT_EQ(p.doc->getRootNode(), nullptr) << text;
    // The refusal must leave neither tree nor memory behind, also where the entity is declared and
    // never used.
    EXPECT_EQ(p.doc->getMemoryUsed(), 0u) << text;
  }
  Parsed last = parse(cases[4]);  // the place of the declaration: line 4
  EXPECT_EQ(std::string(last.doc->getParseError()).substr(0, 2), "4:");

  // A DTD without internal entities is still read (its external entities never are).
  Parsed plain = parse("<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a k CDATA \"d\">]><a/>");
  ASSERT_EQ(plain.rc, 0) << plain.doc->getParseError();
  char* k = nullptr;
  // The element is written without attributes; k comes from the default in the ATTLIST
  // declaration.
  EXPECT_EQ(plain.doc->getRootNode()->getAttribute("k", &k), 0);
  EXPECT_STREQ(k, "d");
}

TEST(KshXmlLimits, CapsOnElementsAndMemoryStopTheParse) {
  // A cap of 0 means no limit. The document element counts too, so 999 children reach a cap of
  // 1000 and 1000 children pass it. In the defaults case a text of some 9 KB asks for 2000 copies
  // of a 1000 byte value, about 2 MB, so a cap on the input size would not catch it.
  struct Case {
    const char* what;
    uint64_t maxElements;
    size_t maxBytes;
    std::string text;
    int rc;
    const char* error;  // part of the message
  } cases[] = {
      {"elements at the cap", 1000, 0, "<r>" + repeat("<e/>", 999) + "</r>", 0, nullptr},
      {"one element more", 1000, 0, "<r>" + repeat("<e/>", 1000) + "</r>", 6,
       "more than 1000 elements in one document"},
      {"memory within the cap", 0, 1024 * 1024, "<r>" + std::string(100000, 'v') + "</r>", 0,
       nullptr},
      {"a value beyond the cap", 0, 1024 * 1024, "<r>" + std::string(2000000, 'v') + "</r>", 6,
       "the document needs more than 1 MB of memory"},
      {"elements beyond the memory cap", 0, 1024 * 1024, "<r>" + repeat("<e/>", 20000) + "</r>",
       6, "the document needs more than 1 MB of memory"},
      {"attribute defaults beyond the memory cap", 0, 1024 * 1024,
       "<!DOCTYPE r [<!ATTLIST e k CDATA \"" + std::string(1000, 'd') + "\">]><r>" +
           repeat("<e/>", 2000) + "</r>",
       6, "the document needs more than 1 MB of memory"},
      {"no caps", 0, 0, "<r>" + repeat("<e/>", 20000) + "</r>", 0, nullptr},
  };
  for (const Case& c : cases) {
    KSH_XML doc;
    // The limits apply to the parse that follows, so they are set before it.
    doc.setLimits(c.maxElements, c.maxBytes);
    int rc = doc.parseMessage(c.text.data(), static_cast<unsigned int>(c.text.size()));
    EXPECT_EQ(rc, c.rc) << c.what;
    // A good parse has no error text, so the checks on the message are left out for it.
    if (c.rc == 0) {
      EXPECT_NE(doc.getRootNode(), nullptr) << c.what;
      continue;
    }
    ASSERT_NE(doc.getParseError(), nullptr) << c.what;
    EXPECT_NE(std::string(doc.getParseError()).find(c.error), std::string::npos)
        << c.what << ": " << doc.getParseError();
    EXPECT_EQ(doc.getRootNode(), nullptr) << c.what;
    EXPECT_EQ(doc.getMemoryUsed(), 0u) << c.what;
  }
}

TEST(KshXmlLimits, CapsComeFromTheSettings) {
  // The settings are read once per process, so they are checked in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test program anew for the child, so the variables are set there
  // before the settings are first read. Exit code 0 stands for three results at once: 10 elements
  // pass, 11 are refused, and a value of 2000000 bytes exceeds 1 MB.
  EXPECT_EXIT(
      {
        setenv("KSH_XML_MAX_ELEMENTS", "10", 1);
        setenv("KSH_XML_MAX_MB", "1", 1);
        std::string ten = "<r>" + repeat("<e/>", 9) + "</r>";
        std::string eleven = "<r>" + repeat("<e/>", 10) + "</r>";
        std::string big = "<r>" + std::string(2000000, 'v') + "</r>";
        bool ok = parse(ten).rc == 0 && parse(eleven).rc == 6 && parse(big).rc == 6;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Mixed content: text that follows a child element stays after it, in its parent (it used to
// move into the child: <a><b/>t</a> came back as <a><b>t</b></a>).
TEST(KshXmlMixedContent, TextKeepsItsPlaceAmongTheChildren) {
  // The value joins the text pieces and forgets where they stood: "x", "y" and "z" around two
  // children give "xyz". The written form must still put each piece back in its place, so the
  // positions are kept apart from the value.
  struct Case {
    const char* text;
    const char* value;  // the document element's own text
  } cases[] = {
      {"<a><b></b>t</a>", "t"},
      {"<a>x<b></b>y<c>in</c>z</a>", "xyz"},
      {"<a><b>1</b><c>2</c>tail</a>", "tail"},
      {"<r><xsl:copy-of select=\"x\"></xsl:copy-of>]DOC2[</r>", "]DOC2["},
      {"<a>&amp;<b></b>&lt;</a>", "&<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = parse(c.text);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(valueOf(p.doc->getRootNode()), c.value);
    EXPECT_EQ(serialize(p.doc.get(), p.doc->getRootNode()), c.text);
    // A fragment copies the text with the children in their places.
    KSH_XML* copy = p.doc->createFragment(p.doc->getRootNode());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(serialize(copy, copy->getRootNode()), c.text);
  }
  // What an element holds, without its tags.
  Parsed p = parse("<insert><copy-of select=\"a\"></copy-of>]DOC2[<d></d>end</insert>");
  char* xml = nullptr;
  unsigned int length = 0;
  // No element has been selected since the parse, so this writes the content of the document
  // element, children and text in order.
  ASSERT_EQ(p.doc->extractContentXML(&xml, &length), 0);
  EXPECT_EQ(std::string(xml, length), "<copy-of select=\"a\"></copy-of>]DOC2[<d></d>end");
}

// Random mixed content written the way the serializer writes (empty elements as a pair of
// tags, references for the special characters) comes back byte for byte.
TEST(KshXmlMixedContent, RandomMixedContentRoundTrips) {
  std::mt19937 random(20270104);
  // None of the pieces is blank alone, so no text is dropped as layout, and the special characters
  // are already in the form the serializer uses. Input and output can therefore be compared
  // directly.
  const char* const pieces[] = {"a", "Z9", "]x[", "&amp;", "&lt;", "&gt;", "&quot;", "-_.", "w w"};
  // A std::function held by name, so that the lambda can call itself through the reference it
  // captures.
  std::function<std::string(int)> element = [&](int depth) {
    std::string name = "e" + std::to_string(random() % 5);
    std::string out = "<" + name + ">";
    int parts = static_cast<int>(random() % 6);
    for (int i = 0; i < parts; i++) {
      // The depth limit ends the recursion: elements are at most five levels deep, counting the
      // outermost as the first.
      if (depth < 4 && random() % 2 == 0) {
        out += element(depth + 1);
      } else {
        out += pieces[random() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    return out + "</" + name + ">";
  };
  for (int round = 0; round < 300; round++) {
    std::string text = element(0);
    Parsed p = parse(text);
    ASSERT_EQ(p.rc, 0) << text;
    ASSERT_EQ(serialize(p.doc.get(), p.doc->getRootNode()), text);
  }
}

TEST(KshXmlParse, OversizedLengthIsRefusedBeforeReading) {
  KSH_XML doc;
  char text[] = "<a/>";
  // The buffer holds far fewer bytes than claimed, so the length has to be refused before any byte
  // past the end is read. The code is 7, apart from the 6 of a syntax error.
  EXPECT_EQ(doc.parseMessage(text, 0xFFFFFFFFu), 7);
  EXPECT_NE(doc.getParseError(), nullptr);
  EXPECT_EQ(doc.getRootNode(), nullptr);
}

// At this depth, parsing, writing, copying or freeing with one function call per level could run
// out of stack, so these steps must work in loops. The destructors at the end of the test are part
// of the check.
TEST(KshXmlParse, HundredThousandNestedElements) {
  const int depth = 100000;
  std::string text = repeat("<e>", depth) + "deep" + repeat("</e>", depth);
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, 0) << p.doc->getParseError();
  KSH_DOMNode* innermost = p.doc->getRootNode();
  int levels = 1;
  while (innermost->getFirstChild() != nullptr) {
    innermost = innermost->getFirstChild();
    levels++;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(valueOf(innermost), "deep");
  EXPECT_EQ(serialize(p.doc.get(), p.doc->getRootNode()), text);
  KSH_XML* copy = p.doc->createFragment(p.doc->getRootNode());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(serialize(copy, copy->getRootNode()), text);

  Parsed cut = parse(repeat("<e>", depth));
  // The failed parse also has to take down a chain of 100000 open elements.
  EXPECT_EQ(cut.rc, 6);
  EXPECT_STREQ(cut.doc->getParseError(), "no ending tag for tag name \"e\"");
}

// ---- Trace ----

class KshXmlTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kshxmlxp_traceXXXXXX";
    // mkstemp creates the file under a unique name and opens it. Only the name is needed, so the
    // descriptor is closed before the trace opens the file itself.
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path = pattern;
    ASSERT_EQ(Trace_SetFile(path.c_str()), 0);
    ASSERT_EQ(Trace_Configure("kshxmlxp=0xff"), 0);
  }
  // The trace settings are global to the process, so they go back to the values from the
  // environment, or to the defaults, before the next test. The file is removed after the trace has
  // been pointed elsewhere.
  void TearDown() override {
    Trace_Configure(Base_GetEnv("ORVANE_TRACE", "error"));
    Trace_SetFile(Base_GetEnv("ORVANE_TRACE_FILE", nullptr));
    unlink(path.c_str());
  }
  // Reads the file from the start at each call, so it returns what has been traced up to then.
  std::string traced() {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path;
};

TEST_F(KshXmlTrace, PasswordsNeverReachTheTrace) {
  {
    // The inner block destroys the document before the trace is read; the lines about deleted
    // nodes checked below are written only then.
    Parsed p = parse(
        "<login><userid>operator7</userid><password>s3cr3t-one</password>"
        "<ns:Password>s3cr3t-two</ns:Password><pw password=\"s3cr3t-three\"/></login>");
    ASSERT_EQ(p.rc, 0);
    char* xml = nullptr;
    unsigned int length = 0;
    ASSERT_EQ(p.doc->extractDocumentXML(&xml, &length), 0);
    EXPECT_NE(std::string(xml).find("s3cr3t-one"), std::string::npos);  // only the trace masks
    KSH_XML* fragment = p.doc->createFragment(p.doc->getRootNode());
    ASSERT_NE(fragment, nullptr);
  }
  std::string trace = traced();
  EXPECT_NE(trace.find("\"userid\" set to \"operator7\""), std::string::npos) << trace;
  // The mask has a fixed width of seven characters, so it does not give away the length of the
  // password either.
  EXPECT_NE(trace.find("\"password\" set to \"xxxxxxx\" "), std::string::npos) << trace;
  EXPECT_NE(trace.find("<password>xxxxxxx</password>"), std::string::npos) << trace;
  EXPECT_NE(trace.find("XML:"), std::string::npos);
  EXPECT_NE(trace.find("KSH_DOMNode allocated @"), std::string::npos);
  EXPECT_NE(trace.find("delete KSH_DOMNode @"), std::string::npos);
  // The three secrets share this beginning, so one search covers the plain element, the one with a
  // prefix and another letter case, and the attribute.
  EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
}

TEST_F(KshXmlTrace, ValuesInManyPiecesTraceABoundedHead) {
  // 6000 pieces: tracing the whole value so far for each would write some 18 MB.
  Parsed p = parse("<long>" + repeat("x&amp;", 3000) + "</long>");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.doc->getRootNode()->getValueLength(), 6000u);
  std::string trace = traced();
  std::istringstream lines(trace);
  std::string line;
  size_t pieces = 0;
  size_t longest = 0;
  std::string last;
  while (std::getline(lines, line)) {
    // Keeps only the lines that report the growing value, one for each piece.
    if (line.find("\"long\" set to \"") == std::string::npos) continue;
    pieces++;
    longest = std::max(longest, line.size());
    last = line;
  }
  EXPECT_EQ(pieces, 6000u);
  // Late pieces extend a value of thousands of bytes, so a short longest line proves that only its
  // head is written. The total length at the end of the line tells how much was left out.
  EXPECT_LT(longest, 400u);
  EXPECT_NE(last.find("\"x&x&x&"), std::string::npos) << last;
  EXPECT_NE(last.find("... (6000 bytes)"), std::string::npos) << last;
  EXPECT_LT(trace.size(), 3u * 1024 * 1024);
}

TEST_F(KshXmlTrace, ParseErrorsGoToTheErrorTrace) {
  Parsed p = parse("<a><b></a>");
  EXPECT_EQ(p.rc, 6);
  // An unclosed element is reported by a message without a position, unlike the mismatched tag
  // above, and both kinds must reach the trace.
  Parsed q = parse("<open>");
  EXPECT_EQ(q.rc, 6);
  std::string trace = traced();
  EXPECT_NE(trace.find("1:8: mismatched tag"), std::string::npos) << trace;
  EXPECT_NE(trace.find("no ending tag for tag name \"open\""), std::string::npos) << trace;
}

}  // namespace
