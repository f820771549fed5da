/*
 * Writes Json values as text and reads text back into Json values. The Writer walks a value
 * recursively into one string, which dump returns whole and which dump_to and dump_members_to hand
 * to a TextSink in pieces of about DUMP_PIECE_BYTES. Options choose indentation, separators, key
 * order, ASCII escaping and whether non-finite numbers are allowed. The Parser reads a whole
 * document in one pass with a position index, keeps the items of open containers on two shared
 * stacks, and reports faults as JsonDecodeError with line, column and character index. read_file
 * reads a file with system calls and maps failures to typed OS errors.
 */
#include "quorix/core/json.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"

namespace quorix::core::json {
namespace {

// ---------------------------------------------------------------------------------------
// Writer

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Escapes of the common writers: \" \\ \n \r \t \b \f, other controls as \u00XX. With
// ensure_ascii, DEL and every non-ASCII character become \uXXXX (surrogate pairs past the
// BMP) and bytes that are not UTF-8 are dropped; otherwise those are written as they are.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  auto ascii = [&](unsigned char c) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
          append_u_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  };
  // In raw mode bytes from 0x80 up and DEL pass through unchanged; only controls, quote and
  // backslash end a run.
  if (!ensure_ascii) {
    // Runs of bytes that need no escape are copied whole.
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t run = i;
      while (run < s.size()) {
        const auto c = static_cast<unsigned char>(s[run]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++run;
      }
      out.append(s, i, run - i);
      // The byte that ended the run goes through the escape switch, then scanning resumes just
      // after it.
      if (run < s.size()) ascii(static_cast<unsigned char>(s[run++]));
      i = run;
    }
  } else {
    for (char32_t c : text::to_u32(s)) {
      if (c < 0x80) {
        ascii(static_cast<unsigned char>(c));
      } else if (c < 0x10000) {
        append_u_escape(out, static_cast<unsigned>(c));
      } else {
        // A character past the BMP becomes a surrogate pair; e.g. U+1F600 gives v = 0xF600, high
        // 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
        const char32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      }
    }
  }
  out.push_back('"');
}

template <class Integer>
void write_integer(std::string& out, Integer n) {
  // 24 bytes hold any 64-bit integer with its sign, which takes at most 20 characters.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// The common case of text::float_repr, without its general search: a value from 1e-4 up to
// 1e15 that is a whole number m below 1e15 over 10^k (k at most 6), as prices and rates are.
// No other decimal of 15 digits or fewer reads back as the same double, so the digits of m are
// its shortest round-trip digits; they are written in float_repr's plain notation (at least
// one digit after the point). False, with nothing written, for every other value.
bool append_short_decimal(std::string& out, double d) {
  const double a = std::fabs(d);
  // Written as a negated test so that NaN also returns false.
  if (!(a >= 1e-4 && a < 1e15)) return false;
  static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  for (std::size_t k = 0; k < std::size(kScale); ++k) {
    const double m = a * kScale[k];
    if (m >= 1e15) return false;
    // Division is correctly rounded, as reading the decimal m / 10^k is: equal results mean
    // that decimal reads back as `a`.
    if (m != std::trunc(m) || m / kScale[k] != a) continue;
    char digits[24];
    const auto n = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr - digits);
    const std::size_t whole = n > k ? n - k : 0;
    char fraction[8];
    std::size_t f = 0;
    // Zeros pad a fraction longer than m's digits: 0.005 is found at k=3 with m=5, n=1, so
    // whole=0, the fraction is "00" + "5", and the output is "0.005".
    for (std::size_t z = n; z < k; ++z) fraction[f++] = '0';
    for (std::size_t i = whole; i < n; ++i) fraction[f++] = digits[i];
    while (f > 0 && fraction[f - 1] == '0') --f;
    // The sign comes from d because `a` holds only the magnitude.
    if (std::signbit(d)) out.push_back('-');
    if (whole == 0) {
      out.push_back('0');
    } else {
      out.append(digits, whole);
    }
    out.push_back('.');
    if (f == 0) {
      out.push_back('0');
    } else {
      out.append(fraction, f);
    }
    return true;
  }
  return false;
}

// Writes into `out`; with a sink, hands `out` over whenever it has grown to a piece and
// starts it again, so that the text never stands whole in memory.
class Writer {
 public:
  Writer(const WriteOptions& options, const TextSink* sink = nullptr) : o_(options), sink_(sink) {
    // A negative indent acts as 0: newlines are still written, just without spaces.
    if (o_.indent) indent_ = static_cast<std::size_t>(std::max(*o_.indent, 0));
    // The default item separator is "," when indenting, since a newline follows, and ", "
    // otherwise; key_separator is always used exactly as given.
    item_sep_ = o_.item_separator ? *o_.item_separator : (o_.indent ? "," : ", ");
  }

  // Dispatches on the stored type; signed and unsigned integers are written exactly, floats
  // through write_float, containers recursively with level + 1.
  void write(std::string& out, const Json& v, std::size_t level) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        write_integer(out, v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        write_integer(out, v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        write_float(out, v.get<double>());
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), o_.ensure_ascii);
        return;
      case Json::value_t::array:
        write_array(out, v, level);
        return;
      case Json::value_t::object:
        write_object(out, v, level);
        return;
      case Json::value_t::binary:
        // Binary and discarded values have no JSON form and throw TypeError.
        throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw TypeError("Object of type discarded is not JSON serializable");
    }
  }

  // An object of `members`, in their order.
  void write_members(std::string& out, std::initializer_list<Member> members, std::size_t level) {
    // Each member becomes a key and a value pointer, so lists of members and Json objects share
    // write_entries.
    write_entries(out, members.begin(), members.end(), level, [](const Member* m) {
      return std::pair<std::string_view, const Json*>(m->key, m->value);
    });
  }

  // Hands what is left to the sink.
  void finish(std::string& out) {
    // With no sink, `out` is only cleared.
    if (sink_ != nullptr && !out.empty()) (*sink_)(out);
    out.clear();
  }

 private:
  void write_float(std::string& out, double d) {
    if (std::isfinite(d)) {
      // Finite values try the short decimal first and fall back to text::float_repr.
      if (!append_short_decimal(out, d)) out += text::float_repr(d);
      return;
    }
    // NaN and infinities are refused unless allow_nan is set; they are then written as the bare
    // words that parse_value reads back.
    if (!o_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  void newline(std::string& out, std::size_t level) {
    out.push_back('\n');
    out.append(level * indent_, ' ');
  }

  // Checked after each array item and object member at any depth, so a piece passes
  // DUMP_PIECE_BYTES by at most the text written since the previous check.
  void hand_over_piece(std::string& out) {
    if (sink_ != nullptr && out.size() >= DUMP_PIECE_BYTES) {
      (*sink_)(out);
      out.clear();
    }
  }

  void write_array(std::string& out, const Json& v, std::size_t level) {
    // An empty array stays "[]" even when indenting, with no newline inside.
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      // The separator comes before the newline, so each line ends in the separator.
      if (!first) out += item_sep_;
      first = false;
      if (o_.indent) newline(out, level + 1);
      write(out, item, level + 1);
      hand_over_piece(out);
    }
    if (o_.indent) newline(out, level);
    out.push_back(']');
  }

  void write_object(std::string& out, const Json& v, std::size_t level) {
    const auto& members = v.get_ref<const Json::object_t&>();
    if (!o_.sort_keys) {
      write_entries(out, members.begin(), members.end(), level, [](auto it) {
        return std::pair<std::string_view, const Json*>(it->first, &it->second);
      });
      return;
    }
    // Sorting pairs of key view and value pointer leaves the object itself untouched.
    std::vector<std::pair<std::string_view, const Json*>> sorted;
    sorted.reserve(members.size());
    for (const auto& [key, value] : members) sorted.emplace_back(key, &value);
    // Keys compare byte by byte, so "B" sorts before "a".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    write_entries(out, sorted.begin(), sorted.end(), level, [](auto it) { return *it; });
  }

  // An object of the entries [first, last); `entry(it)` gives an entry's key and value.
  template <class It, class Entry>
  void write_entries(std::string& out, It first, It last, std::size_t level, Entry entry) {
    // An empty object stays "{}" even when indenting.
    if (first == last) {
      out += "{}";
      return;
    }
    out.push_back('{');
    for (It it = first; it != last; ++it) {
      if (it != first) out += item_sep_;
      if (o_.indent) newline(out, level + 1);
      const auto [key, value] = entry(it);
      write_string(out, key, o_.ensure_ascii);
      out += o_.key_separator;
      write(out, *value, level + 1);
      hand_over_piece(out);
    }
    if (o_.indent) newline(out, level);
    out.push_back('}');
  }

  // Held by reference: the options must outlive the Writer, as they do in dump, dump_to and
  // dump_members_to.
  const WriteOptions& o_;
  const TextSink* sink_;
  std::size_t indent_ = 0;
  std::string item_sep_;
};

// ---------------------------------------------------------------------------------------
// Reader

locale_t c_locale() {
  // Created once and never freed; strtod_l with this locale reads '.' as the decimal point
  // whatever the process locale is.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 1000;

// Reads one document from a borrowed view, so the text must outlive the Parser; pos_ only moves
// forward.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json parse_document() {
    // A leading UTF-8 byte-order mark is refused with this message rather than skipped.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    }
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    // Anything but whitespace after the first value fails, e.g. "1 2" fails with Extra data at
    // char 2.
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  // Messages name the line, column and character index (in code points) of the fault.
  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    // Clamped so a position at or past the end still describes the whole text.
    at = std::min(at, s_.size());
    const std::string_view before = s_.substr(0, at);
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t last_nl = before.rfind('\n');
    const std::string_view line_text =
        last_nl == std::string_view::npos ? before : before.substr(last_nl + 1);
    const std::size_t column = text::length(line_text) + 1;
    throw JsonDecodeError(what + ": line " + std::to_string(line) + " column " +
                          std::to_string(column) + " (char " +
                          std::to_string(text::length(before)) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Only the four JSON whitespace characters are skipped.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // depth counts open containers and only rises when an array or object is entered.
  Json parse_value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      case '"':
        return Json(parse_string());
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case 'n':
        if (starts_with("null")) {
          pos_ += 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (starts_with("true")) {
          pos_ += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (starts_with("false")) {
          pos_ += 5;
          return Json(false);
        }
        break;
      case 'N':
        if (starts_with("NaN")) {
          pos_ += 3;
          return Json(std::nan(""));
        }
        break;
      case 'I':
        if (starts_with("Infinity")) {
          pos_ += 8;
          // NaN, Infinity and -Infinity are the words the writer emits with allow_nan.
          return Json(HUGE_VAL);
        }
        break;
      case '-':
        // A '-' not followed by "Infinity" falls through to the number path below.
        if (starts_with("-Infinity")) {
          pos_ += 9;
          return Json(-HUGE_VAL);
        }
        break;
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto number = parse_number()) return *number;
    }
    fail("Expecting value", pos_);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?; nullopt (position unchanged) when no number starts.
  std::optional<Json> parse_number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < s_.size() && s_[i] == '-') ++i;
    if (i >= s_.size() || !is_digit(s_[i])) return std::nullopt;
    // A leading zero ends the integer part, so "012" reads 0 and stops at '1'.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < s_.size() && is_digit(s_[i])) ++i;
    }
    bool is_float = false;
    // A '.' counts only when a digit follows, so "1." reads 1 and leaves the '.' for the caller to
    // reject.
    if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < s_.size() && is_digit(s_[i])) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      // An exponent without digits is left unread: "1e" reads 1 and stops at 'e'.
      if (j < s_.size() && is_digit(s_[j])) {
        is_float = true;
        i = j;
        while (i < s_.size() && is_digit(s_[i])) ++i;
      }
    }
    pos_ = i;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    if (!is_float) {
      // Whole numbers: int64, then uint64, then the nearest double.
      std::int64_t v = 0;
      // E.g. 9223372036854775808 overflows int64 and is kept as uint64, while -9223372036854775809
      // overflows both and becomes a double.
      if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      std::uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) return Json(u);
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc()) return Json(d);
    // Out of a double's range: the C reader's answer (infinity, or zero and denormals).
    const std::string literal(first, last);
    // E.g. 1e400 becomes infinity and 1e-400 becomes 0.
    return Json(strtod_l(literal.c_str(), nullptr, c_locale()));
  }

  // Reads four hex digits of either case starting at `at`; -1 when fewer than four remain or any
  // one is not hex.
  int hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // Starts at the opening quote and returns with pos_ just past the closing one. Each raw run is
  // checked as UTF-8 before it is copied, and faults inside the string report its start.
  std::string parse_string() {
    const std::size_t begin = pos_;  // the opening quote
    ++pos_;
    std::string out;
    while (true) {
      // Copy the plain run up to the next quote, backslash or control character.
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        // Bytes from 0x80 up stay in the run; a raw control character ends it and is refused
        // below.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      const std::string_view chunk = s_.substr(run, pos_ - run);
      if (!text::is_valid_utf8(chunk)) fail("Invalid UTF-8 in string starting at", begin);
      out.append(chunk);
      if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const int unit = hex4(pos_ + 2);
          if (unit < 0) fail("Invalid \\uXXXX escape", pos_ + 1);
          char32_t cp = static_cast<char32_t>(unit);
          std::size_t consumed = 6;
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_ + 6, 2) == "\\u") {
            const int low = hex4(pos_ + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
              consumed = 12;
            }
          }
          // A lone surrogate has no UTF-8 form; it reads as U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          text::append_utf8(out, cp);
          pos_ += consumed;
          // continue skips the pos_ += 2 below, because pos_ already moved by `consumed`.
          continue;
        }
        default:
          fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // Containers gather their items on the parser's stacks and are then built at their final
  // size, once each.
  Json parse_array(int depth) {
    // The depth check runs before any item is read, so recursion stays within kMaxDepth
    // containers.
    if (depth > kMaxDepth) fail("Nesting too deep", pos_);
    ++pos_;  // [
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Json::array();
    }
    // base marks where this array's items begin on the shared stack. Nested containers push above
    // it and trim back to their own base before returning, so on success everything above base
    // belongs to this array.
    const std::size_t base = values_.size();
    while (true) {
      skip_ws();
      values_.push_back(parse_value(depth));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        break;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']')
        fail("Illegal trailing comma before end of array", pos_ - 1);
    }
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(values_.size() - base);
    for (std::size_t k = base; k < values_.size(); ++k) items.push_back(std::move(values_[k]));
    // Drops the moved-from entries so the stack is back to its height on entry.
    values_.resize(base);
    return out;
  }

  Json parse_object(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", pos_);
    ++pos_;  // {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Json::object();
    }
    const std::size_t base = values_.size();
    const std::size_t key_base = keys_.size();
    while (true) {
      // Checked for the first member and after each comma; member names must be quoted strings.
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        fail("Expecting property name enclosed in double quotes", pos_);
      }
      keys_.push_back(parse_string());
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      values_.push_back(parse_value(depth));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      const std::size_t comma = pos_;
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        fail("Illegal trailing comma before end of object", comma);
      }
    }
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(keys_.size() - key_base);
    // keys_ and values_ grow in step, one key per value, so v walks this object's values from
    // base.
    for (std::size_t k = key_base, v = base; k < keys_.size(); ++k, ++v) {
      // A repeated key keeps its first place and takes the last value.
      members[std::move(keys_[k])] = std::move(values_[v]);
    }
    keys_.resize(key_base);
    values_.resize(base);
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Items and member names of the containers being read, innermost last.
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

std::string quoted_path(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Builds "[Errno N] text: 'path'". ENOENT and EACCES/EPERM get their own subclasses, and every
// other errno becomes OSError.
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
  const std::string message =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + quoted_path(path);
  if (err == ENOENT) throw FileNotFoundError(message, err);
  if (err == EACCES || err == EPERM) throw PermissionError(message, err);
  throw OSError(message, err);
}

}  // namespace

std::string dump(const Json& value, const WriteOptions& options) {
  std::string out;
  // Without a sink, the whole text builds in `out`.
  Writer(options).write(out, value, 0);
  return out;
}

void dump_to(const Json& value, const WriteOptions& options, const TextSink& sink) {
  std::string piece;
  // Leaves room past one piece, since a piece is handed over only after it has reached
  // DUMP_PIECE_BYTES.
  piece.reserve(DUMP_PIECE_BYTES + DUMP_PIECE_BYTES / 4);
  Writer writer(options, &sink);
  writer.write(piece, value, 0);
  // finish hands over the last, shorter piece.
  writer.finish(piece);
}

void dump_members_to(std::initializer_list<Member> members, const WriteOptions& options,
                     const TextSink& sink) {
  std::string piece;
  piece.reserve(DUMP_PIECE_BYTES + DUMP_PIECE_BYTES / 4);
  Writer writer(options, &sink);
  writer.write_members(piece, members, 0);
  writer.finish(piece);
}

WriteOptions file_options() {
  WriteOptions options;
  // Two-space indent with raw UTF-8; the other options keep their defaults.
  options.indent = 2;
  options.ensure_ascii = false;
  return options;
}

std::string dump_for_file(const Json& value) { return dump(value, file_options()); }

Json parse(std::string_view text) { return Parser(text).parse_document(); }

Json read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      // errno is saved because close may change it.
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  try {
    return parse(content);
  } catch (const JsonDecodeError& e) {
    // Decode errors get the path as a prefix; OS errors already name it through throw_os_error.
    throw JsonDecodeError(path.string() + ": " + e.what());
  }
}

}  // namespace quorix::core::json
