// kshcgi: decoding of URL query strings: hexadecimal escapes, in-place unescaping and the
// split of a query string into name/value pairs. Works on its arguments only.
#ifndef ORVANE_CORE_KSHCGI_H
#define ORVANE_CORE_KSHCGI_H

// The byte value of two hexadecimal digits (not validated).
char x2c(const char* hex);

// Decodes "%xx" escapes and '+' in place; a '%' without two more characters stays.
void WSQL_UnescapeURL(char* text);

// Splits query in place into at most maxPairs name/value pairs: pairs[2i] is a name,
// pairs[2i+1] its decoded value (the empty text when the pair has no '='). Names are not
// decoded. pairs must hold 2 * maxPairs entries. Returns the number of pairs.
int WSQL_ParseQueryString(char* query, char** pairs, int maxPairs);

#endif
