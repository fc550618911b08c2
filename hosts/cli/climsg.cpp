// orvane-cli message resources: reads a resource file such as kuisitUsg.xml with Expat (the
// host only loads the module, so it parses the small file itself) and answers message texts
// with their insert in place.
#include <errno.h>
#include <expat.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "hosts/cli/cli.h"

namespace {

// Reader state of one resource file.
struct Reader {
  Reader(CliMessages* m, XML_Parser p) : messages(m), parser(p) {}
  CliMessages* messages;
  XML_Parser parser;
  // Number of elements now open: 1 inside the root, 2 inside one of its children. Both element
  // handlers rely on it to tell a message from deeper markup.
  int depth = 0;
  bool inMessage = false;
  std::string code;
  CliMessages::Entry entry;
  std::string error;  // first error found; stops the parse
  bool sawRoot = false;
};

// Expat hands attributes over as alternating names and values ended by a null pointer, hence the
// step of two.
const char* attribute(const char** atts, const char* name) {
  for (int i = 0; atts && atts[i] && atts[i + 1]; i += 2) {
    if (strcmp(atts[i], name) == 0) return atts[i + 1];
  }
  return nullptr;
}

// Only the first error is kept. The stop cannot be resumed, so XML_Parse then reports failure, and
// load() keeps this text instead of Expat's own.
void fail(Reader* r, const std::string& message) {
  if (r->error.empty()) {
    r->error = "line " + std::to_string(XML_GetCurrentLineNumber(r->parser)) + ": " + message;
  }
  XML_StopParser(r->parser, XML_FALSE);
}

void XMLCALL startElement(void* data, const char* name, const char** atts) {
  Reader* r = static_cast<Reader*>(data);
  ++r->depth;
  if (r->depth == 1) {
    if (strcmp(name, "resource") != 0) return fail(r, "the document element is not <resource>");
    r->sawRoot = true;
    const char* prefix = attribute(atts, "prefix");
    r->messages->setPrefix(prefix ? prefix : "");
    return;
  }
  if (r->depth == 2 && strcmp(name, "message") == 0) {
    const char* code = attribute(atts, "code");
    if (!code || !*code) return fail(r, "a <message> without a code");
    // From here until the matching end tag, characters() gathers text into a fresh entry, so
    // nothing carries over from the previous message.
    r->inMessage = true;
    r->code = code;
    r->entry = CliMessages::Entry();
    // The flag is kept apart from the text because an empty noinsert is still a valid wording.
    const char* noInsert = attribute(atts, "noinsert");
    if (noInsert) {
      r->entry.noInsert = noInsert;
      r->entry.hasNoInsert = true;
    }
    const char* maxInsert = attribute(atts, "maxinsert");
    const char* longInsert = attribute(atts, "longinsert");
    // Each ! turns a pointer into present or absent, so the test holds when exactly one of the two
    // is given.
    if (!maxInsert != !longInsert)
      return fail(r, "message " + r->code + " needs both maxinsert and longinsert, or neither");
    if (maxInsert) {
      char* end = nullptr;
      errno = 0;
      unsigned long long limit = strtoull(maxInsert, &end, 10);
      // "80" passes; an empty value, "80x" and a number too large are refused. The minus sign
      // needs its own test because strtoull accepts "-1" and wraps it to a huge limit. errno is
      // cleared first since success leaves it unchanged.
      if (!*maxInsert || *end || errno != 0 || *maxInsert == '-')
        return fail(r, "maxinsert of message " + r->code + " is not a number");
      r->entry.maxInsert = static_cast<size_t>(limit);
      r->entry.longInsert = longInsert;
      r->entry.hasLongInsert = true;
    }
    return;
  }
  if (r->inMessage) fail(r, "markup inside the text of message " + r->code);
  // Other elements are left for later versions of the file.
}

void XMLCALL endElement(void* data, const char*) {
  Reader* r = static_cast<Reader*>(data);
  // The depth is tested before it is lowered, so the closing tag of a message still sees 2.
  if (r->depth == 2 && r->inMessage) {
    r->messages->add(r->code, r->entry);
    r->inMessage = false;
  }
  --r->depth;
}

// Expat may deliver one text in several pieces, so they are appended. Text outside a message is
// dropped.
void XMLCALL characters(void* data, const char* text, int length) {
  Reader* r = static_cast<Reader*>(data);
  if (r->inMessage) r->entry.text.append(text, static_cast<size_t>(length));
}

bool readFile(const std::string& path, std::string* text, int* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errno;
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return !in.bad();
}

}  // namespace

// The first folder that has the file wins. On failure no entries are left from a parse, and text()
// then answers with bare codes and inserts.
int CliMessages::load(const std::vector<std::string>& folders, const std::string& resourceName,
                      std::string* error) {
  // The name comes from the module and must stay a file of the message folders.
  if (resourceName.empty() || resourceName.find('/') != std::string::npos ||
      resourceName == "." || resourceName == "..") {
    *error = "message resource name \"" + resourceName + "\" is not a plain file name";
    return KSH_BAD_INPUT;
  }
  std::string path, text;
  int err = 0;
  bool found = false;
  for (const std::string& folder : folders) {
    path = folder + "/" + resourceName;
    if (readFile(path, &text, &err)) {
      found = true;
      break;
    }
    // Only a missing file or folder moves the search on; another failure to open ends it, so an
    // unreadable file is not hidden by a later folder's copy.
    if (err != ENOENT && err != ENOTDIR) {
      *error = "cannot read " + path + ": " + strerror(err);
      return KSH_FAULT;
    }
  }
  if (!found) {
    std::string where;
    for (const std::string& folder : folders) where += (where.empty() ? "" : ", ") + folder;
    *error = "message resource file " + resourceName + " not found in " + where;
    return KSH_NOT_FOUND;
  }

  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) {
    *error = "no memory to read " + path;
    return KSH_NO_ROOM;
  }
  entries_.clear();
  Reader reader(this, parser);
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, startElement, endElement);
  XML_SetCharacterDataHandler(parser, characters);
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
            XML_STATUS_OK;
  if (!ok && reader.error.empty()) {
    reader.error = "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                   XML_ErrorString(XML_GetErrorCode(parser));
  }
  XML_ParserFree(parser);
  if (reader.error.empty() && !reader.sawRoot) reader.error = "no <resource> element";
  if (!reader.error.empty()) {
    // Messages added before the error are dropped too, so a damaged file never serves half its
    // texts.
    entries_.clear();
    *error = path + ": " + reader.error;
    return KSH_BAD_INPUT;
  }
  loaded_ = true;
  return KSH_OK;
}

std::string CliMessages::text(const std::string& code, const std::string& insert) const {
  auto found = entries_.find(code);
  if (found == entries_.end()) return insert.empty() ? code : code + " " + insert;
  const Entry& entry = found->second;
  // An insert of blanks only counts as no insert.
  if (entry.hasNoInsert && insert.find_first_not_of(' ') == std::string::npos)
    return entry.noInsert;
  // The limit counts bytes and is inclusive: with maxinsert 8, an insert of 8 bytes takes the
  // normal text and one of 9 takes longinsert.
  std::string out = entry.hasLongInsert && insert.size() > entry.maxInsert ? entry.longInsert
                                                                           : entry.text;
  size_t at = out.find("@1@");
  // Only the first marker is replaced; a text without one leaves the insert out.
  if (at != std::string::npos) out.replace(at, 3, insert);
  return out;
}

// The code ends at the first '@', and the marker search starts at that same '@': "ABC1@1@xyz"
// gives code "ABC1" and insert "xyz". Without a marker the insert is empty. A text with no '@', or
// starting with one, is refused and both outputs stay untouched.
bool Cli_ParseMessage(const char* message, std::string* code, std::string* insert) {
  if (!message) return false;
  const char* at = strchr(message, '@');
  if (!at || at == message) return false;
  code->assign(message, static_cast<size_t>(at - message));
  const char* marker = strstr(at, "@1@");
  insert->assign(marker ? marker + 3 : "");
  return true;
}
