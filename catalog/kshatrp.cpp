// kshatrp: reads attribute files into the catalog. Each line is a four-character keyword and
// a value; items begin with an "entr" line, and the application, object and table given carry
// over to the following items of the same file.
#include "catalog/kshatrp.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/base/base.h"
#include "platform/gen/gen.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshatrp");

// Settings: the attribute directory (one directory, or several separated by ':').
static const char* const kAttrLibPrimary = "QX_ATTRLIB";
static const char* const kAttrLibFallback = "ATTRLIB";
static const char* const kAttrLibDefault = ".";

// File operations without an open file fail like a call through a handle that is gone.
static constexpr int kNoOpenFile = KSH_STALE_HANDLE;

const WSQL_AttrParser::Keyword WSQL_AttrParser::_parseTable[] = {
    {"entr", &WSQL_AttrParser::doEntry},
    {"name", &WSQL_AttrParser::doAttribute},
    {"colu", &WSQL_AttrParser::doColumn},
    {"tabl", &WSQL_AttrParser::doTable},
    {"appl", &WSQL_AttrParser::doApplication},
    {"type", &WSQL_AttrParser::doType},
    {"slng", &WSQL_AttrParser::doLength},
    {"scal", &WSQL_AttrParser::doScale},
    {"opgr", &WSQL_AttrParser::doOpGroup},
    {"vale", &WSQL_AttrParser::doVale},
    {"vali", &WSQL_AttrParser::doVali},
    {nullptr, nullptr},
};

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Copies `text` into a field of `size` bytes. Returns false when it had to be cut.
bool copyField(char* field, size_t size, const char* text) {
  int n = snprintf(field, size, "%s", text != nullptr ? text : "");
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Leading decimal number of `text` (0 when there is none), clamped to the int range.
int toInt(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// An attribute length: the leading decimal number of `text` (0 when there is none), refused
// (false) when it is negative or beyond INT_MAX.
bool toLength(const char* text, int* out) {
  errno = 0;
  long v = strtol(text, nullptr, 10);
  if (errno == ERANGE || v < 0 || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// True when `text` is a whole decimal number; stores it in *out.
bool wholeNumber(const char* text, long* out) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The applications whose hidden or otherwise marked items still enter the catalog.
bool keepsMarkedItems(const char* application) {
  return strcmp(application, "Z9SRV") == 0 || strcmp(application, "RVA") == 0;
}
}  // namespace

WSQL_AttrParser::WSQL_AttrParser(WSQL_Catalog* cat)
    : catalog(cat), file(nullptr), enums(nullptr), pending(nullptr) {
  attributeFile[0] = '\0';
  clearCurrentItem();
}

WSQL_AttrParser::~WSQL_AttrParser() {
  if (file != nullptr) fclose(file);
  releaseEnums();
}

WSQL_Catalog* WSQL_AttrParser::target() {
  return catalog != nullptr ? catalog : WSQL_CreateCatalog();
}

void WSQL_AttrParser::releaseEnums() {
  delete enums;
  enums = nullptr;
  delete pending;
  pending = nullptr;
}

char* WSQL_AttrParser::trim(char* text, int len) {
  if (text == nullptr) return text;
  size_t n = len < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(len));
  while (n > 0 && (isBlank(text[n - 1]) || text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  size_t start = 0;
  while (start < n && isBlank(text[start])) ++start;
  memmove(text, text + start, n - start);
  text[n - start] = '\0';
  return text;
}

char* WSQL_AttrParser::toUpper(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) {
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  }
  return text;
}

void WSQL_AttrParser::clearCurrentItem() {
  application[0] = '\0';
  objectName[0] = '\0';
  tableName[0] = '\0';
  applicationTooLong = false;
  tableTooLong = false;
  offset = 0;
  length = 0;
  makeNewItem();
  offset = 0;
}

void WSQL_AttrParser::makeNewItem() {
  attrName[0] = '\0';
  columnName[0] = '\0';
  columnTooLong = false;
  // Lengths are never negative, so only the upper end needs the guard.
  offset = length > INT64_MAX - offset ? INT64_MAX : offset + length;
  length = 4;
  type = 0;
  exclusion = 0;
  scale = 0;
  releaseEnums();
}

const char* WSQL_AttrParser::getDefaultEnv() {
  return Base_GetEnv(kAttrLibPrimary, nullptr) != nullptr ? kAttrLibPrimary : kAttrLibFallback;
}

const char* WSQL_AttrParser::getDefaultDir() {
  return Base_GetEnv(kAttrLibPrimary, Base_GetEnv(kAttrLibFallback, kAttrLibDefault));
}

char* WSQL_AttrParser::getFullName(char* buffer, size_t size, const char* dir, const char* name) {
  if (buffer == nullptr || size == 0) return nullptr;
  if (dir == nullptr) dir = getDefaultDir();
  int n = snprintf(buffer, size, "%s/%s", dir, name != nullptr ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return nullptr;
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Using %s as path to odi file", buffer);
  return buffer;
}

int WSQL_AttrParser::openFile(const char* path) {
  if (path == nullptr) return KSH_FAULT;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return KSH_FAULT;
  if (file != nullptr) fclose(file);
  file = f;
  return 0;
}

int WSQL_AttrParser::getLine(char* buffer, size_t size) {
  if (file == nullptr) return kNoOpenFile;
  if (buffer == nullptr || size < 2) return KSH_BAD_INPUT;
  // Read character by character: the end of the line is the line feed actually read, even
  // when the line holds a NUL byte (a length taken from the text would end it early and
  // make the skip below swallow the following line).
  size_t n = 0;
  bool cut = false;
  int c;
  while ((c = getc(file)) != EOF && c != '\n') {
    if (n < size - 1) {
      buffer[n++] = static_cast<char>(c);
    } else {
      // A line longer than the buffer: its rest is skipped rather than read as a line of its
      // own, where it could pass for a keyword.
      cut = true;
    }
  }
  buffer[n] = '\0';
  if (c == EOF && n == 0 && !cut) return KSH_NOT_FOUND;
  if (cut) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Line longer than %zu characters in %s cut: %.40s...",
                 size - 1, attributeFile, buffer);
  }
  return 0;
}

int WSQL_AttrParser::closeFile() {
  if (file == nullptr) return kNoOpenFile;
  fclose(file);
  file = nullptr;
  return 0;
}

int WSQL_AttrParser::parseDir(const char* dir) {
  Trace_Scope scope(&traceAnchor, "WSQL_AttrParser::parseDir");
  if (target() == nullptr) return scope.rc = KSH_NO_ROOM;

  const char* envName = nullptr;
  const char* listing = dir;
  if (dir == nullptr) {
    envName = getDefaultEnv();
    dir = getDefaultDir();
    // The listing resolves the variable to its directories; when the variable is not set at
    // all the default directory itself is listed (opening the bare name would look for a
    // directory called like the variable).
    listing = Base_GetEnv(envName, nullptr) != nullptr ? envName : dir;
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Read attr files in %s %s", envName ? envName : "",
               dir ? dir : "");

  Gen_Dir* d = nullptr;
  int st = Gen_OpenDir(listing, 'R', &d);
  if (st != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to open directory %s, st=%d",
                 listing ? listing : "", st);
    return scope.rc = st;
  }

  // Entries are gathered first and read in name order within each directory, so that the
  // catalog does not depend on the order in which the file system lists them.
  struct Entry {
    size_t group;       // position of the entry's directory in the listing
    std::string dir;    // directory holding the entry
    std::string name;
  };
  std::vector<Entry> entries;
  char name[257];
  char entryDir[4096];
  while (Gen_ReadDir(d, name, sizeof name) == 0) {
    trim(name, -1);
    if (strstr(name, "atr") == nullptr && strstr(name, "ATR") == nullptr) continue;
    std::string where = dir != nullptr ? dir : "";
    if (Gen_DirEntryInfo(d, entryDir, sizeof entryDir) == 0 && entryDir[0] != '\0') where = entryDir;
    size_t group = entries.empty() ? 0 : entries.back().group;
    if (!entries.empty() && entries.back().dir != where) ++group;
    entries.push_back(Entry{group, where, name});
  }
  Gen_CloseDir(d);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.group != b.group ? a.group < b.group : a.name < b.name;
  });

  int rc = 0;
  for (const Entry& e : entries) rc = parseFile(e.dir.c_str(), e.name.c_str());
  return scope.rc = rc;
}

int WSQL_AttrParser::parseFile(const char* dir, const char* name) {
  Trace_Scope scope(&traceAnchor, "WSQL_AttrParser::parseFile");
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Reading %s", name ? name : "");
  if (target() == nullptr) return scope.rc = KSH_NO_ROOM;

  char path[4096];
  if (getFullName(path, sizeof path, dir, name) == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to open %s/%s, the path is too long",
                 dir ? dir : "", name ? name : "");
    return scope.rc = KSH_FAULT;
  }
  if (openFile(path) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to open %s, errno=%d", path, errno);
    return scope.rc = KSH_FAULT;
  }

  // Tables record the file they came from, so that they can be removed by file later.
  if (!copyField(attributeFile, sizeof attributeFile, name)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Attribute file name %s cut to %d characters", name,
                 WSQL_ATTR_FILE_MAX);
  }
  clearCurrentItem();
  char line[WSQL_ATTR_LINE_MAX + 1];
  while (getLine(line, sizeof line) == 0) {
    if (parse(line) != 0) break;
  }
  doPending();
  closeFile();
  return scope.rc = 0;
}

int WSQL_AttrParser::parse(char* line) {
  if (line == nullptr) return 0;
  char* blank = line;
  while (*blank != '\0' && !isBlank(*blank)) ++blank;
  if (*blank == '\0') return 0;
  char* value = blank + 1;
  while (isBlank(*value)) ++value;
  if (strlen(line) < 4) return 0;
  // Keywords are lower case; only their second to fourth characters are matched in any case.
  for (int i = 1; i < 4; ++i) {
    line[i] = static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
  }
  trim(value, -1);
  for (const Keyword* k = _parseTable; k->keyword != nullptr; ++k) {
    if (memcmp(line, k->keyword, 4) == 0) return (this->*(k->handler))(value);
  }
  return handleUnknownElement(line, value);
}

int WSQL_AttrParser::handleUnknownElement(char*, char*) { return 0; }

int WSQL_AttrParser::doEntry(char* value) {
  doPending();
  if (WSQL_CaseCompare(value, "ATTR") == 0) return 0;
  exclusion += strcmp(value, "HIDDEN") == 0 ? 1 : 2;
  return 0;
}

int WSQL_AttrParser::doAttribute(char* value) {
  char* attr = value;
  char* dot = strchr(value, '.');
  if (dot != nullptr) {
    *dot = '\0';
    attr = dot + 1;
    if (!copyField(objectName, sizeof objectName, value)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Object name %s cut to %d characters in %s", value,
                   WSQL_ATTR_OBJECT_MAX, attributeFile);
    }
    if (strchr(attr, '.') != nullptr) {
      exclusion++;
      *dot = '.';  // the whole value for the trace line
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "Invalid attribute - %s", value);
      *dot = '\0';
    }
  }
  WSQL_ConvertAttr(attr);
  if (!copyField(attrName, sizeof attrName, attr)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Attribute name %s cut to %d characters in %s", attr,
                 WSQL_ATTR_NAME_MAX, attributeFile);
  }
  return 0;
}

int WSQL_AttrParser::doColumn(char* value) {
  columnTooLong = !copyField(columnName, sizeof columnName, toUpper(value));
  return 0;
}

int WSQL_AttrParser::doTable(char* value) {
  toUpper(value);
  char* p = value;
  while (*p != '\0' && !isBlank(*p)) ++p;
  *p = '\0';
  tableTooLong = !copyField(tableName, sizeof tableName, value);
  return 0;
}

int WSQL_AttrParser::doApplication(char* value) {
  applicationTooLong = !copyField(application, sizeof application, toUpper(value));
  return 0;
}

int WSQL_AttrParser::doType(char* value) {
  long n = -1;
  if (!wholeNumber(value, &n)) n = -1;
  switch (n) {
    case 0:
      type = 0;
      break;
    case 1:
    case 4:
      type = 496;
      break;
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      type = 452;
      break;
    case 10:
      type = 1022;
      break;
    default:
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Unknown column type %s.%s type=%s", application,
                   tableName, value);
      break;
  }
  return 0;
}

int WSQL_AttrParser::doLength(char* value) {
  if (!toLength(value, &length)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Attribute length %s refused in %s (0 to %d)", value,
                 attributeFile, INT_MAX);
  }
  return 0;
}

int WSQL_AttrParser::doScale(char* value) {
  scale = toInt(value);
  return 0;
}

int WSQL_AttrParser::doOpGroup(char* value) {
  if (toInt(value) != 0) return 0;
  if (strcmp(application, "Z9SRV") != 0 && strcmp(application, "RVB") != 0 &&
      strcmp(application, "RVA") != 0) {
    exclusion++;
  }
  return 0;
}

int WSQL_AttrParser::doVale(char* value) {
  if (pending == nullptr) {
    pending = new (std::nothrow) WSQL_Enum(value, nullptr);
    return 0;
  }
  WSQL_Enum* pair = pending;
  pending = nullptr;
  if (pair->addVale(value) != 0) {
    delete pair;
    return 0;
  }
  if (enums == nullptr) enums = new (std::nothrow) LinkedList(destroy_WSQL_Enum);
  if (enums == nullptr || enums->AppendEntry(pair) != 0) delete pair;
  return 0;
}

int WSQL_AttrParser::doVali(char* value) {
  if (pending == nullptr) {
    pending = new (std::nothrow) WSQL_Enum(nullptr, value);
    return 0;
  }
  WSQL_Enum* pair = pending;
  pending = nullptr;
  if (pair->addVali(value) != 0) {
    delete pair;
    return 0;
  }
  if (enums == nullptr) enums = new (std::nothrow) LinkedList(destroy_WSQL_Enum);
  if (enums == nullptr || enums->AppendEntry(pair) != 0) delete pair;
  return 0;
}

int WSQL_AttrParser::doPending() {
  if (columnName[0] == '\0' || attrName[0] == '\0') return KSH_NOT_FOUND;

  // A name that was missing or did not fit would address some other hub table or column.
  const char* refused = nullptr;
  if (applicationTooLong || application[0] == '\0') {
    refused = "application";
  } else if (tableTooLong || tableName[0] == '\0') {
    refused = "table";
  } else if (columnTooLong) {
    refused = "column";
  }
  if (refused != nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Attribute %s dropped in %s: %s name missing or too long (%s.%s column %s)",
                 attrName, attributeFile, refused, application, tableName, columnName);
    makeNewItem();
    return 0;
  }
  if (exclusion > 0 && !(exclusion == 1 && keepsMarkedItems(application))) {
    makeNewItem();
    return 0;
  }

  WSQL_Catalog* cat = target();
  char qualified[WSQL_ATTR_APPL_MAX + 1 + WSQL_ATTR_TABLE_MAX + 1];
  snprintf(qualified, sizeof qualified, "%s.%s", application, tableName);
  WSQL_Table* table = cat != nullptr ? cat->GetTable(qualified) : nullptr;
  if (table == nullptr && cat != nullptr) {
    WSQL_Table* created = new (std::nothrow) WSQL_Table(qualified, objectName, attributeFile);
    if (created != nullptr) {
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "Add table: %s[%s]", created->TableName(),
                   created->ObjectName());
      int st = cat->AddTable(created);
      if (st == 0) {
        table = created;
      } else {
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to add table %s from %s, st=%d",
                     qualified, attributeFile, st);
        delete created;
      }
    }
  }

  int rc = KSH_NO_ROOM;
  if (table != nullptr) {
    WSQL_Column* column = new (std::nothrow) WSQL_Column(columnName, attrName, false);
    rc = KSH_NO_ELEMENT;
    if (column != nullptr) {
      column->SetType(type);
      column->SetEnums(enums);
      enums = nullptr;
      column->SetScale(scale);
      rc = table->AppendColumn(column);
      if (rc != 0) delete column;
    }
  }
  makeNewItem();
  return rc;
}
