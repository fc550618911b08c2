// kshxmltext: how element text is written so that the XML model reads it back unchanged.
// The model drops every piece of character data that is only white space, and the parser
// hands over each reference (&amp; ...) as a piece of its own, and inside a CDATA section each
// run that starts at a ']' as well. These header-only helpers pick, per value, a form that
// keeps every blank: the five-character escaped form when no blank run stands alone between
// references or the value's ends; otherwise a plain head of blanks and ']' followed by a CDATA
// section. Used by the model's serializer and by the hosts that build replies for it.
#ifndef ORVANE_CORE_KSHXMLTEXT_H
#define ORVANE_CORE_KSHXMLTEXT_H

#include <stddef.h>
#include <string.h>

// One of the five characters that the escaped form writes as a reference.
inline bool KSH_IsMarkupChar(char c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
}

inline bool KSH_IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the escaped form of text would put a run of blanks alone between two references,
// or between a reference and an end of the value: that run would be lost on reading.
inline bool KSH_BlanksNextToReferences(const char* text, size_t length) {
  bool sawReference = false;
  size_t runStart = 0;
  bool runBlank = true;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (KSH_IsMarkupChar(c)) {
      if (i > runStart && runBlank) return true;
      sawReference = true;
      runStart = i + 1;
      runBlank = true;
    } else if (!KSH_IsXmlBlank(c)) {
      runBlank = false;
    }
  }
  return sawReference && length > runStart && runBlank;
}

// Length of the head written as plain text before the CDATA section: blank runs each followed
// by ']' (inside the section such a run would be a piece of its own), and the whole value when
// only blanks follow. The head holds no markup character.
inline size_t KSH_CDataHead(const char* text, size_t length) {
  size_t head = 0;
  size_t i = 0;
  while (i < length) {
    size_t j = i;
    while (j < length && KSH_IsXmlBlank(text[j])) j++;
    if (j == length) return length;  // only blanks remain: keep them with the head
    if (text[j] != ']') break;
    head = i = j + 1;
  }
  return head;
}

// "]]>" inside a section ends it and opens the next one with the '>'.
constexpr char kKSH_CDataOpen[] = "<![CDATA[";
constexpr char kKSH_CDataClose[] = "]]>";
constexpr char kKSH_CDataSplit[] = "]]]]><![CDATA[>";

// Bytes KSH_WriteCDataForm writes for text (at most 5 * length + 12).
inline size_t KSH_CDataFormLength(const char* text, size_t length) {
  size_t head = KSH_CDataHead(text, length);
  if (head == length) return length;
  size_t n = head + (sizeof kKSH_CDataOpen - 1) + (length - head) + (sizeof kKSH_CDataClose - 1);
  for (size_t i = head; i + 2 < length; i++) {
    if (text[i] == ']' && text[i + 1] == ']' && text[i + 2] == '>') {
      n += (sizeof kKSH_CDataSplit - 1) - 3;
      i += 2;
    }
  }
  return n;
}

// Writes the head and the CDATA section of text at out (room for KSH_CDataFormLength bytes);
// returns the end.
inline char* KSH_WriteCDataForm(char* out, const char* text, size_t length) {
  size_t head = KSH_CDataHead(text, length);
  memcpy(out, text, head);
  out += head;
  if (head == length) return out;
  memcpy(out, kKSH_CDataOpen, sizeof kKSH_CDataOpen - 1);
  out += sizeof kKSH_CDataOpen - 1;
  size_t run = head;
  for (size_t i = head; i + 2 < length; i++) {
    if (text[i] == ']' && text[i + 1] == ']' && text[i + 2] == '>') {
      memcpy(out, text + run, i - run);
      out += i - run;
      memcpy(out, kKSH_CDataSplit, sizeof kKSH_CDataSplit - 1);
      out += sizeof kKSH_CDataSplit - 1;
      run = i + 3;
      i += 2;
    }
  }
  memcpy(out, text + run, length - run);
  out += length - run;
  memcpy(out, kKSH_CDataClose, sizeof kKSH_CDataClose - 1);
  return out + (sizeof kKSH_CDataClose - 1);
}

#endif
