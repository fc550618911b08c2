// kshexprt: WSQL_ExportRequest, the QX_Export request. It runs like a meta request and writes
// the collected output to a file of the file directory (the name may carry a date/time
// variable), or hands it to the history client for the warehouse through the record file
// "kshsnap" and its metafile "kshsnap.hdr" in the current directory.
#ifndef ORVANE_REQUESTS_KSHEXPRT_H
#define ORVANE_REQUESTS_KSHEXPRT_H

#include <stdint.h>
#include <time.h>

#include <string>

#include "core/kshutil.h"
#include "requests/kshmtrq.h"

class WSQL_File;

// Longest full export file name (file directory, "/" and the expanded name): what the file
// wrapper's path holds.
constexpr unsigned WSQL_EXPORT_NAME_MAX = 259;

// The warehouse record: USERID (16), WRITETIME (16), XMLDATA (32000).
constexpr unsigned WSQL_SNAPSHOT_RECORD_SIZE = 32032;
constexpr unsigned WSQL_SNAPSHOT_DATA_SIZE = 32000;

class WSQL_ExportRequest : public WSQL_MetaRequest {
 public:
  WSQL_ExportRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document);
  // Closes and deletes the export file object.
  ~WSQL_ExportRequest() override;

  // Writes the metafile "kshsnap.hdr" in the current directory: 0, or 8 (error trace). Called
  // once by the server start; a warehouse export writes it again when it is missing.
  static int initOnce();

  // A "warehouse" element selects the warehouse export; otherwise a non-empty "filename"
  // names the file. 0; a malformed date/time variable records the client error "Invalid
  // export filename date/time stamp variable." (the name as detail) and gives its status.
  int parseXML() override;
  // The prefix, then the export file opened for writing. Export names are relative to the
  // file directory and must name a .xml, .txt, .csv or .dat file there: absolute names, "."
  // and ".." steps, names beginning with "." and the hub list file (with its rewrite names)
  // are refused with a client error and 6; so is a full name over WSQL_EXPORT_NAME_MAX
  // characters. A file that cannot be created (a symbolic link, a folder that leads out of
  // the file directory) gives "Unable to open file." and 5. An expanded name of one
  // character writes nothing.
  int setupOutput() override;
  // File: the collected output written (8 and "Error writing to file." on failure).
  // Warehouse: the record written and exported; a refusal of the history client records
  // "Error attempting to export to Data Warehouse." and still gives 0; 8 when the record file
  // cannot be written; 7 no memory. Neither file nor warehouse: 6.
  int processResults() override;

  int constructFilename();
  int exportFile();
  int exportTable();
  static int writeHistoryMetafile();
  int writeHistoryData();

  // The 16 digits of WRITETIME for `when` ("%03d%02d%02d%02d%02d%02d%03d": years since 1900,
  // month 1 to 12, day, hour, minute, second, 0) and a NUL; out holds 17 bytes.
  static void formatWriteTime(const struct tm* when, char* out);

 private:
  char* filename;            // the "filename" value (into the document), then fullName
  uint32_t filenameLength;
  char* fullName;            // owned (malloc), WSQL_EXPORT_NAME_MAX + 1 bytes
  std::string shownName;     // the file's name in the file directory, as the answer names it
  WSQL_File* outputFile;     // owned
  uint8_t warehouse;         // 1 with a "warehouse" element
  dateTimeVariableParms dateTime;
};

#endif
