// Fuzz target of the parameter texts of request files: an export file name's date/time
// variable (parseDateTimeVariable, insertDateTimeValue), a mail's receivers against the
// allow list (Mail_RecipientsAllowed with ORVANE_MAIL_ALLOW) and a redirect's endpoint against
// the route allow list (Soap_EndpointAllowed with KSH_ROUTE_ALLOW). Only the checks run:
// nothing is mailed or posted.
//
// Input: the first line is the allow list (both settings get it), the rest the text. Checked
// besides crashes and sanitizer reports: the expanded name fits the buffer its contract sizes
// (strlen + 1, on the heap so that ASan sees one byte more) and keeps the text around the
// variable; without an allow list nothing is allowed; an allowed receiver list holds plain
// addresses only, and stays allowed in upper case and with one more pattern in the list; an
// allowed endpoint's scheme is http or https, and it stays allowed with one more prefix.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-reqparm. libFuzzer build by hand: as xml_fuzz.cpp says, target reqparm_fuzz:
//   build-fuzz/tests/fuzz/reqparm_fuzz -max_total_time=600 -max_len=1024 -dict=tests/fuzz/reqparm.dict
//         /tmp/reqparm-corpus tests/fuzz/corpus-reqparm        (one command line)
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "core/kshutil.h"
#include "platform/history/history.h"
#include "platform/soap/soap.h"
#include "platform/trace/trace.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kName = "reqparm_fuzz";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fuzzsupport::fail(kName, what, detail);
}

// An environment entry whose value each input rewrites in place: setenv would keep a copy of
// every value it was ever given. An empty value means what an unset one does for both lists.
class Setting {
 public:
  explicit Setting(const char* name) : prefix_(strlen(name) + 1) {
    snprintf(entry_, sizeof entry_, "%s=", name);
    putenv(entry_);
  }
  void set(const char* value) { snprintf(entry_ + prefix_, sizeof entry_ - prefix_, "%s", value); }

 private:
  size_t prefix_;
  char entry_[8192];
};

Setting* mailAllow = nullptr;
Setting* routeAllow = nullptr;

void checkDateTime(const std::string& text) {
  std::string pattern = text.c_str();  // the element's value is a C string
  dateTimeVariableParms parms{};
  int rc = parseDateTimeVariable(&pattern[0], &parms);
  if (rc != 0 && rc != 5 && rc != 6) fail("unexpected status of the variable parser", pattern);
  if (rc == 5 && parms.start != -1) fail("no variable, but a start", pattern);
  if (pattern != text.c_str()) fail("the variable parser changed the pattern", text);
  if (rc != 0) return;
  if (parms.start < 0 || parms.end <= parms.start ||
      static_cast<size_t>(parms.end) > pattern.size() || parms.count > 6) {
    fail("the variable lies outside the pattern", pattern);
  }
  size_t room = pattern.size() + 1;
  std::unique_ptr<char[]> out(new char[room]);
  memset(out.get(), 'x', room);
  if (insertDateTimeValue(pattern.c_str(), out.get(), &parms) != 0) {
    fail("parms of the parser are refused", pattern);
  }
  size_t n = strnlen(out.get(), room);
  if (n == room) fail("the expanded name is not terminated in its buffer", pattern);
  size_t start = static_cast<size_t>(parms.start);
  size_t tail = pattern.size() - static_cast<size_t>(parms.end);
  if (n < start + tail || memcmp(out.get(), pattern.data(), start) != 0 ||
      memcmp(out.get() + n - tail, pattern.data() + parms.end, tail) != 0) {
    fail("the text around the variable changed", pattern + "\n" + out.get());
  }
}

// `check` of `text` with the allow list `setting` set to `allow` (null: empty). A refusal
// must give its reason.
bool allowedBy(Setting* setting, bool (*check)(const char*, const char**), const char* allow,
               const std::string& text) {
  setting->set(allow != nullptr ? allow : "");
  const char* why = nullptr;
  bool ok = check(text.c_str(), &why);
  if (!ok && why == nullptr) fail("a refusal has no reason", text);
  return ok;
}

bool mailAllowed(const char* allow, const std::string& receivers) {
  return allowedBy(mailAllow, Mail_RecipientsAllowed, allow, receivers);
}

void checkMail(const std::string& allow, const std::string& receivers) {
  if (mailAllowed(nullptr, receivers)) fail("a receiver is allowed without an allow list", receivers);
  if (!mailAllowed(allow.c_str(), receivers)) return;
  if (receivers.find_first_of("\r\n<>\"()") != std::string::npos ||
      receivers.find('@') == std::string::npos) {
    fail("an allowed receiver list holds more than plain addresses", allow + "\n" + receivers);
  }
  std::string upper = receivers;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!mailAllowed(allow.c_str(), upper)) fail("the allow list depends on case", allow + "\n" + upper);
  if (!mailAllowed((allow + ",other.example").c_str(), receivers)) {
    fail("one more pattern refuses an allowed receiver", allow + "\n" + receivers);
  }
}

bool routeAllowed(const char* allow, const std::string& url) {
  return allowedBy(routeAllow, Soap_EndpointAllowed, allow, url);
}

void checkRoute(const std::string& allow, const std::string& url) {
  if (routeAllowed(nullptr, url)) fail("an endpoint is allowed without an allow list", url);
  if (!routeAllowed(allow.c_str(), url)) return;
  // The URL parser of the transfer itself decides; it also reads "http:/host" as a URL of
  // the host, so only the scheme is checked here.
  if (WSQL_NCaseCompare(url.c_str(), "http:", 5) != 0 &&
      WSQL_NCaseCompare(url.c_str(), "https:", 6) != 0) {
    fail("an allowed endpoint is not an http or https URL", allow + "\n" + url);
  }
  if (!routeAllowed((allow + " http://other.example/").c_str(), url)) {
    fail("one more prefix refuses an allowed endpoint", allow + "\n" + url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  static Setting mail("ORVANE_MAIL_ALLOW");
  static Setting route("KSH_ROUTE_ALLOW");
  mailAllow = &mail;
  routeAllow = &route;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string allow = input.substr(0, newline).c_str();
  std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  checkDateTime(text);
  checkMail(allow, text.c_str());
  checkRoute(allow, text.c_str());
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{kName, std::string("$@.:/,; \n\0", 10), 512, 1};
  return corpusdriver::main(argc, argv, options);
}
#endif
