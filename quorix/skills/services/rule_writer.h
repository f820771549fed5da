// Writes the standing feedback rule into an agent tool's instruction file ("CLAUDE.md" for
// claude, "AGENTS.md" for openclaw, codex and opencode), in the folder that holds the tool's
// skills folder. A block is recognised by RULE_MARKER and written only once; a file that
// holds the marker is never changed.
//
// The file is replaced atomically (temporary sibling, then rename); when the instruction
// file is a symbolic link, the file it points to is replaced. Errors propagate: OSError and
// its kinds, ValueError for text that is not UTF-8; nothing is written then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorix::skills::services::rule_writer {

namespace fs = std::filesystem;

// Runtime id -> instruction file name, in table order.
inline constexpr std::pair<std::string_view, std::string_view> RUNTIME_CONFIG_FILES[] = {
    {"claude", "CLAUDE.md"},
    {"openclaw", "AGENTS.md"},
    {"codex", "AGENTS.md"},
    {"opencode", "AGENTS.md"},
};

inline constexpr std::string_view RULE_MARKER = "<!-- QUORIX_RULE:feedback_auto_submit -->";

namespace detail {
// zem-feedback/data/FEEDBACK_RULE.md: the rule file below the templates directory.
fs::path RULE_SOURCE_RELATIVE();

// The built-in rule text (22 lines, each ended by LF).
extern const std::string_view DEFAULT_RULE_CONTENT;
}  // namespace detail

class RuleWriter {
 public:
  // Nullopt: get_builtin_templates_dir(), called once here.
  explicit RuleWriter(std::optional<fs::path> templates_dir = std::nullopt);
  virtual ~RuleWriter() = default;

  const fs::path& templates_dir() const { return templates_dir_; }

  // The instruction file's path once the block is there; nullopt for an unknown runtime or
  // an empty rule text.
  std::optional<fs::path> inject(std::string_view target_runtime,
                                 const fs::path& target_skills_dir);

  // The rule text, trimmed: the templates' rule file when it exists, else the built-in one.
  virtual std::optional<std::string> _load_rule_content();

 private:
  fs::path templates_dir_;
};

}  // namespace quorix::skills::services::rule_writer
