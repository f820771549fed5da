/*
 * Runs one blocking libcurl easy transfer for each call to request(). It builds the final URL from
 * the request's query parameters, then sets the body, method, headers, limits and three callbacks.
 * It maps curl's result to a Response or to one of the HttpError subclasses. A Transfer on
 * request()'s stack is shared by the callbacks: on_body collects the body under the size limit,
 * on_header keeps the headers of the last answer, and on_progress runs the idle clock. get and
 * post_json only fill a Request, and is_secure_or_loopback classifies a URL with curl's own URL
 * parser.
 */
#include "quorix/core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <memory>
#include <mutex>

namespace quorix::core::http_client {
namespace {

using SteadyClock = std::chrono::steady_clock;

// curl_global_init must run before any easy handle is made; std::call_once makes the first caller
// on any thread do it, while concurrent callers wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, reached by all three callbacks through their user pointer; it lives on
// request()'s stack for the whole curl_easy_perform call.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  Headers headers;
  // Longest stretch without progress once the transfer has started; request() copies it from
  // Request::timeout.
  std::chrono::milliseconds idle_limit{0};
  SteadyClock::time_point last_progress = SteadyClock::now();
  // Stays false until curl reports a pretransfer time, so time spent connecting never counts as
  // idleness.
  bool transfer_started = false;
  // Starting at -1 makes the first progress call after the start count as progress, even when no
  // byte has moved yet.
  curl_off_t last_down = -1, last_up = -1;
  // Set just before on_progress aborts, so request() can tell an idle time-out from any other
  // callback abort.
  bool idle_timeout = false;
  std::optional<std::size_t> max_body;
  // Set by on_body when the limit would be passed; request() checks it before it maps curl's error
  // code.
  bool body_too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The check runs before appending, so a chunk that would cross the limit is refused whole: with
  // max_body 4999 and one 5000-byte chunk, 0 + 5000 > 4999 and nothing is kept, while with 5000
  // the chunk is taken.
  if (t->max_body && t->body.size() + size * n > *t->max_body) {
    t->body_too_large = true;
    return 0;  // curl stops the transfer
  }
  t->body.append(data, size * n);
  return size * n;
}

// Called once per header line with its line ending still attached. A status line empties the list,
// a line with a colon becomes a name/value pair, and lines without a colon, such as the blank line
// that ends the block, are skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new answer (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    // Only leading spaces and tabs of the value are dropped; trailing blanks other than CR and LF
    // stay.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    // Repeated names are all kept in arrival order; Response::header returns the first of them.
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Returning the full length tells curl the line was taken; any other count makes curl abort the
  // transfer.
  return size * n;
}

// Aborts a transfer that has made no progress for longer than the phase limit. The connect
// phase has its own limit (CURLOPT_CONNECTTIMEOUT_MS); the idle clock starts once the
// connection is ready for the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  if (!t->transfer_started) {
    curl_off_t pretransfer = 0;
    // The pretransfer time stays 0 until the connection, TLS included, is ready, so until then
    // only CURLOPT_CONNECTTIMEOUT_MS applies.
    if (curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
        pretransfer <= 0) {
      return 0;
    }
    t->transfer_started = true;
    t->last_progress = now;
  }
  // A change in either byte count restarts the clock. E.g. with a 500 ms limit and a server that
  // stays silent for 3 s, the counts stay equal, and the first call more than 500 ms after the
  // last change returns 1.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress > t->idle_limit) {
    t->idle_timeout = true;
    // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which request() then reads
    // together with idle_timeout.
    return 1;
  }
  return 0;
}

// Percent-encodes one query key or value, e.g. "a b" becomes "a%20b"; a null result from curl
// becomes an empty text.
std::string encode(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Owns the header list and frees it on scope exit; it must outlive curl_easy_perform, which reads
// the list during the transfer.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure curl_slist_append returns null and leaves the old list as it was, so the list is
    // only replaced on success and the destructor still frees it.
    if (!next) throw HttpError("out of memory for request headers");
    list = next;
  }
};

bool iequals(std::string_view a, std::string_view b) {
  // Compares exactly size() bytes, so neither view needs a terminating null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Linear scan in arrival order; an absent header and an empty one both give "".
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

Json Response::json() const { return quorix::core::json::parse(body); }

void Response::raise_for_status() const {
  if (!ok()) throw HttpStatusError(*this);
}

// The message names only the status code; the whole response stays reachable through response().
HttpStatusError::HttpStatusError(Response response)
    : HttpError("HTTP status " + std::to_string(response.status)), response_(std::move(response)) {}

Response request(const Request& req) {
  global_init();
  // The unique_ptr runs curl_easy_cleanup on every way out, including the throws below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) throw HttpError("cannot start an HTTP request");
  CURL* c = h.get();
  Transfer t;
  t.handle = c;
  // One value serves as both the connect limit (set below) and the idle limit.
  t.idle_limit = req.timeout;
  t.max_body = req.max_body_bytes;

  std::string url = req.url;
  if (!req.params.empty()) {
    // A fragment is cut before parameters are added, or they would land inside it and never reach
    // the server; e.g. "/x?a=1#top" with {b, 2} becomes "/x?a=1&b=2".
    const auto hash = url.find('#');
    if (hash != std::string::npos) url.resize(hash);
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : req.params) {
      url += sep;
      url += encode(c, k) + "=" + encode(c, v);
      sep = '&';
    }
  }

  std::string payload;
  bool has_body = false;
  Slist headers;
  // An empty "Expect:" stops curl from adding "Expect: 100-continue" to bodies and waiting for an
  // interim answer.
  headers.add("Expect:");
  // json wins when both are set; has_body is true even for an empty payload, so a bare empty body
  // still goes out as a body.
  if (req.json) {
    payload = quorix::core::json::dump(*req.json);
    has_body = true;
    headers.add("Content-Type: application/json");
  } else if (req.body) {
    payload = *req.body;
    has_body = true;
  }
  for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);

  // curl writes its message here on failure, so the buffer must stay alive until curl_easy_perform
  // returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
  // The connect limit covers look-up, TCP and TLS; the idle limit in on_progress takes over after
  // that.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.total_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
  }
  // Progress callbacks are off by default; turning them on is what lets on_progress run at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // An empty text asks for every encoding curl supports and decodes the body, so max_body counts
  // decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  const std::string& method = req.method;
  // A GET without a body takes the plain GET path and a HEAD asks for no body. Any other method
  // sends the payload as a POST body when it is POST or has a body, then renames the verb with
  // CUSTOMREQUEST. E.g. PUT with json sends the payload under PUT, and DELETE with no body sends
  // none.
  if (method == "GET" && !has_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || has_body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // POSTFIELDS does not copy, so payload must stay unchanged until perform returns; the
      // explicit size allows a zero-byte body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode rc = curl_easy_perform(c);
  // Checked first, because on_body's refusal comes back as a write error that would otherwise
  // reach the default branch with curl's own text.
  if (rc != CURLE_OK && t.body_too_large) {
    throw HttpError("response body larger than " + std::to_string(*req.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    // curl's buffer is more specific when it was filled; otherwise the generic text for the code
    // is used.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
      // Running past the connect limit or the total limit both come back as this code.
      case CURLE_OPERATION_TIMEDOUT:
        throw HttpTimeoutError("timed out: " + detail);
      case CURLE_ABORTED_BY_CALLBACK:
        // Only on_progress sets the flag before aborting; any other callback abort becomes a plain
        // HttpError.
        if (t.idle_timeout) {
          throw HttpTimeoutError("timed out: no data for " + std::to_string(req.timeout.count()) +
                                 " ms");
        }
        throw HttpError(detail);
      // No connection came about: look-up, TCP, or the TLS handshake and the check of the
      // server's certificate (an untrusted or wrong certificate, a failed handshake).
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_USE_SSL_FAILED:
        throw ConnectError(detail);
      default:
        throw HttpError(detail);
    }
  }
  Response r;
  long status = 0;
  // After a followed redirect, this is the code of the final answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // Falls back to the URL built above, parameters included, when curl gives no effective URL.
  r.url = effective ? effective : url;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

Response get(const std::string& url, const QueryParams& params, const Headers& headers,
             std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.params = params;
  r.headers = headers;
  r.timeout = timeout;
  return request(r);
}

Response post_json(const std::string& url, const Json& body, const Headers& headers,
                   std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.json = body;
  r.headers = headers;
  r.timeout = timeout;
  return request(r);
}

bool is_secure_or_loopback(std::string_view url) {
  // The host is taken from libcurl's own URL parser, the one that decides where request()
  // connects: a hand-made split disagrees with it on texts such as
  // "http://127.0.0.1\@evil.com/", which curl sends to evil.com.
  const auto sep = url.find("://");
  // Text without "://" is refused before curl sees it, so only an explicitly written http or https
  // scheme can pass.
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, sep);
  const bool https = iequals(scheme, "https");
  if (!https && !iequals(scheme, "http")) return false;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return false;
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets curl parse the text even if its build lacks the scheme; the
  // scheme is then checked again on the parsed form.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return false;
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  const std::string parsed_scheme = part(CURLUPART_SCHEME);
  // The prefix check and curl's reading must name the same scheme, or the URL is refused.
  if (!iequals(parsed_scheme, https ? "https" : "http")) return false;
  std::string host = part(CURLUPART_HOST);
  if (host.empty()) return false;
  // For https, any non-empty host passes; only http needs a loopback host.
  if (https) return true;
  // IPv6 literals come back in brackets; a zone id after '%', if present, is cut before the
  // address is read.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
    if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // One trailing dot is removed so "LocalHost." matches; a name that only begins with localhost
  // still fails the exact comparison.
  if (host.back() == '.') host.pop_back();
  return iequals(host, "localhost");
}

}  // namespace quorix::core::http_client
