/*
 * Runs the job runner end to end against SellerSpriteStub over HTTP, with HOME and the output
 * folder pointed into a temporary folder. Each test checks the requests the stub received, the
 * files left in each job folder and the returned result. A fixture builds settings aimed at the
 * stub, and run_sync drives each run to completion. Failure cases are matched on the exact error
 * and the exact set of files left behind; cancellation is driven on a hand-made io_context. The
 * helper tests cover payload stripping, row extraction, format names and the member-by-member JSON
 * writer.
 */
#include "quorix/seller_sprite/services/job_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>

#include "quorix/core/async.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite/api/client.h"
#include "quorix/seller_sprite/api/scenarios.h"
#include "quorix/seller_sprite/domain/exceptions.h"
#include "quorix/seller_sprite/export/xlsx.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/seller_sprite_stub.h"

namespace quorix::seller_sprite::services::job_runner {
namespace {

namespace fs = std::filesystem;
using core::async::run_sync;
using core::files::TempDir;
using domain::exceptions::SellerSpriteApiError;
using domain::exceptions::SellerSpriteConfigError;
using quorix::testing::EnvGuard;
using quorix::testing::HttpRequest;
using quorix::testing::SellerSpriteStub;
using quorix::testing::StubFailure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Failure descriptions for stub.fail: an HTTP status, an error body in an otherwise normal answer,
// or a dropped connection. The other StubFailure fields keep their defaults.
StubFailure http_status(int status) {
  StubFailure f;
  f.status = status;
  return f;
}

StubFailure error_body() {
  StubFailure f;
  f.error_body = true;
  return f;
}

StubFailure dropped() {
  StubFailure f;
  f.drop_connection = true;
  return f;
}

Json read_json(const fs::path& path) { return core::json::parse(core::files::read_file(path)); }

// Names only, sorted, so comparisons do not depend on directory order; a folder that does not
// exist makes directory_iterator throw.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sheet names of a workbook, as openpyxl reads them.
std::vector<std::string> sheet_names(const fs::path& workbook) {
  // QUORIX_SOURCE_DIR locates the checker script when it is set; otherwise the script is found
  // relative to this source file's path.
  const char* source = std::getenv("QUORIX_SOURCE_DIR");
  const fs::path script =
      source ? fs::path(source) / "quorix/seller_sprite/export/testdata/check_xlsx.py"
             : fs::path(__FILE__).parent_path().parent_path() / "export/testdata/check_xlsx.py";
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() + "' 2>&1";
  // The script's output, stderr included, is read whole and must be JSON with a "sheets" list of
  // objects carrying "name"; a non-zero exit shows that output in the failure.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  std::vector<std::string> names;
  const Json book = Json::parse(out);
  for (const Json& s : book["sheets"]) names.push_back(s["name"]);
  return names;
}

class JobRunnerTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: home exists before HOME points at it and before
  // jobs is built from it. The EnvGuard restores HOME when the fixture ends.
  TempDir home;
  EnvGuard home_env{"HOME", home.path().string()};
  SellerSpriteStub stub;
  fs::path jobs = home.path() / "jobs";

  // Settings aimed at the stub with its known credentials. The lower-case site "us" lets tests see
  // the upper-casing, and page_size 40 is checked in the sent body.
  config::SellerSpriteSettings settings() const {
    config::SellerSpriteSettings s;
    s.api_base_url = stub.base_url();
    s.username = std::string(SellerSpriteStub::USERNAME);
    s.password = std::string(SellerSpriteStub::PASSWORD);
    s.default_site = "us";
    s.default_period = "nearly";
    s.page_size = 40;
    s.output_dir = jobs;
    return s;
  }

  // Builds a fresh runner for each call; tests that need one runner across several runs use
  // run_with.
  SellerSpriteScenarioResult run(const SellerSpriteScenarioRequest& request) {
    return run_with(SellerSpriteJobRunner(settings()), request);
  }

  static SellerSpriteScenarioResult run_with(const SellerSpriteJobRunner& runner,
                                             const SellerSpriteScenarioRequest& request) {
    // run_sync blocks until the coroutine finishes and lets its exception out, so run failures
    // reach the tests' own catch blocks.
    return run_sync([&] { return runner.run(request); });
  }

  // The parameters each scenario is run with here: keyword-reverse gets an asin, the others a
  // keyword.
  static Json params_for(std::string_view scenario) {
    if (scenario == "keyword-miner") return {{"keyword", "desk lamp"}};
    if (scenario == "keyword-reverse") return {{"asin", "B0STUB0001"}};
    return {{"keyword", "lamp"}};
  }

  // Every recorded request except sign-in, in the order the stub saw them.
  std::vector<HttpRequest> posts() const {
    std::vector<HttpRequest> out;
    for (HttpRequest& r : stub.requests()) {
      if (r.path != api::client::LOGIN_PATH) out.push_back(std::move(r));
    }
    return out;
  }
};

// The whole road for every scenario and both formats, over real HTTP.
TEST_F(JobRunnerTest, EveryScenarioInBothFormats) {
  // Each pass uses its own job id, so all eight job folders sit side by side under jobs.
  for (const char* scenario_id :
       {"competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"}) {
    for (const char* format : {"json", "xlsx"}) {
      SCOPED_TRACE(std::string(scenario_id) + " " + format);
      // stub.reset() clears the recorded requests, so posts() sees only this job's traffic.
      stub.reset();
      const std::string job_id = std::string("job-") + scenario_id + "-" + format;
      const SellerSpriteScenarioResult result = run({.scenario = scenario_id,
                                                     .job_id = job_id,
                                                     .params = params_for(scenario_id),
                                                     .export_format = format});
      // Canonical, to match the runner's canonicalised root_dir.
      const fs::path root = fs::canonical(jobs) / job_id;
      const std::string export_name = job_id + "." + format;
      EXPECT_THAT(files_in(root),
                  UnorderedElementsAreArray({std::string("params.json"), std::string("raw.json"),
                                             std::string("result.json"), export_name}));
      // sample_rows is what the stub answers for the scenario, so the result data must equal it
      // exactly.
      const Json rows = SellerSpriteStub::sample_rows(scenario_id);
      EXPECT_EQ(result.job_id, job_id);
      EXPECT_EQ(result.site, "US");
      EXPECT_EQ(result.period, "nearly");
      EXPECT_EQ(result.row_count, static_cast<std::int64_t>(rows.size()));
      EXPECT_EQ(result.data, rows);
      EXPECT_EQ(result.root_dir, root.string());
      EXPECT_EQ(result.export_result.path, (root / export_name).string());
      EXPECT_EQ(result.export_result.filename, export_name);
      EXPECT_EQ(read_json(root / "result.json"), result.to_dict());

      // What went over the wire.
      const Json params_doc = read_json(root / "params.json");
      const Json& payload = params_doc["payload"];
      EXPECT_EQ(params_doc["request"]["scenario"], scenario_id);
      const auto& scenario = api::scenarios::get_scenario(scenario_id);
      const bool keyword = std::string_view(scenario_id).starts_with("keyword");
      const std::vector<HttpRequest> sent = posts();
      // Keyword scenarios make the high-frequency post as well; the others make only the main one.
      ASSERT_EQ(sent.size(), keyword ? 2u : 1u);
      for (const HttpRequest& r : sent) {
        EXPECT_EQ(r.header("Referer"), scenario.build_referer(payload));
      }
      // The expected bodies are rebuilt by hand from the recorded payload. keyword-reverse drops
      // the runner's keys from both bodies, and paging too from the high-frequency one, which ends
      // with groupNum 1 because params_for gives none.
      Json main_body = payload;
      Json hf_body = payload;
      if (std::string_view(scenario_id) == "keyword-reverse") {
        for (const char* key : {"market", "includeHighFrequency", "groupNum", "page"}) {
          main_body.erase(key);
          hf_body.erase(key);
        }
        hf_body.erase("limit");
        hf_body.erase("skip");
        hf_body["groupNum"] = 1;
        // For keyword-reverse the main target carries market as a query, while the body no longer
        // has it.
        EXPECT_EQ(sent[0].target, std::string(SellerSpriteStub::KEYWORD_REVERSE_PATH) +
                                      "?market=" + payload["market"].get<std::string>());
      } else {
        EXPECT_EQ(sent[0].target, scenario.endpoint);
      }
      // Bodies are compared byte for byte through the client's own encoding, so key order matters.
      EXPECT_EQ(sent[0].body, api::client::encode_body(main_body));
      if (keyword) {
        EXPECT_EQ(sent[1].path, *scenario.high_frequency_endpoint);
        EXPECT_EQ(sent[1].body, api::client::encode_body(hf_body));
      }

      const Json raw = read_json(root / "raw.json");
      // The first key of raw.json must be job_id, which checks that member order is kept.
      EXPECT_EQ(raw.items().begin().key(), "job_id");
      EXPECT_EQ(raw["payload"], payload);
      EXPECT_EQ(raw["response"]["data"]["items"], rows);
      EXPECT_EQ(raw["login"]["signed_in"], true);
      EXPECT_EQ(raw["warnings"], Json::array());
      const Json hf_rows = keyword ? SellerSpriteStub::sample_high_frequency_rows() : Json::array();
      if (keyword) {
        EXPECT_EQ(raw["high_frequency_response"]["data"], hf_rows);
      } else {
        EXPECT_EQ(raw["high_frequency_response"], nullptr);
      }
      // Neither raw.json nor result.json may contain the password, the session token or the stub's
      // cookie value, even though the login summary is stored.
      for (const std::string& text : {core::files::read_file(root / "raw.json"),
                                      core::files::read_file(root / "result.json")}) {
        EXPECT_THAT(text, Not(HasSubstr(std::string(SellerSpriteStub::PASSWORD))));
        EXPECT_THAT(text, Not(HasSubstr(std::string(SellerSpriteStub::TOKEN))));
        EXPECT_THAT(text, Not(HasSubstr("s3cr3t-cookie")));
      }

      // The JSON export's keys must come in exactly the order _export_rows_to_json lists them.
      if (std::string_view(format) == "json") {
        const Json exported = read_json(root / export_name);
        std::vector<std::string> keys;
        for (const auto& item : exported.items()) keys.push_back(item.key());
        EXPECT_THAT(keys, ElementsAre("job_id", "scenario", "site", "period", "row_count", "rows",
                                      "high_frequency_rows", "warnings"));
        EXPECT_EQ(exported["site"], "US");
        EXPECT_EQ(exported["rows"], rows);
        EXPECT_EQ(exported["high_frequency_rows"], hf_rows);
        EXPECT_EQ(result.export_result.format, "json");
        EXPECT_EQ(result.export_result.mime_type, "application/json");
      } else {
        // The first sheet's title is computed by the exporter's own helper; keyword scenarios add
        // a second sheet for high-frequency rows.
        const std::vector<std::string> names = sheet_names(root / export_name);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], export_::xlsx::_main_sheet_title(scenario_id, "US", "nearly",
                                                             params_for(scenario_id), rows));
        EXPECT_EQ(names.size(), keyword ? 2u : 1u);
        EXPECT_EQ(result.export_result.format, "xlsx");
      }
    }
  }
}

TEST_F(JobRunnerTest, JsonFilesAreIndentedWithTextAsIs) {
  // Upper-case "JSON" must still be accepted, and the Chinese keyword must appear as raw UTF-8,
  // not escaped.
  const auto result = run({.scenario = "keyword-miner",
                           .job_id = "zh",
                           .params = {{"keyword", "台灯"}},
                           .export_format = "JSON"});
  const std::string text = core::files::read_file(result.params_path);
  EXPECT_THAT(text, HasSubstr("\"keyword\": \"台灯\""));
  // Two-space indentation from the start, and the file ends at the closing brace with no final
  // newline.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"request\": {\n    \"scenario\""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(core::files::read_file(result.raw_path), HasSubstr("\n  \"warnings\": []\n}"));
  EXPECT_EQ(result.export_result.filename, "zh.json");
}

TEST_F(JobRunnerTest, KeywordReverseGroupNumberAndNoHighFrequency) {
  // groupNum arrives as the text "3" and must be sent as the integer 3, as the last key of the
  // high-frequency body, with no limit and no market.
  run({.scenario = "keyword-reverse",
       .job_id = "g",
       .site = "de",
       .params = {{"asin", "B0X"}, {"groupNum", "3"}, {"market", "DE"}}});
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // The main target carries the market given in params as its query.
  EXPECT_EQ(sent[0].target, "/v3/api/relation/reversing?market=DE");
  const Json hf = Json::parse(sent[1].body);
  EXPECT_EQ(hf["groupNum"], 3);
  EXPECT_EQ((--hf.end()).key(), "groupNum");
  EXPECT_FALSE(hf.contains("limit"));
  EXPECT_FALSE(hf.contains("market"));

  // A body that asks for no high-frequency words makes exactly one post.
  stub.reset();
  // includeHighFrequency "false" must lead to exactly one post. raw.json then has a null
  // high-frequency answer, and the export has an empty high-frequency row list.
  const auto result = run({.scenario = "keyword-miner",
                           .job_id = "one",
                           .params = {{"keyword", "k"}, {"includeHighFrequency", "false"}}});
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(read_json(result.raw_path)["high_frequency_response"], nullptr);
  EXPECT_EQ(read_json(result.export_result.path)["high_frequency_rows"], Json::array());
}

TEST_F(JobRunnerTest, HighFrequencyApiFailureBecomesAWarning) {
  // A 503 on the high-frequency path only; the main request still succeeds.
  stub.fail(std::string(SellerSpriteStub::KEYWORD_MINER_HF_PATH), http_status(503));
  const auto result =
      run({.scenario = "keyword-miner", .job_id = "w", .params = {{"keyword", "k"}}});
  ASSERT_EQ(result.warnings.size(), 1u);
  const Json& warning = result.warnings[0];
  std::vector<std::string> keys;
  for (const auto& item : warning.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("stage", "message", "error"));
  EXPECT_EQ(warning["stage"], "high_frequency");
  EXPECT_EQ(warning["message"], "高频词接口请求失败，主表继续导出");
  EXPECT_EQ(warning["error"]["status"], 503);
  // 2 is the size of the stub's keyword-miner sample, so the main rows were not affected by the
  // failed second request.
  EXPECT_EQ(result.row_count, 2);
  const Json raw = read_json(result.raw_path);
  // The same warning list must appear in raw.json, the JSON export and result.json.
  EXPECT_EQ(raw["warnings"], result.warnings);
  EXPECT_EQ(raw["high_frequency_response"], nullptr);
  EXPECT_EQ(read_json(result.export_result.path)["warnings"], result.warnings);
  EXPECT_EQ(read_json(result.result_path)["warnings"], result.warnings);
}

TEST_F(JobRunnerTest, FailuresLeaveTheStatedFilesAndRaise) {
  // Each case names the files left in jobs/f, following the table in the header: a body failure
  // leaves the folder empty, account and network failures leave params.json only, and format and
  // export failures leave params.json and raw.json.
  const std::vector<std::string> none;
  const std::vector<std::string> params_only = {"params.json"};
  const std::vector<std::string> params_raw = {"params.json", "raw.json"};
  struct Case {
    std::string name;
    std::function<void()> prepare;
    SellerSpriteScenarioRequest request;
    std::optional<config::SellerSpriteSettings> settings;
    std::string message;  // exact, or a part for API errors
    bool api_error;
    std::vector<std::string> files;
  };
  // Settings variants that fail at the account look-up (no username) and at the sign-in (wrong
  // password).
  config::SellerSpriteSettings no_user = settings();
  no_user.username.clear();
  config::SellerSpriteSettings wrong_password = settings();
  wrong_password.password = "nope";
  const std::string miner(SellerSpriteStub::KEYWORD_MINER_PATH);
  const Json kw = {{"keyword", "k"}};
  // In the last case the XLSX writer is pointed at a library name that does not load, so the
  // export fails; the format "xls" also checks that it is read as xlsx.
  const std::vector<Case> cases = {
      {"missing params",
       {},
       {.scenario = "keyword-miner", .job_id = "f"},
       {},
       "场景 keyword-miner 缺少参数：keyword",
       false,
       none},
      {"no account",
       {},
       {.scenario = "keyword-miner", .job_id = "f", .params = kw},
       no_user,
       "缺少 QUORIX_SELLER_SPRITE_USERNAME",
       false,
       params_only},
      {"sign-in refused",
       {},
       {.scenario = "keyword-miner", .job_id = "f", .params = kw},
       wrong_password,
       "登录失败",
       true,
       params_only},
      {"main http error",
       [&] { stub.fail(miner, http_status(500)); },
       {.scenario = "keyword-miner", .job_id = "f", .params = kw},
       {},
       "HTTP 500",
       true,
       params_only},
      {"main error body",
       [&] { stub.fail(miner, error_body()); },
       {.scenario = "keyword-miner", .job_id = "f", .params = kw},
       {},
       "接口返回错误",
       true,
       params_only},
      {"main broken",
       [&] { stub.fail(miner, dropped()); },
       {.scenario = "keyword-miner", .job_id = "f", .params = kw},
       {},
       "失败",
       true,
       params_only},
      {"format csv",
       {},
       {.scenario = "keyword-miner", .job_id = "f", .params = kw, .export_format = "csv"},
       {},
       "不支持的导出格式：csv",
       false,
       params_raw},
      {"format CSV",
       {},
       {.scenario = "keyword-miner", .job_id = "f", .params = kw, .export_format = "CSV"},
       {},
       "不支持的导出格式：CSV",
       false,
       params_raw},
      {"no xlsx writer",
       [] { export_::xlsx::detail::set_writer_library_names({"libquorix-absent.so"}); },
       {.scenario = "keyword-miner", .job_id = "f", .params = kw, .export_format = "xls"},
       {},
       "缺少 libxlsxwriter 依赖，无法导出 XLSX",
       false,
       params_raw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub.reset();
    // The jobs folder is removed before each case, so files from an earlier case cannot be
    // counted.
    core::files::remove_tree(jobs);
    if (c.prepare) c.prepare();
    const SellerSpriteJobRunner runner(c.settings ? *c.settings : settings());
    try {
      run_with(runner, c.request);
      ADD_FAILURE() << "no error";
    } catch (const SellerSpriteApiError& e) {
      EXPECT_TRUE(c.api_error);
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    } catch (const SellerSpriteConfigError& e) {
      EXPECT_FALSE(c.api_error);
      // Config errors are matched exactly, API errors only by a part of their message.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The writer library override is cleared after every case, so it does not carry over into
    // later cases.
    export_::xlsx::detail::set_writer_library_names({});
    EXPECT_EQ(files_in(jobs / "f"), c.files);
  }
}

// A job that fails after the main answer arrived keeps that answer in raw.json.
TEST_F(JobRunnerTest, FailureAfterTheMainAnswerKeepsItInRawJson) {
  // The high-frequency answer is held back 5 seconds, leaving time to cancel while that request is
  // in flight.
  StubFailure slow;
  slow.delay = std::chrono::seconds(5);
  stub.fail(std::string(SellerSpriteStub::KEYWORD_MINER_HF_PATH), slow);
  const SellerSpriteJobRunner runner(settings());
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  // The completion handler is bound to the cancellation slot, so emitting on `cancel` reaches the
  // runner's coroutine.
  boost::asio::co_spawn(
      io, runner.run({.scenario = "keyword-miner", .job_id = "cut", .params = {{"keyword", "k"}}}),
      boost::asio::bind_cancellation_slot(cancel.slot(),
                                          [&](std::exception_ptr e, SellerSpriteScenarioResult) {
                                            outcome = e;
                                            finished = true;
                                          }));
  // Cancel once the high-frequency request is on its way.
  boost::asio::steady_timer poll(io);
  // Polls every 10 ms until the stub has seen the high-frequency request, then emits a total
  // cancellation once; `finished` stops the loop if the job ended first.
  std::function<void(boost::system::error_code)> check = [&](boost::system::error_code) {
    if (finished) return;
    if (!stub.requests_to(SellerSpriteStub::KEYWORD_MINER_HF_PATH).empty()) {
      cancel.emit(boost::asio::cancellation_type::all);
      return;
    }
    poll.expires_after(std::chrono::milliseconds(10));
    poll.async_wait(check);
  };
  check({});
  io.run();
  ASSERT_TRUE(outcome);
  // The cancellation comes out as a system_error. The main answer, already received, must still be
  // in raw.json, with no high-frequency answer and no result.json.
  EXPECT_THROW(std::rethrow_exception(outcome), boost::system::system_error);
  const fs::path root = fs::canonical(jobs) / "cut";
  EXPECT_THAT(files_in(root), ElementsAre("params.json", "raw.json"));
  const Json raw = read_json(root / "raw.json");
  EXPECT_EQ(raw["response"]["data"]["items"], SellerSpriteStub::sample_rows("keyword-miner"));
  EXPECT_EQ(raw["high_frequency_response"], nullptr);
}

TEST_F(JobRunnerTest, RefusedBeforeAnythingIsCreated) {
  EXPECT_THROW(
      {
        try {
          // An unknown scenario is refused with its exact message.
          run({.scenario = "nope", .job_id = "x"});
        } catch (const SellerSpriteConfigError& e) {
          EXPECT_STREQ(e.what(), "未知卖家精灵场景：nope");
          throw;
        }
      },
      SellerSpriteConfigError);
  // Ids that are not one plain name are refused both by run and by job_status.
  for (const char* bad : {"a/b", "..", ".", "a\\b", "/abs"}) {
    EXPECT_THROW(run({.scenario = "keyword-miner", .job_id = bad, .params = {{"keyword", "k"}}}),
                 SellerSpriteConfigError)
        << bad;
    EXPECT_THROW(SellerSpriteJobRunner(settings()).job_status(bad), SellerSpriteConfigError);
  }
  // Nothing was created and nothing sent, because every refusal comes before the folder is made
  // and before sign-in.
  EXPECT_FALSE(fs::exists(jobs));
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(JobRunnerTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWrittenOrSent) {
  struct Case {
    SellerSpriteScenarioRequest request;
    std::string named;
  };
  // Each case puts one invalid byte sequence in a different place. The message must name the
  // top-level parameter or field, even when the bad bytes are nested deep or sit in the key
  // itself.
  const std::string bad = "lamp\xff";
  const std::vector<Case> cases = {
      {{.scenario = "keyword-miner", .params = {{"keyword", bad}}}, "keyword"},
      {{.scenario = "keyword-miner",
        .params = {{"keyword", "k"}, {"filters", {{"a", Json::array({"ok", "\xc3"})}}}}},
       "filters"},
      {{.scenario = "keyword-miner",
        .params = {{"keyword", "k"},
                   {"\xfe"
                    "key",
                    1}}},
       "key"},
      {{.scenario = "keyword-miner", .site = "u\xe4", .params = {{"keyword", "k"}}}, "site"},
      {{.scenario = "keyword-miner", .period = bad, .params = {{"keyword", "k"}}}, "period"},
      {{.scenario = "keyword-miner", .job_id = bad, .params = {{"keyword", "k"}}}, "job_id"},
  };
  for (const Case& c : cases) {
    try {
      run(c.request);
      ADD_FAILURE() << c.named << ": no error";
    } catch (const SellerSpriteConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "参数不是有效的 UTF-8：" + c.named);
    }
  }
  EXPECT_FALSE(fs::exists(jobs));
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(JobRunnerTest, ReusedJobIdKeepsOnlyTheLatestOutcome) {
  // One runner for all the runs, so job_status reads the same settings.
  const SellerSpriteJobRunner runner(settings());
  const Json kw = {{"keyword", "k"}};
  run_with(runner, {.scenario = "keyword-miner", .job_id = "same", .params = kw});
  const auto second = run_with(
      runner,
      {.scenario = "keyword-miner", .job_id = "same", .params = kw, .export_format = "xlsx"});
  // The second run replaces the shared files but leaves the first run's same.json beside the new
  // same.xlsx.
  EXPECT_THAT(files_in(jobs / "same"),
              ElementsAre("params.json", "raw.json", "result.json", "same.json", "same.xlsx"));
  EXPECT_EQ(runner.job_status("same"), second.to_dict());

  // A rerun that fails is not reported as the earlier success.
  stub.fail(std::string(SellerSpriteStub::KEYWORD_MINER_PATH), http_status(500));
  // Once the main request fails, the rerun has already removed the earlier result.json, so
  // job_status reports the job as missing.
  EXPECT_THROW(run_with(runner, {.scenario = "keyword-miner", .job_id = "same", .params = kw}),
               SellerSpriteApiError);
  EXPECT_FALSE(fs::exists(jobs / "same" / "result.json"));
  try {
    runner.job_status("same");
    ADD_FAILURE() << "no error";
  } catch (const SellerSpriteConfigError& e) {
    EXPECT_STREQ(e.what(), "任务不存在：same");
  }
}

TEST_F(JobRunnerTest, JobIdsFoldersAndSettledValues) {
  const SellerSpriteJobRunner runner(settings());
  // An empty site and a zero page size must fall back to the settings, and a missing job id makes
  // the runner generate one.
  const auto generated = run_with(
      runner,
      {.scenario = "keyword-miner", .site = "", .page_size = 0, .params = {{"keyword", "k"}}});
  // Generated ids are made of the scenario, a local date-time stamp and six lower-case hex digits.
  EXPECT_TRUE(std::regex_match(
      generated.job_id, std::regex(R"(seller-sprite-keyword-miner-\d{8}-\d{6}-[0-9a-f]{6})")))
      << generated.job_id;
  EXPECT_EQ(generated.export_result.filename, generated.job_id + ".json");
  EXPECT_EQ(read_json(generated.raw_path)["job_id"], generated.job_id);
  EXPECT_EQ(generated.site, "US");  // the settings' "us", upper-cased
  EXPECT_EQ(Json::parse(posts().front().body)["pageSize"], 40);
  EXPECT_EQ(runner.job_status(generated.job_id)["job_id"], generated.job_id);

  stub.reset();
  const auto sized = run_with(runner, {.scenario = "keyword-miner",
                                       .job_id = "sized",
                                       .period = "2026-03",
                                       .page_size = 10,
                                       .params = {{"keyword", "k"}}});
  EXPECT_EQ(Json::parse(posts().front().body)["pageSize"], 10);
  EXPECT_EQ(sized.period, "2026-03");

  // "~" is the user's home folder; a relative folder is taken under the current one.
  const auto tilde = run_with(runner, {.scenario = "keyword-miner",
                                       .job_id = "t",
                                       .output_dir = "~/mine",
                                       .params = {{"keyword", "k"}}});
  EXPECT_EQ(tilde.root_dir, (fs::canonical(home.path()) / "mine" / "t").string());
  // The tilde job lives outside settings.output_dir, so job_status cannot find it.
  EXPECT_THROW(runner.job_status("t"), SellerSpriteConfigError);
  {
    // Without HOME the account's home folder from the user database stands in.
    unsetenv("HOME");
    // HOME is unset only for this path computation and is set again before any assertion could end
    // the test early.
    const fs::path unset_home =
        runner._build_root_dir({.scenario = "keyword-miner", .output_dir = "~/mine"}, "t");
    setenv("HOME", home.path().c_str(), 1);
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(unset_home, fs::weakly_canonical(fs::path(account->pw_dir) / "mine") / "t");
  }

  TempDir cwd;
  const fs::path before = fs::current_path();
  // The current folder is switched to a temporary one so that "rel/../out" resolves there, and it
  // is restored right after the run.
  fs::current_path(cwd.path());
  const auto relative = run_with(runner, {.scenario = "keyword-miner",
                                          .job_id = "r",
                                          .output_dir = "rel/../out",
                                          .params = {{"keyword", "k"}}});
  fs::current_path(before);
  // rel/.. folds away, leaving <cwd>/out/r, and every returned path is absolute.
  EXPECT_EQ(relative.root_dir, (fs::canonical(cwd.path()) / "out" / "r").string());
  EXPECT_TRUE(fs::path(relative.result_path).is_absolute());
  EXPECT_TRUE(fs::exists(relative.export_result.path));
}

TEST(JobRunnerHelpersTest, PayloadVariantsAndExtraction) {
  // One body with every key the keyword-reverse variants handle, groupNum 2.9 among them.
  const Json body = Json::parse(
      R"({"asin": "B0", "market": "JP", "limit": 5, "skip": 0, "page": 1,
          "includeHighFrequency": true, "groupNum": 2.9, "month": ""})");
  EXPECT_EQ(_main_payload("keyword-reverse", body),
            Json::parse(R"({"asin": "B0", "limit": 5, "skip": 0, "month": ""})"));
  // The high-frequency body also loses limit and skip, and ends with groupNum truncated to 2.
  EXPECT_EQ(_high_frequency_payload("keyword-reverse", body),
            Json::parse(R"({"asin": "B0", "month": "", "groupNum": 2})"));
  // Other scenarios get the payload back unchanged.
  EXPECT_EQ(_main_payload("keyword-miner", body), body);
  EXPECT_EQ(_high_frequency_payload("keyword-miner", body), body);
  // null, 0 and "" all count as empty and give groupNum 1.
  for (const Json& empty : {Json(nullptr), Json(0), Json("")}) {
    Json b = body;
    b["groupNum"] = empty;
    EXPECT_EQ(_high_frequency_payload("keyword-reverse", b)["groupNum"], 1);
  }
  Json text_group = body;
  text_group["groupNum"] = " 7 ";
  EXPECT_EQ(_high_frequency_payload("keyword-reverse", text_group)["groupNum"], 7);
  // Fractional text, non-numeric text, NaN and a float beyond the 64-bit range are refused with
  // ValueError; -2.7 below is truncated toward zero.
  for (const Json& not_whole : {Json("1.5"), Json("abc"), Json(std::nan("")), Json(1e300)}) {
    text_group["groupNum"] = not_whole;
    EXPECT_THROW(_high_frequency_payload("keyword-reverse", text_group), quorix::ValueError)
        << not_whole;
  }
  text_group["groupNum"] = -2.7;
  EXPECT_EQ(_high_frequency_payload("keyword-reverse", text_group)["groupNum"], -2);

  // Items that are not maps are dropped; a data map without items, or an answer without data,
  // gives no rows; an answer that is not a map throws.
  EXPECT_EQ(_extract_items(Json::parse(R"({"data": {"items": [{"a": 1}, 5, {"b": 2}]}})")),
            Json::parse(R"([{"a": 1}, {"b": 2}])"));
  EXPECT_EQ(_extract_items(Json::parse(R"({"data": [{"a": 1}, "x"]})")),
            Json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(_extract_items(Json::parse(R"({"data": {"rows": []}})")), Json::array());
  EXPECT_EQ(_extract_items(Json::object()), Json::array());
  EXPECT_THROW(_extract_items(Json::array()), quorix::TypeError);
  // High-frequency rows are read only from a data list, so a data map and a null answer both yield
  // nothing.
  EXPECT_EQ(_extract_high_frequency_rows(Json::parse(R"({"data": {"items": [{"a": 1}]}})")),
            Json::array());
  EXPECT_EQ(_extract_high_frequency_rows(Json::parse(R"({"data": [{"a": 1}, 2]})")),
            Json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(_extract_high_frequency_rows(nullptr), Json::array());

  // The forms that read an answer in place leave it as it was.
  const Json answer = Json::parse(R"({"data": {"items": [{"a": 1}, 5]}})");
  EXPECT_EQ(_extract_items(answer), Json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(answer["data"]["items"].size(), 2u);
  const Json hf_answer = Json::parse(R"({"data": [{"w": 1}]})");
  EXPECT_EQ(_extract_high_frequency_rows(hf_answer), hf_answer["data"]);

  // Format names are matched without regard to case, and the empty name means json.
  for (const char* f : {"XLS", "Xlsx", "xlsx"}) EXPECT_EQ(_normalize_export_format(f), "xlsx");
  for (const char* f : {"", "JSON", "json"}) EXPECT_EQ(_normalize_export_format(f), "json");
}

// Files are written member by member from the values; the text is the one of the whole object.
TEST(JobRunnerHelpersTest, MembersEncodeAsTheWholeObject) {
  // Values chosen for the encoder's edge cases: nested empties, a newline inside text, a non-ASCII
  // key, a float and deep nesting. Encoding member by member must give the same bytes as dumping
  // the whole object.
  const Json values[] = {Json::parse(R"({"a": [1, {"b": [], "c": {}}, "x\ny"], "台灯": null})"),
                         Json::array(),
                         Json::object(),
                         Json("line\nbreak"),
                         Json(2.5),
                         Json::parse("[[[]]]")};
  Json whole = Json::object();
  whole["first"] = values[0];
  whole["empty list"] = values[1];
  whole["empty map"] = values[2];
  whole["text"] = values[3];
  whole["number"] = values[4];
  whole["nested"] = values[5];
  EXPECT_EQ(domain::models::encode_members({{"first", &values[0]},
                                            {"empty list", &values[1]},
                                            {"empty map", &values[2]},
                                            {"text", &values[3]},
                                            {"number", &values[4]},
                                            {"nested", &values[5]}}),
            core::json::dump_for_file(whole));
  EXPECT_EQ(domain::models::encode_members({}), core::json::dump_for_file(Json::object()));

  // to_file_text must equal dumping to_dict, including non-ASCII text, nested empties and a path
  // with a space.
  SellerSpriteScenarioResult result;
  result.job_id = "台灯-1";
  result.row_count = 2;
  result.data = Json::parse(R"([{"a": [1, {}], "b": "x\ny"}, {}])");
  result.warnings = Json::parse(R"([{"stage": "high_frequency", "error": {"status": null}}])");
  result.export_result.path = "/tmp/a b.json";
  EXPECT_EQ(result.to_file_text(), core::json::dump_for_file(result.to_dict()));
}

// A value that cannot be written, met after many pieces of text, leaves the earlier file.
TEST(JobRunnerHelpersTest, UnwritableValueLeavesTheEarlierFile) {
  TempDir dir;
  const auto path = dir.path() / "raw.json";
  _write_json(path, Json{{"earlier", true}});
  Json value = Json::array();
  // 20000 rows make the writer pass through many pieces before it reaches the binary value, which
  // the JSON writer cannot encode.
  for (int i = 0; i < 20000; ++i) value.push_back({{"row", i}, {"text", "台灯"}});
  value.push_back(Json::binary({1, 2}));
  EXPECT_THROW(_write_json(path, value), quorix::TypeError);
  // The earlier contents stay, and the folder holds just that one file, so no temporary sibling is
  // left behind.
  EXPECT_EQ(core::files::read_file(path), core::json::dump_for_file(Json{{"earlier", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorix::seller_sprite::services::job_runner
