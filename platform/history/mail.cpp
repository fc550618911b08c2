// Mail_Send on libcurl SMTP: a MIME mail (curl_mime) with the text and the output as an
// attachment, sent through the configured relay to allowed recipients only; and the recipient
// allow list (ORVANE_MAIL_ALLOW). Texts that become header lines are refused when they hold a
// line break, so a client cannot add headers or recipients of its own.
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/history/history.h"
#include "platform/trace/trace.h"

namespace {

// Turns one call into one MIME mail and answers 0, 6, 7 or 8. Mail_Send reads the settings afresh,
// runs its argument, header and receiver checks before it touches libcurl, then builds the
// recipient list, header lines and MIME parts, sets the options and performs the transfer. The
// allow list decision sits in refuseReceivers, which Mail_RecipientsAllowed also uses, so a check
// made in advance and the sending follow the same rules. Between calls the code here shares only
// the trace anchor and libcurl's one-time global setup; the handle, lists and MIME tree belong to
// the call and are released by their holders on every return.
Trace_Anchor gTrace = TRACE_ANCHOR("mail");

constexpr size_t kMaxSubject = 700;  // keeps the encoded Subject line under 998 characters

// Bad records a setting that is none of the three words, so that reading the settings cannot fail;
// Mail_Send must refuse it before the mode selects a URL scheme or TLS option.
enum class Tls { None, StartTls, Implicit, Bad };

// Settings of this unit, read once per call.
struct MailSettings {
  std::string host;      // ORVANE_SMTP_HOST
  long port;             // ORVANE_SMTP_PORT; default by TLS mode
  Tls tls;               // ORVANE_SMTP_TLS
  std::string tlsText;
  std::string user;      // ORVANE_SMTP_USER
  std::string password;  // ORVANE_SMTP_PASSWORD: never traced
  std::string from;      // ORVANE_SMTP_FROM
  long timeout;          // ORVANE_SMTP_TIMEOUT, seconds
  std::string allow;     // ORVANE_MAIL_ALLOW
};

MailSettings readSettings() {
  MailSettings s;
  s.host = Base_GetEnv("ORVANE_SMTP_HOST", "localhost");
  s.tlsText = Base_GetEnv("ORVANE_SMTP_TLS", "none");
  if (strcasecmp(s.tlsText.c_str(), "none") == 0) {
    s.tls = Tls::None;
  } else if (strcasecmp(s.tlsText.c_str(), "starttls") == 0) {
    s.tls = Tls::StartTls;
  } else if (strcasecmp(s.tlsText.c_str(), "tls") == 0) {
    s.tls = Tls::Implicit;
  } else {
    s.tls = Tls::Bad;
  }
  // The default port follows the TLS mode, so the mode has to be settled first: "tls" gives 465,
  // "starttls" 587 and anything else 25. ORVANE_SMTP_PORT is read with that value as its default.
  long defaultPort = s.tls == Tls::Implicit ? 465 : (s.tls == Tls::StartTls ? 587 : 25);
  s.port = Base_GetEnvRange("ORVANE_SMTP_PORT", defaultPort, 1, 65535);
  s.user = Base_GetEnv("ORVANE_SMTP_USER", "");
  s.password = Base_GetEnv("ORVANE_SMTP_PASSWORD", "");
  s.from = Base_GetEnv("ORVANE_SMTP_FROM", "");
  s.timeout = Base_GetEnvRange("ORVANE_SMTP_TIMEOUT", 60, 1, 3600);
  s.allow = Base_GetEnv("ORVANE_MAIL_ALLOW", "");
  return s;
}

// Concurrent first mails wait here until one of them has finished libcurl's global setup; it must
// come before the first curl_easy_init.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only A to Z, so the result does not depend on the process locale and bytes above 0x7f stay
// as they are.
std::string lower(const std::string& in) {
  std::string out = in;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null counts as having no line break, which lets the optional subject and title go through the
// same check as the sender.
bool hasLineBreak(const char* text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

std::vector<std::string> split(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string::npos) end = text.size();
    // Neighbouring separators yield no empty piece: "a, b" gives "a" and "b", because the blank
    // after the comma is found at pos itself and skipped.
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Accepts dot-separated labels of 1 to 63 letters, digits or hyphens, 253 characters in all. A
// single label such as "localhost" passes; an empty domain does not.
bool validDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > 253) return false;
  size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-';
    // label counts the characters since the last dot; it grows only for an accepted character, and
    // the 64th of a label refuses the domain.
    if (!ok || ++label > 63) return false;
  }
  // A trailing dot leaves label at 0, so "example.org." is refused; patternCovers compares domains
  // as text and relies on there being one spelling.
  return label > 0;
}

// A plain address local@domain in ASCII, nothing that could end or extend a header or an
// SMTP command. '%' and '!' in the local part would route the mail on through the relay
// (user%elsewhere@allowed, host!user@allowed) to a receiver the allow list never named.
bool validAddress(const std::string& address) {
  size_t at = address.find('@');
  // The index of the first "@" is also the length of the local part, hence 1 to 64 here. A second
  // "@" falls into the domain, where validDomain refuses it.
  if (at == std::string::npos || at == 0 || at > 64) return false;
  for (size_t i = 0; i < at; ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (c <= 0x20 || c >= 0x7f || strchr("()<>[]:;@\\,\"%!", c) != nullptr) return false;
  }
  return validDomain(address.substr(at + 1));
}

// Expects an address that validAddress has accepted, so that the text after its first "@" is the
// whole domain. Case is folded on both sides, in the local part too.
bool patternCovers(const std::string& patternText, const std::string& address) {
  std::string pattern = lower(patternText);
  std::string addr = lower(address);
  std::string domain = addr.substr(addr.find('@') + 1);
  // Must come before the next test, which would compare "@example.org" with a whole address and
  // never match.
  if (pattern.size() > 1 && pattern[0] == '@') return domain == pattern.substr(1);
  if (pattern.find('@') != std::string::npos) return addr == pattern;
  // Drops only the star, so "*.example.org" becomes ".example.org" and shares the subdomain test
  // below.
  if (pattern.compare(0, 2, "*.") == 0) pattern = pattern.substr(1);
  if (pattern.size() > 1 && pattern[0] == '.') {
    // The leading dot takes part in the comparison. For ".example.org" (12 characters),
    // "mail.example.org" matches from offset 4; "badexample.org" ends in "dexample.org" and fails,
    // and "example.org" itself is too short.
    return domain.size() > pattern.size() &&
           domain.compare(domain.size() - pattern.size(), pattern.size(), pattern) == 0;
  }
  return domain == pattern;
}

// Checks every receiver against the allow list. Null, or the static reason of a refusal.
const char* refuseReceivers(const char* receivers, const MailSettings& settings,
                            std::vector<std::string>* addresses) {
  if (receivers == nullptr || *receivers == '\0') return "no receiver given";
  if (hasLineBreak(receivers)) return "a receiver holds a line break";
  std::vector<std::string> list = split(receivers, ",; \t");
  // A text of separators only, such as " , ;", gets this far; without this test the loop would
  // have nothing to refuse and the call would succeed with no receiver.
  if (list.empty()) return "no receiver given";
  std::vector<std::string> patterns = split(settings.allow, ",; \t");
  // One bad or uncovered address refuses the whole mail, and the caller's vector is filled only
  // after all have passed, so there is no partial delivery list. Duplicates are kept.
  for (const std::string& a : list) {
    if (!validAddress(a)) return "a receiver is not a plain mail address";
    bool allowed = false;
    for (const std::string& p : patterns) allowed = allowed || patternCovers(p, a);
    if (!allowed) {
      return patterns.empty() ? "no receiver is allowed (ORVANE_MAIL_ALLOW is not set)"
                              : "a receiver is not allowed by ORVANE_MAIL_ALLOW";
    }
  }
  if (addresses != nullptr) *addresses = list;
  return nullptr;
}

// Standard base64 with padding: three bytes become four characters, and a rest of one or two bytes
// is filled up with "=". "Hi" gives "SGk=". The unsigned char casts keep bytes from 0x80 up from
// spreading their sign bit over the other bits.
std::string base64(const std::string& in) {
  static const char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than with size - 2, which would wrap round for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The subject as header text: unchanged when it is printable ASCII, else encoded words of at
// most 45 bytes each, cut only between characters.
std::string encodeSubject(const std::string& subject) {
  bool plain = true;
  for (char c : subject) {
    unsigned char u = static_cast<unsigned char>(c);
    // A tab counts as plain; other control characters, DEL and every byte from 0x80 up cause the
    // whole subject to be encoded.
    if ((u < 0x20 && u != '\t') || u >= 0x7f) plain = false;
  }
  if (plain) return subject;
  std::string out;
  size_t pos = 0;
  while (pos < subject.size()) {
    // 45 bytes make 60 base64 characters, and the 12 characters of framing bring the word to 72,
    // within the 75 that an encoded word may have.
    size_t end = std::min(subject.size(), pos + 45);
    // Steps back while the next word would begin with a UTF-8 continuation byte. With 44 ASCII
    // letters followed by a two-byte character, end moves from 45 to 44 and the character opens
    // the next word. Stopping at pos + 1 guarantees progress even on malformed text.
    while (end < subject.size() && end > pos + 1 &&
           (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) {
      --end;
    }
    // Mail readers drop the blank between adjacent encoded words, so it separates them without
    // showing up in the subject.
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64(subject.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

// A file name curl can quote: no quote, backslash, slash or control character.
std::string attachmentName(const char* title) {
  // A null or empty title falls back to the default name. Replaced characters become "_", so
  // a/b.xml turns into a_b.xml; bytes from 0x80 up are kept.
  std::string name = title != nullptr && *title != '\0' ? title : "output.xml";
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '/') c = '_';
  }
  return name;
}

// Day and month names come from fixed English tables, as mail headers require, whatever the
// locale. The time is taken in UTC to agree with the literal +0000.
std::string dateHeader() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  char line[64];
  snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000", days[t.tm_wday],
           t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return line;
}

// The host is pasted into the relay URL, so characters such as "/", "@", "?" or "#", which would
// change how the URL is parsed, are refused. Colons and brackets pass for IPv6 addresses; only the
// characters are checked, not the form.
bool validHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// One deleter for the three libcurl types; the pointer type picks the matching release function.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Appends `text` to the list held by `holder`. False when there is no memory.
bool appendLine(std::unique_ptr<curl_slist, CurlFree>* holder, const std::string& text) {
  curl_slist* list = curl_slist_append(holder->get(), text.c_str());
  if (list == nullptr) return false;
  // libcurl returns the same head when it extends a list, so the holder takes it over only the
  // first time; a reset with the head it already holds would free the list in use. On failure the
  // holder still owns the old lines.
  if (holder->get() == nullptr) holder->reset(list);
  return true;
}

}  // namespace

bool Mail_RecipientsAllowed(const char* receivers, const char** why) {
  MailSettings settings = readSettings();
  const char* reason = refuseReceivers(receivers, settings, nullptr);
  if (reason != nullptr) {
    Trace_Printf(&gTrace, TRACE_STATE, "Receiver refused: %s", reason);
    // Set only on refusal; on success the caller's pointer is left untouched.
    if (why != nullptr) *why = reason;
    return false;
  }
  return true;
}

long Mail_Send(int flags, const char* server, const char* receiver, const char* sender,
               const char* subject, const char* message, const char* attachmentTitle,
               const char* data, unsigned length) {
  Trace_Scope scope(&gTrace, "Mail_Send");
  MailSettings settings = readSettings();
  std::vector<std::string> receivers;
  const char* refusal = nullptr;
  // Null data is accepted with length 0 and gives an empty attachment.
  if (flags != 0 || sender == nullptr || (data == nullptr && length > 0)) {
    refusal = "bad argument";
  } else if (settings.tls == Tls::Bad) {
    refusal = "ORVANE_SMTP_TLS is not none, starttls or tls";
  } else if (!validHost(settings.host) || settings.port <= 0 || settings.port > 65535) {
    refusal = "ORVANE_SMTP_HOST or ORVANE_SMTP_PORT is not a host name and port";
  } else if (hasLineBreak(sender) || hasLineBreak(subject) || hasLineBreak(attachmentTitle)) {
    refusal = "the sender, subject or attachment title holds a line break";
  } else if (!validAddress(sender)) {
    refusal = "the sender is not a plain mail address";
  } else if (!settings.from.empty() && !validAddress(settings.from)) {
    refusal = "ORVANE_SMTP_FROM is not a plain mail address";
  } else if (subject != nullptr && strlen(subject) > kMaxSubject) {
    refusal = "the subject is too long";
  } else {
    refusal = refuseReceivers(receiver, settings, &receivers);
  }
  if (refusal != nullptr) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Mail refused: %s", refusal);
    return scope.rc = 6;
  }
  // The client's server name is not used: mail always goes through the configured relay.
  Trace_Printf(&gTrace, TRACE_STATE, "Mail for %zu receiver(s) (server asked for: \"%s\") via %s:%ld",
               receivers.size(), server != nullptr && !hasLineBreak(server) ? server : "",
               settings.host.c_str(), settings.port);

  globalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return scope.rc = 7;
  CURL* c = curl.get();
  // Both branches yield a string object of their own, whose life the reference extends to the end
  // of the function.
  const std::string& from = settings.from.empty() ? std::string(sender) : settings.from;

  std::unique_ptr<curl_slist, CurlFree> rcpt;
  std::unique_ptr<curl_slist, CurlFree> headers;
  std::string to;
  bool ok = true;
  for (const std::string& r : receivers) {
    // Once an append fails, ok stays false and skips the later steps; the single test after the
    // MIME parts then answers 7.
    ok = ok && appendLine(&rcpt, "<" + r + ">");
    to += (to.empty() ? "" : ", ") + r;
  }
  ok = ok && appendLine(&headers, dateHeader());
  ok = ok && appendLine(&headers, "From: <" + from + ">");
  ok = ok && appendLine(&headers, "To: " + to);
  if (!settings.from.empty()) ok = ok && appendLine(&headers, std::string("Reply-To: <") + sender + ">");
  if (subject != nullptr) ok = ok && appendLine(&headers, "Subject: " + encodeSubject(subject));

  std::unique_ptr<curl_mime, CurlFree> mime(curl_mime_init(c));
  ok = ok && mime != nullptr;
  if (ok && message != nullptr) {
    curl_mimepart* text = curl_mime_addpart(mime.get());
    ok = text != nullptr && curl_mime_data(text, message, CURL_ZERO_TERMINATED) == CURLE_OK &&
         curl_mime_type(text, "text/plain; charset=utf-8") == CURLE_OK &&
         curl_mime_encoder(text, "quoted-printable") == CURLE_OK;
  }
  std::string name = attachmentName(attachmentTitle);
  if (ok) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    // The explicit length carries data that holds NUL bytes in full, unlike the message, which
    // ends at its first NUL.
    ok = file != nullptr && curl_mime_data(file, data != nullptr ? data : "", length) == CURLE_OK &&
         curl_mime_type(file, "application/xml") == CURLE_OK &&
         curl_mime_filename(file, name.c_str()) == CURLE_OK &&
         curl_mime_encoder(file, "base64") == CURLE_OK;
  }
  if (!ok) return scope.rc = 7;

  std::string host = settings.host;
  // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" with port 25
  // becomes "[::1]:25".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = std::string(settings.tls == Tls::Implicit ? "smtps://" : "smtp://") + host +
                    ":" + std::to_string(settings.port);
  char curlError[CURL_ERROR_SIZE] = "";
  // An option that cannot be set (no memory) stops the mail: without its TLS demand the logon
  // and the mail would go out in the clear.
  int failed = CURLE_OK;
  // CURLE_OK is 0, so or-ing the results keeps any failure visible. The combined value is no
  // longer a meaningful error code and may only be compared with CURLE_OK.
  failed |= curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  failed |= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes the transfer fail when the relay offers no TLS, instead of going on
  // unencrypted.
  failed |= curl_easy_setopt(c, CURLOPT_USE_SSL,
                             settings.tls == Tls::None ? static_cast<long>(CURLUSESSL_NONE)
                                                       : static_cast<long>(CURLUSESSL_ALL));
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  failed |= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Connecting may take at most 30 seconds of the total: a timeout of 60 gives 30, one of 10 gives
  // 10.
  failed |= curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(settings.timeout, 30L));
  failed |= curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.timeout);
  failed |= curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  // libcurl keeps only the pointers to this list, the headers and the MIME tree, so their holders
  // must live until the transfer has ended. String options are copied, which is why a temporary
  // will do for the sender.
  failed |= curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  failed |= curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  failed |= curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  failed |= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
  if (!settings.user.empty()) {
    failed |= curl_easy_setopt(c, CURLOPT_USERNAME, settings.user.c_str());
    failed |= curl_easy_setopt(c, CURLOPT_PASSWORD, settings.password.c_str());
  }
  if (failed != CURLE_OK) return scope.rc = 7;
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Mail via %s:%ld failed: %s", settings.host.c_str(),
                 settings.port, curlError[0] != '\0' ? curlError : curl_easy_strerror(code));
    // Running out of memory during the transfer answers 7 like the failures before it; every other
    // libcurl error counts as a relay failure, 8.
    return scope.rc = (code == CURLE_OUT_OF_MEMORY ? 7 : 8);
  }
  Trace_Printf(&gTrace, TRACE_STATE, "Mailed %u bytes as \"%s\" to %s", length, name.c_str(),
               to.c_str());
  return scope.rc = 0;
}
