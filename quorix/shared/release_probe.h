// Tells the person at the terminal, on standard error, that a newer release of quorix has
// been published and how to update to it. The command-line front end calls
// check_and_notify() once per command; it never fails the command and writes nothing to
// standard output.
//
// The newest version is read from the release document, a JSON object whose "info" object
// holds the newest version as text in "version". Its address is
// https://quorix.io/releases/latest.json unless QUORIX_RELEASE_URL (trimmed, non-empty) names
// another http(s) address; the setting is read once, when the module is first used. The
// request has 5 s for each phase and 5 s in all, follows at most 5 redirects and always
// verifies TLS; a document over 1 MiB counts as a failed look-up.
//
// A successful look-up is cached for 24 hours in CONFIG_DIR/"index_version_cache.json", one
// JSON line such as {"latest_version": "0.2.0", "checked_at": 1765700000.25} (non-ASCII as
// \u escapes, no final newline). While the cache is fresh no request is made; a failed
// look-up writes nothing, so the next command looks up again. The cache path is settled
// when the module is first used.
//
// The cache is read through a symbolic link but never written through one. While a cache
// that is a link holds a fresh look-up, it serves as a file would; once that is stale (or
// the link is dangling), every command makes the request again, its write is refused and
// no hint is shown, until the link is replaced by a plain file or removed.
//
// Files and output by outcome:
//   fresh cache                           no request; the hint when its version is newer
//   look-up fails                         nothing written, nothing printed
//   look-up succeeds                      cache rewritten in place; then the hint when newer
//   cache unreadable, or its write fails  the check ends silently, no hint
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/core/json.h"

namespace quorix::shared::release_probe {

// Major, minor, patch.
using VersionTriple = std::array<std::uint64_t, 3>;

inline constexpr std::string_view DEFAULT_RELEASE_URL = "https://quorix.io/releases/latest.json";

// Compares the installed version with the newest published one and prints the update hint
// when a newer one exists. Swallows every error.
void check_and_notify();

// True when `latest` parses to a strictly higher version than `current`.
bool is_newer_available(std::string_view current, std::string_view latest);

// White space trimmed, one leading lower-case "v" dropped, split at "."; each of the first
// three parts made only of ASCII digits is its number, any other part 0; missing parts 0.
// A part too large for 64 bits is held at the 64-bit maximum.
VersionTriple _parse_version(std::string_view version_str);

// The decoded cache when the file holds an object with "latest_version" and a numeric
// "checked_at" less than 24 hours old (or in the future); nullopt when the file is missing
// or not such a document. File-system errors while reading pass to the caller.
std::optional<Json> _read_cache();

// Creates the cache's folder and rewrites the cache with `latest_version` and the current
// time. File-system errors pass to the caller.
void _write_cache(std::string_view latest_version);

// The newest published version, or nullopt on any failure (network, time limit, status,
// body, a missing or non-text "version"). Never throws.
std::optional<std::string> _fetch_latest_version();

// Prints the seven-line hint to standard error: a blank line, the two versions (control and
// format characters removed, each cut to MAX_SHOWN_VERSION_CHARS characters), the three
// upgrade steps, a blank line. Colours only when standard error is a terminal. OSError when
// standard error cannot be written.
void _print_update_hint(std::string_view current, std::string_view latest);

// The command that upgrades this installation (a source checkout built with CMake): pulls
// the checkout, installs any new Debian packages it needs and rebuilds its build folder.
std::string upgrade_command();

namespace detail {

// The release document's address: QUORIX_RELEASE_URL or DEFAULT_RELEASE_URL.
const std::string& INDEX_JSON_URL();
// CONFIG_DIR / "index_version_cache.json".
const std::filesystem::path& CACHE_FILE();
// Seconds for which a successful look-up is trusted.
inline constexpr std::int64_t CACHE_TTL = 86400;
inline constexpr std::chrono::seconds FETCH_TIMEOUT{5};
// Largest release document read; a longer answer is a failed look-up.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 1 << 20;
// Most characters (code points) of a version that the hint shows.
inline constexpr std::size_t MAX_SHOWN_VERSION_CHARS = 64;

}  // namespace detail

}  // namespace quorix::shared::release_probe
