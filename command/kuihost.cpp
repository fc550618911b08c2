// kuihost: default definitions of the host operations the listing command calls. They are
// weak, so the host program's own exported definitions take their place at run time; a
// program that loads or links the module without being a listing host gets these.
#include <string.h>

#include <new>

#include "command/kuilistsit.h"

// Without a host there is nobody to vouch for the user: refuse.
extern "C" __attribute__((weak)) int Cli_GetUserAuthorization(void) { return 0; }

// Without message resources the code itself is the text.
extern "C" __attribute__((weak)) char* Cli_DisplayMessage(const char* code, int, const char*,
                                                          const char* const*, int, int) {
  if (!code) return nullptr;
  size_t length = strlen(code);
  char* text = new (std::nothrow) char[length + 1];
  if (text) memcpy(text, code, length + 1);
  return text;
}

extern "C" __attribute__((weak)) int Cli_OutputResourceData(char***, int, int, char, const char*,
                                                            char***, int, int) {
  return 0;
}
