// Tests that a host process holds one copy of the platform layers. Like orvane-cli, this
// program links the platform library and loads the module with dlopen; what it sets up through
// the platform (a trace configuration, an alias, an SQL path) must be what the module sees.
// With a copy of the layers inside each side, the module would keep its own trace settings,
// resolve no alias of the program's and refuse the program's handles as foreign.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/alias/alias.h"
#include "platform/base/base.h"
#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"
#include "platform/trace/trace.h"

namespace {

std::string tempName(const char* stem) {
  std::string name = std::string("/tmp/") + stem + "_XXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd >= 0) close(fd);
  return name;
}

class OnePlatform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = dlopen(ORVANE_BINARY_DIR "/liblistsit.so", RTLD_NOW | RTLD_LOCAL);
  }
  void SetUp() override { ASSERT_NE(module_, nullptr) << dlerror(); }

  // An entry as the module's code reaches it (C++ names in their Itanium-ABI form).
  template <typename F>
  static F entry(const char* name) {
    return reinterpret_cast<F>(dlsym(module_, name));
  }

  static void* module_;
};
void* OnePlatform::module_ = nullptr;

TEST_F(OnePlatform, TheModuleReachesTheProgramsPlatformEntries) {
  struct Case {
    const char* name;
    void* programs;
  } cases[] = {
      {"_Z12Trace_PrintfP12Trace_AnchorjPKcz", reinterpret_cast<void*>(&Trace_Printf)},
      {"_Z15Trace_ConfigurePKc", reinterpret_cast<void*>(&Trace_Configure)},
      {"_Z14Sql_CreatePathPKcPK9Sql_LogonP9SqlHandle", reinterpret_cast<void*>(&Sql_CreatePath)},
      {"_Z13Alias_ReservePvPj", reinterpret_cast<void*>(&Alias_Reserve)},
      {"_Z11Base_GetEnvPKcS0_", reinterpret_cast<void*>(&Base_GetEnv)},
  };
  for (const Case& c : cases) {
    void* modules = dlsym(module_, c.name);
    ASSERT_NE(modules, nullptr) << c.name;
    EXPECT_EQ(modules, c.programs) << c.name;
    Dl_info info{};
    ASSERT_NE(dladdr(c.programs, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("liborvane_platform.so"), std::string::npos)
        << c.name << " is defined in " << info.dli_fname;
  }
}

TEST_F(OnePlatform, AnAliasReservedByTheProgramResolvesInTheModule) {
  int object = 0;
  unsigned handle = 0;
  ASSERT_EQ(Alias_Reserve(&object, &handle), 0);
  auto convert = entry<void* (*)(unsigned)>("_Z13Alias_Convertj");
  ASSERT_NE(convert, nullptr);
  EXPECT_EQ(convert(handle), &object);
  Alias_Release(handle);
}

TEST_F(OnePlatform, TheModuleTracesByTheProgramsSettings) {
  auto initDirectory = entry<int (*)()>("_Z22WSQL_InitFileDirectoryv");
  ASSERT_NE(initDirectory, nullptr);
  std::string file = tempName("oneplatform_trace");
  ASSERT_EQ(Trace_SetFile(file.c_str()), 0);
  ASSERT_EQ(Trace_Configure("kshanchor=state"), 0);
  setenv("KSH_DIRECTORY", "/srv/one-platform", 1);
  EXPECT_EQ(initDirectory(), 0);  // module code: traces the directory it set
  unsetenv("KSH_DIRECTORY");
  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(file.c_str());
  EXPECT_NE(text.find("File directory: /srv/one-platform"), std::string::npos) << text;
}

TEST_F(OnePlatform, APathMadeByTheProgramIsClosedByTheModule) {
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
  auto destroyPath = entry<int (*)(SqlHandle)>("_Z15Sql_DestroyPath9SqlHandle");
  ASSERT_NE(destroyPath, nullptr);
  EXPECT_EQ(destroyPath(path), 0);
  EXPECT_FALSE(Sql_HandleValid(path));
  if (Sql_HandleValid(path)) Sql_DestroyPath(path);
  unsetenv("ORVANE_LOCAL_HUB");
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

}  // namespace
