// Tests that a process holds one copy of the platform layers: what the program sets up
// through them (the trace configuration, an SQL path handle) is what the module's code sees.
// With a copy linked into each side, the module would trace by its own settings and refuse
// the program's handles as foreign.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"
#include "platform/trace/trace.h"
#include "runtime/kshanchor.h"

namespace {

std::string tempName(const char* stem) {
  std::string name = std::string("/tmp/") + stem + "_XXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd >= 0) close(fd);
  return name;
}

TEST(OnePlatform, PlatformEntriesLiveInTheSharedLibrary) {
  for (void* entry : {reinterpret_cast<void*>(&Trace_Printf),
                      reinterpret_cast<void*>(&Sql_CreatePath)}) {
    Dl_info info{};
    ASSERT_NE(dladdr(entry, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("liborvane_platform.so"), std::string::npos)
        << info.dli_fname;
  }
}

TEST(OnePlatform, TheModuleTracesByTheProgramsSettings) {
  std::string file = tempName("oneplatform_trace");
  ASSERT_EQ(Trace_SetFile(file.c_str()), 0);
  ASSERT_EQ(Trace_Configure("kshanchor=state"), 0);
  setenv("KSH_DIRECTORY", "/srv/one-platform", 1);
  EXPECT_EQ(WSQL_InitFileDirectory(), 0);  // module code: traces the directory it set
  unsetenv("KSH_DIRECTORY");
  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(file.c_str());
  EXPECT_NE(text.find("File directory: /srv/one-platform"), std::string::npos) << text;
}

TEST(OnePlatform, APathMadeByTheProgramIsClosedByTheModule) {
  std::string db = tempName("oneplatform_hub");
  unlink(db.c_str());
  std::string error;
  ASSERT_EQ(HubAdmin_Create(db.c_str(), "CREATE TABLE \"Z9SRV.TSITDESC\" (SITNAME CHAR(32));",
                            nullptr, false, &error),
            0)
      << error;
  setenv("ORVANE_LOCAL_HUB", db.c_str(), 1);
  SqlHandle path{};
  ASSERT_EQ(Sql_CreatePath("QX/DS:{SERVER=SRVR01 USER=KSH}", Sql_DefaultLogon(), &path), 0)
      << Sql_GetLastError();
  ASSERT_TRUE(Sql_HandleValid(path));

  {
    // The hub drops its global path on a communication failure: the module's code closes the
    // program's handle through the one handle table.
    WSQL_Hub hub("TAV", "svc", "a", nullptr);
    *hub.getGlobalPathHdl() = path;
    hub.setGlobalState(1);
    EXPECT_EQ(hub.setGlobalPathStatus(150), 0);
    EXPECT_EQ(hub.getGlobalState(), 0);
  }
  EXPECT_FALSE(Sql_HandleValid(path));
  if (Sql_HandleValid(path)) Sql_DestroyPath(path);
  unsetenv("ORVANE_LOCAL_HUB");
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

}  // namespace
