// The default Rufus question bank: data/question_templates.json of the installed skill
// "zem-amazon-rufus", read afresh on every call and returned as templates whose questions
// are in position order. Nothing is cached or written.
//
// load_templates() errors:
//   PromptDeckNotReadyError  the file (or a folder on its path) is missing; the text is not
//                            JSON (an empty file and a byte-order mark included; the message
//                            names line, column and character offset); "items" is absent or
//                            not a list; the bank holds no question at all.
//   OSError / ValueError     any other read failure, bytes that are not UTF-8.
//   TypeError / ValueError   a value of the wrong kind: a top-level value or an item that is
//                            not a map, "questions" that is null, a number or a boolean, a
//                            value that cannot be read as an integer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorix/amazon_rufus/domain/models.h"
#include "quorix/core/json.h"

namespace quorix::amazon_rufus::domain::exceptions {
class PromptDeckNotReadyError;
}

namespace quorix::amazon_rufus::services::prompt_deck {

using domain::models::Question;
using domain::models::QuestionTemplate;

class PromptDeckService {
 public:
  // `skills_dir`: root of the installed skills; a leading "~" is the home folder. Nullopt or
  // empty: ".agents/skills" below the working directory at the time of each load.
  explicit PromptDeckService(std::optional<std::string> skills_dir = std::nullopt);

  const std::optional<std::filesystem::path>& skills_dir() const { return skills_dir_; }

  // The templates of the bank, in file order (see the errors above).
  std::vector<QuestionTemplate> load_templates() const;

  // Path of the bank file (not tested for existence).
  std::filesystem::path _resolve_question_templates_path() const;
  // The error for a missing bank (built, not thrown).
  domain::exceptions::PromptDeckNotReadyError _not_ready() const;
  QuestionTemplate _parse_template(const Json& item) const;
  Question _parse_question(const Json& item) const;

 private:
  std::optional<std::filesystem::path> skills_dir_;
};

}  // namespace quorix::amazon_rufus::services::prompt_deck
