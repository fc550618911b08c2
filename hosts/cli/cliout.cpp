// orvane-cli table output: rows aligned under their titles, or separated by a delimiter.
// Works on the module's cells in place and writes the whole table in large pieces.
#include <algorithm>

#include "hosts/cli/cli.h"

size_t Cli_TextWidth(const char* text) {
  size_t width = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p & 0xC0) != 0x80) ++width;  // count lead bytes, not continuation bytes
  }
  return width;
}

namespace {

// Collects the output and writes it in large pieces.
class Writer {
 public:
  explicit Writer(FILE* out) : out_(out) { text_.reserve(kChunk + 1024); }
  void add(const char* text) {
    text_ += text;
    if (text_.size() >= kChunk) flush();
  }
  void pad(size_t count) { text_.append(count, ' '); }
  void add(char c) { text_ += c; }
  bool flush() {
    if (!text_.empty() && fwrite(text_.data(), 1, text_.size(), out_) != text_.size()) ok_ = false;
    text_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static const size_t kChunk = 64 * 1024;
  FILE* out_;
  std::string text_;
  bool ok_ = true;
};

void writeRow(Writer& w, const char* const* cells, int columns, const std::vector<size_t>& widths,
              char delim) {
  for (int i = 0; i < columns; ++i) {
    const char* cell = cells[i] ? cells[i] : "";
    if (i > 0) {
      if (delim != '\0') {
        w.add(delim);
      } else {
        w.add("  ");
      }
    }
    w.add(cell);
    if (delim == '\0' && i + 1 < columns) w.pad(widths[i] - Cli_TextWidth(cell));
  }
  w.add('\n');
}

}  // namespace

int Cli_PrintTable(FILE* out, const std::vector<std::string>& titles, const char* const* cells,
                   int columns, int rowCount, char delim) {
  if (columns <= 0) return 0;
  std::vector<const char*> heads;
  for (const std::string& t : titles) heads.push_back(t.c_str());
  heads.resize(titles.empty() ? 0 : static_cast<size_t>(columns), "");

  std::vector<size_t> widths(static_cast<size_t>(columns), 0);
  if (delim == '\0') {
    for (size_t i = 0; i < heads.size(); ++i) widths[i] = Cli_TextWidth(heads[i]);
    for (int r = 0; cells && r < rowCount; ++r) {
      for (int c = 0; c < columns; ++c) {
        const char* cell = cells[static_cast<size_t>(r) * columns + c];
        if (cell) widths[c] = std::max(widths[c], Cli_TextWidth(cell));
      }
    }
  }
  Writer w(out);
  if (!heads.empty()) writeRow(w, heads.data(), columns, widths, delim);
  for (int r = 0; cells && r < rowCount; ++r)
    writeRow(w, cells + static_cast<size_t>(r) * columns, columns, widths, delim);
  bool ok = w.flush() && fflush(out) == 0;
  return ok ? 0 : 8;
}
