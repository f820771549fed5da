/*
 * Carries one scenario job from request to files: it checks the request, settles site, period and
 * page size against the settings, writes params.json, signs in and posts the main request (and the
 * high-frequency one when the body asks for it), then writes raw.json, extracts rows, exports them
 * as JSON or XLSX and writes result.json last. The anonymous-namespace helpers stream JSON members
 * into files that replace the old file only on commit, strip runner-only keys from keyword-reverse
 * bodies and pull map rows out of answers. job_status reads back the result.json that only a
 * completed run leaves.
 */
#include "quorix/seller_sprite/services/job_runner.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/random.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite/api/client.h"
#include "quorix/seller_sprite/api/scenarios.h"
#include "quorix/seller_sprite/domain/exceptions.h"
#include "quorix/seller_sprite/export/xlsx.h"

namespace quorix::seller_sprite::services::job_runner {

namespace fs = std::filesystem;
namespace files = quorix::core::files;
namespace text = quorix::core::text;
namespace values = quorix::core::values;
using api::client::SellerSpriteApiClient;
using domain::exceptions::SellerSpriteApiError;
using domain::exceptions::SellerSpriteConfigError;

namespace {

// Only this scenario gets its own main and high-frequency bodies; every other scenario posts the
// built payload unchanged.
constexpr std::string_view kKeywordReverse = "keyword-reverse";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Decided by values::is_empty, so whatever that helper counts as empty (the tests show null, 0 and
// "") reads as false.
bool truthy(const Json& value) { return !values::is_empty(value); }

// Returns a shared static null for a non-map or a missing key, so callers can test the result
// without checking the container first; the reference stays valid for the program's life.
const Json& member(const Json& map, std::string_view key) {
  static const Json kNull;
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// Whole number of a "groupNum" value, the way an int() conversion reads it.
Json to_group_number(const Json& value) {
  // Traced through the branches: true gives 1; 2.9 and -2.7 are truncated toward zero to 2 and -2;
  // the text " 7 " goes to text::parse_int; NaN, 1e300 or "1.5" end in ValueError.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value;  // signed or unsigned, unchanged
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Outside these bounds the cast below would be undefined.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw quorix::ValueError("groupNum 不是整数：" + values::display_text(value));
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    if (auto n = text::parse_int(value.get_ref<const std::string&>())) return *n;
    throw quorix::ValueError("groupNum 不是整数：" + values::display_text(value));
  }
  // Maps, lists and null end here; _high_frequency_payload calls this only for a value that is not
  // empty.
  throw quorix::TypeError("groupNum 不是整数：" + values::display_text(value));
}

// Map entries of a list, in order; other items are dropped.
Json maps_of(const Json& list) {
  Json rows = Json::array();
  for (const Json& item : list) {
    if (item.is_object()) rows.push_back(item);
  }
  return rows;
}

// The same, taking the items out of a list that is no longer needed: a list of maps only
// (the usual answer) is handed over whole.
Json maps_of(Json&& list) {
  // When every item is already a map, the moved list is returned as it stands, so tens of
  // thousands of rows are neither copied nor pushed again.
  const bool all_maps =
      std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_object(); });
  if (all_maps) return std::move(list);
  Json rows = Json::array();
  for (Json& item : list) {
    // Items are moved out one by one and the source list keeps moved-from entries, which is why
    // this form takes only an rvalue.
    if (item.is_object()) rows.push_back(std::move(item));
  }
  return rows;
}

// Replaces the file at `path` with the text that `produce(sink)` hands to the sink, piece by
// piece: answers and rows run to tens of megabytes, and their text never stands whole in
// memory. A failure on the way leaves an earlier file as it was.
template <class Produce>
void write_text_file(const fs::path& path, Produce&& produce) {
  // Nothing is replaced until commit(); if produce throws, the writer is destroyed uncommitted and
  // the file at `path` stays as it was.
  files::AtomicFileWriter file(path, kFileMode);
  produce([&file](std::string_view piece) { file.write(piece); });
  file.commit();
}

// Writes a JSON file whose top-level object has `members`, read where they are.
void write_json_members(const fs::path& path,
                        std::initializer_list<domain::models::JsonMember> members) {
  // A bare file name has no parent path, so no folder is created in that case.
  if (path.has_parent_path()) files::make_dirs(path.parent_path(), kFolderMode);
  write_text_file(path, [&](const core::json::TextSink& sink) {
    // Members are serialised from the pointed-to values in list order, so the caller fixes the
    // file's key order and no combined object is ever built.
    core::json::dump_members_to(members, core::json::file_options(), sink);
  });
}

// The user's home folder: $HOME, else the account's entry in the user database.
std::optional<std::string> home_folder() {
  // An empty $HOME is still returned here; expand_home then treats it as having no home.
  if (const char* home = std::getenv("HOME"); home != nullptr) return std::string(home);
  // sysconf returns -1 when it has no limit to report, and the 16384-byte buffer is used then.
  const long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Success needs both a zero return and a non-null result, because getpwuid_r reports a missing
  // entry by returning 0 with `found` left null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

fs::path expand_home(const fs::path& path) {
  const std::string text_path = path.string();
  // Only "~" and "~/..." are expanded; "~name" and paths without a leading tilde come back
  // untouched. For "~/mine" the text from index 2 is "mine", giving <home>/mine; for "~" alone,
  // min(2, 1) keeps the index inside the string and the suffix is empty.
  if (text_path == "~" || text_path.starts_with("~/")) {
    if (const auto home = home_folder(); home && !home->empty())
      return fs::path(*home) / text_path.substr(std::min<std::size_t>(2, text_path.size()));
  }
  return path;
}

// True when every text inside `value` (map keys included) is UTF-8.
bool all_utf8(const Json& value) {
  // Recurses through maps and lists; numbers, booleans and null hold no text and pass.
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!text::is_valid_utf8(it.key()) || !all_utf8(it.value())) return false;
    }
    return true;
  }
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), [](const Json& item) { return all_utf8(item); });
  }
  return true;
}

// Refuses a request holding text that is not UTF-8: it would be written raw into the job's
// files and sent to the service as it is.
void check_utf8(const SellerSpriteScenarioRequest& request) {
  auto refuse = [](std::string_view name) {
    // The offending name may itself be the bad text, so it goes through the lossy decoder to keep
    // the message valid UTF-8.
    throw SellerSpriteConfigError("参数不是有效的 UTF-8：" + text::decode_utf8_lossy(name));
  };
  // Each top-level key is checked together with everything under it, so a bad byte deep inside
  // "filters" is reported under the name "filters". The first bad key in iteration order ends the
  // check.
  if (request.params.is_object()) {
    for (auto it = request.params.begin(); it != request.params.end(); ++it) {
      if (!text::is_valid_utf8(it.key()) || !all_utf8(it.value())) refuse(it.key());
    }
  } else if (!all_utf8(request.params)) {
    refuse("params");
  }
  // Pointers let the three optional fields be walked in one loop; an absent field is skipped and
  // only a present one is checked.
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"job_id", &request.job_id}, {"site", &request.site}, {"period", &request.period}};
  for (const auto& [name, field] : fields) {
    if (*field && !text::is_valid_utf8(**field)) refuse(name);
  }
  // output_dir is checked through its native string, which holds the bytes the file system would
  // receive.
  if (request.output_dir && !text::is_valid_utf8(request.output_dir->native())) {
    refuse("output_dir");
  }
  if (!text::is_valid_utf8(request.export_format)) refuse("export_format");
}

}  // namespace

// The default provider is built from the `settings` member, not from the argument. This works only
// because settings is declared before account_provider in the class; swapping their declarations
// would hand the provider an unconstructed object.
SellerSpriteJobRunner::SellerSpriteJobRunner(
    std::optional<config::SellerSpriteSettings> settings_in,
    std::optional<accounts::SellerSpriteAccountProvider> account_provider_in)
    : settings(settings_in ? std::move(*settings_in) : config::load_settings()),
      account_provider(account_provider_in ? std::move(*account_provider_in)
                                           : accounts::SellerSpriteAccountProvider(settings)) {}

Json SellerSpriteJobRunner::scenarios() const { return api::scenarios::list_scenarios(); }

fs::path SellerSpriteJobRunner::_build_root_dir(const SellerSpriteScenarioRequest& request,
                                                const std::string& job_id) const {
  // An empty output_dir counts as absent. Example: with current folder /tmp/c and output_dir
  // "rel/../out", the base becomes /tmp/c/rel/../out and weakly_canonical folds it to /tmp/c/out,
  // which need not exist yet. The job id is appended after canonicalisation.
  fs::path base = request.output_dir && !request.output_dir->empty()
                      ? expand_home(*request.output_dir)
                      : settings.output_dir;
  if (!base.is_absolute()) base = fs::current_path() / base;
  return fs::weakly_canonical(base) / job_id;
}

boost::asio::awaitable<SellerSpriteScenarioResult> SellerSpriteJobRunner::run(
    SellerSpriteScenarioRequest request) const {
  // 1-2. Scenario and job id, before anything is created.
  const api::scenarios::SellerSpriteScenario& scenario =
      api::scenarios::get_scenario(request.scenario);
  // get_scenario throws for an unknown id before this check, so the UTF-8 refusal is reached only
  // for a known scenario; both run before any folder is made.
  check_utf8(request);
  std::string job_id;
  if (request.job_id && !request.job_id->empty()) {
    job_id = *request.job_id;
    // Rejects ids such as "..", "a/b" or "/abs", which would otherwise be joined onto the output
    // folder as paths rather than as one folder name.
    if (!files::is_plain_component(job_id)) {
      throw SellerSpriteConfigError("任务 ID 必须是单个路径名称：" + job_id);
    }
  } else {
    job_id = _build_job_id(request.scenario);
  }

  // 3. The job folder; a result of an earlier run under this id no longer stands.
  const fs::path root = _build_root_dir(request, job_id);
  files::make_dirs(root, kFolderMode);
  const fs::path params_path = root / "params.json";
  const fs::path raw_path = root / "raw.json";
  const fs::path result_path = root / "result.json";
  // Removal comes before any step that can fail, so job_status reports this id as missing until
  // the new run completes. Removing a file that does not exist is not an error.
  fs::remove(result_path);

  // 4-5. Settled values and the body.
  const std::string site = text::to_upper(
      request.site && !request.site->empty() ? *request.site : settings.default_site);
  // An empty text or a zero page size falls back to the settings, just like an absent one. The
  // site is upper-cased either way, so a default of "us" is used as "US".
  const std::string period =
      request.period && !request.period->empty() ? *request.period : settings.default_period;
  const std::int64_t page_size =
      request.page_size && *request.page_size != 0 ? *request.page_size : settings.page_size;
  // build_payload raises for missing parameters; at that point only the empty job folder exists.
  const Json payload = scenario.build_payload(request.params, site, period, page_size);

  // 7. What was asked, before any account or network use.
  {
    const Json request_map = request.to_dict();
    // The request is written before the account is looked up, so even a sign-in or network failure
    // leaves a record of what was asked.
    write_json_members(params_path, {{"request", &request_map}, {"payload", &payload}});
  }

  // 8-10. Account, sign-in and requests.
  const accounts::SellerSpriteAccount account = account_provider.get_default();
  Json warnings = Json::array();
  Json login_summary;
  Json main_response;
  Json high_frequency_response;  // null unless the second request answered
  bool main_answered = false;
  // Failures inside the try are parked here instead of propagating, because the client must be
  // closed with co_await, and a co_await may not appear inside a catch handler.
  std::exception_ptr failure;

  SellerSpriteApiClient client(account, {.base_url = settings.api_base_url});
  co_await client.open();
  try {
    login_summary = co_await client.login();
    const std::string path = scenario.endpoint_for(payload);
    // Other scenarios post the built body itself.
    Json own_body;
    const bool reverse = request.scenario == kKeywordReverse;
    // For keyword-reverse the main body is a stripped copy held in own_body; other scenarios bind
    // main_body straight to payload and make no copy.
    if (reverse) own_body = _main_payload(request.scenario, payload);
    const Json& main_body = reverse ? own_body : payload;
    const std::string referer = scenario.build_referer(payload);
    main_response = co_await client.post_json(path, main_body, referer);
    // Set only once the main answer has arrived; it decides whether raw.json is still written when
    // the job fails later.
    main_answered = true;

    // Both conditions are needed: the body must ask for high-frequency words, and the scenario
    // must have a non-empty endpoint for this body.
    if (truthy(member(payload, "includeHighFrequency")) &&
        scenario.high_frequency_endpoint_for(payload).value_or("") != "") {
      std::optional<SellerSpriteApiError> api_error;
      try {
        const std::string hf_path = *scenario.high_frequency_endpoint_for(payload);
        Json own_hf_body;
        if (reverse) own_hf_body = _high_frequency_payload(request.scenario, payload);
        const Json& hf_body = reverse ? own_hf_body : payload;
        const std::string hf_referer = scenario.build_referer(payload);
        high_frequency_response = co_await client.post_json(hf_path, hf_body, hf_referer);
      } catch (const SellerSpriteApiError& e) {
        // Only API errors are caught here and turned into a warning. Any other exception,
        // cancellation included, reaches the outer handler and fails the whole job.
        api_error = e;
      }
      // The warning's keys are stage, message and error, in that order; the main rows are still
      // exported.
      if (api_error) {
        Json warning = Json::object();
        warning["stage"] = "high_frequency";
        warning["message"] = HIGH_FREQUENCY_WARNING;
        warning["error"] = api_error->to_dict();
        warnings.push_back(std::move(warning));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Leave the client even when the job was cancelled; the cancellation then propagates.
    const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    // The current cancellation mode is saved, switched off for the close so that a pending
    // cancellation does not interrupt it, then restored so the next co_await reports the
    // cancellation.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await client.close();
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  }

  const Json job_id_value = job_id;
  const Json scenario_value = request.scenario;
  // Members are passed as pointers and read in place, which is why job_id and scenario are wrapped
  // in Json locals above. high_frequency_response stays null when the second request was skipped
  // or failed.
  auto write_raw = [&] {
    write_json_members(raw_path, {{"job_id", &job_id_value},
                                  {"scenario", &scenario_value},
                                  {"login", &login_summary},
                                  {"payload", &payload},
                                  {"response", &main_response},
                                  {"high_frequency_response", &high_frequency_response},
                                  {"warnings", &warnings}});
  };
  if (failure) {
    // The main answer has been paid for: keep it even though the job fails.
    if (main_answered) {
      // An error while writing raw.json is swallowed, so the caller sees the job's original
      // failure rather than the write error.
      try {
        write_raw();
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }

  // 11. Raw answers.
  write_raw();

  // 12-14. Rows, format and export. The answers are written; their rows are taken out.
  Json rows = _extract_items(std::move(main_response));
  // Rows are moved out only after raw.json is written; moving them earlier would leave moved-from
  // answers in that file.
  const Json high_frequency_rows = _extract_high_frequency_rows(std::move(high_frequency_response));
  // The format is checked after raw.json, so an unsupported format still leaves the answers
  // already received on disk.
  const std::string format = _normalize_export_format(request.export_format);
  SellerSpriteExportResult exported;
  if (format == "xlsx") {
    exported = export_::xlsx::export_rows_to_xlsx({.rows = rows,
                                                   .output_path = root / (job_id + ".xlsx"),
                                                   .scenario = request.scenario,
                                                   .site = site,
                                                   .period = period,
                                                   .params = request.params,
                                                   .high_frequency_rows = high_frequency_rows});
  } else {
    exported = _export_rows_to_json({.output_path = root / (job_id + ".json"),
                                     .job_id = job_id,
                                     .scenario = request.scenario,
                                     .site = site,
                                     .period = period,
                                     .rows = rows,
                                     .high_frequency_rows = high_frequency_rows,
                                     .warnings = warnings});
  }

  // 15-17. The result record.
  SellerSpriteScenarioResult result;
  result.job_id = job_id;
  result.scenario = request.scenario;
  result.site = site;
  result.period = period;
  // row_count counts main rows only; high-frequency rows go into the export but not into this
  // record.
  result.row_count = static_cast<std::int64_t>(rows.size());
  result.root_dir = root.string();
  result.params_path = params_path.string();
  result.raw_path = raw_path.string();
  result.result_path = result_path.string();
  result.export_result = std::move(exported);
  result.data = std::move(rows);
  result.warnings = std::move(warnings);
  // result.json is written last and only here, so its presence marks a completed job for
  // job_status.
  write_text_file(result_path,
                  [&](const core::json::TextSink& sink) { result.write_file_text(sink); });
  co_return std::move(result);
}

Json SellerSpriteJobRunner::job_status(const std::string& job_id) const {
  const std::string missing = "任务不存在：" + job_id;
  // An id that is not a plain name gets the same not-found error as a missing job. Only
  // settings.output_dir is searched, so a job written under a request's own output_dir is not
  // found here.
  if (!files::is_plain_component(job_id)) throw SellerSpriteConfigError(missing);
  const fs::path path = settings.output_dir / job_id / "result.json";
  Json doc;
  try {
    doc = core::json::read_file(path);
  } catch (const quorix::FileNotFoundError&) {
    // Only a missing file becomes the not-found error; other read or parse failures propagate as
    // they are.
    throw SellerSpriteConfigError(missing);
  }
  // A null document is returned as it stands; any other value that is not a map is a TypeError.
  if (!doc.is_object() && !doc.is_null()) {
    throw quorix::TypeError("result.json 的内容不是对象：" + values::type_name(doc));
  }
  return doc;
}

std::string _build_job_id(std::string_view scenario_id) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The "%Y%m%d-%H%M%S" stamp is 15 characters, well inside the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The UUID's dashes are removed and its first 6 hex digits kept, to tell apart ids made in the
  // same local second.
  const std::string hex = text::replace_all(core::random::uuid4(), "-", "");
  return "seller-sprite-" + std::string(scenario_id) + "-" + stamp + "-" + hex.substr(0, 6);
}

void _write_json(const fs::path& path, const Json& value) {
  if (path.has_parent_path()) files::make_dirs(path.parent_path(), kFolderMode);
  write_text_file(path, [&](const core::json::TextSink& sink) {
    core::json::dump_to(value, core::json::file_options(), sink);
  });
}

Json _without(const Json& map, const std::set<std::string>& keys) {
  Json out = Json::object();
  for (const auto& item : map.items()) {
    // Entries are copied in the map's own iteration order, and the source map is left unchanged.
    if (!keys.contains(item.key())) out[item.key()] = item.value();
  }
  return out;
}

Json _main_payload(std::string_view scenario_id, const Json& payload) {
  if (scenario_id == kKeywordReverse) {
    // Example: a body with asin, market, limit, skip, page, includeHighFrequency, groupNum and
    // month keeps asin, limit, skip and month.
    return _without(payload, {"market", "includeHighFrequency", "groupNum", "page"});
  }
  return payload;
}

Json _high_frequency_payload(std::string_view scenario_id, const Json& payload) {
  if (scenario_id != kKeywordReverse) return payload;
  // groupNum is removed here and set again below, so it becomes the body's last key wherever it
  // stood in the payload.
  Json out =
      _without(payload, {"market", "includeHighFrequency", "groupNum", "page", "limit", "skip"});
  const Json& group = member(payload, "groupNum");
  // An empty groupNum becomes 1; any other value is turned into an integer, so 2.9 gives 2 and "3"
  // gives 3.
  out["groupNum"] = truthy(group) ? to_group_number(group) : Json(1);
  return out;
}

namespace {

// The list of main rows inside an answer, or null when it has none.
template <class J>
J* main_rows_list(J& response) {
  // Written once for Json and const Json, so the copying and the moving extractors share one
  // lookup. Only an answer that is not a map throws; a missing data, a data map without an items
  // list, or data of another type all give null and so no rows.
  if (!response.is_object()) {
    throw quorix::TypeError("接口返回的不是对象：" + values::type_name(response));
  }
  auto data = response.find("data");
  if (data == response.end()) return nullptr;
  if (data->is_object()) {
    auto items = data->find("items");
    return items != data->end() && items->is_array() ? &*items : nullptr;
  }
  return data->is_array() ? &*data : nullptr;
}

template <class J>
J* high_frequency_list(J& response) {
  // Unlike the main lookup, this never throws: a null answer (no high-frequency request made)
  // yields null, and data.items is never looked at.
  if (!response.is_object()) return nullptr;
  auto data = response.find("data");
  return data != response.end() && data->is_array() ? &*data : nullptr;
}

}  // namespace

Json _extract_items(const Json& response) {
  const Json* list = main_rows_list(response);
  // Example: {"data":{"items":[{"a":1},5,{"b":2}]}} gives [{"a":1},{"b":2}].
  return list ? maps_of(*list) : Json::array();
}

Json _extract_items(Json&& response) {
  Json* list = main_rows_list(response);
  // The list is moved out of `response`, which the caller gives up; the other parts of the answer
  // stay in place.
  return list ? maps_of(std::move(*list)) : Json::array();
}

Json _extract_high_frequency_rows(const Json& response) {
  const Json* list = high_frequency_list(response);
  return list ? maps_of(*list) : Json::array();
}

Json _extract_high_frequency_rows(Json&& response) {
  Json* list = high_frequency_list(response);
  return list ? maps_of(std::move(*list)) : Json::array();
}

std::string _normalize_export_format(std::string_view export_format) {
  // Lower-casing happens after the empty default, so "", "JSON" and "json" all give "json". The
  // error message quotes the caller's text unchanged, for example "CSV".
  const std::string value = text::to_lower(export_format.empty() ? "json" : export_format);
  if (value == "xlsx" || value == "xls") return "xlsx";
  if (value == "json") return "json";
  throw SellerSpriteConfigError("不支持的导出格式：" + std::string(export_format));
}

SellerSpriteExportResult _export_rows_to_json(const JsonExportArgs& args) {
  // The scalar fields are wrapped in Json locals so they can be listed as member pointers; the
  // list order fixes the key order of the export file.
  const Json job_id = args.job_id;
  const Json scenario = args.scenario;
  const Json site = args.site;
  const Json period = args.period;
  const Json row_count = args.rows.size();
  write_json_members(args.output_path, {{"job_id", &job_id},
                                        {"scenario", &scenario},
                                        {"site", &site},
                                        {"period", &period},
                                        {"row_count", &row_count},
                                        {"rows", &args.rows},
                                        {"high_frequency_rows", &args.high_frequency_rows},
                                        {"warnings", &args.warnings}});
  return domain::models::export_result_for(args.output_path, "json", "application/json");
}

}  // namespace quorix::seller_sprite::services::job_runner
