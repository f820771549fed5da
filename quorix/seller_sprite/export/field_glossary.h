// Field glossary: short descriptions of SellerSprite result fields, read from the Markdown
// reference tables of a reference folder and overlaid with built-in titles.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::seller_sprite::export_::field_glossary {

namespace fs = std::filesystem;

// Built-in titles of 48 common fields, in a fixed order (an ordered map of texts). They
// win over any description found in the reference tables.
extern const Json BUILTIN_FIELD_TITLES;

// A new ordered map field name -> description: the fields of the Markdown tables below
// `reference_root` (or below the discovered reference folder when none is given) in the
// order first found, each with its first description, then the built-in titles laid over
// it. Throws FileNotFoundError / PermissionError / OSError when the working directory, an
// existence test or a matched file fails; a missing root or a root without tables is no
// error.
Json load_field_glossary(std::optional<fs::path> reference_root = std::nullopt);

// Module internals, exposed for tests.

// The first of <cwd>/tmp/fernhill-kit/src/fernhill_kit/reference and the same below the
// parent of the working directory that exists (any kind of entry); nullopt when neither
// does.
std::optional<fs::path> _discover_reference_root();

// Field name -> first description, from every "*.md" entry in `root` and the folders below
// it. A folder's own entries come before those of its subfolders (level by level); within
// one folder, entries are taken in order of their names. Symbolic links to folders are not
// entered; folders that cannot be listed are skipped. A matched entry that cannot be read
// (a folder named "x.md" too) throws; one that is no regular file (a FIFO, socket or
// device, also behind a link) is passed over without being read.
Json _load_markdown_tables(const fs::path& root);

// (field cell, description) of one Markdown table line, or nullopt for a line that is no
// field row (no leading "|", a "---" anywhere, fewer than two cells, a header cell, an
// empty field cell or description).
std::optional<std::pair<std::string, std::string>> _parse_markdown_row(std::string_view line);

// The field names a field cell holds ("items[].asin", "badge.{a,b}", "a/b", "a, b"), in
// order, repeats included.
std::vector<std::string> _split_field_names(std::string_view value);

// True when `value` matches [A-Za-z][A-Za-z0-9_.]* as a whole.
bool _is_field_name(std::string_view value);

// White-space runs made single blanks, trimmed, cut to its first 40 code points.
std::string _clean_desc(std::string_view value);

}  // namespace quorix::seller_sprite::export_::field_glossary
