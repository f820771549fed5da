/*
 * Checks the text helpers with table-driven gtest cases, comparing each result with an exact
 * expected string or value. Inputs with non-ASCII characters are built with u8, which goes through
 * append_utf8, so several tests also rely on that encoder. The cases aim at edge behavior: invalid
 * bytes, empty input, int64 limits, characters that count as space or break, and the switch points
 * of number formatting.
 */
#include "quorix/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorix::core::text {
namespace {

// Builds the UTF-8 form of one code point so tests can name characters by number rather than embed
// them.
std::string u8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// The first list holds code points is_space must accept; the second holds near misses such as
// U+200B and U+FEFF, which are not white space, and U+0084, just below U+0085.
TEST(TextSpace, MatchesTheStripSet) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                             0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<int>(c);
  const char32_t others[] = {0x00, 0x08, 0x21, 'a', 0x84, 0x200B, 0x2060, 0xFEFF, 0x180E};
  for (char32_t c : others) EXPECT_FALSE(is_space(c)) << std::hex << static_cast<int>(c);
}

TEST(TextTrim, StripsUnicodeSpaceOnly) {
  const std::string ideo = u8(0x3000), nbsp = u8(0xA0), zwsp = u8(0x200B);
  EXPECT_EQ(trim(ideo + " \t\x1c\x1f" + "a b" + nbsp + "\n"), "a b");
  // The zero-width space is not white space, so trim leaves it at both ends.
  EXPECT_EQ(trim(zwsp + "a" + zwsp), zwsp + "a" + zwsp);
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_left("  a  "), "a  ");
  EXPECT_EQ(trim_right("  a  "), "  a");
  EXPECT_EQ(trim_chars("xxaxyx", U"xy"), "a");
  // trim_chars compares whole code points, so a multi-byte dash is removed as one unit.
  EXPECT_EQ(trim_chars("——a——", U"—"), "a");
  // A stray byte is not white space and survives untouched.
  EXPECT_EQ(trim(" \xff "), "\xff");
}

TEST(TextSplit, WhitespaceRuns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_whitespace("  a \t b" + u8(0x3000) + "c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_whitespace("a" + u8(0x200B) + "b"), (V{"a" + u8(0x200B) + "b"}));
  EXPECT_EQ(split_whitespace("   "), V{});
}

TEST(TextSplit, LinesAtEveryBreak) {
  using V = std::vector<std::string>;
  // Each of LF, CR LF, CR, VT and FF ends one line; CR LF is a single break, not two.
  EXPECT_EQ(split_lines("a\nb\r\nc\rd\ve\ff"), (V{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split_lines("a\x1c"
                        "b\x1d"
                        "c\x1e"
                        "d"),
            (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a" + u8(0x85) + "b" + u8(0x2028) + "c" + u8(0x2029) + "d"),
            (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\x1f"
                        "b"),
            (V{"a\x1f"
               "b"}));  // U+001F is no line break
  EXPECT_EQ(split_lines("a\n"), (V{"a"}));
  // Empty lines between breaks are kept, but the final break adds no trailing empty line.
  EXPECT_EQ(split_lines("a\n\nb\n\n"), (V{"a", "", "b", ""}));
  // A lone CR LF is one break ending one empty line.
  EXPECT_EQ(split_lines("\r\n"), (V{""}));
  EXPECT_EQ(split_lines(""), V{});
}

TEST(TextSplit, SeparatorJoinReplace) {
  using V = std::vector<std::string>;
  // Unlike split_lines, split keeps the empty part after a trailing separator.
  EXPECT_EQ(split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  // Each 'a' becomes "bb" and the inserted text is not searched again, giving six b's.
  EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replace_all("abcabc", "bc", ""), "aa");
}

TEST(TextCase, FullUnicodeMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("ǆ é ﬁ"), "Ǆ É FI");
  EXPECT_EQ(to_lower("ÀÉÎ İ"), "àéî i̇");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_upper("abc123中文"), "ABC123中文");
  EXPECT_EQ(casefold("Straße"), "strasse");
  // Folding maps both sigma forms to the same letter, so the two strings compare equal.
  EXPECT_EQ(casefold("ΣΑΣ"), casefold("σας"));
  EXPECT_EQ(to_upper(""), "");
}

TEST(TextUtf8, LossyDecodeDropsBadBytes) {
  struct Case {
    std::string in, out;
  };
  // Each case also checks is_valid_utf8: the input is valid exactly when nothing was dropped.
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xff"
       "b",
       "ab"},
      {"\xe2\x82"
       "A",
       "A"},                                     // truncated sequence
      {"\xed\xa0\x80x", "x"},                    // encoded surrogate
      {"\xc0\xaf", ""},                          // overlong
      {"\xf4\x90\x80\x80", ""},                  // past U+10FFFF
      {"\xe4\xb8\xad\x80\xe6\x96\x87", "中文"},  // stray continuation
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
  EXPECT_EQ(to_u32("a\xff"
                   "é😀"),
            U"aé😀");
  EXPECT_EQ(from_u32(U"aé😀"), "aé😀");
  EXPECT_EQ(from_u32(std::u32string{U'a', 0xD800, U'b'}), "ab");
}

TEST(TextUtf8, ReplacingDecodeMarksEachBadSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Against the lossy table: a truncated sequence gives one mark for its valid start, while bytes
  // rejected at their first continuation (surrogate, overlong, past U+10FFFF) get one mark each.
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82"
       "A",
       r + "A"},                                          // truncated: one mark for the whole start
      {"\xed\xa0\x80x", r + r + r + "x"},                 // encoded surrogate
      {"\xc0\xaf", r + r},                                // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},                // past U+10FFFF
      {"\xe4\xb8\xad\x80\xe6\x96\x87", "中" + r + "文"},  // stray continuation
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", r},  // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_replace(c.in), c.out) << c.in;
}

TEST(TextEscapes, PercentAndFormDecoding) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  struct Case {
    std::string in, bytes, form;
  };
  // Each input is checked twice: percent_decode_bytes keeps raw bytes, while form_decode also
  // turns '+' into a space and replaces invalid UTF-8, as "%ff" shows.
  const Case cases[] = {
      {"", "", ""},
      {"%41", "A", "A"},
      {"a+b", "a+b", "a b"},
      {"%2B%2b", "++", "++"},
      {"%e4%B8%AD", "中", "中"},
      {"%ff", "\xff", "\xEF\xBF\xBD"},  // bytes stay bytes; a form value is text
      {"100%", "100%", "100%"},         // no digits after the sign
      {"%4", "%4", "%4"},
      {"%zz%4g", "%zz%4g", "%zz%4g"},
      {"%%41", "%A", "%A"},
      {"%2e%2E", "..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_bytes(c.in), c.bytes) << c.in;
    EXPECT_EQ(form_decode(c.in), c.form) << c.in;
  }
}

TEST(TextTerminal, DropsControlAndFormatCharacters) {
  // Mixes an escape sequence, bell, a C1 control, DEL, bidirectional and zero-width characters;
  // only the control characters go, so the printable "[31m" stays.
  const std::string hostile = "a\x1b[31mb\x07" + u8(0x9B) + "c\x7f" + u8(0x202E) + "d" +
                              u8(0x200B) + u8(0xFEFF) + "\n\te\r" + u8(0x2066) + "中";
  EXPECT_EQ(without_terminal_controls(hostile), "a[31mbcde中");
  EXPECT_EQ(without_terminal_controls(hostile, U"\n\t"), "a[31mbcd\n\te中");
  // Letters, marks and spaces of other scripts stay; bad bytes go.
  EXPECT_EQ(without_terminal_controls("é ü\xff x" + u8(0x3000) + "y"), "é ü x" + u8(0x3000) + "y");
}

TEST(TextUtf8, CodePointLengthsAndCuts) {
  // Each CJK character and the emoji count as one unit although they take three or four bytes.
  EXPECT_EQ(length("中文ab😀"), 5u);
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(prefix("中文ab😀", 3), "中文a");
  EXPECT_EQ(prefix("中文", 10), "中文");
  EXPECT_EQ(substr("中文ab😀", 2), "ab😀");
  EXPECT_EQ(substr("中文ab😀", 1, 2), "文a");
  EXPECT_EQ(substr("ab", 5), "");
}

TEST(TextNumbers, ParseInt) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> out;
  };
  // Covers the int64 edges: the minimum parses through negative accumulation, and one past either
  // end is rejected.
  const Case cases[] = {
      {" -3 ", -3},
      {"+7", 7},
      {"007", 7},
      {"1_000", 1000},
      {"\xe3\x80\x80"
       "42\n",
       42},
      {"١٢", 12},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"2.5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-", std::nullopt},
      {"- 3", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"²", std::nullopt},  // a digit, but not a decimal one
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.out) << c.in;
}

TEST(TextNumbers, ParseFloat) {
  struct Case {
    std::string in;
    std::optional<double> out;
  };
  // 1e400 overflows to infinity and 1e-400 underflows to zero rather than failing; digits of other
  // scripts and underscores are taken as in parse_int.
  const Case cases[] = {
      {" 2.5 ", 2.5},
      {"-3", -3.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1_000.5", 1000.5},
      {"+1E-2", 0.01},
      {"١.٥", 1.5},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"1e400", HUGE_VAL},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"infinit", std::nullopt},
      {"1_.5", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.in), c.out) << c.in;
  // NaN compares unequal to itself, so it is checked with std::isnan outside the table.
  ASSERT_TRUE(parse_float(" NaN ").has_value());
  EXPECT_TRUE(std::isnan(*parse_float(" NaN ")));
}

TEST(TextNumbers, FloatRepr) {
  struct Case {
    double in;
    const char* out;
  };
  // Cases sit on both sides of the plain range: 0.0001 and 1e15 stay plain, while 1e-05 and 1e16
  // switch to exponent form.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.in), c.out);
}

TEST(TextRepr, QuotesAndEscapes) {
  struct Case {
    std::string in, out;
  };
  // Covers the quote choice, each escape form, printable non-ASCII kept as it is, and an invalid
  // byte shown as \xff.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"'\"", "'\\'\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"中文é", "'中文é'"},
      {u8(0xA0), "'\\xa0'"},
      {u8(0x3000) + u8(0x200B), "'\\u3000\\u200b'"},
      {u8(0xE0000 + 1), "'\\U000e0001'"},
      {"😀", "'😀'"},
      {"a\xff", "'a\\xff'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_repr(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorix::core::text
