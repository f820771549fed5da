/*
 * Serves a fake JSON API from an HttpStubServer, whose handler passes every request to
 * Impl::handle. Under the mutex, handle copies the failure, JSON answer and raw answer registered
 * for the path, then builds the reply outside the lock. A normal reply checks, in order: a known
 * path, POST, the token header and session cookie, and a JSON-object body. Only then does it send
 * a set answer or the built-in sample rows. The sign-in path instead checks email and password and
 * hands out the token and cookie. Tests steer it with fail, set_answer and set_raw_answer; reset
 * clears all three along with the recorded requests.
 */
#include "quorix/testing/seller_sprite_stub.h"

#include <map>
#include <mutex>

#include "quorix/seller_sprite/api/client.h"

namespace quorix::testing {

namespace {

namespace client = quorix::seller_sprite::api::client;

// A body that does not parse becomes null instead of throwing, so callers need only is_object() to
// reject both bad JSON and JSON that is not an object.
Json parse_or_null(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  // error_handler_t::replace turns invalid UTF-8 in strings into replacement characters instead of
  // throwing while dumping.
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

HttpResponse error_response(int status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  body["success"] = false;
  return json_response(status, body);
}

// These four endpoints answer {"data": {"total", "items"}}; the two high-frequency ones answer
// with a bare array under "data".
bool is_main_path(std::string_view path) {
  return path == SellerSpriteStub::COMPETITOR_PATH ||
         path == SellerSpriteStub::PRODUCT_RESEARCH_PATH ||
         path == SellerSpriteStub::KEYWORD_MINER_PATH ||
         path == SellerSpriteStub::KEYWORD_REVERSE_PATH;
}

bool is_high_frequency_path(std::string_view path) {
  return path == SellerSpriteStub::KEYWORD_MINER_HF_PATH ||
         path == SellerSpriteStub::KEYWORD_REVERSE_HF_PATH;
}

// Any path other than the first three falls through to keyword-reverse; answer_for calls this only
// for main paths.
std::string_view scenario_of(std::string_view path) {
  if (path == SellerSpriteStub::COMPETITOR_PATH) return "competitor-lookup";
  if (path == SellerSpriteStub::PRODUCT_RESEARCH_PATH) return "product-research";
  if (path == SellerSpriteStub::KEYWORD_MINER_PATH) return "keyword-miner";
  return "keyword-reverse";
}

// The two product rows differ in kind on purposeful fields. In the second, "overviews" is a
// JSON-encoded string instead of an object, "coupon", "sellerDto" and "bestSeller" are null, and
// "categoryName" is absent. The first row's title begins with '='.
const char* kProductRows = R"([
  {"asin": "B0STUB0001", "sku": "SKU-1", "station": "US", "marketId": 1,
   "overviews": {"颜色": "黑色", "重量": 0.5},
   "brand": "Lumina", "brandUrl": "https://www.amazon.com/stores/Lumina",
   "title": "=Desk Lamp, LED, 3 modes", "asinUrl": "", "imageUrl": "https://m.media/img1.jpg",
   "parent": "B0STUBPARENT", "nodeLabelPath": "Home:Lighting:Lamps",
   "category1Name": "", "categoryName": "Home & Kitchen", "bsrRank": 1520, "bsrRankCv": -35,
   "bsrRankCr": -0.023, "subcategories": [{"label": "Desk Lamps", "rank": 12}],
   "amzUnit": 3200, "totalUnitsGrowth": 0.12, "totalAmount": 95968.0, "totalUnits": 4100,
   "subTotalAmount": 70000.5, "variations": 3, "price": 29.99, "primeExclusivePrice": -1,
   "coupon": "10%", "questions": 14, "reviews": 2304, "reviewsDelta": 120, "rating": 4.6,
   "reviewsRate": 0.021, "fba": 6.12, "profit": 0.38, "ratingDelta": "A",
   "availableDate": "2023-04-01", "availableDays": 620, "fulfillment": "", "sellerType": "FBA",
   "deliveryPrice": 0, "lqs": 82, "sellers": 2, "sellerName": "Lumina Direct",
   "sellerNation": "CN", "sellerDto": {"name": "Lumina Direct", "nation": "CN"},
   "sellerId": "A1STUBSELLER", "bestSeller": true, "amazonChoice": "desk lamp",
   "newRelease": null, "ebc": true, "video": false, "weight": "1.2 pounds",
   "weightTag": "0.54 kg", "dimensions": "10 x 5 x 3 inches", "dimensionsTag": "25 x 13 x 8 cm",
   "pkgWeight": "1.5 pounds", "pkgWeightTag": "0.68 kg", "pkgDimensions": "12 x 6 x 4 inches",
   "pkgDimensionsTag": "30 x 15 x 10 cm", "pkgDimensionType": "Standard"},
  {"asin": "B0STUB0002", "sku": "SKU-2", "station": "JAPAN", "marketId": 6,
   "overviews": "{\"素材\": \"アルミ\"}",
   "brand": "光", "brandUrl": "", "title": "デスクライト", "asinUrl": "https://www.amazon.co.jp/dp/B0STUB0002",
   "imageUrl": "https://m.media/img2.jpg", "parent": "", "nodeLabelPath": "ホーム:照明",
   "category1Name": "ホーム", "bsrRank": 88, "bsrRankCv": 4, "bsrRankCr": 0.05,
   "subcategories": [], "amzUnit": 900, "totalUnitsGrowth": -0.3, "totalAmount": 3200000,
   "totalUnits": 900, "subTotalAmount": 3200000, "variations": 1, "price": 3580,
   "primeExclusivePrice": 3400, "coupon": null, "questions": 0, "reviews": 45,
   "reviewsDelta": 3, "rating": 4.1, "reviewsRate": 0.01, "fba": 410, "profit": 0.21,
   "ratingDelta": "B", "availableDate": "2025-01-10", "availableDays": 300,
   "fulfillment": "FBM", "sellerType": "FBM", "deliveryPrice": -1, "lqs": 60, "sellers": 1,
   "sellerName": "光ストア", "sellerNation": "JP", "sellerDto": null, "sellerId": "A2STUBJP",
   "bestSeller": null, "amazonChoice": null, "newRelease": false, "ebc": false, "video": true,
   "weight": "500 g", "weightTag": "0.5 kg", "dimensions": "20 x 10 x 5 cm",
   "dimensionsTag": "20 x 10 x 5 cm", "pkgWeight": "600 g", "pkgWeightTag": "0.6 kg",
   "pkgDimensions": "22 x 12 x 6 cm", "pkgDimensionsTag": "22 x 12 x 6 cm",
   "pkgDimensionType": "Small"}
])";

// The second keyword row has null "bid" and "bidMin", empty "departments" and "gkDatas", and a
// keyword beginning with '='.
const char* kKeywordMinerRows = R"([
  {"keyword": "desk lamp", "keywordCn": "台灯", "amazonChoice": true, "relevancy": 0.92,
   "searchRank": 1520, "searchWeeklyRank": 1490, "searches": 125000, "purchases": 3100,
   "purchaseRate": 0.0248, "impressions": 2200000, "clicks": 98000, "spr": 210,
   "titleDensity": 48, "products": 20000, "supplyDemandRatio": 6.25, "adProducts": 830,
   "monopolyClickRate": 0.31, "cvsShareRate": 0.27, "bid": 1.42, "bidMin": 0.85,
   "bidMax": 2.1, "avgPrice": 32.5, "avgReviews": 1800, "avgRating": 4.4,
   "departments": [{"label": "Home & Kitchen"}, {"label": "Tools"}],
   "monopolyAsinDtos": [
     {"asin": "B0TOP00001", "clickRate": 0.12, "conversionShareRate": 0.1},
     {"asin": "B0TOP00002", "clickRate": 0.1, "conversionShareRate": 0.09},
     {"asin": "B0TOP00003", "clickRate": 0.09, "conversionShareRate": 0.08}],
   "gkDatas": [{"asin": "B0GK000001"}, {"asin": "B0GK000002"}]},
  {"keyword": "=led lamp", "keywordCn": "LED 灯", "amazonChoice": false, "relevancy": 0.7,
   "searchRank": 8800, "searchWeeklyRank": 9100, "searches": 22000, "purchases": 400,
   "purchaseRate": 0.018, "impressions": 400000, "clicks": 12000, "spr": 60,
   "titleDensity": 12, "products": 9000, "supplyDemandRatio": 2.44, "adProducts": 120,
   "monopolyClickRate": 0.4, "cvsShareRate": 0.35, "bid": null, "bidMin": null,
   "bidMax": 1.0, "avgPrice": 18, "avgReviews": 600, "avgRating": 4.2, "departments": [],
   "monopolyAsinDtos": [{"asin": "B0TOP00009", "clickRate": 0.2, "conversionShareRate": 0.2}],
   "gkDatas": []}
])";

// "badges" mixes strings and objects. In the second row, "trafficKeywordTypes" is a plain string,
// "conversionKeywordTypes" and "adPosition" are null, and "bid" is a string.
const char* kKeywordReverseRows = R"([
  {"keywords": "desk lamp", "keywordCn": "台灯", "trafficPercentage": 0.18,
   "calculatedWeeklySearches": 30000, "badges": ["AC", {"label": "BS"}],
   "conversionKeywordTypes": [{"name": "主要转化词"}], "trafficKeywordTypes": ["自然", "广告"],
   "naturalRatio": 0.7, "adRatio": 0.3,
   "rankPosition": {"position": 5, "page": 1, "updatedTime": "2026-03-01 10:00"},
   "adPosition": {"position": 2, "page": 1, "updatedTime": "2026-03-01 10:05"},
   "searchesRank": 1490, "searches": 125000, "cprExact": 210, "titleDensityExact": 48,
   "purchases": 3100, "purchaseRate": 0.0248, "impressions": 2200000, "clicks": 98000,
   "products": 20000, "supplyDemandRatio": 6.25, "latest7daysAds": 140,
   "monopolyClickRate": 0.31, "top3ConversionRate": 0.27, "bid": 1.42, "bidMin": 0.85,
   "bidMax": 2.1, "gkDatas": [{"asin": "B0GK000001"}]},
  {"keywords": "book light", "keywordCn": "阅读灯", "trafficPercentage": 0.04,
   "calculatedWeeklySearches": 5000, "badges": [], "conversionKeywordTypes": null,
   "trafficKeywordTypes": "自然", "naturalRatio": 1.0, "adRatio": 0.0,
   "rankPosition": {"position": 33, "page": 2, "updatedTime": "2026-03-01 10:00"},
   "adPosition": null, "searchesRank": 20100, "searches": 9000, "cprExact": 20,
   "titleDensityExact": 3, "purchases": 100, "purchaseRate": 0.011, "impressions": 90000,
   "clicks": 2000, "products": 4000, "supplyDemandRatio": 2.25, "latest7daysAds": 10,
   "monopolyClickRate": 0.5, "top3ConversionRate": 0.45, "bid": "0.75", "bidMin": 0.5,
   "bidMax": 1.1, "gkDatas": []}
])";

// The third row uses Chinese keys in place of keyword, frequency and percentage.
const char* kHighFrequencyRows = R"([
  {"keyword": "lamp", "frequency": 42, "percentage": 0.35},
  {"keyword": "led", "frequency": 18, "percentage": 0.15},
  {"词语": "台灯", "出现频次": 3, "百分比": 0.02}
])";

}  // namespace

// All three maps are keyed by the exact request path without query; a path may have entries in
// more than one map, and handle decides which one wins.
struct SellerSpriteStub::Impl {
  mutable std::mutex mutex;
  std::map<std::string, StubFailure> failures;
  std::map<std::string, Json> answers;
  // A shared pointer lets handle copy the pointer under the lock and copy the possibly large body
  // only after the lock is released.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> raw_answers;
  std::unique_ptr<HttpStubServer> server;

  HttpResponse handle(const HttpRequest& req) {
    std::optional<StubFailure> failure;
    std::optional<Json> answer;
    std::shared_ptr<const std::string> raw_answer;
    {
      std::lock_guard lock(mutex);
      // Only copies leave the locked block, so a test may change settings while a request is in
      // flight, and answer_for runs without the lock.
      if (auto it = failures.find(req.path); it != failures.end()) failure = it->second;
      if (auto it = answers.find(req.path); it != answers.end()) answer = it->second;
      if (auto it = raw_answers.find(req.path); it != raw_answers.end()) raw_answer = it->second;
    }
    // A raw answer wins over a JSON answer for the same path, but not over a failure, and never
    // applies to the sign-in path. answer_for runs first with an empty object as the answer, so a
    // wrong path, method, token, cookie or body still gets its error. Only a 200 has its body
    // swapped for the raw one.
    if (raw_answer && !failure && req.path != client::LOGIN_PATH) {
      HttpResponse checked = answer_for(req, Json::object());
      if (checked.status != 200) return checked;
      checked.body = *raw_answer;
      return checked;
    }
    if (failure) {
      HttpResponse r;
      r.delay = failure->delay;
      r.drop_connection = failure->drop_connection;
      // The failure fields take effect in this order: status, error_body, raw_body,
      // drop_connection, then a bare delay. For example, {status 503, delay 2 s} answers 503 with
      // the error body after 2 s, and drop_connection is carried onto that reply too.
      if (failure->status != 0) {
        HttpResponse e = error_response(failure->status, "SERVER_ERROR", "服务暂时不可用");
        e.delay = failure->delay;
        e.drop_connection = failure->drop_connection;
        return e;
      }
      if (failure->error_body) {
        HttpResponse e = error_response(200, "ERROR", "服务繁忙，请稍后再试");
        e.delay = failure->delay;
        e.drop_connection = failure->drop_connection;
        return e;
      }
      // raw_body skips every check, so it is sent even to an unknown path or a request without the
      // token.
      if (!failure->raw_body.empty()) {
        r.body = failure->raw_body;
        return r;
      }
      // With drop_connection and no body setting, an empty response flagged to close the
      // connection is returned.
      if (r.drop_connection) return r;
      // Only a delay: answer normally after it.
      HttpResponse normal = answer_for(req, answer);
      normal.delay = failure->delay;
      return normal;
    }
    return answer_for(req, answer);
  }

  HttpResponse answer_for(const HttpRequest& req, const std::optional<Json>& answer) {
    // On the sign-in path a set answer replaces the credential check entirely, with no method
    // check either.
    if (req.path == client::LOGIN_PATH) return answer ? json_response(200, *answer) : sign_in(req);
    if (!is_main_path(req.path) && !is_high_frequency_path(req.path)) {
      return error_response(404, "NOT_FOUND", "接口不存在");
    }
    if (req.method != "POST") return error_response(405, "METHOD", "仅支持 POST");
    const std::string cookies = req.header("Cookie");
    // The token header must match exactly, but the cookie only has to appear somewhere in the
    // Cookie header, so other cookies beside it are accepted.
    if (req.header(client::AUTH_TOKEN_HEADER) != TOKEN ||
        cookies.find(COOKIE) == std::string::npos) {
      return error_response(401, "UNAUTHORIZED", "请先登录");
    }
    const Json body = parse_or_null(req.body);
    // The body's contents are never checked, so any object, even {}, passes.
    if (!body.is_object()) return error_response(400, "BAD_REQUEST", "请求体不是 JSON 对象");
    // A set answer is sent only after every check has passed, so a request with a wrong token
    // still sees 401.
    if (answer) return json_response(200, *answer);
    Json out = Json::object();
    out["code"] = "OK";
    out["message"] = "";
    out["success"] = true;
    if (is_high_frequency_path(req.path)) {
      out["data"] = sample_high_frequency_rows();
    } else {
      const Json rows = sample_rows(scenario_of(req.path));
      out["data"] = Json::object();
      // total is the number of sample rows served, which is 2 for every scenario table.
      out["data"]["total"] = rows.size();
      out["data"]["items"] = rows;
    }
    return json_response(200, out);
  }

  HttpResponse sign_in(const HttpRequest& req) {
    if (req.method != "POST") return error_response(405, "METHOD", "仅支持 POST");
    const Json body = parse_or_null(req.body);
    // value() with a null default avoids an exception on a missing key, and is_string() keeps
    // get<std::string>() from throwing on a non-string email or password.
    const bool ok = body.is_object() && body.value("email", Json()).is_string() &&
                    body.value("password", Json()).is_string() &&
                    body["email"].get<std::string>() == USERNAME &&
                    body["password"].get<std::string>() == PASSWORD;
    if (!ok) return error_response(401, "LOGIN_FAILED", "账号或密码错误");
    Json out = Json::object();
    out["code"] = "OK";
    out["message"] = "";
    out["data"] = Json::object();
    out["data"]["token"] = TOKEN;
    out["data"]["user"] = {{"name", "stub"}};
    HttpResponse r = json_response(200, out);
    // The cookie comes back through Set-Cookie so that a client keeping cookies sends it again;
    // answer_for then looks for it as a substring.
    r.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "; Path=/; HttpOnly");
    return r;
  }
};

SellerSpriteStub::SellerSpriteStub() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The handler captures the Impl pointer, not `this`, and Impl lives at a fixed heap address for
  // as long as the stub does.
  impl_->server = std::make_unique<HttpStubServer>(
      [impl](const HttpRequest& req) { return impl->handle(req); });
}

// The server is released explicitly while the maps and mutex its handler reads are still alive.
SellerSpriteStub::~SellerSpriteStub() { impl_->server.reset(); }

std::string SellerSpriteStub::base_url() const { return impl_->server->base_url(); }
std::uint16_t SellerSpriteStub::port() const { return impl_->server->port(); }

void SellerSpriteStub::fail(std::string path, StubFailure failure) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures[std::move(path)] = std::move(failure);
}

void SellerSpriteStub::set_answer(std::string path, Json answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[std::move(path)] = std::move(answer);
}

void SellerSpriteStub::set_raw_answer(std::string path, std::string body) {
  // The body is wrapped before the lock is taken, so the allocation and move stay outside it.
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(impl_->mutex);
  impl_->raw_answers[std::move(path)] = std::move(shared);
}

void SellerSpriteStub::reset() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->failures.clear();
    impl_->answers.clear();
    impl_->raw_answers.clear();
  }
  // The recorded requests belong to the server, which clears them itself outside this mutex.
  impl_->server->clear_requests();
}

std::vector<HttpRequest> SellerSpriteStub::requests() const { return impl_->server->requests(); }

std::vector<HttpRequest> SellerSpriteStub::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  // requests() returns a copy, so moving out of its elements leaves the server's record untouched.
  for (HttpRequest& r : impl_->server->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// Each call parses the table afresh, so callers may modify the result. An unknown scenario gives
// an empty array.
Json SellerSpriteStub::sample_rows(std::string_view scenario) {
  if (scenario == "competitor-lookup" || scenario == "product-research") {
    return Json::parse(kProductRows);
  }
  if (scenario == "keyword-miner") return Json::parse(kKeywordMinerRows);
  if (scenario == "keyword-reverse") return Json::parse(kKeywordReverseRows);
  return Json::array();
}

Json SellerSpriteStub::sample_high_frequency_rows() { return Json::parse(kHighFrequencyRows); }

}  // namespace quorix::testing
