#include "quorix/skills/marketplace/tally_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/marketplace_stub.h"
#include "quorix/testing/processes.h"

namespace quorix::skills::marketplace::tally_sender {
namespace {

using quorix::testing::EnvGuard;
using quorix::testing::marketplace_stub::MarketplaceStub;

// The module fixes its paths on first use: give the whole test process a private home.
class PrivateHome : public ::testing::Environment {
 public:
  // Runs before any test, so this QUEUE_FILE() call is the module's first use and fixes every path
  // under the temporary home; the assert confirms that. The marketplace URL is set to a local port
  // unless a test overrides it with EnvGuard.
  void SetUp() override {
    home_ = std::make_unique<core::files::TempDir>("tally-test-");
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("QUORIX_MARKETPLACE_URL", "http://127.0.0.1:9", 1);
    ASSERT_EQ(QUEUE_FILE(), home_->path() / ".quorix" / "usage_queue.jsonl");
  }
  // Upload threads are detached, so waiting for them here keeps them from writing into the
  // temporary folder while it is being removed.
  void TearDown() override {
    detail::wait_for_uploads(30);
    home_.reset();
  }

 private:
  std::unique_ptr<core::files::TempDir> home_;
};
// gtest runs the SetUp of each registered global environment before the first test.
[[maybe_unused]] const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::vector<std::string> queue_lines() { return core::text::split_lines(slurp(QUEUE_FILE())); }

// Stands in for the marketplace client inside the process.
class FakeClient : public client::MarketplaceClient {
 public:
  // Every upload makes a new client through the factory, so the test and all FakeClients share
  // this one record; mu guards batches and fail.
  struct Shared {
    std::mutex mu;
    std::vector<Json> batches;
    bool fail = false;
    std::function<void()> during_upload;
  };
  explicit FakeClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // during_upload runs after _pop_all_records has already emptied the queue, so a test can add
  // records in the middle of an upload and see where they land.
  Json batch_usage(const Json& records) override {
    if (shared_->during_upload) shared_->during_upload();
    std::lock_guard g(shared_->mu);
    if (shared_->fail) throw quorix::Error("marketplace down");
    shared_->batches.push_back(records);
    return Json{{"ok", true}};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class TallySenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClient::Shared> fake_ = std::make_shared<FakeClient::Shared>();
  fs::path dir_ = QUEUE_FILE().parent_path();

  // Waiting first keeps a thread from an earlier test away from the folder being removed. Removing
  // the folder clears the queue, the state file and client_id together.
  void SetUp() override {
    ASSERT_TRUE(detail::wait_for_uploads(30));
    core::files::remove_tree(dir_);
    detail::set_client_factory([shared = fake_] { return std::make_unique<FakeClient>(shared); });
  }
  void TearDown() override {
    EXPECT_TRUE(detail::wait_for_uploads(30));
    detail::set_client_factory(nullptr);
  }
  // Sets last_flush_at to now, so fewer than BATCH_SIZE queued lines start no upload for the next
  // 300 s.
  void recent_flush() {
    put(STATE_FILE(),
        "{\"last_flush_at\": " + core::text::float_repr(core::timefmt::unix_now()) + "}");
  }
  std::size_t batch_count() {
    std::lock_guard g(fake_->mu);
    return fake_->batches.size();
  }
};

// With no state file, last_flush_at reads as 0, so elapsed is at least 300 and the first queued
// line uploads at once. The derived id must also be stored and returned again.
TEST_F(TallySenderTest, FirstRecordUploadsAtOnceAndKeepsTheClientId) {
  get_reporter().record("alice@zem-auth");
  ASSERT_TRUE(detail::wait_for_uploads(30));
  ASSERT_EQ(batch_count(), 1u);
  const Json& rec = fake_->batches[0][0];
  std::vector<std::string> keys;
  for (const auto& item : rec.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("identifier", "used_at", "client_id"));
  EXPECT_EQ(rec["identifier"], "alice@zem-auth");
  EXPECT_TRUE(std::regex_match(rec["used_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
  const std::string id = rec["client_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(slurp(dir_ / "client_id"), id);
  EXPECT_EQ(_get_client_id(), id);
  EXPECT_EQ(slurp(QUEUE_FILE()), "");
  const Json state = core::json::parse(slurp(STATE_FILE()));
  EXPECT_EQ(state.size(), 1u);
  EXPECT_TRUE(state["last_flush_at"].is_number_float());
}

// After a recent flush, queue sizes 1 to 9 stay below BATCH_SIZE, so nothing is sent; the tenth
// record brings the count to 10, and all ten go in one batch.
TEST_F(TallySenderTest, NineRecordsWaitTheTenthUploadsAll) {
  recent_flush();
  for (int i = 0; i < 9; ++i) get_reporter().record("u@s" + std::to_string(i), "c");
  ASSERT_TRUE(detail::wait_for_uploads(30));
  EXPECT_EQ(batch_count(), 0u);
  EXPECT_EQ(_queue_size(), 9);
  get_reporter().record("u@s9", "c");
  ASSERT_TRUE(detail::wait_for_uploads(30));
  ASSERT_EQ(batch_count(), 1u);
  EXPECT_EQ(fake_->batches[0].size(), 10u);
  EXPECT_EQ(fake_->batches[0][9]["identifier"], "u@s9");
}

// 24 queued lines plus 1 new record makes 25, which is at least 10. The whole file is taken in
// file order and sent in a single call, not split into batches of 10.
TEST_F(TallySenderTest, TwentyFiveQueuedRecordsGoInOneCall) {
  std::string text;
  for (int i = 0; i < 24; ++i) {
    text += _queue_line(Json{{"identifier", "q" + std::to_string(i)}}) + "\n";
  }
  put(QUEUE_FILE(), text);
  get_reporter().record("last@x", "c");
  ASSERT_TRUE(detail::wait_for_uploads(30));
  ASSERT_EQ(batch_count(), 1u);
  EXPECT_EQ(fake_->batches[0].size(), 25u);
  EXPECT_EQ(fake_->batches[0][0]["identifier"], "q0");
}

// The upload fails after the queue was taken. new1 and new2 are appended during the upload, and
// the write-back appends old1 and old2 after them. The state file stays unchanged because
// _save_state runs only after a successful upload.
TEST_F(TallySenderTest, FailedUploadWritesRecordsBackAfterNewerOnes) {
  put(QUEUE_FILE(), _queue_line(Json{{"identifier", "old1"}}) + "\n" +
                        _queue_line(Json{{"identifier", "old2"}}) + "\n");
  recent_flush();  // the records made during the upload start no upload of their own
  const std::string state_before = slurp(STATE_FILE());
  fake_->fail = true;
  fake_->during_upload = [] {
    get_reporter().record("new1", "c");
    get_reporter().record("new2", "c");
  };
  _do_flush();
  fake_->during_upload = nullptr;
  const auto lines = queue_lines();
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> order;
  for (const auto& l : lines) order.push_back(core::json::parse(l)["identifier"]);
  EXPECT_THAT(order, ::testing::ElementsAre("new1", "new2", "old1", "old2"));
  EXPECT_EQ(slurp(STATE_FILE()), state_before);
}

// The identifier holds U+2028, U+0085, U+2029, a quote and a backslash. _queue_line escapes the
// first three, and the JSON dump escapes the last two, so the file keeps exactly one LF and the
// text parses back unchanged.
TEST_F(TallySenderTest, QueueLinesStayOneLineAndKeepNonAscii) {
  recent_flush();
  get_reporter().record(
      "用户@技能\xe2\x80\xa8"
      "x\xc2\x85y\xe2\x80\xa9\"\\",
      "");
  const std::string text = slurp(QUEUE_FILE());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(core::text::split_lines(text).size(), 1u);
  EXPECT_NE(
      text.find("\"identifier\": \"用户@技能\\u2028x\\u0085y\\u2029\\\"\\\\\", \"used_at\": "),
      std::string::npos);
  EXPECT_EQ(core::json::parse(text)["identifier"],
            "用户@技能\xe2\x80\xa8"
            "x\xc2\x85y\xe2\x80\xa9\"\\");
  // An empty client id means the stored one.
  EXPECT_EQ(core::json::parse(text)["client_id"], _get_client_id());
}

// " \n " is valid UTF-8, so it is trimmed to "" and returned, and the file is left as it was.
// "\xff\xfe" fails the UTF-8 check, so a new id is derived and written over it.
TEST_F(TallySenderTest, ClientIdFileEdges) {
  put(dir_ / "client_id", " \n ");
  EXPECT_EQ(_get_client_id(), "");
  EXPECT_EQ(slurp(dir_ / "client_id"), " \n ");
  put(dir_ / "client_id", "\xff\xfe");
  const std::string fresh = _get_client_id();
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(slurp(dir_ / "client_id"), fresh);
}

TEST_F(TallySenderTest, QueueAndStateEdges) {
  put(QUEUE_FILE(), " \n\t\r\n\n");
  EXPECT_EQ(_queue_size(), 0);
  EXPECT_FALSE(_should_flush());
  // Splitting at LF and at CR gives three non-blank lines, so the count is 3. Only two of them
  // parse, so "not json" is dropped when the queue is taken.
  put(QUEUE_FILE(), "not json\n{\"identifier\": \"ok\"}\r[1]\n");
  EXPECT_EQ(_queue_size(), 3);
  EXPECT_EQ(_pop_all_records(), Json::parse(R"([{"identifier": "ok"}, [1]])"));
  EXPECT_EQ(slurp(QUEUE_FILE()), "");
  // Only bad lines: nothing uploaded, no state written, the queue left empty.
  put(QUEUE_FILE(), "nope\n");
  _do_flush();
  EXPECT_EQ(batch_count(), 0u);
  EXPECT_FALSE(fs::exists(STATE_FILE()));
  EXPECT_EQ(slurp(QUEUE_FILE()), "");
  // A line that is not UTF-8 is left out of the count and dropped when the queue is taken;
  // the lines around it still go.
  put(QUEUE_FILE(), "\xff\n");
  EXPECT_EQ(_queue_size(), 0);
  EXPECT_EQ(_pop_all_records(), Json::array());
  EXPECT_EQ(slurp(QUEUE_FILE()), "");
  // The JSON text starts with 16 ASCII bytes ({"identifier": "), so cutting at 18 leaves only the
  // first two of the three UTF-8 bytes of 技.
  const std::string cut = _queue_line(Json{{"identifier", "技能"}}).substr(0, 18);
  ASSERT_FALSE(core::text::is_valid_utf8(cut));
  // The cut line is left out, and the CR LF after b leaves a blank line, so the count is 2.
  put(QUEUE_FILE(), "{\"identifier\": \"a\"}\n" + cut + "\n{\"identifier\": \"b\"}\r\n");
  EXPECT_EQ(_queue_size(), 2);
  EXPECT_EQ(_pop_all_records(), Json::parse(R"([{"identifier": "a"}, {"identifier": "b"}])"));
  EXPECT_EQ(slurp(QUEUE_FILE()), "");
  // State that is not an object, or without a number, counts as never flushed.
  put(QUEUE_FILE(), "{}\n");
  // Each of these files yields last = 0, so with one queued line elapsed is far past 300 and a
  // flush is due.
  for (const char* text : {"[1]", "nope", "{\"last_flush_at\": \"x\"}"}) {
    put(STATE_FILE(), text);
    EXPECT_TRUE(_should_flush()) << text;
  }
  put(STATE_FILE(), "[1]");
  EXPECT_EQ(_load_state(), Json({{"last_flush_at", 0}}));
  // last = 1e300 makes elapsed negative, which is below 300, so one queued line waits.
  put(STATE_FILE(), "{\"last_flush_at\": 1e300}");  // clock set back
  EXPECT_FALSE(_should_flush());
}

TEST_F(TallySenderTest, RealClientAgainstTheStandIn) {
  detail::set_client_factory(nullptr);
  MarketplaceStub market;
  EnvGuard url("QUORIX_MARKETPLACE_URL", market.base_url());
  get_reporter().record("bob@zem-auth", "cid");
  ASSERT_TRUE(detail::wait_for_uploads(30));
  ASSERT_EQ(market.usage_batches().size(), 1u);
  EXPECT_EQ(market.usage_batches()[0][0]["identifier"], "bob@zem-auth");
  market.set_usage_status(503);
  fs::remove(STATE_FILE());
  get_reporter().record("carol@zem-auth", "cid");
  ASSERT_TRUE(detail::wait_for_uploads(30));
  EXPECT_EQ(market.usage_batches().size(), 1u);
  ASSERT_EQ(queue_lines().size(), 1u);
  EXPECT_EQ(core::json::parse(queue_lines()[0])["identifier"], "carol@zem-auth");
  EXPECT_FALSE(fs::exists(STATE_FILE()));
}

// Starts the helper program in a child process with the test's environment.
pid_t spawn_child(const std::vector<std::string>& args) {
  const pid_t pid = quorix::testing::spawn_program(TALLY_CHILD, args);
  EXPECT_GT(pid, 0);
  return pid;
}

using quorix::testing::wait_exit;

// The two children record 60 uses each and the main process records 20, 140 in all. The main
// process takes the queue after each record while the children append and upload. The uploaded
// batches plus any lines left in the queue must hold each identifier exactly once.
TEST_F(TallySenderTest, ProcessesSharingTheQueueLoseNothing) {
  MarketplaceStub market;
  EnvGuard url("QUORIX_MARKETPLACE_URL", market.base_url());
  const pid_t a = spawn_child({"60", "a"});
  const pid_t b = spawn_child({"60", "b"});
  detail::set_client_factory(nullptr);
  for (int i = 0; i < 20; ++i) {
    get_reporter().record("main-" + std::to_string(i) + "@skill", "c");
    _do_flush();
  }
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  ASSERT_TRUE(detail::wait_for_uploads(30));
  std::multiset<std::string> seen;
  for (const auto& batch : market.usage_batches()) {
    for (const auto& r : batch) seen.insert(r["identifier"].get<std::string>());
  }
  for (const auto& line : queue_lines()) {
    if (!core::text::trim(line).empty()) {
      seen.insert(core::json::parse(line)["identifier"].get<std::string>());
    }
  }
  EXPECT_EQ(seen.size(), 140u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 140u);
}

// Because of the recent flush, the child's two records start no upload of their own, so only the
// exit upload sends them, together in one batch.
TEST_F(TallySenderTest, ExitUploadRunsInTheEndingProcess) {
  MarketplaceStub market;
  EnvGuard url("QUORIX_MARKETPLACE_URL", market.base_url());
  recent_flush();
  EXPECT_EQ(wait_exit(spawn_child({"2", "exit"})), 0);
  ASSERT_EQ(market.usage_batches().size(), 1u);
  EXPECT_EQ(market.usage_batches()[0].size(), 2u);
  EXPECT_EQ(slurp(QUEUE_FILE()), "");
}

// With a count of 0 the child never records, so its exit upload is the module's first use and
// sends the line left in the queue. The second child finds the queue empty, so the request count
// stays at 1.
TEST_F(TallySenderTest, ExitUploadSendsWhatEarlierProcessesLeft) {
  MarketplaceStub market;
  EnvGuard url("QUORIX_MARKETPLACE_URL", market.base_url());
  put(QUEUE_FILE(), _queue_line(Json{{"identifier", "left@behind"}}) + "\n");
  EXPECT_EQ(wait_exit(spawn_child({"0", "none"})), 0);
  ASSERT_EQ(market.usage_batches().size(), 1u);
  EXPECT_EQ(market.usage_batches()[0][0]["identifier"], "left@behind");
  // Nothing queued: the exit makes no request.
  EXPECT_EQ(wait_exit(spawn_child({"0", "none"})), 0);
  EXPECT_EQ(market.requests().size(), 1u);
}

TEST_F(TallySenderTest, ExitUploadToAStalledMarketplaceEndsAndKeepsTheRecords) {
  quorix::testing::HttpStubServer stalled([](const quorix::testing::HttpRequest&) {
    quorix::testing::HttpResponse r;
    r.delay = std::chrono::minutes(5);
    return r;
  });
  EnvGuard url("QUORIX_MARKETPLACE_URL", stalled.base_url());
  recent_flush();
  EXPECT_EQ(wait_exit(spawn_child({"1", "stalled"})), 0);
  EXPECT_EQ(queue_lines().size(), 1u);
  // An upload thread still stuck in its request when the process ends: the exit neither
  // waits for it without bound nor crashes under it.
  fs::remove(STATE_FILE());
  fs::remove(QUEUE_FILE());
  // The child's record starts a background upload that blocks in the request; exit waits at most
  // kExitWaitSeconds for it before its own upload.
  EXPECT_EQ(wait_exit(spawn_child({"1", "stuck", "0", "nowait"})), 0);
}

}  // namespace
}  // namespace quorix::skills::marketplace::tally_sender
