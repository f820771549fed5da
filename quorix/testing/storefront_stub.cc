/*
 * Serves a fake storefront on a local HttpStubServer whose single handler sends POSTs to
 * RUFUS_PATH to Impl::rufus, GETs under "/dp/" to a product page, and everything else to a
 * plain-text 404. The Rufus handler returns the crafted body from set_rufus_answer when one is
 * set; otherwise it builds a JSON answer holding a thread id, fixed answer text around the query,
 * and an echo of the request. The crafted body is the one piece of state shared between test code
 * and request handling, and it is swapped under the mutex. rufus_requests filters the server's
 * recorded requests by path.
 */
#include "quorix/testing/storefront_stub.h"

#include <atomic>
#include <mutex>

#include "quorix/core/json.h"

namespace quorix::testing {

namespace {

// Wraps the query in fixed Markdown (heading, bullet list, two-row table); an empty query leaves
// the quote marks empty.
std::string answer_text(std::string_view query) {
  return "# 回答\n\n关于「" + std::string(query) +
         "」的回答：\n\n- 材质：铝合金\n- 重量：1.2 kg\n\n| 项目 | 数值 |\n| --- | --- |\n"
         "| 评分 | 4.5 |\n| 退货 | 0 |";
}

// Sets COOKIE for Path=/ and shows CSRF_TOKEN in the anti-csrftoken-a2z meta tag, with the request
// path as the heading.
HttpResponse product_page(std::string_view path) {
  HttpResponse response;
  response.content_type = "text/html; charset=utf-8";
  response.headers.emplace_back("Set-Cookie", std::string(StorefrontStub::COOKIE) + "; Path=/");
  response.body =
      "<!doctype html><html><head><title>Stub product</title>"
      "<meta name=\"anti-csrftoken-a2z\" content=\"" +
      std::string(StorefrontStub::CSRF_TOKEN) + "\"></head><body><h1>" + std::string(path) +
      "</h1></body></html>";
  return response;
}

}  // namespace

struct StorefrontStub::Impl {
  // Numbers the ids for requests that carry no thread; the first such request gets
  // "stub-thread-1".
  std::atomic<int> next_thread{1};
  std::unique_ptr<HttpStubServer> server;
  std::mutex mutex;
  // Pointer to const so rufus can copy it under the lock and read the body after unlocking;
  // set_rufus_answer replaces it and never edits it.
  std::shared_ptr<const std::string> crafted;  // guarded by mutex

  HttpResponse rufus(const HttpRequest& request) {
    std::shared_ptr<const std::string> answer_body;
    {
      std::lock_guard lock(mutex);
      answer_body = crafted;
    }
    if (answer_body) {
      HttpResponse response;
      response.content_type = "text/plain; charset=utf-8";
      response.body = *answer_body;
      return response;
    }
    // A body that fails to parse becomes null Json, which is not an object, so thread and query
    // stay empty.
    Json body;
    try {
      body = core::json::parse(request.body);
    } catch (const std::exception&) {
      body = Json();
    }
    std::string thread;
    std::string query;
    if (body.is_object()) {
      auto history = body.find("historyThreadContext");
      if (history != body.end() && history->is_object()) {
        auto id = history->find("threadId");
        if (id != history->end() && id->is_string()) thread = id->get<std::string>();
      }
      auto context = body.find("queryContext");
      if (context != body.end() && context->is_object()) {
        auto q = context->find("query");
        if (q != context->end() && q->is_string()) query = q->get<std::string>();
      }
    }
    // For example, two requests without threadId get "stub-thread-1", then "stub-thread-2"; a
    // supplied threadId comes back unchanged.
    if (thread.empty()) thread = "stub-thread-" + std::to_string(next_thread++);
    Json headers = Json::array();
    // Headers become [name, value] pairs in received order, so repeated names all appear.
    for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
    Json answer = Json::object();
    answer["threadId"] = thread;
    answer["text"] = answer_text(query);
    answer["echo"] = Json{{"method", request.method},
                          {"target", request.target},
                          {"body", request.body},
                          {"headers", std::move(headers)},
                          {"cookie", request.header("cookie")}};
    HttpResponse response;
    response.body = core::json::dump(answer, {.ensure_ascii = false});
    return response;
  }
};

StorefrontStub::StorefrontStub() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<HttpStubServer>([impl](const HttpRequest& request) {
    // RUFUS_PATH with any method other than POST falls through to the 404.
    if (request.path == RUFUS_PATH && request.method == "POST") return impl->rufus(request);
    if (request.method == "GET" && request.path.starts_with("/dp/")) {
      return product_page(request.path);
    }
    HttpResponse missing;
    missing.status = 404;
    missing.content_type = "text/plain";
    missing.body = "not found";
    return missing;
  });
}

StorefrontStub::~StorefrontStub() = default;

std::string StorefrontStub::base_url() const { return impl_->server->base_url(); }
std::uint16_t StorefrontStub::port() const { return impl_->server->port(); }
std::string StorefrontStub::product_url(std::string_view asin) const {
  return base_url() + "/dp/" + std::string(asin);
}
std::string StorefrontStub::rufus_url() const { return base_url() + std::string(RUFUS_PATH); }

void StorefrontStub::set_rufus_answer(std::string body) {
  // The string is built before locking, so the lock covers only the pointer swap.
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(impl_->mutex);
  impl_->crafted = std::move(shared);
}

std::vector<HttpRequest> StorefrontStub::requests() const { return impl_->server->requests(); }

// Matches on path alone, so non-POST requests to RUFUS_PATH are included too.
std::vector<HttpRequest> StorefrontStub::rufus_requests() const {
  std::vector<HttpRequest> out;
  for (auto& request : impl_->server->requests()) {
    if (request.path == RUFUS_PATH) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace quorix::testing
