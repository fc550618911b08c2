// programs: what every program of this tree says alike on its command line: the --version
// text (the tree's version and the hub schema's) and the two-line usage error.
#ifndef ORVANE_PLATFORM_BASE_PROGRAMS_H
#define ORVANE_PLATFORM_BASE_PROGRAMS_H

#include <stdio.h>

// The version of this source tree: the project's version and the commit it was built from
// (as of the build's configuration), for example "1.0.0 (commit 56fdc8f)".
const char* Base_TreeVersion();

// The version of the hub schema this tree creates and reads (data/hub/schema.sql; the hub's
// VERSION property), for example "04.20.01".
const char* Base_HubSchemaVersion();

// Prints "PROGRAM VERSION" and the hub schema's version, one line each, to stdout.
void Base_PrintVersion(const char* program);

// True for "--version" (and "-V"), "--help" (and "-h").
bool Base_IsVersionOption(const char* arg);
bool Base_IsHelpOption(const char* arg);

// Prints "PROGRAM: MESSAGE" and "Try 'PROGRAM --help'." to stderr (`help` replaces
// "PROGRAM --help" when not null, e.g. "orvane-hub init --help") and returns `status`.
int Base_UsageError(const char* program, const char* message, int status,
                    const char* help = nullptr);

#endif
