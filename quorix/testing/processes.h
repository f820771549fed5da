// Runs test code in other real processes: forked copies of this one (cross-process locking
// tests), this test binary again with some of its tests selected, or helper programs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorix::testing {

// Forks `n` children, each running `body(i)` for its index i and exiting 0, or 1 when `body`
// throws (the message goes to standard error). Waits for all of them; true when every child
// ended normally with 0.
bool in_processes(int n, const std::function<void(int)>& body);

// Where a started program's standard output and error go: an empty path keeps this
// process's; a file is created (0600) or emptied. With `broken_stderr` standard error is a
// pipe whose reader has gone away.
struct ChildOutput {
  std::string stdout_path;
  std::string stderr_path;
  bool broken_stderr = false;
};

// Starts `program` with `args` (after argv[0]) and this process's environment, where `set`
// replaces or adds variables and the names in `unset` are left out. Returns the child's
// process id, or -1 when it cannot be started.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& set = {},
                    const std::vector<std::string>& unset = {}, const ChildOutput& output = {});

// Starts this test binary again with only the tests that `filter` selects.
pid_t spawn_self(const std::string& filter, const std::map<std::string, std::string>& set = {},
                 const std::vector<std::string>& unset = {});

// Waits for child `pid` (again after an interrupted wait): its exit code, or -1 when it did
// not exit normally or cannot be waited for (a `pid` of -1 included).
int wait_exit(pid_t pid);

// Why a child of this process that switched to the user and group `id` (as the tests' children
// do, keeping the other groups) cannot look up the absolute path `path`: the folder on the way
// that it may not enter, or the error; empty when it can. For a process that may switch users.
std::string unreachable_for(uid_t id, const std::string& path);

}  // namespace quorix::testing
