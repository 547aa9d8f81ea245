// Linked into programs built on the stand-in for tests that run them as
// processes of their own (the watcher): the calls go to the file that
// DESKTOPINPUT_STANDIN_CALLS names, appended, when it is set.
#include <fcntl.h>

#include <cstdlib>

#include "standin.h"

namespace {

[[maybe_unused]] const bool kLogging = [] {
  const char* path = std::getenv("DESKTOPINPUT_STANDIN_CALLS");
  if (path == nullptr) return false;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  desktopinput::standin::WriteCallsTo(fd);
  return fd >= 0;
}();

}  // namespace
