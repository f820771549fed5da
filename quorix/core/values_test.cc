/*
 * Tests the value texts and predicates through tables of inputs and expected results, printing
 * each failing input with dump().
 */
#include "quorix/core/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorix::core::values {
namespace {

TEST(ValuesTextForm, Scalars) {
  struct Case {
    Json in;
    std::string out;
  };
  // The extreme int64 and uint64 values check that both integer kinds print exactly. The float
  // rows sit on either side of float_text's switch to exponent form: 1e15 stays plain and 1e16
  // does not.
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"it's", "it's"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {2.0, "2.0"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-05, "1.5e-05"},
      {-0.0, "-0.0"},
      {std::nan(""), "nan"},
      {-HUGE_VAL, "-inf"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.in), c.out) << c.in.dump();
}

TEST(ValuesTextForm, ContainersUseDisplayForm) {
  const Json list = Json::array({"a", 1, 2.5, true, nullptr, "it's"});
  // Inside a list, the text holding a single quote is expected in double quotes, while the other
  // texts use single quotes.
  EXPECT_EQ(text_form(list), "['a', 1, 2.5, True, None, \"it's\"]");
  EXPECT_EQ(display_text(list), text_form(list));

  Json map = Json::object();
  map["z"] = nullptr;
  map["a"] = Json::array({Json::object(), Json::array()});
  map["k\n"] = Json{{"x", "中"}};
  // The expected text keeps insertion order ('z' before 'a'), escapes the newline in the key, and
  // leaves the non-ASCII character as it is.
  EXPECT_EQ(text_form(map), "{'z': None, 'a': [{}, []], 'k\\n': {'x': '中'}}");
  EXPECT_EQ(text_form(Json::array()), "[]");
  EXPECT_EQ(text_form(Json::object()), "{}");
}

TEST(ValuesDisplay, TextsAreQuoted) {
  EXPECT_EQ(display_text("a"), "'a'");
  EXPECT_EQ(display_text("a\\b\t"), "'a\\\\b\\t'");
  // A text holding both quote kinds stays in single quotes, with the single quote escaped.
  EXPECT_EQ(display_text("\"'"), "'\"\\''");
  EXPECT_EQ(display_text(3), "3");
  EXPECT_EQ(display_text(nullptr), "None");
}

TEST(ValuesPredicates, EmptyBlankAndTypeName) {
  struct Case {
    Json in;
    bool empty, blank;
    std::string type;
  };
  // Zero, false and empty containers are empty but not blank; a lone blank is neither; -0.0 is
  // empty and NaN is not.
  const Case cases[] = {
      {nullptr, true, true, "NoneType"},
      {"", true, true, "str"},
      {" ", false, false, "str"},
      {0, true, false, "int"},
      {std::uint64_t{0}, true, false, "int"},
      {std::uint64_t{5}, false, false, "int"},
      {-1, false, false, "int"},
      {0.0, true, false, "float"},
      {-0.0, true, false, "float"},
      {std::nan(""), false, false, "float"},
      {0.5, false, false, "float"},
      {false, true, false, "bool"},
      {true, false, false, "bool"},
      {Json::array(), true, false, "list"},
      {Json::array({nullptr}), false, false, "list"},
      {Json::object(), true, false, "dict"},
      {Json{{"a", 1}}, false, false, "dict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_empty(c.in), c.empty) << c.in.dump();
    EXPECT_EQ(is_blank(c.in), c.blank) << c.in.dump();
    EXPECT_EQ(type_name(c.in), c.type) << c.in.dump();
  }
}

}  // namespace
}  // namespace quorix::core::values
