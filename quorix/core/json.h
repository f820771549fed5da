// JSON values, one writer for every JSON text this system produces, and a strict reader.
#pragma once

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix::core::json::detail {

// SipHash-1-3 of `text` under a 128-bit key: the hash of object member names. The key is
// chosen at random per object, so names crafted to collide cannot slow a lookup down.
inline std::uint64_t keyed_hash(std::string_view text, std::uint64_t k0,
                                std::uint64_t k1) noexcept {
  const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// A fresh random 64-bit value per call (a per-thread generator seeded from the OS).
inline std::uint64_t fresh_hash_key() noexcept {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    try {
      std::random_device device;
      seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
    }
    return seed ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The map type of every JSON object: members kept in insertion order in one vector, plus,
// once an object has more than kIndexFrom members, an open-addressing table of member
// positions so that lookups and appends take constant time (small objects, the usual
// case, carry no table and are searched member by member). Same interface and ordering
// rules as nlohmann::ordered_map: a new key goes last, a key already there keeps its place,
// erasing keeps the order of the rest, and two maps compare member by member in order.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using Container = std::vector<value_type, Allocator>;
  using allocator_type = Allocator;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using key_compare = std::equal_to<>;

  // Objects this small are searched member by member; larger ones get the table.
  static constexpr size_type kIndexFrom = 32;

  IndexedMap() noexcept(noexcept(Container())) = default;
  explicit IndexedMap(const Allocator& alloc) noexcept(noexcept(Container(alloc)))
      : items_(alloc) {}
  // A key met again is skipped: the first one wins, as with insert().
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : items_(alloc) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  reverse_iterator rbegin() noexcept { return items_.rbegin(); }
  reverse_iterator rend() noexcept { return items_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return items_.rend(); }
  const_reverse_iterator crbegin() const noexcept { return items_.crbegin(); }
  const_reverse_iterator crend() const noexcept { return items_.crend(); }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  void reserve(size_type n) { items_.reserve(n); }
  allocator_type get_allocator() const noexcept { return items_.get_allocator(); }
  value_type& front() { return items_.front(); }
  const value_type& front() const { return items_.front(); }
  value_type& back() { return items_.back(); }
  const value_type& back() const { return items_.back(); }

  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    const size_type at = index_of(key);
    if (at != npos) return {begin() + static_cast<difference_type>(at), false};
    items_.emplace_back(std::forward<K>(key), std::move(value));
    indexed_last();
    return {std::prev(end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    const size_type at = index_of(key);
    if (at != npos) return items_[at].second;
    items_.emplace_back(std::forward<K>(key), T{});
    indexed_last();
    return items_.back().second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K>
  T& at(const K& key) {
    const size_type i = index_of(key);
    if (i == npos) throw std::out_of_range("key not found");
    return items_[i].second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type i = index_of(key);
    if (i == npos) throw std::out_of_range("key not found");
    return items_[i].second;
  }

  template <class K>
  iterator find(const K& key) {
    const size_type i = index_of(key);
    return i == npos ? end() : begin() + static_cast<difference_type>(i);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type i = index_of(key);
    return i == npos ? end() : begin() + static_cast<difference_type>(i);
  }
  template <class K>
  size_type count(const K& key) const {
    return index_of(key) == npos ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return index_of(key) != npos;
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    const size_type at = index_of(value.first);
    if (at != npos) return {begin() + static_cast<difference_type>(at), false};
    items_.push_back(std::move(value));
    indexed_last();
    return {std::prev(end()), true};
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    const size_type at = index_of(value.first);
    if (at != npos) return {begin() + static_cast<difference_type>(at), false};
    items_.push_back(value);
    indexed_last();
    return {std::prev(end()), true};
  }
  template <
      class InputIt,
      class = std::enable_if_t<std::is_convertible_v<
          typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) {
      const auto& item = *first;
      if (index_of(item.first) != npos) continue;
      items_.emplace_back(item);
      indexed_last();
    }
  }

  template <class K>
  size_type erase(const K& key) {
    const size_type i = index_of(key);
    if (i == npos) return 0;
    erase(begin() + static_cast<difference_type>(i));
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator pos) {
    return erase(const_iterator(pos), std::next(const_iterator(pos)));
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<size_type>(first - cbegin());
    const auto gone = static_cast<size_type>(last - first);
    if (gone == 0) return begin() + static_cast<difference_type>(from);
    // Keys are const, so the members after the gap are rebuilt in place, one step forward.
    value_type* data = items_.data();
    for (size_type i = from; i + gone < items_.size(); ++i) {
      std::destroy_at(data + i);
      std::construct_at(data + i, std::move(data[i + gone]));
    }
    for (size_type i = 0; i < gone; ++i) items_.pop_back();
    reindex_in_place();
    return begin() + static_cast<difference_type>(from);
  }

  void swap(IndexedMap& other) noexcept {
    items_.swap(other.items_);
    slots_.swap(other.slots_);
    std::swap(k0_, other.k0_);
    std::swap(k1_, other.k1_);
  }
  friend void swap(IndexedMap& a, IndexedMap& b) noexcept { a.swap(b); }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) {
    return a.items_ <=> b.items_;
  }
  friend bool operator<(const IndexedMap& a, const IndexedMap& b) { return a.items_ < b.items_; }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);
  using Slot = std::uint32_t;
  static constexpr size_type kMaxMembers = 0xFFFFFFF0u;

  template <class K>
  static std::string_view view(const K& key) {
    return std::string_view(key);
  }

  size_type hash(std::string_view key) const noexcept {
    return static_cast<size_type>(keyed_hash(key, k0_, k1_));
  }

  template <class K>
  size_type index_of(const K& key) const {
    const std::string_view wanted = view(key);
    if (slots_.empty()) {
      for (size_type i = 0; i < items_.size(); ++i) {
        if (view(items_[i].first) == wanted) return i;
      }
      return npos;
    }
    const size_type mask = slots_.size() - 1;
    for (size_type s = hash(wanted) & mask;; s = (s + 1) & mask) {
      const size_type slot = slots_[s];
      if (slot == 0) return npos;
      if (view(items_[slot - 1].first) == wanted) return slot - 1;
    }
  }

  void place(size_type i) noexcept {
    const size_type mask = slots_.size() - 1;
    size_type s = hash(view(items_[i].first)) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<Slot>(i + 1);
  }

  // Indexes the member just appended; on failure the member is taken back out.
  void indexed_last() {
    const size_type n = items_.size();
    if (n <= kIndexFrom) return;
    if (n >= kMaxMembers) {
      items_.pop_back();
      throw std::length_error("JSON object has too many members");
    }
    if (slots_.empty() || 2 * n > slots_.size()) {
      try {
        rebuild_index();
      } catch (...) {
        items_.pop_back();
        throw;
      }
      return;
    }
    place(n - 1);
  }

  void rebuild_index() {
    const size_type n = items_.size();
    if (n <= kIndexFrom) {
      std::vector<Slot>().swap(slots_);
      return;
    }
    size_type capacity = 64;
    while (capacity < 2 * n) capacity *= 2;
    std::vector<Slot> fresh(capacity, 0);
    if (slots_.empty()) {
      k0_ = fresh_hash_key();
      k1_ = fresh_hash_key();
    }
    slots_.swap(fresh);
    for (size_type i = 0; i < n; ++i) place(i);
  }

  // After an erase: the table is big enough already, so no allocation can fail here.
  void reindex_in_place() noexcept {
    if (items_.size() <= kIndexFrom) {
      std::vector<Slot>().swap(slots_);
      return;
    }
    if (slots_.empty()) return;  // searched member by member until the next append
    std::fill(slots_.begin(), slots_.end(), Slot{0});
    for (size_type i = 0; i < items_.size(); ++i) place(i);
  }

  Container items_;
  // Empty while the object is small; else a power-of-two table of member position + 1
  // (0 marks a free slot), at most half full.
  std::vector<Slot> slots_;
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

}  // namespace quorix::core::json::detail

namespace quorix {

// Every JSON value, map and list of the system; maps keep insertion order, and finding or
// adding a member takes constant time however many members a map has.
using Json = nlohmann::basic_json<core::json::detail::IndexedMap>;

}  // namespace quorix

namespace quorix::core::json {

// Options of dump(); they mirror the usual JSON writers' knobs.
struct WriteOptions {
  // Nullopt: everything on one line. N: newlines, N spaces per level (0 = newlines only).
  std::optional<int> indent = std::nullopt;
  // Between items. Nullopt: ", " on one line, "," when indenting.
  std::optional<std::string> item_separator = std::nullopt;
  // Between a key and its value.
  std::string key_separator = ": ";
  // True: every non-ASCII character as \uXXXX (lower-case hex, surrogate pairs).
  bool ensure_ascii = true;
  // True: NaN and infinities are written as NaN / Infinity / -Infinity; false: ValueError.
  bool allow_nan = true;
  // True: map keys sorted by their UTF-8 bytes.
  bool sort_keys = false;
};

// Writes `value` as JSON text. Floats use the shortest round-trip digits with at least one
// decimal ("2.0", "1e+16"). Bytes of texts that are not UTF-8 are written as is when
// !ensure_ascii and dropped with ensure_ascii. Throws ValueError for NaN/Infinity when
// !allow_nan ("Out of range float values are not JSON compliant").
std::string dump(const Json& value, const WriteOptions& options = {});

// Options of files written for people and agents: indent 2, non-ASCII as is.
WriteOptions file_options();

// dump(value, file_options()): no newline after the last bracket.
std::string dump_for_file(const Json& value);

// Receives written JSON text a piece at a time.
using TextSink = std::function<void(std::string_view)>;

// Size from which the text written so far is handed to a sink.
inline constexpr std::size_t DUMP_PIECE_BYTES = 64 * 1024;

// dump(value, options) handed to `sink` in pieces of about DUMP_PIECE_BYTES as it is made, so
// that a large document never stands whole in memory: joined, the pieces are dump()'s text.
// A value that cannot be written throws, possibly after some pieces were handed over.
void dump_to(const Json& value, const WriteOptions& options, const TextSink& sink);

// A member of an object that is written without the object being built: its value is read
// where it is.
struct Member {
  std::string_view key;
  const Json* value;
};

// The text dump() gives for an object holding these members in this order (keys are written
// as given), handed to `sink` in pieces as dump_to() does.
void dump_members_to(std::initializer_list<Member> members, const WriteOptions& options,
                     const TextSink& sink);

// Parses one JSON document. Refuses a byte-order mark, trailing data, comments, invalid
// UTF-8 and nesting deeper than 1000; accepts NaN, Infinity and -Infinity as numbers.
// Whole numbers are int64, else uint64, else double. A lone surrogate escape reads as
// U+FFFD. Throws JsonDecodeError whose message ends in ": line L column C (char N)".
Json parse(std::string_view text);

// Reads and parses a file. Throws FileNotFoundError when it is missing, PermissionError or
// OSError when it cannot be read ("[Errno N] reason: 'path'"), JsonDecodeError ("path: ...")
// when it is not valid JSON (a byte-order mark included).
Json read_file(const std::filesystem::path& path);

}  // namespace quorix::core::json
