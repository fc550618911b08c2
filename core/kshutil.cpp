// kshutil: text helpers (comparison, heap copies, trimming, attribute-name conversion) and the
// date/time helpers (variables in file-name patterns, the hub's 16-character timestamp).
// Everything here works on its arguments only; the current time comes from Gen_LocalTime.
#include "core/kshutil.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/gen/gen.h"

namespace {

int upper(char c) { return toupper(static_cast<unsigned char>(c)); }

bool isIdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && (isalnum(u) || u == '_');
}

bool isAsciiLetter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && isalpha(u);
}

// Field keywords of a date/time variable. "mm" is resolved by its predecessor instead.
struct FieldKeyword {
  const char* keyword;
  uint8_t code;
};

const FieldKeyword kFieldKeywords[] = {
    {"yy", 1}, {"mo", 2}, {"dd", 3}, {"hh", 4}, {"mi", 5}, {"ss", 6}, {nullptr, 0},
};

const uint8_t kYear = 1;
const uint8_t kMonth = 2;
const uint8_t kMinute = 5;
const uint8_t kHour = 4;

uint8_t lookupField(const char* pair) {
  for (const FieldKeyword* k = kFieldKeywords; k->keyword != nullptr; ++k) {
    if (WSQL_NCaseCompare(pair, k->keyword, 2) == 0) return k->code;
  }
  return 0;
}

int fieldValue(uint8_t code, const Gen_Time& now) {
  switch (code) {
    case 1: return now.year % 100;
    case 2: return now.month;
    case 3: return now.day;
    case 4: return now.hour;
    case 5: return now.minute;
    case 6: return now.second;
    default: return -1;
  }
}

}  // namespace

int WSQL_CaseCompare(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    int d = upper(*a) - upper(*b);
    if (d != 0 || *a == '\0') return d;
  }
}

int WSQL_NCaseCompare(const char* a, const char* b, size_t n) {
  if (n == 0) return 0;
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (size_t i = 0; i < n; ++i, ++a, ++b) {
    int d = upper(*a) - upper(*b);
    if (d != 0 || *a == '\0') return d;
  }
  return 0;
}

char* WSQL_Strdup(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  // Never read past the terminator, even when a caller's length overstates the text.
  size_t n = length == 0 ? strlen(text) : strnlen(text, length);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

char* WSQL_CopyUnpad(char* dst, char* src, size_t length) {
  if (src == nullptr) {
    if (dst != nullptr) dst[0] = '\0';
    return dst;
  }
  size_t n = length == 0 ? strlen(src) : strnlen(src, length);
  while (n > 0 && src[n - 1] == ' ') --n;
  if (dst == nullptr) {
    src[n] = '\0';
    return src;
  }
  memmove(dst, src, n);  // dst may be src itself
  dst[n] = '\0';
  return dst;
}

int WSQL_ConvertAttr(char* name) {
  if (name == nullptr) return 0;
  char* out = name;
  for (const char* in = name; *in != '\0'; ++in) {
    if (isIdentChar(*in)) *out++ = *in;
  }
  *out = '\0';
  char* first = name;
  while (*first != '\0' && !isAsciiLetter(*first)) ++first;
  if (first != name) memmove(name, first, strlen(first) + 1);
  return 0;
}

int parseDateTimeVariable(char* pattern, dateTimeVariableParms* parms) {
  if (parms == nullptr) return 6;
  memset(parms, 0, sizeof(*parms));
  parms->start = -1;
  if (pattern == nullptr) return 5;
  const char* open = strchr(pattern, '$');
  const char* close = open != nullptr ? strchr(open + 1, '$') : nullptr;
  if (close == nullptr) return 5;
  // Offsets are 16-bit; a variable beyond their reach cannot be described.
  if (close + 1 - pattern > INT16_MAX) return 6;
  parms->start = static_cast<int16_t>(open - pattern);
  parms->end = static_cast<int16_t>(close + 1 - pattern);

  const char* p = open + 1;
  uint8_t previous = 0;
  for (int pair = 0; pair < 6; ++pair, p += 2) {
    if (p[0] == '$') {
      parms->end = static_cast<int16_t>(p + 1 - pattern);
      break;
    }
    if (p[0] == '\0' || p[1] == '\0') return 6;
    uint8_t code;
    if (upper(p[0]) == 'M' && upper(p[1]) == 'M') {
      if (pair == 0 || (previous != kYear && previous != kHour)) return 6;
      code = previous == kYear ? kMonth : kMinute;
    } else {
      code = lookupField(p);
    }
    parms->fields[parms->count++] = code;
    previous = code;
  }
  // Six pairs that ran past the closing '$' (as in "$y$abcdefghij") describe no variable.
  if (p - pattern > parms->end) return 6;
  return 0;
}

int insertDateTimeValue(const char* pattern, char* out, dateTimeVariableParms* parms) {
  if (out == nullptr) return 6;
  out[0] = '\0';
  if (pattern == nullptr) return 6;
  size_t length = strlen(pattern);
  if (parms == nullptr || parms->start < 0) {
    memcpy(out, pattern, length + 1);
    return 0;
  }
  // The replacement never outgrows the variable: each two-letter field becomes two digits and
  // the '$' pair is dropped. Parms that do not describe such a variable of this pattern would
  // break that bound, so they are refused rather than trusted.
  size_t start = static_cast<size_t>(parms->start);
  size_t end = parms->end < 0 ? 0 : static_cast<size_t>(parms->end);
  if (end > length || start >= end || parms->count > 6 ||
      2 * static_cast<size_t>(parms->count) + 1 > end - start) {
    memcpy(out, pattern, length + 1);
    return 6;
  }

  Gen_Time now;
  Gen_LocalTime(&now);
  memcpy(out, pattern, start);
  char* w = out + start;
  for (int i = 0; i < parms->count; ++i) {
    int value = fieldValue(parms->fields[i], now);
    if (value < 0) {
      // An unknown pair stays as it was written.
      const char* pair = pattern + start + 1 + 2 * i;
      w[0] = pair[0];
      w[1] = pair[1];
    } else {
      w[0] = static_cast<char>('0' + value / 10 % 10);
      w[1] = static_cast<char>('0' + value % 10);
    }
    w += 2;
  }
  memcpy(w, pattern + end, length - end + 1);
  return 0;
}

void genTimeStamp(char* out) {
  if (out == nullptr) return;
  Gen_Time now;
  Gen_LocalTime(&now);
  // Formatted in room for any int, then cut to the 16 characters of the stamp.
  char stamp[96];
  snprintf(stamp, sizeof stamp, "%1d%02d%02d%02d%02d%02d%02d000", (now.year - 1900) / 100,
           now.year % 100, now.month, now.day, now.hour, now.minute, now.second);
  snprintf(out, 17, "%.16s", stamp);
}

size_t WSQL_AppendJson(std::string* out, const char* value) {
  return WSQL_AppendJson(out, value != nullptr ? value : "", value != nullptr ? strlen(value) : 0);
}

size_t WSQL_AppendJson(std::string* out, const char* text, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t replaced = 0;
  out->push_back('"');
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      i++;
    } else if (c == '\n') {
      out->append("\\n");
      i++;
    } else if (c == '\r') {
      out->append("\\r");
      i++;
    } else if (c == '\t') {
      out->append("\\t");
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out->append(escape);
      i++;
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      i++;
    } else {
      size_t length = WSQL_Utf8Sequence(p + i, n - i);
      if (length == 0) {
        out->append("\\ufffd");
        replaced++;
        i++;
      } else {
        out->append(reinterpret_cast<const char*>(p + i), length);
        i += length;
      }
    }
  }
  out->push_back('"');
  return replaced;
}
