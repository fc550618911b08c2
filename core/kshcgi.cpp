// kshcgi: decoding of URL query strings (hexadecimal escapes, '+' as blank) and their split
// into name/value pairs, all in place in the caller's buffer.
#include "core/kshcgi.h"

#include <ctype.h>
#include <stddef.h>
#include <string.h>

namespace {

int hexValue(char c) {
  int u = static_cast<unsigned char>(c);
  return u > '@' ? toupper(u) - 55 : u - '0';
}

}  // namespace

char x2c(const char* hex) {
  if (hex == nullptr) return 0;
  int first = hexValue(hex[0]);
  int second = hex[0] != '\0' ? hexValue(hex[1]) : 0;
  return static_cast<char>(static_cast<unsigned char>((first * 16 + second) & 0xff));
}

void WSQL_UnescapeURL(char* text) {
  if (text == nullptr) return;
  char* w = text;
  for (const char* r = text; *r != '\0'; ++r) {
    if (*r == '%' && r[1] != '\0' && r[2] != '\0') {
      *w++ = x2c(r + 1);
      r += 2;
    } else if (*r == '+') {
      *w++ = ' ';
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
}

int WSQL_ParseQueryString(char* query, char** pairs, int maxPairs) {
  if (query == nullptr || pairs == nullptr) return 0;
  int found = 0;
  char* p = query;
  while (found < maxPairs && *p != '\0') {
    char* amp = strchr(p, '&');
    char* next = nullptr;
    if (amp != nullptr) {
      *amp = '\0';
      next = amp + 1;
    } else {
      next = p + strlen(p);
    }
    pairs[2 * found] = p;
    char* eq = strchr(p, '=');
    if (eq != nullptr) {
      *eq = '\0';
      pairs[2 * found + 1] = eq + 1;
      WSQL_UnescapeURL(eq + 1);
    } else {
      // The name's own terminator serves as the empty value, inside the caller's buffer.
      pairs[2 * found + 1] = p + strlen(p);
    }
    ++found;
    p = next;
  }
  return found;
}
