// Restrictions that tests put on a process or a folder, as container runtimes, service managers
// and administrators do.
#pragma once

#include <filesystem>

namespace quorix::testing {

// From now on, every call of the system call `nr` by this thread (and the threads and processes
// it starts later) fails with `err` without reaching the kernel, as the system-call filters of
// container runtimes and service managers that predate the call do; nothing else changes, and
// nothing undoes it. For a child process of its own. False, with nothing changed, where this
// process may not set a filter or the machine's architecture is not known here.
bool fail_syscall(long nr, int err);

// Sets or clears the immutable attribute of the folder or file `path` (chattr +i / -i). False
// where the file system does not keep it or this process may not change it.
bool set_immutable(const std::filesystem::path& path, bool immutable);

}  // namespace quorix::testing
