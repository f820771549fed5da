/*
 * Turns a recorded Rufus run into a Markdown report with one section per answer. format_data pairs
 * each answer with its question, and _format_section lays out product links, the answer body,
 * recommended ASINs and a summary. The body comes from the answer's own "blocks" when they give
 * anything. Otherwise it is built from the answer text in three steps: _build_text_fallback_blocks
 * splits it into headings, tables, list items and paragraphs, _to_structured_blocks maps them to
 * the block shape, and _build_structured_answer_blocks groups them into lists and tables.
 * _render_blocks writes the Markdown lines, and runs of blank lines are collapsed at the end.
 */
#include "quorix/amazon_rufus/services/reply_digest.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::amazon_rufus::services::reply_digest {
namespace text = core::text;

namespace {

// Absent (null), false, the empty text, an empty list or map. Zero is a value to show.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// Empty values give "" so that null or false never print as text. Any other value that is not a
// string, zero included, uses its text form.
std::string as_text(const Json& value) {
  if (is_empty_value(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return core::values::text_form(value);
}

// The member `key` of a map, null when absent or when `map` is no map.
const Json& member(const Json& map, const char* key) {
  static const Json null_value;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

std::string trimmed_text(const Json& map, const char* key) {
  return text::trim(as_text(member(map, key)));
}

// Decodes the code point at `i` and advances `i`; bad bytes count as one non-space unit.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  unsigned char lead = static_cast<unsigned char>(s[i]);
  // The sequence length is read from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2 (0xC3 >> 5
  // is 6), 1110xxxx gives 3 and 11110xxx gives 4. A stray continuation byte or any other lead byte
  // gives 1.
  std::size_t n = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 1;
  // A sequence cut off by the end of the text is taken as one byte, so the read never goes past
  // s.size().
  if (start + n > s.size()) n = 1;
  i = start + n;
  std::u32string cps = text::to_u32(s.substr(start, n));
  return cps.size() == 1 ? cps[0] : U'\uFFFD';
}

// Length in bytes of the run of white space at the start of `s`.
std::size_t leading_space(std::string_view s) {
  // Steps one code point at a time using text::is_space, so multi-byte white space is counted
  // whole. The result is a byte offset that can be passed to substr.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!text::is_space(next_code_point(s, i))) return at;
  }
  return i;
}

// Indented fences count too, because the line is trimmed before the check.
bool is_fence_line(std::string_view line) { return text::trim(line).starts_with("```"); }

bool integer_like(const Json& value) { return value.is_number_integer() || value.is_boolean(); }

std::int64_t integer_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Unsigned values past INT64_MAX saturate rather than wrap.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

Json row_json(const Row& row) {
  Json out = Json::array();
  for (const auto& cell : row) out.push_back(cell);
  return out;
}

Row row_of(const Json& list) {
  Row row;
  if (!list.is_array()) return row;
  // Cells go through as_text, so null or false cells become empty text and numbers become their
  // text form.
  for (const auto& cell : list) row.push_back(as_text(cell));
  return row;
}

}  // namespace

// ---- Answer text parsing ----

std::vector<std::string> ReplyDigest::_normalize_text_lines(std::string_view input) const {
  // "\r\n" is replaced first so that it becomes one line break, not two: "a\r\nb\rc" splits into
  // a, b and c.
  std::string s = text::replace_all(text::replace_all(input, "\r\n", "\n"), "\r", "\n");
  return text::split(s, "\n");
}

Json ReplyDigest::_parse_markdown_heading(std::string_view line) const {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // Only 1 to 6 marks are accepted, so "####### x" is not a heading. The marks must start the
  // line, since leading spaces are not skipped.
  if (hashes < 1 || hashes > 6) return Json();
  std::string_view rest = line.substr(hashes);
  std::size_t space = leading_space(rest);
  // At least one white-space character must follow the marks, so "#tag" stays ordinary text. A
  // title that trims to nothing is rejected.
  if (space == 0) return Json();
  std::string title = text::trim(rest.substr(space));
  if (title.empty()) return Json();
  Json block = Json::object();
  block["kind"] = "heading";
  block["level"] = static_cast<int>(hashes);
  block["text"] = title;
  return block;
}

Json ReplyDigest::_parse_markdown_list_item(std::string_view line) const {
  auto item = [](std::string_view rest) -> Json {
    std::string body = text::trim(rest);
    if (body.empty()) return Json();
    Json block = Json::object();
    block["kind"] = "list_item";
    block["text"] = body;
    return block;
  };
  std::size_t marker = 0;
  // Markers are recognised only at the start of the untrimmed line. An indented "- x" can instead
  // become a continuation of the previous item.
  if (line.starts_with("-") || line.starts_with("*")) {
    marker = 1;
  } else if (line.starts_with("\u2022")) {
    // The bullet U+2022 takes three bytes in UTF-8.
    marker = 3;
  }
  if (marker > 0) {
    std::string_view rest = line.substr(marker);
    std::size_t space = leading_space(rest);
    // A marker with no space after it, such as "-5", falls through to the numbered check, which
    // then fails on the marker. "- " alone gives an empty body and no item.
    if (space > 0) return item(rest.substr(space));
  }
  // Numbered: digits (any script), "." or ")", white space.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < line.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(line, i);
    // Any Unicode decimal digit counts, so full-width digits also make a numbered item. "12. x"
    // reads two digits and then the dot.
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) {
      i = at;
      break;
    }
    ++digits;
  }
  // "3)x" is refused because no space follows, and "3." is refused because nothing follows the
  // dot.
  if (digits == 0 || i >= line.size() || (line[i] != '.' && line[i] != ')')) return Json();
  std::string_view rest = line.substr(i + 1);
  std::size_t space = leading_space(rest);
  if (space == 0) return Json();
  return item(rest.substr(space));
}

std::optional<Row> ReplyDigest::_parse_pipe_row(std::string_view line) const {
  // Example: "| a | b |" splits into "", a, b, "", and dropping the empty ends gives [a, b]. "a |
  // b" gives the same result.
  if (line.find('|') == std::string_view::npos) return std::nullopt;
  Row pieces;
  for (const auto& piece : text::split(line, "|")) pieces.push_back(text::trim(piece));
  if (!pieces.empty() && pieces.front().empty()) pieces.erase(pieces.begin());
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  // One cell is not a row, so "|x|" and "x |" are both refused.
  if (pieces.size() < 2) return std::nullopt;
  bool all_blank = std::all_of(pieces.begin(), pieces.end(),
                               [](const std::string& p) { return p.empty() || p == "-"; });
  // Rows made only of blanks and single dashes, such as "| - | |", carry no content.
  if (all_blank) return std::nullopt;
  return pieces;
}

bool ReplyDigest::_is_markdown_delimiter_row(const Row& cells) const {
  if (cells.empty()) return false;
  for (const auto& raw : cells) {
    std::string_view cell = raw;
    std::string trimmed = text::trim(cell);
    cell = trimmed;
    if (cell.starts_with(":")) cell.remove_prefix(1);
    if (cell.ends_with(":")) cell.remove_suffix(1);
    // After dropping one optional colon at each end, each cell must be at least three dashes.
    // ":---:" and "---" pass, while ":-:" and "--" do not.
    if (cell.size() < 3 || cell.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::pair<Json, std::size_t>> ReplyDigest::_parse_markdown_table(
    const std::vector<std::string>& lines, std::size_t start_index) const {
  auto line_at = [&](std::size_t i) -> std::string_view {
    return i < lines.size() ? std::string_view(lines[i]) : std::string_view();
  };
  auto header = _parse_pipe_row(line_at(start_index));
  if (!header) return std::nullopt;
  auto delimiter = _parse_pipe_row(line_at(start_index + 1));
  // A table needs a header row directly followed by a delimiter row. Otherwise the caller tries
  // the line as a list item or a paragraph.
  if (!delimiter || !_is_markdown_delimiter_row(*delimiter)) return std::nullopt;
  Json rows = Json::array();
  std::size_t i = start_index + 2;
  // Body rows stop at a blank line, at a line that is not a pipe row, or at another delimiter row,
  // which is left for the caller.
  for (; i < lines.size(); ++i) {
    if (text::trim(lines[i]).empty()) break;
    auto row = _parse_pipe_row(lines[i]);
    if (!row || _is_markdown_delimiter_row(*row)) break;
    rows.push_back(row_json(*row));
  }
  Json block = Json::object();
  block["kind"] = "table";
  block["header"] = row_json(*header);
  block["rows"] = std::move(rows);
  // The second value is the first line not consumed. For lines [header, delimiter, row, "", x]
  // starting at index 0, it is 3.
  return std::make_pair(std::move(block), i);
}

Json ReplyDigest::_build_text_fallback_blocks(const std::string& input) const {
  const std::vector<std::string> lines = _normalize_text_lines(input);
  Json blocks = Json::array();
  std::vector<std::string> paragraph_buffer;
  bool in_code_fence = false;
  auto flush_paragraph = [&]() {
    std::string paragraph = text::trim(text::join(paragraph_buffer, "\n"));
    paragraph_buffer = {};
    if (!paragraph.empty()) blocks.push_back(Json{{"kind", "text"}, {"text", paragraph}});
  };
  std::size_t index = 0;
  while (index < lines.size()) {
    const std::string& line = lines[index];
    const std::string trimmed = text::trim(line);
    // Fence lines and every line inside a fence go into the paragraph buffer unparsed. Blank lines
    // and Markdown-looking lines in code are therefore kept as they are, joined with the
    // surrounding text until the next blank line outside the fence.
    if (is_fence_line(line)) {
      in_code_fence = !in_code_fence;
      paragraph_buffer.push_back(text::trim_right(line));
      ++index;
      continue;
    }
    if (in_code_fence) {
      paragraph_buffer.push_back(text::trim_right(line));
      ++index;
      continue;
    }
    if (trimmed.empty()) {
      flush_paragraph();
      ++index;
      continue;
    }
    // The order matters. Headings are tried before tables, and tables before list items, so a
    // list-looking line followed by a delimiter row becomes a table header.
    if (Json heading = _parse_markdown_heading(line); !heading.is_null()) {
      flush_paragraph();
      blocks.push_back(std::move(heading));
      ++index;
      continue;
    }
    if (auto table = _parse_markdown_table(lines, index)) {
      flush_paragraph();
      blocks.push_back(std::move(table->first));
      index = table->second;
      continue;
    }
    if (Json item = _parse_markdown_list_item(line); !item.is_null()) {
      flush_paragraph();
      blocks.push_back(std::move(item));
      ++index;
      continue;
    }
    // An indented line right after a list item is joined to that item with a space instead of
    // starting a paragraph.
    bool is_continuation = leading_space(line) > 0 && !blocks.empty() &&
                           blocks.back().value("kind", "") == "list_item";
    if (is_continuation) {
      // Both parts are trimmed and the item is never empty: appending in place keeps long
      // continuations linear.
      std::string& item = blocks.back()["text"].get_ref<std::string&>();
      item += ' ';
      item += trimmed;
      ++index;
      continue;
    }
    // Other lines keep their indentation but lose trailing spaces, and consecutive ones join with
    // line breaks into one paragraph.
    paragraph_buffer.push_back(text::trim_right(line));
    ++index;
  }
  flush_paragraph();
  if (!blocks.empty()) return blocks;
  std::string whole = text::trim(input);
  if (whole.empty()) return Json::array();
  return Json::array({Json{{"kind", "text"}, {"text", whole}}});
}

Json ReplyDigest::_to_structured_blocks(const Json& blocks) const {
  Json out = Json::array();
  for (const Json& block : blocks) {
    const Json& kind = member(block, "kind");
    auto text_of = [&]() {
      const Json& t = member(block, "text");
      return t.is_string() ? t.get<std::string>() : as_text(t);
    };
    if (kind == "heading") {
      const Json& level = member(block, "level");
      out.push_back(Json{
          {"type", "heading"}, {"text", text_of()}, {"level", level.is_null() ? Json(2) : level}});
    } else if (kind == "list_item") {
      out.push_back(Json{{"type", "list_item"}, {"text", text_of()}});
    } else if (kind == "table") {
      const Json& header = member(block, "header");
      Row header_cells = row_of(header);
      out.push_back(Json{{"type", "table_row"},
                         {"text", text::join(header_cells, " | ")},
                         {"cells", row_json(header_cells)}});
      const Json& rows = member(block, "rows");
      if (rows.is_array()) {
        for (const Json& row : rows) {
          if (!row.is_array()) continue;
          Row cells = row_of(row);
          out.push_back(Json{{"type", "table_row"},
                             {"text", text::join(cells, " | ")},
                             {"cells", row_json(cells)}});
        }
      }
    } else {
      out.push_back(Json{{"type", "paragraph"}, {"text", text_of()}});
    }
  }
  return out;
}

// ---- Grouping and rendering ----

std::optional<Row> ReplyDigest::_normalize_structured_row(const Json& block) const {
  const Json& cells = member(block, "cells");
  // Cells win when present. Otherwise the text is re-read as a pipe row, so a row given only as "a
  // | b" still gives two cells.
  if (cells.is_array() && !cells.empty()) {
    Row row;
    for (const Json& cell : cells) row.push_back(text::trim(as_text(cell)));
    return row;
  }
  return _parse_pipe_row(as_text(member(block, "text")));
}

Row ReplyDigest::_normalize_row_cells(const Row& row, std::size_t width) const {
  // Shorter rows are padded with empty cells, and longer rows fold their extra cells into the last
  // one: width 2 turns [a, b, c] into [a, "b | c"].
  if (row.size() == width) return row;
  if (row.size() < width) {
    Row out = row;
    out.resize(width);
    return out;
  }
  if (width == 0) return {};
  Row out(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(width - 1));
  Row rest(row.begin() + static_cast<std::ptrdiff_t>(width - 1), row.end());
  out.push_back(text::join(rest, " | "));
  return out;
}

Json ReplyDigest::_build_structured_answer_blocks(const Json& structured_blocks) const {
  Json blocks = Json::array();
  std::vector<std::string> list_buffer;
  std::vector<Row> table_rows;
  auto flush_list = [&]() {
    if (list_buffer.empty()) return;
    Json items = Json::array();
    for (auto& item : list_buffer) items.push_back(item);
    blocks.push_back(Json{{"type", "list"}, {"items", std::move(items)}});
    list_buffer = {};
  };
  auto flush_table = [&]() {
    if (table_rows.empty()) return;
    // A lone row has no body, so it is shown as plain text rather than as a table with only a
    // header.
    if (table_rows.size() == 1) {
      blocks.push_back(Json{{"type", "text"}, {"text", text::join(table_rows[0], " | ")}});
    } else {
      const Row& header = table_rows[0];
      // Short rows are filled up to the header's width only while all the filling stays
      // within the number of cells the table really has; past that they keep their own
      // cells, so that one wide header over many short rows cannot blow the report up.
      std::size_t real = 0;
      std::size_t padding = 0;
      for (std::size_t i = 0; i < table_rows.size(); ++i) {
        real += table_rows[i].size();
        if (i > 0 && table_rows[i].size() < header.size()) {
          padding += header.size() - table_rows[i].size();
        }
      }
      // Example: a 3-cell header over one 1-cell row gives real 4 and padding 2, so the row is
      // padded. A 10-cell header over three 1-cell rows gives real 13 and padding 27, so each row
      // keeps its one cell. Rows wider than the header are cut to the header width either way.
      const bool pad_rows = padding <= real;
      Json rows = Json::array();
      for (std::size_t i = 1; i < table_rows.size(); ++i) {
        const std::size_t width =
            pad_rows ? header.size() : std::min(header.size(), table_rows[i].size());
        rows.push_back(row_json(_normalize_row_cells(table_rows[i], width)));
      }
      blocks.push_back(Json{{"type", "table"}, {"header", row_json(header)}, {"rows", rows}});
    }
    table_rows = {};
  };
  if (structured_blocks.is_array()) {
    for (const Json& entry : structured_blocks) {
      if (!entry.is_object()) continue;
      const Json& type = member(entry, "type");
      const std::string body = trimmed_text(entry, "text");
      // Entries with empty text are dropped unless they are table rows, whose content may be in
      // their cells alone. Dropped entries flush nothing, so a list or table can continue past
      // them.
      if (body.empty() && type != "table_row") continue;
      if (type == "heading") {
        flush_list();
        flush_table();
        const Json& raw_level = member(entry, "level");
        // Levels that are not integers or booleans default to 2, and all levels are clamped to
        // 1..6.
        std::int64_t level = integer_like(raw_level) ? integer_of(raw_level) : 2;
        level = std::clamp<std::int64_t>(level, 1, 6);
        blocks.push_back(Json{{"type", "heading"}, {"text", body}, {"level", level}});
      } else if (type == "paragraph") {
        flush_list();
        flush_table();
        blocks.push_back(Json{{"type", "text"}, {"text", body}});
      } else if (type == "list_item") {
        // List items flush only a pending table, so consecutive items gather into one list.
        flush_table();
        list_buffer.push_back(body);
      } else if (type == "table_row") {
        flush_list();
        auto row = _normalize_structured_row(entry);
        // A row with no cells but some text ends the table so far and is shown as a text block.
        if (row && !row->empty()) {
          table_rows.push_back(std::move(*row));
        } else if (!body.empty()) {
          flush_table();
          blocks.push_back(Json{{"type", "text"}, {"text", body}});
        }
      }
    }
  }
  flush_list();
  flush_table();
  return blocks;
}

Json ReplyDigest::_build_answer_blocks(const std::string& answer_text,
                                       const Json& structured_blocks) const {
  // The answer's own blocks win whenever they give at least one block. Only then is the text
  // parsed, and if that also gives nothing, the trimmed text is shown as one block.
  if (structured_blocks.is_array() && !structured_blocks.empty()) {
    Json blocks = _build_structured_answer_blocks(structured_blocks);
    if (!blocks.empty()) return blocks;
  }
  if (answer_text.empty()) return Json::array();
  Json blocks = _build_structured_answer_blocks(
      _to_structured_blocks(_build_text_fallback_blocks(answer_text)));
  if (!blocks.empty()) return blocks;
  return Json::array({Json{{"type", "text"}, {"text", text::trim(answer_text)}}});
}

std::vector<std::string> ReplyDigest::_render_blocks(const Json& blocks) const {
  std::vector<std::string> lines;
  if (!blocks.is_array()) return lines;
  auto cells_line = [](const Json& cells) {
    return "| " + text::join(row_of(cells), " | ") + " |";
  };
  for (const Json& block : blocks) {
    if (!lines.empty()) lines.emplace_back();
    const Json& type = member(block, "type");
    if (type == "heading") {
      const Json& raw_level = member(block, "level");
      std::int64_t level = integer_like(raw_level) ? integer_of(raw_level) : 2;
      // Headings are pushed down two levels to sit below the section headings. Level 1 gives
      // "###", level 4 gives "######", and level 5 or more is capped at six marks. The first clamp
      // keeps the +2 from overflowing.
      std::int64_t marks = std::clamp<std::int64_t>(level, INT64_MIN + 2, INT64_MAX - 2) + 2;
      marks = std::clamp<std::int64_t>(marks, 1, 6);
      lines.push_back(text::trim(std::string(static_cast<std::size_t>(marks), '#') + " " +
                                 as_text(member(block, "text"))));
    } else if (type == "list") {
      const Json& items = member(block, "items");
      if (items.is_array()) {
        for (const Json& item : items) lines.push_back("- " + as_text(item));
      }
    } else if (type == "table") {
      const Json& header = member(block, "header");
      if (header.is_array() && !header.empty()) {
        lines.push_back(cells_line(header));
        // The rule row has one "---" per header cell. Body rows are written as they are, with no
        // padding at this step.
        std::vector<std::string> rule(header.size(), "---");
        lines.push_back("| " + text::join(rule, " | ") + " |");
      }
      const Json& rows = member(block, "rows");
      if (rows.is_array()) {
        for (const Json& row : rows) {
          if (row.is_array()) lines.push_back(cells_line(row));
        }
      }
    } else {
      // Any other type, text included, prints its trimmed text, and empty text prints no line.
      std::string body = text::trim(as_text(member(block, "text")));
      if (!body.empty()) lines.push_back(std::move(body));
    }
  }
  return lines;
}

// ---- Report assembly ----

std::vector<std::string> ReplyDigest::_normalize_question_list(const Json& raw_questions) const {
  std::vector<std::string> questions;
  if (!raw_questions.is_array()) return questions;
  for (const Json& entry : raw_questions) {
    if (entry.is_string()) {
      questions.push_back(text::trim(entry.get<std::string>()));
    } else if (entry.is_object()) {
      // The choice between the two keys treats zero as empty; only the shown text keeps it.
      const Json& question = member(entry, "question");
      // Maps give "question", or "text" when that is empty.
      const Json& chosen = core::values::is_empty(question) ? member(entry, "text") : question;
      questions.push_back(text::trim(as_text(chosen)));
    } else {
      questions.emplace_back();  // keeps its place: later answers keep their questions
    }
  }
  return questions;
}

std::vector<std::string> ReplyDigest::_extract_questions(const Json& data) const {
  auto usable = [](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [](const std::string& q) { return !q.empty(); });
  };
  std::vector<std::string> questions = _normalize_question_list(member(data, "questions"));
  // The top-level questions are used when at least one is non-empty. Otherwise the first upload
  // record's list is tried, and anything missing along the way gives no questions.
  if (usable(questions)) return questions;
  const Json& payload = member(data, "upload_payload");
  if (!payload.is_object()) return {};
  const Json& records = member(payload, "records");
  if (!records.is_array() || records.empty()) return {};
  const Json& first = records[0];
  if (!first.is_object()) return {};
  return _normalize_question_list(member(first, "questions"));
}

std::string ReplyDigest::_question_at(const std::vector<std::string>& questions,
                                      std::int64_t index) const {
  // Indexes are 1-based. A missing or empty question gives a placeholder built from the index, so
  // answer 3 with only two known questions is still labelled.
  if (index >= 1 && static_cast<std::uint64_t>(index) <= questions.size() &&
      !questions[static_cast<std::size_t>(index - 1)].empty()) {
    return questions[static_cast<std::size_t>(index - 1)];
  }
  return "第 " + std::to_string(index) + " 题";
}

std::vector<std::string> ReplyDigest::_format_link_items(const Json& raw_items,
                                                         bool include_source) const {
  std::vector<std::string> lines;
  if (!raw_items.is_array()) return lines;
  for (const Json& entry : raw_items) {
    if (entry.is_string()) {
      std::string item = text::trim(entry.get<std::string>());
      if (!item.empty()) lines.push_back("- " + item);
      continue;
    }
    if (!entry.is_object()) continue;
    const Json& raw_title = member(entry, "title");
    std::string asin = trimmed_text(entry, "asin");
    // An empty title falls back to href, so a link with no title shows its URL both in the label
    // and on the line below it.
    std::string title =
        text::trim(as_text(core::values::is_empty(raw_title) ? member(entry, "href") : raw_title));
    std::string href = trimmed_text(entry, "href");
    std::string source = trimmed_text(entry, "source");
    std::string description = trimmed_text(entry, "description");
    std::string label = asin;
    // Example with include_source: asin "B1", title "Cup" and source "ad" give "- B1 - Cup (ad)".
    // With no asin and no title, the label is "- (ad)".
    if (!title.empty()) label = label.empty() ? title : label + " - " + title;
    if (include_source && !source.empty()) {
      label = label.empty() ? "(" + source + ")" : label + " (" + source + ")";
    }
    if (!label.empty()) lines.push_back("- " + label);
    if (!href.empty()) lines.push_back("  " + href);
    // An entry with only a description prints just its indented line.
    if (!description.empty()) lines.push_back("  " + description);
  }
  return lines;
}

std::vector<std::string> ReplyDigest::_format_product_links(const Json& raw_links) const {
  return _format_link_items(raw_links, false);
}

std::vector<std::string> ReplyDigest::_format_recommended_asins(const Json& raw_items) const {
  return _format_link_items(raw_items, true);
}

std::vector<std::string> ReplyDigest::_format_answer_body(const Json& answer) const {
  std::string answer_text = trimmed_text(answer, "text");
  const Json& success = member(answer, "isSuccess");
  // A failed answer with no text shows no body, even if it carries blocks. A missing or
  // non-boolean isSuccess does not count as failed.
  if (success.is_boolean() && !success.get<bool>() && answer_text.empty()) return {};
  return _render_blocks(_build_answer_blocks(answer_text, member(answer, "blocks")));
}

std::string ReplyDigest::_format_section(std::int64_t index, const Json& raw_answer,
                                         const std::string& question) const {
  // A non-map answer is treated as an empty map, so it ends up with the no-answer placeholder.
  const Json answer = raw_answer.is_object() ? raw_answer : Json::object();
  const std::string number = std::to_string(index);
  std::vector<std::string> lines;
  lines.push_back("## 第 " + number + " 题：" + question);
  auto subsection = [&](const char* heading, const std::vector<std::string>& body) {
    lines.emplace_back();
    lines.emplace_back(heading);
    lines.emplace_back();
    lines.insert(lines.end(), body.begin(), body.end());
  };
  std::vector<std::string> products = _format_product_links(member(answer, "productLinks"));
  if (!products.empty()) subsection("### 相关产品", products);
  std::string summary = trimmed_text(answer, "summaryText");
  std::vector<std::string> body = _format_answer_body(answer);
  // The answer subsection is left out only when there is no body but a summary exists. When there
  // is neither, a placeholder line stands in.
  if (!body.empty() || summary.empty()) {
    if (body.empty()) body.push_back("第 " + number + " 题未获取到答案");
    subsection("### 答案", body);
  }
  std::vector<std::string> recommended =
      _format_recommended_asins(member(answer, "recommendedAsins"));
  if (!recommended.empty()) subsection("### 推荐 ASIN", recommended);
  if (!summary.empty()) subsection("### 总结", {summary});
  return text::join(lines, "\n");
}

std::string ReplyDigest::_collapse_blank_lines(std::string_view input) const {
  std::vector<std::string> out;
  bool in_blank_run = false;
  for (const std::string& raw : text::split_lines(input)) {
    std::string line = text::trim_right(raw);
    if (line.empty()) {
      // Runs of blank lines, including lines of only trailing space, collapse to one. Trailing
      // blank lines are dropped, but one leading blank line is kept.
      if (!in_blank_run) out.emplace_back();
      in_blank_run = true;
    } else {
      out.push_back(std::move(line));
      in_blank_run = false;
    }
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return text::join(out, "\n");
}

std::string ReplyDigest::format_data(const Json& data) const {
  // Only a map is accepted. No answers, an empty list or a value that is not a list gives an empty
  // report rather than an error.
  if (!data.is_object()) {
    throw TypeError("format_data 需要一个 map，收到 " + core::values::type_name(data));
  }
  const Json& answers = member(data, "answers");
  if (!answers.is_array() || answers.empty()) return "";
  const std::vector<std::string> questions = _extract_questions(data);
  std::vector<std::string> sections;
  std::int64_t index = 0;
  for (const Json& answer : answers) {
    // Sections are numbered from 1 in answer order and separated by a blank line before the final
    // collapse.
    ++index;
    sections.push_back(_format_section(index, answer, _question_at(questions, index)));
  }
  return _collapse_blank_lines(text::join(sections, "\n\n"));
}

}  // namespace quorix::amazon_rufus::services::reply_digest
