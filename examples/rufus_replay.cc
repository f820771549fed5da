// quorix-rufus: asks Rufus the questions of the question bank (or of --question) from
// inside a storefront product page and prints the answer report.
//
//   quorix-rufus --seed FILE --country XX --asin ASIN [--profile DIR] [--skills-dir DIR]
//                [--question TEXT ...]
//   quorix-rufus --demo [--skills-dir DIR] [--question TEXT ...]
//
// FILE holds the captured Rufus request as JSON: {"request_url", "request_headers": {name:
// value}, "request_body", "asin", "tab_id"}. The page is opened in headless chromium on the
// profile folder (a fresh temporary one when none is given). --demo serves a stand-in
// storefront on 127.0.0.1 and replays a request captured from it.
//
// The report carries the answers' text as they came, so what is printed (the report and the
// error line) is first stripped of control characters other than line feed and tab, of DEL
// and of Unicode format characters: a remote answer cannot steer the terminal or hide text
// behind bidirectional overrides.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/printable.h"
#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/amazon_rufus/runtime/market_table.h"
#include "quorix/amazon_rufus/runtime/replay.h"
#include "quorix/amazon_rufus/services/prompt_deck.h"
#include "quorix/amazon_rufus/services/reply_digest.h"
#include "quorix/browser/blocking_page.h"
#include "quorix/browser/driver.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/testing/storefront_stub.h"

namespace {

using quorix::examples::printable;

namespace asio = boost::asio;
namespace driver = quorix::browser::driver;
using quorix::Json;
using quorix::amazon_rufus::domain::models::SeedRequestRecord;

int usage() {
  std::cerr << "usage: quorix-rufus --seed FILE --country XX --asin ASIN [--profile DIR]\n"
               "                    [--skills-dir DIR] [--question TEXT ...]\n"
               "       quorix-rufus --demo [--skills-dir DIR] [--question TEXT ...]\n";
  return 2;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

std::optional<std::string> text_member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw quorix::ValueError(std::string("seed: ") + key + " is not text");
  return it->get<std::string>();
}

SeedRequestRecord read_seed(const std::string& path) {
  Json doc = quorix::core::json::read_file(path);
  if (!doc.is_object()) throw quorix::ValueError("seed: not a JSON object");
  SeedRequestRecord seed;
  seed.request_url = text_member(doc, "request_url").value_or("");
  seed.request_body = text_member(doc, "request_body").value_or("");
  seed.asin = text_member(doc, "asin");
  seed.tab_id = text_member(doc, "tab_id");
  if (auto headers = doc.find("request_headers"); headers != doc.end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (it.value().is_string()) seed.request_headers.emplace_back(it.key(), it.value());
    }
  }
  return seed;
}

// The answer text shown in the report: the "text" member of a JSON answer, else the body.
Json answer_map(const quorix::amazon_rufus::domain::models::AnswerData& answer) {
  Json map = Json::object();
  std::string text = answer.raw_text;
  try {
    Json body = quorix::core::json::parse(answer.raw_text);
    if (body.is_object() && body.contains("text") && body["text"].is_string()) text = body["text"];
  } catch (const quorix::JsonDecodeError&) {
  }
  map["text"] = text;
  map["threadId"] = answer.thread_id ? Json(*answer.thread_id) : Json();
  return map;
}

}  // namespace

int main(int argc, char** argv) {
  bool demo = false;
  std::optional<std::string> seed_path, country, asin, profile, skills_dir;
  std::vector<std::string> questions;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--demo") {
      demo = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--seed")
      seed_path = value;
    else if (arg == "--country")
      country = value;
    else if (arg == "--asin")
      asin = value;
    else if (arg == "--profile")
      profile = value;
    else if (arg == "--skills-dir")
      skills_dir = value;
    else if (arg == "--question")
      questions.push_back(value);
    else
      return usage();
  }
  if (!demo && (!seed_path || !country || !asin)) return usage();

  try {
    if (questions.empty()) {
      quorix::amazon_rufus::services::prompt_deck::PromptDeckService deck(skills_dir);
      for (const auto& item : deck.load_templates()) {
        for (const auto& question : item.questions) questions.push_back(question.text);
      }
    }

    std::unique_ptr<quorix::testing::StorefrontStub> stub;
    std::string page_url;
    SeedRequestRecord seed;
    if (demo) {
      stub = std::make_unique<quorix::testing::StorefrontStub>();
      page_url = stub->product_url("B0DEMO0001");
      seed.request_url = stub->rufus_url() + "?tabId=demo";
      seed.request_headers = {{"Content-Type", "application/json"},
                              {"anti-csrftoken-a2z", std::string(stub->CSRF_TOKEN)}};
      seed.request_body = R"({"queryContext": {}, "pageContext": {}})";
      seed.asin = "B0DEMO0001";
      std::cerr << "quorix-rufus: stand-in storefront at " << stub->base_url() << "\n";
    } else {
      seed = read_seed(*seed_path);
      page_url = quorix::amazon_rufus::runtime::market_table::build_product_url(*asin, *country);
    }

    std::optional<quorix::core::files::TempDir> temp_profile;
    if (!profile) {
      temp_profile.emplace("quorix-rufus-");
      profile = (temp_profile->path() / "profile").string();
    }
    asio::io_context io;
    auto browser = run(io, driver::start());
    auto context = run(io, browser.chromium().launch_persistent_context(*profile, {}));
    std::vector<Json> answers;
    try {
      auto pages = context.pages();
      auto page = pages.empty() ? run(io, context.new_page()) : pages.front();
      run(io, page.goto_(page_url, {.wait_until = "domcontentloaded"}));
      quorix::browser::blocking_page::BlockingPage blocking(io, page);
      quorix::amazon_rufus::runtime::replay::RufusReplayService service;
      for (const auto& answer : service.replay_with_page(blocking, seed, questions)) {
        answers.push_back(answer_map(answer));
      }
    } catch (...) {
      run(io, context.close());
      run(io, browser.stop());
      throw;
    }
    run(io, context.close());
    run(io, browser.stop());

    Json result = Json::object();
    result["questions"] = questions;
    result["answers"] = answers;
    std::cout << printable(quorix::amazon_rufus::services::reply_digest::ReplyDigest().format_data(
                     result))
              << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "quorix-rufus: " << printable(error.what()) << "\n";
    return 1;
  }
}
