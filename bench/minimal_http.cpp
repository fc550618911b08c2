// The floor of the HTTP load benchmark (bench/http_load.sh): a libmicrohttpd listener on
// 127.0.0.1 that reads any request, body included, and answers every one with the same
// fixed XML body, with the same thread pool as the gateway's listener. It prints
// "listening PORT" and runs until SIGINT or SIGTERM.
// Usage: bench_minimal_http BODYFILE [PORT [THREADS]]  (PORT 0: a free one; THREADS 8)
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Answer {
  MHD_Response* response = nullptr;
};

// One answer for the whole run, built once; libmicrohttpd may share it between connections.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                     const char*, size_t* uploadSize, void** state) {
  auto* answer = static_cast<Answer*>(cls);
  if (*state == nullptr) {  // first call: headers only
    *state = answer;
    return MHD_YES;
  }
  if (*uploadSize != 0) {  // a piece of the body: read and dropped
    *uploadSize = 0;
    return MHD_YES;
  }
  return MHD_queue_response(connection, MHD_HTTP_OK, answer->response);
}

bool parseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, threads = 8;
  if (argc < 2 || argc > 4 || (argc > 2 && !parseNumber(argv[2], 65535, &port)) ||
      (argc > 3 && (!parseNumber(argv[3], 256, &threads) || threads == 0))) {
    std::fprintf(stderr, "usage: %s BODYFILE [PORT [THREADS]]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "minimal_http: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  Answer answer;
  answer.response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
  if (answer.response == nullptr ||
      MHD_add_response_header(answer.response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/xml; charset=utf-8") != MHD_YES) {
    std::fprintf(stderr, "minimal_http: cannot build the answer\n");
    return 1;
  }

  // Block the stop signals before the listener's threads start, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, onRequest,
      &answer, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_THREAD_POOL_SIZE, threads > 1 ? static_cast<unsigned>(threads) : 0u,
      MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "minimal_http: cannot listen on 127.0.0.1:%lu\n", port);
    MHD_destroy_response(answer.response);
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("listening %u\n", info != nullptr ? info->port : static_cast<unsigned>(port));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  MHD_stop_daemon(daemon);
  MHD_destroy_response(answer.response);
  return 0;
}
