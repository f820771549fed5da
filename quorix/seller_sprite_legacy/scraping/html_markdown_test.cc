/*
 * Checks html_to_markdown against table-driven cases, each pairing an HTML input with the exact
 * Markdown it must produce. Two standalone tests follow. One builds a table with one wide row and
 * many one-cell rows and bounds the size of the output. The other switches the converter off
 * through detail::set_unavailable_for_testing, expects the conversion to throw, and then expects
 * it to work again. Each parameterized instance is named after Case::name, so a failure is
 * reported by name and its HTML is printed with the mismatch.
 */
#include "quorix/seller_sprite_legacy/scraping/html_markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace quorix::seller_sprite_legacy::scraping::html_markdown {
namespace {

// One expectation. name becomes the gtest instance name, so it may hold only letters, digits and
// underscores. markdown is compared byte for byte, including the final line break.
struct Case {
  const char* name;
  const char* html;
  const char* markdown;
};

class HtmlToMarkdownTest : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToMarkdownTest, Renders) {
  EXPECT_EQ(html_to_markdown(GetParam().html), GetParam().markdown) << GetParam().html;
}

// Every expected text except the empty case ends in exactly one line break. In
// short_rows_padded_to_the_widest_row the rows hold 1, 3 and 1 cells, 5 real cells in all. The
// header and the x row need 2 + 2 = 4 padding cells, which is no more than 5, so both are padded.
// In padding_past_the_real_cells_is_left_out the rows hold 3, 1, 0 and 0 cells, 4 real cells. The
// body rows would need 2 + 3 + 3 = 8 padding cells, which is more than 4, so each row keeps its
// own cells and each empty row gets one empty cell.
const Case kCases[] = {
    {"empty", "", ""},
    {"only_body_is_converted",
     "<html><head><title>T</title><style>p{}</style></head><body><h1>Title</h1><p>Hi "
     "<b>there</b></p></body></html>",
     "# Title\n\nHi **there**\n"},
    {"fragment_without_body_converted_whole", "<div><h2>Drawer</h2><p>a  \n b</p></div>",
     "## Drawer\n\na b\n"},
    {"headings_are_atx", "<h3>three</h3><h6>six</h6>", "### three\n\n###### six\n"},
    {"bullets_are_dashes_at_every_level",
     "<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>", "- a\n  - b\n  - c\n- d\n"},
    {"ordered_list", "<ol><li>one</li><li>two</li></ol>", "1. one\n2. two\n"},
    {"table_with_header_row",
     "<table><thead><tr><th>k</th><th>v</th></tr></thead><tbody><tr><td>a</td><td>1</td></tr>"
     "</tbody></table>",
     "| k | v |\n| --- | --- |\n| a | 1 |\n"},
    {"table_without_header_row_uses_first_row",
     "<table><tr><td>关键词</td><td>搜索量</td></tr><tr><td>phone case</td><td>12|3</td></tr>"
     "</table>",
     "| 关键词 | 搜索量 |\n| --- | --- |\n| phone case | 12\\|3 |\n"},
    {"short_rows_padded_to_the_widest_row",
     "<table><tr><td>h</td></tr><tr><td>a</td><td>b</td><td>c</td></tr><tr><td>x</td></tr>"
     "</table>",
     "| h |  |  |\n| --- | --- | --- |\n| a | b | c |\n| x |  |  |\n"},
    {"padding_past_the_real_cells_is_left_out",
     "<table><tr><td>a</td><td>b</td><td>c</td></tr><tr><td>x</td></tr><tr></tr><tr></tr>"
     "</table>",
     "| a | b | c |\n| --- | --- | --- |\n| x |\n|  |\n|  |\n"},
    {"long_lines_are_not_wrapped",
     "<p>aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq "
     "rrrr</p>",
     "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq "
     "rrrr\n"},
    {"script_style_svg_never_reach_the_text",
     "<body><p>x<script>var a=1;</script></p><svg><text>svg</text></svg><noscript>ns</noscript>"
     "<style>.a{}</style><p>y</p></body>",
     "x\n\ny\n"},
    {"hidden_attribute_removes_even_when_false", "<p hidden=\"false\">gone</p><p>kept</p>",
     "kept\n"},
    {"aria_hidden_true_removes_only_exact_true",
     "<p aria-hidden=\"true\">gone</p><p aria-hidden=\"TRUE\">upper</p><p aria-hidden=\" "
     "true\">space</p>",
     "upper\n\nspace\n"},
    {"style_spaces_and_case_ignored",
     "<p style=\"DISPLAY : NONE\">gone</p><p style=\"visibility: hidden\">gone2</p><p "
     "style=\"display:\tnone\">tab kept</p>",
     "tab kept\n"},
    {"hidden_body_falls_back_to_document",
     "<html><head><title>Title</title></head><body hidden><p>in body</p></body></html>", "Title\n"},
    {"data_images_removed_others_kept",
     "<p><img src=\"data:image/png;base64,AA\" alt=\"d\"><img src=\" data:x\" alt=\"s\"><img "
     "src=\"DATA:x\" alt=\"u\"><img src=\"/a.png\" alt=\"a\"></p>",
     "![s]( data:x)![u](DATA:x)![a](/a.png)\n"},
    {"links_emphasis_code_and_breaks",
     "<p><a href=\"https://x.test/a\">link</a> <em>it</em> <code>c d</code><br>next</p>",
     "[link](https://x.test/a) *it* `c d`  \nnext\n"},
    {"pre_keeps_its_text", "<pre>line 1\n  line 2</pre>", "```\nline 1\n  line 2\n```\n"},
    {"blockquote", "<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2\n"},
    {"nested_content_of_removed_element_is_gone",
     "<div style=\"display:none\"><p>inner</p><table><tr><td>t</td></tr></table></div><p>out</p>",
     "out\n"},
};

// The lambda turns each Case name into the instance suffix, so a result reads as
// Cases/HtmlToMarkdownTest.Renders/empty.
INSTANTIATE_TEST_SUITE_P(Cases, HtmlToMarkdownTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One wide row and many short ones: padding every short row to the wide one would make the
// text grow with rows x columns.
TEST(HtmlToMarkdownTables, TextStaysProportionalToTheHtml) {
  // The table has an n-cell first row and n one-cell rows, so 2n real cells. Padding every short
  // row would add n*(n-1) cells (2450 for n = 50), so only the unpadded form fits the size bound.
  for (const int n : {50, 3000}) {
    SCOPED_TRACE(n);
    std::string html = "<table><tr>";
    for (int i = 0; i < n; ++i) html += "<td>c</td>";
    html += "</tr>";
    for (int i = 0; i < n; ++i) html += "<tr><td>r</td></tr>";
    html += "</table>";
    const std::string markdown = html_to_markdown(html);
    // Twice the HTML length is enough for the unpadded form. Each 9-byte "<td>c</td>" becomes "| c
    // " in the header and "| --- " in the rule, 10 bytes. Each 19-byte "<tr><td>r</td></tr>"
    // becomes the 6-byte line "| r |".
    EXPECT_LE(markdown.size(), 2 * html.size());
    // The header and its rule still span every column, and every row is there.
    EXPECT_EQ(markdown.substr(0, 9), "| c | c |");
    // The header, the rule and n body rows give n + 2 line breaks.
    std::size_t lines = 0;
    for (const char ch : markdown) lines += ch == '\n';
    EXPECT_EQ(lines, static_cast<std::size_t>(n + 2));
  }
}

// EXPECT_THROW catches whatever the first call throws, so the restore on the next line always runs
// and later tests find the converter usable.
TEST(HtmlToMarkdownBinding, MissingConverterFailsTheConversion) {
  detail::set_unavailable_for_testing(true);
  EXPECT_THROW(html_to_markdown("<p>x</p>"), ConverterUnavailableError);
  detail::set_unavailable_for_testing(false);
  EXPECT_EQ(html_to_markdown("<p>x</p>"), "x\n");
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::html_markdown
