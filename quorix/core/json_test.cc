/*
 * Tests for quorix::Json: the text dump() writes, the streaming writers, the strict parser, file
 * reading, and objects backed by IndexedMap. Writer tests compare exact text for the compact,
 * file, indented and escaped forms, and compare floats with text::float_repr. dump_to() and
 * dump_members_to() must give pieces that join to dump()'s text. Parser tests check value types,
 * member order, repeated keys and exact error messages, and file tests work in a fresh temporary
 * folder each. Object tests use sizes on both sides of the 32-member point where a table is built,
 * and the last test requires traces identical to nlohmann::ordered_json's.
 */
#include "quorix/core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"

namespace quorix::core::json {
namespace {

using ::testing::HasSubstr;

// Shared document: a non-ASCII text, a list whose 2.0 must keep its ".0", empty containers, and a
// map whose keys are not in alphabetical order, so kept order shows in the output.
Json nested() {
  Json doc = Json::object();
  doc["name"] = "竞品";
  doc["list"] = Json::array({1, 2.0, Json::object(), Json::array()});
  doc["map"] = Json{{"b", nullptr}, {"a", true}};
  doc["empty"] = Json::object();
  return doc;
}

TEST(JsonDump, CompactDefaults) {
  EXPECT_EQ(dump(nested()),
            "{\"name\": \"\\u7ade\\u54c1\", \"list\": [1, 2.0, {}, []], "
            "\"map\": {\"b\": null, \"a\": true}, \"empty\": {}}");
  EXPECT_EQ(dump(Json::array()), "[]");
  EXPECT_EQ(dump("x"), "\"x\"");
  EXPECT_EQ(dump(nullptr), "null");
  EXPECT_EQ(dump(false), "false");
  EXPECT_EQ(dump(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(dump(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// file_options() keeps "竞品" as UTF-8 and indents by two. Empty containers stay "{}" and "[]" with
// nothing inside, and no newline follows the last bracket.
TEST(JsonDump, FileFormIndentsByTwo) {
  EXPECT_EQ(dump_for_file(nested()),
            "{\n"
            "  \"name\": \"竞品\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"map\": {\n"
            "    \"b\": null,\n"
            "    \"a\": true\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(dump_for_file(Json::object()), "{}");
  EXPECT_EQ(dump_for_file(Json::array()), "[]");
}

// Indent 0 gives newlines with no spaces. An explicit item separator is used as given even when
// indenting, so ", " leaves "1, " before the newline.
TEST(JsonDump, IndentAndSeparators) {
  const Json doc = Json{{"a", Json::array({1, 2})}};
  EXPECT_EQ(dump(doc, {.indent = 0}), "{\n\"a\": [\n1,\n2\n]\n}");
  EXPECT_EQ(dump(doc, {.indent = 4}), "{\n    \"a\": [\n        1,\n        2\n    ]\n}");
  EXPECT_EQ(dump(doc, {.item_separator = ",", .key_separator = ":"}), "{\"a\":[1,2]}");
  EXPECT_EQ(dump(doc, {.indent = 1, .item_separator = ", "}), "{\n \"a\": [\n  1, \n  2\n ]\n}");
}

TEST(JsonDump, StringEscapes) {
  struct Case {
    std::string in;
    std::string ascii;  // ensure_ascii
    std::string raw;    // non-ASCII as is
  };
  const Case cases[] = {
      {"é", "\"\\u00e9\"", "\"é\""},
      {"😀", "\"\\ud83d\\ude00\"", "\"😀\""},
      {"中文", "\"\\u4e2d\\u6587\"", "\"中文\""},
      {"\"\\/", "\"\\\"\\\\/\"", "\"\\\"\\\\/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"", "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\\u007f\"", "\"\x7f\""},
      {"\xe2\x80\xa8", "\"\\u2028\"", "\"\xe2\x80\xa8\""},
      {"a\xff"
       "b",
       "\"ab\"",
       "\"a\xff"
       "b\""},
  };
  // The emoji above U+FFFF shows the surrogate pair in lower-case hex.
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.in), c.ascii) << c.in;
    EXPECT_EQ(dump(c.in, {.ensure_ascii = false}), c.raw) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(dump(Json{{"é", 1}}), "{\"\\u00e9\": 1}");
}

// 1e15 is still positional with ".0", while 1e16 switches to an exponent with a sign. 1.5e-05
// keeps a two-digit exponent, and -0.0 keeps its sign.
TEST(JsonDump, FloatsAndNonFiniteNumbers) {
  EXPECT_EQ(dump(Json::array({2.0, 0.0001, 1e15, 1e16, 1.5e-05, -0.0, 0.1})),
            "[2.0, 0.0001, 1000000000000000.0, 1e+16, 1.5e-05, -0.0, 0.1]");
  const Json odd = Json::array({std::nan(""), HUGE_VAL, -HUGE_VAL});
  EXPECT_EQ(dump(odd), "[NaN, Infinity, -Infinity]");
  // Each of NaN, Infinity and -Infinity must throw on its own with the exact message. The finite
  // 1.5 afterwards shows allow_nan=false refuses nothing else.
  for (const auto& v : odd) {
    try {
      dump(v, {.allow_nan = false});
      ADD_FAILURE() << "accepted " << v;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  EXPECT_EQ(dump(1.5, {.allow_nan = false}), "1.5");
}

// Every float is written with the digits and the notation of the text form of values.
TEST(JsonDump, FloatsAreWrittenInTheirTextForm) {
  // Fixed values at hard spots: sums that are not short decimals, ties like 2.675, both sides of
  // 1e-4 and of 1e15/1e16 where notation changes, the smallest subnormal, and signed zeros.
  std::vector<double> values = {
      0.1,      0.2,      0.30000000000000004, 1.0 / 3,    2.675,     1e-4,
      9.99e-05, 0.00012,  123456.789,          1e14 + 0.5, 1e15 - 1,  999999999999999.9,
      1e15,     1e15 + 2, 123456789012345.6,   5e-324,     1e300,     -0.0,
      0.0,      -2.5,     4503599627370497.0,  0.0248 * 3, 1.1 * 1.1, 100.0};
  // A fixed seed makes any failing value reproducible.
  std::mt19937_64 rng(20260314);
  for (int i = 0; i < 200000; ++i) {
    // Decimals of 1 to 15 digits with the point anywhere, and doubles of any bits.
    const auto m = static_cast<double>((rng() % 1000000000000000ULL) >> (rng() % 50));
    const double scale = std::pow(10.0, static_cast<double>(rng() % 9));
    values.push_back((rng() % 2 == 0 ? -m : m) / scale);
    // Random bits read as a double reach every exponent and subnormals. Non-finite patterns are
    // skipped because the previous test covers them.
    const std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double d : values) {
    // ASSERT stops at the first mismatch instead of reporting up to 400000, and hexfloat prints
    // the exact bits.
    ASSERT_EQ(dump(d), text::float_repr(d)) << std::hexfloat << d;
  }
}

// Sorting compares UTF-8 bytes: "Beta" (0x42) comes before lower-case keys, and "é" (lead byte
// 0xC3) comes after every ASCII key. The nested map is sorted too (x before y).
TEST(JsonDump, KeyOrderKeptOrSorted) {
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["alpha"] = Json{{"y", 1}, {"x", 2}};
  doc["Beta"] = 3;
  doc["é"] = 4;
  EXPECT_EQ(dump(doc, {.ensure_ascii = false}),
            "{\"zeta\": 1, \"alpha\": {\"y\": 1, \"x\": 2}, \"Beta\": 3, \"é\": 4}");
  EXPECT_EQ(dump(doc, {.ensure_ascii = false, .sort_keys = true}),
            "{\"Beta\": 3, \"alpha\": {\"x\": 2, \"y\": 1}, \"zeta\": 1, \"é\": 4}");
}

// Documents far larger than a piece: the text handed over piece by piece, never whole.
TEST(JsonDump, PiecesJoinToTheWholeText) {
  Json rows = Json::array();
  for (int i = 0; i < 4000; ++i) {
    rows.push_back({{"id", i},
                    {"keyword", "台灯 \"desk\" lamp " + std::to_string(i)},
                    {"rate", i / 7.0},
                    {"tags", Json::array({"a", Json::object(), nullptr})}});
  }
  // 4000 rows plus a text of three piece sizes make a document many pieces long.
  const Json doc = {{"rows", rows}, {"long", std::string(3 * DUMP_PIECE_BYTES, 'x')}};
  for (const WriteOptions& options : {WriteOptions{}, file_options()}) {
    std::vector<std::string> pieces;
    dump_to(doc, options, [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, dump(doc, options));
    // Having more than joined/(2·DUMP_PIECE_BYTES) pieces means pieces average under twice the
    // piece size.
    EXPECT_GT(pieces.size(), joined.size() / (2 * DUMP_PIECE_BYTES));
    // Only the piece holding the long text may pass twice the piece size.
    EXPECT_LE(std::count_if(pieces.begin(), pieces.end(),
                            [](const std::string& p) { return p.size() > 2 * DUMP_PIECE_BYTES; }),
              1);
  }
}

TEST(JsonDump, MembersWriteTheObjectTheyWouldMake) {
  // Member holds pointers, so these values must outlive the dump_members_to() call. Each option
  // set must reproduce dump() of the built object exactly.
  const Json values[] = {Json::array(), nested(), Json("a\nb"), Json(2.5)};
  const Json whole = {
      {"empty", values[0]}, {"doc", values[1]}, {"text", values[2]}, {"n", values[3]}};
  const WriteOptions compact{.item_separator = ",", .key_separator = ":"};
  for (const WriteOptions& options : {WriteOptions{}, file_options(), compact}) {
    std::string text;
    dump_members_to(
        {{"empty", &values[0]}, {"doc", &values[1]}, {"text", &values[2]}, {"n", &values[3]}},
        options, [&](std::string_view piece) { text += piece; });
    EXPECT_EQ(text, dump(whole, options));
  }
  std::string empty;
  // With no members the result is "{}" even with indent 2, as for an empty object.
  dump_members_to({}, file_options(), [&](std::string_view piece) { empty += piece; });
  EXPECT_EQ(empty, "{}");
  const Json nan = std::nan("");
  // A member's NaN under allow_nan=false throws the same ValueError as dump().
  EXPECT_THROW(dump_members_to({{"x", &nan}}, {.allow_nan = false}, [](std::string_view) {}),
               ValueError);
}

TEST(JsonParse, ValuesAndOrder) {
  // A leading space and a trailing newline are accepted as whitespace. The escaped surrogate pair
  // combines into one 😀, and 1E2 reads as a float because of its exponent.
  const Json doc = parse(
      " {\"z\": 1, \"a\": [true, false, null, \"x\\u00e9\\ud83d\\ude00\"],"
      " \"f\": 2.5, \"e\": 1E2, \"n\": -0, \"s\": \"\\/\\\\\\\"\"}\n");
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "f", "e", "n", "s"}));
  EXPECT_TRUE(doc["z"].is_number_integer());
  EXPECT_EQ(doc["a"][3], "xé😀");
  EXPECT_TRUE(doc["e"].is_number_float());
  EXPECT_EQ(doc["e"], 100.0);
  EXPECT_EQ(doc["s"], "/\\\"");
  // Scalars are documents too; a repeated key keeps its place and takes the last value.
  EXPECT_EQ(parse("3"), 3);
  // The repeated "a" keeps its first place before "b" and takes the last value, 3.
  EXPECT_EQ(dump(parse("{\"a\": 1, \"b\": 2, \"a\": 3}")), "{\"a\": 3, \"b\": 2}");
}

// uint64 max does not fit int64, so it reads as unsigned, while int64 min fits int64. 1e400
// overflows to infinity, and the 30-digit integer, beyond uint64, becomes a float.
TEST(JsonParse, NonFiniteAndLargeNumbers) {
  const Json doc = parse(
      "[NaN, Infinity, -Infinity, 18446744073709551615, "
      "-9223372036854775808, 1e400, 123456789012345678901234567890]");
  EXPECT_TRUE(std::isnan(doc[0].get<double>()));
  EXPECT_EQ(doc[1].get<double>(), HUGE_VAL);
  EXPECT_EQ(doc[2].get<double>(), -HUGE_VAL);
  EXPECT_TRUE(doc[3].is_number_unsigned());
  EXPECT_EQ(doc[3].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(doc[5].get<double>(), HUGE_VAL);
  EXPECT_TRUE(doc[6].is_number_float());
  EXPECT_DOUBLE_EQ(doc[6].get<double>(), 1.2345678901234568e29);
  // Past a double's range and below int64's, numbers read as the C library reads them.
  const Json edges = parse("[-1e400, 1e-400, -0.0, 5e-324, -9223372036854775809, 0.1]");
  EXPECT_EQ(edges[0].get<double>(), -HUGE_VAL);
  EXPECT_EQ(edges[1].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(edges[2].get<double>()));
  EXPECT_EQ(edges[3].get<double>(), std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(edges[4].is_number_float());
  EXPECT_EQ(edges[4].get<double>(), -9223372036854775808.0);
  EXPECT_EQ(edges[5].get<double>(), 0.1);
}

// Containers inside containers, repeated keys at every depth.
TEST(JsonParse, NestedContainersKeepTheirItems) {
  // The second top-level "a" replaces the whole first object but keeps the first place, so "a"
  // still comes before "b". Inside, "y" takes 3 yet stays ahead of "z".
  const Json doc = parse(
      R"({"a": {"x": 1, "x": [1, {"y": 2, "z": [], "y": 3}], "w": {}}, "b": [[], {}, [1, [2]]],)"
      R"( "a": {"last": true}})");
  EXPECT_EQ(dump(doc), R"({"a": {"last": true}, "b": [[], {}, [1, [2]]]})");
  const Json inner = parse(R"({"x": 1, "x": [1, {"y": 2, "z": [], "y": 3}], "w": {}})");
  EXPECT_EQ(dump(inner), R"({"x": [1, {"y": 3, "z": []}], "w": {}})");
  // 100 members pass kIndexFrom, so the parsed object is searched through its table.
  Json big = Json::object();
  for (int i = 0; i < 100; ++i) big["k" + std::to_string(i)] = Json::array({i, {{"i", i}}});
  EXPECT_EQ(parse(dump(big)), big);
  EXPECT_EQ(parse(dump(big))["k77"][1]["i"], 77);
}

// Equality is order-sensitive, so these checks also prove member order survives. The file form's
// raw UTF-8 must parse too.
TEST(JsonParse, RoundTripsTheWriter) {
  const Json doc = nested();
  EXPECT_EQ(parse(dump(doc)), doc);
  EXPECT_EQ(parse(dump_for_file(doc)), doc);
}

TEST(JsonParse, RefusesMalformedDocuments) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{} x", "Extra data: line 1 column 4 (char 3)"},
      {"[1]\n[2]", "Extra data: line 2 column 1 (char 4)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"中\tx\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"// c\n{}", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"[1,]", ""},
      {"{\"a\":1,}", ""},
      {"\"\xff\"", ""},
      {std::string(2000, '['), ""},
  };
  for (const auto& c : cases) {
    try {
      parse(c.in);
      // ADD_FAILURE lets the loop go on, so every accepted case is reported.
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const JsonDecodeError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.in;
      }
    }
  }
}

TEST(JsonParse, LoneSurrogateEscapeReadsAsReplacement) {
  EXPECT_EQ(parse("\"a\\ud800b\""),
            "a\xEF\xBF\xBD"
            "b");
}

class JsonFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces XXXXXX to make a unique folder, so tests never share files. TearDown removes
  // the folder with everything in it.
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "jsontest-XXXXXX").string();
    // Failing here skips the test body, which would otherwise write into an empty path.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // Binary mode writes bytes such as the BOM unchanged. The temporary stream closes at the end
    // of the statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(JsonFileTest, ReadsAFile) {
  EXPECT_EQ(read_file(write("a.json", dump_for_file(nested()))), nested());
}

// A missing file must surface as FileNotFoundError, not be mistaken for bad JSON.
TEST_F(JsonFileTest, MissingFileIsNotADecodeError) {
  EXPECT_THROW(read_file(dir_ / "missing.json"), FileNotFoundError);
}

TEST_F(JsonFileTest, MalformedFileNamesThePath) {
  const auto path = write("bad.json", "{\"a\": ");
  try {
    read_file(path);
    FAIL() << "accepted";
  } catch (const JsonDecodeError& e) {
    EXPECT_THAT(e.what(), HasSubstr(path.string()));
    EXPECT_THAT(e.what(), HasSubstr("Expecting value"));
  }
  EXPECT_THROW(read_file(write("bom.json", "\xEF\xBB\xBF{}")), JsonDecodeError);
}

// The JsonDecodeError handler is placed first so a folder taken for bad text fails with a clear
// message. The OSError must carry a nonzero code and the path.
TEST_F(JsonFileTest, UnreadableFileIsAnOSError) {
  try {
    read_file(dir_);  // a folder
    FAIL() << "accepted";
  } catch (const JsonDecodeError&) {
    FAIL() << "a folder is not a malformed document";
  } catch (const OSError& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_THAT(e.what(), HasSubstr(dir_.string()));
  }
}

// Objects switch from a member-by-member search to a hash table past a few members; every
// size must keep insertion order, first place for a repeated key, and working lookups.
TEST(JsonObjects, OrderAndLookupsAtEverySize) {
  // The sizes straddle kIndexFrom (32): 32 still searches member by member and 33 builds a
  // 128-slot table (64 < 66). 34 is placed into that table, and 65 doubles it to 256 because 130 >
  // 128.
  for (const int n : {0, 1, 15, 16, 17, 31, 32, 33, 34, 64, 65, 1000}) {
    SCOPED_TRACE(n);
    Json doc = Json::object();
    // Keys go in descending order, so insertion order differs from sorted order.
    for (int i = n - 1; i >= 0; --i) doc["k" + std::to_string(i)] = i;
    doc["k0"] = "again";  // already there: keeps its place
    // For n = 0, "k0" is new, so the object holds one member.
    ASSERT_EQ(doc.size(), static_cast<std::size_t>(n == 0 ? 1 : n));
    int expected = n - 1;
    for (const auto& [key, value] : doc.items()) {
      // Only n = 0 reaches this: its one member "k0" has no expected predecessor.
      if (expected < 0) break;
      EXPECT_EQ(key, "k" + std::to_string(expected));
      --expected;
    }
    // Starts at 1 because "k0" now holds "again".
    for (int i = 1; i < n; ++i) ASSERT_EQ(doc.at("k" + std::to_string(i)), i);
    EXPECT_EQ(doc["k0"], "again");
    EXPECT_FALSE(doc.contains("k" + std::to_string(n + 1)));
    EXPECT_EQ(doc.count("missing"), 0u);
    EXPECT_THROW((void)doc.at("missing"), Json::out_of_range);
  }
}

TEST(JsonObjects, EraseKeepsOrderAndLookups) {
  // For 33, removing 11 multiples of three and then two more leaves 20, below 32, so the table is
  // dropped. 36 and 40 also end below 32, 10 never has a table, and 500 keeps one (331 left).
  for (const int n : {10, 33, 34, 36, 40, 500}) {
    SCOPED_TRACE(n);
    Json doc = Json::object();
    for (int i = 0; i < n; ++i) doc[std::to_string(i)] = i;
    // Drop every third member, then one from the front and the last one by iterator.
    for (int i = 0; i < n; i += 3) EXPECT_EQ(doc.erase(std::to_string(i)), 1u);
    EXPECT_EQ(doc.erase("absent"), 0u);
    // Iterator erases of the first and last members go through the same in-place rebuild as key
    // erases.
    doc.erase(doc.begin());
    doc.erase(std::prev(doc.end()));
    std::vector<int> left;
    for (int i = 0; i < n; ++i) {
      if (i % 3 != 0) left.push_back(i);
    }
    left.erase(left.begin());
    left.pop_back();
    ASSERT_EQ(doc.size(), left.size());
    std::size_t pos = 0;
    for (const auto& [key, value] : doc.items()) EXPECT_EQ(key, std::to_string(left[pos++]));
    for (int i = 0; i < n; ++i) {
      const bool kept = std::find(left.begin(), left.end(), i) != left.end();
      ASSERT_EQ(doc.contains(std::to_string(i)), kept) << i;
      if (kept) {
        ASSERT_EQ(doc[std::to_string(i)], i);
      }
    }
    // Appending after erasing lands last and is found.
    doc["new"] = true;
    EXPECT_EQ(doc.items().begin().key(), std::to_string(left.front()));
    EXPECT_EQ(std::prev(doc.end()).key(), "new");
    EXPECT_EQ(doc.at("new"), true);
  }
}

TEST(JsonObjects, CopiesComparisonsAndParsing) {
  // 300 members, then "m7" again: the size stays 300 and "m7" keeps position 7 with "last".
  std::string text = "{";
  for (int i = 0; i < 300; ++i)
    text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"m7\": \"last\"}";
  const Json parsed = parse(text);
  ASSERT_EQ(parsed.size(), 300u);
  EXPECT_EQ(parsed.begin().key(), "m0");
  EXPECT_EQ(parsed["m7"], "last");
  EXPECT_EQ(std::next(parsed.begin(), 7).key(), "m7");

  Json copy = parsed;
  EXPECT_EQ(copy, parsed);
  copy["m299"] = 0;
  EXPECT_NE(copy, parsed);
  // Changing the copy leaves the original's value and lookups untouched.
  EXPECT_EQ(parsed["m299"], 299);  // the copy has its own table
  // Erasing and re-adding "m299" puts it last again, which was its place, so the copy equals the
  // original once more.
  copy.erase("m299");
  copy["m299"] = 299;
  EXPECT_EQ(copy, parsed);

  // Equality follows member order, as before.
  EXPECT_NE(parse("{\"a\": 1, \"b\": 2}"), parse("{\"b\": 2, \"a\": 1}"));
  Json moved = std::move(copy);
  EXPECT_EQ(moved.at("m150"), 150);
  // update() replaces "m1" in place and appends "extra" at the end.
  moved.update(Json{{"m1", "one"}, {"extra", 1}});
  EXPECT_EQ(moved["m1"], "one");
  EXPECT_EQ(std::prev(moved.end()).key(), "extra");
  EXPECT_EQ(dump(Json{{"b", 1}, {"a", 2}}, {.sort_keys = true}), "{\"a\": 2, \"b\": 1}");
}

// Every object operation the code relies on, run on quorix::Json and on nlohmann's own
// ordered_json (the behaviour callers were written against), at sizes on both sides of the
// point where an object gets its member table. Each case leaves a trace of what it saw and
// the final document; the two traces must match byte for byte.
template <class J>
J numbered(int n, const std::string& prefix = "k") {
  // Keys prefix0 to prefix(n-1) in increasing order.
  J doc = J::object();
  for (int i = 0; i < n; ++i) doc[prefix + std::to_string(i)] = i;
  return doc;
}

// Runs case `op` on an n-member document of type J. The trace is each noted value followed by "|",
// then the final dump. Bools stream as 1 or 0 for both types.
template <class J>
std::string object_trace(int n, int op) {
  J doc = numbered<J>(n);
  std::string trace;
  const auto note = [&trace](const auto& value) {
    std::ostringstream out;
    out << value;
    trace += out.str();
    trace += '|';
  };
  // The middle key, e.g. "k16" for n = 33. For n = 0 it is "k0", which is absent.
  const std::string mid = "k" + std::to_string(n / 2);
  switch (op) {
    case 0: {  // operator[] on a new and on an existing key, then lookups of every kind
      doc["new"] = "x";
      doc[mid] = "changed";
      doc["k0"] = 7;
      note(doc.contains(mid));
      note(doc.count(std::string_view("new")));
      note(doc.contains(std::string_view("k" + std::to_string(n))));
      note(doc.find("new") != doc.end() ? doc.find("new").key() : "end");
      note(doc.find(std::string("absent")) == doc.end());
      // value() falls back to -1 when "k1" is missing (n ≤ 1).
      note(doc.value("k1", -1));
      break;
    }
    case 1: {  // emplace and insert with keys already there keep the first place and value
      const auto first = doc.emplace("k1", "dup");
      note(first.second);
      note(first.first.key());
      const auto fresh = doc.emplace("z", "new");
      note(fresh.second);
      J extra = J::object();
      extra["k0"] = "other";
      extra["y"] = 1;
      extra["z"] = "other";
      extra["w"] = 2;
      doc.insert(extra.begin(), extra.end());
      // The trace records what each type does with "k2" and the second "v", keys already present.
      doc.push_back(typename J::object_t::value_type("k2", "pushed"));
      doc.push_back({"v", 3});
      doc.push_back({"v", 4});
      break;
    }
    case 2: {  // update() replaces values in place and appends new keys; merging recurses
      doc[mid] = J{{"a", 1}, {"b", 2}};
      // other has n/3 + 40 members, so it crosses the table point even when doc is empty. With
      // merging, mid becomes {"a":1,"b":3,"c":4}, while plain update replaces it.
      J other = numbered<J>(n / 3 + 40, "k");
      other[mid] = J{{"b", 3}, {"c", 4}};
      J merged = doc;
      merged.update(other, true);
      doc.update(other);
      note(merged.dump());
      break;
    }
    case 3: {  // erase by key, by iterator and by range, then append again
      note(doc.erase(mid));
      note(doc.erase("absent"));
      if (!doc.empty()) doc.erase(doc.begin());
      if (doc.size() > 4) {
        // For n = 200, 198 members remain here, so half is 98 and positions 1 to 98 go.
        const auto half = static_cast<std::ptrdiff_t>((doc.size() - 2) / 2);
        doc.erase(std::next(doc.begin()), std::next(doc.begin(), 1 + half));
      }
      for (int i = 0; i < n; ++i) note(doc.contains("k" + std::to_string(i)));
      doc[mid] = "back";
      doc["k0"] = "back";
      // 40 appends cross the table point again after the erases.
      for (int i = 0; i < 40; ++i) doc["again" + std::to_string(i)] = i;
      note(doc.contains("again39"));
      break;
    }
    case 4: {  // copies and moves are independent of the original and keep their lookups
      J copy = doc;
      copy["k0"] = "copy";
      copy["extra"] = true;
      J assigned = J::object();
      assigned["x"] = 1;
      // Copy assignment replaces assigned's own "x".
      assigned = copy;
      assigned.erase("extra");
      J moved = std::move(copy);
      moved["m"] = 1;
      note(doc.dump());
      note(assigned.dump());
      note(moved.dump());
      note(assigned.contains("extra"));
      note(moved.at("extra"));
      doc = std::move(moved);
      doc["after"] = 2;
      break;
    }
    case 5: {  // swap exchanges members and tables
      J other = numbered<J>(40, "o");
      // swap exchanges the hash keys along with the tables, so each side's later lookups and
      // appends must still find members.
      doc.swap(other);
      note(doc.contains("o39"));
      note(other.contains("o39"));
      note(other.dump());
      doc["o40"] = 40;
      other["k" + std::to_string(n)] = n;
      note(other.dump());
      break;
    }
    case 6: {  // clear, then grow past the table point again
      doc.clear();
      note(doc.contains("k0"));
      // After clear(), 50 members go in from r100 down to r51, passing 32 again. They are read
      // back in the other order.
      for (int i = 100; i > 50; --i) doc["r" + std::to_string(i)] = i;
      for (int i = 51; i <= 100; ++i) note(doc.at("r" + std::to_string(i)).template get<int>());
      break;
    }
    case 7: {  // comparisons follow member order and values
      J same = numbered<J>(n);
      J reversed = J::object();
      for (int i = n - 1; i >= 0; --i) reversed["k" + std::to_string(i)] = i;
      J bigger = numbered<J>(n);
      bigger["zz"] = 1;
      note(doc == same);
      note(doc != reversed);
      // For n of 0 or 1, reversed equals doc, so this is only checked from 2 up.
      note(n < 2 || doc != reversed);
      // Comparison is member by member, so doc, a prefix of bigger, is less.
      note(doc < bigger);
      note(bigger < doc);
      note(doc < reversed);
      note(reversed < doc);
      break;
    }
    case 8: {  // parsing: a repeated key keeps its first place and takes the last value,
               // nested objects come out whole
      std::string text = "{";
      // Each member repeats "i"; the trailing "p0" repeats a top-level key, or is new when n = 0.
      for (int i = 0; i < n; ++i) {
        text += "\"p" + std::to_string(i) + "\": {\"i\": " + std::to_string(i) + ", \"i\": [" +
                std::to_string(i) + "]}, ";
      }
      text += "\"p0\": \"last\", \"q\": {\"p0\": 1}}";
      doc = J::parse(text);
      note(doc.size());
      break;
    }
    case 9: {  // an initializer list with repeated keys keeps the first
      // The repeated "a" in the list keeps its first value 1, and emplace("a", 9) changes nothing.
      J list = {{"a", 1}, {"b", 2}, {"a", 3}};
      note(list.dump());
      for (int i = 0; i < n; ++i) list["k" + std::to_string(i)] = i;
      list.emplace("a", 9);
      doc = list;
      break;
    }
    default:
      break;
  }
  // The final document is compared too, so hidden order differences show.
  trace += doc.dump();
  return trace;
}

TEST(JsonObjects, EveryOperationMatchesNlohmannOrderedMap) {
  // Ten sizes by ten cases, each trace compared whole against ordered_json's.
  for (const int n : {0, 1, 5, 31, 32, 33, 34, 64, 65, 200}) {
    for (int op = 0; op <= 9; ++op) {
      SCOPED_TRACE("size " + std::to_string(n) + ", case " + std::to_string(op));
      EXPECT_EQ(object_trace<Json>(n, op), object_trace<nlohmann::ordered_json>(n, op));
    }
  }
}

}  // namespace
}  // namespace quorix::core::json
