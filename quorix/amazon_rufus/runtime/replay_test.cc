/*
 * Tests RufusReplayService without a browser: body building from seed texts, URL and header
 * rebuilding, and whole runs. FakePage scripts the results that evaluate gives and records each
 * script and argument. FakeParser reads "thread:<id>" texts, which lets each test trace thread
 * carrying, failures and origin refusals call by call.
 */
#include "quorix/amazon_rufus/runtime/replay.h"

#include <gtest/gtest.h>

#include <map>

#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/browser/blocking_page.h"
#include "quorix/core/errors.h"

namespace quorix::amazon_rufus::runtime::replay {
namespace {

using domain::exceptions::RufusReplayError;

// A single const service with the default parser; every method used is const, so tests can share
// it.
const RufusReplayService service;

// Lists a map's members in stored order, joined by commas, so that tests can check member order
// directly.
std::string keys(const Json& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it)
    out += (out.empty() ? "" : ",") + it.key();
  return out;
}

TEST(RufusReplayPayload, EmptySeedGivesTheFourContextsInOrder) {
  // All five seeds give the same body: "" is read as "{}", and "[]", "null" and "3" parse to
  // non-maps that are replaced by an empty map.
  for (const char* seed : {"", "{}", "[]", "null", "3"}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(service.build_payload(seed, "问题"), Json::parse(R"({
      "queryContext": {"query": "问题", "actionType": "SEARCH", "qis": "NileCLTextInput"},
      "pageContext": {"originPageType": "DETAIL_PAGE"},
      "bottomSheetContext": {"previousTurnsBottomSheetSize": "expanded"},
      "impressionsContext": {"FIRST_TIME_USER_MESSAGE_SEEN_STATUS": "SEEN"}})"));
    EXPECT_EQ(keys(service.build_payload(seed, "q")),
              "queryContext,pageContext,bottomSheetContext,impressionsContext");
  }
}

TEST(RufusReplayPayload, BadSeedBodiesFailWithTheCause) {
  // NaN and the infinities (also a number too large for a double) are no JSON either.
  for (const char* seed : {"{", " ", "{\"a\": }", "{\"a\": NaN}", "[Infinity]",
                           "{\"a\": {\"b\": [1, -Infinity]}}", "{\"a\": 1e400}"}) {
    SCOPED_TRACE(seed);
    try {
      service.build_payload(seed, "q");
      ADD_FAILURE() << "no error";
    } catch (const RufusReplayError& error) {
      EXPECT_EQ(std::string(error.what()), "seed request body 不是合法 JSON");
      // The cause keeps the parser's or writer's exception that was turned into the replay error.
      EXPECT_NE(error.cause(), nullptr);
    }
  }
}

TEST(RufusReplayPayload, SeedMembersKeepTheirPlaces) {
  const std::string seed = R"({"first": 1, "pageContext": null, "dup": 1,
    "queryContext": {"keep": true, "qis": "old", "query": "old"}, "dup": 2,
    "impressionsContext": "x", "last": [1]})";
  Json body = service.build_payload(seed, "new q");
  // The duplicate "dup" keeps its first place with its last value, 2. The null pageContext and the
  // string impressionsContext become maps in place, and the missing bottomSheetContext is appended
  // last.
  EXPECT_EQ(keys(body),
            "first,pageContext,dup,queryContext,impressionsContext,last,bottomSheetContext");
  EXPECT_EQ(body["dup"], 2);
  // The seed's keys keep their places, with new values where set, and actionType is appended.
  EXPECT_EQ(keys(body["queryContext"]), "keep,qis,query,actionType");
  EXPECT_EQ(body["queryContext"]["query"], "new q");
  EXPECT_EQ(body["queryContext"]["qis"], "NileCLTextInput");
  EXPECT_EQ(body["pageContext"], Json::parse(R"({"originPageType": "DETAIL_PAGE"})"));
  EXPECT_EQ(body["impressionsContext"],
            Json::parse(R"({"FIRST_TIME_USER_MESSAGE_SEEN_STATUS": "SEEN"})"));
}

TEST(RufusReplayPayload, AsinMetadata) {
  const std::string seed = R"({"pageContext": {
    "targetPageMetadata": ["text", {"type": "ASIN", "value": "OLD", "more": 1},
                           {"type": "ASIN", "value": "SECOND"}],
    "originPageMetadata": [{"type": "asin", "value": "lower"}]}})";
  Json page = service.build_payload(seed, "q", std::nullopt, " b0abc \t")["pageContext"];
  // "text" is skipped, the first ASIN entry gets the new value with "more" kept, and the second
  // one, "SECOND", is left alone.
  EXPECT_EQ(page["targetPageMetadata"], Json::parse(R"(["text",
    {"type": "ASIN", "value": "B0ABC", "more": 1}, {"type": "ASIN", "value": "SECOND"}])"));
  // The lower-case "asin" does not match, so a new ASIN entry is appended after it.
  EXPECT_EQ(page["originPageMetadata"], Json::parse(R"([{"type": "asin", "value": "lower"},
    {"type": "ASIN", "value": "B0ABC"}])"));
  // Blank ASIN: captured metadata untouched.
  Json blank = service.build_payload(seed, "q", std::nullopt, "   ")["pageContext"];
  EXPECT_EQ(blank["targetPageMetadata"][1]["value"], "OLD");
  // A metadata member that is a map becomes a one-entry list in its place.
  Json odd = service.build_payload(R"({"pageContext": {"targetPageMetadata": {"a": 1}, "z": 0}})",
                                   "q", std::nullopt, "X")["pageContext"];
  // The map under targetPageMetadata becomes a list in place; originPageType and
  // originPageMetadata are appended after "z".
  EXPECT_EQ(keys(odd), "targetPageMetadata,z,originPageType,originPageMetadata");
  EXPECT_EQ(odd["targetPageMetadata"], Json::parse(R"([{"type": "ASIN", "value": "X"}])"));
}

TEST(RufusReplayPayload, ThreadContext) {
  const std::string seed = R"({"historyThreadContext": {"threadId": "old", "threadState": "S",
                                "other": 1}, "z": 1})";
  Json body = service.build_payload(seed, "q", "new-thread");
  // 22 is the length of "historyThreadContext,z", so this checks that the seed's two members come
  // first, with the added contexts after them.
  EXPECT_EQ(keys(body).substr(0, 22), "historyThreadContext,z");
  // threadState "S" is carried over, while "other" is dropped.
  EXPECT_EQ(body["historyThreadContext"],
            Json::parse(R"({"threadId": "new-thread", "threadState": "S"})"));
  for (const char* state : {R"("")", "0", "null", "false", "[]", "{}"}) {
    std::string s = std::string(R"({"historyThreadContext": {"threadState": )") + state + "}}";
    EXPECT_EQ(service.build_payload(s, "q", "t")["historyThreadContext"]["threadState"],
              "THREAD_STATE_UNKNOWN")
        << state;
  }
  // A non-empty map counts as a state and is carried over.
  EXPECT_EQ(service.build_payload(R"({"historyThreadContext": {"threadState": {"k": 1}}})", "q",
                                  "t")["historyThreadContext"]["threadState"],
            Json::parse(R"({"k": 1})"));
  // No or an empty thread id: the seed's context goes out unchanged (or stays absent).
  EXPECT_EQ(service.build_payload(seed, "q", "")["historyThreadContext"]["threadId"], "old");
  // With no context in the seed, a thread id still creates one.
  EXPECT_FALSE(service.build_payload("{}", "q", "t2")["historyThreadContext"].is_null());
  EXPECT_FALSE(service.build_payload("{}", "q").contains("historyThreadContext"));
}

TEST(RufusReplayUrl, RebuildsTheQuery) {
  struct Case {
    std::string url;
    std::optional<std::string> tab;
    std::string expected;
  };
  // The tail is what gets appended when the query has neither programId nor ref.
  const std::string tail = "programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq";
  // Case walk-through. In the first, "a" keeps its last value 2, "b=" and "c" both give empty
  // values, "&&" is skipped, and "x+y" decodes to "x y" and is encoded back as "x+y". An empty tab
  // keeps "tabId=old", and nothing is appended when programId and ref exist. A port stays, and "t
  // 1" becomes "t+1". The fragment goes after the query. The last case checks what decoding and
  // re-encoding do to escapes.
  const std::vector<Case> cases = {
      {"https://www.amazon.com/rufus/cl?a=1&a=2&b=&c&&d=x+y", std::nullopt,
       "https://www.amazon.com/rufus/cl?a=2&b=&c=&d=x+y&" + tail},
      {"https://h/p?ref=mine&tabId=old&programId=P", "",
       "https://h/p?ref=mine&tabId=old&programId=P"},
      {"https://h/p?ref=mine&tabId=old&programId=P", "new",
       "https://h/p?ref=mine&tabId=new&programId=P"},
      {"https://h:8443/p", "t 1", "https://h:8443/p?tabId=t+1&" + tail},
      {"https://h/p#frag", std::nullopt, "https://h/p?" + tail + "#frag"},
      {"https://h/p?x=%2Fa%20b%E4%BD%A0%ZZ%ff~._-", std::nullopt,
       "https://h/p?x=%2Fa+b%E4%BD%A0%25ZZ%EF%BF%BD~._-&" + tail},
  };
  // In that last case, "%2F" survives as "%2F" and "%20" becomes "+". The malformed "%ZZ" is kept
  // literally with its "%" written as "%25", and the lone byte "%ff" comes back as "%EF%BF%BD",
  // the UTF-8 form of U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SeedRequestRecord seed{.request_url = c.url, .tab_id = c.tab};
    EXPECT_EQ(service.build_replay_url(seed), c.expected);
  }
  // An unbalanced "[" in the authority throws from split_url.
  EXPECT_THROW(service.build_replay_url({.request_url = "https://[::1/p"}), ValueError);
}

TEST(RufusReplayUrl, ManyParametersStayLinear) {
  // 200k distinct names, then each repeated: every one keeps its first place, last value.
  std::string query;
  // Round 0 writes k0..k199999 with value 0; round 1 repeats every name with value 1, which makes
  // 400000 pieces in all.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200000; ++i) {
      query += "k" + std::to_string(i) + "=" + std::to_string(round) + "&";
    }
  }
  std::string url = service.build_replay_url({.request_url = "https://h/p?" + query});
  // First-round order with second-round values; programId and ref come after the last name.
  EXPECT_TRUE(url.starts_with("https://h/p?k0=1&k1=1&")) << url.substr(0, 40);
  EXPECT_TRUE(url.ends_with("&k199999=1&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"));
}

TEST(RufusReplayHeaders, OnlyAllowedHeadersLowerCased) {
  Json headers = service._build_replay_headers({{"Content-Type", "text/plain"},
                                                {"Cookie", "s=1"},
                                                {"Anti-CSRFToken-A2Z", "tok"},
                                                {"content-type", "application/json; charset=UTF-8"},
                                                {"X-Amz-Is-Papyrus", "false"},
                                                {"User-Agent", "x"}});
  // Two content-type entries: the later value wins at the first entry's position. Cookie and
  // User-Agent are dropped.
  EXPECT_EQ(headers, Json::parse(R"({"content-type": "application/json; charset=UTF-8",
      "anti-csrftoken-a2z": "tok", "x-amz-is-papyrus": "false"})"));
  EXPECT_EQ(keys(headers), "content-type,anti-csrftoken-a2z,x-amz-is-papyrus");
  Json fallback = service._build_replay_headers({{"anti-csrftoken-a2z", "t"}});
  // Without a captured content type, the default is appended after the token.
  EXPECT_EQ(keys(fallback), "anti-csrftoken-a2z,content-type");
  EXPECT_EQ(fallback["content-type"], "application/json");
}

// A page that answers from a script of responses and records every call.
class FakePage : public browser::blocking_page::BlockingPage {
 public:
  // The page's url() is fixed at construction, so origin checks run against it.
  explicit FakePage(std::string url, std::vector<std::string> responses = {})
      : url_(std::move(url)), responses_(std::move(responses)) {}
  std::string url() const override { return url_; }
  Json evaluate(const std::string& script, const Json& arg) override {
    scripts.push_back(script);
    calls.push_back(arg);
    // at() throws std::out_of_range when evaluate is called more times than there are scripted
    // responses.
    return responses_.at(calls.size() - 1);
  }
  std::vector<std::string> scripts;
  std::vector<Json> calls;

 private:
  std::string url_;
  std::vector<std::string> responses_;
};

// A parser that reads the response text as "thread:<id>" and counts its calls.
class FakeParser : public RufusParserService {
 public:
  // Each call is counted. "thread:" followed by nothing gives no id, and "empty" gives an empty
  // id, which exercises the empty-id branch.
  AnswerData parse(std::string_view raw) const override {
    ++count;
    AnswerData answer;
    answer.raw_text = std::string(raw);
    if (raw.starts_with("thread:") && raw.size() > 7) answer.thread_id = std::string(raw.substr(7));
    if (raw == "empty") answer.thread_id = "";
    return answer;
  }
  // mutable because parse is const.
  mutable int count = 0;
};

TEST(RufusReplayRun, CarriesTheLatestReportedThreadForward) {
  auto parser = std::make_shared<FakeParser>();
  RufusReplayService replay(parser);
  // Responses in turn: A is reported, nothing, an empty id, B, nothing.
  FakePage page("https://www.amazon.com/dp/B0X", {"thread:A", "none", "empty", "thread:B", "x"});
  SeedRequestRecord seed{.request_url = "https://www.amazon.com/rufus/cl?x=1",
                         .request_headers = {{"Cookie", "no"}, {"Anti-CSRFToken-A2Z", "tok"}},
                         .request_body = R"({"historyThreadContext": {"threadId": "seed"}})",
                         .asin = "b0x"};
  auto answers = replay.replay_with_page(page, seed, {"q1", "q2", "q3", "q4", "q5"});
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(parser->count, 5);
  EXPECT_EQ(answers[1].raw_text, "none");
  ASSERT_EQ(page.calls.size(), 5u);
  std::vector<std::string> threads;
  for (const Json& call : page.calls) {
    EXPECT_EQ(keys(call), "url,body,headers");
    EXPECT_EQ(call["url"],
              "https://www.amazon.com/rufus/"
              "cl?x=1&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq");
    // Cookie is dropped, the token's name is lower-cased and the default content type is added.
    EXPECT_EQ(call["headers"],
              Json::parse(R"({"anti-csrftoken-a2z": "tok", "content-type": "application/json"})"));
    // The seed's "b0x" is upper-cased into the page metadata of every body.
    EXPECT_EQ(call["body"]["pageContext"]["targetPageMetadata"][0]["value"], "B0X");
    threads.push_back(call["body"]["historyThreadContext"]["threadId"]);
  }
  // The first body keeps the seed's "seed" id. A persists through "none" and "empty", and B,
  // reported by the fourth answer, appears only in the fifth body.
  EXPECT_EQ(threads, (std::vector<std::string>{"seed", "A", "A", "A", "B"}));
  EXPECT_EQ(page.calls[0]["body"]["queryContext"]["query"], "q1");
  EXPECT_EQ(page.scripts[0], RufusReplayService::REPLAY_SCRIPT());
}

TEST(RufusReplayRun, PageFailureEndsTheRun) {
  class FailingPage : public FakePage {
   public:
    using FakePage::FakePage;
    Json evaluate(const std::string& script, const Json& arg) override {
      // The first call succeeds and the second throws. The error passes through unchanged, and the
      // third question is never tried.
      if (!calls.empty()) throw browser::driver::BrowserError("TypeError: Failed to fetch");
      return FakePage::evaluate(script, arg);
    }
  };
  FailingPage page("https://www.amazon.com/dp/B0X", {"thread:A"});
  SeedRequestRecord seed{.request_url = "https://www.amazon.com/rufus"};
  try {
    service.replay_with_page(page, seed, {"q1", "q2", "q3"});
    FAIL() << "no error";
  } catch (const browser::driver::BrowserError& error) {
    EXPECT_EQ(std::string(error.what()), "TypeError: Failed to fetch");
  }
  EXPECT_EQ(page.calls.size(), 1u);
}

TEST(RufusReplayRun, NoQuestionsNoCalls) {
  auto parser = std::make_shared<FakeParser>();
  RufusReplayService replay(parser);
  FakePage page("https://www.amazon.com/dp/B0X");
  SeedRequestRecord seed{.request_url = "https://www.amazon.com/rufus", .request_body = "{"};
  // With no questions, even the bad body "{" is never parsed: the result is empty, and neither
  // page nor parser is called.
  EXPECT_TRUE(replay.replay_with_page(page, seed, {}).empty());
  EXPECT_TRUE(page.calls.empty());
  EXPECT_EQ(parser->count, 0);
  // A bad seed body fails at the first question, before anything is sent.
  for (const char* body : {"{", R"({"a": NaN})"}) {
    seed.request_body = body;
    // With one question, the bad body fails before evaluate is reached.
    EXPECT_THROW(replay.replay_with_page(page, seed, {"q"}), RufusReplayError) << body;
    EXPECT_TRUE(page.calls.empty());
  }
  // replay gives an empty list whatever the seed and questions.
  EXPECT_TRUE(replay.replay(seed, {"a", "b"}).empty());
  EXPECT_EQ(&RufusReplayService().parser() != nullptr, true);
}

TEST(RufusReplayRun, ForeignOriginsAreRefusedBeforeSending) {
  // Refused seeds differ by host, scheme, port, a longer host, user information, backslashes, a
  // space or tab, a non-http scheme, a relative path, or emptiness.
  const std::vector<std::string> foreign = {
      "https://evil.example/rufus",
      "http://www.amazon.com/rufus",
      "https://www.amazon.com:444/rufus",
      "https://www.amazon.com.evil.example/rufus",
      "https://www.amazon.com@evil.example/rufus",
      "https://evil.example\\@www.amazon.com/rufus",
      "https://www.amazon.com\\@evil.example/rufus",
      "https://www.amazon.com/ru fus",
      "https://www.amazon.com/ru\tfus",
      "javascript:alert(1)",
      "/rufus/relative",
      "",
  };
  for (const auto& url : foreign) {
    SCOPED_TRACE(url);
    FakePage page("https://www.amazon.com/dp/B0X", {"thread:A"});
    SeedRequestRecord seed{.request_url = url};
    EXPECT_THROW(service.replay_with_page(page, seed, {"q"}), RufusReplayError);
    EXPECT_TRUE(page.calls.empty());
    // No question: nothing would be sent, and the run is the empty list as always.
    EXPECT_TRUE(service.replay_with_page(page, seed, {}).empty());
  }
  // Same origin written differently is accepted.
  FakePage page("https://www.amazon.com/dp/B0X", {"thread:A"});
  // An upper-case scheme and host with the written default port 443 give the same origin as the
  // page.
  SeedRequestRecord seed{.request_url = "HTTPS://WWW.Amazon.com:443/rufus"};
  EXPECT_EQ(service.replay_with_page(page, seed, {"q"}).size(), 1u);
  // A page without an origin sends nothing.
  FakePage blank("about:blank", {"thread:A"});
  // "about:blank" has no http(s) origin, so even a seed on the expected host is refused.
  EXPECT_THROW(service.replay_with_page(blank, {.request_url = "https://www.amazon.com/r"}, {"q"}),
               RufusReplayError);
}

}  // namespace
}  // namespace quorix::amazon_rufus::runtime::replay
