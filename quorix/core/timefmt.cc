/*
 * Converts between microsecond UTC time points and ISO-8601 text. utc_iso splits a time point into
 * a civil date and the microseconds since that day's midnight, then prints them with a fixed
 * +00:00 zone. parse_iso8601 reads a date, then an optional clock through read_clock and an
 * optional zone through read_zone, all advancing one shared position. It accepts the text only if
 * that position ends exactly at its end. The helpers return nullopt rather than throwing.
 */
#include "quorix/core/timefmt.h"

#include <cstdint>
#include <cstdio>

namespace quorix::core::timefmt {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads exactly `n` ASCII digits at `pos`; advances `pos`.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure `pos` is left untouched; it only advances once all `n` digits have been read.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool is_digit(std::string_view s, std::size_t pos) {
  return pos < s.size() && s[pos] >= '0' && s[pos] <= '9';
}

// Reads "HH[:MM[:SS[.f+]]]" or the basic "HH[MM[SS[.f+]]]" form. Returns the time of day in
// microseconds, or nullopt.
std::optional<std::int64_t> read_clock(std::string_view s, std::size_t& pos) {
  auto h = read_digits(s, pos, 2);
  if (!h || *h > 23) return std::nullopt;
  std::int64_t total = static_cast<std::int64_t>(*h) * 3600;
  // The character right after the hour fixes the form: a ':' makes every later part need its own
  // ':', and anything else selects the basic form, where the parts run together.
  bool extended = pos < s.size() && s[pos] == ':';
  auto component = [&](int limit) -> std::optional<int> {
    std::size_t save = pos;
    if (extended) {
      if (pos >= s.size() || s[pos] != ':') return std::nullopt;
      ++pos;
    }
    auto v = read_digits(s, pos, 2);
    if (!v || *v >= limit) {
      pos = save;
      return std::nullopt;
    }
    return v;
  };
  std::int64_t micros = 0;
  // A part is read only when its prefix is present, so "08" alone means 08:00:00, and "083015"
  // reads 8, then 30, then 15 without colons.
  bool has_minutes = extended ? (pos < s.size() && s[pos] == ':') : is_digit(s, pos);
  if (has_minutes) {
    auto m = component(60);
    if (!m) return std::nullopt;
    total += *m * 60;
    bool has_seconds = extended ? (pos < s.size() && s[pos] == ':') : is_digit(s, pos);
    if (has_seconds) {
      auto sec = component(60);
      if (!sec) return std::nullopt;
      total += *sec;
      // Either '.' or ',' starts the fraction, which needs at least one digit; every digit is
      // consumed, even past six.
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        while (is_digit(s, pos)) ++pos;
        std::size_t count = pos - start;
        if (count == 0) return std::nullopt;
        // Six digits are kept; further digits are cut off.
        int kept = 0;
        // Pads or cuts the fraction to six digits: "5" gives 500000, and "1234567891" gives
        // 123456, truncated rather than rounded.
        for (std::size_t i = 0; i < 6; ++i) {
          kept = kept * 10 + (i < count ? s[start + i] - '0' : 0);
        }
        micros = kept;
      }
    }
  }
  // Example "08:30:15.5": 8*3600 + 30*60 + 15 = 30615 seconds, giving 30615500000 microseconds.
  return total * 1'000'000 + micros;
}

// Reads the zone after the time: "Z", or a sign with "HH", "HH:MM", "HHMM", "HH:MM:SS",
// "HHMMSS" and optional fractions. Returns the offset east of UTC in microseconds.
std::optional<std::int64_t> read_zone(std::string_view s, std::size_t& pos) {
  // Precondition: `pos` is inside `s`, because parse_iso8601 calls this only when characters
  // remain. Only an upper-case 'Z' counts.
  if (s[pos] == 'Z') {
    ++pos;
    return 0;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  // The offset reuses the clock reader, so its hour must be 0..23 ("+24:00" fails), and it may
  // carry seconds and a fraction, as in "+01:02:03".
  auto v = read_clock(s, pos);
  if (!v) return std::nullopt;
  return sign * *v;
}

}  // namespace

std::string utc_iso(TimePoint t) {
  // Flooring sends times before the epoch to the previous day: one microsecond before 1970 gives
  // 1969-12-31 with in_day 86399999999, printed as 23:59:59.999999.
  auto day_point = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day_point)};
  std::int64_t in_day = (t - day_point).count();  // microseconds since midnight
  std::int64_t micros = in_day % 1'000'000;
  std::int64_t secs = in_day / 1'000'000;
  char buf[64];
  // %04d zero-pads years below 1000, so 999 prints as "0999".
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(micros));
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string utc_now_iso() {
  // The clock is truncated to microseconds, so the text holds at most six fraction digits.
  return utc_iso(std::chrono::time_point_cast<microseconds>(Clock::now()));
}

double unix_now() {
  auto us = std::chrono::duration_cast<microseconds>(Clock::now().time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

std::optional<ParsedTime> parse_iso8601(std::string_view s) {
  std::size_t pos = 0;
  auto y = read_digits(s, pos, 4);
  // Year 0 is refused.
  if (!y || *y < 1) return std::nullopt;
  // A '-' after the year selects the extended date, which then needs a second '-'; without it, the
  // digits run together as in "20260401". Mixing the two forms fails.
  bool extended_date = pos < s.size() && s[pos] == '-';
  if (extended_date) ++pos;
  auto mo = read_digits(s, pos, 2);
  if (!mo) return std::nullopt;
  if (extended_date) {
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
  }
  auto d = read_digits(s, pos, 2);
  if (!d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y),
                                  std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // ok() rejects month 13, 30 February, and 29 February outside leap years.
  if (!ymd.ok()) return std::nullopt;

  std::int64_t clock_us = 0;
  std::int64_t offset_us = 0;
  bool has_offset = false;
  // A date alone means midnight with no offset, read as UTC.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    auto c = read_clock(s, pos);
    if (!c) return std::nullopt;
    clock_us = *c;
    if (pos < s.size()) {
      auto z = read_zone(s, pos);
      if (!z) return std::nullopt;
      offset_us = *z;
      has_offset = true;
    }
    // Anything left over, such as a second zone after "Z", invalidates the whole text.
    if (pos != s.size()) return std::nullopt;
  }
  TimePoint local = std::chrono::time_point_cast<microseconds>(std::chrono::sys_days(ymd) +
                                                               microseconds(clock_us));
  // Subtracting the east offset gives UTC: 01:30-05:30 becomes 07:00, and a positive offset can
  // move the result into the previous day.
  return ParsedTime{local - microseconds(offset_us), has_offset};
}

}  // namespace quorix::core::timefmt
