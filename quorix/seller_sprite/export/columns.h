// Export column catalogue: the ordered columns of each SellerSprite scenario's export
// sheet, with header titles, source paths, fallbacks and value rule names.
//
// The package folder is named "export", a C++ keyword, so its namespace is spelled
// `export_`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::seller_sprite::export_::columns {

// One column of an exported sheet. Paths are dotted ("subcategories.0.label"): a map is
// indexed by key, a list only by a part of decimal digits.
struct ExportColumn {
  ExportColumn(std::string title, std::optional<std::string> source,
               std::optional<std::string> fallback = std::nullopt,
               std::optional<std::string> transform = std::nullopt)
      : title(std::move(title)),
        source(std::move(source)),
        fallback(std::move(fallback)),
        transform(std::move(transform)) {}

  // Header text of the column.
  std::string title;
  // Path of the value in a result row; nullopt: the column is empty in every row.
  std::optional<std::string> source;
  // Second path, read only when the value at `source` is null or empty text.
  std::optional<std::string> fallback;
  // Name of the workbook writer's value rule; nullopt: the value is used as found.
  std::optional<std::string> transform;

  bool operator==(const ExportColumn&) const = default;
};

// A read-only list of columns. For the keyword scenarios it points at the module's own
// table (the same object on every call); otherwise it owns a list made for the caller.
using ColumnList = std::shared_ptr<const std::vector<ExportColumn>>;

// Product columns (competitor-lookup, product-research), 64 records. Six titles are
// currency placeholders ("__PRICE__", ...); callers get them only through
// columns_for_scenario, which replaces them.
extern const std::vector<ExportColumn> PRODUCT_COLUMNS_COMMON;
// Keyword-miner columns, 34 records, the same for every site.
extern const std::vector<ExportColumn> KEYWORD_MINER_COLUMNS;
// Keyword-reverse columns, 31 records, the same for every site.
extern const std::vector<ExportColumn> KEYWORD_REVERSE_COLUMNS;

// The export columns of `scenario` (compared exactly). "keyword-miner" and
// "keyword-reverse" give the shared table itself; "competitor-lookup" and
// "product-research" a new list titled in the currency of `site`; any other id a new
// empty list.
ColumnList columns_for_scenario(std::string_view scenario, std::string_view site);

// "円" when `site`, fully upper-cased, is "JP"; "$" otherwise.
std::string currency_label(std::string_view site);

// PRODUCT_COLUMNS_COMMON as new records, with each currency placeholder title replaced by
// its prefix, `currency` and ")".
std::vector<ExportColumn> _product_columns(std::string_view currency);

}  // namespace quorix::seller_sprite::export_::columns

template <>
struct std::hash<quorix::seller_sprite::export_::columns::ExportColumn> {
  std::size_t operator()(
      const quorix::seller_sprite::export_::columns::ExportColumn& c) const noexcept {
    std::size_t h = 0;
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(c.title));
    mix(std::hash<std::optional<std::string>>{}(c.source));
    mix(std::hash<std::optional<std::string>>{}(c.fallback));
    mix(std::hash<std::optional<std::string>>{}(c.transform));
    return h;
  }
};
