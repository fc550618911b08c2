// kshutil: small text helpers used throughout the system (case-insensitive comparison, heap
// copies, trimming, attribute-name conversion, JSON strings), date/time variables in file-name
// patterns and the hub's 16-character timestamp. All functions work on their arguments only and are safe
// from any thread.
#ifndef ORVANE_CORE_KSHUTIL_H
#define ORVANE_CORE_KSHUTIL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

// The UTF-8 sequence that starts at p (at most `left` bytes, left > 0): its length (1 to 4),
// with its code point in *codePoint when that is given; 0 when the bytes are not well-formed
// UTF-8 (a lone continuation, an overlong form, a surrogate, a code point past U+10FFFF, a
// truncated sequence). Inline: the text writers call it on every byte that is not ASCII.
inline size_t WSQL_Utf8Sequence(const unsigned char* p, size_t left,
                                uint32_t* codePoint = nullptr) {
  unsigned char c = p[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    if (codePoint != nullptr) *codePoint = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n > left) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (codePoint != nullptr) *codePoint = cp;
  return n;
}

// Calls visit(item, length) for each item of a list whose items are separated by commas or
// blanks (the list settings: client addresses, origins, file names); returns true at the first
// visit that returns true, false when none does or the list is null or empty.
template <typename Visit>
bool WSQL_AnyListItem(const char* list, Visit visit) {
  static const char kSeparators[] = ", \t";
  for (const char* p = list != nullptr ? list : ""; *p != '\0';) {
    p += strspn(p, kSeparators);
    size_t n = strcspn(p, kSeparators);
    if (n == 0) break;
    if (visit(p, n)) return true;
    p += n;
  }
  return false;
}

// Compares after upper-casing both texts: the difference of the first differing upper-cased
// characters (negative, 0 or positive); 0 when equal. A null text compares as the empty one.
int WSQL_CaseCompare(const char* a, const char* b);

// The same over at most n characters (0 when n is 0).
int WSQL_NCaseCompare(const char* a, const char* b, size_t n);

// A new heap copy of `length` bytes of text (the whole text when length is 0), always
// NUL-terminated; the copy ends early at a NUL within those bytes. Null for a null text or
// when memory is short. The caller owns the copy and releases it with free().
char* WSQL_Strdup(const char* text, size_t length);

// Takes `length` characters of src (the whole text when 0), drops trailing blanks and writes
// the result with a NUL into dst; with a null dst, terminates src in place. Returns dst, or
// src when dst is null. dst must hold at least length + 1 (or strlen(src) + 1) bytes and may
// be src itself. A text of blanks only becomes empty.
char* WSQL_CopyUnpad(char* dst, char* src, size_t length);

// Attribute name to identifier, in place: drops every character that is not an ASCII letter,
// digit or '_', then leading characters up to the first letter. Returns 0.
int WSQL_ConvertAttr(char* name);

// One date/time variable found in a pattern text ("file_$yymmdd$.xml").
struct dateTimeVariableParms {
  uint16_t count;     // number of two-letter fields in the variable
  int16_t start;      // offset of the opening '$'; -1 (65535) when there is no variable
  int16_t end;        // offset just after the closing '$'
  uint8_t fields[6];  // 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 0 not recognised
};

// Fills parms from the first variable of pattern ("$" two-letter fields "$", at most six
// fields; "mm" is the month after "yy" and the minute after "hh"). Returns 0; 5 when the
// pattern has no two '$' (start is then -1); 6 for a bad variable: a NUL inside it, a "mm"
// that follows neither "yy" nor "hh", six fields that run past the closing '$', or a variable
// ending beyond offset 32767. The pattern is not changed.
int parseDateTimeVariable(char* pattern, dateTimeVariableParms* parms);

// Writes pattern into out with the variable replaced by the current local date/time (each
// field as two digits; a pair that names no field is kept as written). Without a variable
// (start -1 or null parms) the pattern is copied unchanged.
// Size: out must hold strlen(pattern) + 1 bytes. That always suffices because the value is
// never longer than the variable it replaces (two digits per two-letter field, the '$' pair
// dropped). Parms from parseDateTimeVariable for this pattern always fit; parms whose fields
// would not fit between start and end, or whose end lies beyond the pattern, are refused:
// the pattern is then copied unchanged. Returns 0, or 6 for null arguments or refused parms.
int insertDateTimeValue(const char* pattern, char* out, dateTimeVariableParms* parms);

// Writes the current local time as a 16-character hub timestamp (CYYMMDDHHMMSSmmm) and a NUL;
// out must hold 17 bytes.
void genTimeStamp(char* out);

// Appends `value` (null: empty) to *out as a JSON string, quotes included: quotes,
// backslashes and control characters escaped, each byte that is not well-formed UTF-8
// written as U+FFFD. Returns how many bytes were replaced.
size_t WSQL_AppendJson(std::string* out, const char* value);
// The same for the `length` bytes at `text` (a NUL among them is written as \u0000).
size_t WSQL_AppendJson(std::string* out, const char* text, size_t length);

#endif
