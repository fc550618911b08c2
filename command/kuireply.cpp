// kuireply: reads the column values of the host's XML replies, undoing the hex encoding the
// host uses for values that XML cannot carry (see kuireply.h).
#include "command/kuireply.h"

#include <string.h>

#include "core/kshxmlxp.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool KuiValueReader::read(KSH_DOMNode* node, const char** text, size_t* length) {
  *text = "";
  *length = 0;
  if (!node) return true;
  const char* value = node->getValue() ? node->getValue() : "";
  size_t valueLength = node->getValue() ? node->getValueLength() : 0;
  char* encoding = nullptr;
  // Nearly every value is plain text: only a marked element costs a lookup.
  if (node->getAttributeCount() == 0 ||
      node->getAttribute(KUI_ENCODING_ATTRIBUTE, &encoding) != 0 || !encoding) {
    *text = value;
    *length = valueLength;
    return true;
  }
  if (strcmp(encoding, KUI_ENCODING_HEX) != 0 || valueLength % 2 != 0) return false;
  std::string bytes(valueLength / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    int high = hexDigit(value[2 * i]);
    int low = hexDigit(value[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<char>(high << 4 | low);
    if (bytes[i] == '\0') return false;
  }
  decoded_.push_back(std::move(bytes));
  *text = decoded_.back().c_str();
  *length = decoded_.back().size();
  return true;
}
