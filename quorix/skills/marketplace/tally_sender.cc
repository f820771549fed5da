#include "quorix/skills/marketplace/tally_sender.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/log.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/core/values.h"
#include "quorix/skills/detail/fs_util.h"

namespace quorix::skills::marketplace::tally_sender {
namespace {

using namespace std::chrono_literals;

// Limits of the upload made while the process ends.
constexpr auto kExitPhaseTimeout = 3s;
constexpr auto kExitTotalTimeout = 5s;
// How long the exit waits for upload threads still running.
constexpr double kExitWaitSeconds = 2.0;

struct State {
  std::shared_ptr<spdlog::logger> logger;
  fs::path queue_file;
  fs::path state_file;
  fs::path lock_file;
  std::mutex lock;  // guards the queue file within the process
  TallySender reporter;
  std::mutex factory_lock;
  detail::ClientFactory factory;
  std::mutex uploads_lock;
  std::condition_variable uploads_done;
  int uploads_running = 0;
  bool exiting = false;
};

std::atomic<bool> g_process_ending{false};

// Made on first use and never destroyed: detached upload threads may outlive main(). When
// the first use is the exit upload itself, the logger is a silent one made here, since the
// logger registry may already be gone by then.
State& state() {
  static State* s = [] {
    auto* st = new State;
    const char* name = "quorix.skills.marketplace.tally_sender";
    st->logger = g_process_ending ? std::make_shared<spdlog::logger>(name) : core::log::get(name);
    const fs::path home = skills::detail::home_dir() / ".quorix";
    st->queue_file = home / "usage_queue.jsonl";
    st->state_file = home / "tally_sender_state.json";
    st->lock_file = home / "usage_queue.jsonl.lock";
    return st;
  }();
  return *s;
}

void exit_hook() {
  g_process_ending = true;
  try {
    State& s = state();
    {
      std::lock_guard g(s.uploads_lock);
      s.exiting = true;
    }
    detail::wait_for_uploads(kExitWaitSeconds);
    _do_flush();
  } catch (const std::exception&) {
    // Housekeeping: the process ends anyway.
  }
}

// Registers the exit upload when the module loads. OpenSSL is asked not to clean up at exit
// on its own, so that the exit upload (which runs after handlers registered later) can still
// use it.
struct ExitRegistration {
  ExitRegistration() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::atexit(&exit_hook);
  }
};
const ExitRegistration kExitRegistration;

std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw Error("SHA-1 digest failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Appends text to the queue file, creating it (0600) and its folder when missing. Caller
// holds both locks.
void append_queue(const State& s, const std::string& text) {
  core::files::make_dirs(s.queue_file.parent_path());
  int fd;
  do {
    fd = ::open(s.queue_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) skills::detail::throw_os(errno, "cannot open", s.queue_file);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      skills::detail::throw_os(err, "cannot write", s.queue_file);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) skills::detail::throw_os(errno, "cannot close", s.queue_file);
}

// Both locks over one stretch of queue work: the process lock first, then the file lock.
struct QueueLock {
  std::unique_lock<std::mutex> process;
  core::files::FileLock file;
  explicit QueueLock(State& s) : process(s.lock), file(lock_file_of(s)) {}
  static core::files::FileLock lock_file_of(State& s) {
    core::files::make_dirs(s.lock_file.parent_path());
    return core::files::FileLock::acquire(s.lock_file);
  }
};

// The queue file's lines that are UTF-8, split at LF and at CR (a CR LF leaves an empty line
// between, which is blank like any other). A line that is not UTF-8 (an append cut inside a
// character by a kill or a full disk) is left out, so it never holds back the lines around it.
std::vector<std::string> decodable_lines(std::string_view raw) {
  std::vector<std::string> lines;
  for (const std::string& line :
       core::text::split(core::text::replace_all(raw, "\r", "\n"), "\n")) {
    if (core::text::is_valid_utf8(line)) lines.push_back(line);
  }
  return lines;
}

std::unique_ptr<client::MarketplaceClient> make_client(bool at_exit) {
  State& s = state();
  {
    std::lock_guard g(s.factory_lock);
    if (s.factory) return s.factory();
  }
  if (at_exit) {
    return std::make_unique<client::MarketplaceClient>(
        client::ClientOptions{.timeout = kExitPhaseTimeout, .total_timeout = kExitTotalTimeout});
  }
  return std::make_unique<client::MarketplaceClient>();
}

}  // namespace

const fs::path& QUEUE_FILE() { return state().queue_file; }
const fs::path& STATE_FILE() { return state().state_file; }

TallySender& get_reporter() { return state().reporter; }

std::string _queue_line(const Json& record) {
  core::json::WriteOptions opts;
  opts.ensure_ascii = false;
  std::string line = core::json::dump(record, opts);
  // Characters that some readers take as line breaks; inside JSON they can only be in texts.
  line = core::text::replace_all(line, "\xc2\x85", "\\u0085");
  line = core::text::replace_all(line, "\xe2\x80\xa8", "\\u2028");
  line = core::text::replace_all(line, "\xe2\x80\xa9", "\\u2029");
  return line;
}

std::string _now_iso() {
  const auto now = std::chrono::floor<std::chrono::seconds>(core::timefmt::Clock::now());
  return core::timefmt::utc_iso(std::chrono::time_point_cast<std::chrono::microseconds>(now));
}

std::string _get_client_id() {
  const fs::path path = skills::detail::home_dir() / ".quorix" / "client_id";
  try {
    if (skills::detail::exists(path)) {
      const std::string raw = core::files::read_file(path);
      if (core::text::is_valid_utf8(raw)) return core::text::trim(raw);
    }
  } catch (const std::exception&) {
    // Unreadable: a new one is derived below.
  }
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  const std::string seed = std::string(host) + "-" + std::to_string(::getpid()) + "-" +
                           core::text::float_repr(core::timefmt::unix_now());
  const std::string id = sha1_hex(seed).substr(0, 16);
  try {
    core::files::make_dirs(path.parent_path());
    core::files::write_file_atomic(path, id, 0644);
  } catch (const std::exception&) {
  }
  return id;
}

void TallySender::record(std::string_view identifier, const std::optional<std::string>& client_id) {
  Json rec = Json::object();
  rec["identifier"] = std::string(identifier);
  rec["used_at"] = _now_iso();
  rec["client_id"] = client_id && !client_id->empty() ? *client_id : _get_client_id();
  State& s = state();
  try {
    const std::string line = _queue_line(rec) + "\n";
    QueueLock held(s);
    append_queue(s, line);
  } catch (const std::exception& e) {
    s.logger->debug("写入使用队列失败: {}", e.what());
    return;
  }
  if (_should_flush()) _flush_background();
}

int _queue_size() {
  try {
    const State& s = state();
    if (!skills::detail::exists(s.queue_file)) return 0;
    int count = 0;
    for (const auto& line : decodable_lines(core::files::read_file(s.queue_file))) {
      if (!core::text::trim(line).empty()) ++count;
    }
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

Json _load_state() {
  try {
    const std::string text = core::files::read_text(state().state_file);
    Json parsed = core::json::parse(text);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return Json{{"last_flush_at", 0}};
}

void _save_state(const Json& st) {
  State& s = state();
  try {
    core::files::make_dirs(s.state_file.parent_path());
    core::files::write_file_atomic(s.state_file, core::json::dump(st), 0644);
  } catch (const std::exception& e) {
    s.logger->debug("保存 reporter 状态失败: {}", e.what());
  }
}

bool _should_flush() {
  const int count = _queue_size();
  if (count >= BATCH_SIZE) return true;
  if (count <= 0) return false;
  const Json st = _load_state();
  double last = 0;
  if (st.contains("last_flush_at") && st["last_flush_at"].is_number()) {
    last = st["last_flush_at"].get<double>();
  }
  const double elapsed = core::timefmt::unix_now() - last;
  return elapsed >= FLUSH_INTERVAL_SECONDS;
}

void _flush_background() {
  State& s = state();
  {
    std::lock_guard g(s.uploads_lock);
    ++s.uploads_running;
  }
  try {
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "tally-sender");
      try {
        _do_flush();
      } catch (const std::exception&) {
      }
      State& st = state();
      std::lock_guard g(st.uploads_lock);
      --st.uploads_running;
      st.uploads_done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard g(s.uploads_lock);
    --s.uploads_running;
    throw;
  }
}

Json _pop_all_records() {
  State& s = state();
  std::string raw;
  try {
    QueueLock held(s);
    if (!skills::detail::exists(s.queue_file)) return Json::array();
    raw = core::files::read_file(s.queue_file);
    if (::truncate(s.queue_file.c_str(), 0) != 0) {
      skills::detail::throw_os(errno, "cannot empty", s.queue_file);
    }
  } catch (const std::exception& e) {
    s.logger->debug("读取队列失败: {}", e.what());
    return Json::array();
  }
  // Lines that do not decode or parse are dropped; the others go.
  Json records = Json::array();
  for (const auto& decoded : decodable_lines(raw)) {
    for (const auto& part : core::text::split_lines(decoded)) {
      const std::string line = core::text::trim(part);
      if (line.empty()) continue;
      try {
        records.push_back(core::json::parse(line));
      } catch (const JsonDecodeError&) {
      }
    }
  }
  return records;
}

void _do_flush() {
  State& s = state();
  bool at_exit;
  {
    std::lock_guard g(s.uploads_lock);
    at_exit = s.exiting;
  }
  const Json records = _pop_all_records();
  if (records.empty()) return;
  try {
    auto c = make_client(at_exit);
    const Json answer = c->batch_usage(records);
    s.logger->debug("使用上报完成: {}", core::values::text_form(answer));
  } catch (const std::exception& e) {
    s.logger->debug("使用上报失败，记录回写: {}", e.what());
    try {
      std::string text;
      for (const auto& r : records) text += _queue_line(r) + "\n";
      QueueLock held(s);
      append_queue(s, text);
    } catch (const std::exception&) {
    }
    return;
  }
  _save_state(Json{{"last_flush_at", core::timefmt::unix_now()}});
}

namespace detail {

void set_client_factory(ClientFactory factory) {
  State& s = state();
  std::lock_guard g(s.factory_lock);
  s.factory = std::move(factory);
}

bool wait_for_uploads(double seconds) {
  State& s = state();
  std::unique_lock g(s.uploads_lock);
  return s.uploads_done.wait_for(g, std::chrono::duration<double>(seconds),
                                 [&] { return s.uploads_running == 0; });
}

}  // namespace detail

}  // namespace quorix::skills::marketplace::tally_sender
