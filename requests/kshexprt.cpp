// kshexprt: the export request. File exports stay inside the file directory and never replace
// a page, a style sheet, a script or the hub list: only data files (.xml, .txt, .csv, .dat)
// are written. Warehouse exports write the one record file and hand it to History_Export under
// one lock, so that concurrent exports never export each other's record.
#include "requests/kshexprt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "hub/kshanchor.h"
#include "hub/kshexidx.h"
#include "hub/kshfile.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/history/history.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "requests/kshexreq.h"

// Writes the collected output of a request either to a named data file or, as one fixed-size
// record, to the history export. parseXML picks the way; for a file, setupOutput then expands and
// checks the name and opens the file, and processResults writes and closes it. For the warehouse,
// processResults leads to exportTable, which writes the record and passes it on under
// snapshotLock. filename first points into the request document and, after constructFilename
// succeeds, at fullName.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshexprt");

namespace {

const char kRecordFile[] = "kshsnap";
const char kMetaFile[] = "kshsnap.hdr";
// The numbers are offset and length of each column and must agree with writeHistoryData, which
// fills the user id at 0, the time at 16 and the data at 32.
const char kMetaText[] =
    "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";
static_assert(sizeof kMetaText - 1 == 80, "the metafile is 80 bytes");

// Held while the record file is written and exported (one record file for every request).
std::mutex snapshotLock;

// The hub list file's name (KSH_HUB_FILE), which an export may never replace.
const char* hubFileName() { return Base_GetEnv("KSH_HUB_FILE", "kshxhubs.xml"); }

const char* const kDataExtensions[] = {"xml", "txt", "csv", "dat", nullptr};

// Why an expanded export name is refused, or null when it may be written.
const char* refusal(const char* name) {
  if (name[0] == '/') return "Export filename refused: absolute names are not allowed.";
  const char* step = name;
  const char* last = name;
  // Walks the name part by part. An empty part, from "a//b.csv" or a trailing slash, is refused,
  // and so is a part starting with a dot, which covers "..", "." and hidden names.
  for (;;) {
    const char* end = strchr(step, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - step) : strlen(step);
    if (n == 0 || step[0] == '.') {
      return "Export filename refused: the name must lead into the file directory.";
    }
    last = step;
    if (end == nullptr) break;
    step = end + 1;
  }
  // The dot is looked for in the last part only, so "a.csv/b" has no extension and is refused.
  const char* dot = strrchr(last, '.');
  bool data = false;
  for (const char* const* e = kDataExtensions; dot != nullptr && *e != nullptr; ++e) {
    if (WSQL_CaseCompare(dot + 1, *e) == 0) data = true;
  }
  if (!data) return "Export filename refused: only .xml, .txt, .csv or .dat files are written.";
  const char* hubFile = hubFileName();
  // The default name stays protected even when KSH_HUB_FILE names another file, and both are also
  // protected with a leading underscore.
  for (const char* listed : {hubFile, "kshxhubs.xml"}) {
    std::string rewrite = std::string("_") + listed;
    if (WSQL_CaseCompare(name, listed) == 0 || WSQL_CaseCompare(name, rewrite.c_str()) == 0) {
      return "Export filename refused: the hub list file cannot be replaced.";
    }
  }
  return nullptr;
}

// Creates or replaces `name` in the current directory with `length` bytes. 0, or 8 with the
// error traces.
int writeWhole(const char* name, const void* data, size_t length) {
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so the link's target
  // is not overwritten.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to open \"%s\" - %d\\\"%s\"", name, e,
                 strerror(e));
    return KSH_FAULT;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    // An interrupted write is repeated from the same place; a partial one moves p on and the loop
    // writes the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Saved before close, which may change errno, so the trace names the write error.
  int e = errno;
  if (close(fd) != 0 && left == 0) {
    // A failed close after a full write can mean lost data; a nonzero left sends it down the same
    // error path.
    left = 1;
    e = errno;
  }
  if (left != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error writing \"%s\" - %d\\\"%s\"", name, e,
                 strerror(e));
    return KSH_FAULT;
  }
  return KSH_OK;
}

}  // namespace

WSQL_ExportRequest::WSQL_ExportRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document)
    : WSQL_MetaRequest(hub, exchange, document),
      filename(nullptr),
      filenameLength(0),
      fullName(nullptr),
      outputFile(nullptr),
      warehouse(0),
      dateTime() {
  // -1 marks a name without a date/time variable; parseXML sets it again when it finds none.
  dateTime.start = -1;
}

namespace {

// Drops an export file that was not written whole (the request failed before or while writing
// it): its temporary file goes, and the file of its name stays as it was, an earlier export's
// whole file or none.
void removeUnfinished(WSQL_File** file) {
  if (*file == nullptr) return;
  (*file)->close();
  delete *file;
  *file = nullptr;
}

}  // namespace

WSQL_ExportRequest::~WSQL_ExportRequest() {
  removeUnfinished(&outputFile);  // still here: the export never completed
  free(fullName);
}

int WSQL_ExportRequest::initOnce() { return writeHistoryMetafile(); }

int WSQL_ExportRequest::writeHistoryMetafile() {
  return writeWhole(kMetaFile, kMetaText, sizeof kMetaText - 1);
}

// out needs 17 bytes, the last for the NUL. The year counts from 1900 and the final three digits
// are 000: 5 March 2024, 14:07:09 gives "1240305140709000".
void WSQL_ExportRequest::formatWriteTime(const struct tm* when, char* out) {
  // Each field is bounded to its digits, so the text is always 16 characters.
  auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
  snprintf(out, 17, "%03u%02u%02u%02u%02u%02u%03u", static_cast<unsigned>(when->tm_year) % 1000u,
           two(when->tm_mon + 1), two(when->tm_mday), two(when->tm_hour), two(when->tm_min),
           two(when->tm_sec), 0u);
}

int WSQL_ExportRequest::parseXML() {
  // warehouse wins: a filename in the same document is not read.
  if (document->testElement("warehouse") == 0) {
    warehouse = 1;
    return KSH_OK;
  }
  char* value = nullptr;
  unsigned int length = 0;
  // A missing filename passes here; processResults then returns KSH_BAD_INPUT, as neither way was
  // chosen.
  if (document->getElementValue("filename", &value, &length) != 0) return KSH_OK;
  filename = value;
  filenameLength = length;
  int rc = parseDateTimeVariable(filename, &dateTime);
  if (rc == KSH_NOT_FOUND) {
    dateTime.start = -1;
    return KSH_OK;
  }
  if (rc != 0) {
    server->setRequestError(true, "Invalid export filename date/time stamp variable.", filename, 0);
  }
  return rc;
}

int WSQL_ExportRequest::setupOutput() {
  int rc = WSQL_MetaRequest::setupOutput();
  if (rc != 0 || filename == nullptr) return rc;
  rc = constructFilename();
  if (rc != 0) return rc;
  // Written beside the file and renamed over it at the end: a failure or a crash on the way
  // leaves the file of an earlier export whole.
  outputFile = new (std::nothrow) WSQL_File(fullName, WSQL_FILE_REPLACE);
  if (outputFile == nullptr) {
    server->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  if (strlen(fullName) <= 1) return KSH_OK;
  rc = outputFile->open(server);
  if (rc != 0) {
    delete outputFile;  // nothing was created: nothing to remove either
    outputFile = nullptr;
  } else {
    WSQL_ExportRecorded(shownName.c_str(), 0);  // an export's file from its creation on
  }
  return rc;
}

int WSQL_ExportRequest::constructFilename() {
  fullName = static_cast<char*>(calloc(WSQL_EXPORT_NAME_MAX + 1, 1));
  if (fullName == nullptr) return KSH_NO_ROOM;
  std::unique_ptr<char[]> expanded(new (std::nothrow) char[strlen(filename) + 1]);
  if (expanded == nullptr) return KSH_NO_ROOM;
  insertDateTimeValue(filename, expanded.get(), &dateTime);
  if (strlen(expanded.get()) < 2) {
    // Nothing is written for such a name.
    Trace_Printf(&traceAnchor, TRACE_STATE, "QX_Export filename \"%s\"", expanded.get());
    strcpy(fullName, expanded.get());
    filename = fullName;
    return KSH_OK;
  }
  if (const char* why = refusal(expanded.get())) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Export to \"%s\" refused", expanded.get());
    server->setRequestError(true, why, expanded.get(), 0);
    return KSH_BAD_INPUT;
  }
  const char* dir = WSQL_GetFileDirectory();
  std::string path = dir != nullptr ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  path += expanded.get();
  if (dir == nullptr || path.size() > WSQL_EXPORT_NAME_MAX) {
    server->setRequestError(true,
                            dir == nullptr ? "Unable to open file."
                                           : "Export filename is too long.",
                            expanded.get(), 0);
    return dir == nullptr ? KSH_NOT_FOUND : KSH_BAD_INPUT;
  }
  // Nothing is opened (and so truncated) before the target passes: the gateway's own files
  // are never replaced by an export.
  if (const char* why = WSQL_ExportNameRefusal(expanded.get())) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Export to \"%s\" refused: %s", expanded.get(), why);
    server->setRequestError(true, why, expanded.get(), 0);
    return KSH_BAD_INPUT;
  }
  memcpy(fullName, path.c_str(), path.size() + 1);
  filename = fullName;
  shownName = expanded.get();
  Trace_Printf(&traceAnchor, TRACE_STATE, "QX_Export filename \"%s\"", fullName);
  return KSH_OK;
}

int WSQL_ExportRequest::processResults() {
  if (server->isRequestErrorSet()) {
    // A sub-request failed and the client gets that fault: nothing is exported, neither a file
    // nor a warehouse row holding part of the rows. The file of its name stays as it was.
    removeUnfinished(&outputFile);
    return KSH_OK;
  }
  if (filename != nullptr) return strlen(filename) < 2 ? KSH_OK : exportFile();
  if (warehouse) return exportTable();
  return KSH_BAD_INPUT;
}

int WSQL_ExportRequest::exportFile() {
  if (outputFile == nullptr) return KSH_OK;
  if (const char* why = WSQL_ExportRefusal(shownName.c_str(), outputLength)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Export to \"%s\" refused: %s", shownName.c_str(),
                 why);
    server->setRequestError(true, why, shownName.c_str(), 0);
    removeUnfinished(&outputFile);
    return KSH_BAD_INPUT;
  }
  int rc = outputFile->write(outputText != nullptr ? outputText : "", outputLength, server);
  if (rc == 0) rc = outputFile->commit(server);
  if (rc != 0) {
    removeUnfinished(&outputFile);  // cut short: the file is as it was
    return rc;
  }
  delete outputFile;  // written whole: in the name's place
  outputFile = nullptr;
  WSQL_ExportRecorded(shownName.c_str(), outputLength);
  // The client's answer names the file written (its date/time variables filled in), after the
  // rows; a stored export's output goes into an answer of another request, unchanged.
  if (WSQL_ExecuteDepth() != 0) return rc;
  server->append("<EXPORTED file=\"");
  server->appendText(shownName.c_str());
  server->append("\"/>\n");
  return rc;
}

int WSQL_ExportRequest::exportTable() {
  // The node name and TAV names of the local server; without a hosted start, the hub's own.
  char node[sizeof(LocalServerInfo::aliasName) + 1] = "";
  std::string tavs;
  const LocalServerInfo* local = gAnchor != nullptr ? gAnchor->localServer : nullptr;
  int count = WSQL_LocalTavNameCount(local);
  if (local != nullptr && count > 0) {
    WSQL_CopyLocalAlias(local, node, sizeof node);
    for (int i = 0; i < count; ++i) {
      char name[sizeof(LocalServerTavName::name) + 1];
      if (WSQL_CopyLocalTavName(local, i, name, sizeof name) != 0) continue;
      tavs.append(name);
      // Builds a list of NUL-terminated names closed by one more NUL: names A and B become A, NUL,
      // B, NUL, NUL. The appends must keep these NULs, hence push_back.
      tavs.push_back('\0');
    }
  } else if (hub != nullptr) {
    if (hub->getNodeID() != nullptr) snprintf(node, sizeof node, "%s", hub->getNodeID());
    tavs.append(hub->getTAVName());
    tavs.push_back('\0');
  }
  tavs.push_back('\0');

  // Held until History_Export returns, since that call gets the record by file name and another
  // request would overwrite it.
  std::lock_guard<std::mutex> guard(snapshotLock);
  // Replaces a metafile that has gone missing since initOnce wrote it.
  if (access(kMetaFile, F_OK) != 0) {
    int rc = writeHistoryMetafile();
    if (rc != 0) return rc;
  }
  int rc = writeHistoryData();
  if (rc != 0) return rc;
  int result = History_Export(HISTORY_EXPORT_APPEND, kRecordFile, 0, 0, 0, 0, 0, 0,
                              node[0] != '\0' ? node : nullptr, 0, 0, 0, tavs.data(), 0, 0);
  if (result != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "History_Export failed: %d", result);
    server->setRequestError(false, "Error attempting to export to Data Warehouse.", nullptr, 0);
  }
  return KSH_OK;
}

int WSQL_ExportRequest::writeHistoryData() {
  std::unique_ptr<char[]> record(new (std::nothrow) char[WSQL_SNAPSHOT_RECORD_SIZE]);
  if (record == nullptr) return KSH_NO_ROOM;
  char* r = record.get();
  // Blanks fill whatever the fields leave, so short data still makes a full-size record.
  memset(r, ' ', WSQL_SNAPSHOT_RECORD_SIZE);
  memcpy(r, subDescriptor.userid, WSQL_ID_FIELD_LENGTH);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Must come before the data is copied, or its NUL would wipe the first data byte.
  formatWriteTime(&local, r + 16);  // its NUL lands on the first byte of XMLDATA
  // Longer output is cut to the column. When there is none, outputText may be null and is not
  // touched.
  size_t n = outputLength < WSQL_SNAPSHOT_DATA_SIZE ? outputLength : WSQL_SNAPSHOT_DATA_SIZE;
  if (n > 0) memcpy(r + 32, outputText, n);
  return writeWhole(kRecordFile, r, WSQL_SNAPSHOT_RECORD_SIZE);
}
