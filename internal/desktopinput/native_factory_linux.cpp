// Linux desktop: until the X11 adapter is wired in, a desktop that cannot be
// driven, so the helper still answers every command.
#include "desktopinput/adapter.h"

namespace desktopinput {
namespace {

class UnavailableDesktop final : public Adapter {
 public:
  Status Apply(const Event&, const Display&) override { return ErrInput; }
  Status Displays(std::vector<Display>* out) override {
    out->clear();
    return Status();
  }
  bool Permission(bool) override { return false; }
};

}  // namespace

std::unique_ptr<Adapter> Native() { return std::make_unique<UnavailableDesktop>(); }

}  // namespace desktopinput
