// kuireply: the column values of the host's XML replies, as the listing command reads them.
// A value is the text of its column element, or, for an element marked with the hex
// encoding, the bytes its digits spell: the form the host writes for a value holding bytes
// that XML cannot carry, so that no value changes on its way to the module.
#ifndef ORVANE_COMMAND_KUIREPLY_H
#define ORVANE_COMMAND_KUIREPLY_H

#include <stddef.h>

#include <deque>
#include <string>

class KSH_DOMNode;

// The marking of a hex-encoded value: <THRUNODE enc="hex">6777e9</THRUNODE> holds the three
// bytes 'g', 'w', 0xE9. Two digits per byte, either letter case; an empty text is an empty
// value. Shared by the host that writes replies and the reader below.
#define KUI_ENCODING_ATTRIBUTE "enc"
#define KUI_ENCODING_HEX "hex"

// Reads the values of one parsed reply. The texts it hands out stay valid while both the
// document and the reader live. Used from one thread.
class KuiValueReader {
 public:
  // Value of column element `node` (null: an empty value) into text and length; text is
  // always NUL-terminated and never holds a NUL byte before its end. Returns false (outputs
  // empty) when the element names an encoding other than hex, its hex text is malformed, or
  // it spells a NUL byte, which no text of the command can hold.
  bool read(KSH_DOMNode* node, const char** text, size_t* length);

 private:
  std::deque<std::string> decoded_;  // values decoded so far; a deque keeps them in place
};

#endif
