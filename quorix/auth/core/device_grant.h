// Sign-in to the `zem` backend by the device authorisation flow.
//
//   DeviceGrant grant(zem_url, store);
//   Json code = grant.request_device_code();   // device_code, user_code, verification_url...
//   // show code["user_code"] and code["verification_url"] to the user
//   Json answer = grant.poll(code["device_code"]);  // blocks until approved; saves the session
//
// The backend's own form of the flow: POST /v1/cli/device/code without a body, then
// GET /v1/cli/device/poll?device_code=... answered with a `status` of "pending",
// "authorized", "expired" or "denied". Redirects are not followed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorix/auth/storage/secret_vault.h"
#include "quorix/core/http_client.h"
#include "quorix/core/json.h"

namespace quorix::auth::core::device_grant {

using Headers = std::vector<std::pair<std::string, std::string>>;

class DeviceGrant {
 public:
  // `zem_url`: the backend's base URL (trailing "/" removed). `store`: where an approved
  // session is saved (none: only returned). `headers`: extra headers of every request; a
  // non-empty map is shared with the caller, so later changes show in later requests.
  explicit DeviceGrant(std::string zem_url,
                       std::shared_ptr<storage::secret_vault::SecretVault> store = nullptr,
                       std::shared_ptr<const Headers> headers = nullptr);

  // The device-code answer (an object), or null when the backend answered JSON null.
  // Transport failures and non-2xx statuses raise the HTTP client's errors.
  Json request_device_code() const;

  // One poll, never retried, never sleeping; `timeout` (seconds) is held to 1..30. Returns
  // the backend's answer (saving an "authorized" session when a store is held), or a map
  // {"status": "error", "error", ["http_status"], "retryable"} for a time-out, a failed
  // connection or a status other than 200. Raises DeviceGrantExpiredError ("expired") and
  // DeviceGrantDeniedError ("denied").
  Json poll_once(const std::string& device_code, int timeout = 10) const;

  // Sleeps `interval` seconds before each poll until the answer is "authorized" (returned)
  // or the sleeps reach `max_wait` (DeviceGrantExpiredError). `interval` must be positive
  // (ValueError otherwise), so the backend is never polled without pause.
  Json poll(const std::string& device_code, int interval = 3, int max_wait = 300) const;

  // A readable error text for a failed answer: its `message`, `error` or `msg`, else the
  // trimmed body when shorter than 500 characters, else "HTTP <status>".
  static std::string _extract_error_message(const quorix::core::http_client::Response& resp);

  const std::string& url() const { return _url; }

 private:
  const Headers& headers() const { return *_headers; }

  std::string _url;
  std::shared_ptr<storage::secret_vault::SecretVault> _store;
  std::shared_ptr<const Headers> _headers;
};

namespace detail {
// Replaces the sleep between polls (tests); nullptr restores the real sleep.
void set_sleep_for_testing(std::function<void(std::chrono::seconds)> sleep);
}  // namespace detail

}  // namespace quorix::auth::core::device_grant
