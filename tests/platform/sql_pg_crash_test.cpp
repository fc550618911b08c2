// A hub on PostgreSQL whose server crashes under writers: the test's own private server
// (scripts/pg-instance, which runs it with synchronous_commit off) is killed with SIGKILL, every
// process of it at once, while eight paths insert rows; after the server's restart every insert
// that was answered as done is in the hub.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sql_fixture.h"

namespace {

// Runs scripts/pg-instance ACTION DIR; the output's first line (the URI of a start) or "".
std::string PgInstance(const std::string& action, const std::string& dir, int* rc) {
  std::string command = std::string(ORVANE_SOURCE_DIR) + "/scripts/pg-instance " + action + " '" + dir + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buffer[512];
  while (out && fgets(buffer, sizeof buffer, out)) text += buffer;
  *rc = out ? pclose(out) : -1;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The server's postmaster and every process it started, as process ids.
std::vector<pid_t> ServerProcesses(const std::string& data) {
  std::vector<pid_t> pids;
  std::ifstream pidFile(data + "/postmaster.pid");
  long postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return pids;
  pids.push_back(static_cast<pid_t>(postmaster));
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = readdir(proc)) {
    long pid = atol(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, 5, "PPid:") == 0) {
        if (atol(line.c_str() + 5) == postmaster) pids.push_back(static_cast<pid_t>(pid));
        break;
      }
  }
  closedir(proc);
  return pids;
}

// True once the process is gone or only a zombie (a daemon's parent may never reap it).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class SqlPgCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-pgcrash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    int rc = 0;
    base_ = PgInstance("start", dir_, &rc);
    ASSERT_EQ(rc, 0) << base_;
    ASSERT_EQ(base_.compare(0, 13, "postgresql://"), 0) << base_;
  }
  void TearDown() override {
    int rc = 0;
    std::string out = PgInstance("stop", dir_, &rc);
    EXPECT_EQ(rc, 0) << out;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  std::string dir_, base_;
};

TEST_F(SqlPgCrashTest, EveryWriteAnsweredAsDoneSurvivesAKilledServer) {
  const std::string hub = base_ + "&options=-csearch_path%3Dcrash";
  std::string error;
  ASSERT_EQ(HubAdmin_Create(hub.c_str(), kSqlTestSchema, kSqlTestData, false, &error), 0) << error;
  const std::string server = "NCS:{SOCKET=" + hub + "} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";

  const int kWriters = 8;
  std::atomic<long> total{0};
  std::vector<std::vector<std::string>> done(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      SqlHandle path{};
      if (Sql_CreatePath(server.c_str(), nullptr, &path) != 0) return;
      for (long i = 0;; i++) {
        std::string key = "k" + std::to_string(w) + "_" + std::to_string(i);
        if (SqlRun(path, "INSERT INTO OLNX.CPUUSE (ORIGINNODE, CPU, BUSYPCT) VALUES (?, 1, 2)", nullptr, {key}) != 0)
          break;  // the server is gone (or going): what was answered before counts
        done[w].push_back(key);
        total++;
      }
      Sql_DestroyPath(path);
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (total.load() < 2000 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Every process of the server at once, as a power failure would end them.
  std::vector<pid_t> pids = ServerProcesses(dir_ + "/data");
  ASSERT_GT(pids.size(), 1u);
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids)
    for (int i = 0; i < 500 && !Ended(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The crashed server's lock files name a process that may linger as a zombie: gone, as after
  // a power failure, so that the restart recovers the cluster instead of refusing it.
  unlink((dir_ + "/data/postmaster.pid").c_str());
  unlink((dir_ + "/socket/.s.PGSQL.5432.lock").c_str());
  for (std::thread& t : writers) t.join();
  ASSERT_GT(total.load(), 500);

  int rc = 0;
  std::string restarted = PgInstance("start", dir_, &rc);
  ASSERT_EQ(rc, 0) << restarted;
  SqlHandle path{};
  ASSERT_EQ(Sql_CreatePath(server.c_str(), nullptr, &path), 0) << Sql_GetLastError();
  SqlRows rows;
  ASSERT_EQ(SqlRun(path, "SELECT ORIGINNODE FROM OLNX.CPUUSE", &rows), 0) << Sql_GetLastError();
  Sql_DestroyPath(path);
  std::set<std::string> kept;
  for (const auto& row : rows) kept.insert(row.at(0));
  long lost = 0;
  std::string some;
  for (const auto& keys : done)
    for (const std::string& key : keys)
      if (!kept.count(key)) {
        lost++;
        if (some.size() < 200) some += key + " ";
      }
  EXPECT_EQ(lost, 0) << "of " << total.load() << " writes answered as done, lost: " << some;
}

}  // namespace
