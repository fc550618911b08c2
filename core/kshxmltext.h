// kshxmltext: how element text is written so that the XML model reads it back unchanged.
// The model drops a piece of character data that is only blanks when it was written literally
// (layout between elements), keeps blanks that come from character references or CDATA, and a
// parser turns literal carriage returns into line feeds. KSH_WriteText writes the faithful
// form. Used by the model's serializer and by the hosts that build replies for it; header
// only.
#ifndef ORVANE_CORE_KSHXMLTEXT_H
#define ORVANE_CORE_KSHXMLTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/kshutil.h"

// One of the five characters that the escaped form writes as a reference.
inline bool KSH_IsMarkupChar(char c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
}

inline bool KSH_IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reference a byte of element text is written as in the faithful form, or null when it is
// written as it is: the five markup characters, and tab, line feed and carriage return (which
// a parser would drop as layout or normalise when written literally).
inline const char* KSH_TextReference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default: return nullptr;
  }
}

constexpr char kKSH_SpaceReference[] = "&#32;";

// The faithful form of element text, measured (out null) or written at out. Every byte with a
// reference is written as it; the literal runs between references are written as they are,
// except a run made only of blanks, which would reach the model as a piece of its own and be
// dropped: its blanks are written as "&#32;". Returns the number of bytes.
inline size_t KSH_TextForm(char* out, const char* text, size_t length) {
  size_t n = 0;
  size_t i = 0;
  while (i < length) {
    const char* ref = KSH_TextReference(text[i]);
    if (ref != nullptr) {
      size_t r = strlen(ref);
      if (out != nullptr) memcpy(out + n, ref, r);
      n += r;
      i++;
      continue;
    }
    size_t j = i;
    bool onlyBlanks = true;
    while (j < length && KSH_TextReference(text[j]) == nullptr) {
      if (text[j] != ' ') onlyBlanks = false;
      j++;
    }
    if (onlyBlanks) {
      for (size_t k = i; k < j; k++) {
        if (out != nullptr) memcpy(out + n, kKSH_SpaceReference, sizeof kKSH_SpaceReference - 1);
        n += sizeof kKSH_SpaceReference - 1;
      }
    } else {
      if (out != nullptr) memcpy(out + n, text + i, j - i);
      n += j - i;
    }
    i = j;
  }
  return n;
}

// Bytes the faithful form of text takes (at most 6 * length).
inline size_t KSH_TextLength(const char* text, size_t length) {
  return KSH_TextForm(nullptr, text, length);
}

// Writes the faithful form of text at out (room for KSH_TextLength bytes); returns the end.
// Text made of XML characters (valid UTF-8, no NUL and no other control character than tab,
// line feed and carriage return) reads back byte for byte.
inline char* KSH_WriteText(char* out, const char* text, size_t length) {
  return out + KSH_TextForm(out, text, length);
}

// ---- Older form: escaped text, which loses blank runs next to references, carriage returns
// and blank-only values; new code uses KSH_WriteText.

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

// ---- Characters XML cannot carry. A control byte other than tab, line feed and carriage
// return, a byte of an invalid UTF-8 sequence (lone continuation, overlong form, surrogate,
// code point past U+10FFFF, truncated sequence) and U+FFFE / U+FFFF make a document that no
// parser accepts, in escaped text and in CDATA alike. Writers put the replacement character
// U+FFFD in their place: the answer format has no escape for them that clients read back.

constexpr char kKSH_Replacement[] = "\xEF\xBF\xBD";

// Bytes of the XML character that starts at text (1 to 4), or 0 when the byte at text cannot
// be carried (it alone is then replaced and the scan goes on with the next byte).
inline size_t KSH_XmlCharLength(const char* text, size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (p[0] < 0x80) return (p[0] >= 0x20 || p[0] == '\t' || p[0] == '\n' || p[0] == '\r') ? 1 : 0;
  uint32_t cp = 0;
  size_t n = WSQL_Utf8Sequence(p, length, &cp);
  return cp == 0xFFFE || cp == 0xFFFF ? 0 : n;
}

// True when every byte of text belongs to a character XML carries. Plain ASCII is checked
// byte by byte without decoding.
inline bool KSH_XmlCarries(const char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80) {
      i++;
      continue;
    }
    size_t n = KSH_XmlCharLength(text + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline bool KSH_XmlCarries(const char* text) { return KSH_XmlCarries(text, strlen(text)); }

// Appends text to out (any string type with append(const char*, size_t)) with every byte XML
// cannot carry written as U+FFFD; returns the number of bytes replaced.
template <typename Out>
size_t KSH_AppendXmlChars(Out& out, const char* text, size_t length) {
  size_t replaced = 0;
  size_t run = 0;
  size_t i = 0;
  while (i < length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0x20 && c < 0x80 ? 1 : KSH_XmlCharLength(text + i, length - i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(text + run, i - run);
    out.append(kKSH_Replacement, sizeof kKSH_Replacement - 1);
    replaced++;
    run = ++i;
  }
  out.append(text + run, length - run);
  return replaced;
}

#endif
