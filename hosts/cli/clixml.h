// orvane-cli reply values: writes a column value into the XML reply so that the module reads
// back exactly the bytes the hub gave. Text XML can carry goes as element text with the few
// references it needs; any other value goes hex-encoded (command/kuireply.h), which the
// module's reader undoes. Header-only, so that tests can drive it beside the module's reader.
#ifndef ORVANE_HOSTS_CLI_CLIXML_H
#define ORVANE_HOSTS_CLI_CLIXML_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "command/kuireply.h"
#include "core/kshutil.h"

// Bytes Cli_WriteText may write for a value of n bytes: a reference of five bytes per byte
// at most ("&amp;", "&#32;", "&#10;", ...).
inline size_t Cli_TextRoom(size_t n) { return 5 * n; }

// Bytes Cli_WriteHex writes for a value of n bytes.
inline size_t Cli_HexRoom(size_t n) { return 2 * n; }

// The attribute that marks a hex-encoded value, blank first, as it goes into a start tag.
constexpr char kCli_HexMarking[] = " " KUI_ENCODING_ATTRIBUTE "=\"" KUI_ENCODING_HEX "\"";

namespace cli_xml {

// Length of the UTF-8 sequence of an XML character starting at p (at most `left` bytes); 0
// when the bytes are not UTF-8 or spell a code point XML cannot carry.
inline size_t characterLength(const unsigned char* p, size_t left) {
  uint32_t cp = 0;
  size_t n = WSQL_Utf8Sequence(p, left, &cp);
  return cp == 0xFFFE || cp == 0xFFFF ? 0 : n;
}

// Non-zero when one of the eight bytes of word needs a look of its own: '&', '<', '>', a
// control character, or a byte of a multi-byte sequence.
inline uint64_t anySpecial(uint64_t word) {
  const uint64_t kLow = 0x0101010101010101ull;
  const uint64_t kHigh = 0x8080808080808080ull;
  auto zeroByte = [&](uint64_t x) { return (x - kLow) & ~x & kHigh; };
  uint64_t high = word & kHigh;
  uint64_t control = (word - 0x20 * kLow) & ~word & kHigh;
  uint64_t amp = zeroByte(word ^ (0x26 * kLow));
  uint64_t angle = zeroByte((word | (0x02 * kLow)) ^ (0x3E * kLow));  // '<' 0x3C, '>' 0x3E
  return high | control | amp | angle;
}

inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>'; }

// The reference a byte is written as in element text; null for bytes written as they are.
inline const char* referenceOf(unsigned char c, size_t* length) {
  const char* r;
  switch (c) {
    case '&': r = "&amp;"; break;
    case '<': r = "&lt;"; break;
    case '>': r = "&gt;"; break;
    case '\t': r = "&#9;"; break;
    case '\n': r = "&#10;"; break;
    case '\r': r = "&#13;"; break;
    default: return nullptr;
  }
  *length = strlen(r);
  return r;
}

}  // namespace cli_xml

// Writes value as element text at out (room for Cli_TextRoom(length) bytes) and returns the
// end; null when the value holds a byte XML cannot carry (a control character other than tab,
// line feed and carriage return, or bytes that are not UTF-8 or spell U+FFFE or U+FFFF), for
// which the caller writes the hex form instead.
//
// The model drops character data made only of white space unless it comes from a reference,
// and the parser hands over literal text and each reference as pieces of their own. So tab,
// line feed and carriage return go as references, and a run of blanks that would make up a
// piece by itself (the whole value, or a run between two references or a reference and an
// end) goes as "&#32;" references; every other byte goes as it is, except & < >.
inline char* Cli_WriteText(char* out, const char* value, size_t length) {
  using namespace cli_xml;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  char* literal = out;       // where the literal text since the last reference began
  bool literalBlank = true;  // that text holds blanks only
  // Before a reference and at the end: a literal piece of blanks only becomes references.
  auto closeLiteral = [&]() {
    if (out == literal || !literalBlank) return;
    size_t blanks = static_cast<size_t>(out - literal);
    out = literal;
    for (size_t k = 0; k < blanks; ++k) {
      memcpy(out, "&#32;", 5);
      out += 5;
    }
  };
  size_t i = 0;
  while (i < length) {
    // Runs of plain characters go in one piece, checked eight bytes at a time.
    size_t run = i;
    for (uint64_t word; run + 8 <= length; run += 8) {
      memcpy(&word, p + run, sizeof word);
      if (anySpecial(word)) break;
    }
    while (run < length && plain(p[run])) ++run;
    if (run > i) {
      for (size_t k = i; literalBlank && k < run; ++k) literalBlank = p[k] == ' ';
      memcpy(out, value + i, run - i);
      out += run - i;
      i = run;
      if (i == length) break;
    }
    size_t n;
    if (const char* reference = referenceOf(p[i], &n)) {
      closeLiteral();
      memcpy(out, reference, n);
      out += n;
      literal = out;
      literalBlank = true;
      ++i;
      continue;
    }
    n = p[i] < 0x20 ? 0 : characterLength(p + i, length - i);
    if (n == 0) return nullptr;
    memcpy(out, value + i, n);
    out += n;
    i += n;
    literalBlank = false;
  }
  closeLiteral();
  return out;
}

// Writes value as hex digits (two lower-case digits per byte) at out (room for
// Cli_HexRoom(length) bytes); returns the end.
inline char* Cli_WriteHex(char* out, const char* value, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    *out++ = kDigits[c >> 4];
    *out++ = kDigits[c & 0x0F];
  }
  return out;
}

// Bytes Cli_WriteElement may write for a column named with nameLength bytes and a value of
// length bytes.
inline size_t Cli_ElementRoom(size_t nameLength, size_t length) {
  return 2 * nameLength + 5 + (sizeof kCli_HexMarking - 1) + Cli_TextRoom(length);
}

// Writes the element of one column value at out (room for Cli_ElementRoom bytes):
// <name>text</name>, or <name enc="hex">digits</name> when XML cannot carry the text. name is
// an XML name. Returns the end; null (nothing usable written) when the value holds a NUL
// byte, which no text of the module can hold.
inline char* Cli_WriteElement(char* out, const char* name, size_t nameLength, const char* value,
                              size_t length) {
  char* start = out;
  *out++ = '<';
  memcpy(out, name, nameLength);
  out += nameLength;
  *out++ = '>';
  out = Cli_WriteText(out, value, length);
  if (!out) {
    if (memchr(value, '\0', length)) return nullptr;
    out = start + 1 + nameLength;
    memcpy(out, kCli_HexMarking, sizeof kCli_HexMarking - 1);
    out += sizeof kCli_HexMarking - 1;
    *out++ = '>';
    out = Cli_WriteHex(out, value, length);
  }
  *out++ = '<';
  *out++ = '/';
  memcpy(out, name, nameLength);
  out += nameLength;
  *out++ = '>';
  return out;
}

#endif
