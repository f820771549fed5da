#include "quorix/seller_sprite/export/xlsx.h"

#include <dlfcn.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/random.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::export_::xlsx {

namespace fs = std::filesystem;
namespace text = quorix::core::text;
namespace values = quorix::core::values;
using domain::exceptions::SellerSpriteConfigError;

namespace {

// ---- Binding the writer library ------------------------------------------------------

// The writer's entry points, looked up by name in the library. The prototypes and the
// structures behind them come from the header this module was compiled with, so only a
// library of exactly that version is used.
struct WriterApi {
  decltype(&::workbook_new_opt) workbook_new_opt;
  decltype(&::workbook_add_worksheet) workbook_add_worksheet;
  decltype(&::workbook_add_format) workbook_add_format;
  decltype(&::workbook_validate_sheet_name) workbook_validate_sheet_name;
  decltype(&::workbook_close) workbook_close;
  decltype(&::format_set_bold) format_set_bold;
  decltype(&::format_set_pattern) format_set_pattern;
  decltype(&::format_set_fg_color) format_set_fg_color;
  decltype(&::worksheet_write_string) worksheet_write_string;
  decltype(&::worksheet_write_number) worksheet_write_number;
  decltype(&::worksheet_write_boolean) worksheet_write_boolean;
  decltype(&::worksheet_freeze_panes) worksheet_freeze_panes;
  decltype(&::worksheet_set_column) worksheet_set_column;
  decltype(&::lxw_strerror) lxw_strerror;
};

// The library of the header's own interface version; the unversioned development link as a
// last resort. Either is used only when the library reports the header's version.
const std::vector<std::string>& default_library_names() {
#ifdef LXW_SOVERSION
  static const std::vector<std::string> names = {"libxlsxwriter.so." LXW_SOVERSION,
                                                 "libxlsxwriter.so"};
#else
  static const std::vector<std::string> names = {"libxlsxwriter.so"};
#endif
  return names;
}

struct Binding {
  std::mutex mutex;
  std::vector<std::string> names;  // empty: the default names
  std::optional<WriterApi> api;    // kept once bound; the library is never unloaded
};

Binding& binding() {
  static Binding* b = new Binding();  // never destroyed: exports may run until exit
  return *b;
}

// Raised inside binding; becomes the cause of the configuration error.
class BindingError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

template <class F>
void bind_symbol(void* handle, const char* name, F& out) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw BindingError(std::string("symbol not found: ") + name);
  out = reinterpret_cast<F>(symbol);
}

// Why the library behind `handle` cannot serve, or "" when its version is the header's.
std::string version_mismatch(void* handle, const std::string& name) {
  using VersionId = std::uint16_t (*)();
  using Version = const char* (*)();
  auto version_id = reinterpret_cast<VersionId>(dlsym(handle, "lxw_version_id"));
  if (version_id == nullptr) return name + ": no version (built for " LXW_VERSION ")";
  const std::uint16_t found = version_id();
  if (found == LXW_VERSION_ID) return "";
  auto version = reinterpret_cast<Version>(dlsym(handle, "lxw_version"));
  const char* found_text = version != nullptr ? version() : nullptr;
  return name + ": version " +
         (found_text != nullptr ? std::string(found_text) : std::to_string(found)) +
         " (built for " LXW_VERSION ")";
}

WriterApi bind_writer() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  if (b.api) return *b.api;
  const std::vector<std::string>& names = b.names.empty() ? default_library_names() : b.names;
  void* handle = nullptr;
  std::vector<std::string> refused;
  for (const std::string& name : names) {
    handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* err = dlerror();
      refused.push_back(err ? err : name);
      continue;
    }
    std::string mismatch = version_mismatch(handle, name);
    if (mismatch.empty()) break;
    refused.push_back(std::move(mismatch));
    dlclose(handle);
    handle = nullptr;
  }
  if (handle == nullptr) {
    throw BindingError(refused.empty() ? "no library name" : text::join(refused, "; "));
  }
  WriterApi api{};
  bind_symbol(handle, "workbook_new_opt", api.workbook_new_opt);
  bind_symbol(handle, "workbook_add_worksheet", api.workbook_add_worksheet);
  bind_symbol(handle, "workbook_add_format", api.workbook_add_format);
  bind_symbol(handle, "workbook_validate_sheet_name", api.workbook_validate_sheet_name);
  bind_symbol(handle, "workbook_close", api.workbook_close);
  bind_symbol(handle, "format_set_bold", api.format_set_bold);
  bind_symbol(handle, "format_set_pattern", api.format_set_pattern);
  bind_symbol(handle, "format_set_fg_color", api.format_set_fg_color);
  bind_symbol(handle, "worksheet_write_string", api.worksheet_write_string);
  bind_symbol(handle, "worksheet_write_number", api.worksheet_write_number);
  bind_symbol(handle, "worksheet_write_boolean", api.worksheet_write_boolean);
  bind_symbol(handle, "worksheet_freeze_panes", api.worksheet_freeze_panes);
  bind_symbol(handle, "worksheet_set_column", api.worksheet_set_column);
  bind_symbol(handle, "lxw_strerror", api.lxw_strerror);
  b.api = api;
  return api;
}

// ---- Layout constants ----------------------------------------------------------------

struct WidthGroup {
  std::vector<std::string_view> keywords;
  std::int64_t width;
};

const std::vector<WidthGroup>& width_groups() {
  static const std::vector<WidthGroup> groups = {
      {{"标题", "详细参数", "卖家信息"}, 48},
      {{"链接", "主图", "前十ASIN"}, 38},
      {{"类目路径", "尺寸"}, 32},
      {{"ASIN", "SKU", "品牌"}, 18},
  };
  return groups;
}

constexpr std::string_view kHighFrequencySheet = "Unique Words";
// Name of a main sheet whose own name leaves nothing usable.
constexpr std::string_view kDefaultSheetTitle = "seller-sprite";
constexpr lxw_color_t kHeaderFill = 0xEAF2F8;
// Longest text a cell may hold, in characters.
constexpr std::size_t kMaxCellChars = 32767;

bool truthy(const Json& value) { return !values::is_empty(value); }

const Json& entry(const Json& map, std::string_view key) {
  static const Json kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// ---- Writing ---------------------------------------------------------------------------

// One open workbook at a temporary path; closed (and the temporary file removed on failure)
// exactly once.
class Workbook {
 public:
  Workbook(const WriterApi& api, const fs::path& temp_path) : api_(api), temp_path_(temp_path) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;  // rows go to disk as they are written
    options.tmpdir = nullptr;
    options.use_zip64 = LXW_TRUE;
    book_ = api_.workbook_new_opt(temp_path_.c_str(), &options);
    if (book_ == nullptr) throw quorix::OSError("XLSX 工作簿创建失败");
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  ~Workbook() {
    if (book_ != nullptr) {
      api_.workbook_close(book_);
      std::error_code ec;
      fs::remove(temp_path_, ec);
    }
  }

  lxw_worksheet* add_sheet(const std::string& name) {
    lxw_error err = api_.workbook_validate_sheet_name(book_, name.c_str());
    if (err != LXW_NO_ERROR) {
      throw quorix::ValueError("XLSX 工作表名称无效：" + name + "（" + api_.lxw_strerror(err) +
                               "）");
    }
    lxw_worksheet* sheet = api_.workbook_add_worksheet(book_, name.c_str());
    if (sheet == nullptr) throw quorix::ValueError("XLSX 工作表创建失败：" + name);
    return sheet;
  }

  lxw_format* add_format() { return api_.workbook_add_format(book_); }

  // Writes the workbook file; the temporary file is left for the caller to rename.
  void close() {
    lxw_workbook* book = book_;
    book_ = nullptr;
    const lxw_error err = api_.workbook_close(book);
    if (err != LXW_NO_ERROR) {
      std::error_code ec;
      fs::remove(temp_path_, ec);
      throw quorix::OSError(std::string("XLSX 保存失败：") + api_.lxw_strerror(err));
    }
  }

  const WriterApi& api() const { return api_; }

 private:
  const WriterApi& api_;
  fs::path temp_path_;
  lxw_workbook* book_ = nullptr;
};

void check(const WriterApi& api, lxw_error err) {
  if (err != LXW_NO_ERROR) {
    throw quorix::OSError(std::string("XLSX 写入失败：") + api.lxw_strerror(err));
  }
}

void write_text(const WriterApi& api, lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col,
                const std::string& value, lxw_format* format = nullptr) {
  // The writer refuses longer cells; keep what a cell can hold.
  if (value.size() > kMaxCellChars && text::length(value) > kMaxCellChars) {
    check(api, api.worksheet_write_string(sheet, row, col,
                                          text::prefix(value, kMaxCellChars).c_str(), format));
    return;
  }
  check(api, api.worksheet_write_string(sheet, row, col, value.c_str(), format));
}

// A cell of a JSON value, written explicitly as text or number; null leaves it empty.
void write_value(const WriterApi& api, lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col,
                 const Json& value) {
  if (value.is_null()) return;
  if (value.is_string()) {
    write_text(api, sheet, row, col, value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    const double n = value.get<double>();
    if (std::isfinite(n)) {
      check(api, api.worksheet_write_number(sheet, row, col, n, nullptr));
    } else {
      write_text(api, sheet, row, col, values::text_form(value));
    }
  } else if (value.is_boolean()) {
    check(api, api.worksheet_write_boolean(sheet, row, col, value.get<bool>() ? 1 : 0, nullptr));
  } else {
    write_text(api, sheet, row, col, core::json::dump(value, {.ensure_ascii = false}));
  }
}

// A data cell: booleans as "是"/"否", lists and maps as their JSON text, other values as they
// are (the cell conversion), written without copying the value.
void write_cell(const WriterApi& api, lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col,
                const Json& value) {
  if (value.is_boolean()) {
    write_text(api, sheet, row, col, value.get<bool>() ? "是" : "否");
  } else if (value.is_array() || value.is_object()) {
    write_text(api, sheet, row, col,
               core::json::dump(value, {.ensure_ascii = false, .allow_nan = true}));
  } else {
    write_value(api, sheet, row, col, value);
  }
}

// Sets the width the file records for the column to exactly `width`. The writer takes widths
// as shown in a spreadsheet program and adds the cell padding (5 pixels of a 7-pixel digit)
// when it stores them, so the padding is taken off first.
void set_width(const WriterApi& api, lxw_worksheet* sheet, lxw_col_t col, double width) {
  constexpr double kPadding = 5.0 / 7.0;
  check(api, api.worksheet_set_column(sheet, col, col, width - kPadding, nullptr));
}

void add_high_frequency_sheet(Workbook& book, const std::string& main_title, const Json& rows) {
  const WriterApi& api = book.api();
  // Sheet names are compared without regard to case.
  std::string name(kHighFrequencySheet);
  if (text::to_lower(main_title) == text::to_lower(name)) name += " (2)";
  lxw_worksheet* sheet = book.add_sheet(name);
  lxw_format* bold = book.add_format();
  api.format_set_bold(bold);
  const char* headers[] = {"词语", "出现频次", "百分比"};
  for (lxw_col_t c = 0; c < 3; ++c) write_text(api, sheet, 0, c, headers[c], bold);
  lxw_row_t r = 1;
  for (const Json& row : rows) {
    const Json& word = truthy(entry(row, "keyword")) ? entry(row, "keyword")
                       : truthy(entry(row, "词语"))  ? entry(row, "词语")
                                                     : entry(row, "word");
    const Json& frequency =
        truthy(entry(row, "frequency")) ? entry(row, "frequency") : entry(row, "出现频次");
    const Json& percentage =
        truthy(entry(row, "percentage")) ? entry(row, "percentage") : entry(row, "百分比");
    write_value(api, sheet, r, 0, word);
    write_value(api, sheet, r, 1, frequency);
    write_value(api, sheet, r, 2, percentage);
    ++r;
  }
  set_width(api, sheet, 0, 24);
  set_width(api, sheet, 1, 14);
  set_width(api, sheet, 2, 14);
}

void check_list_of_maps(const Json& value, const char* name, bool null_allowed) {
  if (null_allowed && value.is_null()) return;
  if (!value.is_array()) {
    throw quorix::TypeError(std::string(name) + " 必须是列表，收到 " + values::type_name(value));
  }
  for (const Json& item : value) {
    if (!item.is_object()) {
      throw quorix::TypeError(std::string(name) + " 的元素必须是字典，收到 " +
                              values::type_name(item));
    }
  }
}

}  // namespace

namespace detail {

void set_writer_library_names(std::vector<std::string> names) {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  b.names = std::move(names);
  b.api.reset();
}

}  // namespace detail

std::string _safe_sheet_title(std::string_view value) {
  std::string kept;
  for (char c : value) {
    if (c == '[' || c == ']' || c == ':' || c == '*' || c == '?' || c == '/' || c == '\\') {
      continue;
    }
    kept.push_back(c);
  }
  if (kept.empty()) kept = kDefaultSheetTitle;
  std::string title = text::prefix(kept, 31);
  // Sheet names may not begin or end with an apostrophe; the cut can expose one.
  const std::size_t first = title.find_first_not_of('\'');
  if (first == std::string::npos) return std::string(kDefaultSheetTitle);
  title.erase(title.find_last_not_of('\'') + 1);
  title.erase(0, first);
  return title;
}

std::string _period_label(std::string_view period) {
  if (period.empty() || period == "30d" || period == "nearly" || period == "latest30" ||
      period == "last30") {
    return "Last-30-days";
  }
  return text::replace_all(period, "-", "");
}

std::int64_t _column_width(std::string_view title) {
  for (const WidthGroup& group : width_groups()) {
    for (std::string_view keyword : group.keywords) {
      if (title.find(keyword) != std::string_view::npos) return group.width;
    }
  }
  const auto chars = static_cast<std::int64_t>(text::length(title));
  return std::clamp<std::int64_t>(chars * 2 + 4, 12, 22);
}

std::string _main_sheet_title(std::string_view scenario, std::string_view site,
                              std::string_view period, const Json& params, const Json& rows) {
  const std::string s = text::to_upper(site);
  const std::string n = std::to_string(rows.is_array() ? rows.size() : 0);
  auto pick = [&](const char* first, const char* second, const char* fallback) {
    if (params.is_object()) {
      for (const char* key : {first, second}) {
        auto it = params.find(key);
        if (it != params.end() && truthy(*it)) return values::text_form(*it);
      }
    }
    return std::string(fallback);
  };
  std::string title;
  if (scenario == "keyword-miner") {
    title = s + "-" + pick("keyword", "q", "keyword") + "(" + n + ")_";
  } else if (scenario == "keyword-reverse") {
    title = s + "-" + pick("asin", "q", "ASIN") + "-Keywords(" + n + ")_";
  } else if (scenario == "product-research") {
    title = "Product-" + s + "-" + _period_label(period);
  } else if (scenario == "competitor-lookup") {
    title = "Competitor-" + s + "-" + _period_label(period);
  } else {
    title = std::string(scenario);
  }
  return _safe_sheet_title(title);
}

SellerSpriteExportResult export_rows_to_xlsx(const XlsxExportArgs& args) {
  check_list_of_maps(args.rows, "rows", false);
  check_list_of_maps(args.high_frequency_rows, "high_frequency_rows", true);
  if (!args.params.is_null() && !args.params.is_object()) {
    throw quorix::TypeError("params 必须是字典，收到 " + values::type_name(args.params));
  }
  if (args.output_path.empty()) throw quorix::TypeError("output_path 不能为空");

  // 1. Bind the writer before touching the file system.
  WriterApi api;
  try {
    api = bind_writer();
  } catch (const BindingError&) {
    std::throw_with_nested(SellerSpriteConfigError("缺少 libxlsxwriter 依赖，无法导出 XLSX"));
  }

  // 2. The folder of the file.
  const fs::path output = fs::absolute(args.output_path);
  core::files::make_dirs(output.parent_path(), 0755);

  // 3. Columns: the scenario's table, else one per row key.
  columns::ColumnList column_list = columns::columns_for_scenario(args.scenario, args.site);
  if (column_list->empty()) {
    auto own = std::make_shared<std::vector<ExportColumn>>();
    for (const std::string& key : _collect_fields(args.rows)) own->emplace_back(key, key);
    column_list = std::move(own);
  }
  const std::vector<ExportColumn>& cols = *column_list;

  // 4-10. The workbook, written to a temporary sibling.
  const fs::path temp = output.parent_path() /
                        ("." + output.filename().string() + "." + core::random::hex(6) + ".tmp");
  {
    Workbook book(api, temp);
    static const Json kNoParams = Json::object();
    const Json& params = truthy(args.params) ? args.params : kNoParams;
    const std::string title =
        _main_sheet_title(args.scenario, args.site, args.period, params, args.rows);
    lxw_worksheet* sheet = book.add_sheet(title);

    lxw_format* header = book.add_format();
    api.format_set_bold(header);
    api.format_set_pattern(header, LXW_PATTERN_SOLID);
    api.format_set_fg_color(header, kHeaderFill);

    // Widths and the frozen pane first: rows are streamed to disk as they are written.
    for (std::size_t i = 0; i < cols.size(); ++i) {
      set_width(api, sheet, static_cast<lxw_col_t>(i),
                static_cast<double>(_column_width(cols[i].title)));
    }
    api.worksheet_freeze_panes(sheet, 1, 0);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      write_text(api, sheet, 0, static_cast<lxw_col_t>(i), cols[i].title, header);
    }
    // Each column's paths and rule are resolved once for all rows.
    std::vector<detail::ColumnReader> readers;
    readers.reserve(cols.size());
    for (const ExportColumn& column : cols) readers.emplace_back(column);
    std::string cell_text;
    Json holder;
    lxw_row_t r = 1;
    for (const Json& row : args.rows) {
      for (std::size_t i = 0; i < readers.size(); ++i) {
        const auto col = static_cast<lxw_col_t>(i);
        if (const Json* value = readers[i].read(row, cell_text, holder)) {
          write_cell(api, sheet, r, col, *value);
        } else {
          write_text(api, sheet, r, col, cell_text);
        }
      }
      ++r;
    }
    if (args.high_frequency_rows.is_array() && !args.high_frequency_rows.empty()) {
      add_high_frequency_sheet(book, title, args.high_frequency_rows);
    }
    // 11. Save, then put the file in place.
    book.close();
  }
  std::error_code ec;
  fs::rename(temp, output, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw quorix::OSError("XLSX 保存失败：" + ec.message(), ec.value());
  }
  // 12. The record of the resolved path.
  return domain::models::export_result_for(output);
}

}  // namespace quorix::seller_sprite::export_::xlsx
