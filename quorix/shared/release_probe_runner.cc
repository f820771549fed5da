// Runs one update check, as the command-line front end does at the start of a command.
#include "quorix/shared/release_probe.h"

int main() {
  quorix::shared::release_probe::check_and_notify();
  return 0;
}
