// UTC time text "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" and a lenient ISO-8601 reader.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::core::timefmt {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// "2026-04-01T08:30:00+00:00"; ".ffffff" is added only when microseconds are non-zero.
std::string utc_iso(TimePoint t);
std::string utc_now_iso();
// Seconds since the epoch, with fractions.
double unix_now();

// A time read from text; `has_offset` is false for a text without zone (then read as UTC).
struct ParsedTime {
  TimePoint utc;
  bool has_offset = false;
  bool operator==(const ParsedTime&) const = default;
};

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.f+]]" with "T" or a blank, and an optional
// "Z" / "+HH:MM" / "+HHMM" / "+HH". Nullopt for anything else.
std::optional<ParsedTime> parse_iso8601(std::string_view text);

}  // namespace quorix::core::timefmt
