// The command loop of the executable on a desktop that accepts everything
// and posts nothing: what the loop, the reader and the hand-over cost on
// their own, measured by pipe_bench beside the real executable.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/loop.h"
#include "desktopinput/loop_io.h"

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
  desktopinput::io::PrepareProcess();
  NullDesktop desktop;
  const bool ok = desktopinput::Run(STDIN_FILENO, STDOUT_FILENO, desktop).Ok();
  desktopinput::io::EndIfRequested();
  if (!ok) std::_Exit(1);
  return 0;
}
