/*
 * Turns one captured request (the seed) into one request per question and sends each through the
 * page's evaluate with REPLAY_SCRIPT. replay_with_page builds the allowed headers and the rebuilt
 * URL once, and checks with origin_of that the URL and the page share an origin. It then builds a
 * fresh body for each question with build_payload, runs the script and hands the text to the
 * parser, passing any thread id the parser reports into the next body. split_url, QueryMap and
 * form_encode rebuild the query in its original order, while context_object and
 * _upsert_asin_metadata edit the body in place. No member of the service changes during a run.
 */
#include "quorix/amazon_rufus/runtime/replay.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/browser/blocking_page.h"
#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::amazon_rufus::runtime::replay {
namespace text = core::text;
using domain::exceptions::RufusReplayError;

namespace {

struct SplitUrl {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::string query;
  std::string fragment;
};

// A scheme is a letter followed by letters, digits, "+", "-" or "."; an empty text is none, so
// ":x" keeps its colon as part of the path.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Generic URI syntax: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
SplitUrl split_url(std::string_view url) {
  SplitUrl out;
  // The colon ends a scheme only when it comes before any "/", "?" or "#": in "p/a:b" it lies
  // after the slash, so the whole text stays a path. With no "/?#" at all, find_first_of gives
  // npos, which is larger than any colon position.
  std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon < url.find_first_of("/?#") &&
      is_scheme(url.substr(0, colon))) {
    out.scheme = text::to_lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    // When the authority runs to the end, find_first_of gives npos; min clamps it to the size so
    // that substr and remove_prefix take the whole rest.
    std::size_t end = std::min(url.find_first_of("/?#"), url.size());
    out.has_authority = true;
    out.authority = std::string(url.substr(0, end));
    url.remove_prefix(end);
    bool open = out.authority.find('[') != std::string::npos;
    bool close = out.authority.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
  }
  // The fragment is cut off before the query is looked for, so a "?" after "#" stays in the
  // fragment.
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (std::size_t question = url.find('?'); question != std::string_view::npos) {
    out.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  out.path = std::string(url);
  return out;
}

using text::form_decode;

// Leaves letters, digits and "_.-~" as they are, writes a space as "+", and writes every other
// byte (each byte of a multi-byte character too) as "%" and two upper-case hex digits. For
// example, ":" becomes "%3A".
std::string form_encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c >> 4 and c & 15 both lie in 0..15, so the index always stays within the 16 digits of
      // kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// An ordered map of texts with an index, so that a query of many parameters is rebuilt in
// linear time.
class QueryMap {
 public:
  // Sets `key`: in its place when present, else last.
  void put(const std::string& key, std::string value) {
    // try_emplace stores the would-be position entries_.size() only for a new key. A duplicate
    // leaves the index alone, so the key keeps its first position and only its value changes:
    // "a=1&a=2" gives one entry a=2 at position 0.
    auto [it, added] = index_.try_emplace(key, entries_.size());
    if (added) {
      entries_.emplace_back(key, std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }
  bool has(const std::string& key) const { return index_.contains(key); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  // entries_ holds the order; index_ maps each key to its position in entries_, so each key
  // appears once in both.
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A member of `body` made a map in its place (or added last) when it holds none.
Json& context_object(Json& body, const char* key) {
  // body must be a map here; build_payload makes sure of that before its first call.
  auto it = body.find(key);
  if (it == body.end()) {
    body[key] = Json::object();
  } else if (!it->is_object()) {
    *it = Json::object();
  }
  // Looking the key up again instead of returning *it also covers the branch that inserted the
  // member. A non-map member replaced through *it keeps its place among the body's members.
  return body[key];
}

// Copies one part out of a libcurl URL handle and frees libcurl's copy. A part that is missing or
// fails to read gives an empty text, which the callers treat as absent.
std::string curl_part(CURLU* handle, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

namespace detail {
std::optional<std::string> origin_of(const std::string& url) {
  // Browsers read "\\" as "/" and drop tabs and line breaks where other parsers do not;
  // an address with such characters, or with user information, is never taken as an origin.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  // The handle is released by curl_url_cleanup below on the normal path, whether or not the URL
  // was accepted.
  CURLU* handle = curl_url();
  if (handle == nullptr) throw std::bad_alloc();
  std::optional<std::string> origin;
  // If libcurl does not accept the address, origin stays nullopt.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    std::string scheme = text::to_lower(curl_part(handle, CURLUPART_SCHEME, 0));
    std::string host = text::to_lower(curl_part(handle, CURLUPART_HOST, 0));
    std::string port = curl_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    bool has_user = !curl_part(handle, CURLUPART_USER, 0).empty() ||
                    !curl_part(handle, CURLUPART_PASSWORD, 0).empty();
    // Only http and https with a host, a port and no user part give an origin;
    // "javascript:alert(1)" fails on its scheme.
    if ((scheme == "http" || scheme == "https") && !host.empty() && !port.empty() && !has_user) {
      origin = scheme + "://" + host + ":" + port;
    }
  }
  curl_url_cleanup(handle);
  return origin;
}
}  // namespace detail

const std::string& RufusReplayService::REPLAY_SCRIPT() {
  // The origin test repeats, with the browser's own URL parser, the check made before the
  // run, so that no reading of an odd address can send the request elsewhere. The answer is
  // read piece by piece and dropped once it passes MAX_ANSWER_BYTES, so that an oversized
  // one never leaves the page; the object in its place tells replay_with_page.
  static const std::string script = R"JS(async ({url, body, headers}) => {
  if (new URL(url, location.href).origin !== location.origin) {
    throw new Error("replay refused: the request does not go to this page's origin");
  }
  const response = await fetch(url, {method: "POST", headers: headers, body: JSON.stringify(body)});
  if (!response.body) return "";
  const limit = )JS" + std::to_string(MAX_ANSWER_BYTES) +
                                    R"JS(;
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const parts = [];
  let size = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel();
      return {answerTooLarge: limit};
    }
    parts.push(decoder.decode(value, {stream: true}));
  }
  parts.push(decoder.decode());
  return parts.join("");
})JS";
  // A function-local static is initialised once, even with concurrent first callers, so every call
  // returns the same object. MAX_ANSWER_BYTES goes into the script as the decimal literal
  // 16777216.
  return script;
}

// parser_ is never null after construction, so parser() and replay_with_page dereference it
// without a check.
RufusReplayService::RufusReplayService(std::shared_ptr<const RufusParserService> parser)
    : parser_(parser ? std::move(parser) : std::make_shared<const RufusParserService>()) {}

Json RufusReplayService::build_payload(std::string_view seed_body, const std::string& question,
                                       const std::optional<std::string>& thread_id,
                                       const std::optional<std::string>& asin) const {
  Json body;
  try {
    // An empty seed is read as "{}". Any other text that is not JSON throws ValueError, which is
    // turned into RufusReplayError below with the original exception kept as its cause.
    body = core::json::parse(seed_body.empty() ? std::string_view("{}") : seed_body);
    // The reader takes NaN and Infinity, which are no JSON: the page would refuse them only
    // after the run had begun. The strict writer finds them anywhere in the body.
    core::json::dump(body, {.allow_nan = false});
  } catch (const ValueError&) {  // JsonDecodeError, or the writer's refusal
    throw RufusReplayError("seed request body 不是合法 JSON", std::current_exception());
  }
  // A seed that parses to a non-map, such as "[]", "null" or "3", is dropped for an empty map,
  // since the contexts below can only be set on a map.
  if (!body.is_object()) body = Json::object();

  // context_object replaces a non-map member in place (such as "pageContext": null) and appends a
  // missing one. The seed's member order is kept, and new contexts follow in the order query,
  // page, bottom sheet, impressions.
  Json& query_context = context_object(body, "queryContext");
  // Existing keys keep their place and only their value changes; new ones are appended. A seed
  // queryContext of {keep, qis, query} therefore becomes {keep, qis, query, actionType}.
  query_context["query"] = question;
  query_context["actionType"] = "SEARCH";
  query_context["qis"] = "NileCLTextInput";

  Json& page_context = context_object(body, "pageContext");
  page_context["originPageType"] = "DETAIL_PAGE";
  // " b0abc \t" becomes "B0ABC". A missing or blank ASIN leaves the captured page metadata
  // untouched.
  const std::string normalized_asin = text::to_upper(text::trim(asin.value_or("")));
  if (!normalized_asin.empty()) {
    _upsert_asin_metadata(page_context, "targetPageMetadata", normalized_asin);
    _upsert_asin_metadata(page_context, "originPageMetadata", normalized_asin);
  }

  context_object(body, "bottomSheetContext")["previousTurnsBottomSheetSize"] = "expanded";
  context_object(body, "impressionsContext")["FIRST_TIME_USER_MESSAGE_SEEN_STATUS"] = "SEEN";

  // An empty thread id counts as none: the seed's historyThreadContext then goes out unchanged, or
  // stays absent.
  if (thread_id && !thread_id->empty()) {
    Json state = "THREAD_STATE_UNKNOWN";
    auto history = body.find("historyThreadContext");
    if (history != body.end() && history->is_object()) {
      auto old_state = history->find("threadState");
      // The seed's threadState is carried over unless core::values::is_empty counts it as empty.
      // The tests expect "", 0, null, false, [] and {} to fall back to THREAD_STATE_UNKNOWN.
      if (old_state != history->end() && !core::values::is_empty(*old_state)) state = *old_state;
    }
    // The new context holds only threadId and threadState, so any other member of the seed's
    // context is dropped. Assigning it to the existing key keeps that key's position in the body.
    Json context = Json::object();
    context["threadId"] = *thread_id;
    context["threadState"] = std::move(state);
    body["historyThreadContext"] = std::move(context);
  }
  return body;
}

void RufusReplayService::_upsert_asin_metadata(Json& page_context, const std::string& key,
                                               const std::string& asin) {
  // build_payload always passes a map made by context_object, so this throw only concerns other
  // callers.
  if (!page_context.is_object()) throw TypeError("page_context 必须是 map");
  Json& entries = page_context[key];
  // A member that is not a list, such as a map, is replaced in place by an empty list, which then
  // gets the single new entry.
  if (!entries.is_array()) entries = Json::array();
  // Only the first map entry whose "type" is exactly "ASIN" is updated, with its other members
  // kept. Entries that are not maps are skipped, and "asin" in lower case does not match, so a new
  // entry is appended instead.
  for (Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type != entry.end() && *type == "ASIN") {
      entry["value"] = asin;
      return;
    }
  }
  Json entry = Json::object();
  entry["type"] = "ASIN";
  entry["value"] = asin;
  entries.push_back(std::move(entry));
}

std::string RufusReplayService::build_replay_url(const SeedRequestRecord& seed) const {
  SplitUrl url = split_url(seed.request_url);
  QueryMap params;
  // Empty pieces from "&&" or a trailing "&" are skipped. A piece without "=" gets an empty value,
  // so "c" is written back as "c=".
  for (const std::string& piece : text::split(url.query, "&")) {
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name = form_decode(std::string_view(piece).substr(0, eq));
    std::string value =
        eq == std::string::npos ? "" : form_decode(std::string_view(piece).substr(eq + 1));
    // A later duplicate overwrites the value but keeps the first position.
    params.put(name, std::move(value));
  }
  // A tab id from the seed replaces an existing tabId in place; a missing or empty one leaves the
  // URL's own.
  if (seed.tab_id && !seed.tab_id->empty()) params.put("tabId", *seed.tab_id);
  // programId and ref are appended, in this order, only when the query lacks them.
  if (!params.has("programId")) params.put("programId", "NILE_CLASSIC:desktop-cl");
  if (!params.has("ref")) params.put("ref", "nl_cl_dsk_csq");
  std::vector<std::string> encoded;
  for (const auto& [name, value] : params.entries()) {
    // Every name and value is encoded again, so the spelling can differ from the seed's: "%20"
    // comes back as "+" and ":" as "%3A".
    encoded.push_back(form_encode(name) + "=" + form_encode(value));
  }
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) out += "//" + url.authority;
  // After the two additions above, the query always has at least programId and ref, so the "?" is
  // never left empty.
  out += url.path + "?" + text::join(encoded, "&");
  // An empty fragment, such as a bare "#", is not written back.
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

Json RufusReplayService::_build_replay_headers(const HeaderMap& request_headers) const {
  Json headers = Json::object();
  // Names are compared in lower case. When two captured names differ only in case, the later value
  // wins at the earlier one's position, as with "Content-Type" followed by "content-type".
  for (const auto& [name, value] : request_headers) {
    std::string lower = text::to_lower(name);
    if (std::find(REPLAY_HEADER_ALLOWLIST.begin(), REPLAY_HEADER_ALLOWLIST.end(), lower) !=
        REPLAY_HEADER_ALLOWLIST.end()) {
      headers[lower] = value;
    }
  }
  // The default content type is appended last, and only when no captured one passed the allowlist.
  if (!headers.contains("content-type")) headers["content-type"] = "application/json";
  return headers;
}

std::vector<AnswerData> RufusReplayService::replay_with_page(
    browser::blocking_page::BlockingPage& page, const SeedRequestRecord& seed,
    const std::vector<std::string>& questions) const {
  // Headers and URL are built once per run, before the question check, so a URL with an unbalanced
  // bracket throws ValueError even with no questions.
  const Json headers = _build_replay_headers(seed.request_headers);
  const std::string url = build_replay_url(seed);
  // With no question nothing is sent, so the page is not consulted at all.
  if (!questions.empty()) {
    // Both sides go through origin_of, so the case of scheme and host and a written default port
    // do not matter when comparing.
    const auto target = detail::origin_of(url);
    if (!target) throw RufusReplayError("seed request_url 不是可用的 http(s) 地址");
    const auto own = detail::origin_of(page.url());
    // A page without an http(s) origin, such as "about:blank", refuses every seed.
    if (!own || *own != *target) {
      throw RufusReplayError("seed request_url 与页面不同源，拒绝发送: " + *target);
    }
  }

  std::vector<AnswerData> answers;
  // thread_id starts empty, so the first body keeps the seed's own historyThreadContext.
  std::optional<std::string> thread_id;
  for (const std::string& question : questions) {
    Json argument = Json::object();
    argument["url"] = url;
    // The body is rebuilt from the seed text for each question. A bad seed body therefore fails at
    // the first question, before the page is called, and no edits carry from one question into the
    // next.
    argument["body"] = build_payload(seed.request_body, question, thread_id, seed.asin);
    argument["headers"] = headers;
    // An exception from evaluate ends the run as it is, and the answers gathered so far are lost.
    Json result = page.evaluate(REPLAY_SCRIPT(), argument);
    if (result.is_object() && result.contains("answerTooLarge")) {
      throw RufusReplayError("Rufus 回答超过 " + std::to_string(MAX_ANSWER_BYTES >> 20) + " MiB（" +
                             std::to_string(MAX_ANSWER_BYTES) + " 字节）上限，已停止读取");
    }
    std::string response_text;
    // A string result is used as it is, a null becomes the empty text, and any other JSON value is
    // written out as text with non-ASCII characters kept.
    if (result.is_string()) {
      response_text = result.get<std::string>();
    } else if (!result.is_null()) {
      response_text = core::json::dump(result, {.ensure_ascii = false});
    }
    AnswerData answer = parser_->parse(response_text);
    // Only a non-empty reported thread replaces the carried one. Answers reporting A, then
    // nothing, then "" keep A for the next three bodies.
    if (answer.thread_id && !answer.thread_id->empty()) thread_id = answer.thread_id;
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::vector<AnswerData> RufusReplayService::replay(const SeedRequestRecord&,
                                                   const std::vector<std::string>&) const {
  // Both arguments are ignored and nothing is sent.
  return {};
}

}  // namespace quorix::amazon_rufus::runtime::replay
