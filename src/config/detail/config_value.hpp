#pragma once

// The tree of values that the configuration sources are merged into.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quennet::config {

// One value of the merged tree. Integers keep the width they were read with, because the error
// texts tell 64-bit from 128-bit and signed from unsigned.
struct ConfigValue {
  enum class Kind : std::uint8_t {
    nil,
    boolean,
    signed_64,
    unsigned_64,
    signed_128,
    unsigned_128,
    floating,
    text,
    table,
    list,
  };
  using Table = std::map<std::string, ConfigValue>;
  using List = std::vector<ConfigValue>;

  Kind kind = Kind::nil;
  bool boolean = false;
  __int128 signed_number = 0;             // signed_64 and signed_128
  unsigned __int128 unsigned_number = 0;  // unsigned_64 and unsigned_128
  double floating = 0.0;
  std::string text;
  Table table;
  List list;
  // Where the value came from ("the environment", or the configuration file's name); named in
  // conversion errors.
  std::string origin;
  // The text a scalar was written as, kept for sources that deliver untyped text (environment
  // variables, plain YAML scalars, JSON numbers), so that a text key receives exactly what was
  // written ("007" stays "007").
  std::optional<std::string> raw_text;

  static ConfigValue make_nil(std::string origin = {});
  static ConfigValue make_boolean(bool value, std::string origin = {});
  static ConfigValue make_signed(std::int64_t value, std::string origin = {});
  static ConfigValue make_unsigned(std::uint64_t value, std::string origin = {});
  static ConfigValue make_floating(double value, std::string origin = {});
  static ConfigValue make_text(std::string value, std::string origin = {});
  static ConfigValue make_table(std::string origin = {});
  static ConfigValue make_list(std::string origin = {});

  // Sets the value at a key path of names separated by ".", creating tables on the way and
  // replacing whatever non-table value stands in the way. Only meaningful on a table.
  void set_path(std::string_view path, ConfigValue value);
};

// Reads a decimal integer ("+" or "-" allowed) into the narrowest kind that holds it: signed_64,
// then unsigned_64, then signed_128 or unsigned_128. Empty when the text is no integer or too large.
std::optional<ConfigValue> parse_integer_text(std::string_view text, const std::string& origin);

// The integer of that sign and magnitude in the narrowest kind that holds it, as parse_integer_text
// chooses it. Empty when it is below the smallest signed 128-bit integer.
std::optional<ConfigValue> make_integer(bool negative, unsigned __int128 magnitude, const std::string& origin);

// The one key that sources of flat text (environment variables, INI values) deliver as a list.
inline constexpr std::string_view text_list_key = "snapshot.trusted_keys";

// The list of texts that such a source delivers for `text_list_key`: the text split at every ",",
// elements not trimmed and empty ones kept, so an empty text is a list of one empty text.
ConfigValue split_text_list(std::string_view text, const std::string& origin);

// Reads a floating-point number as the configuration sources accept it (decimal or exponent form,
// optional sign, "inf", "infinity", "nan" in any letter case).
std::optional<double> parse_floating_text(std::string_view text);

}  // namespace quennet::config
