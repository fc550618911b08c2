// programs: the --version text and the usage error of the programs. The tree's version comes
// from the build (ORVANE_TREE_VERSION, set by CMake when it configures).
#include "platform/base/programs.h"

#include <string.h>

#ifndef ORVANE_TREE_VERSION
#define ORVANE_TREE_VERSION "unknown"
#endif

namespace {
// The hub version the schema writes into HUB_PROPERTIES and the embedded hub reports.
const char kHubSchemaVersion[] = "04.20.01";
}  // namespace

const char* Base_TreeVersion() { return ORVANE_TREE_VERSION; }

const char* Base_HubSchemaVersion() { return kHubSchemaVersion; }

void Base_PrintVersion(const char* program) {
  printf("%s %s\nhub schema %s\n", program, Base_TreeVersion(), Base_HubSchemaVersion());
}

bool Base_IsVersionOption(const char* arg) {
  return arg != nullptr && (strcmp(arg, "--version") == 0 || strcmp(arg, "-V") == 0);
}

bool Base_IsHelpOption(const char* arg) {
  return arg != nullptr && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0);
}

int Base_UsageError(const char* program, const char* message, int status, const char* help) {
  fprintf(stderr, "%s: %s\n", program, message != nullptr ? message : "bad arguments");
  if (help != nullptr) {
    fprintf(stderr, "Try '%s'.\n", help);
  } else {
    fprintf(stderr, "Try '%s --help'.\n", program);
  }
  return status;
}
