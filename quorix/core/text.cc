/*
 * Converts between UTF-8, UTF-16 and UTF-32 and builds text utilities on one lenient UTF-8
 * decoder, next_code_point, which the scanning functions call in a loop, each call advancing a
 * byte position. Trimming, splitting, length, substr and repr walk the bytes this way and cut the
 * input at code point boundaries, so the bytes they keep are copied as they were. Case mapping
 * goes through ICU in UTF-16 by way of to_u16, icu_map and from_u16, and category checks use
 * u_charType. Number parsing maps the trimmed text to code points and rewrites digits of any
 * script to ASCII. It then does int64 arithmetic or calls strtod_l in a C locale that is created
 * once.
 */
#include "quorix/core/text.h"

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace quorix::core::text {
namespace {

// Marker returned for a byte that starts no well-formed sequence; it lies above U+10FFFF, so no
// decoded code point can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `pos` and advances past it. A byte that does not start a
// well-formed sequence yields kInvalid and advances by one byte only, so a valid sequence
// right after a broken one is still found.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // Callers must guarantee pos < s.size(); every loop in this file checks that before calling.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // cont(i) checks that byte i after the lead exists and lies in [lo, hi]; the narrowed ranges for
  // the first continuation byte reject overlong forms, surrogates and values past U+10FFFF, e.g.
  // E0 80 80 fails because 0x80 < 0xA0.
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (pos + i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return b >= lo && b <= hi;
  };
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(s[pos + i] & 0x3F); };
  // Leads C0 and C1 could only encode overlong forms of ASCII, so two-byte sequences start at C2.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
      pos += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
    if (cont(1, lo, hi) && cont(2)) {
      char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
      pos += 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      char32_t c =
          (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
      pos += 4;
      return c;
    }
  }
  ++pos;
  return kInvalid;
}

// UTF-16 form for ICU, invalid bytes dropped.
std::u16string to_u16(std::string_view s) {
  // Reserving s.size() units is enough, since no code point takes more UTF-16 units than UTF-8
  // bytes.
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = next_code_point(s, pos);
    if (c == kInvalid) continue;
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose
    // high ten bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Reverses to_u16: a high surrogate directly followed by a low one is joined into one code point;
// an unpaired surrogate reaches append_utf8, which writes nothing for it.
std::string from_u16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

// Runs an ICU UTF-16 case function, growing the buffer when ICU asks for more room.
template <typename F>
std::string icu_map(std::string_view s, F&& f) {
  const std::u16string src = to_u16(s);
  // An empty or wholly invalid input returns here, before any ICU call.
  if (src.empty()) return {};
  // Starts with room for 1.5 times the source plus slack, since full case mapping can lengthen
  // text (one ß becomes two letters).
  std::u16string dst(src.size() + src.size() / 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n =
        f(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
          reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &status);
    // On overflow ICU reports the length it needs in n; the buffer grows to that plus one and the
    // second pass retries. A second overflow or any other ICU failure returns the input unchanged.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    // n is the mapped length in UTF-16 units; the buffer may hold unused zeros past it.
    dst.resize(static_cast<std::size_t>(n));
    return from_u16(dst);
  }
  return std::string(s);
}

// The line boundaries used by split_lines; U+001F is white space for is_space but is not a break
// here.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Printable in the sense of a string repr: everything but the categories Cc, Cf, Cs, Co,
// Cn, Zl, Zp and Zs, with the plain space kept printable.
bool is_printable(char32_t c) {
  // The plain space belongs to category Zs and would otherwise be escaped by quote_repr.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Value of a decimal digit of any script, or -1.
int digit_value(char32_t c) {
  // ASCII digits take a fast path and no other ASCII character is a digit, so ICU is asked only
  // from U+0080 up. Only category Nd counts, so a superscript digit yields -1.
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// Digits (any script) with single underscores between them, rewritten to ASCII digits.
// Returns false when the run is empty or an underscore is misplaced.
bool take_digits(const std::u32string& s, std::size_t& i, std::string& out) {
  // any records whether a digit has been seen, so an underscore is taken only between two digits:
  // in "1__0" the first underscore is followed by another, the loop stops with i on it, and the
  // caller rejects the leftover.
  bool any = false;
  while (i < s.size()) {
    int d = digit_value(s[i]);
    if (d >= 0) {
      out.push_back(static_cast<char>('0' + d));
      any = true;
      ++i;
    } else if (s[i] == U'_' && any && i + 1 < s.size() && digit_value(s[i + 1]) >= 0) {
      ++i;
    } else {
      break;
    }
  }
  return any;
}

bool ascii_iequals(const std::u32string& s, std::size_t from, std::string_view word) {
  // Matches only when the rest of s from `from` is exactly as long as the word, so "infinit" or
  // "nan(1)" fail; ASCII capitals are lowered before comparing with the lower-case word.
  if (s.size() - from != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char32_t c = s[from + i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<char32_t>(word[i])) return false;
  }
  return true;
}

locale_t c_locale() {
  // Created on first use and then reused; parse_float passes it to strtod_l so the decimal point
  // is '.' whatever the process locale is.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool is_space(char32_t c) {
  // Below U+0085 only the ASCII range holds white space: tab through CR, U+001C..U+001F and the
  // space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Byte range [begin, end) of `s` left after dropping code points matching `strip` at the
// requested ends.
template <typename Pred>
std::string strip_with(std::string_view s, bool left, bool right, Pred strip) {
  // begin starts at the end and end at zero, and they are set from the first and last kept code
  // point. Example: in "  a b " begin is 2 and end is 5.
  std::size_t pos = 0;
  std::size_t begin = s.size();
  std::size_t end = 0;
  bool seen = false;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(s, pos);
    // Invalid bytes are never stripped, so a stray byte stops trimming like any kept character.
    if (c != kInvalid && strip(c)) continue;
    if (!seen) begin = start;
    seen = true;
    end = pos;
  }
  // Nothing was kept: the result is empty when either side is stripped.
  if (!seen) return left || right ? std::string() : std::string(s);
  // A side that is not stripped keeps its bytes by widening the range back to the string's edge.
  if (!left) begin = 0;
  if (!right) end = s.size();
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string trim(std::string_view s) { return strip_with(s, true, true, is_space); }
std::string trim_left(std::string_view s) { return strip_with(s, true, false, is_space); }
std::string trim_right(std::string_view s) { return strip_with(s, false, true, is_space); }

std::string trim_chars(std::string_view s, std::u32string_view chars) {
  return strip_with(s, true, true,
                    [chars](char32_t c) { return chars.find(c) != std::u32string_view::npos; });
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(s, pos);
    bool space = c != kInvalid && is_space(c);
    // A space closes the current word and a non-space starts one; invalid bytes count as word
    // characters.
    if (space && word_start != std::string_view::npos) {
      out.emplace_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // The last word has no following space to close it.
  if (word_start != std::string_view::npos) out.emplace_back(s.substr(word_start));
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::size_t line_start = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(s, pos);
    // Invalid bytes are never line breaks and stay inside the current line.
    if (c == kInvalid || !is_line_break(c)) continue;
    out.emplace_back(s.substr(line_start, start - line_start));
    // CR directly followed by LF counts as one break, so "a\r\nb" yields two lines, not three.
    if (c == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
    line_start = pos;
  }
  // A break at the very end leaves line_start == s.size() and adds no empty line; empty input
  // therefore yields no lines.
  if (line_start < s.size()) out.emplace_back(s.substr(line_start));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator yields the whole text as the only part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  // The text after the last separator is always a part, possibly empty, so "a," yields "a" and "".
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position; the text is returned unchanged instead.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t hit = s.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(start, hit - start));
    out.append(to);
    // Searching resumes after the match, so inserted text is never searched again: "aaa" with "a"
    // to "bb" gives six b's.
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string to_upper(std::string_view s) {
  return icu_map(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* st) {
    // The empty locale string selects the root locale's mapping.
    return u_strToUpper(d, dn, src, sn, "", st);
  });
}

std::string to_lower(std::string_view s) {
  return icu_map(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* st) {
    return u_strToLower(d, dn, src, sn, "", st);
  });
}

std::string casefold(std::string_view s) {
  return icu_map(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* st) {
    return u_strFoldCase(d, dn, src, sn, U_FOLD_CASE_DEFAULT, st);
  });
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes are copied one by one; other leads set how many continuation bytes are needed
    // and, for the first of them, a narrowed range that shuts out overlong forms, surrogates and
    // values past U+10FFFF.
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // A byte that can start no sequence, such as a stray continuation byte, becomes one
      // replacement mark.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      unsigned char c = static_cast<unsigned char>(bytes[j]);
      unsigned char low = got == 0 ? lo : 0x80;
      unsigned char high = got == 0 ? hi : 0xBF;
      // The first byte out of range ends the attempt without being consumed, so it is read again
      // as a lead. Example: E2 82 41 takes E2 82, fails on 41, writes one mark, then copies 'A'.
      if (c < low || c > high) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::string unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // With plus_is_blank a literal '+' becomes a space, while an escaped "%2B" still decodes to
    // '+'.
    if (plus_is_blank && c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string percent_decode_bytes(std::string_view s) { return unescape(s, false); }

// '+' and percent escapes are decoded to bytes first; only the decoded bytes are checked as UTF-8.
std::string form_decode(std::string_view s) { return decode_utf8_replace(unescape(s, true)); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    // An invalid byte advances pos by one and is not copied, so a valid sequence right after it is
    // still kept.
    if (next_code_point(bytes, pos) != kInvalid) out.append(bytes.substr(start, pos - start));
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (next_code_point(bytes, pos) == kInvalid) return false;
  }
  return true;
}

std::string without_terminal_controls(std::string_view s, std::u32string_view keep) {
  std::string out;
  out.reserve(s.size());
  // to_u32 has already dropped invalid bytes, so only whole code points are tested.
  for (char32_t c : to_u32(s)) {
    // Controls are C0, DEL and C1, plus format characters (Cf) from U+0080 up; a code point listed
    // in keep survives even when it matches.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
                         (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR);
    if (control && keep.find(c) == std::u32string_view::npos) continue;
    append_utf8(out, c);
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = next_code_point(s, pos);
    if (c != kInvalid) out.push_back(c);
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; they are left out.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Lengths and cuts count each valid sequence, and each stray byte, as one unit; a cut
// never splits a valid sequence.
std::size_t length(std::string_view s) {
  // Each call advances at least one byte, so a stray byte counts as one unit and the loop always
  // ends.
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    next_code_point(s, pos);
    ++n;
  }
  return n;
}

std::string prefix(std::string_view s, std::size_t n) { return substr(s, 0, n); }

std::string substr(std::string_view s, std::size_t start, std::size_t n) {
  std::size_t pos = 0;
  std::size_t index = 0;
  // Skips start units, then takes up to n more; a start past the end leaves begin at s.size() and
  // yields an empty string.
  while (pos < s.size() && index < start) {
    next_code_point(s, pos);
    ++index;
  }
  const std::size_t begin = pos;
  std::size_t taken = 0;
  while (pos < s.size() && taken < n) {
    next_code_point(s, pos);
    ++taken;
  }
  return std::string(s.substr(begin, pos - begin));
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  // The trimmed text is decoded to code points so digits of any script can be read; to_u32 drops
  // invalid bytes.
  const std::u32string u = to_u32(trim(s));
  std::size_t i = 0;
  bool negative = false;
  if (i < u.size() && (u[i] == U'+' || u[i] == U'-')) {
    negative = u[i] == U'-';
    ++i;
  }
  std::string digits;
  // take_digits leaves only ASCII digits in digits; any character left after them, such as '.',
  // 'x' or 'e', rejects the input.
  if (!take_digits(u, i, digits) || i != u.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char d : digits) {
    const int v = d - '0';
    // Checked before multiplying: value * 10 - v stays >= kMin exactly when value >= (kMin + v) /
    // 10, since the division truncates toward zero. Example: the 19 digits of 9223372036854775808
    // reach kMin exactly.
    if (value < (kMin + v) / 10) return std::nullopt;
    value = value * 10 - v;
  }
  if (!negative) {
    // kMin has no positive counterpart, so a positive input that reached it is one past INT64_MAX.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> parse_float(std::string_view s) {
  const std::u32string u = to_u32(trim(s));
  std::size_t i = 0;
  std::string ascii;
  bool negative = false;
  if (i < u.size() && (u[i] == U'+' || u[i] == U'-')) {
    negative = u[i] == U'-';
    ++i;
  }
  // The words are checked only after the sign and must fill the rest of the text.
  if (ascii_iequals(u, i, "inf") || ascii_iequals(u, i, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ascii_iequals(u, i, "nan")) return negative ? -std::nan("") : std::nan("");
  // The text for strtod_l is rebuilt from ASCII pieces (sign, digits, point, 'e', exponent sign
  // and digits), so forms it would accept beyond these, such as hex, never reach it.
  if (negative) ascii.push_back('-');
  const bool int_part = take_digits(u, i, ascii);
  bool frac_part = false;
  if (i < u.size() && u[i] == U'.') {
    ascii.push_back('.');
    ++i;
    frac_part = take_digits(u, i, ascii);
  }
  // Either side of the point may be empty but not both: ".5" and "5." pass, "." fails.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < u.size() && (u[i] == U'e' || u[i] == U'E')) {
    ascii.push_back('e');
    ++i;
    if (i < u.size() && (u[i] == U'+' || u[i] == U'-')) {
      ascii.push_back(static_cast<char>(u[i]));
      ++i;
    }
    // An 'e' needs at least one exponent digit after it.
    if (!take_digits(u, i, ascii)) return std::nullopt;
  }
  if (i != u.size()) return std::nullopt;
  // strtod_l in the C locale: overflow gives +-inf and underflow a denormal or zero, as a
  // float() conversion does.
  char* end = nullptr;
  double value = strtod_l(ascii.c_str(), &end, c_locale());
  // The rebuilt text must be consumed entirely.
  if (end != ascii.c_str() + ascii.size()) return std::nullopt;
  return value;
}

std::string float_repr(double value) {
  // NaN and infinities have no digits to format and are spelled out.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that round-trip, e.g.
  // "1.5e-05", or "-0e+00" for -0.0.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)XX": pull out the sign, the digits and the exponent.
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // Plain notation for decimal exponents -4 to 15. With exponent >= 0 the digits are padded with
  // zeros or split after exponent + 1 digits: 100.0 gives digits "1" and exponent 2, so "1" + "00"
  // + ".0"; 123456789012345.6 puts the point after 15 of its 16 digits.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      // A negative exponent puts -exponent - 1 zeros after "0.", so 0.00012345 (exponent -4) gives
      // "0." + "000" + "12345".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Exponent form keeps one digit before the point and pads the exponent to at least two digits:
  // 1.5e-05 stays "1.5e-05", 1e100 gives "1e+100".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out.push_back('0');
  out += std::to_string(mag);
  return out;
}

std::string quote_repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes only when the text has a single quote and no double one; only the chosen quote
  // is escaped later.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes the low `width` hex digits of c, most significant first.
  auto hex = [&](std::string& out, char32_t c, int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
      out.push_back(kHex[(c >> shift) & 0xF]);
  };
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(s, pos);
    // For an invalid sequence next_code_point advanced one byte, so s[start] is exactly that byte.
    if (c == kInvalid) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[start]), 2);
    } else if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      hex(out, c, 2);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (is_printable(c)) {
      out.append(s.substr(start, pos - start));
    } else if (c <= 0xFF) {
      out += "\\x";
      hex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      hex(out, c, 4);
    } else {
      out += "\\U";
      hex(out, c, 8);
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace quorix::core::text
