// The installation's stable identifier: a random version-4 UUID made on first use, kept in
// CONFIG_DIR/"machine_tag" (the text alone, no line end) and returned unchanged afterwards,
// from memory in the same process and from the file in later ones. The file's path is
// settled when the module is first used.
//
// A file that holds any non-empty text once trimmed of Unicode white space is taken as the
// identifier as it is and never rewritten; a missing, empty or blank file gets a new one.
//
// The file is read through a symbolic link but never written through one. So a "machine_tag"
// that is a link to a file holding an identifier works as that file does; a link that is
// dangling or names an empty or blank file is left as it is, and then every process makes
// an identifier of its own (the installation has no stable one until the link is replaced
// by a plain file or removed).
#pragma once

#include <filesystem>
#include <string>

namespace quorix::telemetry::machine_tag {

// The identifier; never empty. Safe to call from several threads at once: the first calls
// agree on one identifier.
//
// Failing to create the folder or write the file is swallowed: the new identifier is
// returned and kept for the rest of the process. Failing to read an existing file (no
// permission, a folder, FIFO or other entry that is no regular file, text that is not UTF-8)
// throws OSError / ValueError, and nothing is remembered, so a later call reads again.
std::string get_machine_tag();

namespace detail {

// CONFIG_DIR / "machine_tag".
const std::filesystem::path& MACHINE_TAG_FILE();

}  // namespace detail

}  // namespace quorix::telemetry::machine_tag
