/*
 * Runs the client side of a device sign-in: one request fetches a device code, then repeated polls
 * ask whether the user approved it. poll() sleeps through a replaceable hook, calls poll_once()
 * and stops on an authorized answer or when its summed sleeps reach the limit. poll_once() turns
 * time-outs, failed connections and non-200 statuses into error maps, so poll() keeps trying
 * through them. Expired and denied answers raise, and an authorized answer is written to the vault
 * when one was given.
 */
#include "quorix/auth/core/device_grant.h"

#include <mutex>
#include <thread>

#include "quorix/auth/exceptions.h"
#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::auth::core::device_grant {
namespace http = quorix::core::http_client;
namespace text = quorix::core::text;
using quorix::auth::exceptions::DeviceGrantDeniedError;
using quorix::auth::exceptions::DeviceGrantExpiredError;
using namespace std::chrono_literals;

namespace {

constexpr auto REQUEST_TIMEOUT = 10s;

struct SleepHook {
  std::mutex mu;
  std::function<void(std::chrono::seconds)> fn;
};
SleepHook& sleep_hook() {
  // Allocated once and never freed, so the hook stays usable even during static destruction.
  static SleepHook* h = new SleepHook;
  return *h;
}

void sleep_seconds(std::chrono::seconds s) {
  std::function<void(std::chrono::seconds)> fn;
  {
    // The hook is copied under the lock and run outside it, so a blocking hook never holds the
    // mutex, and a hook that calls set_sleep_for_testing cannot deadlock.
    std::lock_guard lock(sleep_hook().mu);
    fn = sleep_hook().fn;
  }
  if (fn) {
    fn(s);
  } else {
    std::this_thread::sleep_for(s);
  }
}

// A member that must be text when present; the empty text when missing.
std::string text_or_empty(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) return "";
  if (!it->is_string()) throw quorix::TypeError(std::string(key) + " must be text");
  return it->get<std::string>();
}

Json error_map(std::string error, std::optional<int> http_status, bool retryable) {
  Json m = {{"status", "error"}, {"error", std::move(error)}};
  if (http_status) m["http_status"] = *http_status;
  m["retryable"] = retryable;
  return m;
}

}  // namespace

namespace detail {
void set_sleep_for_testing(std::function<void(std::chrono::seconds)> sleep) {
  std::lock_guard lock(sleep_hook().mu);
  sleep_hook().fn = std::move(sleep);
}
}  // namespace detail

DeviceGrant::DeviceGrant(std::string zem_url,
                         std::shared_ptr<storage::secret_vault::SecretVault> store,
                         std::shared_ptr<const Headers> headers)
    : _url(std::move(zem_url)), _store(std::move(store)) {
  while (!_url.empty() && _url.back() == '/') _url.pop_back();
  // After this _headers is never null, which headers() relies on when it dereferences without a
  // check.
  _headers = headers && !headers->empty() ? std::move(headers) : std::make_shared<Headers>();
}

Json DeviceGrant::request_device_code() const {
  http::Request req;
  req.method = "POST";
  req.url = _url + "/v1/cli/device/code";
  req.headers = headers();
  req.timeout = REQUEST_TIMEOUT;
  http::Response resp = http::request(req);
  // Any 2xx status, 201 included, passes; every other status raises here, redirects included.
  resp.raise_for_status();
  Json answer = resp.json();
  if (!answer.is_object() && !answer.is_null()) {
    throw quorix::TypeError("device-code answer is not a JSON object");
  }
  return answer;
}

Json DeviceGrant::poll_once(const std::string& device_code, int timeout) const {
  // Example: a timeout of 0 becomes 1 and 45 becomes 30.
  const int seconds = std::clamp(timeout, 1, 30);
  http::Request req;
  req.url = _url + "/v1/cli/device/poll";
  req.params = {{"device_code", device_code}};
  req.headers = headers();
  req.timeout = std::chrono::seconds(seconds);
  http::Response resp;
  try {
    resp = http::request(req);
  } catch (const http::HttpTimeoutError&) {
    return error_map("请求超时，请稍后重试", std::nullopt, true);
  } catch (const http::ConnectError& e) {
    return error_map(std::string("无法连接后端服务: ") + e.what(), std::nullopt, false);
  }
  // Only exactly 200 counts as an answer. 429 and 5xx are marked retryable; other statuses such as
  // 201, 302 or 404 are not.
  if (resp.status != 200) {
    return error_map(_extract_error_message(resp), resp.status,
                     resp.status == 429 || resp.status >= 500);
  }
  Json answer = resp.json();
  if (!answer.is_object()) throw quorix::TypeError("poll answer is not a JSON object");
  const Json status = answer.value("status", Json());
  // The match is exact, so "AUTHORIZED" falls through and is returned unchanged; without a store
  // no session_id is required.
  if (status == "authorized" && _store) {
    auto sid = answer.find("session_id");
    // A missing or non-text session_id raises before anything is saved.
    if (sid == answer.end()) throw quorix::KeyError("'session_id'");
    if (!sid->is_string()) throw quorix::TypeError("session_id must be text");
    _store->save_session(sid->get<std::string>(), text_or_empty(answer, "email"),
                         text_or_empty(answer, "expires_at"), device_code);
    return answer;
  }
  if (status == "expired") {
    throw DeviceGrantExpiredError("设备码已超时，请重新运行: quorix auth login");
  }
  if (status == "denied") throw DeviceGrantDeniedError("用户拒绝授权");
  return answer;
}

Json DeviceGrant::poll(const std::string& device_code, int interval, int max_wait) const {
  if (interval <= 0) {
    throw quorix::ValueError("轮询间隔必须大于 0 秒: " + std::to_string(interval));
  }
  long long elapsed = 0;
  // Only sleep time counts, not request time. Example: interval 3 and max_wait 10 sleep at elapsed
  // 0, 3, 6 and 9, so four polls run before elapsed reaches 12. A max_wait of 0 or below sends
  // nothing.
  while (elapsed < max_wait) {
    sleep_seconds(std::chrono::seconds(interval));
    elapsed += interval;
    Json result = poll_once(device_code, 10);
    // Error maps, pending answers and unknown statuses all continue the loop; only exceptions from
    // poll_once() end it early.
    if (result.is_object() && result.value("status", Json()) == "authorized") return result;
  }
  throw DeviceGrantExpiredError("等待超时，请重新运行: quorix auth login");
}

std::string DeviceGrant::_extract_error_message(const http::Response& resp) {
  // A body that is not JSON is ignored here, and the raw text below is used instead.
  try {
    const Json body = resp.json();
    if (body.is_object()) {
      for (const char* key : {"message", "error", "msg"}) {
        auto it = body.find(key);
        // Empty values are skipped, so the next key in the order is tried.
        if (it != body.end() && !quorix::core::values::is_empty(*it)) {
          return it->is_string() ? it->get<std::string>() : quorix::core::values::text_form(*it);
        }
      }
    }
  } catch (const std::exception&) {
  }
  const std::string trimmed = text::trim(text::decode_utf8_lossy(resp.body));
  // Length is counted in characters after lossy UTF-8 decoding, so 499 multi-byte characters still
  // fit.
  if (!trimmed.empty() && text::length(trimmed) < 500) return trimmed;
  return "HTTP " + std::to_string(resp.status);
}

}  // namespace quorix::auth::core::device_grant
