// kshatrp: the attribute-file parser. Reads every attribute file of the attribute directory
// (files whose names contain "atr" or "ATR") line by line and fills a catalog with tables,
// columns and enumeration pairs. Its operations are virtual so that a derived parser can
// replace the directory, the file access or the keyword handling.
#ifndef ORVANE_CATALOG_KSHATRP_H
#define ORVANE_CATALOG_KSHATRP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "catalog/kshcat.h"
#include "catalog/kshcol.h"
#include "core/kshlst.h"

// Bounds of the current item's fields, terminator excluded.
enum {
  WSQL_ATTR_APPL_MAX = 9,
  WSQL_ATTR_OBJECT_MAX = 79,
  WSQL_ATTR_NAME_MAX = 79,
  WSQL_ATTR_TABLE_MAX = 11,
  WSQL_ATTR_COLUMN_MAX = 11,
  WSQL_ATTR_LINE_MAX = 1023,   // longer lines are cut; the rest of such a line is skipped
  WSQL_ATTR_FILE_MAX = 263     // attribute file name recorded in the tables
};

// One parser serves one scan; it is not shared between threads. It owns its open file and
// its current item; the tables and columns it creates belong to the catalog.
//
// Names that do not fit: an object or attribute name is cut (error trace line). An
// application, table or column name that does not fit would address another hub table or
// column, so the item that uses it is dropped with an error trace line instead.
//
// Lengths ("slng"): a value below 0 or above INT_MAX is refused (error trace line) and the
// item keeps the length it had (4 unless given). The running offset of a file's lengths is
// 64 bits wide and saturates, so no file, however many or long its items, overflows it.
class WSQL_AttrParser {
 public:
  // Fills `catalog` when given (the caller keeps it); otherwise the process catalog,
  // created on first use.
  explicit WSQL_AttrParser(WSQL_Catalog* catalog = nullptr);
  WSQL_AttrParser(const WSQL_AttrParser&) = delete;
  WSQL_AttrParser& operator=(const WSQL_AttrParser&) = delete;
  virtual ~WSQL_AttrParser();

  // Reads every attribute file of `dir`, or of the default directory when dir is null (the
  // directories named by QX_ATTRLIB or ATTRLIB, else "."). Files are read in name order per
  // directory. Returns the last file's result (0 when there was none), or the listing's
  // status when the directory cannot be opened (6, 8).
  virtual int parseDir(const char* dir);
  // Reads one file of `dir` (the default directory when null). Returns 0, or 8 when it
  // cannot be opened or its path does not fit.
  virtual int parseFile(const char* dir, const char* name);
  // Opens `path` for reading. Returns 0, or 8 (the open file stays as it was).
  virtual int openFile(const char* path);
  // Reads the next line without its line feed. Returns 0, 5 at end of file, 2 when no file is
  // open, 6 for a bad buffer.
  virtual int getLine(char* buffer, size_t size);
  // Closes the open file. Returns 0, or 2 when no file is open.
  virtual int closeFile();
  // "QX_ATTRLIB" when that variable is set, else "ATTRLIB".
  virtual const char* getDefaultEnv();
  // The value of QX_ATTRLIB, else of ATTRLIB, else ".".
  virtual const char* getDefaultDir();
  // Writes "dir/name" into `buffer` (`size` bytes; the default directory when dir is null).
  // Returns the buffer, or null when the path does not fit (buffer then empty).
  virtual char* getFullName(char* buffer, size_t size, const char* dir, const char* name);
  // Dispatches one line to its keyword handler. Returns the handler's result (0).
  virtual int parse(char* line);
  // Completes the current item into the catalog. Returns 0; 5 when the item has no column or
  // attribute name (the item is then kept); 7 when its table could not be added; otherwise
  // AppendColumn's status. A dropped item returns 0.
  virtual int doPending();
  // Lines whose keyword is not known (comments). Returns 0.
  virtual int handleUnknownElement(char* line, char* value);
  virtual int doEntry(char* value);
  virtual int doAttribute(char* value);
  virtual int doColumn(char* value);
  virtual int doTable(char* value);
  virtual int doType(char* value);
  virtual int doLength(char* value);
  virtual int doApplication(char* value);
  virtual int doOpGroup(char* value);
  virtual int doVale(char* value);
  virtual int doVali(char* value);
  virtual int doScale(char* value);

  // Drops leading and trailing blanks and tabs, and trailing carriage returns and line feeds,
  // in place; `length` -1 for the whole text, else the number of characters to consider.
  // Returns text.
  static char* trim(char* text, int length);
  // Upper-cases text in place. Returns text.
  static char* toUpper(char* text);
  // Clears the whole item, the fields that carry over between items included.
  void clearCurrentItem();
  // Ends the current item: resets the fields that do not carry over.
  void makeNewItem();
  // Sum of the lengths of the items ended so far in the current file (the last file read,
  // once parseFile has returned), at most INT64_MAX. Not used by the catalog.
  int64_t attributeOffset() const { return offset; }

 private:
  // One entry of the keyword table: the four-character keyword and its handler.
  struct Keyword {
    const char* keyword;
    int (WSQL_AttrParser::*handler)(char* value);
  };
  static const Keyword _parseTable[];  // ends with an empty entry

  WSQL_Catalog* target();
  void releaseEnums();

  WSQL_Catalog* catalog;                      // null: the process catalog
  char attributeFile[WSQL_ATTR_FILE_MAX + 1]; // name of the file being read
  FILE* file;                                 // open file, owned; null when none

  // The current item. Application, object and table carry over to the following items.
  char application[WSQL_ATTR_APPL_MAX + 1];
  char objectName[WSQL_ATTR_OBJECT_MAX + 1];
  char attrName[WSQL_ATTR_NAME_MAX + 1];
  char tableName[WSQL_ATTR_TABLE_MAX + 1];
  char columnName[WSQL_ATTR_COLUMN_MAX + 1];
  bool applicationTooLong;   // the name given did not fit: items of it are dropped
  bool tableTooLong;
  bool columnTooLong;
  int length;                // attribute length, 0 .. INT_MAX; added to offset when an item ends
  int64_t offset;            // running offset of the attributes, saturating (not in the catalog)
  int type;                  // SQL type code
  int exclusion;             // above 0: the item is dropped (see doPending)
  int scale;
  LinkedList* enums;         // completed WSQL_Enum pairs, owned until handed to a column
  WSQL_Enum* pending;        // first half of a pair, owned; null when none
};

#endif
