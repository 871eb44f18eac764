/*
 * Turns percent-escaped URL text into raw bytes, optionally reading '+' as a space; the decoded
 * bytes are not checked as UTF-8.
 */
#include "http_server/detail/url_text.hpp"

#include "text/text.hpp"

namespace quennet::http_server::url_text {

void percent_decode(std::string_view text, bool plus_as_space, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    // A '%' without two hex digits after it, such as "%zz" or a "%4" at the end, is copied as it
    // is.
    if (c == '%' && index + 2 < text.size()) {
      int high = text::hex_value(text[index + 1]);
      int low = text::hex_value(text[index + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        index += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
}

}  // namespace quennet::http_server::url_text
