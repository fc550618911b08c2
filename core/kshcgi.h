// kshcgi: decoding of URL query strings: hexadecimal escapes, in-place unescaping and the
// split of a query string into name/value pairs. Works on its arguments only.
#ifndef ORVANE_CORE_KSHCGI_H
#define ORVANE_CORE_KSHCGI_H

// The byte value of two hexadecimal digits (not validated: other characters give some byte).
// Reads no further than a NUL in the first position.
char x2c(const char* hex);

// Decodes "%xx" escapes and '+' (a blank) in place; a '%' without two more characters stays.
// A null text is left alone.
void WSQL_UnescapeURL(char* text);

// Splits query in place into at most maxPairs name/value pairs: pairs[2i] is a name,
// pairs[2i+1] its decoded value (the empty text when the pair has no '='). Names are not
// decoded. Every entry points into query. pairs must hold 2 * maxPairs entries. Returns the
// number of pairs (0 for a null query or pairs, or maxPairs below 1).
int WSQL_ParseQueryString(char* query, char** pairs, int maxPairs);

#endif
