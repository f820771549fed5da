/*
 * Tests the response tap at three levels. The section shape rule and the URL tests run on plain
 * values. save_all and get_payload run on records written straight into responses. A full run
 * loads a page from a local HTTP server in a shared browser, and that page's script fetches
 * several endpoints. The browser is created once in main and registered as a gtest global
 * environment; browser_env gives the browser test access to it. EnvGuard sets or clears the
 * service-domain variable for one test, which is how SERVICE_DOMAIN is pointed at the local
 * server.
 */
#include "quorix/seller_sprite_legacy/scraping/response_tap.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorix/browser/test_support.h"
#include "quorix/core/files.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/http_stub.h"

namespace quorix::seller_sprite_legacy::scraping::response_tap {
namespace {

namespace fs = std::filesystem;
using browser::driver::Response;
using browser::driver::Task;
using browser::test_support::run;
using browser::test_support::SharedBrowser;
using quorix::testing::EnvGuard;
using quorix::testing::HttpRequest;
using quorix::testing::HttpResponse;
using quorix::testing::HttpStubServer;

// Set in main before RUN_ALL_TESTS. AddGlobalTestEnvironment gives gtest ownership, so this
// pointer is never deleted here.
SharedBrowser* browser_env = nullptr;

TEST(ResponseTapShape, SectionShapes) {
  struct Case {
    const char* section;
    const char* payload;
    bool recorded;
  };
  // Key presence is what counts, not values: a null asin, a null statDto and a numeric monthlyDto
  // all pass. A top-level array or scalar payload fails before "data" is looked at.
  const Case cases[] = {
      {"frequency", R"({"data":[{"frequency":1,"keyword":"a"}]})", true},
      {"frequency", R"({"data":[3,{"keyword":"a","frequency":null}]})", true},
      {"frequency", R"({"data":[]})", false},
      {"frequency", R"({"data":[{"keyword":"a"}]})", false},
      {"frequency", R"({"data":{"items":[]}})", false},
      {"reverse_frequency", R"({"data":[{"frequency":2,"keyword":"b"}]})", true},
      {"keyword_mining", R"({"data":{"items":[]}})", true},
      {"keyword_mining", R"({"data":{"items":null}})", false},
      {"keyword_mining", R"({"data":{}})", false},
      {"keyword_mining", R"({"items":[]})", false},
      {"keyword_reverse", R"({"data":{"items":[],"asin":null}})", true},
      {"keyword_reverse", R"({"data":{"items":[]}})", false},
      {"reverse_monthly", R"({"data":{"monthlyDto":0,"variations":0}})", true},
      {"reverse_monthly", R"({"data":{"monthlyDto":{}}})", false},
      {"reverse_stats", R"({"data":{"statDto":null,"asin":"B0"}})", true},
      {"reverse_stats", R"({"data":{"asin":"B0"}})", false},
      {"other", R"({"data":{"items":[]}})", false},
      {"keyword_mining", R"([{"data":{"items":[]}}])", false},
      {"keyword_mining", "null", false},
      {"keyword_mining", "3", false},
  };
  // _matches_section_payload reads no member state, so one tap serves every case.
  SellerSpriteResponseTap tap;
  for (const auto& c : cases) {
    EXPECT_EQ(tap._matches_section_payload(c.section, Json::parse(c.payload)), c.recorded)
        << c.section << " " << c.payload;
  }
}

TEST(ResponseTapUrl, HostThenKeyword) {
  // nullopt unsets the variable so the default domain applies; the guard puts the previous value
  // back when the test ends.
  EnvGuard domain("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", std::nullopt);
  EXPECT_EQ(SERVICE_DOMAIN(), "sellersprite.com");
  struct Case {
    const char* url;
    const char* keyword;
    bool passes;
  };
  // Userinfo and an explicit port stay inside the tested network location and still pass. The
  // domain appearing only in a path or query fails. A capitalised keyword fails because only the
  // host is lower-cased. An empty keyword accepts any URL from the host.
  const Case cases[] = {
      {"https://www.sellersprite.com/v2/keyword-miner/list", "keyword", true},
      {"https://WWW.SELLERSPRITE.COM/v2/keyword", "keyword", true},
      {"https://www.sellersprite.com:8443/v2/keyword", "keyword", true},
      {"https://user@api.sellersprite.com/v2/keyword", "keyword", true},
      {"https://sellersprite.com.evil.test/keyword", "keyword", true},  // substring, not suffix
      {"https://other.test/www.sellersprite.com/keyword", "keyword", false},
      {"https://other.test/x?h=sellersprite.com&keyword", "keyword", false},
      {"https://www.sellersprite.com/v2/Keyword", "keyword", false},
      {"https://www.sellersprite.com/anything", "", true},
      {"not a url sellersprite.com keyword", "keyword", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::passes_url_tests(c.url, c.keyword), c.passes) << c.url;
  }
}

TEST(ResponseTapSave, WritesOneFilePerSectionInFirstRecordOrder) {
  core::files::TempDir dir;
  SellerSpriteResponseTap tap;
  EXPECT_EQ(tap.get_payload("frequency"), nullptr);
  // An empty tap still creates the folder.
  EXPECT_EQ(tap.save_all(dir.path() / "empty" / "deep"), Json::object());
  EXPECT_TRUE(fs::is_directory(dir.path() / "empty" / "deep"));

  // Builds records shaped as capture_json_response builds them, skipping its URL and shape tests.
  auto record = [](const char* url, int status, const char* payload) {
    Json r = Json::object();
    r["url"] = url;
    r["status"] = status;
    r["payload"] = Json::parse(payload);
    return r;
  };
  // keyword_mining is written, then frequency, then keyword_mining again. The second write
  // replaces the content (u3) but keeps the first position, so the index lists keyword_mining
  // before frequency.
  tap.responses["keyword_mining"] = record("u1", 200, R"({"data":{"items":["词"]}})");
  tap.responses["frequency"] = record("u2", 500, R"({"data":[{"frequency":1.5,"keyword":"k"}]})");
  tap.responses["keyword_mining"] = record("u3", 200, R"({"data":{"items":[]},"z":{}})");
  fs::path target = dir.path() / "collect";
  Json index = tap.save_all(target);
  // Compared as dumped text, so key order is part of the expectation.
  EXPECT_EQ(index.dump(),
            Json({{"keyword_mining_response", (target / "keyword_mining.json").string()},
                  {"frequency_response", (target / "frequency.json").string()}})
                .dump());
  // The saved file is indented by two spaces and has no final line break, and an empty array stays
  // "[]".
  EXPECT_EQ(core::files::read_file(target / "keyword_mining.json"),
            "{\n  \"url\": \"u3\",\n  \"status\": 200,\n  \"payload\": {\n    \"data\": {\n      "
            "\"items\": []\n    },\n    \"z\": {}\n  }\n}");
  EXPECT_EQ(Json::parse(core::files::read_file(target / "frequency.json"))["status"], 500);
  // A later save replaces the files of the first one.
  tap.responses["frequency"]["status"] = 200;
  // A second save returns the same paths and rewrites the file with the changed status.
  EXPECT_EQ(tap.save_all(target), index);
  EXPECT_EQ(Json::parse(core::files::read_file(target / "frequency.json"))["status"], 200);
  ASSERT_NE(tap.get_payload("frequency"), nullptr);
  // get_payload points into responses itself, so it equals the address of the stored payload.
  EXPECT_EQ(tap.get_payload("frequency"), &tap.responses["frequency"]["payload"]);
  // A relative folder gives relative paths.
  fs::path cwd = fs::current_path();
  // The working directory is changed and then restored around the call; a relative target gives a
  // relative path in the index.
  fs::current_path(dir.path());
  EXPECT_EQ(tap.save_all("rel")["frequency_response"],
            (fs::path("rel") / "frequency.json").string());
  fs::current_path(cwd);
}

// A stand-in SellerSprite origin on 127.0.0.1: its keyword page fetches the answers a real
// page would, plus an auxiliary endpoint and bodies the tap must drop.
HttpResponse stand_in(const HttpRequest& req) {
  // Routes the local server's requests. The page at /v3/keyword-miner fetches five endpoints, then
  // sets a done flag. The list answer has the keyword_mining shape. keyword-options contains
  // "keyword" in its URL but has array data, so it is dropped. keyword-broken is not JSON. The
  // high-frequency endpoint only redirects.
  HttpResponse r;
  if (req.path == "/v3/keyword-miner") {
    r.content_type = "text/html; charset=utf-8";
    r.body = R"HTML(<!doctype html><html><body><p>关键词挖掘</p><script>
      Promise.all([
        fetch('/v2/keyword-miner/list?keyword=phone').then(r => r.text()),
        fetch('/v2/keyword-miner/frequency').then(r => r.text()),
        fetch('/v2/keyword-miner/keyword-options').then(r => r.text()),
        fetch('/v2/keyword-miner/keyword-broken').then(r => r.text()),
        fetch('/v2/relation/high-frequency-words-new').then(r => r.text()),
      ]).then(() => { document.body.dataset.done = '1'; });
    </script></body></html>)HTML";
  } else if (req.path == "/v2/keyword-miner/list") {
    r.body = R"({"code":"OK","data":{"items":[{"keyword":"phone case","searches":100}]}})";
  } else if (req.path == "/v2/keyword-miner/frequency") {
    // Status 500 with the frequency shape: the tap never looks at the status, so this answer is
    // still recorded.
    r.status = 500;
    r.body = R"({"data":[{"keyword":"case","frequency":9}]})";
  } else if (req.path == "/v2/keyword-miner/keyword-options") {
    r.body = R"({"data":[{"label":"美国"}]})";
  } else if (req.path == "/v2/keyword-miner/keyword-broken") {
    r.body = "{not json";
  } else if (req.path == "/v2/relation/high-frequency-words-new") {
    // A redirect has no body of its own; the answer it leads to (whose URL lacks the
    // keyword) must not be taken for it.
    r.status = 302;
    r.headers.push_back({"Location", "/v2/moved"});
    r.body = "";
  } else if (req.path == "/v2/moved") {
    r.body = R"({"data":[{"keyword":"moved","frequency":1}]})";
  } else {
    // Any other path gets 404 with "{}", which lacks "data" and so matches no section.
    r.status = 404;
    r.body = "{}";
  }
  return r;
}

TEST(ResponseTapBrowser, PageAnswersAreRecordedBySectionAndSaved) {
  EnvGuard domain("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", "127.0.0.1");
  HttpStubServer server(stand_in);
  core::files::TempDir dir;
  auto& io = browser_env->io;
  auto page = *browser_env->page;
  // The tap is held by shared_ptr inside the listener, so it lives as long as any callback that
  // still runs.
  auto tap = std::make_shared<SellerSpriteResponseTap>();
  // Each response is offered to three sections in turn; each call runs its own URL and shape
  // tests.
  auto id = page.on("response", [tap](Response response) -> Task<void> {
    co_await tap->capture_json_response(response, "frequency", "frequency");
    co_await tap->capture_json_response(response, "keyword_mining", "keyword");
    co_await tap->capture_json_response(response, "reverse_frequency", "high-frequency-words-new");
  });
  // networkidle plus a 300 ms pause give the five fetches and their listener calls time to finish
  // before the listener is removed.
  run(io, page.goto_(server.base_url() + "/v3/keyword-miner",
                     {.wait_until = "networkidle", .timeout = 15000}));
  run(io, page.wait_for_timeout(300));
  page.remove_listener("response", id);

  ASSERT_NE(tap->get_payload("keyword_mining"), nullptr);
  EXPECT_EQ((*tap->get_payload("keyword_mining"))["data"]["items"][0]["keyword"], "phone case");
  ASSERT_TRUE(tap->responses.contains("frequency"));
  EXPECT_EQ(tap->responses["frequency"]["status"], 500);
  EXPECT_EQ(tap->responses["frequency"]["url"], server.base_url() + "/v2/keyword-miner/frequency");
  // reverse_frequency stays empty: the 302 has an empty body, which is not JSON, and /v2/moved
  // lacks the keyword.
  EXPECT_FALSE(tap->responses.contains("reverse_frequency"));
  // Exactly two records: keyword-options has the wrong shape and keyword-broken is not JSON.
  EXPECT_EQ(tap->responses.size(), 2u);

  Json index = tap->save_all(dir.path() / "collect");
  ASSERT_EQ(index.size(), 2u);
  for (const auto& [key, path] : index.items()) {
    Json saved = core::json::read_file(path.get<std::string>());
    // Every saved record starts with "url", the first key capture_json_response inserts.
    EXPECT_EQ(saved.begin().key(), "url");
  }
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::response_tap

// A custom main registers the shared browser once for the whole binary, after gtest has parsed its
// flags.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using quorix::seller_sprite_legacy::scraping::response_tap::browser_env;
  browser_env = new quorix::browser::test_support::SharedBrowser();
  ::testing::AddGlobalTestEnvironment(browser_env);
  return RUN_ALL_TESTS();
}
