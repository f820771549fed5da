// JSON values, one writer for every JSON text this system produces, and a strict reader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorix {

// Every JSON value, map and list of the system; maps keep insertion order.
using Json = nlohmann::ordered_json;

}  // namespace quorix

namespace quorix::core::json {

// Options of dump(); they mirror the usual JSON writers' knobs.
struct WriteOptions {
  // Nullopt: everything on one line. N: newlines, N spaces per level (0 = newlines only).
  std::optional<int> indent = std::nullopt;
  // Between items. Nullopt: ", " on one line, "," when indenting.
  std::optional<std::string> item_separator = std::nullopt;
  // Between a key and its value.
  std::string key_separator = ": ";
  // True: every non-ASCII character as \uXXXX (lower-case hex, surrogate pairs).
  bool ensure_ascii = true;
  // True: NaN and infinities are written as NaN / Infinity / -Infinity; false: ValueError.
  bool allow_nan = true;
  // True: map keys sorted by their UTF-8 bytes.
  bool sort_keys = false;
};

// Writes `value` as JSON text. Floats use the shortest round-trip digits with at least one
// decimal ("2.0", "1e+16"). Bytes of texts that are not UTF-8 are written as is when
// !ensure_ascii and dropped with ensure_ascii. Throws ValueError for NaN/Infinity when
// !allow_nan ("Out of range float values are not JSON compliant").
std::string dump(const Json& value, const WriteOptions& options = {});

// Options of files written for people and agents: indent 2, non-ASCII as is.
WriteOptions file_options();

// dump(value, file_options()): no newline after the last bracket.
std::string dump_for_file(const Json& value);

// Parses one JSON document. Refuses a byte-order mark, trailing data, comments, invalid
// UTF-8 and nesting deeper than 1000; accepts NaN, Infinity and -Infinity as numbers.
// Whole numbers are int64, else uint64, else double. A lone surrogate escape reads as
// U+FFFD. Throws JsonDecodeError whose message ends in ": line L column C (char N)".
Json parse(std::string_view text);

// Reads and parses a file. Throws FileNotFoundError when it is missing, PermissionError or
// OSError when it cannot be read ("[Errno N] reason: 'path'"), JsonDecodeError ("path: ...")
// when it is not valid JSON (a byte-order mark included).
Json read_file(const std::filesystem::path& path);

}  // namespace quorix::core::json
