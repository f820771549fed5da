// Runs one SellerSprite API scenario as a job: builds the request body from the scenario
// catalogue, signs in with the default account, posts the main request and, where the
// scenario and the body ask for it, the high-frequency request, and leaves in the job's own
// folder "params.json", "raw.json", the export (JSON or XLSX) and "result.json".
//
// Files a job leaves, by where it ends:
//   scenario or job id refused        no folder
//   building the body                 the folder, empty
//   account look-up, sign-in, main request, a high-frequency failure that is not an API error
//                                     params.json (and raw.json once the main answer arrived)
//   export format or export           params.json, raw.json
//   success                           params.json, raw.json, the export, result.json
// A rerun with the same job id replaces the files it reaches; an earlier result.json is removed
// when the rerun starts, so a failed rerun is never reported as the earlier success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quorix/core/json.h"
#include "quorix/seller_sprite/accounts.h"
#include "quorix/seller_sprite/config.h"
#include "quorix/seller_sprite/domain/models.h"

namespace quorix::seller_sprite::services::job_runner {

using domain::models::SellerSpriteExportResult;
using domain::models::SellerSpriteScenarioRequest;
using domain::models::SellerSpriteScenarioResult;

inline constexpr std::string_view HIGH_FREQUENCY_WARNING = "高频词接口请求失败，主表继续导出";

class SellerSpriteJobRunner {
 public:
  // Without settings, load_settings(); without a provider, one made on the runner's settings.
  explicit SellerSpriteJobRunner(
      std::optional<config::SellerSpriteSettings> settings = std::nullopt,
      std::optional<accounts::SellerSpriteAccountProvider> account_provider = std::nullopt);

  // Public maps of the four scenarios, in catalogue order.
  Json scenarios() const;

  // Runs the job. SellerSpriteConfigError for an unknown scenario, a parameter (or other text
  // of the request) that is not UTF-8, refused before anything is written or sent and named in
  // the message, a job id that is not one plain path component, missing parameters, no usable
  // account or an unsupported export format; SellerSpriteApiError when the sign-in or the main
  // request fails; file-system and export errors as they are. A failed high-frequency request
  // becomes a warning.
  boost::asio::awaitable<SellerSpriteScenarioResult> run(SellerSpriteScenarioRequest request) const;

  // The map in result.json of a finished job under the settings' output folder;
  // SellerSpriteConfigError "任务不存在：<id>" when there is none.
  Json job_status(const std::string& job_id) const;

  // The absolute job folder: the request's output_dir ("~" expanded) or the settings'
  // output_dir, made absolute and canonical, then the job id.
  std::filesystem::path _build_root_dir(const SellerSpriteScenarioRequest& request,
                                        const std::string& job_id) const;

  const config::SellerSpriteSettings settings;
  const accounts::SellerSpriteAccountProvider account_provider;
};

// "seller-sprite-<scenario>-<YYYYmmdd-HHMMSS local>-<6 hex digits of a UUID4>".
std::string _build_job_id(std::string_view scenario_id);

// Writes one JSON file for people and agents (indent 2, non-ASCII as is, no final newline),
// piece by piece into a temporary sibling that replaces the file once the text is complete:
// a value that cannot be encoded leaves an earlier file as it was. The parent folder is
// created when missing.
void _write_json(const std::filesystem::path& path, const Json& value);

// Body of the main request: keyword-reverse drops the runner's own keys.
Json _main_payload(std::string_view scenario_id, const Json& payload);
// Body of the high-frequency request: keyword-reverse also drops paging and ends with an
// integer "groupNum" (1 when empty). ValueError for a "groupNum" text that is no whole number.
Json _high_frequency_payload(std::string_view scenario_id, const Json& payload);
// A new map of `map`'s entries in order, less those whose key is in `keys`.
Json _without(const Json& map, const std::set<std::string>& keys);

// Main rows: the map entries of data.items, or of data when it is a list. TypeError when the
// answer is not a map. The second form takes the rows out of an answer no longer needed.
Json _extract_items(const Json& response);
Json _extract_items(Json&& response);
// High-frequency rows: the map entries of data when it is a list (null answer: none).
Json _extract_high_frequency_rows(const Json& response);
Json _extract_high_frequency_rows(Json&& response);

// "json" or "xlsx" ("xls" too); SellerSpriteConfigError "不支持的导出格式：<value>" otherwise.
std::string _normalize_export_format(std::string_view export_format);

struct JsonExportArgs {
  std::filesystem::path output_path;
  std::string job_id;
  std::string scenario;
  std::string site;
  std::string period;
  const Json& rows;
  const Json& high_frequency_rows;
  const Json& warnings;
};

// Writes the JSON export file and returns its record (format "json", "application/json").
SellerSpriteExportResult _export_rows_to_json(const JsonExportArgs& args);

}  // namespace quorix::seller_sprite::services::job_runner
