// orvane-cli table output: rows aligned under their titles, or separated by a delimiter.
// Works on the module's cells in place and writes the whole table in large pieces.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "hosts/cli/cli.h"

namespace {

// Continuation bytes (10xxxxxx) among the length bytes at text, eight at a time.
size_t continuationBytes(const char* text, size_t length) {
  const uint64_t kLow = 0x0101010101010101ull;
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, text + i, sizeof word);
    // Bit 7 set and bit 6 clear, per byte, moved to the low bit of the byte.
    uint64_t marks = (word >> 7) & ~(word >> 6) & kLow;
    count += static_cast<size_t>(__builtin_popcountll(marks));
  }
  for (; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++count;
  }
  return count;
}

// Display width of a text of known length (code points).
size_t textWidth(const char* text, size_t length) {
  return length - continuationBytes(text, length);
}

}  // namespace

size_t Cli_TextWidth(const char* text) { return textWidth(text, strlen(text)); }

namespace {

// Collects the output in a fixed buffer and writes it in large pieces.
class Writer {
 public:
  explicit Writer(FILE* out) : out_(out), text_(new char[kChunk]) {}
  void add(const char* text, size_t length) {
    if (kChunk - used_ < length) {
      flush();
      if (length > kChunk) {  // a piece larger than the buffer goes out directly
        if (fwrite(text, 1, length, out_) != length) ok_ = false;
        return;
      }
    }
    memcpy(text_.get() + used_, text, length);
    used_ += length;
  }
  void pad(size_t count) {
    while (count > 0) {
      if (used_ == kChunk) flush();
      size_t n = count < kChunk - used_ ? count : kChunk - used_;
      memset(text_.get() + used_, ' ', n);
      used_ += n;
      count -= n;
    }
  }
  void add(char c) {
    if (used_ == kChunk) flush();
    text_[used_++] = c;
  }
  bool flush() {
    if (used_ != 0 && fwrite(text_.get(), 1, used_, out_) != used_) ok_ = false;
    used_ = 0;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static const size_t kChunk = 64 * 1024;
  FILE* out_;
  std::unique_ptr<char[]> text_;
  size_t used_ = 0;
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
        w.add("  ", 2);
      }
    }
    size_t length = strlen(cell);
    w.add(cell, length);
    if (delim == '\0' && i + 1 < columns) w.pad(widths[i] - textWidth(cell, length));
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
      for (int c = 0; c + 1 < columns; ++c) {  // the last column is not padded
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
