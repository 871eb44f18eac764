#include "http_server/url_text.hpp"

#include "text/text.hpp"

namespace quennet::http_server::url_text {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `index`; when there is none, the negated length of
// the ill-formed prefix to replace (at least one byte).
int utf8_step(std::string_view text, std::size_t index) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(index);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  int taken = 1;
  for (; taken < length; ++taken) {
    std::size_t at = index + static_cast<std::size_t>(taken);
    if (at >= text.size()) return -taken;
    unsigned char next = byte(at);
    unsigned char lower = taken == 1 ? low : 0x80;
    unsigned char upper = taken == 1 ? high : 0xBF;
    if (next < lower || next > upper) return -taken;
  }
  return length;
}

}  // namespace

void percent_decode(std::string_view text, bool plus_as_space, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    if (c == '%' && index + 2 < text.size()) {
      int high = hex_value(text[index + 1]);
      int low = hex_value(text[index + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        index += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
}

std::string replace_invalid_utf8(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t index = 0;
  while (index < text.size()) {
    int step = utf8_step(text, index);
    if (step > 0) {
      out.append(text.substr(index, static_cast<std::size_t>(step)));
      index += static_cast<std::size_t>(step);
    } else {
      out.append("\xEF\xBF\xBD");
      index += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

}  // namespace quennet::http_server::url_text
