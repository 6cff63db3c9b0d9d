// The quoted form of arbitrary bytes and of arbitrary code points: always a
// printable ASCII text between two double quotes. A line for the terminal:
// valid UTF-8 without a control character, and text that had none comes out
// as it went in.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace {

void check(const std::string& quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (unsigned char c : quoted)
    if (c < 32 || c > 126) std::abort();
}

bool isControl(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

void checkLine(std::string_view in) {
  using namespace quillane;
  const auto line = decodeUtf8Strict(escapeControls(in));
  if (!line) std::abort();
  for (char32_t c : *line)
    if (isControl(c)) std::abort();
  const auto text = decodeUtf8Strict(in);
  if (text && std::none_of(text->begin(), text->end(), isControl) && escapeControls(in) != in)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  check(renderQuoted(std::string_view(data, size)));
  checkLine(std::string_view(data, size));
  std::u32string points;
  for (std::size_t i = 0; i + 3 < size; i += 4) {
    char32_t c = 0;
    for (std::size_t k = 0; k < 4; ++k) c = (c << 8) | static_cast<unsigned char>(data[i + k]);
    points += static_cast<char32_t>(c % 0x110000);
  }
  check(renderQuoted(points));
  return 0;
}
