// Records of the SellerSprite API path: what a job is asked to do, what it produced, and the
// file it exported. Immutable once built; compared by value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/core/json.h"

namespace quorix::seller_sprite::domain::models {

inline constexpr std::string_view XLSX_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The file one job exported.
struct SellerSpriteExportResult {
  std::string path;      // absolute, symbolic links resolved
  std::string filename;  // last component of `path`
  std::string url;       // file URI of `path`
  std::string format = "xlsx";
  std::string mime_type = std::string(XLSX_MIME_TYPE);

  bool operator==(const SellerSpriteExportResult&) const = default;

  // {"path", "filename", "url", "format", "mime_type"}.
  Json to_dict() const;
};

// What one API scenario job is asked to do. Empty optional texts and a zero page size stand
// for "take the settings' value".
struct SellerSpriteScenarioRequest {
  std::string scenario;
  std::optional<std::string> job_id = std::nullopt;
  // Base folder of the job folder; a leading "~" is the user's home folder.
  std::optional<std::filesystem::path> output_dir = std::nullopt;
  std::optional<std::string> site = std::nullopt;
  std::optional<std::string> period = std::nullopt;
  std::optional<std::int64_t> page_size = std::nullopt;
  // The caller's scenario parameters (a map).
  Json params = Json::object();
  // "json", "xlsx" or "xls" in any letter case; empty means JSON.
  std::string export_format = "json";

  bool operator==(const SellerSpriteScenarioRequest&) const = default;

  // {"scenario", "job_id", "output_dir", "site", "period", "page_size", "params",
  //  "export_format"}; absent values are null.
  Json to_dict() const;
};

// What one finished job produced.
struct SellerSpriteScenarioResult {
  std::string job_id;
  std::string scenario;
  std::string site;
  std::string period;
  std::int64_t row_count = 0;
  std::string root_dir;
  std::string params_path;
  std::string raw_path;
  std::string result_path;
  SellerSpriteExportResult export_result;  // "export" in to_dict()
  Json data = Json::array();               // the main rows
  Json warnings = Json::array();           // warning maps

  bool operator==(const SellerSpriteScenarioResult&) const = default;

  // One key per field in the order above; the export as a nested map under "export".
  Json to_dict() const;
  // The file text of to_dict() (indent 2, non-ASCII as is), made without copying the rows.
  std::string to_file_text() const;
  // The same text handed to `sink` in pieces (core::json::dump_to), never whole.
  void write_file_text(const core::json::TextSink& sink) const;
};

// One member of a JSON object, read where it is.
using JsonMember = core::json::Member;

// The text core::json::dump_for_file gives for an object of these members, in this order,
// made without building (and so copying into) the object.
std::string encode_members(std::initializer_list<JsonMember> members);

// "file://" and the absolute POSIX path, every byte but ASCII letters, digits and "_.-~/"
// written as %XX (upper-case hex).
std::string file_uri(const std::filesystem::path& absolute_path);

// The export record of a written file: `path` resolved (absolute, symbolic links, "." and
// ".." resolved), its file name and file URI, with the given format and media type.
SellerSpriteExportResult export_result_for(const std::filesystem::path& written,
                                           std::string format = "xlsx",
                                           std::string mime_type = std::string(XLSX_MIME_TYPE));

}  // namespace quorix::seller_sprite::domain::models
