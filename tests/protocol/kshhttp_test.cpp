// Tests of the response buffer and the exchange's writers, over an in-memory transport that
// records the headers and every byte of the body.
#include "protocol/kshhttp.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "tests/support/env_guard.h"

namespace {

// One writeHeaders call as the tests read it back. The header values are copied into strings,
// since the array a caller passes may be a local that is gone once the answer is written, as in
// writeGetAnswer.
struct HeaderCall {
  HttpStatus status;
  HttpMediaType type;
  unsigned contentLength;
  std::vector<std::pair<uint32_t, std::string>> headers;
};

// The transport end of an exchange. The base class formats answers and calls these overrides to
// send them, and a test then reads the public fields. Headers and body are recorded apart, so a
// test can tell how often a head was sent and what followed it.
class MemoryExchange : public WSQL_HttpServer {
 public:
  // A size of 0 takes the response buffer's default, and any other size counts the terminator too:
  // 16 leaves room for 15 characters. Small sizes let a test force growth with little text.
  explicit MemoryExchange(unsigned long bufferSize = 0, std::string query = "")
      : query_(std::move(query)) {
    setBuffer(bufferSize);
  }

  const char* getRequestMethod() override { return "POST"; }
  const char* getQueryString() override { return query_.c_str(); }
  const char* getPathInfo() override { return "/test/soap"; }
  const char* getPathTranslated() override { return "/test/soap"; }
  const char* getRequestClient() override { return "127.0.0.1:5000"; }
  int writeHeaders(HttpStatus status, HttpMediaType type, unsigned contentLength,
                   unsigned headerCount, HttpSendHeader* headers) override {
    HeaderCall call{status, type, contentLength, {}};
    for (unsigned i = 0; i < headerCount; ++i) {
      // The value is taken by its stated length and not up to a terminator, so a wrong length in a
      // header shows up as a wrong value.
      call.headers.emplace_back(headers[i].id, std::string(headers[i].value, headers[i].length));
    }
    headerCalls.push_back(call);
    return 0;
  }
  int writeClient(const void* data, unsigned long* length) override {
    // The refusal comes before the append, so body holds only what the transport accepted. The
    // exchange does not pass the 8 on: its buffer writers report 6.
    if (failWrites) return 8;
    body.append(static_cast<const char*>(data), *length);
    return 0;
  }
  // There is no request body to read: the caller gets a null pointer, a length of zero and the
  // return value 1.
  int readClient(void** data, unsigned long* length) override {
    *data = nullptr;
    *length = 0;
    return 1;
  }
  const char* getRequestId() override { return requestId.c_str(); }
  int writeClientUTF8(const void* data, unsigned long* length) override {
    // The count is the sole difference between the two writers. The bytes go on through the
    // virtual writeClient, so failWrites and a subclass's override apply to this path as well.
    utf8Writes++;
    return writeClient(data, length);
  }

  std::string body;
  std::string requestId;
  std::vector<HeaderCall> headerCalls;
  bool failWrites = false;
  int utf8Writes = 0;

 private:
  std::string query_;
};

// Reads by length and not up to the first NUL, so bytes behind an embedded NUL are compared too.
// The buffer must have storage: a null pointer may not reach the string constructor.
std::string content(WSQL_ResponseBuffer& b) { return std::string(b.getBuffer(), b.getLength()); }

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Answers are compared byte for byte, so the double space before the encodingStyle attribute and
// the single one before the Body element are part of what is expected.
const std::string kEnvStart =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>";
// Built from kEnvStart while the program starts. Objects at namespace scope are initialised in the
// order they stand in the file, so kEnvStart has to stay above this one.
const std::string kSuccessStart =
    kEnvStart +
    "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:orvane:listsit\" xmlns=\"urn:vorlan-soap:attributes\">";
const std::string kSuccessEnd = "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
const std::string kFaultEnd = "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A success answers 200 and a fault 500 (SOAP 1.1 over HTTP), both with "no-cache".
void expectSoapHeaders(const MemoryExchange& x, HttpStatus status = HTTP_STATUS_NORMAL) {
  // A failed ASSERT leaves only this helper and the calling test goes on. It still guards the
  // index below, which would otherwise read an empty vector.
  ASSERT_EQ(x.headerCalls.size(), 1u);
  const HeaderCall& h = x.headerCalls[0];
  EXPECT_EQ(h.status, status);
  EXPECT_EQ(h.type, HTTP_MEDIA_XML);
  // The answer's head goes out with a length of 0, although the body that follows is not empty.
  EXPECT_EQ(h.contentLength, 0u);
  ASSERT_EQ(h.headers.size(), 1u);
  EXPECT_EQ(h.headers[0].first, static_cast<uint32_t>(HTTP_HEADER_CACHE_CONTROL));
  EXPECT_EQ(h.headers[0].second, "no-cache");
}

// ------------------------------------------------------------------ response buffer

TEST(ResponseBuffer, DefaultSizeHolds10239CharactersThenGrowsByTheDocumentedRule) {
  WSQL_ResponseBuffer b(0);
  EXPECT_EQ(b.getMaxLength(), 10239u);
  std::string fill(10239, 'a');
  ASSERT_EQ(b.append(fill.data(), fill.size()), 0);
  EXPECT_EQ(b.getMaxLength(), 10239u);
  EXPECT_EQ(b.freeSpace(), 0u);
  ASSERT_EQ(b.append("xyz", 3), 0);
  // The needed length is doubled and one place is kept for the terminator: (10239 + 3) * 2 - 1 =
  // 20483 usable characters.
  EXPECT_EQ(b.getMaxLength(), (10239u + 3u) * 2 - 1);
  EXPECT_EQ(content(b), fill + "xyz");
}

TEST(ResponseBuffer, ManySmallAppendsKeepEveryByteInOrder) {
  // Eight bytes hold seven characters. The first piece, "<r0/>", takes five, so the second already
  // forces growth, and many more growths follow before the last piece.
  WSQL_ResponseBuffer b(8);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    std::string piece = "<r" + std::to_string(i) + "/>";
    ASSERT_EQ(b.append(piece.data(), piece.size()), 0);
    expected += piece;
  }
  EXPECT_EQ(content(b), expected);
  EXPECT_EQ(strlen(b.getBuffer()), expected.size());  // always terminated
}

TEST(ResponseBuffer, OneHugeAppendGrowsOnce) {
  WSQL_ResponseBuffer b(0);
  ASSERT_EQ(b.append("head", 4), 0);
  // 48 MiB in a single append, far past twice the default size. The last byte differs from the
  // rest, so a tail that was cut or shifted would show 'h' where 'z' is expected.
  std::string huge(48u << 20, 'h');
  huge.back() = 'z';
  ASSERT_EQ(b.append(huge.data(), huge.size()), 0);
  EXPECT_EQ(b.getLength(), huge.size() + 4);
  EXPECT_EQ(memcmp(b.getBuffer(), "head", 4), 0);
  EXPECT_EQ(b.getBuffer()[b.getLength() - 1], 'z');
  EXPECT_EQ(b.getBuffer()[b.getLength()], '\0');
}

TEST(ResponseBuffer, GrowthBeyondAddressableSizeFailsAndKeepsContent) {
  // Each size breaks the growth sum in its own way. With 4 characters held, UINT64_MAX wraps the
  // sum to 3. PTRDIFF_MAX / 2 gives a sum that still fits, but its double is past PTRDIFF_MAX. A
  // check of the sum alone would let that last one through.
  const uint64_t sizes[] = {UINT64_MAX, UINT64_MAX / 2, (uint64_t)PTRDIFF_MAX, (uint64_t)PTRDIFF_MAX / 2};
  for (uint64_t n : sizes) {
    WSQL_ResponseBuffer b(16);
    ASSERT_EQ(b.append("keep", 4), 0);
    // The data pointer is never read: the size is refused before any copy.
    EXPECT_EQ(b.append("x", n), 1) << n;
    EXPECT_EQ(content(b), "keep");
    EXPECT_EQ(b.getMaxLength(), 15u);
  }
}

TEST(ResponseBuffer, TinyBufferStillGrows) {
  // One byte is room for the terminator and nothing else, so the capacity is 0. Growth that only
  // doubled the capacity would stay at 0 for ever, which is why a request for 0 more must still
  // enlarge it.
  WSQL_ResponseBuffer b(1);
  EXPECT_EQ(b.getMaxLength(), 0u);
  ASSERT_EQ(b.reallocBuffer(0), 0);
  EXPECT_GT(b.getMaxLength(), 0u);
  ASSERT_EQ(b.append("abc", 3), 0);
  EXPECT_EQ(content(b), "abc");
}

TEST(ResponseBuffer, ClearedBufferShowsOnlyNewContent) {
  WSQL_ResponseBuffer b(64);
  ASSERT_EQ(b.append("a long first answer", 19), 0);
  b.clear();
  ASSERT_EQ(b.append("new", 3), 0);
  EXPECT_STREQ(b.getBuffer(), "new");
  // A caller handed the end pointer who writes nothing must not bring old bytes back.
  b.clear();
  // Taking the pointer makes the next length query measure the text by its terminator. If clear
  // left the old bytes readable, that measurement would find "new" again and give 3.
  char* end = b;
  (void)end;
  EXPECT_EQ(b.getLength(), 0u);
}

TEST(ResponseBuffer, DirectFormattingIsCountedAndBounded) {
  WSQL_ResponseBuffer b(32);
  ASSERT_EQ(b.append("n=", 2), 0);
  char* end = b;
  // The bound is the free room plus the terminator: 31 usable characters less the 2 in use, plus
  // 1, is 30. The conversion to char* tells the caller nothing about the room, so each caller has
  // to work it out.
  snprintf(end, b.getMaxLength() - 2 + 1, "%d", 12345);
  // Nobody told the buffer about the five digits. The length is found by measuring up to the
  // terminator that snprintf wrote: 2 + 5 = 7.
  EXPECT_EQ(b.getLength(), 7u);
  EXPECT_EQ(content(b), "n=12345");
  // A writer that fills every free byte and the terminator slot is cut at the capacity.
  uint64_t room = b.freeSpace();
  end = b;
  // With 7 of 31 characters in use the room is 24, and 25 bytes are written, so the terminator is
  // overwritten too. The measurement must stop at the capacity instead of running on, and must put
  // the terminator back.
  memset(end, 'q', room + 1);
  EXPECT_EQ(b.getLength(), b.getMaxLength());
  EXPECT_EQ(b.getBuffer()[b.getMaxLength()], '\0');
}

TEST(ResponseBuffer, WithoutStorageAppendsGrowIt) {
  struct Case {
    const char* text;
    uint64_t n;
  } cases[] = {{"", 0}, {"abc", 3}};
  for (const Case& c : cases) {
    // A failed allocation in the constructor leaves a null pointer and no error. The next append
    // tries again with the size it needs, and even an append of nothing must leave a readable
    // empty string.
    WSQL_ResponseBuffer b(UINT64_MAX);  // storage cannot be obtained
    ASSERT_EQ(b.getBuffer(), nullptr);
    ASSERT_EQ(b.append(c.text, c.n), 0) << c.n;
    ASSERT_NE(b.getBuffer(), nullptr) << c.n;
    EXPECT_EQ(content(b), c.text);
  }
}

TEST(ResponseBuffer, GrowthAfterDirectFormattingKeepsTheFormattedText) {
  WSQL_ResponseBuffer b(16);
  ASSERT_EQ(b.append("a=", 2), 0);
  char* end = b;
  snprintf(end, b.getMaxLength() - 2 + 1, "%d", 42);
  // Growth has to measure the text behind the end pointer before it moves the contents. Copying
  // only the counted "a=" would lose "42". After this call the old end pointer must not be used
  // again.
  ASSERT_EQ(b.reallocBuffer(100), 0);
  EXPECT_EQ(content(b), "a=42");
  ASSERT_EQ(b.append(";", 1), 0);
  EXPECT_EQ(content(b), "a=42;");
}

// Queries taken after the end pointer and before the caller's write used to clear the dirty
// mark, so the text written afterwards was never counted and the next append overwrote it.
TEST(ResponseBuffer, QueriesBetweenTakingThePointerAndWritingLoseNothing) {
  using Query = uint64_t (*)(WSQL_ResponseBuffer&);
  // Each query runs between taking the end pointer and writing through it, when there is nothing
  // new to measure yet. It must leave the buffer still expecting text.
  struct Case {
    const char* what;
    Query query;
  } cases[] = {
      {"freeSpace", [](WSQL_ResponseBuffer& b) { return b.freeSpace(); }},
      {"getLength", [](WSQL_ResponseBuffer& b) { return b.getLength(); }},
      {"recalc", [](WSQL_ResponseBuffer& b) { return b.recalc(); }},
  };
  for (const Case& c : cases) {
    WSQL_ResponseBuffer b(32);
    ASSERT_EQ(b.append("n=", 2), 0);
    char* end = b;
    c.query(b);
    uint64_t room = b.freeSpace();
    // 32 bytes give 31 usable characters, and "n=" takes 2 of them, which leaves 29.
    ASSERT_EQ(room, 29u) << c.what;
    snprintf(end, room + 1, "%d", 12345);
    EXPECT_EQ(b.getLength(), 7u) << c.what;
    ASSERT_EQ(b.append(";", 1), 0) << c.what;
    EXPECT_EQ(content(b), "n=12345;") << c.what;
  }
}

TEST(ResponseBuffer, LengthBetweenWritesAtTheSamePointerFollowsTheLastWrite) {
  WSQL_ResponseBuffer b(32);
  ASSERT_EQ(b.append("<", 1), 0);
  char* end = b;
  // The free room is asked for anew at each write. Once text stands at the pointer it counts as
  // used, so the later bounds are smaller than the real room behind the pointer, never larger.
  snprintf(end, b.freeSpace() + 1, "%s", "row");
  EXPECT_EQ(content(b), "<row");
  // The caller formats again at the same place, longer and then shorter.
  snprintf(end, b.freeSpace() + 1, "%s", "rows/>");
  EXPECT_EQ(content(b), "<rows/>");
  snprintf(end, b.freeSpace() + 1, "%s", "r/>");
  // Each query measures again from the place of the pointer, so the length can also go down: after
  // "rows/>" makes 7 characters, "r/>" over it makes 4.
  EXPECT_EQ(content(b), "<r/>");
  ASSERT_EQ(b.append("!", 1), 0);
  EXPECT_EQ(content(b), "<r/>!");
}

TEST(ResponseBuffer, SecondEndPointerStartsAfterTheFirstWrite) {
  WSQL_ResponseBuffer b(32);
  char* first = b;
  snprintf(first, b.freeSpace() + 1, "%s", "ab");
  // The second conversion must count the text written through the first pointer. Without that,
  // both pointers would be equal and "cd" would overwrite "ab".
  char* second = b;
  EXPECT_EQ(second, b.getBuffer() + 2);
  snprintf(second, b.freeSpace() + 1, "%s", "cd");
  EXPECT_EQ(content(b), "abcd");
}

TEST(ResponseBuffer, SpanAddsExactlyWhatIsCommitted) {
  WSQL_ResponseBuffer b(8);
  ASSERT_EQ(b.append("id=", 3), 0);
  uint64_t room = 0;
  // Seven characters fit and three are used, so 20 more cannot be had without growth. The pointer
  // is into the new storage, and the room may be larger than what was asked for.
  char* at = b.reserve(20, &room);  // more than fits: grows first
  ASSERT_NE(at, nullptr);
  EXPECT_GE(room, 20u);
  EXPECT_EQ(content(b), "id=");
  // The escape \0 ends before the x, so these are four bytes: '7', NUL, 'x' and '9'. The
  // terminator cannot mark the end of such text, which is why a span is closed with an explicit
  // count.
  memcpy(at, "7\0x9", 4);  // binary-safe: a NUL inside the written bytes
  // Queries and a measurement while the span is open change nothing.
  EXPECT_EQ(b.getLength(), 3u);
  // Zero means nothing was measured. The bytes of an open span are not part of the content until
  // commit, however many have been written.
  EXPECT_EQ(b.recalc(), 0u);
  EXPECT_EQ(b.freeSpace(), room);
  ASSERT_EQ(b.commit(4), 0);
  EXPECT_EQ(b.getLength(), 7u);
  EXPECT_EQ(std::string(b.getBuffer(), 7), std::string("id=7\0x9", 7));
  EXPECT_EQ(b.getBuffer()[7], '\0');
  EXPECT_EQ(b.commit(0), 1);  // the span is closed by its commit
}

TEST(ResponseBuffer, SpanIsRefusedWhenVoidOrOverfilled) {
  // What happens between reserve and commit decides the case. The first four actions change the
  // buffer or hand out another pointer, which voids the span; the last leaves it open but commits
  // too much.
  struct Case {
    const char* what;
    void (*between)(WSQL_ResponseBuffer&);
    uint64_t written;  // UINT64_MAX: one more than the room
  } cases[] = {
      {"append", [](WSQL_ResponseBuffer& b) { b.append("x", 1); }, 1},
      {"clear", [](WSQL_ResponseBuffer& b) { b.clear(); }, 1},
      {"growth", [](WSQL_ResponseBuffer& b) { b.reallocBuffer(64); }, 1},
      {"end pointer", [](WSQL_ResponseBuffer& b) { (void)static_cast<char*>(b); }, 1},
      {"over the room", [](WSQL_ResponseBuffer&) {}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    WSQL_ResponseBuffer b(16);
    ASSERT_EQ(b.append("keep", 4), 0);
    uint64_t room = 0;
    char* at = b.reserve(2, &room);
    ASSERT_NE(at, nullptr) << c.what;
    memcpy(at, "zz", 2);
    c.between(b);
    // Taken after the action and not before it, since append and clear change the content
    // themselves. The refused commit must add nothing to that.
    std::string before = content(b);
    // The room is known only once reserve has run, so the table carries UINT64_MAX as a mark and
    // it is turned into room + 1 here.
    EXPECT_EQ(b.commit(c.written == UINT64_MAX ? room + 1 : c.written), 1) << c.what;
    EXPECT_EQ(content(b), before) << c.what;
  }
  WSQL_ResponseBuffer fresh(16);
  EXPECT_EQ(fresh.commit(0), 1);  // no span was opened
}

TEST(ResponseBuffer, SpanBeyondAddressableSizeIsRefusedAndKeepsContent) {
  WSQL_ResponseBuffer b(16);
  ASSERT_EQ(b.append("keep", 4), 0);
  // A value that reserve would hardly give by chance. It shows that a refused reserve leaves the
  // caller's variable alone, so the null return is the thing to test and not the room.
  uint64_t room = 123;
  EXPECT_EQ(b.reserve(UINT64_MAX, &room), nullptr);
  EXPECT_EQ(room, 123u);
  EXPECT_EQ(b.commit(0), 1);
  EXPECT_EQ(content(b), "keep");
}

TEST(ResponseBuffer, DirectTextBeforeASpanIsKept) {
  WSQL_ResponseBuffer b(16);
  char* end = b;
  snprintf(end, b.freeSpace() + 1, "%s", "<a>");
  // The room pointer may be null when the caller knows its size. The three characters of "<a>"
  // have to be counted first, or the span would start on top of them.
  char* at = b.reserve(4, nullptr);
  ASSERT_NE(at, nullptr);
  memcpy(at, "</a>", 4);
  ASSERT_EQ(b.commit(4), 0);
  EXPECT_EQ(content(b), "<a></a>");
}

// ------------------------------------------------------------------ escaping

TEST(HttpServerEscaping, EverySpecialCharacterIsReplaced) {
  // Both writers must give the same text for each input. An entity in the input is not recognised
  // as one: "&amp;" comes out as "&amp;amp;", so text must be escaped once and only once.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"'", "&apos;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"plain text 123", "plain text 123"},
      {"", ""},
      {"a<b>&\"c'd", "a&lt;b&gt;&amp;&quot;c&apos;d"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9 \t\n", "caf\xc3\xa9 \t\n"},
  };
  for (const Case& c : cases) {
    MemoryExchange x;
    ASSERT_EQ(x.appendText(c.in), 0);
    EXPECT_EQ(content(*x.getBuffer()), c.out) << c.in;
    MemoryExchange y;
    ASSERT_EQ(y.appendTextUTF8(c.in), 0);
    EXPECT_EQ(content(*y.getBuffer()), c.out) << c.in;
  }
}

TEST(HttpServerEscaping, AmpersandsIntoNearlyFullBufferGrowAsNeeded) {
  MemoryExchange x(16);
  // One free character is left, and each ampersand becomes five, so the very first replacement
  // does not fit. The 3000 of them end at 14 + 15000 = 15014 characters, which takes several
  // growths.
  ASSERT_EQ(x.append("0123456789abcd"), 0);  // 14 of 15
  std::string amps(3000, '&');
  ASSERT_EQ(x.appendText(amps.c_str()), 0);
  std::string expected = "0123456789abcd";
  for (int i = 0; i < 3000; ++i) expected += "&amp;";
  EXPECT_EQ(content(*x.getBuffer()), expected);
}

TEST(HttpServerEscaping, AppendUnchangedKeepsMarkup) {
  MemoryExchange x;
  ASSERT_EQ(x.append("<row a=\"1\"/>"), 0);
  ASSERT_EQ(x.appendUTF8("&"), 0);
  EXPECT_EQ(content(*x.getBuffer()), "<row a=\"1\"/>&");
}

// The base constructor has already set a default buffer, and this second setBuffer replaces it
// with one that cannot be had. The exchange then has no buffer object at all, unlike a bare
// WSQL_ResponseBuffer, which keeps itself and can still grow.
class NoBufferExchange : public MemoryExchange {
 public:
  NoBufferExchange() { setBuffer(UINT64_MAX); }  // storage cannot be obtained
};

TEST(HttpServerEscaping, WithoutBufferEveryWriterReturnsOne) {
  NoBufferExchange x;
  ASSERT_EQ(x.getBuffer(), nullptr);
  EXPECT_EQ(x.append("a"), 1);
  EXPECT_EQ(x.appendText("a"), 1);
  EXPECT_EQ(x.writeClientBuffer(), 1);
  EXPECT_EQ(x.body, "");
}

// ------------------------------------------------------------------ error state

TEST(HttpServerErrors, OnlyTheFirstErrorIsKept) {
  // The first error varies in kind and in whether it has a detail. A second error and a memory
  // error follow it, and neither may fill a gap the first one left.
  struct Case {
    bool firstClient;
    const char* firstDetail;
    bool secondClient;
  } cases[] = {{true, "d1", false}, {false, nullptr, true}, {true, nullptr, true}, {false, "d1", false}};
  for (const Case& c : cases) {
    MemoryExchange x;
    EXPECT_FALSE(x.isRequestErrorSet());
    x.setRequestError(c.firstClient, "first", c.firstDetail, 11);
    x.setRequestError(c.secondClient, "second", "d2", 22);
    x.setRequestMemoryError();
    EXPECT_TRUE(x.isRequestErrorSet());
    EXPECT_EQ(x.isClientError(), c.firstClient);
    EXPECT_STREQ(x.getErrorMessage(), "first");
    // A first error without detail must stay at null and must not pick up the "d2" of the second.
    if (c.firstDetail == nullptr) {
      EXPECT_EQ(x.getErrorDetail(), nullptr);
    } else {
      EXPECT_STREQ(x.getErrorDetail(), c.firstDetail);
    }
    EXPECT_EQ(x.getErrorCode(), 11u);
    EXPECT_EQ(x.getRequestStatus(),
              c.firstClient ? WSQL_REQUEST_CLIENT_ERROR : WSQL_REQUEST_SERVER_ERROR);
  }
}

TEST(HttpServerErrors, MessagesAreCopied) {
  MemoryExchange x;
  char message[] = "Table XYZ not found.";
  x.setRequestError(true, message, nullptr, 6);
  // Changes the caller's array after the call. An exchange that kept the pointer would now give
  // "?able XYZ not found."
  message[0] = '?';
  EXPECT_STREQ(x.getErrorMessage(), "Table XYZ not found.");
}

TEST(HttpServerErrors, MemoryErrorIsAServerError) {
  MemoryExchange x;
  x.setRequestMemoryError();
  EXPECT_FALSE(x.isClientError());
  EXPECT_STREQ(x.getErrorMessage(), "Unable to obtain memory.");
}

// ------------------------------------------------------------------ SOAP answers

TEST(SoapResponse, SuccessEnvelopeWrapsTheBufferedBody) {
  MemoryExchange x;
  // Appended before the envelope exists. WriteSoapResponse puts the envelope's start in front and
  // its end behind as it sends, so the rows can be collected before it is known whether the answer
  // will be a fault.
  ASSERT_EQ(x.append("<ROW><A>1</A></ROW>"), 0);
  ASSERT_EQ(x.WriteSoapResponse(), 0);
  expectSoapHeaders(x);
  EXPECT_EQ(x.body, kDecl + kSuccessStart + "<ROW><A>1</A></ROW>" + kSuccessEnd);
  EXPECT_EQ(x.getBuffer()->getLength(), 0u);  // written and emptied
}

TEST(SoapResponse, EmptyBodyGivesStartThenEnd) {
  MemoryExchange x;
  ASSERT_EQ(x.WriteSoapResponse(), 0);
  EXPECT_EQ(x.body, kDecl + kSuccessStart + kSuccessEnd);
  // The two lengths are checked as numbers so that a slip in the expected strings themselves is
  // noticed: 19 + 16 + 20 for the three closing tags, and 38 plus the newline for the declaration.
  EXPECT_EQ(kSuccessEnd.size(), 55u);
  EXPECT_EQ(kDecl.size(), 39u);
}

TEST(SoapResponse, NamespaceComesFromTheSetting) {
  setenv("KSH_SOAP_NAMESPACE", "urn:test:ns", 1);
  MemoryExchange x;
  x.WriteSoapResponse();
  // Removed at once, because the other tests of this file compare whole answers that carry the
  // default namespace.
  unsetenv("KSH_SOAP_NAMESPACE");
  EXPECT_NE(x.body.find("<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:test:ns\" "
                        "xmlns=\"urn:vorlan-soap:attributes\">"),
            std::string::npos);
}

TEST(SoapResponse, FailedBodyWriteYieldsSixAndLeavesEnvelopeOpen) {
  class FailBodyExchange : public MemoryExchange {
   public:
    int writeClient(const void* data, unsigned long* length) override {
      // Fails for the body alone, so the envelope's start gets through. This relies on the buffer
      // being sent in one write with exactly these bytes.
      if (std::string(static_cast<const char*>(data), *length) == "<body/>") return 8;
      return MemoryExchange::writeClient(data, length);
    }
  } x;
  ASSERT_EQ(x.append("<body/>"), 0);
  EXPECT_EQ(x.WriteSoapResponse(), 6);
  // After the failed write nothing more is sent, not even the closing tags, so the client does not
  // get a complete envelope around missing rows.
  EXPECT_EQ(x.body, kDecl + kSuccessStart);
}

TEST(SoapResponse, ClientFaultWithDetail) {
  MemoryExchange x;
  // Rows that were ready before the error. The expected answer below has no trace of them, because
  // a fault takes the place of the buffered body.
  ASSERT_EQ(x.append("<partial/>"), 0);
  x.setRequestError(true, "Bad request.", "Missing table.", 6);
  ASSERT_EQ(x.WriteSoapResponse(), 0);
  expectSoapHeaders(x, HTTP_STATUS_REQUEST_FAILED);
  EXPECT_EQ(x.body, kDecl + kEnvStart +
                        "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>"
                        "\n<faultstring>Bad request.</faultstring>"
                        "\n<detail><message xmlns=\"urn:orvane:listsit\">Missing table.</message></detail>\n" +
                        kFaultEnd);
}

TEST(SoapResponse, ServerFaultNeverShowsItsDetail) {
  MemoryExchange x;
  x.setRequestError(false, "Hub unreachable.", "internal path text", 150);
  ASSERT_EQ(x.WriteSoapResponse(), 0);
  // The detail is left out without any sign of it, since the exchange has no request id that could
  // be shown instead.
  EXPECT_EQ(x.body, kDecl + kEnvStart +
                        "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Server</faultcode>"
                        "\n<faultstring>Hub unreachable.</faultstring>" +
                        kFaultEnd);
}

TEST(SoapResponse, FaultStatusAndDetailByKindAndSetting) {
  // The kind of fault decides what the detail element may hold: a client gets the stored detail if
  // it is not empty, while a server fault gives the request id if there is one. The legacy setting
  // changes the HTTP status alone.
  struct Case {
    const char* what;
    bool client;
    const char* detail;
    const char* requestId;
    const char* legacy;  // KSH_HTTP_LEGACY_STATUS
    HttpStatus status;
    const char* detailElement;  // null: none
  } cases[] = {
      {"client fault", true, "Missing table.", "", nullptr, HTTP_STATUS_REQUEST_FAILED,
       "<detail><message xmlns=\"urn:orvane:listsit\">Missing table.</message></detail>"},
      {"client fault with an empty detail", true, "", "", nullptr, HTTP_STATUS_REQUEST_FAILED,
       nullptr},
      {"server fault names the request", false, "internal", "req-7", nullptr,
       HTTP_STATUS_REQUEST_FAILED, "<detail><message xmlns=\"urn:orvane:listsit\">request id req-7</message></detail>"},
      {"server fault without an id", false, "internal", "", nullptr, HTTP_STATUS_REQUEST_FAILED,
       nullptr},
      {"legacy status", true, "d", "", "YES", HTTP_STATUS_NORMAL, "<detail><message xmlns=\"urn:orvane:listsit\">d</message></detail>"},
      {"legacy setting in any case", false, nullptr, "", "yes", HTTP_STATUS_NORMAL, nullptr},
      {"legacy setting off", false, nullptr, "", "NO", HTTP_STATUS_REQUEST_FAILED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::EnvGuard legacy("KSH_HTTP_LEGACY_STATUS", c.legacy);
    MemoryExchange x;
    x.requestId = c.requestId;
    x.setRequestError(c.client, "Refused.", c.detail, 0);
    ASSERT_EQ(x.WriteSoapResponse(), 0);
    expectSoapHeaders(x, c.status);
    // The word "internal" stands only in the details of the server faults, so this one check
    // covers them and does no harm to the other cases.
    EXPECT_EQ(x.body.find("internal"), std::string::npos) << x.body;
    if (c.detailElement != nullptr) {
      EXPECT_NE(x.body.find(c.detailElement), std::string::npos) << x.body;
    } else {
      EXPECT_EQ(x.body.find("<detail>"), std::string::npos) << x.body;
    }
  }
}

TEST(SoapResponse, StartErrorsOfTheRequestAreClientFaultsWithTheHubsMessage) {
  // The status number decides the kind. A client's error keeps the cause as its detail. A server
  // error drops it, as with 151, where a cause is given and the kept detail is still empty. A null
  // cause does not change the kind: 1021 stays a client error.
  struct Case {
    int status;
    const char* cause;
    bool client;
    const char* detail;      // kept detail ("" none)
    HttpStatus page;         // status of a GET action's error page
  } cases[] = {
      {1105, "column NOSUCH is not a column of table T", true,
       "column NOSUCH is not a column of table T", HTTP_STATUS_BAD_REQUEST},
      {1103, "syntax error near FROM", true, "syntax error near FROM", HTTP_STATUS_BAD_REQUEST},
      {1104, "no table X", true, "no table X", HTTP_STATUS_NOT_FOUND},
      {1107, "value too long", true, "value too long", HTTP_STATUS_BAD_REQUEST},
      {1010, "user reader may only read", true, "user reader may only read",
       HTTP_STATUS_FORBIDDEN},
      {1021, nullptr, true, "", HTTP_STATUS_BAD_REQUEST},
      {151, "disk I/O error in /var/hub.db", false, "", HTTP_STATUS_REQUEST_FAILED},
      {7, nullptr, false, "", HTTP_STATUS_REQUEST_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MemoryExchange x;
    x.setStartError(c.status, c.cause);
    EXPECT_EQ(x.isClientError(), c.client);
    EXPECT_STREQ(x.getErrorMessage(),
                 ("Unable to start request (" + std::to_string(c.status) + ")").c_str());
    // A null detail is turned into an empty string first, as building a std::string from null is
    // undefined.
    EXPECT_EQ(std::string(x.getErrorDetail() != nullptr ? x.getErrorDetail() : ""), c.detail);
    EXPECT_EQ(x.getErrorHttpStatus(), c.page);
  }
  // An error recorded first is kept.
  MemoryExchange x;
  // The last argument sets the status of the error page. The later start error would ask for 400,
  // so both the message and the status show that it was ignored.
  x.setRequestError(true, "Invalid object name", "T", 0, HTTP_STATUS_NOT_FOUND);
  x.setStartError(1105, "column");
  EXPECT_STREQ(x.getErrorMessage(), "Invalid object name");
  EXPECT_EQ(x.getErrorHttpStatus(), HTTP_STATUS_NOT_FOUND);
}

TEST(SoapResponse, ClientFaultWithoutDetailOrMessage) {
  MemoryExchange x;
  // A null message still gives a faultstring element, only an empty one, while a null detail
  // leaves the whole detail element out.
  x.setRequestError(true, nullptr, nullptr, 6);
  ASSERT_EQ(x.WriteSoapResponse(), 0);
  EXPECT_EQ(x.body, kDecl + kEnvStart +
                        "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>"
                        "\n<faultstring></faultstring>" +
                        kFaultEnd);
}

TEST(SoapResponse, ClientMarkupInFaultTextStaysText) {
  // The message tries to close its own element and add another. Both texts also hold each of the
  // five characters that need escaping between them.
  MemoryExchange x;
  x.setRequestError(true, "Table </faultstring><evil/> not found",
                    "user '<x>\" & co'", 6);
  ASSERT_EQ(x.WriteSoapResponse(), 0);
  EXPECT_EQ(x.body.find("<evil/>"), std::string::npos);
  EXPECT_NE(x.body.find("<faultstring>Table &lt;/faultstring&gt;&lt;evil/&gt; not found"
                        "</faultstring>"),
            std::string::npos);
  EXPECT_NE(x.body.find("<detail><message xmlns=\"urn:orvane:listsit\">user &apos;&lt;x&gt;&quot; &amp; co&apos;</message></detail>"),
            std::string::npos);
}

// ------------------------------------------------------------------ XML header lines

TEST(XmlHeader, DeclarationThenRegisteredLinesInOrder) {
  MemoryExchange x;
  // Three ways of adding a line, all feeding one list. They are sent in the order of the calls,
  // after the declaration.
  ASSERT_EQ(x.addXSLReference("style/rows.xsl"), 0);
  ASSERT_EQ(x.addRawXMLHeader("<!-- second -->\n"), 0);
  // addXMLHeader is given a heap copy, which the test does not free afterwards, whereas
  // addRawXMLHeader gets a literal that could not be freed. Keep the two apart when adding lines.
  char* owned = strdup("<?third?>\n");
  ASSERT_EQ(x.addXMLHeader(owned), 0);
  HttpSendHeader extra = {HTTP_HEADER_LAST_MODIFIED, 3, "abc"};
  ASSERT_EQ(x.writeXMLHeader(1, &extra), 0);
  ASSERT_EQ(x.headerCalls.size(), 1u);
  EXPECT_EQ(x.headerCalls[0].type, HTTP_MEDIA_XML);
  EXPECT_EQ(x.headerCalls[0].status, HTTP_STATUS_NORMAL);
  EXPECT_EQ(x.headerCalls[0].headers.at(0).second, "abc");
  EXPECT_EQ(x.body, kDecl +
                        "<?xml-stylesheet type=\"text/xsl\" href=\"style/rows.xsl\" ?>\n"
                        "<!-- second -->\n<?third?>\n");
}

TEST(XmlHeader, StylesheetReferenceFromClientCannotAddMarkup) {
  MemoryExchange x;
  // The quote would end the attribute and "?>" the instruction, after which a script element would
  // follow. With the quote and the angle brackets escaped, everything stays inside the href value.
  ASSERT_EQ(x.addXSLReference("a.xsl\" ?><script>x</script><?x y=\"&"), 0);
  x.writeXMLHeader(0, nullptr);
  EXPECT_EQ(x.body, kDecl +
                        "<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl&quot; ?&gt;&lt;script&gt;x"
                        "&lt;/script&gt;&lt;?x y=&quot;&amp;\" ?>\n");
}

TEST(XmlHeader, NullLinesAreRefused) {
  MemoryExchange x;
  EXPECT_EQ(x.addXMLHeader(nullptr), 7);
  EXPECT_EQ(x.addRawXMLHeader(nullptr), 7);
}

// ------------------------------------------------------------------ HTML error page

TEST(ErrorPage, ShowsStatusNumberCodeAndMessage) {
  MemoryExchange x;
  // The first cell of the page shows 25 for this status constant, not the HTTP number, and the
  // second shows the caller's 7. The page has no "no-cache" header, unlike a SOAP answer.
  ASSERT_EQ(x.returnError(HTTP_STATUS_REQUEST_FAILED, "Unable to start request.", 7), 0);
  ASSERT_EQ(x.headerCalls.size(), 1u);
  EXPECT_EQ(x.headerCalls[0].status, HTTP_STATUS_REQUEST_FAILED);
  EXPECT_EQ(x.headerCalls[0].type, HTTP_MEDIA_HTML);
  EXPECT_TRUE(x.headerCalls[0].headers.empty());
  EXPECT_EQ(x.body,
            "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
            "<TABLE><TR><TH>Error Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>25</TD>"
            "<TD>7</TD><TD>Unable to start request.</TD></TABLE></BODY></HTML>");
}

TEST(ErrorPage, AnswersWithItsStatusUnlessTheLegacySettingAsksFor200) {
  for (HttpStatus status : {HTTP_STATUS_BAD_REQUEST, HTTP_STATUS_UNAUTHORIZED,
                            HTTP_STATUS_FORBIDDEN, HTTP_STATUS_NOT_FOUND, HTTP_STATUS_UNAVAILABLE}) {
    // The cast gives both list entries the same type. A bare nullptr beside a string literal would
    // leave the loop's type undeduced.
    for (const char* legacy : {static_cast<const char*>(nullptr), "YES"}) {
      testsupport::EnvGuard guard("KSH_HTTP_LEGACY_STATUS", legacy);
      MemoryExchange x;
      x.returnError(status, "No.", 1);
      ASSERT_EQ(x.headerCalls.size(), 1u);
      EXPECT_EQ(x.headerCalls[0].status, legacy != nullptr ? HTTP_STATUS_NORMAL : status);
    }
  }
}

TEST(ErrorPage, MessageMarkupStaysText) {
  MemoryExchange x;
  x.returnError(HTTP_STATUS_BAD_REQUEST, "column <b>x</b> & y", 1);
  EXPECT_NE(x.body.find("<TD>column &lt;b&gt;x&lt;/b&gt; &amp; y</TD>"), std::string::npos)
      << x.body;
}

TEST(ErrorPage, LongMessageIsComplete) {
  MemoryExchange x;
  // Nearly twice the default capacity, so the page is complete only if the buffer grows while it
  // is written.
  std::string message(20000, 'm');
  // The largest 32-bit code is shown as a signed number, so the page has -1 in that cell.
  x.returnError(HTTP_STATUS_BAD_REQUEST, message.c_str(), 4294967295u);
  EXPECT_NE(x.body.find("<TD>22</TD><TD>-1</TD><TD>" + message + "</TD></TABLE></BODY></HTML>"),
            std::string::npos);
}

// ------------------------------------------------------------------ body and query

TEST(HttpServerBody, WriteClientBufferSendsAndEmpties) {
  MemoryExchange x;
  x.append("abc");
  EXPECT_EQ(x.writeClientBuffer(), 0);
  EXPECT_EQ(x.body, "abc");
  // The first write emptied the buffer, so only "def" goes out now. Had it not, the body would
  // read "abcabcdef".
  x.append("def");
  EXPECT_EQ(x.writeClientBufferUTF8(), 0);
  EXPECT_EQ(x.body, "abcdef");
  EXPECT_EQ(x.utf8Writes, 1);
  x.failWrites = true;
  x.append("ghi");
  // The transport said 8, and the caller sees the exchange's own code, 6.
  EXPECT_EQ(x.writeClientBuffer(), 6);
}

TEST(HttpServerQuery, ItemsAreDecodedFromACopyAndMatchedExactly) {
  MemoryExchange x(0, "action=get&table=A%2FB&Table=x+y&empty");
  // A name without '=' counts as an item too, with an empty value, so there are four. That differs
  // from an absent name, which gives null. Names are compared with case, so "table" and "Table"
  // are two items.
  ASSERT_EQ(x.parseQueryString(), 4);
  EXPECT_STREQ(x.getQueryValue("action"), "get");
  EXPECT_EQ(x.getQueryValue("Action"), nullptr);
  EXPECT_STREQ(x.getQueryValue("table"), "A/B");
  EXPECT_STREQ(x.getQueryValue("Table"), "x y");
  EXPECT_STREQ(x.getQueryValue("empty"), "");
  // Decoding turned %2F into '/' and '+' into a space, yet the original string still has both: the
  // parser works on a copy.
  EXPECT_STREQ(x.getQueryString(), "action=get&table=A%2FB&Table=x+y&empty");
  EXPECT_STREQ(x.getQueryItems()[0], "action");
}

TEST(HttpServerQuery, AtMostTwentyItems) {
  // Thirty items, numbered from 0. With the limit of twenty the last one kept is k19, and k20 is
  // the first to be dropped, without an error.
  std::string q;
  for (int i = 0; i < 30; ++i) q += "k" + std::to_string(i) + "=v&";
  MemoryExchange x(0, q);
  EXPECT_EQ(x.parseQueryString(), WSQL_MAX_QUERY_ITEMS);
  EXPECT_EQ(x.getNumQueryItems(), WSQL_MAX_QUERY_ITEMS);
  EXPECT_EQ(x.getQueryValue("k20"), nullptr);
}

TEST(HttpServerQuery, DumpMasksPasswords) {
  std::string path = std::string(ORVANE_BINARY_DIR) + "/kshhttp_dump_test.trc";
  // A file left by an earlier run could hold the expected text already, so it goes before the
  // trace is turned on.
  remove(path.c_str());
  ASSERT_EQ(Trace_SetFile(path.c_str()), 0);
  ASSERT_EQ(Trace_Configure("kshhttp=dump"), 0);
  MemoryExchange x(0, "action=login&userid=bob&PassWord=s3cret&password=other");
  x.dump();
  // The trace settings belong to the process and not to the exchange, so they are put back before
  // the checks and do not reach later tests.
  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  remove(path.c_str());
  // The name is matched in any case, and the mask has seven characters whatever the value: both
  // the six of "s3cret" and the five of "other" give the same, so the length is not shown either.
  EXPECT_NE(text.str().find("action=login&userid=bob&PassWord=xxxxxxx&password=xxxxxxx"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("s3cret"), std::string::npos);
}

}  // namespace

// ------------------------------------------------------------------ bytes XML cannot carry

namespace {

// Hostile texts and what an answer shows for them: each byte XML cannot carry becomes U+FFFD.
#define KSH_R "\xEF\xBF\xBD"
struct HostileCase {
  std::string in;
  std::string out;
};

// A bad sequence gives one replacement for each of its bytes, not one for the whole: the two bytes
// E2 82 become two. The byte 7F is not replaced, as XML 1.0 allows it.
std::vector<HostileCase> hostileCases() {
  // Some literals are split before a letter or digit because a hex escape takes every hex digit
  // that follows: "\x80b" would be read as one escape.
  std::vector<HostileCase> cases = {
      {"a\x80" "b", "a" KSH_R "b"},                          // lone continuation
      {"a\xC0\xAF" "b", "a" KSH_R KSH_R "b"},                // overlong two-byte form
      {"a\xE0\x80\xAF" "b", "a" KSH_R KSH_R KSH_R "b"},      // overlong three-byte form
      {"a\xED\xA0\x80" "b", "a" KSH_R KSH_R KSH_R "b"},      // surrogate
      {"a\xE2\x82" "b", "a" KSH_R KSH_R "b"},                // truncated sequence
      {"a\xF0\x9F\x98", "a" KSH_R KSH_R KSH_R},              // truncated at the end
      {"a\xEF\xBF\xBE" "b", "a" KSH_R KSH_R KSH_R "b"},      // U+FFFE
      {"a\xEF\xBF\xBF" "b", "a" KSH_R KSH_R KSH_R "b"},      // U+FFFF
      {"a\xF4\x90\x80\x80" "b", "a" KSH_R KSH_R KSH_R KSH_R "b"},  // past U+10FFFF
      {"\xFF" "01.lnx", KSH_R "01.lnx"},
      {"<\x01&\x7F>", "&lt;" KSH_R "&amp;\x7F&gt;"},
      // Characters XML carries stay as they are.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
  };
  // Adds the control characters below the space except tab, line feed and carriage return, 28
  // cases in all. Zero is left out because the texts are passed as C strings and would end there.
  for (int c = 1; c < 0x20; c++) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    cases.push_back({std::string("a") + static_cast<char>(c) + "b", "a" KSH_R "b"});
  }
  return cases;
}

// Whether text parses as the content of an element with the XML model, and its value.
bool parsesAs(const std::string& body, std::string* value) {
  KSH_XML xml;
  if (xml.parseMessage(body.data(), static_cast<unsigned>(body.size())) != 0) return false;
  KSH_DOMNode* root = xml.getRootNode();
  // The value is filled only when the root has one. The result tells just whether the text parsed,
  // so a caller that needs the value must not take an untouched string for an empty element.
  if (root != nullptr && value != nullptr && root->getValue() != nullptr) {
    value->assign(root->getValue(), root->getValueLength());
  }
  return true;
}

TEST(HttpServerEscaping, BytesXmlCannotCarryBecomeTheReplacementCharacter) {
  for (const HostileCase& c : hostileCases()) {
    MemoryExchange x;
    ASSERT_EQ(x.appendText(c.in.c_str()), 0);
    EXPECT_EQ(content(*x.getBuffer()), c.out) << c.in;
    std::string value;
    // The escaped text is no document by itself, so it is wrapped in an element before it is
    // parsed.
    EXPECT_TRUE(parsesAs("<v>" + content(*x.getBuffer()) + "</v>", &value)) << c.in;
  }
}

TEST(SoapResponse, FaultTextsWithBytesXmlCannotCarryStillParse) {
  for (const HostileCase& c : hostileCases()) {
    MemoryExchange x;
    // The joined text is a temporary that dies at the end of this statement. That is enough,
    // because setRequestError copies what it is given.
    x.setRequestError(true, c.in.c_str(), ("table " + c.in).c_str(), 6);
    ASSERT_EQ(x.WriteSoapResponse(), 0);
    EXPECT_NE(x.body.find("<faultstring>" + c.out + "</faultstring>"), std::string::npos) << x.body;
    EXPECT_NE(x.body.find("<detail><message xmlns=\"urn:orvane:listsit\">table " + c.out + "</message></detail>"), std::string::npos) << x.body;
    EXPECT_TRUE(parsesAs(x.body, nullptr)) << x.body;
  }
}

// The first replacement of an answer is traced once, naming the item; a cleared buffer (the
// next answer) traces again.
TEST(HttpServerEscaping, FirstReplacementOfAnAnswerIsTracedOnce) {
  std::string path = std::string(ORVANE_BINARY_DIR) + "/kshhttp_replaced_test.trc";
  remove(path.c_str());
  ASSERT_EQ(Trace_SetFile(path.c_str()), 0);
  ASSERT_EQ(Trace_Configure("kshhttp=error"), 0);
  WSQL_ResponseBuffer b(0);
  ASSERT_EQ(b.appendEscaped("x\x01y", "itemFirst"), 0);
  // This text also needs a replacement, but the answer has already had its one trace line, so the
  // name must not appear in the log.
  ASSERT_EQ(b.appendEscaped("\xFF", "itemSecond"), 0);
  ASSERT_EQ(b.appendEscaped("plain", "itemPlain"), 0);
  b.clear();
  ASSERT_EQ(b.appendEscaped("\x02", "itemNextAnswer"), 0);
  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(path);
  std::stringstream log;
  log << in.rdbuf();
  remove(path.c_str());
  EXPECT_NE(log.str().find("itemFirst"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("itemSecond"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("itemPlain"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("itemNextAnswer"), std::string::npos) << log.str();
}
#undef KSH_R

}  // namespace

// ------------------------------------------------------------------ held answers

namespace {

// The engine's way of writing a GET answer: the rows one by one (each handed to streamRows),
// then the head and the buffer.
void writeGetAnswer(MemoryExchange& x, int rows) {
  // Called before the first append, so that the rows may start to go out while they are still
  // being written.
  x.allowStreaming(WSQL_STREAM_GET);
  x.append("<REQUEST>");
  for (int i = 0; i < rows; i++) {
    x.append("<ROW>0123456789</ROW>");
    x.streamRows("", "</REQUEST>");
  }
  // Once rows have gone out, the head went with them, and writing it here would send a second one.
  // An answer that fits as a whole gets its head only now, with all the rows still in the buffer.
  if (!x.isStreaming()) {
    x.append("</REQUEST>");
    HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, 8, "no-cache"};
    x.writeXMLHeader(1, &cache);
  } else {
    x.append("</REQUEST>");
  }
  x.writeClientBufferUTF8();
}

}  // namespace

TEST(HeldAnswer, AWholeAnswerIsHeldUnsentAndReleasedAsItWouldHaveGone) {
  testsupport::EnvGuard stream{{"KSH_STREAM_KB", "1"}};
  // The reference: the same answer without a hold. A row has 21 characters, so ten rows with their
  // tags make 9 + 210 + 10 = 229, below the stream threshold of 1 KB.
  MemoryExchange plain;
  ASSERT_EQ(plain.addXSLReference("rows.xsl"), 0);
  writeGetAnswer(plain, 10);

  MemoryExchange held;
  ASSERT_EQ(held.addXSLReference("rows.xsl"), 0);
  // The hold must be set before the answer is written. From then on both head and body are kept
  // back, up to this many bytes.
  held.holdAnswer(4096);
  writeGetAnswer(held, 10);
  EXPECT_TRUE(held.answerHeld());
  EXPECT_TRUE(held.headerCalls.empty());
  EXPECT_EQ(held.body, "");
  // The held text is the finished answer, with the declaration and the stylesheet line, and not
  // just the buffered rows.
  EXPECT_EQ(held.heldAnswer(), plain.body);

  ASSERT_EQ(held.releaseHeldAnswer(), 0);
  EXPECT_FALSE(held.answerHeld());
  EXPECT_EQ(held.body, plain.body);
  ASSERT_EQ(held.headerCalls.size(), 1u);
  EXPECT_EQ(held.headerCalls[0].type, HTTP_MEDIA_XML);
  ASSERT_EQ(held.headerCalls[0].headers.size(), 1u);
  EXPECT_EQ(held.headerCalls[0].headers[0].second, "no-cache");
  EXPECT_EQ(held.releaseHeldAnswer(), 0);  // a second release sends nothing
  EXPECT_EQ(held.headerCalls.size(), 1u);
}

TEST(HeldAnswer, AnAnswerPastTheLimitLeavesTheHoldAndStreamsAsXml) {
  testsupport::EnvGuard stream{{"KSH_STREAM_KB", "1"}};
  MemoryExchange plain;
  writeGetAnswer(plain, 200);
  ASSERT_TRUE(plain.isStreaming());

  MemoryExchange held;
  // Two hundred rows are 4200 characters, so they pass this limit part of the way through. What
  // was held must then go out first and the rest follow as a stream.
  held.holdAnswer(2048);  // above the stream threshold: held rows do not stream below it
  writeGetAnswer(held, 200);
  EXPECT_FALSE(held.answerHeld());
  EXPECT_TRUE(held.isStreaming());
  EXPECT_EQ(held.heldAnswer(), "");
  // The move from holding to streaming may neither lose nor repeat a row: the body equals that of
  // the answer that was never held, under a single head.
  EXPECT_EQ(held.body, plain.body);
  EXPECT_EQ(held.headerCalls.size(), 1u);
}

TEST(HeldAnswer, AnErrorPageReplacesAHeldAnswer) {
  MemoryExchange x;
  x.holdAnswer(4096);
  writeGetAnswer(x, 2);
  ASSERT_TRUE(x.answerHeld());
  // The held answer has not been sent, so it can still be dropped and the page sent in its place
  // with a head of its own. A release after that finds nothing, and no second head goes out.
  x.returnError(HTTP_STATUS_REQUEST_FAILED, "Unable to start request.", 1);
  EXPECT_FALSE(x.answerHeld());
  ASSERT_EQ(x.headerCalls.size(), 1u);
  EXPECT_EQ(x.headerCalls[0].type, HTTP_MEDIA_HTML);
  EXPECT_EQ(x.body.find("<ROW>"), std::string::npos);
  EXPECT_EQ(x.releaseHeldAnswer(), 0);
  EXPECT_EQ(x.headerCalls.size(), 1u);
}
