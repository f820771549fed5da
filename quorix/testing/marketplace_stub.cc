/*
 * Serves the marketplace endpoints for tests from in-memory tables that the setters fill and
 * handle reads, with one mutex for both, since the server calls handle from its connection
 * threads. handle splits the path on "/" and checks routes in order: redirect, package bytes,
 * usage batches, skill download and installs, then user skill records, with 404 for anything else.
 * A forced status replaces its endpoint's normal answer.
 */
#include "quorix/testing/marketplace_stub.h"

#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::testing::marketplace_stub {
namespace {

HttpResponse json_answer(const Json& body, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.body = core::json::dump(body);
  return r;
}

HttpResponse status_answer(int status) {
  return json_answer(Json{{"error", "status " + std::to_string(status)}}, status);
}

// Percent-decodes a path segment.
std::string decode(std::string_view s) {
  // Each "%" followed by two characters becomes the byte those hex digits give, so "a%2Fb" gives
  // "a/b". Decoding happens per segment after splitting, so an encoded "/" stays inside its id.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

MarketplaceStub::MarketplaceStub()
    : server_(
          std::make_unique<HttpStubServer>([this](const HttpRequest& r) { return handle(r); })) {}

void MarketplaceStub::add_skill(const std::string& username, const std::string& skill_name,
                                Json record) {
  std::lock_guard g(mu_);
  records_[username + "/" + skill_name] = std::move(record);
}

void MarketplaceStub::set_package(const std::string& skill_id, const std::string& version,
                                  std::string bytes) {
  std::lock_guard g(mu_);
  packages_[skill_id + "/" + version] = std::move(bytes);
}

std::string MarketplaceStub::package_url(const std::string& skill_id,
                                         const std::string& version) const {
  return base_url() + "/packages/" + skill_id + "/" + version;
}

void MarketplaceStub::set_download_url(const std::string& skill_id, Json url) {
  std::lock_guard g(mu_);
  download_urls_[skill_id] = std::move(url);
}

std::string MarketplaceStub::redirect_url(const std::string& location) const {
  std::string enc;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : location) {
    if (std::isalnum(c)) {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += kHex[c >> 4];
      enc += kHex[c & 15];
    }
  }
  return base_url() + "/redirect?to=" + enc;
}

void MarketplaceStub::set_record_status(int s) {
  std::lock_guard g(mu_);
  record_status_ = s;
}
void MarketplaceStub::set_package_status(int s) {
  std::lock_guard g(mu_);
  package_status_ = s;
}
void MarketplaceStub::set_install_status(int s) {
  std::lock_guard g(mu_);
  install_status_ = s;
}
void MarketplaceStub::set_usage_status(int s) {
  std::lock_guard g(mu_);
  usage_status_ = s;
}

std::vector<Json> MarketplaceStub::install_reports() const {
  std::lock_guard g(mu_);
  return installs_;
}

std::vector<Json> MarketplaceStub::usage_batches() const {
  std::lock_guard g(mu_);
  return batches_;
}

HttpResponse MarketplaceStub::handle(const HttpRequest& req) {
  // The leading "/" yields an empty first part, so "/packages/7/1.0" gives four parts.
  const auto parts = core::text::split(req.path, "/");  // "", "api", "v1", ...
  std::lock_guard g(mu_);
  if (req.method == "GET" && req.path == "/redirect") {
    HttpResponse r;
    r.status = 302;
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", req.query_param("to"));
    return r;
  }
  if (req.method == "GET" && parts.size() == 4 && parts[1] == "packages") {
    // The forced status is answered before any lookup, so it applies even to unknown packages.
    if (package_status_ != 200) return status_answer(package_status_);
    auto it = packages_.find(decode(parts[2]) + "/" + decode(parts[3]));
    if (it == packages_.end()) return status_answer(404);
    HttpResponse r;
    r.content_type = "application/octet-stream";
    r.body = it->second;
    return r;
  }
  if (req.method == "POST" && req.path == "/api/v1/usage/batch") {
    if (usage_status_ != 200) return status_answer(usage_status_);
    Json body = core::json::parse(req.body);
    // The batch's "records" value is kept, and its size is reported as "accepted".
    batches_.push_back(body["records"]);
    return json_answer(Json{{"accepted", body["records"].size()}});
  }
  if (parts.size() >= 5 && parts[1] == "api" && parts[2] == "v1" && parts[3] == "skills") {
    if (req.method == "GET" && parts.size() == 6 && parts[5] == "download") {
      const std::string id = decode(parts[4]);
      // An override set for the id wins over the computed address, even when the override is null.
      if (auto it = download_urls_.find(id); it != download_urls_.end()) {
        return json_answer(Json{{"download_url", it->second}});
      }
      std::string version = req.query_param("version");
      if (version.empty()) {
        // Without a version parameter, the records are scanned for this id with a string
        // latest_version. With several matches the last in key order wins; with none the version
        // stays empty.
        for (const auto& [key, rec] : records_) {
          if (rec.contains("id") && core::values::text_form(rec["id"]) == id &&
              rec.contains("latest_version") && rec["latest_version"].is_string()) {
            version = rec["latest_version"].get<std::string>();
          }
        }
      }
      return json_answer(Json{{"download_url", package_url(id, version)}});
    }
    if (req.method == "POST" && parts.size() == 6 && parts[5] == "installs") {
      // The report is recorded before the forced status is applied, so a failing install still
      // shows up in install_reports.
      installs_.push_back(
          Json{{"skill_id", decode(parts[4])}, {"report", core::json::parse(req.body)}});
      if (install_status_ != 200) return status_answer(install_status_);
      return json_answer(Json{{"ok", true}});
    }
  }
  // Matches /api/v1/users/{user}/skills/{skill} and looks the record up under "user/skill" after
  // decoding both parts.
  if (req.method == "GET" && parts.size() == 7 && parts[1] == "api" && parts[2] == "v1" &&
      parts[3] == "users" && parts[5] == "skills") {
    if (record_status_ != 200) return status_answer(record_status_);
    auto it = records_.find(decode(parts[4]) + "/" + decode(parts[6]));
    if (it == records_.end()) return status_answer(404);
    return json_answer(it->second);
  }
  return status_answer(404);
}

}  // namespace quorix::testing::marketplace_stub
