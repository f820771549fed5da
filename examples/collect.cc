// quorix-collect: runs one SellerSprite browser collection and prints its result map.
//
//   quorix-collect COMMAND [--site XX] [--period P] [--keyword K] [--asin A] [--url URL]
//                  [--phrase-count N] [--trend-limit N] [--trend-tabs all|a,b]
//                  [--run-dir DIR] [--account NAME | --username USER] [--headless]
//                  [--timeout-ms N]
//
// COMMAND is collect, collect-keyword-reverse, login-status or archive-url. The browser runs on
// the persistent profile ~/.config/quorix/seller_sprite/browser_profile; the web origin comes
// from QUORIX_SELLER_SPRITE_WEB_ORIGIN. A logged-out profile signs in with the stored account
// --account NAME (the login book) or with --username USER and the password in
// QUORIX_SELLER_SPRITE_PASSWORD; the password is never printed. The run folder defaults to
// ./seller_sprite_runs/<run id>.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/seller_sprite_legacy/services/login_book.h"

namespace {

using quorix::Json;
using quorix::seller_sprite_legacy::scraping::scraper::SellerSpriteCollectOptions;
using quorix::seller_sprite_legacy::scraping::scraper::SellerSpriteScraper;

int usage() {
  std::cerr << "usage: quorix-collect collect|collect-keyword-reverse|login-status|archive-url\n"
               "         [--site XX] [--period P] [--keyword K] [--asin A] [--url URL]\n"
               "         [--phrase-count N] [--trend-limit N] [--trend-tabs all|a,b]\n"
               "         [--run-dir DIR] [--account NAME | --username USER] [--headless]\n"
               "         [--timeout-ms N]\n";
  return 2;
}

std::string new_run_id() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &utc);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command != "collect" && command != "collect-keyword-reverse" && command != "login-status" &&
      command != "archive-url") {
    return usage();
  }
  SellerSpriteCollectOptions options;
  quorix::seller_sprite_legacy::scraping::scraper::ScraperSettings settings;
  std::string run_dir;
  std::string account_name;
  std::string username;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      settings.headless = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    auto number = [&]() -> std::optional<long long> {
      auto parsed = quorix::core::text::parse_int(value);
      if (!parsed) std::cerr << "quorix-collect: " << arg << " needs a whole number\n";
      return parsed;
    };
    if (arg == "--site") {
      options.site = value;
    } else if (arg == "--period") {
      options.period = value;
    } else if (arg == "--keyword") {
      options.keyword = value;
    } else if (arg == "--asin") {
      options.asin = value;
    } else if (arg == "--url") {
      options.url = value;
    } else if (arg == "--trend-tabs") {
      options.trend_tabs = value;
    } else if (arg == "--run-dir") {
      run_dir = value;
    } else if (arg == "--account") {
      account_name = value;
    } else if (arg == "--username") {
      username = value;
    } else if (arg == "--phrase-count" || arg == "--trend-limit" || arg == "--timeout-ms") {
      auto n = number();
      if (!n) return 2;
      if (arg == "--phrase-count") options.frequency_phrase_count = static_cast<double>(*n);
      if (arg == "--trend-limit") options.trend_limit = *n;
      if (arg == "--timeout-ms") settings.timeout_ms = static_cast<int>(*n);
    } else {
      return usage();
    }
  }
  const std::string run_id = new_run_id();
  if (run_dir.empty()) run_dir = "seller_sprite_runs/" + run_id;

  try {
    std::optional<Json> account;
    if (!account_name.empty()) {
      account = quorix::seller_sprite_legacy::services::login_book::SellerSpriteLoginBook().get(
          account_name);
    } else if (!username.empty()) {
      const char* password = std::getenv("QUORIX_SELLER_SPRITE_PASSWORD");
      account = Json{{"username", username}, {"password", password ? password : ""}};
    }
    const SellerSpriteScraper scraper(settings);
    Json result;
    if (command == "collect") {
      result = scraper.collect(options, run_id, run_dir, account);
    } else if (command == "collect-keyword-reverse") {
      result = scraper.collect_keyword_reverse(options, run_id, run_dir, account);
    } else if (command == "login-status") {
      result = scraper.login_status(options, run_id, run_dir);
    } else {
      result = scraper.archive_url(options, run_id, run_dir);
    }
    std::cout << quorix::core::json::dump_for_file(result) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quorix-collect: " << e.what() << "\n";
    return 1;
  }
}
