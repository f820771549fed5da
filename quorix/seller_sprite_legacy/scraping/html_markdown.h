// HTML to Markdown for page archives: the cleaned Markdown rendering of an HTML text.
//
// Cleaning: the HTML is parsed leniently (libxml2, recover mode, no network, no implied
// html/head/body); script, style, svg, noscript, meta and link elements are removed; then,
// in document order, every element with a "hidden" attribute, aria-hidden="true" or a style
// that says display:none or visibility:hidden (spaces ignored, any case); then img and
// source elements whose src starts with "data:". The first body element, or else the whole
// remaining document, is rendered.
//
// Rendering: ATX headings ("## Title"), "-" bullets at every level, "1." numbered items,
// no wrapping, **bold**, *italic*, `code`, fenced pre blocks, [links](href),
// ![images](src), "> " quotes, and pipe tables whose first row is the header row (also when
// the table has no header cells). Blocks are separated by one blank line; the text ends with
// one line break (an empty text for an empty or all-removed document).
//
// Tables: the header row and its rule have as many cells as the widest row. Shorter body rows
// are padded with empty cells to that width only while all the padding of the table is no
// more than the number of cells it really has; otherwise each body row keeps its own cells
// (an empty row gets one empty cell), which Markdown readers fill in the same way. The
// text of a table thus stays proportional to its HTML.
//
// The parser is bound when the first conversion runs; a missing one fails that conversion
// with ConverterUnavailableError.
#pragma once

#include <string>
#include <string_view>

#include "quorix/core/errors.h"

namespace quorix::seller_sprite_legacy::scraping::html_markdown {

// The HTML parser or converter cannot be used here.
class ConverterUnavailableError : public quorix::Error {
 public:
  using quorix::Error::Error;
  ~ConverterUnavailableError() override;
};

std::string html_to_markdown(std::string_view html);

namespace detail {
// Makes the converter unavailable (tests of the "missing converter" path); false restores it.
void set_unavailable_for_testing(bool unavailable);
}  // namespace detail

}  // namespace quorix::seller_sprite_legacy::scraping::html_markdown
