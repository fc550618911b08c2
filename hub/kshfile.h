// kshfile: static files of the file directory (WSQL_FileServer: media types, Last-Modified,
// the not-found pages) and WSQL_File, the small file wrapper of the export request. Neither
// ever reaches a byte outside the file directory: the file server opens names beneath the
// file directory held open (WSQL_OpenBeneath), WSQL_File resolves them with realpath and
// compares them against the real file directory; symbolic links leading out are refused.
#ifndef ORVANE_HUB_KSHFILE_H
#define ORVANE_HUB_KSHFILE_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "platform/http/http.h"
#include "protocol/kshhttp.h"

class WSQL_Hub;

// How WSQL_OpenBeneath resolves a name.
enum WSQL_BeneathMode : int {
  WSQL_BENEATH_AUTO = 0,    // the kernel's resolution where it has one, else the walk
  WSQL_BENEATH_KERNEL = 1,  // openat2 with RESOLVE_BENEATH; fails with ENOSYS without it
  WSQL_BENEATH_WALK = 2     // one component at a time with openat(O_NOFOLLOW)
};

// Opens the file `name` names beneath the open folder `folder` for reading (O_RDONLY,
// close-on-exec; never blocking on a pipe or a device), whatever the process's working folder.
// Leading slashes are dropped: the name is always taken inside the folder. No step ever leaves
// the folder: a ".." above it, an absolute symbolic link, or a relative one that leads above
// it fails with EXDEV; a relative link that stays beneath is followed (at most 40 in all,
// else ELOOP); procfs magic links are never followed. Both ways resolve alike; the kernel's
// is immune to concurrent renames by construction, the walk by opening each step with
// O_NOFOLLOW from the descriptor of the step before and resolving links and ".." itself.
// The descriptor (any kind of file: the caller checks it is a regular one), or -1 with errno
// set. Safe from any thread.
int WSQL_OpenBeneath(int folder, const char* name, WSQL_BeneathMode mode = WSQL_BENEATH_AUTO);

// Error codes shown on the error pages of serveFile.
constexpr unsigned WSQL_FILE_ILLEGAL_NAME = 0x7C4C8016;
constexpr unsigned WSQL_FILE_NO_MEMORY = 0x5C4C8002;

class WSQL_FileServer {
 public:
  // Answers the exchange with the file its path names under the hub's service (the whole
  // path lower-cased; KSH_DEFAULTFILE, default "/kshhsoap.htm", when the path does not name
  // the service; "default.htm" for the service's own folder; "kshxhubs.xml" stands for the
  // hub list file KSH_HUB_FILE). A name beginning with "." or holding ".." gets the
  // "Illegal filename specified" page; a file that does not exist, is not a regular file, or
  // does not open beneath the file directory (WSQL_OpenBeneath) gets the not-found page
  // (HTML, or XML with the style sheet of the query item "xsl"), which shows the name
  // escaped. hub may be null (the default file is served). Always 0: the whole response is
  // written. The file directory is opened once for each value of its setting and held: a
  // folder put in its place under the same name is served once the setting changes (or the
  // process restarts).
  static int serveFile(WSQL_HttpServer* server, WSQL_Hub* hub);

  // Media code for a (lower-case) file name: by the text after its first "."; 2 without one,
  // 44 for an extension that is not in the table.
  static HttpMediaType determineMediaType(const char* name);

  // out (at least 18 bytes) = up to 8 characters of name before its first ".", upper-cased,
  // ".", up to 8 characters of qualifier (null: none), upper-cased.
  static void convertMVSFilename(const char* qualifier, const char* name, char* out);
};

// WSQL_FILE_REPLACE writes a temporary file beside the named one, which commit() flushes to
// the disk and renames over it: until then (a failure, a close without commit, a crash) the
// named file stays as it was, and a reader never sees part of the new one.
enum WSQL_File_Open_Mode : int { WSQL_FILE_READ = 1, WSQL_FILE_WRITE = 2, WSQL_FILE_REPLACE = 3 };

// Room of WSQL_File's path, terminator included.
constexpr size_t WSQL_FILE_PATH_SIZE = 260;

// One file of the file directory, read or written. A name without "/" is taken inside the
// file directory; a name with "/" is used as a path but must still lead into the file
// directory (its real folder must be the real file directory or below it), and a symbolic
// link is never followed at its last component. One thread at a time.
// Status results: 0; 5 not opened (refused, missing, path too long) or end of file; 6 bad
// mode; 7 no memory; 8 a read or write error. With an exchange given, failures to open, write
// or find memory are also recorded as its request error.
class WSQL_File {
 public:
  WSQL_File(const char* name, WSQL_File_Open_Mode mode);
  virtual ~WSQL_File();
  WSQL_File(const WSQL_File&) = delete;
  WSQL_File& operator=(const WSQL_File&) = delete;

  int open(WSQL_HttpServer* server);
  int write(const void* data, unsigned int length, WSQL_HttpServer* server);
  // Reads up to *length bytes; *length is not updated (the buffer is zero-filled first).
  int read(void* buffer, unsigned int* length, WSQL_HttpServer* server);
  // The rest of the file into a new response buffer (*out; the caller deletes it) and its
  // length into *length.
  int read(WSQL_ResponseBuffer** out, unsigned int* length, WSQL_HttpServer* server);
  // One line of at most size - 1 characters, NUL-terminated.
  int readRecord(void* buffer, unsigned int size, WSQL_HttpServer* server);
  // Closes the file; a WSQL_FILE_REPLACE file not committed is dropped (the named file stays).
  void close();
  // A WSQL_FILE_REPLACE file written whole takes the name's place (flushed, then renamed over
  // it, the folder flushed); other modes only close. 0, or 8 (recorded) with the named file as
  // it was.
  int commit(WSQL_HttpServer* server);
  // Size of the file at the path plus 1 (room for a NUL); 0 when it cannot be read.
  int getFileSize();
  // Builds the path once (empty when it would not fit or there is no file directory). 0.
  int buildPath();

  const char* getPath() const { return path; }
  uint32_t getBytesWritten() const { return bytesWritten; }

 private:
  WSQL_File_Open_Mode mode;
  uint32_t bytesWritten;         // since open
  char* fileName;                // owned copy of the name (malloc)
  char path[WSQL_FILE_PATH_SIZE];
  FILE* stream;                  // null until opened
  std::string target;             // WSQL_FILE_REPLACE: the real path the file takes at commit
  std::string temporary;          // WSQL_FILE_REPLACE: the file written until then, or ""

  void discardTemporary();
};

#endif
