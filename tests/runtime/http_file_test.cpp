// Response bodies sent from a file descriptor (Http_PutFile) through a real listener on
// 127.0.0.1: the file's bytes with the response's status, media and headers, what the call
// refuses (and then leaves to the caller to close).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "tests/support/http_test_client.h"

using httptest::EnvGuard;
using httptest::Reply;
using httptest::Service;

namespace {

std::string gFile;       // the file the service sends
int gRefusals[3] = {};   // results of the calls that must be refused

int fileService(HttpRequest* r) {
  std::string path(r->path, r->pathLength);
  int fd = open(gFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 8;
  if (path == "/fs/early") {
    gRefusals[0] = Http_PutFile(r->handle, fd, 5);  // before Http_Response
    close(fd);
    return 0;
  }
  HttpSendHeader modified = {HTTP_HEADER_LAST_MODIFIED, 29, "Tue, 14 Nov 2023 22:13:20 GMT"};
  Http_Response(r->handle, HTTP_STATUS_NORMAL, 1, &modified);
  Http_CreateEntity(r->handle, HTTP_MEDIA_XML, 0);
  if (path == "/fs/mixed") {
    Http_Put(r->handle, "x", 1);
    gRefusals[1] = Http_PutFile(r->handle, fd, 5);  // after body bytes
    close(fd);
    return 0;
  }
  if (Http_PutFile(r->handle, fd, path == "/fs/part" ? 4 : 10) != 0) {
    close(fd);
    return 8;
  }
  gRefusals[2] = Http_Put(r->handle, "y", 1);  // the file is the whole body
  return 0;
}

TEST(HttpFile, BodiesAreSentFromTheDescriptorWithTheResponsesHeaders) {
  EnvGuard env{{"KDH_PORT", "0"}, {"KDH_TIMEOUT", nullptr}, {"KDH_MAX_BODY", nullptr},
               {"KDH_BIND", nullptr}, {"KDH_THREADS", nullptr}};
  char dir[] = "/tmp/orvane-httpfile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  gFile = std::string(dir) + "/body.xml";
  FILE* f = fopen(gFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("<a>1234</a>", f);  // 11 bytes; the service sends 10 or 4 of them
  fclose(f);
  Service s("fs", fileService, nullptr);
  ASSERT_EQ(0, s.status());

  struct Case {
    const char* target;
    const char* body;
  } cases[] = {{"/fs/all", "<a>1234</a"}, {"/fs/part", "<a>1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = httptest::get(c.target);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", r.header("last-modified"));
    EXPECT_EQ(0u, r.header("content-type").find("text/xml"));
    EXPECT_EQ(6, gRefusals[2]);
  }

  Reply early = httptest::get("/fs/early");
  EXPECT_EQ(500, early.status);
  EXPECT_EQ(6, gRefusals[0]);
  Reply mixed = httptest::get("/fs/mixed");
  EXPECT_EQ(200, mixed.status);
  EXPECT_EQ("x", mixed.body);
  EXPECT_EQ(6, gRefusals[1]);
  EXPECT_EQ(5, Http_PutFile(987654321, 0, 1));

  unlink(gFile.c_str());
  rmdir(dir);
}

}  // namespace
