// The command loop of the executable on a desktop that accepts everything
// and posts nothing: what the loop, the reader and the hand-over cost on
// their own, measured by pipe_bench beside the real executable.
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/loop.h"

namespace {

class NullDesktop final : public desktopinput::Adapter {
 public:
  desktopinput::Status Apply(const desktopinput::Event&, const desktopinput::Display&,
                             desktopinput::Instant) override {
    return {};
  }
  desktopinput::Status Displays(std::vector<desktopinput::Display>* out) override {
    out->assign(1, desktopinput::Display{"1", 0, 0, 1280, 800});
    return {};
  }
  bool Permission(bool) override { return true; }
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  NullDesktop desktop;
  if (!desktopinput::Run(STDIN_FILENO, STDOUT_FILENO, desktop).ok()) std::_Exit(1);
  return 0;
}
