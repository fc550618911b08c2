// Tests of the exchange's streaming of large answers (WSQL_HttpServer::streamRows and the ends
// of a streamed answer) on a transport that records what is sent: nothing goes out below
// KSH_STREAM_KB, the head goes once, the chunks and the rest make exactly the whole answer,
// a failure after the first chunk ends a well-formed document with the fault or the error
// element, a failed flush stops the stream, and a flush that moves the answer elsewhere stops
// it without a byte more or an error traced.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "tests/support/http_test_client.h"

using httptest::EnvGuard;

namespace {

const char kCloseRows[] = "</DATA>\n</TABLE>\n";

// An exchange whose transport records the headers, the body bytes and the flushes.
class RecordingExchange : public WSQL_HttpServer {
 public:
  RecordingExchange() { setBuffer(0); }
  const char* getRequestMethod() override { return "POST"; }
  const char* getQueryString() override { return ""; }
  const char* getPathInfo() override { return "/soap/"; }
  const char* getPathTranslated() override { return "/soap/"; }
  const char* getRequestClient() override { return "127.0.0.1:4000"; }
  int writeHeaders(HttpStatus, HttpMediaType, unsigned, unsigned, HttpSendHeader*) override {
    headers++;
    return 0;
  }
  int writeClient(const void* data, unsigned long* length) override {
    sent.append(static_cast<const char*>(data), *length);
    return 0;
  }
  int writeClientUTF8(const void* data, unsigned long* length) override {
    return writeClient(data, length);
  }
  int readClient(void**, unsigned long*) override { return 0; }
  int flushClient() override {
    flushes++;
    return flushStatus;
  }

  int headers = 0;
  int flushes = 0;
  int flushStatus = 0;
  std::string sent;
};

// Appends `rows` rows of about 100 bytes each, telling the exchange after every one, as the
// request engine does; the first status streamRows did not give 0 for, or 0.
int writeRows(RecordingExchange* x, int rows, int first = 0) {
  for (int i = first; i < first + rows; i++) {
    std::string row = "<ROW>\n<Cpu dt=\"number\">" + std::to_string(i) + "</Cpu>\n<Note>" +
                      std::string(60, 'a' + i % 26) + "</Note>\n</ROW>\n";
    if (x->append(row.c_str()) != 0) return -1;
    int rc = x->streamRows(kCloseRows, "");
    if (rc != 0) return rc;
  }
  return 0;
}

// A SOAP answer of `rows` rows, streamed or not, as the client gets it.
std::string soapAnswer(WSQL_StreamKind kind, int rows, RecordingExchange* x) {
  x->allowStreaming(kind);
  x->append("<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n");
  EXPECT_EQ(0, writeRows(x, rows));
  x->append("</DATA>\n</TABLE>\n");
  EXPECT_EQ(0, x->WriteSoapResponse());
  return x->sent;
}

TEST(StreamExchange, BelowTheThresholdNothingGoesOutBeforeTheEnd) {
  EnvGuard env{{"KSH_STREAM_KB", "1"}};
  RecordingExchange x;
  x.allowStreaming(WSQL_STREAM_SOAP);
  EXPECT_EQ(0, writeRows(&x, 5));  // about 500 bytes
  EXPECT_EQ("", x.sent);
  EXPECT_EQ(0, x.headers);
  EXPECT_EQ(0, x.flushes);
  EXPECT_FALSE(x.isStreaming());
}

TEST(StreamExchange, ChunksAndRestAreTheWholeAnswerWithTheHeadOnce) {
  EnvGuard env{{"KSH_STREAM_KB", "1"}};
  RecordingExchange streamed, whole;
  std::string a = soapAnswer(WSQL_STREAM_SOAP, 200, &streamed);
  std::string b = soapAnswer(WSQL_STREAM_NONE, 200, &whole);
  EXPECT_EQ(b, a);
  EXPECT_TRUE(streamed.isStreaming());
  EXPECT_EQ(1, streamed.headers);
  EXPECT_GE(streamed.flushes, 10);  // about 20 KB in chunks of just over 1 KB
  EXPECT_FALSE(whole.isStreaming());
  EXPECT_EQ(0, whole.flushes);
}

TEST(StreamExchange, KindNoneOrSettingZeroNeverStreams) {
  struct Case {
    WSQL_StreamKind kind;
    const char* setting;
  } cases[] = {{WSQL_STREAM_NONE, "1"}, {WSQL_STREAM_SOAP, "0"}, {WSQL_STREAM_GET, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EnvGuard env{{"KSH_STREAM_KB", c.setting}};
    RecordingExchange x;
    x.allowStreaming(c.kind);
    EXPECT_EQ(0, writeRows(&x, 50));
    EXPECT_FALSE(x.isStreaming());
    EXPECT_EQ(0, x.flushes);
  }
}

// The document the client got parses, and its last elements are the error's.
TEST(StreamExchange, AnErrorAfterTheFirstChunkEndsAWellFormedDocument) {
  EnvGuard env{{"KSH_STREAM_KB", "1"}};
  struct Case {
    const char* name;
    WSQL_StreamKind kind;
    bool client;
    const char* tail;  // the document ends so
  } cases[] = {
      {"SOAP client", WSQL_STREAM_SOAP, true,
       "</ROW>\n</DATA>\n</TABLE>\n</SOAP-CHK:Success><SOAP-ENV:Fault>\n"
       "<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>Too many &lt;rows&gt;</faultstring>\n"
       "<detail><message xmlns=\"urn:orvane:listsit\">KSH_MAX_ROWS</message></detail>\n"
       "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"SOAP server", WSQL_STREAM_SOAP, false,
       "</ROW>\n</DATA>\n</TABLE>\n</SOAP-CHK:Success><SOAP-ENV:Fault>\n"
       "<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>Too many &lt;rows&gt;</faultstring>"
       "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"GET", WSQL_STREAM_GET, true,
       "</ROW>\n</DATA>\n</TABLE>\n<error>Too many &lt;rows&gt;</error>\n</REQUEST>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingExchange x;
    x.allowStreaming(c.kind);
    const char* closeAnswer = c.kind == WSQL_STREAM_GET ? "</REQUEST>\n" : "";
    if (c.kind == WSQL_STREAM_GET) {
      x.append("<REQUEST>\n<PARMS></PARMS><TABLE name=\"T\">\n<DATA>\n");
    } else {
      x.append("<TABLE name=\"T\">\n<DATA>\n");
    }
    for (int i = 0; i < 40; i++) {
      x.append("<ROW>\n<Note>0123456789012345678901234567890123456789</Note>\n</ROW>\n");
      ASSERT_EQ(0, x.streamRows(kCloseRows, closeAnswer));
    }
    ASSERT_TRUE(x.isStreaming());
    x.append("<ROW>\n<Note>not sent</Note>\n</ROW>\n");
    x.setRequestError(c.client, "Too many <rows>", "KSH_MAX_ROWS", 6);
    EXPECT_EQ(8, x.streamRows(kCloseRows, closeAnswer));  // the engine stops here
    if (c.kind == WSQL_STREAM_GET) {
      EXPECT_EQ(0, x.endStreamWithError());
    } else {
      EXPECT_EQ(0, x.WriteSoapResponse());
    }
    EXPECT_EQ(1, x.headers);
    EXPECT_EQ(std::string::npos, x.sent.find("not sent"));
    ASSERT_GE(x.sent.size(), strlen(c.tail));
    EXPECT_EQ(c.tail, x.sent.substr(x.sent.size() - strlen(c.tail)));
    KSH_XML document;
    EXPECT_EQ(0, document.parseMessage(x.sent.data(), static_cast<unsigned>(x.sent.size())))
        << (document.getParseError() ? document.getParseError() : "");
    x.returnError(HTTP_STATUS_REQUEST_FAILED, "no page after a stream", 1);
    EXPECT_EQ(std::string::npos, x.sent.find("no page after a stream"));
  }
}

TEST(StreamExchange, AFailedFlushStopsTheStreamAndNothingMoreIsWritten) {
  EnvGuard env{{"KSH_STREAM_KB", "1"}};
  RecordingExchange x;
  x.flushStatus = 8;  // the client is gone
  x.allowStreaming(WSQL_STREAM_SOAP);
  x.append("<TABLE name=\"T\">\n<DATA>\n");
  EXPECT_EQ(8, writeRows(&x, 50));
  EXPECT_EQ(1, x.flushes);
  EXPECT_TRUE(x.streamBroken());
  EXPECT_TRUE(x.isRequestErrorSet());
  EXPECT_FALSE(x.isClientError());
  EXPECT_EQ(0u, x.streamedRows());
  std::string before = x.sent;
  EXPECT_EQ(8, x.streamRows(kCloseRows, ""));
  EXPECT_EQ(0, x.WriteSoapResponse());
  EXPECT_EQ(before, x.sent);
}

// The error lines traced while the object lives, read back from a file of its own.
class ErrorTrace {
 public:
  ErrorTrace() {
    char pattern[] = "/tmp/orvane-stream-trace-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    Trace_SetFile(path_.c_str());
    Trace_Configure("error");
  }
  ~ErrorTrace() {
    Trace_SetFile(nullptr);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
};

TEST(StreamExchange, AFlushThatMovesTheAnswerEndsItWithoutAByteMoreOrAnErrorTraced) {
  EnvGuard env{{"KSH_STREAM_KB", "1"}};
  struct Case {
    const char* name;
    int flushStatus;
    bool moved;   // streamMoved()
    bool traced;  // an error line names the ended answer
  } cases[] = {
      {"the client is gone", 8, false, true},
      {"the answer is made again elsewhere", HTTP_MOVE_TO_WORKER, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorTrace trace;
    RecordingExchange x;
    x.flushStatus = c.flushStatus;
    x.allowStreaming(WSQL_STREAM_SOAP);
    x.append("<TABLE name=\"T\">\n<DATA>\n");
    EXPECT_EQ(8, writeRows(&x, 50));  // the engine stops at the first chunk
    EXPECT_EQ(1, x.flushes);
    EXPECT_TRUE(x.streamBroken());
    EXPECT_EQ(c.moved, x.streamMoved());
    std::string before = x.sent;
    EXPECT_EQ(0, x.WriteSoapResponse());
    EXPECT_EQ(before, x.sent);
    EXPECT_EQ(c.traced, trace.text().find("Streamed answer of /soap/") != std::string::npos)
        << trace.text();
  }
}

}  // namespace
