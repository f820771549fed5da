/*
 * Starts and waits for child processes for tests: forked copies running a callback, programs
 * started with posix_spawn under an edited environment and redirected output, and a forked probe
 * that checks path access as another user. Spawned children are reaped with wait_exit, which
 * unreachable_for also uses.
 */
#include "quorix/testing/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorix::testing {

bool in_processes(int n, const std::function<void(int)>& body) {
  std::vector<pid_t> pids;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    // After a failed fork no more children start, but those already started are still waited for,
    // and the result is false.
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      int rc = 0;
      try {
        body(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", i, e.what());
        rc = 1;
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      ok = false;
      continue;
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& set,
                    const std::vector<std::string>& unset, const ChildOutput& output) {
  // Drops every inherited variable named in set or unset, keyed by the text before its first "=",
  // then appends set. With environ "A=0" and "B=2", set {A: 1} and unset {B}, the child sees only
  // "A=1".
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (set.count(name) > 0 || std::find(unset.begin(), unset.end(), name) != unset.end()) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;
  if (!output.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.stdout_path.c_str(),
                                     kCreate, 0600);
  }
  int pipe_fds[2] = {-1, -1};
  // The child gets the pipe's write end as standard error and closes both originals. The parent
  // closes its copies after spawning, so no reader remains and the child's writes to standard
  // error hit a broken pipe.
  if (output.broken_stderr) {
    if (::pipe(pipe_fds) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  } else if (!output.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.stderr_path.c_str(),
                                     kCreate, 0600);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output.broken_stderr) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  // posix_spawn reports failure as an error number, not -1, so any nonzero result maps to -1.
  return rc == 0 ? pid : -1;
}

pid_t spawn_self(const std::string& filter, const std::map<std::string, std::string>& set,
                 const std::vector<std::string>& unset) {
  // On Linux, /proc/self/exe names the running binary.
  return spawn_program("/proc/self/exe", {"--gtest_filter=" + filter}, set, unset);
}

int wait_exit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (true) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string unreachable_for(uid_t id, const std::string& path) {
  // Each folder on the way, the root first, and the path itself.
  std::vector<std::string> way{"/"};
  // Collects each prefix ending before a "/", skipping the leading one: "/a/b/c" gives "/", "/a",
  // "/a/b" and then "/a/b/c".
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    way.push_back(path.substr(0, at));
  }
  way.push_back(path);
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    // The group is switched first, since after giving up the user id the process may no longer
    // change its group.
    if (::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(255);
    // Exits with 100 + i where the folder before part i of the way may not be entered, with 1
    // where a part cannot be looked up for another cause.
    struct stat st;
    for (std::size_t i = 0; i < way.size() && i < 150; ++i) {
      // EACCES at part i, after the earlier parts succeeded, means folder way[i-1] denied search.
      // The cap of 150 keeps 100 + i at most 249, below the 255 used for a failed switch.
      if (::stat(way[i].c_str(), &st) != 0) ::_exit(errno == EACCES && i > 0 ? 100 + i : 1);
    }
    ::_exit(0);
  }
  const int code = wait_exit(pid);
  const std::string user = "user " + std::to_string(id);
  if (code == 0) return "";
  // Code 100 + i maps back to way[i - 1], so EACCES at "/a/b" exits 102 and names "/a". Other
  // codes, 1, 255 and -1 among them, report that the path cannot be looked up.
  if (code >= 101 && code < 255) {
    return user + " may not enter '" + way[static_cast<std::size_t>(code - 101)] + "'";
  }
  return user + " cannot look up '" + path + "'";
}

}  // namespace quorix::testing
