// The plain-text report of one Rufus question run.
//
// format_data() takes the run's result map ("answers", "questions" or "upload_payload") and
// writes one section per answer: "## 第 N 题：<question N>", then "### 相关产品", "### 答案",
// "### 推荐 ASIN" and "### 总结" where the answer has them. Answer N is always headed by
// entry N of the question list; an entry that is blank or carries no question is headed by
// "第 N 题". An answer body comes from its structured "blocks" when they give anything, else
// from its Markdown-like "text": headings, "-"/"*"/"•" and numbered list items, pipe tables
// and paragraphs (code fences stay inside their paragraph). Lines are joined by LF, runs of
// blank lines collapse to one, no line ends in white space and the report has no final line
// break.
//
// Tables: the first row is the header; a longer row keeps the header's width, its extra
// cells joined into the last one. Shorter rows are filled with empty cells to the header's
// width only while all the filling of the table is no more than the number of cells it
// really has; otherwise each keeps its own cells. So the report stays proportional to the
// answer, even under one wide header over many short rows.
//
// Values taken as text: null, false, an empty text, list or map give the empty text; a text
// is itself; a number its decimal form (zero is "0"); anything else its text form. Where a
// value falls back to another ("question" to "text", "title" to "href"), zero counts as
// empty and the other is taken. Nothing in the content makes the report fail; only a result
// that is not a map is refused (TypeError).
//
// The underscore operations are the stages of the report, public so that each can be
// checked on its own. Blocks are maps: intermediate blocks tagged by "kind" (heading,
// list_item, table, text), structured blocks and display blocks tagged by "type".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::amazon_rufus::services::reply_digest {

using Row = std::vector<std::string>;

class ReplyDigest {
 public:
  // The report of `data`, or the empty text when it holds no answers.
  std::string format_data(const Json& data) const;

  // Report assembly.
  // Question texts by their place in the list; an unusable entry is the empty text.
  std::vector<std::string> _extract_questions(const Json& data) const;
  std::vector<std::string> _normalize_question_list(const Json& raw_questions) const;
  // Question `index` (from 1), or "第 N 题" when it is missing or blank.
  std::string _question_at(const std::vector<std::string>& questions, std::int64_t index) const;
  std::string _format_section(std::int64_t index, const Json& answer,
                              const std::string& question) const;
  std::vector<std::string> _format_answer_body(const Json& answer) const;
  std::vector<std::string> _format_product_links(const Json& raw_links) const;
  std::vector<std::string> _format_recommended_asins(const Json& raw_items) const;
  std::vector<std::string> _format_link_items(const Json& raw_items, bool include_source) const;
  std::string _collapse_blank_lines(std::string_view text) const;

  // Answer bodies: structured blocks (or the parsed text) to display blocks to lines.
  Json _build_answer_blocks(const std::string& text, const Json& structured_blocks) const;
  Json _build_structured_answer_blocks(const Json& structured_blocks) const;
  std::optional<Row> _normalize_structured_row(const Json& block) const;
  Row _normalize_row_cells(const Row& row, std::size_t width) const;
  std::vector<std::string> _render_blocks(const Json& blocks) const;

  // Answer text parsing.
  Json _build_text_fallback_blocks(const std::string& text) const;
  Json _to_structured_blocks(const Json& blocks) const;
  std::optional<Row> _parse_pipe_row(std::string_view line) const;
  std::vector<std::string> _normalize_text_lines(std::string_view text) const;
  // A heading / list item block, or null.
  Json _parse_markdown_heading(std::string_view line) const;
  Json _parse_markdown_list_item(std::string_view line) const;
  // A table block and the index of the first line after it, or nullopt.
  std::optional<std::pair<Json, std::size_t>> _parse_markdown_table(
      const std::vector<std::string>& lines, std::size_t start_index) const;
  bool _is_markdown_delimiter_row(const Row& cells) const;
};

}  // namespace quorix::amazon_rufus::services::reply_digest
