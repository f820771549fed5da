/*
 * Loads the Rufus question bank from the installed skill's JSON file and turns each item into a
 * QuestionTemplate. load_templates finds the path, either below the given skills root (where "~"
 * is expanded at construction) or below the working directory at call time. It then reads and
 * parses the file and checks for an "items" list. Each item goes to _parse_template, which passes
 * each question object to _parse_question. Absent members get defaults from the member helpers,
 * and read_int coerces booleans, floats and numeric text to integers.
 */
#include "quorix/amazon_rufus/services/prompt_deck.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::amazon_rufus::services::prompt_deck {
namespace fs = std::filesystem;
using domain::exceptions::PromptDeckNotReadyError;

namespace {

constexpr const char* kSkillName = "zem-amazon-rufus";

// $HOME, else the password database's entry of this user.
std::string home_folder() {
  // An empty HOME counts as unset, so the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
    return entry->pw_dir;
  }
  throw OSError("cannot determine the home folder");
}

fs::path expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return fs::path(path);
  // Only a bare "~" or "~/…" is expanded: "~/skills" becomes the home folder followed by
  // "/skills".
  if (path.size() > 1 && path[1] != '/') return fs::path(path);  // "~user" is left alone
  return fs::path(home_folder() + path.substr(1));
}

// Coerces one value to int64 for `key`. true and false give 1 and 0, floats are truncated toward
// zero (2.7 gives 2, -2.7 gives -2), and numeric text goes through parse_int. null, lists and maps
// are a TypeError.
std::int64_t read_int(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw ValueError(std::string(key) + " 超出整数范围");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The ±9.2e18 bound sits just inside the int64 range, so the cast below stays defined.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw ValueError(std::string(key) + " 不是可用的整数: " + core::values::text_form(value));
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    if (auto parsed = core::text::parse_int(value.get<std::string>())) return *parsed;
    throw ValueError(std::string(key) + " 不是整数: " + core::values::text_form(value));
  }
  throw TypeError(std::string(key) + " 不能读作整数: " + core::values::type_name(value));
}

std::int64_t int_member(const Json& item, const char* key) {
  auto it = item.find(key);
  // An absent member reads as 0, but a present null still reaches read_int and is a TypeError.
  return it == item.end() ? 0 : read_int(*it, key);
}

std::string text_member(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return "";
  // Values that are not text are kept in their text form rather than dropped.
  return it->is_string() ? it->get<std::string>() : core::values::text_form(*it);
}

Json any_member(const Json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? Json() : *it;
}

}  // namespace

PromptDeckService::PromptDeckService(std::optional<std::string> skills_dir) {
  // An empty path is treated like no path, so the lookup below the working directory applies.
  if (skills_dir && !skills_dir->empty()) skills_dir_ = expand_home(*skills_dir);
}

fs::path PromptDeckService::_resolve_question_templates_path() const {
  fs::path tail = fs::path(kSkillName) / "data" / "question_templates.json";
  if (skills_dir_) return *skills_dir_ / tail;
  // current_path() is read on each call, so changing the working directory between loads changes
  // which bank is read.
  return fs::current_path() / ".agents" / "skills" / tail;
}

PromptDeckNotReadyError PromptDeckService::_not_ready() const {
  return PromptDeckNotReadyError(
      "题库未就绪，请先执行 `quorix skills install zem-amazon-rufus`，再执行 "
      "`quorix skills upgrade zem-amazon-rufus`");
}

Question PromptDeckService::_parse_question(const Json& item) const {
  Question question;
  question.id = int_member(item, "id");
  question.text = text_member(item, "text");
  question.position = int_member(item, "position");
  return question;
}

QuestionTemplate PromptDeckService::_parse_template(const Json& item) const {
  if (!item.is_object()) {
    throw TypeError("题库模板必须是对象: " + core::values::type_name(item));
  }
  std::vector<Question> questions;
  if (auto it = item.find("questions"); it != item.end()) {
    const Json& raw = *it;
    if (raw.is_array()) {
      for (const Json& element : raw) {
        // Elements that are not maps, such as text or nested lists, are skipped without error.
        if (element.is_object()) questions.push_back(_parse_question(element));
      }
    } else if (!raw.is_string() && !raw.is_object()) {
      // A text or a map holds no question objects; null, numbers and booleans are faults.
      throw TypeError("questions 不是列表: " + core::values::type_name(raw));
    }
  }
  // The sort is stable, so questions with equal positions keep their file order. This includes
  // questions with no position, which read as 0.
  std::stable_sort(questions.begin(), questions.end(),
                   [](const Question& a, const Question& b) { return a.position < b.position; });
  QuestionTemplate result;
  // The template's own fields are read after its questions, so a bad question value is reported
  // before a bad id.
  result.id = int_member(item, "id");
  result.description = text_member(item, "description");
  result.preferred_version_index = int_member(item, "preferred_version_index");
  result.questions = std::move(questions);
  result.created_at = any_member(item, "created_at");
  result.updated_at = any_member(item, "updated_at");
  return result;
}

std::vector<QuestionTemplate> PromptDeckService::load_templates() const {
  const fs::path path = _resolve_question_templates_path();
  std::string text;
  try {
    text = core::files::read_text(path);
  } catch (const FileNotFoundError&) {
    PromptDeckNotReadyError error = _not_ready();
    // The error is rethrown with the file error as its cause, so callers get the install hint and
    // can still reach the underlying failure.
    throw PromptDeckNotReadyError(error.what(), std::current_exception());
  }
  Json document;
  try {
    document = core::json::parse(text);
  } catch (const JsonDecodeError& fault) {
    throw PromptDeckNotReadyError(std::string("题库 JSON 格式错误: ") + fault.what(),
                                  std::current_exception());
  }
  if (!document.is_object()) {
    throw TypeError("题库顶层必须是对象: " + core::values::type_name(document));
  }
  auto items = document.find("items");
  if (items == document.end() || !items->is_array()) {
    throw PromptDeckNotReadyError("题库格式错误：缺少 items 列表");
  }
  std::vector<QuestionTemplate> templates;
  // Questions are counted across all templates. Templates without questions are allowed as long as
  // at least one question exists somewhere.
  std::size_t count = 0;
  for (const Json& item : *items) {
    templates.push_back(_parse_template(item));
    count += templates.back().questions.size();
  }
  if (count == 0) {
    throw PromptDeckNotReadyError(
        "题库为空，请执行 `quorix skills upgrade zem-amazon-rufus` 同步默认题库");
  }
  return templates;
}

}  // namespace quorix::amazon_rufus::services::prompt_deck
