// What the example programs print to a terminal: text that came from outside (page text,
// answers, addresses, paths) stripped of control characters other than line feed and tab, of
// DEL and of Unicode format characters, so it cannot steer the terminal or hide text behind
// bidirectional overrides. Files the programs write keep the text as it is.
#pragma once

#include <string>
#include <string_view>

#include "quorix/core/text.h"

namespace quorix::examples {

inline std::string printable(std::string_view text) {
  return quorix::core::text::without_terminal_controls(text, U"\n\t");
}

}  // namespace quorix::examples
