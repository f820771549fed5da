// Client of the skill marketplace: JSON over HTTP(S) to the base address in
// QUORIX_MARKETPLACE_URL (default https://market.quorix.dev), read at construction.
//
// Endpoints (paths below the base address; path parts are percent-encoded):
//   GET  /api/v1/users/{username}/skills/{skill_name}  -> the skill record (a JSON object
//                                                          with "id" and "latest_version")
//   GET  /api/v1/skills/{id}/download[?version=V]      -> {"download_url": "<url>" | null}
//   POST /api/v1/skills/{id}/installs   body: the install report  -> any JSON (or no body)
//   POST /api/v1/usage/batch            body: {"records": [...]}  -> any JSON (or no body)
//
// Every failure (no connection, time limit, a status outside 200..299, an answer that is not
// JSON or larger than 1 MiB) is a SkillRemoteError naming the endpoint and, when an answer
// came, its status. Each request has a per-phase limit and a total limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "quorix/core/json.h"

namespace quorix::skills::marketplace::client {

inline constexpr std::string_view DEFAULT_MARKETPLACE_URL = "https://market.quorix.dev";
inline constexpr std::string_view MARKETPLACE_URL_ENV = "QUORIX_MARKETPLACE_URL";

struct ClientOptions {
  // Limit of each phase (connecting, each stretch without progress).
  std::chrono::milliseconds timeout{10000};
  // Limit of each whole request.
  std::chrono::milliseconds total_timeout{30000};
};

class MarketplaceClient {
 public:
  MarketplaceClient();
  explicit MarketplaceClient(ClientOptions options);
  virtual ~MarketplaceClient() = default;

  const std::string& base_url() const { return base_url_; }

  // The skill record of `username@skill_name`.
  virtual Json get_by_identifier(const std::string& username, const std::string& skill_name);
  // The package address of the skill (nullopt when the marketplace has none); `version`
  // nullopt asks for the latest.
  virtual std::optional<std::string> get_download_url(const Json& skill_id,
                                                      const std::optional<std::string>& version);
  // Reports one install; returns the answer (null when it has no body).
  virtual Json record_install(const Json& skill_id, const Json& report);
  // Sends usage records in one request; returns the answer (null when it has no body).
  virtual Json batch_usage(const Json& records);

 private:
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body,
            const std::vector<std::pair<std::string, std::string>>& params = {});

  std::string base_url_;
  ClientOptions options_;
};

}  // namespace quorix::skills::marketplace::client
