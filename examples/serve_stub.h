// Serves one loopback stand-in until SIGINT or SIGTERM, for the example hosts. Prints its base
// URL and the login it accepts, one per line.
#pragma once

#include <signal.h>

#include <iostream>

namespace quorix::examples {

template <class Stub>
int serve_until_signal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server threads start, so they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Stub stub;
  std::cout << stub.base_url() << "\n" << Stub::USERNAME << "\n" << Stub::PASSWORD << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}

}  // namespace quorix::examples
