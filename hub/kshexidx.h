// kshexidx: the files of the file directory that exports wrote. An export may create a file
// or replace one an export wrote before, never a file of the gateway's own (a page, a script,
// the console's method list, a stored request, a prefix file, a style sheet, the WSDL) unless
// KSH_EXPORT_OVERWRITE names it; exported files are bounded one by one (KSH_EXPORT_MAX_MB)
// and together (KSH_EXPORT_MAX_TOTAL_MB). The file server serves exported files so that
// their data can never run script in the gateway's origin. The list lives in the file
// directory as ".exported" (a name the file server never serves), one "NAME<TAB>BYTES" line
// per file.
#ifndef ORVANE_HUB_KSHEXIDX_H
#define ORVANE_HUB_KSHEXIDX_H

#include <stdint.h>

// Whether an export may write `name` (relative to the file directory, as the export names
// it) at all: checked before the file is opened. Null when it may; else a static text saying
// why not (for a client fault). Safe from any thread.
const char* WSQL_ExportNameRefusal(const char* name);

// Whether `bytes` bytes more for `name` stay within the bounds (one file, and all exported
// files together, counting `name` once). Null when they do, else the reason.
const char* WSQL_ExportRefusal(const char* name, uint64_t bytes);

// Records that an export wrote `name` with `bytes` bytes (replacing an earlier record of it).
// 0, or 8 when the list cannot be written (traced; the file stays). Safe from any thread.
int WSQL_ExportRecorded(const char* name, uint64_t bytes);

// Whether `name` (relative to the file directory) is a file an export wrote.
bool WSQL_IsExportedFile(const char* name);

#endif
