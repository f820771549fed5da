// 卖家精灵 XLSX 导出。
//
// Writes the rows of one SellerSprite API job as an XLSX workbook: a main sheet laid out by
// the scenario's export columns (bold, tinted header row kept in view, widths chosen from the
// header texts) and, when the job brought high-frequency words, a "Unique Words" sheet.
// Every cell is written as a string or a number, never as a formula, whatever its text.
//
// The XLSX writer library (libxlsxwriter) is bound when an export runs, not when this module
// loads: without it only the export fails, with SellerSpriteConfigError.
//
// The cell value rules (the functions with a leading underscore below) turn one row and one
// export column into the value of one cell; they are plain functions and keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"
#include "quorix/seller_sprite/domain/models.h"
#include "quorix/seller_sprite/export/columns.h"

namespace quorix::seller_sprite::export_::xlsx {

using columns::ExportColumn;
using domain::models::SellerSpriteExportResult;

// A null value, for the defaults of the export arguments.
inline const Json NO_VALUE{};

// Arguments of export_rows_to_xlsx; `rows` and the other maps are only read, never copied.
struct XlsxExportArgs {
  const Json& rows;  // list of maps: the main rows
  std::filesystem::path output_path;
  std::string scenario;
  std::string site = "US";
  std::string period = "30d";
  const Json& params = NO_VALUE;               // map or null: the caller's parameters
  const Json& high_frequency_rows = NO_VALUE;  // list of maps or null
};

// 将接口 rows 导出为 XLSX。
// Writes the workbook through a temporary sibling file renamed over `output_path`, so a
// failed export leaves an earlier file there as it was. Returns path, filename and url of the
// written file (format and media type keep the record's XLSX defaults).
// TypeError for arguments of the wrong kind (before any work); SellerSpriteConfigError
// "缺少 libxlsxwriter 依赖，无法导出 XLSX" when the writer library is missing (before any folder
// is made); quorix::OSError when the writer fails to save; the value rules' errors as they are.
SellerSpriteExportResult export_rows_to_xlsx(const XlsxExportArgs& args);

// ---- Workbook layout ----------------------------------------------------------------

// Name of the main sheet for the scenario (before _safe_sheet_title is applied inside).
std::string _main_sheet_title(std::string_view scenario, std::string_view site,
                              std::string_view period, const Json& params, const Json& rows);
// Drops []:*?/\ , takes "seller-sprite" for an empty result, keeps 31 characters, then strips
// leading and trailing apostrophes ("seller-sprite" again when nothing is left).
std::string _safe_sheet_title(std::string_view value);
// "Last-30-days" for the recent window, else the period without "-".
std::string _period_label(std::string_view period);
// Width of a column from its header text.
std::int64_t _column_width(std::string_view title);

// ---- Cell value rules -----------------------------------------------------------------

// The column's value for the row, fallback and transform applied.
Json _column_value(const Json& row, const ExportColumn& column);
// What the cell stores: booleans as "是"/"否", lists and maps as JSON text, else unchanged.
Json _cell_value(const Json& value);
// The value at a dotted path (map keys; list indices in digits), or null.
Json _get_value(const Json& row, std::string_view field);
// Applies the named rule; an unknown or empty name leaves the value unchanged.
Json _apply_transform(const Json& value, const std::optional<std::string>& transform,
                      const Json& row);
// Null or the empty text.
bool _is_blank(const Json& value);
// True when the value converts to a number (numbers, booleans, numeric texts).
bool _is_number(const Json& value);
// Every key of every row, once each, in first-seen order.
std::vector<std::string> _collect_fields(const Json& rows);
// Storefront host of the row's own marketplace ("www.amazon.com" when unknown).
std::string _amazon_domain(const Json& row);
std::string _amazon_product_url(const Json& value, const Json& row);
std::string _amazon_seller_url(const Json& value, const Json& row);
// "円min-円max" from the row's bidMin and bidMax, or "-".
std::string _bid_range(const Json& row);
std::string _departments_join(const Json& value);
std::string _asin_list(const Json& value);
std::string _list_join(const Json& value);
// A map (or a text holding a JSON map) as "key:value" lines; other values as described.
Json _json_object_lines(const Json& value);

namespace detail {

// One export column with its paths split and its rule looked up once, for every row of an
// export. read() gives what _cell_value(_column_value(row, column)) is given: a value read in
// place or kept in `holder`, or nullptr when the value is the text left in `text`.
class ColumnReader {
 public:
  explicit ColumnReader(const ExportColumn& column);
  const Json* read(const Json& row, std::string& text, Json& holder) const;

 private:
  struct Part {
    std::string key;
    bool is_index = false;  // all decimal digits: also an index into a list
    std::size_t index = 0;
  };
  static std::vector<Part> compile(std::string_view field);
  static const Json& lookup(const Json& row, const std::vector<Part>& path);

  bool has_source_ = false;
  std::vector<Part> source_;
  std::optional<std::vector<Part>> fallback_;
  int rule_;
};

// Test seam: the file names tried when binding the writer library; an empty list restores
// the built-in ones. A list of names that do not exist makes the library "missing".
void set_writer_library_names(std::vector<std::string> names);

}  // namespace detail

}  // namespace quorix::seller_sprite::export_::xlsx
