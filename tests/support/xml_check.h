// Well-formedness of the XML answers tests and fuzz targets read: Expat (the parser the gateway
// itself uses) reads the whole text as one document, independently of the gateway's own XML
// model. Header only.
#ifndef ORVANE_TESTS_SUPPORT_XML_CHECK_H
#define ORVANE_TESTS_SUPPORT_XML_CHECK_H

#include <expat.h>
#include <limits.h>

#include <string>

namespace testsupport {

// "" when `text` is one well-formed XML document; else Expat's message with the line and
// column where it stopped.
inline std::string XmlFormError(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return "too long to check";
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return "no Expat parser (out of memory)";
  std::string error;
  if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
            std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return error;
}

// True when a request names files whose text its answer copies as it is, well-formed or not:
// prefix, suffix and attach files, a style sheet (its output is what the sheet makes) and a
// stored request run by execute (which may name any of them). The answer of such a request is
// not checked; everything else the gateway writes as XML, values escaped.
inline bool CopiesRawText(const std::string& request) {
  for (const char* word : {"prefix", "suffix", "attach", "stylesheet", "execute", "Execute"}) {
    if (request.find(word) != std::string::npos) return true;
  }
  return false;
}

// True for a Content-Type value that names XML (text/xml, application/xml, application/...+xml).
inline bool IsXmlContentType(std::string type) {
  for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "text/xml" || type == "application/xml" ||
         (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

}  // namespace testsupport

#endif
