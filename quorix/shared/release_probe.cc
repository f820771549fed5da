#include "quorix/shared/release_probe.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "quorix/config.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/http_client.h"
#include "quorix/core/text.h"
#include "quorix/version.h"

#ifndef QUORIX_CHECKOUT_DIR
#error "QUORIX_CHECKOUT_DIR must be defined by the build"
#endif
#ifndef QUORIX_BUILD_DIR
#error "QUORIX_BUILD_DIR must be defined by the build"
#endif

namespace quorix::shared::release_probe {
namespace {

namespace fs = std::filesystem;
namespace files = quorix::core::files;
namespace http = quorix::core::http_client;
namespace text = quorix::core::text;

double now_seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

// A part of a version: ASCII digits only, else 0; held at the maximum when too large.
std::uint64_t version_part(std::string_view part) {
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (char c : part) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

// A version as the hint shows it: without control and format characters, so that a text
// read from the network or the cache cannot move the cursor, restyle the terminal or reorder
// what is shown, and cut to its first MAX_SHOWN_VERSION_CHARS characters.
std::string shown_version(std::string_view s) {
  return text::prefix(text::without_terminal_controls(s), detail::MAX_SHOWN_VERSION_CHARS);
}

// A path as one shell word: as is when it holds only safe characters, else single-quoted.
std::string shell_word(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' ||
                      c == '@' || c == ',';
    if (!safe) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Holds SIGPIPE back on this thread while the hint is written, so that a standard error
// whose reader has gone away makes the write fail (EPIPE) instead of ending the process. A
// SIGPIPE raised meanwhile is taken off the thread before the old mask returns.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  ~SigpipeHold() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("cannot write to standard error", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

enum class Style { kNone, kYellow, kDim, kCyan };

// Lines to standard error, colour-marked when it is a terminal.
class Console {
 public:
  Console() : colour_(::isatty(STDERR_FILENO) == 1) {}

  void print(std::string_view line, Style style = Style::kNone) {
    std::string out;
    const char* start = nullptr;
    switch (style) {
      case Style::kYellow:
        start = "\x1b[33m";
        break;
      case Style::kDim:
        start = "\x1b[2m";
        break;
      case Style::kCyan:
        start = "\x1b[36m";
        break;
      case Style::kNone:
        break;
    }
    if (colour_ && start && !line.empty()) {
      out += start;
      out += line;
      out += "\x1b[0m";
    } else {
      out += line;
    }
    out += '\n';
    write_all(STDERR_FILENO, out);
  }

 private:
  bool colour_;
};

}  // namespace

namespace detail {

const std::string& INDEX_JSON_URL() {
  static const std::string url = [] {
    const char* raw = std::getenv("QUORIX_RELEASE_URL");
    std::string value = raw ? text::trim(raw) : "";
    return value.empty() ? std::string(DEFAULT_RELEASE_URL) : value;
  }();
  return url;
}

const fs::path& CACHE_FILE() {
  static const fs::path path = quorix::config::CONFIG_DIR() / "index_version_cache.json";
  return path;
}

}  // namespace detail

VersionTriple _parse_version(std::string_view version_str) {
  const std::string trimmed = text::trim(version_str);
  std::string_view rest = trimmed;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  VersionTriple triple{0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  while (index < 3) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view part =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    triple[index++] = version_part(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return triple;
}

bool is_newer_available(std::string_view current, std::string_view latest) {
  return _parse_version(current) < _parse_version(latest);
}

std::optional<Json> _read_cache() {
  std::optional<std::string> raw;
  try {
    // Only a regular file is read: a FIFO in its place would keep every command waiting.
    raw = files::read_regular_file(detail::CACHE_FILE(), /*follow_links=*/true);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  } catch (const OSError& e) {
    // A path that cannot name a file (a part of it is no folder, a loop of links): no cache.
    if (e.code() == ENOTDIR || e.code() == ELOOP) return std::nullopt;
    throw;
  }
  if (!raw) return std::nullopt;
  Json doc;
  try {
    doc = core::json::parse(*raw);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
  if (!doc.is_object() || !doc.contains("latest_version")) return std::nullopt;
  const auto checked = doc.find("checked_at");
  if (checked == doc.end() || !checked->is_number()) return std::nullopt;
  const double age = now_seconds() - checked->get<double>();
  if (age < static_cast<double>(detail::CACHE_TTL)) return doc;
  return std::nullopt;
}

void _write_cache(std::string_view latest_version) {
  const fs::path& path = detail::CACHE_FILE();
  files::make_dirs(path.parent_path());
  Json doc = Json::object();
  doc["latest_version"] = std::string(latest_version);
  doc["checked_at"] = now_seconds();
  // One line, ", " and ": " separators, non-ASCII as \u escapes.
  files::write_file(path, core::json::dump(doc));
}

std::optional<std::string> _fetch_latest_version() {
  try {
    http::Request request;
    request.url = detail::INDEX_JSON_URL();
    request.timeout = detail::FETCH_TIMEOUT;
    request.total_timeout = detail::FETCH_TIMEOUT;
    request.follow_redirects = true;
    request.max_redirects = 5;
    request.max_body_bytes = detail::MAX_DOCUMENT_BYTES;
    const http::Response response = http::request(request);
    response.raise_for_status();
    const Json doc = response.json();
    if (!doc.is_object()) return std::nullopt;
    const auto info = doc.find("info");
    if (info == doc.end()) return std::nullopt;  // no info: no version either
    if (!info->is_object()) return std::nullopt;
    const auto version = info->find("version");
    if (version == info->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string upgrade_command() {
  const std::string checkout = QUORIX_CHECKOUT_DIR;
  return "git -C " + shell_word(checkout) + " pull --ff-only && " +
         shell_word(checkout + "/scripts/install-deps") + " && cmake --build " +
         shell_word(QUORIX_BUILD_DIR);
}

void _print_update_hint(std::string_view current, std::string_view latest) {
  const SigpipeHold hold;
  Console console;
  console.print("");
  console.print("quorix 有新版本可用，建议更新最新版本: v" + shown_version(current) + " → v" +
                    shown_version(latest),
                Style::kYellow);
  console.print("请按以下步骤更新：", Style::kDim);
  console.print("  1. " + upgrade_command(), Style::kCyan);
  console.print("  2. quorix skills install --force", Style::kCyan);
  console.print("  3. quorix skills upgrade", Style::kCyan);
  console.print("");
}

void check_and_notify() {
  try {
    const std::string current = quorix::version::get_version();
    if (const std::optional<Json> cache = _read_cache()) {
      const Json& latest = cache->at("latest_version");
      // A cached version that is not text ends the check until the cache goes stale.
      if (!latest.is_string()) return;
      const auto& latest_text = latest.get_ref<const std::string&>();
      if (is_newer_available(current, latest_text)) _print_update_hint(current, latest_text);
      return;
    }
    const std::optional<std::string> latest = _fetch_latest_version();
    if (!latest) return;
    _write_cache(*latest);
    if (is_newer_available(current, *latest)) _print_update_hint(current, *latest);
  } catch (const std::exception&) {
    // Housekeeping: the command goes on whatever happened here.
  }
}

}  // namespace quorix::shared::release_probe
