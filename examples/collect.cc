// quorix-collect: runs one operation of the SellerSprite browser collector and prints its
// result map.
//
//   quorix-collect COMMAND [--site XX] [--period P] [--keyword K] [--asin A] [--url URL]
//                  [--phrase-count N] [--trend-limit N] [--trend-tabs all|a,b]
//                  [--run-dir DIR] [--account NAME | --username USER] [--headless]
//                  [--timeout-ms N]
//   quorix-collect --help
//
// COMMAND is one of the collector's seven operations (listed by usage() below). The browser
// runs on the persistent profile ~/.config/quorix/seller_sprite/browser_profile; the web origin
// comes from QUORIX_SELLER_SPRITE_WEB_ORIGIN. `login` opens the login page for a sign-in by
// hand and ends when Enter is pressed at the terminal. A logged-out profile running collect or
// collect-keyword-reverse signs in with the stored account --account NAME (the login book) or
// with --username USER and the password in QUORIX_SELLER_SPRITE_PASSWORD; the password is
// never printed. The run folder defaults to ./seller_sprite_runs/<run id>. The result map and
// the error line, which carry page text, addresses and paths, are printed without terminal
// controls (examples/printable.h); the files of the run folder keep them as they are.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "examples/printable.h"
#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/seller_sprite_legacy/services/login_book.h"

namespace {

using quorix::Json;
using quorix::seller_sprite_legacy::scraping::scraper::SellerSpriteCollectOptions;
using quorix::seller_sprite_legacy::scraping::scraper::SellerSpriteScraper;

// What an operation is called with.
struct Call {
  const SellerSpriteScraper& scraper;
  const SellerSpriteCollectOptions& options;
  const std::string& run_id;
  const std::string& run_dir;
  const std::optional<Json>& account;
};

struct Command {
  std::string_view name;
  bool takes_account;
  std::string_view what;
  Json (*run)(const Call&);
};

constexpr Command kCommands[] = {
    {"collect", true, "high-frequency words and keyword mining of one keyword query",
     [](const Call& c) { return c.scraper.collect(c.options, c.run_id, c.run_dir, c.account); }},
    {"collect-frequency", false, "high-frequency words of one keyword query",
     [](const Call& c) { return c.scraper.collect_frequency(c.options, c.run_id, c.run_dir); }},
    {"collect-keyword-mining", false, "keyword mining of one keyword query",
     [](const Call& c) {
       return c.scraper.collect_keyword_mining(c.options, c.run_id, c.run_dir);
     }},
    {"collect-keyword-reverse", true, "keyword reverse lookup of one ASIN",
     [](const Call& c) {
       return c.scraper.collect_keyword_reverse(c.options, c.run_id, c.run_dir, c.account);
     }},
    {"archive-url", false, "archives the page at --url",
     [](const Call& c) { return c.scraper.archive_url(c.options, c.run_id, c.run_dir); }},
    {"login-status", false, "archives the keyword-miner page and reports the login",
     [](const Call& c) { return c.scraper.login_status(c.options, c.run_id, c.run_dir); }},
    {"login", false, "sign-in by hand in the browser, ended by Enter at the terminal",
     [](const Call& c) { return c.scraper.login(); }},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

void print_usage(std::ostream& out) {
  out << "usage: quorix-collect COMMAND [--site XX] [--period P] [--keyword K] [--asin A]\n"
         "         [--url URL] [--phrase-count N] [--trend-limit N] [--trend-tabs all|a,b]\n"
         "         [--run-dir DIR] [--account NAME | --username USER] [--headless]\n"
         "         [--timeout-ms N]\n"
         "       quorix-collect --help\n"
         "commands:\n";
  for (const Command& command : kCommands) {
    out << "  " << command.name << std::string(26 - command.name.size(), ' ') << command.what
        << "\n";
  }
  out << "--account and --username sign a logged-out profile in (collect and\n"
         "collect-keyword-reverse); the password comes from QUORIX_SELLER_SPRITE_PASSWORD.\n";
}

int usage() {
  print_usage(std::cerr);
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
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    print_usage(std::cout);
    return 0;
  }
  const Command* command = find_command(first);
  if (command == nullptr) return usage();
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
    // Only the operations that sign in read an account.
    std::optional<Json> account;
    if (command->takes_account && !account_name.empty()) {
      account = quorix::seller_sprite_legacy::services::login_book::SellerSpriteLoginBook().get(
          account_name);
    } else if (command->takes_account && !username.empty()) {
      const char* password = std::getenv("QUORIX_SELLER_SPRITE_PASSWORD");
      account = Json{{"username", username}, {"password", password ? password : ""}};
    }
    const SellerSpriteScraper scraper(settings);
    const Json result = command->run({scraper, options, run_id, run_dir, account});
    std::cout << quorix::examples::printable(quorix::core::json::dump_for_file(result)) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quorix-collect: " << quorix::examples::printable(e.what()) << "\n";
    return 1;
  }
}
