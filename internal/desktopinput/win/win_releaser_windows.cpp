/*
 * Turns a record of held keys and buttons into release events and offers them until all are taken
 * or time runs out. Release builds the list once through ReleasesOf, then works in passes, each
 * keeping just what the sender refused. It blocks its caller, sleeping between passes.
 */
#include "desktopinput/win/win_releaser_windows.h"

#include <iterator>
#include <optional>
#include <utility>

namespace desktopinput {
namespace {

// Button 0 main, 1 middle, 2 secondary, as the adapter presses them.
constexpr DWORD kButtonUp[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_MIDDLEUP, MOUSEEVENTF_RIGHTUP};

UINT SendAll(std::vector<INPUT>& inputs) {
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace

std::vector<INPUT> ReleasesOf(const HeldRecord& held) {
  std::vector<INPUT> out;
  for (unsigned n : held.Keys()) {
    if (std::optional<WinKey> k = WinKeyOfHeld(n)) out.push_back(KeyInputOf(*k, false));
  }
  for (unsigned b : held.Buttons()) {
    // Button 5, say, has no entry among the three flags; indexing with it would read past the
    // array.
    if (b >= std::size(kButtonUp)) continue;
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = kButtonUp[b];  // where the pointer is: no move
    out.push_back(in);
  }
  return out;
}

WinReleaser::WinReleaser()
    : WinReleaser(SendAll, std::chrono::duration_cast<std::chrono::milliseconds>(kWatcherPatience),
                  std::chrono::milliseconds(100)) {}

WinReleaser::WinReleaser(WinAdapter::Sender send, std::chrono::milliseconds patience,
                         std::chrono::milliseconds retry)
    : send_(std::move(send)), patience_(patience), retry_(retry) {}

void WinReleaser::Release(const HeldRecord& held) {
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  std::vector<INPUT> pending = ReleasesOf(held);
  for (;;) {
    std::vector<INPUT> refused;
    for (const INPUT& in : pending) {
      std::vector<INPUT> one{in};
      if (send_(one) != 1) refused.push_back(in);
    }
    pending = std::move(refused);
    // Tested after a whole pass, so even with zero patience each release is offered once; the
    // final sleep can overrun the deadline by about one retry.
    if (pending.empty() || std::chrono::steady_clock::now() >= deadline) return;
    Sleep(static_cast<DWORD>(retry_.count()));
  }
}

}  // namespace desktopinput
