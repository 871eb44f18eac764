#pragma once

#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "http_server/json_reader.hpp"

// Internal to the JSON reader: the short way for the documents requests usually carry.
namespace quennet::http_server::json_text {

// Reads well-formed documents of the shape that hold nothing unusual: no escape other than the short
// ones (\" \\ \/ \b \f \n \r \t) in values and none in names, integers of at most 18 digits besides
// "-0", decimals that a double holds, nesting of at most 32 levels. It builds on `stack` the very
// values the full reader builds. False, with `stack` left to be reset, for anything else: a fault
// or any of the above; the full reader then reads the text and tells what it found.
// Its answer must never differ from the full reader's where it answers: the tests read a table of
// bodies and random documents with both and compare.
bool read_plain(std::string_view text, const JsonShape& shape, boost::json::value_stack& stack);

// The full reader alone, for comparing the two readers.
JsonReadResult read_in_full(std::string_view text, const JsonShape& shape, boost::json::storage_ptr storage = {});

}  // namespace quennet::http_server::json_text
