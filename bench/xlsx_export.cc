// export_rows_to_xlsx against libxlsxwriter itself on the same cells.
//
//   xlsx_export [N] [ROUNDS]
//
// Makes N realistic keyword-miner rows (default 100000), then alternates ROUNDS times
// (default 3): the export of the rows, and the same workbook (same sheet, header, widths,
// frozen pane, cells and "Unique Words" sheet) written straight through libxlsxwriter in
// constant-memory mode from cells computed beforehand. Prints the best rate of each, their
// ratio, and the memory the first export added to the process's peak (flat in N when the
// rows stream to disk).
#include <sys/resource.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/realistic_rows.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite/export/columns.h"
#include "quorix/seller_sprite/export/xlsx.h"

namespace {

using quorix::Json;
namespace xlsx = quorix::seller_sprite::export_::xlsx;
namespace columns = quorix::seller_sprite::export_::columns;
namespace fs = std::filesystem;

// ru_maxrss is the process's peak resident size so far, in KiB on Linux. Because it never falls, a
// before/after pair shows only growth past the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One cell as the export hands it to the writer.
struct Cell {
  // kEmpty cells are skipped by write_cell, so the sheet cell stays blank.
  enum Kind { kEmpty, kText, kNumber } kind = kEmpty;
  std::string text;
  double number = 0;
};

// Booleans, arrays and objects end the benchmark with status 1, since write_cell handles only text
// and numbers.
Cell cell_of(const Json& value) {
  if (value.is_string()) return {Cell::kText, value.get<std::string>(), 0};
  if (value.is_number()) return {Cell::kNumber, "", value.get<double>()};
  if (value.is_null()) return {};
  std::fprintf(stderr, "unexpected cell %s\n", value.dump().c_str());
  std::exit(1);
}

// Everything write_raw needs, computed before timing so the raw side times only the libxlsxwriter
// calls.
struct Prepared {
  std::string title;
  std::vector<std::string> headers;
  std::vector<double> widths;
  std::vector<std::vector<Cell>> rows;
  std::vector<std::vector<Cell>> words;
};

// Uses the export's own title, column, width and value helpers, so the raw workbook gets the same
// cells as the export. The title is computed with period "30d" and empty params.
Prepared prepare(const Json& rows, const Json& words) {
  Prepared p;
  p.title = xlsx::_main_sheet_title("keyword-miner", "US", "30d", Json::object(), rows);
  const auto cols = columns::columns_for_scenario("keyword-miner", "US");
  for (const auto& c : *cols) {
    p.headers.push_back(c.title);
    p.widths.push_back(static_cast<double>(xlsx::_column_width(c.title)));
  }
  for (const Json& row : rows) {
    std::vector<Cell>& out = p.rows.emplace_back();
    for (const auto& c : *cols)
      out.push_back(cell_of(xlsx::_cell_value(xlsx::_column_value(row, c))));
  }
  for (const Json& w : words) {
    // Each word becomes three cells in the order keyword, frequency, percentage, matching the
    // three headers written by write_raw.
    p.words.push_back({cell_of(w["keyword"]), cell_of(w["frequency"]), cell_of(w["percentage"])});
  }
  return p;
}

void write_cell(lxw_worksheet* sheet, lxw_row_t r, lxw_col_t c, const Cell& cell) {
  if (cell.kind == Cell::kText) worksheet_write_string(sheet, r, c, cell.text.c_str(), nullptr);
  if (cell.kind == Cell::kNumber) worksheet_write_number(sheet, r, c, cell.number, nullptr);
}

// Constant-memory mode flushes rows to a temporary file as writing moves on, so rows go in
// ascending order. Zip64 lets the archive grow past the plain zip size limits.
void write_raw(const Prepared& p, const fs::path& out) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.use_zip64 = LXW_TRUE;
  lxw_workbook* book = workbook_new_opt(out.c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, p.title.c_str());
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_fg_color(header, 0xEAF2F8);
  for (std::size_t i = 0; i < p.widths.size(); ++i) {
    // Each width is the export's _column_width less 5/7, the same adjustment used for the Unique
    // Words columns below.
    worksheet_set_column(sheet, i, i, p.widths[i] - 5.0 / 7.0, nullptr);
  }
  // Freezes the header row so it stays visible while scrolling.
  worksheet_freeze_panes(sheet, 1, 0);
  for (std::size_t i = 0; i < p.headers.size(); ++i) {
    worksheet_write_string(sheet, 0, i, p.headers[i].c_str(), header);
  }
  // Data starts under the header at row 1. Rows go strictly in ascending order, as constant-memory
  // mode needs.
  lxw_row_t r = 1;
  for (const auto& row : p.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) write_cell(sheet, r, i, row[i]);
    ++r;
  }
  // The second sheet is added only after every main-sheet row is written.
  lxw_worksheet* words = workbook_add_worksheet(book, "Unique Words");
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  const char* titles[] = {"词语", "出现频次", "百分比"};
  for (lxw_col_t c = 0; c < 3; ++c) worksheet_write_string(words, 0, c, titles[c], bold);
  r = 1;
  for (const auto& w : p.words) {
    for (lxw_col_t c = 0; c < 3; ++c) write_cell(words, r, c, w[c]);
    ++r;
  }
  for (lxw_col_t c = 0; c < 3; ++c) {
    // Column 0 is 24 wide and the other two 14, less the same 5/7.
    worksheet_set_column(words, c, c, (c == 0 ? 24 : 14) - 5.0 / 7.0, nullptr);
  }
  // A failed close ends the benchmark with status 1 instead of printing a rate.
  if (workbook_close(book) != LXW_NO_ERROR) {
    std::fprintf(stderr, "raw libxlsxwriter failed\n");
    std::exit(1);
  }
}

// Empty params, as used for the title in prepare.
double export_once(const Json& rows, const Json& words, const fs::path& out) {
  const auto start = std::chrono::steady_clock::now();
  xlsx::export_rows_to_xlsx({.rows = rows,
                             .output_path = out,
                             .scenario = "keyword-miner",
                             .params = Json::object(),
                             .high_frequency_rows = words});
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // atol yields 0 for text that is not a number. Rounds below 1 become 1.
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  quorix::core::files::TempDir dir("quorix-bench-");

  quorix::bench::RealisticRows make;
  const Json rows = make.keyword_miner_rows(n);
  Json words = Json::array();
  // 200 fixed words with frequency 500 down to 301. For i = 0 the percentage is round(500 / 9) /
  // 100 = round(55.56) / 100 = 0.56.
  for (long i = 0; i < 200; ++i) {
    words.push_back({{"keyword", "word" + std::to_string(i)},
                     {"frequency", 500 - i},
                     {"percentage", std::round((500.0 - i) / 9.0) / 100.0}});
  }

  // The first export runs before anything else grows the heap, so that its peak shows what
  // the export itself adds.
  const long before = peak_rss_kib();
  // This first export counts toward the best, so the loop adds only rounds - 1 more exports,
  // giving rounds exports in all.
  double best_export = export_once(rows, words, dir.path() / "export.xlsx");
  const long after = peak_rss_kib();
  const auto export_size = fs::file_size(dir.path() / "export.xlsx");

  // Prepared after the measured export, so its cells never raise the peak that before and after
  // compare.
  const Prepared prepared = prepare(rows, words);
  double best_raw = 1e300;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    write_raw(prepared, dir.path() / "raw.xlsx");
    best_raw = std::min(best_raw, seconds_since(start));
    if (round + 1 < rounds) {
      best_export = std::min(best_export, export_once(rows, words, dir.path() / "export.xlsx"));
    }
  }

  std::printf("rows: %ld (rounds: %d, best of each)\n", n, rounds);
  std::printf("export_rows_to_xlsx: %.3f s, %.0f rows/s, file %ju bytes\n", best_export,
              n / best_export, static_cast<std::uintmax_t>(export_size));
  std::printf("raw libxlsxwriter:   %.3f s, %.0f rows/s, file %ju bytes\n", best_raw, n / best_raw,
              static_cast<std::uintmax_t>(fs::file_size(dir.path() / "raw.xlsx")));
  // Ratio of rates, (n / best_export) / (n / best_raw): a 2.0 s export against a 1.5 s raw write
  // prints 0.750.
  std::printf("export / raw rate: %.3f\n", best_raw / best_export);
  // The rows and words are already built at before, so after - before is 0 when the export stays
  // under that peak.
  std::printf("peak RSS with the rows in memory: %ld KiB; the export added %ld KiB\n", before,
              after - before);
  return 0;
}
