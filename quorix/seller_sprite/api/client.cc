/*
 * Implements SellerSpriteApiClient over an asynchronous HTTP session that Impl holds together with
 * the account, the options and the token. open() creates the session and close() drops it. login()
 * posts the credentials and stores the returned token, after which post_json() sends signed-in
 * requests. Both paths go through request_for, which builds the POST with its headers and
 * timeouts, and then through exchange. exchange sends the request and turns transport failures,
 * non-2xx statuses, non-map bodies and refusals in the answer into SellerSpriteApiError.
 */
#include "quorix/seller_sprite/api/client.h"

#include "quorix/core/async_http.h"
#include "quorix/core/errors.h"
#include "quorix/core/http_client.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite/config.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::api::client {

namespace http = quorix::core::async_http;
namespace text = quorix::core::text;
using domain::exceptions::SellerSpriteApiError;

namespace {

// Longest piece of a service message kept in an error.
constexpr std::size_t kMaxServiceMessage = 200;

// A missing or null code counts as success, and so do the integers 0 and 200. Strings are compared
// after upper-casing, so "ok", "Success", "0" and "200" all pass, while 500 or "FAIL" do not.
bool ok_code(const Json& code) {
  if (code.is_null()) return true;
  if (code.is_number_integer())
    return code.get<std::int64_t>() == 0 || code.get<std::int64_t>() == 200;
  if (code.is_string()) {
    const std::string c = text::to_upper(code.get<std::string>());
    return c == "OK" || c == "SUCCESS" || c == "0" || c == "200";
  }
  return false;
}

// Gives the text form of the answer's code for the error record. An absent or null code gives
// nullopt, so the error then carries no code.
std::optional<std::string> code_text(const Json& answer) {
  auto it = answer.find("code");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  return core::values::text_form(*it);
}

// The service's own explanation, when its answer has one.
std::string service_message(const Json& answer) {
  // "message" is tried before "msg". A key whose value is not a non-empty string is skipped, and
  // the kept text is cut to kMaxServiceMessage.
  for (const char* key : {"message", "msg"}) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
      return text::prefix(it->get<std::string>(), kMaxServiceMessage);
    }
  }
  return "";
}

// A parse failure and any JSON value other than a map, such as the list [1, 2], both yield
// nullopt, so exchange reports them with the same not-a-map error.
std::optional<Json> parse_map(const std::string& body) {
  try {
    Json parsed = core::json::parse(body);
    if (parsed.is_object()) return parsed;
  } catch (const quorix::Error&) {
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

struct SellerSpriteApiClient::Impl {
  accounts::SellerSpriteAccount account;
  ClientOptions options;
  std::unique_ptr<http::Session> session;
  std::string token;  // never leaves this object
  bool signed_in = false;

  http::Request request_for(std::string_view path, const std::string& body,
                            const std::string& referer) const {
    http::Request req;
    req.method = "POST";
    req.url = options.base_url + std::string(path);
    req.body = body;
    req.headers = {{"Content-Type", "application/json;charset=UTF-8"},
                   {"Accept", "application/json, text/plain, */*"},
                   {"Referer", referer}};
    // The token header is added only once login has stored a token. The login request itself
    // carries no token, because login clears it before building the request.
    if (!token.empty()) req.headers.emplace_back(std::string(AUTH_TOKEN_HEADER), token);
    req.connect_timeout = options.connect_timeout;
    req.read_timeout = options.read_timeout;
    return req;
  }

  // Sends one request and returns the answer's JSON map, or raises SellerSpriteApiError.
  boost::asio::awaitable<Json> exchange(std::string path, http::Request req,
                                        std::string_view what) {
    // A client that is closed or was never opened fails here, before anything is sent.
    if (!session) {
      throw SellerSpriteApiError(std::string(what) + "失败：客户端未打开", path);
    }
    http::Response response;
    // A transport failure keeps only the timeout flag and the transport message; no status is
    // attached because no response was received.
    std::optional<SellerSpriteApiError> failure;
    try {
      response = co_await session->send(std::move(req));
    } catch (const http::HttpError& e) {
      failure.emplace(std::string(what) + (e.timed_out() ? "超时：" : "失败：") + e.what(), path);
    }
    if (failure) throw *failure;
    // The body is parsed before the status check, so an error for a non-2xx status can still carry
    // the service's code and message.
    std::optional<Json> answer = parse_map(response.body);
    if (response.status < 200 || response.status >= 300) {
      std::string message = std::string(what) + "失败：HTTP " + std::to_string(response.status);
      std::optional<std::string> code;
      if (answer) {
        code = code_text(*answer);
        if (const std::string m = service_message(*answer); !m.empty()) message += "，" + m;
      }
      throw SellerSpriteApiError(message, path, response.status, code);
    }
    if (!answer) {
      throw SellerSpriteApiError(std::string(what) + "失败：返回内容不是 JSON 对象", path,
                                 response.status);
    }
    auto success = answer->find("success");
    // An answer is refused when "success" is the boolean false (a non-boolean success is ignored),
    // or when "code" is present and ok_code rejects it. For example, {"code": "OK", "success":
    // false} is refused, while {"code": null} passes.
    const bool refused =
        (success != answer->end() && success->is_boolean() && !success->get<bool>()) ||
        (answer->contains("code") && !ok_code((*answer)["code"]));
    if (refused) {
      std::string message = std::string(what) + "失败：接口返回错误";
      if (const std::string m = service_message(*answer); !m.empty()) message += "，" + m;
      throw SellerSpriteApiError(message, path, response.status, code_text(*answer));
    }
    co_return std::move(*answer);
  }
};

SellerSpriteApiClient::SellerSpriteApiClient(accounts::SellerSpriteAccount account,
                                             ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->account = std::move(account);
  if (options.base_url.empty()) options.base_url = config::load_settings().api_base_url;
  while (options.base_url.ends_with('/')) options.base_url.pop_back();
  impl_->options = std::move(options);
}

SellerSpriteApiClient::~SellerSpriteApiClient() = default;

const std::string& SellerSpriteApiClient::base_url() const { return impl_->options.base_url; }

boost::asio::awaitable<void> SellerSpriteApiClient::open() {
  impl_->session = std::make_unique<http::Session>();
  // Opening again also discards any earlier token and sign-in state, together with the old session
  // and its cookies.
  impl_->token.clear();
  impl_->signed_in = false;
  co_return;
}

boost::asio::awaitable<void> SellerSpriteApiClient::close() {
  impl_->session.reset();
  impl_->token.clear();
  impl_->signed_in = false;
  co_return;
}

boost::asio::awaitable<Json> SellerSpriteApiClient::login() {
  const std::string path(LOGIN_PATH);
  // The password travels only where it cannot be read on the way.
  if (!core::http_client::is_secure_or_loopback(impl_->options.base_url + path)) {
    throw SellerSpriteApiError("卖家精灵登录失败：登录地址必须使用 HTTPS（本机回环地址除外）",
                               path);
  }
  Json credentials = Json::object();
  credentials["email"] = impl_->account.username;
  credentials["password"] = impl_->account.password;
  http::Request req = impl_->request_for(path, encode_body(credentials),
                                         impl_->options.base_url + std::string(LOGIN_REFERER_PATH));
  // Clearing the token before sending means a failed sign-in leaves the client signed out, and the
  // login request goes out without a token header.
  impl_->token.clear();
  impl_->signed_in = false;
  Json answer = co_await impl_->exchange(path, std::move(req), "卖家精灵登录");
  const Json* token = nullptr;
  if (auto data = answer.find("data"); data != answer.end() && data->is_object()) {
    if (auto t = data->find("token"); t != data->end() && t->is_string()) token = &*t;
  }
  // The token must be a non-empty string under data.token. Anything else fails even after a 2xx
  // answer with an OK code, and the client stays signed out.
  if (token == nullptr || token->get_ref<const std::string&>().empty()) {
    throw SellerSpriteApiError("卖家精灵登录失败：返回内容缺少登录凭据", path);
  }
  impl_->token = token->get<std::string>();
  impl_->signed_in = true;
  Json summary = Json::object();
  summary["signed_in"] = true;
  summary["account"] = impl_->account.name;
  // The summary holds only the flag, the account name and a UTC timestamp, never the token or the
  // user name.
  summary["signed_in_at"] = core::timefmt::utc_now_iso();
  co_return summary;
}

boost::asio::awaitable<Json> SellerSpriteApiClient::post_json(std::string path, const Json& body,
                                                              std::string referer) {
  // Only paths that begin with a single "/" are accepted; "", "v3/x" and "//x" are refused, and
  // this check comes before the sign-in check.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) {
    throw SellerSpriteApiError("卖家精灵接口路径无效", path);
  }
  // signed_in is set only by a successful login, and it is cleared by open, close and the start of
  // each login.
  if (!impl_->signed_in) throw SellerSpriteApiError("卖家精灵接口请求失败：尚未登录", path);
  http::Request req = impl_->request_for(path, encode_body(body), referer);
  co_return co_await impl_->exchange(path, std::move(req), "卖家精灵接口请求");
}

std::string encode_body(const Json& body) {
  core::json::WriteOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.ensure_ascii = false;
  options.allow_nan = false;
  return core::json::dump(body, options);
}

}  // namespace quorix::seller_sprite::api::client
