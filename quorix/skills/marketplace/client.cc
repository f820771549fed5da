/*
 * Implements the marketplace client: the constructor fixes the base address from the environment,
 * and each public method builds a percent-encoded path and hands it to call, which runs one HTTP
 * request with the configured limits and a 1 MiB cap on the answer. call turns transport failures,
 * non-success statuses and undecodable bodies into SkillRemoteError carrying the full endpoint,
 * and returns null for an empty or blank body.
 */
#include "quorix/skills/marketplace/client.h"

#include <cstdlib>

#include "quorix/core/errors.h"
#include "quorix/core/http_client.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/skills/domain/exceptions.h"

namespace quorix::skills::marketplace::client {
namespace {

namespace http = quorix::core::http_client;
using domain::exceptions::SkillRemoteError;

// 1 << 20 is 1,048,576 bytes, the 1 MiB cap on an answer body.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Percent-encodes one path segment (everything but RFC 3986 unreserved characters).
std::string encode_segment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble, in upper case: a space (0x20) becomes %20 and '/' (0x2F)
      // becomes %2F, so a name can never add a path level.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The id is turned into text by text_form, then encoded like any other segment, so it stays one
// path level.
std::string id_segment(const Json& id) { return encode_segment(core::values::text_form(id)); }

}  // namespace

MarketplaceClient::MarketplaceClient() : MarketplaceClient(ClientOptions{}) {}

MarketplaceClient::MarketplaceClient(ClientOptions options) : options_(options) {
  const char* raw = std::getenv(std::string(MARKETPLACE_URL_ENV).c_str());
  std::string base = raw ? core::text::trim(raw) : "";
  if (base.empty()) base = DEFAULT_MARKETPLACE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base_url_ = base;
}

Json MarketplaceClient::call(const std::string& method, const std::string& path,
                             const std::optional<Json>& body,
                             const std::vector<std::pair<std::string, std::string>>& params) {
  const std::string endpoint = base_url_ + path;
  http::Request req;
  req.method = method;
  req.url = endpoint;
  req.params = params;
  req.json = body;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = options_.timeout;
  req.total_timeout = options_.total_timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  http::Response resp;
  try {
    resp = http::request(req);
  } catch (const http::HttpError& e) {
    // No answer came, so the error carries no status code.
    throw SkillRemoteError("市场请求失败: " + std::string(e.what()), endpoint);
  }
  if (!resp.ok()) {
    throw SkillRemoteError("市场请求失败，HTTP " + std::to_string(resp.status), endpoint,
                           resp.status);
  }
  // A blank body maps to null instead of a decode error, since the install and usage endpoints may
  // answer without content.
  if (core::text::trim(resp.body).empty()) return nullptr;
  try {
    return resp.json();
  } catch (const JsonDecodeError&) {
    throw SkillRemoteError("市场返回的内容不是 JSON", endpoint, resp.status);
  }
}

Json MarketplaceClient::get_by_identifier(const std::string& username,
                                          const std::string& skill_name) {
  // Below the user, so that a skill's name never reads as one of a skill id's endpoints.
  return call("GET",
              "/api/v1/users/" + encode_segment(username) + "/skills/" + encode_segment(skill_name),
              std::nullopt);
}

std::optional<std::string> MarketplaceClient::get_download_url(
    const Json& skill_id, const std::optional<std::string>& version) {
  std::vector<std::pair<std::string, std::string>> params;
  if (version) params.emplace_back("version", *version);
  const Json answer =
      call("GET", "/api/v1/skills/" + id_segment(skill_id) + "/download", std::nullopt, params);
  // A non-object answer, a missing key and a null value all mean the marketplace has no package.
  if (!answer.is_object() || !answer.contains("download_url") || answer["download_url"].is_null()) {
    return std::nullopt;
  }
  if (!answer["download_url"].is_string()) {
    throw SkillRemoteError("市场返回的下载地址不是文本",
                           base_url_ + "/api/v1/skills/" + id_segment(skill_id) + "/download");
  }
  return answer["download_url"].get<std::string>();
}

Json MarketplaceClient::record_install(const Json& skill_id, const Json& report) {
  return call("POST", "/api/v1/skills/" + id_segment(skill_id) + "/installs", report);
}

Json MarketplaceClient::batch_usage(const Json& records) {
  return call("POST", "/api/v1/usage/batch", Json{{"records", records}});
}

}  // namespace quorix::skills::marketplace::client
