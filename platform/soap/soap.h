// The SOAP client: posts a SOAP envelope over HTTP or HTTPS (libcurl) and hands back the
// answer, and the allow-list check that decides which endpoints the gateway may post to.
// Only http and https are spoken, redirects are not followed, and the answer's size is capped.
// Every operation is safe from any thread (each call uses its own transfer).
#ifndef ORVANE_PLATFORM_SOAP_H
#define ORVANE_PLATFORM_SOAP_H

#include <stddef.h>

// Options of Soap_Request. SOAP_POST_XML (the value the gateway passes at every call) posts
// the envelope as SOAP 1.1: Content-Type "text/xml; charset=utf-8" and an empty SOAPAction
// header. Bits other than SOAP_POST_XML are refused.
constexpr int SOAP_POST_XML = 256;

// Why a post failed (Soap_Result::failure).
enum Soap_Failure {
  SOAP_FAIL_NONE = 0,
  SOAP_FAIL_ARGUMENT,   // a null or negative argument, unknown option bits
  SOAP_FAIL_SCHEME,     // the endpoint is not an http:// or https:// URL
  SOAP_FAIL_CONNECT,    // the endpoint could not be reached (name, connection, TLS)
  SOAP_FAIL_TIMEOUT,    // the connect or total time-out passed
  SOAP_FAIL_TOO_LARGE,  // the answer is longer than ORVANE_SOAP_MAX_REPLY_MB
  SOAP_FAIL_HTTP,       // the answer's HTTP status is not a success (nor a SOAP fault)
  SOAP_FAIL_TRANSPORT,  // any other transfer failure
  SOAP_FAIL_MEMORY      // no memory
};

// Details of one post, for callers that want more than the status.
struct Soap_Result {
  long httpStatus;       // status line of the answer; 0 when none was received
  Soap_Failure failure;  // SOAP_FAIL_NONE on success
  char error[256];       // readable reason of a failure (NUL-terminated; empty on success)
};

// Posts `envelopeLength` bytes of `envelope` to `endpoint` and waits for the answer, at most
// ORVANE_SOAP_CONNECT_TIMEOUT seconds to connect and ORVANE_SOAP_TIMEOUT seconds in all.
// A 2xx answer is handed back, and so is a 500 answer that carries a body (a SOAP fault is
// the other service's answer too; Soap_Post's result tells the two apart).
// On success *reply is a new NUL-terminated buffer holding the body (released by the caller
// with free) and *replyLength its length without the NUL. On any failure *reply is null and
// *replyLength 0.
// Returns 0; 6 a bad argument or a refused scheme (file:, ftp:, gopher:, ... anything but
// http and https); 7 no memory or an answer past the size cap; 8 the endpoint could not be
// reached, a time-out, or an answer whose HTTP status is not a success.
// The endpoint is not checked against the allow list: callers acting for a client call
// Soap_EndpointAllowed first.
int Soap_Request(const char* endpoint, char* envelope, int envelopeLength, char** reply,
                 unsigned* replyLength, int options);

// Soap_Request with the details of the outcome written to *result (may be null).
int Soap_Post(const char* endpoint, const char* envelope, size_t envelopeLength, char** reply,
              unsigned* replyLength, int options, Soap_Result* result);

// True when `url` may be posted to: it is an http or https URL without user information and
// with no encoded dot, slash or backslash in its path, and it falls under one of the URL
// prefixes of KSH_ROUTE_ALLOW (separated by blanks or commas; unset or empty: no endpoint).
// Both sides are parsed and compared by parts: scheme and host without regard to case (a
// final dot of the host ignored), the port (the scheme's default when none is written), and
// the path, which must equal the prefix's path or continue it after a "/" (a prefix ending in
// "/" covers everything below it). Prefixes that cannot be parsed, or carry user information,
// a query or a fragment, allow nothing.
// On refusal *why (when `why` is not null) points at a static text naming the reason.
bool Soap_EndpointAllowed(const char* url, const char** why);

#endif
