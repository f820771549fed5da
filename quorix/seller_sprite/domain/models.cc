/*
 * Builds the JSON and text forms of the job records and of the export record. to_dict builds a
 * full Json tree. write_file_text and encode_members instead pass key and pointer pairs to
 * core::json::dump_members_to, so large row arrays are streamed where they lie. file_uri and
 * export_result_for turn a written file's path into the absolute path, the file name and the
 * percent-encoded URI of an export record.
 */
#include "quorix/seller_sprite/domain/models.h"

namespace quorix::seller_sprite::domain::models {

namespace fs = std::filesystem;

namespace {

// An unset optional becomes JSON null instead of being left out, so every key is always present.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json SellerSpriteExportResult::to_dict() const {
  Json out = Json::object();
  out["path"] = path;
  out["filename"] = filename;
  out["url"] = url;
  out["format"] = format;
  out["mime_type"] = mime_type;
  return out;
}

Json SellerSpriteScenarioRequest::to_dict() const {
  Json out = Json::object();
  out["scenario"] = scenario;
  out["job_id"] = or_null(job_id);
  // The path is written as its string form; an unset folder gives null.
  out["output_dir"] = output_dir ? Json(output_dir->string()) : Json(nullptr);
  out["site"] = or_null(site);
  out["period"] = or_null(period);
  out["page_size"] = or_null(page_size);
  out["params"] = params;
  out["export_format"] = export_format;
  return out;
}

Json SellerSpriteScenarioResult::to_dict() const {
  Json out = Json::object();
  out["job_id"] = job_id;
  out["scenario"] = scenario;
  out["site"] = site;
  out["period"] = period;
  out["row_count"] = row_count;
  out["root_dir"] = root_dir;
  out["params_path"] = params_path;
  out["raw_path"] = raw_path;
  out["result_path"] = result_path;
  out["export"] = export_result.to_dict();
  out["data"] = data;
  out["warnings"] = warnings;
  return out;
}

std::string SellerSpriteScenarioResult::to_file_text() const {
  std::string out;
  // Gathers the streamed pieces into one string, which is the same text write_file_text hands to a
  // sink.
  write_file_text([&out](std::string_view piece) { out.append(piece); });
  return out;
}

void SellerSpriteScenarioResult::write_file_text(const core::json::TextSink& sink) const {
  // Scalar fields are copied into local Json values because each member is passed by address, so
  // these locals must live until dump_members_to returns. data and warnings, the possibly large
  // arrays, are passed by address without a copy. The keys follow the order of to_dict.
  const Json job_id_value = job_id;
  const Json scenario_value = scenario;
  const Json site_value = site;
  const Json period_value = period;
  const Json row_count_value = row_count;
  const Json root_value = root_dir;
  const Json params_value = params_path;
  const Json raw_value = raw_path;
  const Json result_value = result_path;
  const Json export_map = export_result.to_dict();
  core::json::dump_members_to({{"job_id", &job_id_value},
                               {"scenario", &scenario_value},
                               {"site", &site_value},
                               {"period", &period_value},
                               {"row_count", &row_count_value},
                               {"root_dir", &root_value},
                               {"params_path", &params_value},
                               {"raw_path", &raw_value},
                               {"result_path", &result_value},
                               {"export", &export_map},
                               {"data", &data},
                               {"warnings", &warnings}},
                              core::json::file_options(), sink);
}

std::string encode_members(std::initializer_list<JsonMember> members) {
  std::string out;
  core::json::dump_members_to(members, core::json::file_options(),
                              [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string file_uri(const fs::path& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Writes the high nibble and then the low nibble, each used as an index into the upper-case
      // digit table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

SellerSpriteExportResult export_result_for(const fs::path& written, std::string format,
                                           std::string mime_type) {
  // absolute resolves a relative input against the working folder first. weakly_canonical then
  // resolves links, "." and ".." for the part that exists and normalises the rest lexically, so a
  // path whose tail does not exist is still accepted.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(written));
  SellerSpriteExportResult out;
  out.path = resolved.string();
  out.filename = resolved.filename().string();
  out.url = file_uri(resolved);
  out.format = std::move(format);
  out.mime_type = std::move(mime_type);
  return out;
}

}  // namespace quorix::seller_sprite::domain::models
