// The package's configuration and home folders.
#pragma once

#include <filesystem>

namespace quorix::config {

// Per-user configuration directory, $HOME/.config/quorix. Read afresh on every call (so a
// test may point HOME elsewhere); never created here.
std::filesystem::path CONFIG_DIR();

// Per-user home folder of the toolkit, $HOME/.quorix.
std::filesystem::path HOME_DIR();

}  // namespace quorix::config
