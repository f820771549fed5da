#include "quorix/telemetry/machine_tag.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>

#include "quorix/config.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/random.h"
#include "quorix/core/text.h"

namespace quorix::telemetry::machine_tag {
namespace {

namespace files = quorix::core::files;
namespace text = quorix::core::text;

struct Memo {
  std::mutex mutex;
  std::string cached;  // empty until the first successful call
};

Memo& memo() {
  static Memo m;
  return m;
}

// Line ends as a text-mode read gives them: CR LF and a lone CR become LF.
std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The identifier stored in the file; nullopt when there is no file or it is blank. A path
// that cannot name a file (a part of it is no folder, a loop of links) counts as no file.
// Only a regular file is read (links followed): anything else at the path, such as a FIFO
// that would keep the read waiting for a writer, fails at once with OSError (EINVAL).
std::optional<std::string> read_stored(const std::filesystem::path& path) {
  std::optional<std::string> raw;
  try {
    raw = files::read_regular_file(path, /*follow_links=*/true);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  } catch (const OSError& e) {
    if (e.code() == ENOTDIR || e.code() == ELOOP) return std::nullopt;
    throw;
  }
  if (!text::is_valid_utf8(*raw)) {
    throw ValueError("machine_tag 文件不是有效的 UTF-8: " + path.string());
  }
  std::string tag = text::trim(universal_newlines(*raw));
  if (tag.empty()) return std::nullopt;
  return tag;
}

}  // namespace

namespace detail {

const std::filesystem::path& MACHINE_TAG_FILE() {
  static const std::filesystem::path path = quorix::config::CONFIG_DIR() / "machine_tag";
  return path;
}

}  // namespace detail

std::string get_machine_tag() {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!m.cached.empty()) return m.cached;

  const std::filesystem::path& path = detail::MACHINE_TAG_FILE();
  if (std::optional<std::string> stored = read_stored(path)) {
    m.cached = std::move(*stored);
    return m.cached;
  }

  // Remembered before the write, so a failed write still gives one identifier per process.
  m.cached = quorix::core::random::uuid4();
  try {
    files::make_dirs(path.parent_path());
    files::write_file(path, m.cached);
  } catch (const std::exception&) {
    // The identifier stays usable for this process; the next one tries the write again.
  }
  return m.cached;
}

}  // namespace quorix::telemetry::machine_tag
