/*
 * Checks the time text functions against fixed cases. The `at` helper builds expected time points
 * from civil fields. The Format test pins down the exact output of utc_iso. NowRoundTrips ties
 * utc_now_iso, parse_iso8601 and unix_now together. Two table tests list the texts parse_iso8601
 * must accept, with their UTC results, and the texts it must refuse.
 */
#include "quorix/core/timefmt.h"

#include <gtest/gtest.h>

namespace quorix::core::timefmt {
namespace {

using std::chrono::microseconds;

// Adds the time fields as durations to midnight of the given day, so none of them is
// range-checked; every call passes a valid date.
TimePoint at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return std::chrono::time_point_cast<microseconds>(day) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + microseconds(us);
}

TEST(UtcIsoTest, Format) {
  EXPECT_EQ(utc_iso(at(2026, 4, 1, 8, 30)), "2026-04-01T08:30:00+00:00");
  // 120 microseconds print as six digits with leading zeros.
  EXPECT_EQ(utc_iso(at(2026, 4, 1, 8, 30, 5, 120)), "2026-04-01T08:30:05.000120+00:00");
  EXPECT_EQ(utc_iso(at(1970, 1, 1)), "1970-01-01T00:00:00+00:00");
  // One microsecond before the epoch exercises the day flooring for negative counts.
  EXPECT_EQ(utc_iso(at(1969, 12, 31, 23, 59, 59, 999999)), "1969-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(utc_iso(at(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(utc_iso(at(999, 1, 2)), "0999-01-02T00:00:00+00:00");
}

TEST(UtcIsoTest, NowRoundTrips) {
  std::string now = utc_now_iso();
  auto parsed = parse_iso8601(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  EXPECT_TRUE(parsed->has_offset);
  // The parsed time must format back to the identical text, so no precision is lost in either
  // direction.
  EXPECT_EQ(utc_iso(parsed->utc), now);
  double seconds = unix_now();
  auto since_epoch = std::chrono::duration<double>(parsed->utc.time_since_epoch()).count();
  // The two clock reads happen at different moments; five seconds leaves room for the gap between
  // them.
  EXPECT_NEAR(seconds, since_epoch, 5.0);
}

TEST(ParseIso8601Test, AcceptedForms) {
  // Zoned rows show the offset subtracted: 08:30:00+01:02:03 gives 07:27:57, and 00:30+01:00 on 1
  // January gives 23:30 on the day before. The ten-digit fraction checks truncation to 123456.
  struct Case {
    const char* text;
    TimePoint utc;
    bool has_offset;
  } cases[] = {
      {"2026-04-01", at(2026, 4, 1), false},
      {"20260401", at(2026, 4, 1), false},
      {"2026-04-01T08:30", at(2026, 4, 1, 8, 30), false},
      {"2026-04-01 08:30:15", at(2026, 4, 1, 8, 30, 15), false},
      {"2026-04-01T08", at(2026, 4, 1, 8), false},
      {"2026-04-01T083015", at(2026, 4, 1, 8, 30, 15), false},
      {"2026-04-01T08:30:15.5", at(2026, 4, 1, 8, 30, 15, 500000), false},
      {"2026-04-01T08:30:15,123", at(2026, 4, 1, 8, 30, 15, 123000), false},
      {"2026-04-01T08:30:15.123456", at(2026, 4, 1, 8, 30, 15, 123456), false},
      {"2026-04-01T08:30:15.1234567891", at(2026, 4, 1, 8, 30, 15, 123456), false},
      {"2026-04-01T08:30:00Z", at(2026, 4, 1, 8, 30), true},
      {"2026-04-01T08:30:00+00:00", at(2026, 4, 1, 8, 30), true},
      {"2026-04-01T08:30:00+08:00", at(2026, 4, 1, 0, 30), true},
      {"2026-04-01T08:30:00+0800", at(2026, 4, 1, 0, 30), true},
      {"2026-04-01T08:30:00+08", at(2026, 4, 1, 0, 30), true},
      {"2026-04-01T01:30:00-05:30", at(2026, 4, 1, 7, 0), true},
      {"2026-04-01T08:30:00+01:02:03", at(2026, 4, 1, 7, 27, 57), true},
      {"2026-01-01T00:30:00+01:00", at(2025, 12, 31, 23, 30), true},
      {"2024-02-29T12:00:00.000001Z", at(2024, 2, 29, 12, 0, 0, 1), true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_iso8601(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // On failure, the message also prints the parsed time through utc_iso, for comparison.
    EXPECT_EQ(parsed->utc, c.utc) << c.text << " -> " << utc_iso(parsed->utc);
    EXPECT_EQ(parsed->has_offset, c.has_offset) << c.text;
  }
}

TEST(ParseIso8601Test, RejectedForms) {
  // The refusals cover: missing parts, one-digit fields, impossible dates (2025-02-29, year 0),
  // hour 24, minute or second 60, an empty fraction, a lower-case 'z', blanks at either end, a
  // bare sign, and text after the zone.
  for (const char* text : {"",
                           "2026",
                           "2026-04",
                           "2026-4-1",
                           "2026-13-01",
                           "2026-02-30",
                           "2025-02-29",
                           "0000-01-01",
                           "2026-04-01T",
                           "2026-04-01T24:00",
                           "2026-04-01T08:60",
                           "2026-04-01T08:30:60",
                           "2026-04-01T08:30:15.",
                           "2026-04-01X08:30",
                           "2026-04-01T08:30+24:00",
                           "2026-04-01T08:30z",
                           " 2026-04-01",
                           "2026-04-01 ",
                           "2026-04-01T08:30:00+",
                           "tomorrow",
                           "2026-04-01T08:3",
                           "2026-04-01T08:30:00Z+01:00"}) {
    EXPECT_EQ(parse_iso8601(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quorix::core::timefmt
