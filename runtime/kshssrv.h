// kshssrv: start and stop of the gateway, and the hub list file. kshstart runs the main
// routine on the host's thread (facilities, hub list, one service thread per hub, then the
// joins); kshstop ends it within 120 seconds. The hub list file (KSH_HUB_FILE in the file
// directory) is read at start and rewritten line by line when hubs are added or removed.
#ifndef ORVANE_RUNTIME_KSHSSRV_H
#define ORVANE_RUNTIME_KSHSSRV_H

#include <stdio.h>

#include "core/kshlst.h"
#include "gateway/kshgact.h"
#include "hub/kshanchor.h"


// --- Entries of the hosting data server (plain, unmangled names) ---

// Runs the main routine and returns only after it has finished; always 0. With parmCount 0 or
// the parameter "test" (any case) the routine runs as it is; with "START" (any case) the
// host's local server is asked for first (Host_GetLocalServer; nothing starts when it fails),
// the anchor is marked hosted, VALIDATE read (Host_ConfigEquals) and the stop signal
// initialised. Any other parameter is traced and nothing starts.
extern "C" int kshstart(WSQL_Anchor* anchor);

// Stops the request engine and deletes every hub's HTTP service; for a hosted start it then
// waits up to 120 seconds for the main routine to end and destroys the stop signal. Always 0.
// Call it on another thread than kshstart's, with the same block. A stop that comes while
// kshstart is still starting the gateway ends it as soon as its services exist.
extern "C" int kshstop(WSQL_Anchor* anchor);

// Starts the main routine without an anchor on a new thread and returns at once.
extern "C" void startServerThread();

// --- Host operations (the hosting program defines and exports them; the module carries
// defaults that refuse, for programs that are no server host) ---

// Fills *localServer (and the host's word) for the gateway. 0 when both were filled.
extern "C" int Host_GetLocalServer(void* hostWord, LocalServerInfo** localServer, int options);
// 0 when the host's configuration value `name` equals `text`.
extern "C" int Host_ConfigEquals(const char* name, const char* text);

// --- The main routine and its parts ---

int startServer(void* anchor);  // the main routine; 0
int stopServer(void* anchor);   // the body of kshstop; 0

// The hubs of the hub list file, then the local hub (hosted start, when the file does not list
// it) or the fallback hub (an anchor that is not hosted, when the file gave none). A new list
// without lock or destructor, or null when no hub could be configured.
LinkedList* WSQL_build_hub_list(void* anchor);

// The hubs of an open hub list file: the first HUB element and its siblings named HUB, in
// order, up to the first one without a non-empty Alias or TAV_Name. Null for a file that is
// not well-formed XML, has no HUB or whose first HUB is incomplete. The alias "soap" (any
// case) makes the service name "soap" and sets ANCHOR_LOCAL_LISTED (anchor may be null).
LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* file);

// Opens directory "/" name (directory null: the file directory) for reading (mode "read") or
// writing (anything else; truncates). The stream, or null (traced; a missing hub list file of
// a hosted start only at detail level).
FILE* WSQL_open_file(const char* name, const char* directory, const char* mode);

// Adds a hub at run time: starts its service thread, appends it to gHubList and inserts its
// HUB block before the closing ENTERPRISE tag of the hub list file (values XML-escaped). With a
// port the TAV name becomes tavName[port]. Returns 0; the thread library's error (nothing
// changed); WSQL_HUB_BAD_VALUE for an empty TAV name or alias or a value holding a line break
// (nothing changed); the rename error of WSQL_Backup_and_Save. When the file cannot be read or
// its new copy written, the file stays as it was and the result is 0.
int WSQL_Add_New_Hub(const char* tavName, const char* serviceName, const char* alias,
                     const char* port);

// Removes the HUB blocks numbered in `list` ("#2#3": ascending, counted from 1 in file order)
// from the hub list file; running hubs keep running. 0, -1 when either file cannot be opened,
// or the rename error.
int WSQL_Remove_Hubs(const char* list);

// In the file directory: deletes backup, renames file to backup, then newFile to file.
// 0, or the failing rename's result (after a failed first rename newFile stays beside file).
int WSQL_Backup_and_Save(const char* file, const char* backup, const char* newFile);

#endif
