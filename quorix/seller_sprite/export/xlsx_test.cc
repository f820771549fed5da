/*
 * Runs export_rows_to_xlsx end to end and checks the workbook it leaves on disk. Each test writes
 * under a TempDir and reads the file back through an external Python script, which prints sheets,
 * cells, header styles, widths and frozen panes as JSON. The tests cover the returned path record,
 * sheet naming with its 31-character cut, column widths and the second high-frequency sheet. They
 * also cover argument and library failures that stop before the output directory exists, and a
 * failed export that keeps the earlier file. Tests that swap the writer library through
 * detail::set_writer_library_names pass an empty list afterwards, after which the default load
 * works again.
 */
#include "quorix/seller_sprite/export/xlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quorix/core/files.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::export_::xlsx {
namespace {

namespace fs = std::filesystem;
using core::files::TempDir;
using domain::exceptions::SellerSpriteConfigError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The workbook as an independent reader (openpyxl) sees it.
Json read_back(const fs::path& workbook) {
  // QUORIX_SOURCE_DIR, when set, locates the checker script in the source tree; otherwise the
  // script is taken from beside this file's compile-time path.
  const char* source = std::getenv("QUORIX_SOURCE_DIR");
  const fs::path script =
      source ? fs::path(source) / "quorix/seller_sprite/export/testdata/check_xlsx.py"
             : fs::path(__FILE__).parent_path() / "testdata/check_xlsx.py";
  // Both paths are single-quoted so spaces survive the shell. stderr is merged so that a script
  // failure shows its output in the pclose message.
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  return Json::parse(out);
}

// Each cell comes as [coordinate, value, type], with "s" for text and "n" for numbers as the
// expectations show. A coordinate the reader did not report gives null, which is how these tests
// see an empty cell.
Json cell(const Json& sheet, std::string_view coordinate) {
  for (const Json& c : sheet["cells"]) {
    if (c[0] == coordinate) return c;
  }
  return nullptr;
}

std::vector<std::string> sheet_names(const Json& book) {
  std::vector<std::string> names;
  for (const Json& s : book["sheets"]) names.push_back(s["name"]);
  return names;
}

// Turns a zero-based column index into spreadsheet letters. For example, 0 gives A and 25 gives Z,
// while 26 becomes 27, whose last letter is A with 1 left over, giving AA.
std::string letters(std::size_t column) {
  std::string out;
  for (++column; column > 0; column = (column - 1) / 26) {
    out.insert(out.begin(), static_cast<char>('A' + (column - 1) % 26));
  }
  return out;
}

TEST(XlsxExportTest, KeywordMinerWorkbookAsAnotherReaderSeesIt) {
  TempDir dir;
  const Json rows = Json::parse(R"J([
    {"keyword": "=HYPERLINK(\"http://x\")", "searches": 1200, "amazonChoice": true,
     "bid": 1.5, "bidMin": 0.5, "bidMax": 1.25, "departments": [{"label": "Home"}],
     "gkDatas": [{"asin": "B01"}, {"asin": "B02"}], "monopolyAsinDtos": [{"asin": "B09"}]},
    {"keyword": "台灯", "searches": 0, "amazonChoice": false, "bid": null}
  ])J");
  const Json params = {{"keyword", "flashlight"}};
  const Json hf = Json::parse(R"([
    {"keyword": "lamp", "frequency": 12, "percentage": 0.5},
    {"keyword": "", "词语": "abc", "frequency": 0, "百分比": "3%"}
  ])");
  // The parent directories do not exist yet, so the export must create them. The record gives the
  // canonical path, the file name and a file URL.
  const fs::path out = dir.path() / "deep" / "job" / "job.xlsx";
  const SellerSpriteExportResult result = export_rows_to_xlsx({.rows = rows,
                                                               .output_path = out,
                                                               .scenario = "keyword-miner",
                                                               .site = "us",
                                                               .params = params,
                                                               .high_frequency_rows = hf});
  EXPECT_EQ(result.path, fs::canonical(out).string());
  EXPECT_EQ(result.filename, "job.xlsx");
  EXPECT_EQ(result.url, "file://" + fs::canonical(out).string());
  EXPECT_EQ(result.format, "xlsx");

  const Json book = read_back(out);
  // The main title joins the upper-cased site, the keyword from params and the row count. The
  // high-frequency rows add a second sheet.
  EXPECT_THAT(sheet_names(book), ElementsAre("US-flashlight(2)_", "Unique Words"));
  const Json& main = book["sheets"][0];
  // Headers follow the keyword-miner column table in order: row 1 is frozen, each title is bold on
  // a solid fill, and each width equals _column_width of its title.
  EXPECT_EQ(main["freeze"], "A2");
  const auto cols = columns::columns_for_scenario("keyword-miner", "US");
  ASSERT_GE(main["header"].size(), cols->size());
  for (std::size_t i = 0; i < cols->size(); ++i) {
    const Json& h = main["header"][i];
    EXPECT_EQ(h["value"], (*cols)[i].title);
    EXPECT_TRUE(h["bold"].get<bool>());
    EXPECT_EQ(h["fill"], "solid");
    EXPECT_EQ(h["fg"], "FFEAF2F8");
    EXPECT_EQ(main["widths"][letters(i)], _column_width((*cols)[i].title)) << (*cols)[i].title;
  }
  // Text that looks like a formula stays text; numbers stay numbers.
  EXPECT_EQ(cell(main, "A2"), Json::parse(R"J(["A2", "=HYPERLINK(\"http://x\")", "s"])J"));
  EXPECT_EQ(cell(main, "G2"), Json::parse(R"(["G2", 1200, "n"])"));
  EXPECT_EQ(cell(main, "G3"), Json::parse(R"(["G3", 0, "n"])"));
  EXPECT_EQ(cell(main, "C2")[1], "Y");
  EXPECT_EQ(cell(main, "C3"), Json(nullptr));  // booleanY of false: empty text
  EXPECT_EQ(cell(main, "S2")[1], "円1.50");
  EXPECT_EQ(cell(main, "T2")[1], "円0.50-円1.25");
  EXPECT_EQ(cell(main, "T3")[1], "-");
  EXPECT_EQ(cell(main, "X2")[1], "Home");
  EXPECT_EQ(cell(main, "Y2")[1], "B09");
  EXPECT_EQ(cell(main, "AH2")[1], "B01,B02");
  EXPECT_EQ(cell(main, "A3")[1], "台灯");

  // The unique-words sheet has fixed headers and widths, bold but with no fill and no frozen pane.
  // In its second row the empty "keyword" falls back to "词语", and "百分比" stands in for the missing
  // percentage.
  const Json& words = book["sheets"][1];
  EXPECT_EQ(words["freeze"], nullptr);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(words["header"][i]["bold"].get<bool>());
    EXPECT_EQ(words["header"][i]["fill"], nullptr);
  }
  EXPECT_EQ(words["header"][0]["value"], "词语");
  EXPECT_EQ(words["header"][1]["value"], "出现频次");
  EXPECT_EQ(words["header"][2]["value"], "百分比");
  EXPECT_EQ(words["widths"]["A"], 24);
  EXPECT_EQ(words["widths"]["B"], 14);
  EXPECT_EQ(words["widths"]["C"], 14);
  EXPECT_EQ(cell(words, "A2")[1], "lamp");
  EXPECT_EQ(cell(words, "B2"), Json::parse(R"(["B2", 12, "n"])"));
  EXPECT_EQ(cell(words, "C2")[1], 0.5);
  EXPECT_EQ(cell(words, "A3")[1], "abc");
  EXPECT_EQ(cell(words, "B3"), Json(nullptr));  // zero frequency, no "出现频次"
  EXPECT_EQ(cell(words, "C3")[1], "3%");
}

TEST(XlsxExportTest, UnknownScenarioTakesTheRowKeysAsColumns) {
  TempDir dir;
  // With an unknown scenario the header is the union of row keys in first-seen order, and the
  // sheet takes the scenario name. Each single-letter title gets width 12, and the list in C3 is
  // written as JSON text.
  const Json rows = Json::parse(R"([{"a": 1, "b": "x"}, {"b": "y", "c": [1, "二"]}])");
  const fs::path out = dir.path() / "other.xlsx";
  export_rows_to_xlsx({.rows = rows, .output_path = out, .scenario = "custom"});
  const Json book = read_back(out);
  EXPECT_THAT(sheet_names(book), ElementsAre("custom"));
  const Json& sheet = book["sheets"][0];
  EXPECT_EQ(sheet["header"][0]["value"], "a");
  EXPECT_EQ(sheet["header"][1]["value"], "b");
  EXPECT_EQ(sheet["header"][2]["value"], "c");
  for (const char* col : {"A", "B", "C"}) {
    EXPECT_EQ(sheet["widths"][col], 12);
  }
  EXPECT_EQ(cell(sheet, "C3")[1], "[1, \"二\"]");

  // No rows: no cell at all, the pane still frozen; an empty id names the sheet
  // "seller-sprite", and an empty list of high-frequency rows adds no sheet.
  const Json none = Json::array();
  const Json no_words = Json::array();
  // Writes to the same path again, replacing the first workbook.
  export_rows_to_xlsx(
      {.rows = none, .output_path = out, .scenario = "", .high_frequency_rows = no_words});
  const Json empty = read_back(out);
  EXPECT_THAT(sheet_names(empty), ElementsAre("seller-sprite"));
  EXPECT_EQ(empty["sheets"][0]["cells"], Json::array());
  EXPECT_EQ(empty["sheets"][0]["freeze"], "A2");
}

TEST(XlsxExportTest, MainSheetNamedUniqueWordsAndOverlongText) {
  TempDir dir;
  Json rows = Json::parse(R"([{"a": 1}])");
  rows[0]["long"] = std::string(40000, 'x');  // more than a cell holds: cut to 32767
  const Json hf = Json::parse(R"([{"word": "w"}])");
  const fs::path out = dir.path() / "u.xlsx";
  export_rows_to_xlsx(
      {.rows = rows, .output_path = out, .scenario = "Unique Words", .high_frequency_rows = hf});
  const Json book = read_back(out);
  // The scenario name clashes with the fixed second sheet, so the later sheet gets " (2)".
  EXPECT_THAT(sheet_names(book), ElementsAre("Unique Words", "Unique Words (2)"));
  EXPECT_EQ(cell(book["sheets"][0], "B2")[1].get<std::string>().size(), 32767u);
}

TEST(XlsxExportTest, FailedExportLeavesTheEarlierFileAsItWas) {
  TempDir dir;
  const fs::path out = dir.path() / "job.xlsx";
  core::files::write_file(out, "earlier");
  // "yen" of a text that is not a number fails in the middle of the rows.
  const Json rows = Json::parse(R"([{"keyword": "a", "bid": 2}, {"keyword": "b", "bid": "abc"}])");
  EXPECT_THROW(export_rows_to_xlsx({.rows = rows, .output_path = out, .scenario = "keyword-miner"}),
               quorix::ValueError);
  // The earlier content survives and nothing else is left in the directory.
  EXPECT_EQ(core::files::read_file(out), "earlier");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_THAT(left, ElementsAre("job.xlsx"));

  // A good export replaces it.
  const Json good = Json::parse(R"([{"keyword": "a", "bid": 2}])");
  export_rows_to_xlsx({.rows = good, .output_path = out, .scenario = "keyword-miner"});
  // With no params and no site, the title falls back to the word keyword and to US.
  EXPECT_THAT(sheet_names(read_back(out)), ElementsAre("US-keyword(1)_"));
}

TEST(XlsxExportTest, ArgumentsOfTheWrongKindAreRefusedBeforeAnyWork) {
  TempDir dir;
  const fs::path out = dir.path() / "sub" / "x.xlsx";
  const Json not_list = Json::object();
  const Json rows = Json::parse(R"([{"a": 1}])");
  const Json bad_rows = Json::parse(R"([{"a": 1}, 5])");
  const Json bad_params = Json::array();
  const Json bad_words = Json::parse(R"(["w"])");
  // Rows that are not a list, a row that is not an object, params that are not an object, and
  // high-frequency rows holding text each raise TypeError. The absent "sub" directory shows that
  // none of them got as far as creating it.
  EXPECT_THROW(export_rows_to_xlsx({.rows = not_list, .output_path = out, .scenario = "x"}),
               quorix::TypeError);
  EXPECT_THROW(export_rows_to_xlsx({.rows = bad_rows, .output_path = out, .scenario = "x"}),
               quorix::TypeError);
  EXPECT_THROW(export_rows_to_xlsx(
                   {.rows = rows, .output_path = out, .scenario = "x", .params = bad_params}),
               quorix::TypeError);
  EXPECT_THROW(
      export_rows_to_xlsx(
          {.rows = rows, .output_path = out, .scenario = "x", .high_frequency_rows = bad_words}),
      quorix::TypeError);
  EXPECT_FALSE(fs::exists(out.parent_path()));
}

TEST(XlsxExportTest, MissingWriterLibraryFailsOnlyTheExport) {
  TempDir dir;
  const fs::path out = dir.path() / "sub" / "x.xlsx";
  const Json rows = Json::array();
  // An unloadable library name makes the export raise SellerSpriteConfigError, with the load
  // failure naming that library nested as its cause.
  detail::set_writer_library_names({"libquorix-no-such-writer.so"});
  try {
    export_rows_to_xlsx({.rows = rows, .output_path = out, .scenario = "keyword-miner"});
    ADD_FAILURE() << "no error";
  } catch (const SellerSpriteConfigError& e) {
    EXPECT_STREQ(e.what(), "缺少 libxlsxwriter 依赖，无法导出 XLSX");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause attached";
    } catch (const quorix::Error& cause) {
      EXPECT_THAT(cause.what(), HasSubstr("libquorix-no-such-writer.so"));
    }
  }
  EXPECT_FALSE(fs::exists(out.parent_path()));
  detail::set_writer_library_names({});
  export_rows_to_xlsx({.rows = rows, .output_path = out, .scenario = "keyword-miner"});
  EXPECT_TRUE(fs::exists(out));
}

// A library of another version than the header is never used: its structures may differ.
TEST(XlsxExportTest, WriterLibraryOfAnotherVersionIsMissing) {
  TempDir dir;
  const fs::path out = dir.path() / "sub" / "x.xlsx";
  const Json rows = Json::array();
  // This library is refused on version: the nested cause names version 0.0.9.
  detail::set_writer_library_names({QUORIX_FAKE_XLSXWRITER});
  try {
    export_rows_to_xlsx({.rows = rows, .output_path = out, .scenario = "keyword-miner"});
    ADD_FAILURE() << "no error";
  } catch (const SellerSpriteConfigError& e) {
    EXPECT_STREQ(e.what(), "缺少 libxlsxwriter 依赖，无法导出 XLSX");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause attached";
    } catch (const quorix::Error& cause) {
      EXPECT_THAT(cause.what(), HasSubstr("version 0.0.9"));
    }
  }
  EXPECT_FALSE(fs::exists(out.parent_path()));
  // The next name whose version matches serves.
  detail::set_writer_library_names({QUORIX_FAKE_XLSXWRITER, "libxlsxwriter.so"});
  export_rows_to_xlsx({.rows = rows, .output_path = out, .scenario = "keyword-miner"});
  EXPECT_TRUE(fs::exists(out));
  detail::set_writer_library_names({});
}

TEST(XlsxExportTest, RelativeOutputPathGivesAnAbsoluteRecord) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const Json rows = Json::array();
  const auto result = export_rows_to_xlsx(
      {.rows = rows, .output_path = "a b/../out 1.xlsx", .scenario = "keyword-miner"});
  fs::current_path(before);
  const fs::path expected = fs::canonical(dir.path()) / "out 1.xlsx";
  EXPECT_EQ(result.path, expected.string());
  EXPECT_EQ(result.filename, "out 1.xlsx");
  EXPECT_THAT(result.url, StartsWith("file:///"));
  EXPECT_THAT(result.url, HasSubstr("/out%201.xlsx"));
}

TEST(XlsxLayoutTest, MainSheetTitles) {
  struct Case {
    std::string scenario, site, period;
    Json params;
    std::size_t rows;
    std::string title;
  };
  // Keyword-miner titles read SITE-keyword(count)_, taking "q" when the keyword is empty and
  // characters such as / : * [ ] are dropped. At 40 k's, "US-" plus 28 k's already fills 31
  // characters, so the count is cut off. Keyword-reverse uses ASIN when asin is empty.
  // Product-research removes dashes from a period. An empty period, "nearly" and "latest30" give
  // Last-30-days, while "30D" is kept. Other scenarios lose the colon, and an empty one gives
  // seller-sprite.
  const std::vector<Case> cases = {
      {"keyword-miner", "US", "30d", Json::object(), 0, "US-keyword(0)_"},
      {"keyword-miner", "us", "", {{"keyword", "flashlight"}}, 120, "US-flashlight(120)_"},
      {"keyword-miner", "US", "", {{"keyword", ""}, {"q", 123}}, 1, "US-123(1)_"},
      {"keyword-miner",
       "US",
       "",
       {{"keyword", "usb/c cable: 2*[pack]"}},
       10,
       "US-usbc cable 2pack(10)_"},
      {"keyword-miner",
       "US",
       "",
       {{"keyword", std::string(40, 'k')}},
       3,
       "US-" + std::string(28, 'k')},
      {"keyword-reverse", "DE", "", {{"asin", ""}}, 7, "DE-ASIN-Keywords(7)_"},
      {"keyword-reverse", "de", "", {{"asin", "B0X"}}, 2, "DE-B0X-Keywords(2)_"},
      {"product-research", "jp", "2026-03", Json::object(), 0, "Product-JP-202603"},
      {"product-research", "jp", "", Json::object(), 0, "Product-JP-Last-30-days"},
      {"product-research", "jp", "nearly", Json::object(), 0, "Product-JP-Last-30-days"},
      {"product-research", "jp", "30D", Json::object(), 0, "Product-JP-30D"},
      {"competitor-lookup", "US", "latest30", Json::object(), 0, "Competitor-US-Last-30-days"},
      {"other:one", "US", "", Json::object(), 0, "otherone"},
      {"", "US", "", Json::object(), 0, "seller-sprite"},
  };
  for (const Case& c : cases) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(Json::object());
    EXPECT_EQ(_main_sheet_title(c.scenario, c.site, c.period, c.params, rows), c.title)
        << c.scenario << " " << c.params.dump();
  }
  // The cut counts characters, not UTF-8 bytes, so 32 Chinese characters keep 31.
  EXPECT_EQ(_safe_sheet_title("台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯"),
            "台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台灯台");
}

// Sheet names may not begin or end with an apostrophe; the 31-character cut can leave one.
TEST(XlsxLayoutTest, ApostrophesAtTheCut) {
  // After the cut, apostrophes are stripped from both ends and inner ones are kept. Brackets are
  // dropped, so "[']" leaves a lone apostrophe, strips to nothing and falls back to seller-sprite.
  const std::vector<std::pair<std::string, std::string>> safe = {
      {std::string(30, 'a') + "'x", std::string(30, 'a')},
      {"'" + std::string(29, 'b') + "''", std::string(29, 'b')},
      {"''a'b''", "a'b"},
      {"[']", "seller-sprite"},
      {"'''", "seller-sprite"},
      {"台灯'", "台灯"},
  };
  for (const auto& [value, title] : safe) EXPECT_EQ(_safe_sheet_title(value), title) << value;

  struct Case {
    std::string scenario;
    Json params;
    std::string title;
  };
  // "US-" plus 27 k's is 30 characters, so the cut ends on the apostrophe of "'s", which is then
  // stripped.
  const std::string cut_keyword = std::string(27, 'k') + "'s lamp";
  // The ASIN's apostrophes stay because neither one sits at an end of the whole title.
  const std::vector<Case> cases = {
      {"keyword-miner", {{"keyword", cut_keyword}}, "US-" + std::string(27, 'k')},
      {"keyword-reverse", {{"asin", "'B0X'"}}, "US-'B0X'-Keywords(1)_"},
      {"'odd'", Json::object(), "odd"},
      {"''", Json::object(), "seller-sprite"},
  };
  TempDir dir;
  const Json rows = Json::parse(R"([{"keyword": "a"}])");
  for (const Case& c : cases) {
    EXPECT_EQ(_main_sheet_title(c.scenario, "US", "", c.params, rows), c.title) << c.scenario;
  }
  // The writer takes the name that the cut left.
  const fs::path out = dir.path() / "cut.xlsx";
  export_rows_to_xlsx(
      {.rows = rows, .output_path = out, .scenario = "keyword-miner", .params = cases[0].params});
  EXPECT_THAT(sheet_names(read_back(out)), ElementsAre(cases[0].title));
}

TEST(XlsxLayoutTest, ColumnWidths) {
  // Some titles have fixed widths of their own, such as 48 for 商品标题, and an empty title gets 12.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"商品标题", 48}, {"商品主图", 38}, {"品牌链接", 38},     {"类目路径", 32},
      {"父ASIN", 18},   {"月销量", 12},   {"月销量增长率", 16}, {"abcdefghij", 22},
      {"前十ASIN", 38}, {"", 12},         {"abcdefg", 18}};
  for (const auto& [title, width] : cases) EXPECT_EQ(_column_width(title), width) << title;
}

}  // namespace
}  // namespace quorix::seller_sprite::export_::xlsx
