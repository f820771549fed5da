/*
 * Tests each stage of ReplyDigest on its own, from line recognisers and answer text parsing
 * through block grouping and rendering to the whole report. All tests share one const digest,
 * which works because every method in the header is const. Each case builds its input as Json
 * (mostly through parse), calls one stage and compares the result with the expected Json, rows or
 * lines. Two tests feed large inputs and check that the work and the report stay proportional to
 * the input.
 */
#include "quorix/amazon_rufus/services/reply_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorix/core/errors.h"

namespace quorix::amazon_rufus::services::reply_digest {
namespace {

using Lines = std::vector<std::string>;

const ReplyDigest digest;

// Turns a raw JSON literal into Json so that cases can state blocks in JSON.
Json parse(const char* text) { return Json::parse(text); }

// ---- Answer text parsing ----

TEST(ReplyDigestText, LineRecognisers) {
  // The level is the count of '#', and the trailing space is trimmed from the text.
  EXPECT_EQ(digest._parse_markdown_heading("# Title "),
            parse(R"({"kind": "heading", "level": 1, "text": "Title"})"));
  EXPECT_EQ(digest._parse_markdown_heading("###### six")["level"], 6);
  // Rejected are a missing space after '#', seven marks, a blank title, leading indentation and
  // the empty line.
  for (const char* no : {"#Title", "####### seven", "#   ", " # indented", ""}) {
    EXPECT_TRUE(digest._parse_markdown_heading(no).is_null()) << no;
  }
  // U+3000, the ideographic space, separates the marks from the title just as an ASCII space does.
  EXPECT_EQ(digest._parse_markdown_heading("##\u3000全角")["text"], "全角");

  struct ItemCase {
    const char* line;
    const char* text;  // nullptr: no item
  };
  // Bullets "-", "*" and "•" and numbers ending in "." or ")" count as markers, the full-width
  // digit included. Only the first marker is stripped, so "- 1. x" keeps "1. x". A marker with no
  // space after it, or an indented line, is no item.
  const std::vector<ItemCase> items = {
      {"- a", "a"},       {"* b ", "b"},     {"\u2022 c", "c"},
      {"1. one", "one"},  {"2) two", "two"}, {"\uff13. 全角", "全角"},
      {"1.one", nullptr}, {"- ", nullptr},   {"-a", nullptr},
      {"  - x", nullptr}, {"12", nullptr},   {"- 1. x", "1. x"}};
  for (const auto& c : items) {
    Json block = digest._parse_markdown_list_item(c.line);
    if (c.text == nullptr) {
      EXPECT_TRUE(block.is_null()) << c.line;
    } else {
      EXPECT_EQ(block, (Json{{"kind", "list_item"}, {"text", c.text}})) << c.line;
    }
  }
}

TEST(ReplyDigestText, PipeRowsAndDelimiters) {
  using Row = std::optional<std::vector<std::string>>;
  // Outer pipes are optional, and "|| a | b ||" keeps its empty outer cells, giving four cells. A
  // line with a single cell, or none, is no row.
  const std::vector<std::pair<const char*, Row>> rows = {
      {"| a | b |", Row({"a", "b"})},
      {"a | b", Row({"a", "b"})},
      {"| a |  | c |", Row({"a", "", "c"})},
      {"|| a | b ||", Row({"", "a", "b", ""})},
      {"no pipes", std::nullopt},
      {"| - | |", std::nullopt},
      {"| only |", std::nullopt},
      {"word |", std::nullopt},
  };
  for (const auto& [line, expected] : rows)
    EXPECT_EQ(digest._parse_pipe_row(line), expected) << line;
  // Each delimiter cell needs at least three dashes, with an optional colon at either end. So "--"
  // and ":--:" fail, and so does an empty row.
  EXPECT_TRUE(digest._is_markdown_delimiter_row({"---", ":---", "---:", ":-----:"}));
  EXPECT_FALSE(digest._is_markdown_delimiter_row({"--", "---"}));
  EXPECT_FALSE(digest._is_markdown_delimiter_row({":--:"}));
  EXPECT_FALSE(digest._is_markdown_delimiter_row({}));
}

TEST(ReplyDigestText, FallbackBlocks) {
  struct Case {
    std::string text;
    const char* blocks;
  };
  // Lines of blanks only give no blocks. An indented line joins the last list item with a space,
  // even across an unindented paragraph line, as the margin case shows. After a heading, indented
  // lines form a paragraph that keeps the inner indentation. A code fence keeps everything up to
  // its close, or to the end, in one paragraph. Pipe lines become a table only with a valid
  // delimiter row, and each row keeps its own cells. CR and CRLF become LF, and a line holding
  // only U+3000 ends a paragraph.
  const std::vector<Case> cases = {
      {"", "[]"},
      {" \u3000\n", "[]"},
      {"# T\n1. a\n2) b", R"([{"kind":"heading","level":1,"text":"T"},
         {"kind":"list_item","text":"a"},{"kind":"list_item","text":"b"}])"},
      {"- a\n  - b", R"([{"kind":"list_item","text":"a - b"}])"},
      {"- a\nmargin\n  indented", R"([{"kind":"list_item","text":"a indented"},
         {"kind":"text","text":"margin"}])"},
      {"# H\n  indented\n  more", R"([{"kind":"heading","level":1,"text":"H"},
         {"kind":"text","text":"indented\n  more"}])"},
      {"intro\n```\nx\n\n# y\n```\nafter", R"([{"kind":"text",
         "text":"intro\n```\nx\n\n# y\n```\nafter"}])"},
      {"```js\n- a\n\nb", R"([{"kind":"text","text":"```js\n- a\n\nb"}])"},
      {"| a | b |\n| c | d |", R"([{"kind":"text","text":"| a | b |\n| c | d |"}])"},
      {"| A | B |\n| :--- | ---: |", R"([{"kind":"table","header":["A","B"],"rows":[]}])"},
      {"| A | B |\n| -- | -- |", R"([{"kind":"text","text":"| A | B |\n| -- | -- |"}])"},
      {"| A | B |\n|---|---|\n| 1 | 2 | 3 |\n| 4 | 5 |\n\nend",
       R"([{"kind":"table","header":["A","B"],"rows":[["1","2","3"],["4","5"]]},
         {"kind":"text","text":"end"}])"},
      {"p1\r\np1b\rp1c\n\u3000\np2\n", R"([{"kind":"text","text":"p1\np1b\np1c"},
         {"kind":"text","text":"p2"}])"},
      {"-  \t", R"([{"kind":"text","text":"-"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(digest._build_text_fallback_blocks(c.text), Json::parse(c.blocks));
  }
}

// 200,000 continuation lines must not make the parser quadratic.
TEST(ReplyDigestText, LongInputsStayLinear) {
  // 200k continuation lines of one list item, and 200k pipe lines without a delimiter.
  std::string continued = "- item";
  for (int i = 0; i < 200000; ++i) continued += "\n  more";
  Json blocks = digest._build_text_fallback_blocks(continued);
  ASSERT_EQ(blocks.size(), 1u);
  // The expected size is 4 for "item" plus 5 for each " more" continuation: 4 + 200000 × 5.
  EXPECT_EQ(blocks[0]["text"].get<std::string>().size(), 4u + 200000u * 5u);
  std::string pipes;
  for (int i = 0; i < 200000; ++i) pipes += "| a | b |\n";
  // Pipe lines with no delimiter row stay one text block.
  EXPECT_EQ(digest._build_text_fallback_blocks(pipes).size(), 1u);
}

TEST(ReplyDigestText, ConversionToStructuredBlocks) {
  // The inputs include a heading with no fields, a table row that is not a list, a table with a
  // bad header and null rows, and a block with no kind.
  Json blocks = parse(R"([{"kind":"heading","level":3,"text":"H"},{"kind":"heading"},
    {"kind":"list_item","text":"i"},{"kind":"table","header":["A","B"],"rows":[["1","2"],"x"]},
    {"kind":"table","header":"bad","rows":null},{"kind":"text","text":"p"},{"text":"q"}])");
  // A bare heading becomes empty text at level 2. A table becomes its header row followed by its
  // rows, each with cells joined by " | ". The non-list row "x" becomes a row with no cells, the
  // table with a bad header disappears, and a block with no kind becomes a paragraph.
  EXPECT_EQ(digest._to_structured_blocks(blocks), parse(R"([
    {"type":"heading","text":"H","level":3},{"type":"heading","text":"","level":2},
    {"type":"list_item","text":"i"},
    {"type":"table_row","text":"A | B","cells":["A","B"]},
    {"type":"table_row","text":"1 | 2","cells":["1","2"]},
    {"type":"table_row","text":"","cells":[]},
    {"type":"paragraph","text":"p"},{"type":"paragraph","text":"q"}])"));
}

// ---- Grouping and rendering ----

Lines body_lines(const std::string& text, const char* structured) {
  // Runs the full body path: structured blocks, or the parsed text, into display blocks and then
  // into lines.
  return digest._render_blocks(digest._build_answer_blocks(text, Json::parse(structured)));
}

TEST(ReplyDigestBlocks, GroupingAndRendering) {
  struct Case {
    const char* name;
    std::string text;
    const char* structured;
    Lines lines;
  };
  // Runs of list items and of table rows are grouped, and other blocks are set apart by an empty
  // line. Unknown types vanish without breaking a run. A row alone becomes plain "a | b" text, its
  // outer pipes dropped. Null and false cells show as empty and 0 as "0". Heading levels move two
  // deeper under the "###" section titles and are kept between 3 and 6, so 0 and 1 give "###" and
  // 9 gives "######". A missing or text level counts as 2, and a blank heading shows nothing.
  const std::vector<Case> cases = {
      {"lists split by a paragraph",
       "ignored",
       R"([{"type":"list_item","text":"a"},{"type":"list_item","text":"b"},
           {"type":"paragraph","text":"c"},{"type":"list_item","text":"d"}])",
       {"- a", "- b", "", "c", "", "- d"}},
      {"unknown type neither shows nor splits",
       "",
       R"([{"type":"list_item","text":"a"},{"type":"image","text":"img"},
           {"type":"list_item","text":"b"}])",
       {"- a", "- b"}},
      {"a list item splits table rows into lone rows",
       "",
       R"([{"type":"table_row","cells":["a","b"]},{"type":"list_item","text":"x"},
           {"type":"table_row","text":"| c | d |"}])",
       {"a | b", "", "- x", "", "c | d"}},
      {"row widths settled by the header; zero shows",
       "",
       R"([{"type":"table_row","cells":["A","B"]},{"type":"table_row","cells":["1"]},
           {"type":"table_row","cells":[2,3,4]},{"type":"table_row","cells":[null,false,0," x "]}])",
       {"| A | B |", "| --- | --- |", "| 1 |  |", "| 2 | 3 | 4 |", "|  |  | 0 | x |"}},
      {"table rows without cells or pipe text",
       "",
       R"([{"type":"list_item","text":"a"},{"type":"table_row"},
           {"type":"table_row","cells":[],"text":"| p | q |"},
           {"type":"table_row","cells":["r","s"]},{"type":"table_row","text":"plain"}])",
       {"- a", "", "| p | q |", "| --- | --- |", "| r | s |", "", "plain"}},
      {"heading levels",
       "",
       R"([{"type":"heading","text":"none"},{"type":"heading","text":"txt","level":"3"},
           {"type":"heading","text":"two","level":2},{"type":"heading","text":"zero","level":0},
           {"type":"heading","text":"one","level":1},{"type":"heading","text":"nine","level":9},
           {"type":"heading","text":"  ","level":1}])",
       {"#### none", "", "#### txt", "", "#### two", "", "### zero", "", "### one", "",
        "###### nine"}},
      {"structured blocks win over the text",
       "# other\n- text",
       R"([{"type":"paragraph","text":"line1\nline2"}])",
       {"line1\nline2"}},
      {"unusable structured blocks fall back to the text",
       "# Title\n- a\n- b",
       R"([1, {"type":"paragraph","text":" "}, {"type":"video"}, {"text":"untyped"}])",
       {"### Title", "", "- a", "- b"}},
      {"no blocks and no text", "", R"([{"type":"paragraph"}])", {}},
      {"text table",
       "| A | B |\n|---|---|\n| 1 | 2 |",
       "null",
       {"| A | B |", "| --- | --- |", "| 1 | 2 |"}},
      {"numbered and bulleted items join", "1. a\n2) b\n- c", "{}", {"- a", "- b", "- c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_lines(c.text, c.structured), c.lines);
  }
}

TEST(ReplyDigestBlocks, RowCellsAndEmptyBlocks) {
  // A longer row joins its surplus cells into the last one; a shorter row is padded with empty
  // cells.
  EXPECT_EQ(digest._normalize_row_cells({"1", "2", "3", "4"}, 2),
            (std::vector<std::string>{"1", "2 | 3 | 4"}));
  EXPECT_EQ(digest._normalize_row_cells({"1"}, 3), (std::vector<std::string>{"1", "", ""}));
  // A block that renders nothing still gets the empty line before it.
  EXPECT_EQ(digest._render_blocks(parse(R"([{"type":"text","text":"a"},{"type":"text","text":" "},
                                           {"type":"text","text":"b"}])")),
            (Lines{"a", "", "", "b"}));
  // Blank text with null structured blocks still yields one text block, whose text is empty.
  EXPECT_EQ(digest._build_answer_blocks(" ", Json()), parse(R"([{"type":"text","text":""}])"));
}

// With 2,000 header cells and 2,000 two-cell rows, filling would need 3,996,000 empty cells. That
// is far more than the table's 6,000 real cells, so each row keeps its own two cells.
TEST(ReplyDigestBlocks, WideHeaderOverShortRowsStaysProportional) {
  // One header of 2000 cells over 2000 short rows: filled to the header's width, the rows
  // alone would take some 12 MB. As text and as structured blocks.
  constexpr int kCells = 2000;
  constexpr int kRows = 2000;
  std::string text = "|";
  Json header_cells = Json::array();
  for (int i = 0; i < kCells; ++i) {
    text += " h |";
    header_cells.push_back("h");
  }
  text += "\n| --- | --- |\n";
  Json blocks = Json::array({Json{{"type", "table_row"}, {"cells", header_cells}}});
  for (int i = 0; i < kRows; ++i) {
    text += "| a | b |\n";
    blocks.push_back(Json{{"type", "table_row"}, {"cells", Json::array({"a", "b"})}});
  }
  for (const Json& answer : {Json{{"text", text}}, Json{{"blocks", blocks}}}) {
    Json data = Json{{"answers", Json::array({answer})}};
    // The input is measured by its JSON dump, so the text form and the block form are each bounded
    // by their own size.
    const std::size_t input = core::json::dump(data).size();
    const std::string report = digest.format_data(data);
    EXPECT_LT(report.size(), 3 * input);
    // Two adjacent rows of "| a | b |" prove that the short rows were not widened.
    EXPECT_NE(report.find("\n| a | b |\n| a | b |\n"), std::string::npos);
  }
}

// ---- Report assembly ----

TEST(ReplyDigestReport, NoAnswersGiveTheEmptyText) {
  // Missing, null, map, text or empty answers all give the empty report; only a non-map result
  // throws.
  for (const char* data : {"{}", R"({"answers": null})", R"({"answers": {}})",
                           R"({"answers": "x"})", R"({"answers": []})"}) {
    EXPECT_EQ(digest.format_data(Json::parse(data)), "") << data;
  }
  EXPECT_THROW(digest.format_data(Json()), TypeError);
  EXPECT_THROW(digest.format_data(Json::array()), TypeError);
}

TEST(ReplyDigestReport, FallbacksForMissingQuestionsAndAnswers) {
  // An answer with no body, or one that is not a map, gets "第 N 题未获取到答案" under 答案. Missing
  // questions are headed "第 N 题".
  EXPECT_EQ(digest.format_data(parse(R"({"answers": [{}]})")),
            "## 第 1 题：第 1 题\n\n### 答案\n\n第 1 题未获取到答案");
  EXPECT_EQ(digest.format_data(parse(R"({"answers": ["text", 5, {}],
                                         "questions": ["Q1", {"text": "Q2"}]})")),
            "## 第 1 题：Q1\n\n### 答案\n\n第 1 题未获取到答案\n\n"
            "## 第 2 题：Q2\n\n### 答案\n\n第 2 题未获取到答案\n\n"
            "## 第 3 题：第 3 题\n\n### 答案\n\n第 3 题未获取到答案");
}

TEST(ReplyDigestReport, QuestionEntriesKeepTheirPlaces) {
  // Each entry keeps its place. Texts are trimmed, while numbers, blank texts and blank questions
  // give "". An empty question or a zero question falls back to "text", but a question made only
  // of spaces does not, and a question of 5 becomes "5".
  Json raw = parse(R"([" padded ", "", {"question": "from question", "text": "t"},
                      {"text": "only text"}, 7, {"question": "", "text": "text wins"},
                      {"question": "   ", "text": "ignored"}, {"question": 0, "text": "zero"},
                      {"question": 0}, {"question": 5}])");
  EXPECT_EQ(digest._normalize_question_list(raw),
            (std::vector<std::string>{"padded", "", "from question", "only text", "", "text wins",
                                      "", "zero", "", "5"}));
  auto questions = digest._normalize_question_list(raw);
  EXPECT_EQ(digest._question_at(questions, 1), "padded");
  EXPECT_EQ(digest._question_at(questions, 2), "第 2 题");
  EXPECT_EQ(digest._question_at(questions, 3), "from question");
  // Blank entries and any index past the list's end give the "第 N 题" heading.
  EXPECT_EQ(digest._question_at(questions, 7), "第 7 题");
  EXPECT_EQ(digest._question_at(questions, 9), "第 9 题");
  EXPECT_EQ(digest._question_at(questions, 11), "第 11 题");

  // Only when "questions" gives nothing does the first upload record supply them.
  EXPECT_EQ(digest._extract_questions(parse(R"({"questions": ["", " "],
      "upload_payload": {"records": [{"questions": ["r1"]}, {"questions": ["r2"]}]}})")),
            (std::vector<std::string>{"r1"}));
  EXPECT_EQ(digest._extract_questions(parse(R"({"questions": ["q"],
      "upload_payload": {"records": [{"questions": ["r1"]}]}})")),
            (std::vector<std::string>{"q"}));
  // A payload that is not a map, an empty record list, or a first record that is not a map
  // supplies no questions, even when a later record has some.
  for (const char* data : {R"({"upload_payload": []})", R"({"upload_payload": {"records": []}})",
                           R"({"upload_payload": {"records": [1, {"questions": ["r"]}]}})"}) {
    EXPECT_TRUE(digest._extract_questions(Json::parse(data)).empty()) << data;
  }
}

TEST(ReplyDigestReport, LinkLines) {
  // The empty text, null, numbers and lists are dropped, and a plain text is trimmed into an item.
  // The ASIN and title are joined by " - ". An item with only a source shows nothing in product
  // links, and a description or href goes on an indented line. A blank title is skipped, a zero
  // ASIN shows as "0", and a zero title falls back to the href.
  Json links = parse(R"([" t ", "", null, 3, ["x"],
    {"asin": "B01", "title": "Lamp", "source": "rufus"},
    {"source": "only source"},
    {"description": "only description"},
    {"href": "https://x/dp/1"},
    {"asin": " B02 ", "title": "  ", "href": "h"},
    {"asin": 0, "title": 0, "href": "z"}, {"title": 7}])");
  // A zero title falls back to the href; a zero shown as a value is "0".
  EXPECT_EQ(digest._format_product_links(links),
            (Lines{"- t", "- B01 - Lamp", "  only description", "- https://x/dp/1",
                   "  https://x/dp/1", "- B02", "  h", "- 0 - z", "  z", "- 7"}));
  // Recommended ASINs share these lines but add the source in parentheses; an item with only a
  // source becomes "- (only source)".
  EXPECT_EQ(
      digest._format_recommended_asins(links),
      (Lines{"- t", "- B01 - Lamp (rufus)", "- (only source)", "  only description",
             "- https://x/dp/1", "  https://x/dp/1", "- B02", "  h", "- 0 - z", "  z", "- 7"}));
  // A non-list input gives no lines.
  EXPECT_TRUE(digest._format_link_items(Json("x"), true).empty());
}

TEST(ReplyDigestReport, WholeReport) {
  // The first question spans two lines and is kept as is. Its paragraph has trailing spaces and a
  // run of blank lines, its table holds a zero cell, and its summary is padded and ends lines with
  // CRLF. The failed answers test that blocks are hidden while text still shows.
  Json data = parse(R"({
    "questions": [{"question": "这款灯\n适合卧室吗？"}, "续航多久？", "重量？", "价格？"],
    "answers": [
      {"text": "ignored", "isSuccess": true,
       "blocks": [{"type": "heading", "text": "结论", "level": 1},
                  {"type": "paragraph", "text": "适合。  \n\n\n  柔光"},
                  {"type": "table_row", "cells": ["项目", "数值"]},
                  {"type": "table_row", "cells": ["退货", 0]}],
       "productLinks": [{"asin": "B0LAMP", "title": "台灯", "source": "x"}],
       "recommendedAsins": [{"asin": "B0REC", "source": "rufus", "href": "https://s/dp/B0REC"}],
       "summaryText": "  总体不错\r\n推荐  "},
      {"text": "", "summaryText": "只有总结"},
      {"text": "", "isSuccess": false, "blocks": [{"type": "paragraph", "text": "hidden"}]},
      {"text": "  失败但有文字 ", "isSuccess": false}
    ]})");
  // Trailing spaces are trimmed and three blank lines collapse to one, but "  柔光" keeps its
  // indentation. An answer with only a summary has no 答案 section. With no title, a recommended
  // ASIN shows its href both on the item line and indented below it.
  EXPECT_EQ(digest.format_data(data),
            "## 第 1 题：这款灯\n适合卧室吗？\n\n"
            "### 相关产品\n\n- B0LAMP - 台灯\n\n"
            "### 答案\n\n### 结论\n\n适合。\n\n  柔光\n\n"
            "| 项目 | 数值 |\n| --- | --- |\n| 退货 | 0 |\n\n"
            "### 推荐 ASIN\n\n- B0REC - https://s/dp/B0REC (rufus)\n  https://s/dp/B0REC\n\n"
            "### 总结\n\n总体不错\n推荐\n\n"
            "## 第 2 题：续航多久？\n\n### 总结\n\n只有总结\n\n"
            "## 第 3 题：重量？\n\n### 答案\n\n第 3 题未获取到答案\n\n"
            "## 第 4 题：价格？\n\n### 答案\n\n失败但有文字");
}

TEST(ReplyDigestReport, CollapseBlankLines) {
  EXPECT_EQ(digest._collapse_blank_lines(""), "");
  // A leading run of blank lines becomes one empty line and trailing blank lines are dropped.
  // Lines holding only white space, U+3000 included, count as blank. CR, CRLF and U+2028 all end a
  // line, and leading spaces such as " a" stay.
  EXPECT_EQ(digest._collapse_blank_lines("\n\n a \t\n \n\u3000\nb\r\nc\rd\u2028e\n\n"),
            "\n a\n\nb\nc\nd\ne");
  // A vertical tab and a form feed each end a line, so a blank line remains between x and y.
  EXPECT_EQ(digest._collapse_blank_lines("x\x0b\x0cy"), "x\n\ny");
}

}  // namespace
}  // namespace quorix::amazon_rufus::services::reply_digest
