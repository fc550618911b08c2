// orvane-server: the hosting data server of the web-service gateway. Loads liblistsit.so,
// describes the local hub to it (Host_GetLocalServer, Host_ConfigEquals, exported so that they
// take the place of the module's defaults), runs kshstart("START") on a thread of its own,
// prints the gateway's URLs, and on SIGINT, SIGTERM or SIGHUP stops the gateway in order (kshstop).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "hub/kshanchor.h"
#include "platform/base/base.h"
#include "platform/base/programs.h"
#include "platform/http/http.h"

namespace {

const char kProgram[] = "orvane-server";
// Exit statuses: 0 stopped in order, 1 it could not start or stop, 2 the command line is wrong.
constexpr int kExitUsage = 2;

// The embedded hub of this build reads as version 420 (04.20.01) and handles national text.
constexpr uint32_t kLocalTavVersion = 420;
constexpr uint32_t kLocalTavBuild = 1;

// How long the gateway may take to come up before the program gives up on printing its URLs
// (how long a stop may take is KSH_STOP_SECONDS).
constexpr auto kStartWait = std::chrono::seconds(30);

const char kUsage[] =
    "usage: orvane-server [--help] [--version]\n"
    "\n"
    "Runs the web-service gateway of liblistsit.so in the foreground until SIGINT, SIGTERM or\n"
    "SIGHUP, then stops it in order and exits 0 (1 when it cannot start, 2 for a wrong command\n"
    "line). --version prints the version of the tree and of the hub schema. Settings\n"
    "(environment variables):\n"
    "  ORVANE_BROKER       location broker file (default var/broker.txt)\n"
    "  ORVANE_LOCAL_TAV    TAV name of the local hub (default: the broker file's first hub)\n"
    "  ORVANE_LOCAL_NODE   node name of the local hub (default: its server name in the broker\n"
    "                      file)\n"
    "  ORVANE_LOCAL_HUB    database of the local hub (default: its address in the broker file)\n"
    "  ORVANE_VALIDATE     YES: SOAP requests to the local hub must carry userid and password\n"
    "                      (default NO)\n"
    "  KSH_DIRECTORY       served files and the hub list file (default var/HTML)\n"
    "  QX_ATTRLIB          attribute files (default data/attrlib beside the build folder)\n"
    "  ORVANE_MODULE       the module (default liblistsit.so beside the program)\n"
    "  KDH_PORT, KDH_BIND  listener port and address (default 8620 on 127.0.0.1)\n"
    "  KDH_TLS_CERT, KDH_TLS_KEY   certificate and key (PEM files): HTTPS instead of HTTP\n"
    "  ORVANE_TRACE, ORVANE_TRACE_FILE   trace classes and file (default errors to stderr)\n"
    "docs/configuration.md lists every setting of the gateway.\n";

// Settings of the program, read once at start (those the module reads itself are exported
// to the environment with their defaults filled in).
struct ServerSettings {
  std::string module;     // ORVANE_MODULE
  std::string broker;     // ORVANE_BROKER
  std::string localTav;   // ORVANE_LOCAL_TAV
  std::string localNode;  // ORVANE_LOCAL_NODE
  std::string localHub;   // ORVANE_LOCAL_HUB
  std::string validate;   // ORVANE_VALIDATE
  std::string directory;  // KSH_DIRECTORY
  std::string bind;       // KDH_BIND as it stands in a URL, for the messages only
  long stopSeconds = 30;  // KSH_STOP_SECONDS: how long a stop waits for running requests
};

ServerSettings gSettings;
LocalServerInfo gLocalServer;

// One line of the broker file.
struct BrokerEntry {
  std::string tav, server, address;
};

std::string programFolder() {
  char path[PATH_MAX];
  return Base_Info(BASE_INFO_PROGRAM_FOLDER, path, sizeof path) == 0 ? path : std::string();
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The broker entry of `tav`, or the first entry when tav is empty. False when there is none.
bool findBrokerEntry(const std::string& file, const std::string& tav, BrokerEntry* out) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    char a[256], b[256], c[4096];
    if (sscanf(line.c_str(), "%255s %255s %4095s", a, b, c) != 3) continue;
    if (!tav.empty() && tav != a) continue;
    out->tav = a;
    out->server = b;
    out->address = c;
    if (out->address[0] != '/' && out->address.compare(0, 13, "postgresql://") != 0) {
      size_t slash = file.rfind('/');
      std::string folder = slash == std::string::npos ? "." : file.substr(0, slash ? slash : 1);
      out->address = folder + "/" + out->address;
    }
    return true;
  }
  return false;
}

std::string env(const char* name, const std::string& fallback) {
  const char* value = Base_GetEnv(name, nullptr);
  return value != nullptr ? value : fallback;
}

// Reads every setting and fills in the module's settings that have a server default. Returns
// an empty text, or what is wrong.
std::string readSettings() {
  ServerSettings s;
  std::string folder = programFolder();
  s.module = env("ORVANE_MODULE", folder + "/liblistsit.so");
  s.broker = env("ORVANE_BROKER", "var/broker.txt");
  s.localTav = env("ORVANE_LOCAL_TAV", "");
  s.validate = env("ORVANE_VALIDATE", "NO");
  s.directory = env("KSH_DIRECTORY", "var/HTML");
  s.bind = env("KDH_BIND", "127.0.0.1");
  if (s.bind.find(':') != std::string::npos) s.bind = "[" + s.bind + "]";  // IPv6 in a URL
  s.stopSeconds = Base_GetEnvRange("KSH_STOP_SECONDS", 30, 1, 3600);

  BrokerEntry entry;
  bool listed = findBrokerEntry(s.broker, s.localTav, &entry);
  if (s.localTav.empty()) {
    if (!listed) return "no local hub: the broker file " + s.broker +
                        " lists no hub (set ORVANE_BROKER or ORVANE_LOCAL_TAV)";
    s.localTav = entry.tav;
  }
  s.localNode = env("ORVANE_LOCAL_NODE", listed ? entry.server : s.localTav);
  s.localHub = env("ORVANE_LOCAL_HUB", listed ? entry.address : "");
  if (s.localHub.empty()) {
    return "no database for the local hub " + s.localTav +
           ": the broker file does not list it (set ORVANE_LOCAL_HUB)";
  }
  if (s.localNode.size() >= sizeof gLocalServer.aliasName ||
      s.localTav.size() >= sizeof gLocalServer.tavNames[0].name) {
    return "ORVANE_LOCAL_NODE (at most 63 characters) or ORVANE_LOCAL_TAV (at most 137) is too long";
  }

  setenv("ORVANE_BROKER", s.broker.c_str(), 1);
  setenv("ORVANE_LOCAL_HUB", s.localHub.c_str(), 1);
  setenv("KSH_DIRECTORY", s.directory.c_str(), 1);
  if (Base_GetEnv("QX_ATTRLIB", nullptr) == nullptr && Base_GetEnv("ATTRLIB", nullptr) == nullptr) {
    std::string attrlib = folder + "/../data/attrlib";
    if (isDirectory(attrlib)) setenv("QX_ATTRLIB", attrlib.c_str(), 1);
  }
  gSettings = s;

  memset(&gLocalServer, 0, sizeof gLocalServer);
  gLocalServer.tavVersion = kLocalTavVersion;
  gLocalServer.tavBuild = kLocalTavBuild;
  gLocalServer.capabilities = LOCALSERVER_NLS_CAPS;
  memcpy(gLocalServer.aliasName, s.localNode.c_str(), s.localNode.size());
  gLocalServer.aliasLength = static_cast<uint32_t>(s.localNode.size());
  gLocalServer.tavNameCount = 1;
  gLocalServer.tavNames[0].length = static_cast<int16_t>(s.localTav.size());
  memcpy(gLocalServer.tavNames[0].name, s.localTav.c_str(), s.localTav.size());
  return "";
}

typedef int (*StartFn)(WSQL_Anchor*);
typedef int (*ListFn)(void (*)(const char*, const char*, void*), void*);

struct Gateway {
  StartFn start = nullptr;
  StartFn stop = nullptr;
  ListFn list = nullptr;
  WSQL_Anchor anchor;
  std::atomic<bool> ended{false};  // kshstart has returned
  pthread_t mainThread;
};

Gateway gGateway;

void* startThread(void*) {
  gGateway.start(&gGateway.anchor);
  gGateway.ended.store(true);
  // Wakes the main thread when the gateway ends without a stop request.
  pthread_kill(gGateway.mainThread, SIGUSR1);
  return nullptr;
}

const char* scheme() { return Http_ListenerSecure() ? "https" : "http"; }

void printService(const char* service, const char* alias, void*) {
  printf("%s:   hub %s: %s://%s:%u/%s/\n", kProgram, alias, scheme(), gSettings.bind.c_str(),
         Http_ListenerPort(), service);
}

// Waits until the listener runs and serves at least one hub, then prints the URLs. False
// when the gateway ended first or did not come up in time.
// Whether the listener's address (KDH_BIND, KDH_PORT) is taken by another socket now: the
// likeliest reason a gateway ends at its start, and the only one its hint may name.
bool portInUse() {
  const char* text = Base_GetEnv("KDH_PORT", "8620");
  char* end = nullptr;
  long port = strtol(text, &end, 10);
  if (end == text || *end != '\0' || port <= 0 || port > 65535) return false;
  const char* bind = Base_GetEnv("KDH_BIND", "127.0.0.1");
  sockaddr_storage address = {};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, bind, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, bind, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    return false;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

bool announce() {
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gGateway.ended.load()) return false;
    if (Http_ListenerPort() != 0 && gGateway.list(nullptr, nullptr) > 0) {
      // Give the other hubs' services a moment to come up too.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      printf("%s: gateway listening on %s://%s:%u/ (the list of services)\n", kProgram,
             scheme(), gSettings.bind.c_str(), Http_ListenerPort());
      gGateway.list(printService, nullptr);
      printf("%s: local hub %s (node %s, %s); stop with Ctrl-C or SIGTERM\n", kProgram,
             gSettings.localTav.c_str(), gSettings.localNode.c_str(), gSettings.localHub.c_str());
      fflush(stdout);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// --- Host operations the module calls ---

extern "C" __attribute__((visibility("default"))) int Host_GetLocalServer(
    void* hostWord, LocalServerInfo** localServer, int) {
  if (localServer == nullptr) return 1;
  if (hostWord != nullptr) memset(hostWord, 0, sizeof gGateway.anchor.hostWord);
  *localServer = &gLocalServer;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int Host_ConfigEquals(const char* name,
                                                                        const char* text) {
  if (name == nullptr || text == nullptr) return 1;
  if (strcmp(name, "VALIDATE") == 0) return strcasecmp(gSettings.validate.c_str(), text) == 0 ? 0 : 1;
  return 1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (Base_IsHelpOption(argv[i])) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (Base_IsVersionOption(argv[i])) {
      Base_PrintVersion(kProgram);
      return 0;
    }
    std::string problem = argv[i][0] == '-'
                              ? std::string("unknown option '") + argv[i] + "'"
                              : std::string("no arguments are taken ('") + argv[i] + "' is one)";
    return Base_UsageError(kProgram, problem.c_str(), kExitUsage);
  }
  std::string problem = readSettings();
  if (!problem.empty()) {
    fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
    return 1;
  }

  void* module = dlopen(gSettings.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "%s: cannot load the module %s: %s (set ORVANE_MODULE)\n", kProgram,
            gSettings.module.c_str(), dlerror());
    return 1;
  }
  gGateway.start = reinterpret_cast<StartFn>(dlsym(module, "kshstart"));
  gGateway.stop = reinterpret_cast<StartFn>(dlsym(module, "kshstop"));
  gGateway.list = reinterpret_cast<ListFn>(dlsym(module, "WSQL_KDH_ListServices"));
  if (gGateway.start == nullptr || gGateway.stop == nullptr || gGateway.list == nullptr) {
    fprintf(stderr, "%s: %s is not the gateway module (kshstart, kshstop missing)\n", kProgram,
            gSettings.module.c_str());
    return 1;
  }

  memset(&gGateway.anchor, 0, sizeof gGateway.anchor);
  gGateway.anchor.parmCount = 1;
  snprintf(gGateway.anchor.parm, sizeof gGateway.anchor.parm, "START");

  // The signals are taken by sigwait on this thread only; every thread started from here on
  // (the module's too) inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // a closed terminal, or a service manager's hang-up: a stop too
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  gGateway.mainThread = pthread_self();

  pthread_t starter;
  if (pthread_create(&starter, nullptr, startThread, nullptr) != 0) {
    fprintf(stderr, "%s: cannot start the gateway thread\n", kProgram);
    return 1;
  }
  if (!announce() && !gGateway.ended.load()) {
    fprintf(stderr, "%s: the gateway did not come up within %lld seconds\n", kProgram,
            static_cast<long long>(kStartWait.count()));
  }

  int signal = 0;
  while (!gGateway.ended.load()) {
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) break;
  }
  if (gGateway.ended.load() && signal != SIGINT && signal != SIGTERM && signal != SIGHUP) {
    pthread_join(starter, nullptr);
    if (portInUse()) {
      fprintf(stderr,
              "%s: the gateway ended without a stop request: port %s on %s is in use (stop what "
              "listens there, or set KDH_PORT)\n",
              kProgram, Base_GetEnv("KDH_PORT", "8620"), gSettings.bind.c_str());
    } else {
      fprintf(stderr,
              "%s: the gateway ended without a stop request (the trace with "
              "ORVANE_TRACE=error,state names what it could not use, such as a wrong KDH_TLS_CERT)\n",
              kProgram);
    }
    return 1;
  }

  printf("%s: stopping the gateway\n", kProgram);
  fflush(stdout);
  // The stop waits for the running requests (streamed answers end at their next row); one
  // that a client keeps from ending (it takes no more bytes) is cut after KSH_STOP_SECONDS.
  std::thread stopper([] { gGateway.stop(&gGateway.anchor); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(gSettings.stopSeconds);
  while (!gGateway.ended.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gGateway.ended.load()) {
    fprintf(stderr,
            "%s: requests still ran %ld seconds after the stop (KSH_STOP_SECONDS): they are cut, "
            "the hub's committed changes are kept\n",
            kProgram, gSettings.stopSeconds);
    fflush(stderr);
    _exit(1);
  }
  stopper.join();
  pthread_join(starter, nullptr);
  printf("%s: stopped\n", kProgram);
  return 0;
}
