// Unicode text helpers. Texts are UTF-8 std::strings; white space, line breaks and case
// follow Unicode (ICU), never ASCII-only rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::core::text {

// Unicode White_Space plus U+001C..U+001F (the set a string strip treats as blank).
bool is_space(char32_t c);

// Removes white space (is_space) from both ends / the start / the end.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
// Removes the given code points from both ends (like strip(chars)).
std::string trim_chars(std::string_view s, std::u32string_view chars);

// Splits at runs of white space, dropping empty parts (like split() without arguments).
std::vector<std::string> split_whitespace(std::string_view s);

// Splits into lines at LF, CR LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029;
// the breaks belong to no line, and a final break starts no empty line.
std::vector<std::string> split_lines(std::string_view s);

// Splits at every occurrence of `sep` (non-empty); empty parts are kept.
std::vector<std::string> split(std::string_view s, std::string_view sep);

// Joins the parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Full Unicode case mapping of the root locale ("ß" upper-cases to "SS").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// Full case folding, for caseless comparison.
std::string casefold(std::string_view s);

// Decodes bytes as UTF-8, dropping every byte that is not part of a valid sequence.
std::string decode_utf8_lossy(std::string_view bytes);
// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, each ill-formed sequence (its longest valid start, or one byte)
// becoming U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);
// Decodes "%XX" escapes to the bytes they stand for; a "%" not followed by two hex digits
// stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode_bytes(std::string_view s);
// One name or value of an application/x-www-form-urlencoded text: "+" is a blank, then the
// percent escapes are decoded as UTF-8 with ill-formed sequences replaced by U+FFFD.
std::string form_decode(std::string_view s);

// The text without what could steer a terminal: C0 and C1 control characters, DEL and
// Unicode format characters (category Cf: bidirectional overrides, zero-width characters).
// Code points listed in `keep` (such as U"\n\t") stay. Bad UTF-8 bytes are dropped.
std::string without_terminal_controls(std::string_view s, std::u32string_view keep = {});

// UTF-8 <-> code points. to_u32 decodes leniently (bad bytes dropped).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

// Length in code points.
std::size_t length(std::string_view s);
// The first `n` code points (all of `s` when shorter).
std::string prefix(std::string_view s, std::size_t n);
// Code points [start, start + n).
std::string substr(std::string_view s, std::size_t start, std::size_t n = std::string::npos);

// Reads a whole number leniently: white space at both ends ignored, optional "+" or "-",
// decimal digits of any script, single underscores between digits. Nullopt otherwise or
// on overflow of int64.
std::optional<std::int64_t> parse_int(std::string_view s);

// Reads a decimal floating-point number the way a float() conversion does (trimmed; also
// "inf", "nan", "1e3"); nullopt when it is not one.
std::optional<double> parse_float(std::string_view s);

// A double as a float's repr: shortest round-trip digits, plain notation with at least one
// decimal while the decimal exponent is -4..15, else exponent form ("1e+16", "1.5e-05");
// "nan", "inf", "-inf", "-0.0". values::float_text and the JSON writer use it.
std::string float_repr(double value);

// A text as a string repr: single quotes (double quotes when the text holds ' and no "),
// backslash escapes for \\, the quote, \t, \n, \r, and \xNN / \uNNNN / \UNNNNNNNN for
// characters that are not printable. Bytes that are not valid UTF-8 appear as \xNN.
std::string quote_repr(std::string_view s);

}  // namespace quorix::core::text
