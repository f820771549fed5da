/*
 * Builds a map from result-field name to a short description by walking the Markdown files of a
 * reference folder, then laying the built-in titles over that map. load_field_glossary picks the
 * root: the one given, or the first existing folder from _discover_reference_root.
 * _load_markdown_tables walks that folder level by level and reads each "*.md" entry with
 * read_entry. add_rows passes each line through _parse_markdown_row, _split_field_names and
 * _clean_desc, and shares one `seen` set so the first description of a name wins across all files.
 * Failed system calls become FileNotFoundError, PermissionError or OSError through errno.
 */
#include "quorix/seller_sprite/export/field_glossary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"

namespace quorix::seller_sprite::export_::field_glossary {

namespace text = core::text;

const Json BUILTIN_FIELD_TITLES = Json::object({
    {"asin", "ASIN"},
    {"sku", "SKU"},
    {"brand", "品牌"},
    {"title", "商品标题"},
    {"parent", "父ASIN"},
    {"nodeLabelPath", "类目路径"},
    {"categoryName", "类目"},
    {"category1Name", "大类目"},
    {"bsrRank", "BSR排名"},
    {"amzUnit", "月销量"},
    {"totalUnits", "销量"},
    {"totalAmount", "销售额"},
    {"price", "价格"},
    {"coupon", "Coupon"},
    {"questions", "Q&A"},
    {"reviews", "评分数"},
    {"rating", "评分"},
    {"fba", "FBA"},
    {"profit", "毛利率"},
    {"availableDate", "上架时间"},
    {"fulfillment", "配送方式"},
    {"lqs", "LQS"},
    {"sellerName", "卖家"},
    {"sellerType", "卖家类型"},
    {"sellerNation", "卖家所属地"},
    {"bestSeller", "Best Seller标识"},
    {"amazonChoice", "AC推荐词"},
    {"newRelease", "New Release标识"},
    {"keyword", "关键词"},
    {"keywords", "关键词"},
    {"keywordCn", "关键词翻译"},
    {"keywordJp", "关键词日文"},
    {"searches", "月搜索量"},
    {"purchases", "购买量"},
    {"purchaseRate", "购买率"},
    {"impressions", "展示量"},
    {"clicks", "点击量"},
    {"products", "商品数"},
    {"supplyDemandRatio", "需供比"},
    {"adProducts", "广告竞品数"},
    {"bid", "PPC竞价"},
    {"avgPrice", "均价"},
    {"avgReviews", "平均评分数"},
    {"avgRating", "平均评分"},
    {"titleDensity", "标题密度"},
    {"spr", "SPR"},
    {"relevancy", "相关度"},
    {"trafficPercentage", "流量占比"},
});

namespace {

// Counted in code points by text::prefix, so 41 CJK characters are cut to 40, not to a byte count.
constexpr std::size_t kMaxDescLength = 40;

// Throws the error type that matches `err` for an operation on `path`.
[[noreturn]] void throw_os_error(int err, const fs::path& path) {
  // Gives, for example, "[Errno N] <strerror text>: '<path>'", with N the errno value.
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  // current_dir passes an empty path, so a getcwd failure carries no quoted path.
  if (!path.empty()) message += ": '" + path.string() + "'";
  if (err == ENOENT) throw FileNotFoundError(message, err);
  if (err == EACCES || err == EPERM) throw PermissionError(message, err);
  throw OSError(message, err);
}

// Whether `path` exists (following symbolic links). Absence, also behind a non-folder or a
// link loop, is false; any other failure of the test throws.
bool path_exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  // ENOTDIR arises when a component of the path is a regular file. Treating it as absence lets a
  // candidate below a file count as missing.
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
  // For example, EACCES on a folder above makes the test throw PermissionError instead of
  // reporting absence.
  throw_os_error(err, path);
}

fs::path current_dir() {
  std::string buffer(256, '\0');
  // getcwd fails with ERANGE while the buffer is too short, so the size doubles (256, 512, 1024,
  // and so on) until the path fits.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    const int err = errno;
    // A removed working directory gives ENOENT here, which surfaces as FileNotFoundError from
    // load_field_glossary.
    if (err != ERANGE) throw_os_error(err, {});
    buffer.resize(buffer.size() * 2);
  }
  // c_str stops at the first NUL, which drops the unused padding of the buffer.
  return fs::path(buffer.c_str());
}

fs::path below(const fs::path& base) {
  return base / "tmp" / "fernhill-kit" / "src" / "fernhill_kit" / "reference";
}

bool ends_with_md(const std::string& name) {
  // The match is case-sensitive, so "UPPER.MD" is not read, but ".md" and ".h.md" are.
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0;
}

// Throws the error of a failed open or read of a matched entry.
[[noreturn]] void throw_read_error(int err, std::string_view what, const fs::path& path) {
  const std::string message =
      std::string(what) + ": " + std::strerror(err) + ": '" + path.string() + "'";
  if (err == ENOENT) throw FileNotFoundError(message, err);
  if (err == EACCES || err == EPERM) throw PermissionError(message, err);
  throw OSError(message, err);
}

// Reads a matched entry as text; nullopt for an entry that is no regular file (a FIFO, a
// socket, a device), which is passed over: opening a FIFO would wait for a writer. A folder
// fails like opening a folder as a file does. The kind is checked again on the open
// descriptor, so an entry swapped for a FIFO after the first look cannot block either.
std::optional<std::string> read_entry(const fs::path& path) {
  struct stat st;
  // A failed stat falls through to open, which reports the real error. A dangling link, for
  // example, fails there with ENOENT.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
  }
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The open is retried while a
    // signal interrupts it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_read_error(errno, "cannot open", path);
  // Closes the descriptor on every exit path, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) throw_read_error(errno, "cannot read", path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_read_error(errno, "cannot read", path);
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  // Lossy decoding means stray invalid bytes do not fail the read. The test file containing 0xFF
  // and 0xFE still yields its rows.
  return text::decode_utf8_lossy(raw);
}

// Adds the rows of one file whose fields are not in `seen` yet.
void add_rows(const std::string& content, Json& out, std::unordered_set<std::string>& seen) {
  for (const std::string& line : text::split_lines(content)) {
    auto row = _parse_markdown_row(line);
    if (!row) continue;
    for (std::string& name : _split_field_names(row->first)) {
      // `out` keeps insertion order, and `seen` makes a later row for the same name a no-op. A
      // cell such as "alpha/beta" gives both names the same description.
      if (seen.insert(name).second) out[std::move(name)] = row->second;
    }
  }
}

}  // namespace

std::optional<fs::path> _discover_reference_root() {
  const fs::path cwd = current_dir();
  // The working directory is tried before its parent, and any kind of entry counts. A file at the
  // first candidate therefore wins, and it then yields no tables.
  for (const fs::path& candidate : {below(cwd), below(cwd.parent_path())}) {
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

Json _load_markdown_tables(const fs::path& root) {
  Json out = Json::object();
  std::unordered_set<std::string> seen;
  std::error_code ec;
  // is_directory follows links, so a root given as a link to a folder is still walked. A missing
  // root or a file root gives an empty map.
  if (!fs::is_directory(root, ec)) return out;

  // Level by level: a folder's entries are read before any folder below it is listed.
  std::deque<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.front());
    folders.pop_front();

    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;  // a folder that cannot be listed is passed over
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(*it);
    }
    // An error midway through a listing drops that whole folder, including the entries already
    // collected.
    if (ec) continue;
    // Native byte order puts "." before uppercase letters and uppercase before lowercase. This is
    // why ".h.md" is read first in the root.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                return a.path().filename().native() < b.path().filename().native();
              });

    for (const fs::directory_entry& entry : entries) {
      // The name is tested before the kind, so a folder named "x.md" reaches read_entry and throws
      // EISDIR. A link named "*.md" is read through its target.
      if (ends_with_md(entry.path().filename().native())) {
        if (std::optional<std::string> content = read_entry(entry.path())) {
          add_rows(*content, out, seen);
        }
      }
      std::error_code kind_ec;
      // is_symlink does not follow links, so a link to a folder is never queued. Any error while
      // testing the kind also leaves the entry unqueued.
      if (!entry.is_symlink(kind_ec) && !kind_ec && entry.is_directory(kind_ec) && !kind_ec) {
        folders.push_back(entry.path());
      }
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> _parse_markdown_row(std::string_view line) {
  // '|' must be the very first byte. A leading space, an ideographic space or a BOM makes the line
  // no row.
  if (line.empty() || line.front() != '|') return std::nullopt;
  // This also rejects a row whose description merely contains "---".
  if (line.find("---") != std::string_view::npos) return std::nullopt;

  // Strips every pipe at both ends: "|| a | b ||" becomes " a | b ".
  const std::string inner = text::trim_chars(text::trim(line), U"|");
  // Every "|" splits, even one after a backslash, so "x \| y" gives two cells.
  std::vector<std::string> cells = text::split(inner, "|");
  for (std::string& cell : cells) cell = text::trim_chars(text::trim(cell), U"`");
  // "| a |" leaves the single cell "a" and is no row.
  if (cells.size() < 2) return std::nullopt;

  // Only the first and last cells count. "| a | middle | last |" gives ("a", "last").
  const std::string& field = cells.front();
  // Header cells are matched exactly, so a lowercase "field" header passes as a row.
  if (field == "字段" || field == "参数" || field == "Field") return std::nullopt;
  std::string desc = _clean_desc(cells.back());
  // The description is checked after cleaning, so a cell holding only white space counts as empty.
  if (field.empty() || desc.empty()) return std::nullopt;
  return std::make_pair(field, std::move(desc));
}

std::vector<std::string> _split_field_names(std::string_view value) {
  // These markers are removed anywhere in the cell. "badge.{bestSeller,newRelease}" becomes
  // "bestSeller,newRelease".
  std::string cell = text::replace_all(value, "items[].", "");
  cell = text::replace_all(cell, "badge.{", "");
  cell = text::replace_all(cell, "}", "");

  std::vector<std::string> names;
  std::size_t start = 0;
  // "/" and "," are single bytes that never occur inside a longer UTF-8 sequence.
  for (std::size_t i = 0; i <= cell.size(); ++i) {
    // Running i up to cell.size() flushes the final piece without a separate step after the loop.
    if (i == cell.size() || cell[i] == '/' || cell[i] == ',') {
      std::string piece = text::trim(std::string_view(cell).substr(start, i - start));
      // Invalid pieces drop silently. "1abc/_x/ok/a-b" gives only "ok", and the empty pieces of
      // "a//b" are dropped too.
      if (_is_field_name(piece)) names.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return names;
}

bool _is_field_name(std::string_view value) {
  // Only ASCII letters count. Each byte of a UTF-8 multi-byte character fails this test, so "名字"
  // and "ａ" are rejected.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (value.empty() || !letter(value.front())) return false;
  return std::all_of(value.begin() + 1, value.end(),
                     [&](char c) { return letter(c) || digit(c) || c == '_' || c == '.'; });
}

std::string _clean_desc(std::string_view value) {
  std::u32string collapsed;
  bool in_space = false;
  // Decoding to code points lets U+3000, U+00A0 and U+2028 count as space, and makes the later cut
  // land on whole characters.
  for (char32_t c : text::to_u32(value)) {
    if (text::is_space(c)) {
      if (!in_space) collapsed.push_back(U' ');
      in_space = true;
    } else {
      collapsed.push_back(c);
      in_space = false;
    }
  }
  // Trimming happens before the cut, so the result may end in a blank. For example, 39 "x"
  // followed by "   yz" collapses to "x…x yz" and is cut to 39 "x" plus " ".
  return text::prefix(text::trim(text::from_u32(collapsed)), kMaxDescLength);
}

Json load_field_glossary(std::optional<fs::path> reference_root) {
  Json result = Json::object();
  // A given root is used even when it is missing; discovery runs only when no root is passed.
  std::optional<fs::path> root =
      reference_root ? std::move(reference_root) : _discover_reference_root();
  // path_exists may throw, for example PermissionError when a folder above the root cannot be
  // searched.
  if (root && path_exists(*root)) {
    const Json tables = _load_markdown_tables(*root);
    // Copying the tables first keeps their order of discovery at the front of the result.
    for (const auto& [name, desc] : tables.items()) result[name] = desc;
  }
  // Assigning an existing key keeps its position. In the tests "asin" stays second after the table
  // keys, with its built-in title, while the remaining built-ins are appended in their own order.
  for (const auto& [name, title] : BUILTIN_FIELD_TITLES.items()) result[name] = title;
  return result;
}

}  // namespace quorix::seller_sprite::export_::field_glossary
