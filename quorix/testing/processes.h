// Runs test code in several real processes at once (cross-process locking tests).
#pragma once

#include <functional>

namespace quorix::testing {

// Forks `n` children, each running `body(i)` for its index i and exiting 0, or 1 when `body`
// throws (the message goes to standard error). Waits for all of them; true when every child
// ended normally with 0.
bool in_processes(int n, const std::function<void(int)>& body);

}  // namespace quorix::testing
