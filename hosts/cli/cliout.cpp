// orvane-cli table output: rows aligned under their titles by display width, or separated by
// a delimiter. Works on the module's cells in place and writes the whole table in large
// pieces.
#include <locale.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <memory>
#include <new>

#include "core/kshutil.h"
#include "hosts/cli/cli.h"

namespace {

// The locale display widths are taken from: hub texts are UTF-8 whatever the user's locale
// says. Made once; (locale_t)0 when the system has no UTF-8 locale.
locale_t widthLocale() {
  static const locale_t kLocale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (made) return made;
    }
    return static_cast<locale_t>(0);
  }();
  return kLocale;
}

// While it lives, the calling thread counts widths in the UTF-8 locale (wcwidth has no form
// that takes a locale).
class WidthLocale {
 public:
  WidthLocale() : saved_(widthLocale() ? uselocale(widthLocale()) : static_cast<locale_t>(0)) {}
  ~WidthLocale() {
    if (saved_) uselocale(saved_);
  }
  WidthLocale(const WidthLocale&) = delete;
  WidthLocale& operator=(const WidthLocale&) = delete;

 private:
  locale_t saved_;
};

// True when one of the eight bytes of word is a control character or not ASCII.
inline bool anyWide(uint64_t word) {
  const uint64_t kLow = 0x0101010101010101ull;
  const uint64_t kHigh = 0x8080808080808080ull;
  return ((word & kHigh) | ((word - 0x20 * kLow) & ~word & kHigh)) != 0;
}

// Display width of a text of known length. Plain ASCII, nearly every cell, is its length.
size_t textWidth(const char* text, size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  for (uint64_t word; i + 8 <= length; i += 8) {
    memcpy(&word, p + i, sizeof word);
    if (anyWide(word)) break;
  }
  size_t width = i;
  while (i < length) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      ++width;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = WSQL_Utf8Sequence(p + i, length - i, &cp);
    if (n == 0) {  // not UTF-8: the terminal shows one replacement character
      ++width;
      ++i;
      continue;
    }
    int w = wcwidth(static_cast<wchar_t>(cp));
    width += w < 0 ? 1 : static_cast<size_t>(w);
    i += n;
  }
  return width;
}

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
              const std::string& separator) {
  bool aligned = separator.empty();
  for (int i = 0; i < columns; ++i) {
    const char* cell = cells[i] ? cells[i] : "";
    if (i > 0) {
      if (aligned) {
        w.add("  ", 2);
      } else {
        w.add(separator.data(), separator.size());
      }
    }
    size_t length = strlen(cell);
    w.add(cell, length);
    if (aligned && i + 1 < columns) {
      size_t width = textWidth(cell, length);
      if (width < widths[i]) w.pad(widths[i] - width);
    }
  }
  w.add('\n');
}

int printTable(FILE* out, const std::vector<std::string>& titles, const char* const* cells,
               int columns, int rowCount, const std::string& separator) {
  std::vector<const char*> heads;
  for (const std::string& t : titles) heads.push_back(t.c_str());
  heads.resize(titles.empty() ? 0 : static_cast<size_t>(columns), "");

  WidthLocale locale;
  std::vector<size_t> widths(static_cast<size_t>(columns), 0);
  if (separator.empty()) {
    for (size_t i = 0; i < heads.size(); ++i) widths[i] = textWidth(heads[i], strlen(heads[i]));
    for (int r = 0; cells && r < rowCount; ++r) {
      for (int c = 0; c + 1 < columns; ++c) {  // the last column is not padded
        const char* cell = cells[static_cast<size_t>(r) * columns + c];
        if (cell) widths[c] = std::max(widths[c], textWidth(cell, strlen(cell)));
      }
    }
  }
  Writer w(out);
  if (!heads.empty()) writeRow(w, heads.data(), columns, widths, separator);
  for (int r = 0; cells && r < rowCount; ++r)
    writeRow(w, cells + static_cast<size_t>(r) * columns, columns, widths, separator);
  bool ok = w.flush() && fflush(out) == 0;
  return ok ? KSH_OK : KSH_FAULT;
}

}  // namespace

int Cli_PrintTable(FILE* out, const std::vector<std::string>& titles, const char* const* cells,
                   int columns, int rowCount, const std::string& separator) {
  if (columns <= 0) return KSH_OK;
  try {
    return printTable(out, titles, cells, columns, rowCount, separator);
  } catch (const std::bad_alloc&) {
    return KSH_NO_ROOM;
  }
}
