/*
 * Downloads a marketplace skill package and installs it as a folder of the central skills
 * directory, then has the manager link it. install_remote_skill parses the identifier, checks the
 * runtime, asks the marketplace client for the record and download address, and downloads through
 * download, which refuses non-http schemes and caps size and time. It then takes the skill's
 * install lock, decides whether the installed folder is kept or replaced, and calls
 * _build_skill_dir. That function checks a ZIP with open_zip before writing anything, then fills a
 * staging folder through descriptor-relative helpers that never write through links, and puts it
 * in place. A copy of the result goes to the manager, the lock is released, the install is
 * reported, and a payload is returned; failures in the guarded steps become payloads through
 * failure.
 */
#include "quorix/skills/marketplace/skill_fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/http_client.h"
#include "quorix/core/json.h"
#include "quorix/core/log.h"
#include "quorix/core/text.h"
#include "quorix/skills/detail/fs_util.h"
#include "quorix/skills/detail/staging.h"
#include "quorix/skills/domain/exceptions.h"
#include "quorix/skills/marketplace/client.h"
#include "quorix/skills/marketplace/tally_sender.h"
#include "quorix/skills/packaging.h"
#include "quorix/skills/services/manager.h"
#include "quorix/version.h"

namespace quorix::skills::marketplace::skill_fetcher {
namespace {

using namespace std::chrono_literals;
namespace http = quorix::core::http_client;
namespace staging = skills::detail::staging;
using domain::exceptions::error_to_dict;
using domain::exceptions::SkillRemoteError;

// These go into the request built by download; the header's comment on MAX_PACKAGE_BYTES states
// the same numbers, so both change together.
constexpr auto kDownloadPhaseTimeout = 60s;
constexpr auto kDownloadTotalTimeout = 300s;
constexpr long kMaxRedirects = 5;

// Empty unless set through detail::set_copy_made_hook; install_remote_skill calls it after copying
// the built folder for the manager, while the install lock is still held.
std::function<void()> copy_made_hook;

// Function-local static, so the logger is fetched once on first use; it only logs the ignored
// failure of the install report.
std::shared_ptr<spdlog::logger>& logger() {
  static auto log = core::log::get("quorix.skills.marketplace.skill_fetcher");
  return log;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A negative value means there is nothing to close; callers set fd to -1 when they hand it on or
  // have closed it themselves, so it is never closed twice.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (making when missing) the folder `name` inside `dirfd`, never through a link: a link
// in the way is replaced by a real folder.
int open_child_dir(int dirfd, const std::string& name, const fs::path& shown) {
  // Three tries, because each retry follows a change to the name: a folder just created or a link
  // just removed, here or by another process in between. A name that keeps changing ends with
  // EAGAIN.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // EEXIST is ignored because another process may have made the entry meanwhile; the next pass
    // opens whatever is there, or removes it if it is a link.
    if (errno == ENOENT) {
      if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        skills::detail::throw_os(errno, "cannot create folder", shown);
      }
      continue;
    }
    // O_NOFOLLOW on a link gives ELOOP, and O_DIRECTORY on a non-folder gives ENOTDIR. Only a real
    // link is removed, so a plain file in the way falls through to the error below.
    struct stat st;
    if ((errno == ELOOP || errno == ENOTDIR) &&
        ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0)
        skills::detail::throw_os(errno, "cannot remove", shown);
      continue;
    }
    // Any other failure, such as missing permission, is thrown on the first try.
    skills::detail::throw_os(errno, "cannot open folder", shown);
  }
  skills::detail::throw_os(EAGAIN, "cannot open folder", shown);
}

// Opens the folder made of `parts` below the open folder `root` (which stays open).
int open_dirs(int root, const std::vector<std::string>& parts, std::size_t count,
              const fs::path& shown) {
  // Working on a duplicate means the Fd that closes each step's descriptor never closes root; with
  // count 0 the caller simply gets its own copy of root.
  int fd = ::dup(root);
  if (fd < 0) skills::detail::throw_os(errno, "cannot open folder", shown);
  for (std::size_t i = 0; i < count; ++i) {
    // The parent is closed at the end of each pass, after its child is open, so at most two
    // descriptors are held at once; if open_child_dir throws, the parent is still closed.
    Fd parent(fd);
    fd = open_child_dir(parent.fd, parts[i], shown);
  }
  return fd;
}

// Creates or truncates the plain file `name` in `dirfd` for writing. A link, FIFO, socket or
// device there is removed first, so nothing is written through it and nothing waits on it.
int open_member_file(int dirfd, const std::string& name, const fs::path& shown) {
  int err = EAGAIN;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    // Anything that is neither a regular file nor a folder is unlinked. A folder is left alone, so
    // the open below fails with EISDIR and the throw names the path.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode) && ::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      skills::detail::throw_os(errno, "cannot remove", shown);
    }
    // O_NONBLOCK keeps a FIFO that appears after the check from blocking the open, which fails
    // with ENXIO instead. O_NOFOLLOW turns a new link into ELOOP. O_TRUNC empties a kept file
    // before the member's bytes replace it.
    Fd fd(::openat(dirfd, name.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.fd < 0) {
      err = errno;
      if (err == ELOOP || err == ENXIO) continue;  // swapped for a link or a FIFO meanwhile
      break;
    }
    // The check runs on the opened descriptor, so whatever was actually opened is judged, e.g. a
    // device made between the fstatat and the open; that case becomes EINVAL and another try.
    if (::fstat(fd.fd, &st) != 0) skills::detail::throw_os(errno, "cannot stat", shown);
    // The exchange hands the descriptor to the caller, so this Fd does not close it.
    if (S_ISREG(st.st_mode)) return std::exchange(fd.fd, -1);
    err = EINVAL;
  }
  skills::detail::throw_os(err, "cannot write", shown);
}

// Loops because write may take fewer bytes than asked; an interrupted write is retried. With n
// zero nothing is written.
void write_all(int fd, const char* p, std::size_t n, const fs::path& shown) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      skills::detail::throw_os(errno, "cannot write", shown);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Writes `data` as the file made of `parts` below `root_fd`.
void write_member(int root_fd, const std::vector<std::string>& parts, std::string_view data,
                  const fs::path& shown) {
  // parts.size() - 1 needs at least one part; both callers pass fixed, non-empty lists.
  Fd dir(open_dirs(root_fd, parts, parts.size() - 1, shown));
  Fd out(open_member_file(dir.fd, parts.back(), shown));
  write_all(out.fd, data.data(), data.size(), shown);
  // close is checked because some write errors surface only there. fd is set to -1 before
  // throwing, so the Fd does not close it a second time.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    skills::detail::throw_os(errno, "cannot write", shown);
  }
  out.fd = -1;
}

// A member name as components inside the skill folder: empty, "." and ".." parts dropped, so
// an absolute name or one with ".." never leads out.
std::vector<std::string> member_parts(std::string_view name) {
  // ".." is dropped, not resolved: "../x.md" gives [x.md], "/abs/y.md" gives [abs, y.md], and
  // "./a/../b.md" gives [a, b.md], so a/../b.md lands at a/b.md.
  std::vector<std::string> parts;
  for (auto& p : core::text::split(name, "/")) {
    if (p.empty() || p == "." || p == "..") continue;
    parts.push_back(std::move(p));
  }
  return parts;
}

struct ZipCloser {
  // zip_discard closes without writing anything back; the archive is only read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

using Archive = std::unique_ptr<zip_t, ZipCloser>;

// A package checked against the limits, with the folders its members make (their paths
// inside the skill folder, parts joined by "/").
struct CheckedZip {
  // Null for a plain package, whose folders set is then empty as well.
  Archive archive;
  std::unordered_set<std::string> folders;
};

// The member name of entry `i`, as it is unpacked.
std::string member_name(zip_t* archive, zip_int64_t i) {
  // A null name from libzip becomes a ValueError, so the install reports it as a payload instead
  // of crashing.
  const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
  if (raw == nullptr) throw ValueError("技能包不是有效的 ZIP 文件: 无法读取成员名");
  return raw;
}

// Opens the ZIP archive `content` and checks its members against the limits, before anything
// is written.
CheckedZip open_zip(std::string_view content) {
  zip_error_t err;
  zip_error_init(&err);
  // With freep 0 libzip never frees content, so the bytes must outlive the archive;
  // _build_skill_dir keeps them until it returns.
  zip_source_t* src = zip_source_buffer_create(content.data(), content.size(), 0, &err);
  if (src == nullptr) {
    std::string what = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ValueError("技能包不是有效的 ZIP 文件: " + what);
  }
  Archive archive(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!archive) {
    // When zip_open_from_source fails, the source still belongs to the caller and is freed here;
    // on success the archive owns it.
    zip_source_free(src);
    std::string what = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ValueError("技能包不是有效的 ZIP 文件: " + what);
  }
  zip_error_fini(&err);
  // A negative count means libzip could not count the entries and is refused with the same message
  // as too many members.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || count > MAX_ZIP_MEMBERS) {
    throw ValueError("技能包的文件数超过上限 " + std::to_string(MAX_ZIP_MEMBERS));
  }
  // The folders the members make, by their paths inside the skill folder. A member's folders
  // are added from the deepest up, stopping at one already known (its parents are known too),
  // so the work stays linear in the names however deep they go.
  std::unordered_set<std::string> folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = member_name(archive.get(), i);
    // The length is checked on the raw name, before empty, "." and ".." parts are dropped.
    if (name.size() > MAX_MEMBER_PATH_BYTES) {
      throw ValueError("技能包的成员路径超过 " + std::to_string(MAX_MEMBER_PATH_BYTES) + " 字节");
    }
    const auto parts = member_parts(name);
    // Depth is counted after the drop, so "./a/../b.md" counts 2 levels.
    if (parts.size() > MAX_MEMBER_DEPTH) {
      throw ValueError("技能包的成员路径超过 " + std::to_string(MAX_MEMBER_DEPTH) + " 层");
    }
    // Names made only of "/", "." and ".." unpack to nothing; extract_zip skips them the same way.
    if (parts.empty()) continue;
    // A name ending in "/" is a folder member, so all its parts are folders; otherwise the last
    // part is the file. "scripts/run.sh" gives depth 1 and folder "scripts"; "a/b/c/" gives depth
    // 3 and folder "a/b/c".
    const std::size_t depth = name.back() == '/' ? parts.size() : parts.size() - 1;
    std::string folder;  // the deepest folder on the member's path
    for (std::size_t k = 0; k < depth; ++k) folder += (k > 0 ? "/" : "") + parts[k];
    // For "c0/d/f", "c0/d" and then "c0" are inserted and the empty string stops the loop; for a
    // later "c0/d/g", "c0/d" is already known and nothing more is done.
    while (!folder.empty() && folders.insert(folder).second) {
      // The check follows the insert, so exactly MAX_PACKAGE_FOLDERS folders pass and one more
      // fails.
      if (folders.size() > MAX_PACKAGE_FOLDERS) {
        throw ValueError("技能包的文件夹数超过上限 " + std::to_string(MAX_PACKAGE_FOLDERS));
      }
      const std::size_t cut = folder.rfind('/');
      folder.resize(cut == std::string::npos ? 0 : cut);
    }
  }
  return {std::move(archive), std::move(folders)};
}

// Adds the folders of the installed skill folder `dir`, which the install keeps, to the
// package's `folders`: the package is unpacked over them, so both count against the budget.
void add_kept_folders(const fs::path& dir, std::unordered_set<std::string>& folders) {
  std::error_code ec;
  // The error_code overloads are used so each failure is rethrown by throw_os with the path.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) skills::detail::throw_os(ec, "cannot list folder", dir);
  // Drops the folder and its separator: "<dir>/data/sub" becomes "data/sub", the same "/"-joined
  // form open_zip stores.
  const std::size_t prefix = dir.native().size() + 1;
  for (const fs::recursive_directory_iterator end; it != end;) {
    // Links are not followed: a link to a folder is no folder of the skill's.
    if (it->symlink_status(ec).type() == fs::file_type::directory &&
        folders.insert(it->path().native().substr(prefix)).second &&
        folders.size() > MAX_PACKAGE_FOLDERS) {
      throw ValueError("技能包与保留的已安装文件合计的文件夹数超过上限 " +
                       std::to_string(MAX_PACKAGE_FOLDERS) + "，可用 force 重新安装");
    }
    // ec is set by symlink_status, which the condition always calls first, so this catches a
    // failed status before moving on.
    if (ec) skills::detail::throw_os(ec, "cannot stat", it->path());
    // A failed increment is turned into an OS error, not a silent end of the listing.
    it.increment(ec);
    if (ec) skills::detail::throw_os(ec, "cannot list folder", dir);
  }
}

// Unpacks the checked archive into the open folder `root_fd` (shown as `root`).
void extract_zip(zip_t* archive, int root_fd, const fs::path& root) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // total counts bytes as libzip decompresses them across all members, so a small package that
  // expands too far is stopped partway, in the staging folder, before anything is put in place.
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = member_name(archive, i);
    const auto parts = member_parts(name);
    if (parts.empty()) continue;
    fs::path shown = root;
    for (const auto& p : parts) shown /= p;
    // A folder member only creates its folders; no file is opened.
    if (name.back() == '/') {
      Fd dir(open_dirs(root_fd, parts, parts.size(), shown));
      continue;
    }
    // The member is opened before its file is created, so a member libzip cannot open leaves no
    // empty file behind.
    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0));
    if (!in) {
      throw ValueError("技能包不是有效的 ZIP 文件: " + std::string(zip_strerror(archive)) + ": " +
                       name);
    }
    Fd dir(open_dirs(root_fd, parts, parts.size() - 1, shown));
    Fd out(open_member_file(dir.fd, parts.back(), shown));
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
      if (n < 0) {
        throw ValueError("技能包不是有效的 ZIP 文件: " + std::string(zip_file_strerror(in.get())) +
                         ": " + name);
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // The limit is checked before the write, so the bytes that cross it are never written.
      if (total > MAX_UNPACKED_BYTES) {
        throw ValueError("技能包解压后超过上限 " + std::to_string(MAX_UNPACKED_BYTES) + " 字节");
      }
      write_all(out.fd, buf.data(), static_cast<std::size_t>(n), shown);
    }
  }
}

// Refuses every scheme but http and https before anything is sent.
void check_scheme(const std::string& url) {
  const auto colon = url.find(':');
  const std::string scheme =
      core::text::to_lower(colon == std::string::npos ? std::string() : url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    throw SkillRemoteError("下载地址只支持 http 和 https: " + core::text::quote_repr(scheme), url);
  }
}

// The status is not checked here; each caller judges the response itself.
http::Response download(const std::string& url) {
  check_scheme(url);
  http::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.max_redirects = kMaxRedirects;
  req.timeout = kDownloadPhaseTimeout;
  req.total_timeout = kDownloadTotalTimeout;
  req.max_body_bytes = MAX_PACKAGE_BYTES;
  return http::request(req);
}

// The kernel's system name lowercased, e.g. "Linux" becomes "linux", which the install report
// sends as the platform.
std::string platform_name() {
  utsname u{};
  if (::uname(&u) != 0) throw Error("uname failed");
  return core::text::to_lower(u.sysname);
}

// The same four keys as the success payload, with data null.
Json failure(const std::string& command, Json error) {
  Json out = Json::object();
  out["success"] = false;
  out["command"] = command;
  out["data"] = nullptr;
  out["error"] = std::move(error);
  return out;
}

}  // namespace

// Exactly one "@": "a@b@c" and "alice" fail here. Only the skill part is checked further; both
// parts keep any white space, so " x@zem " gives " x" and "zem ".
std::pair<std::string, std::string> _parse_identifier(std::string_view identifier) {
  if (std::count(identifier.begin(), identifier.end(), '@') != 1) {
    throw ValueError("无效的 Skill 标识符: " + core::text::quote_repr(identifier) +
                     "，应为 username@skill_name 格式");
  }
  const auto at = identifier.find('@');
  std::string user(identifier.substr(0, at));
  std::string skill(identifier.substr(at + 1));
  if (user.empty() || skill.empty() || skill.find(':') != std::string::npos ||
      !skills::detail::is_plain_skill_name(skill)) {
    throw ValueError("标识符格式错误: " + core::text::quote_repr(identifier));
  }
  return {std::move(user), std::move(skill)};
}

// The name is checked again because this function can be called on its own, not only after
// _parse_identifier.
fs::path _build_skill_dir(const std::string& skill_name, std::string_view content,
                          const Json& version, bool keep_existing) {
  if (!skills::detail::is_plain_skill_name(skill_name)) {
    throw ValueError("无效的 Skill 名称: " + core::text::quote_repr(skill_name));
  }
  // A record whose latest_version is null reaches here as null and fails with this TypeError.
  if (!version.is_string()) throw TypeError("目标版本必须是文本");
  // Any content that does not start with the four ZIP bytes, including content shorter than four
  // bytes, is written as SKILL.md.
  const bool zip = content.size() >= 4 && content.substr(0, 4) == detail::ZIP_MAGIC;
  // The package is checked before the lock and the staging folder exist, so a bad archive fails
  // with nothing made.
  CheckedZip package = zip ? open_zip(content) : CheckedZip{};
  const fs::path central_root = packaging::get_central_skills_dir();
  const fs::path skill_dir = central_root / skill_name;
  // Held until return, covering the copy, the unpacking and put_in_place.
  const staging::SkillLock lock = staging::lock_skill(central_root, skill_name);
  staging::HeldDir building = staging::make_staging(central_root);
  // Only a real folder is kept; a link there is not copied. The folder budget is checked before
  // the copy, so an over-budget package fails before copying.
  if (keep_existing && skills::detail::is_dir(skill_dir) && !skills::detail::is_link(skill_dir)) {
    add_kept_folders(skill_dir, package.folders);
    // The package is then unpacked over this copy: members replace files of the same name, and
    // others stay.
    core::files::copy_tree(skill_dir, building.path());
  }
  // Opened without following links; every later write is made relative to this descriptor.
  Fd root(::open(building.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) skills::detail::throw_os(errno, "cannot open folder", building.path());
  if (zip) {
    // skill_dir is passed only to name paths in errors; the files go into the staging folder under
    // root.
    extract_zip(package.archive.get(), root.fd, skill_dir);
  } else {
    write_member(root.fd, {"SKILL.md"}, content, skill_dir / "SKILL.md");
  }
  Json doc = Json::object();
  doc["version"] = version;
  doc["name"] = skill_name;
  core::json::WriteOptions opts;
  opts.ensure_ascii = false;
  // Written after the package, so it replaces any data/VERSION.json from the package or the kept
  // copy; ensure_ascii off leaves non-ASCII text as is.
  write_member(root.fd, {"data", "VERSION.json"}, core::json::dump(doc, opts),
               skill_dir / "data" / "VERSION.json");
  ::fchmod(root.fd, 0755);
  // The folder is moved to skill_dir only now, complete; before this the installed folder is
  // untouched.
  staging::put_in_place(building, skill_dir);
  return skill_dir;
}

// Setting an empty function turns the hook off, because the install only calls it when it is
// non-empty.
void detail::set_copy_made_hook(std::function<void()> hook) { copy_made_hook = std::move(hook); }

// Only status 200 is accepted, so a 204 with an empty body fails too; the parent folders are made
// only after a good answer, so a failure leaves none.
void _download_skill_file(const std::string& download_url, const fs::path& dest_path) {
  const http::Response resp = download(download_url);
  if (resp.status != 200) {
    throw SkillRemoteError("下载技能文件失败，HTTP " + std::to_string(resp.status), download_url,
                           resp.status);
  }
  if (dest_path.has_parent_path()) core::files::make_dirs(dest_path.parent_path(), 0755);
  core::files::write_file_atomic(dest_path, resp.body, 0644);
}

Json install_remote_skill(std::string_view identifier, const InstallOptions& options) {
  const std::string command = "skills install " + std::string(identifier);
  std::string username, skill_name;
  // Only ValueError is caught: an unknown runtime fails here before any request is made.
  try {
    std::tie(username, skill_name) = _parse_identifier(identifier);
    services::manager::check_runtime(options.runtime);
  } catch (const ValueError& e) {
    return failure(command, error_to_dict(e));
  }

  client::MarketplaceClient market;  // unguarded: a bad setting reaches the caller

  Json record;
  try {
    record = market.get_by_identifier(username, skill_name);
  } catch (const std::exception& e) {
    return failure(command, error_to_dict(e));
  }
  // A record that is not a map is thrown, not returned as a payload.
  if (!record.is_object()) throw TypeError("市场返回的 Skill 记录不是对象");
  // A missing id is passed on as null.
  const Json skill_id = record.contains("id") ? record["id"] : Json(nullptr);
  // An empty version string counts as not asked: the record's latest_version is the target, or
  // "1.0.0" when there is none, and the download address is asked with no version. A record of
  // just {"id": "8"} gives "1.0.0".
  const bool version_asked = options.version && !options.version->empty();
  const Json target_version = version_asked                       ? Json(*options.version)
                              : record.contains("latest_version") ? record["latest_version"]
                                                                  : Json("1.0.0");

  std::optional<std::string> url;
  try {
    url = market.get_download_url(skill_id, version_asked ? options.version : std::nullopt);
  } catch (const std::exception& e) {
    return failure(command, error_to_dict(e));
  }
  // Both null and empty addresses give this fixed payload.
  if (!url || url->empty()) {
    return failure(command,
                   Json{{"type", "SkillRemoteError"}, {"message", "服务端未返回下载地址"}});
  }

  std::string content;
  try {
    http::Response resp = download(*url);
    if (!resp.ok()) {
      throw SkillRemoteError("下载技能包失败，HTTP " + std::to_string(resp.status), *url,
                             resp.status);
    }
    content = std::move(resp.body);
  } catch (const SkillRemoteError& e) {
    return failure(command, error_to_dict(e));
  } catch (const http::HttpError& e) {
    return failure(
        command, error_to_dict(SkillRemoteError("下载技能包失败: " + std::string(e.what()), *url)));
  } catch (const std::exception& e) {
    return failure(command, error_to_dict(e));
  }

  // One install of the skill at a time, across processes: from reading what is installed
  // until it is linked.
  const fs::path central_root = packaging::get_central_skills_dir();
  const fs::path central_dir = central_root / skill_name;
  std::optional<staging::SkillLock> lock;
  try {
    lock.emplace(staging::lock_skill(central_root, skill_name));
  } catch (const std::exception& e) {
    return failure(command, error_to_dict(e));
  }

  // Settle the installed folder: kept (same version, no force) or replaced. Nothing is
  // removed here; the new folder takes its place only once it is complete.
  staging::sweep_staging(central_root);
  bool replaced = false;
  bool keep = false;
  // A link is thrown, not returned as a payload. With force the existing folder is always
  // replaced; otherwise it is kept only when its recorded version equals the target text:
  // installed "1.2.0" and target "1.2.0" keep it, target "2.0.0" replaces it. replaced stays false
  // when nothing was installed.
  if (skills::detail::exists(central_dir)) {
    if (skills::detail::is_link(central_dir)) {
      skills::detail::throw_os(ELOOP, "cannot replace a skill folder that is a link", central_dir);
    }
    if (options.force) {
      replaced = true;
    } else {
      const auto installed = staging::installed_version(central_dir);
      keep = installed && target_version.is_string() &&
             *installed == target_version.get<std::string>();
      replaced = !keep;
    }
  }

  try {
    // keep is passed on as keep_existing.
    _build_skill_dir(skill_name, content, target_version, keep);
  } catch (const std::exception& e) {
    return failure(command, error_to_dict(e));
  }

  services::manager::SkillsManager manager;
  services::manager::InstallCentralResult batch_result;
  try {
    // The manager gets a separate copy, in its own staging folder, of the freshly placed central
    // folder.
    staging::HeldDir tmp = staging::make_staging(central_root);
    const fs::path tmp_template = tmp.path() / skill_name;
    core::files::copy_tree(central_dir, tmp_template);
    if (copy_made_hook) copy_made_hook();
    batch_result = manager._install_central(skill_name, {.template_dir = tmp_template,
                                                         .link_targets = std::nullopt,
                                                         .cwd = skills::detail::home_dir(),
                                                         .runtime = options.runtime,
                                                         .force = options.force});
    tmp.remove();  // a failed clean-up fails the install
  } catch (const std::exception& e) {
    return failure(command, error_to_dict(e));
  }
  // The lock is released once the links are made, before the report, so the network call does not
  // hold up other installs of the skill.
  lock.reset();

  try {
    Json report = Json::object();
    report["version"] = target_version;
    // No runtime, or an empty one, is reported as "claude".
    report["runtime"] = options.runtime && !options.runtime->empty() ? *options.runtime : "claude";
    report["platform"] = platform_name();
    report["cli_version"] = version::get_version();
    report["client_id"] = tally_sender::_get_client_id();
    market.record_install(skill_id, report);
  } catch (const std::exception& e) {
    // Any failure of the report, including building it, is logged at debug level and does not
    // change the result.
    logger()->debug("安装回调失败（忽略）: {}", e.what());
  }

  Json installs = Json::array();
  // Unguarded: a throwing to_dict escapes to the caller.
  for (const auto& item : batch_result.installs) installs.push_back(item.to_dict());
  // Keys are inserted in the order the tests expect to read them back.
  Json data = Json::object();
  data["identifier"] = std::string(identifier);
  data["skill_name"] = skill_name;
  data["version"] = target_version;
  data["replaced"] = replaced;
  data["central_dir"] = central_dir.string();
  data["installs"] = std::move(installs);
  Json out = Json::object();
  out["success"] = true;
  out["command"] = command;
  out["data"] = std::move(data);
  out["error"] = nullptr;
  return out;
}

}  // namespace quorix::skills::marketplace::skill_fetcher
