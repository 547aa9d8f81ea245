#include "desktopinput/wayland/wayland_releaser_linux.h"

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "desktopinput/linux/wayland_libraries_linux.h"
#include "desktopinput/wayland/keymap_linux.h"
#include "desktopinput/wayland/wayland_connection_linux.h"
#include "desktopinput/wayland/wlroots_adapter_linux.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace desktopinput {
namespace {

// What a client takes to ask for a pointer it was told of, with room for a
// busy machine: only a seat that had no pointer but the helper's waits it.
constexpr std::chrono::milliseconds kPointerSettle{500};

std::uint32_t Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000U +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000U);
}

}  // namespace

unsigned WaylandReleaser::ButtonIndex(unsigned code) { return code - BTN_MOUSE; }
unsigned WaylandReleaser::ButtonCode(unsigned index) { return BTN_MOUSE + index; }

void WaylandReleaser::Release(const HeldRecord& held) {
  // Connected as the helper was: the same environment names the same
  // socket. (A socket handed over as a descriptor was the helper's alone;
  // the watcher has closed it, and libwayland then connects nowhere.)
  std::unique_ptr<WaylandConnection> c = WaylandConnection::Open(deadline_);
  if (c == nullptr || !WlrootsAdapter::Serves(*c)) return;
  const auto keys = held.Keys();
  const auto buttons = held.Buttons();
  if (!keys.empty()) {
    // A keyboard takes keys only once it has a keymap: the seat's own.
    std::string text = c->SeatKeymap();
    if (text.empty()) {
      if (auto fallback = Layout::FromText({})) text = fallback->Text();
    }
    const int fd = KeymapFile(text);
    if (fd >= 0) {
      zwp_virtual_keyboard_v1* kb =
          zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->KeyboardManager(), c->Seat());
      zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                     static_cast<std::uint32_t>(text.size() + 1));
      // The compositor drops a release of a key it does not know this
      // keyboard to hold, so for a key it already let go of this changes
      // nothing; a compositor that kept the key gets its release.
      for (unsigned key : keys) {
        zwp_virtual_keyboard_v1_key(kb, Now(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
      }
      (void)c->Flush(deadline_);
      close(fd);
      zwp_virtual_keyboard_v1_destroy(kb);
    }
  }
  if (!buttons.empty()) {
    const bool seat_had_pointer = (c->SeatCapabilities() & WL_SEAT_CAPABILITY_POINTER) != 0;
    zwlr_virtual_pointer_v1* p =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c->PointerManager(), c->Seat());
    if (!seat_had_pointer) {
      // The seat has a pointer again only with ours: each client asks for
      // it once told, and a release sent before that reaches no one.
      if (!c->Roundtrip(deadline_)) return;
      std::this_thread::sleep_for(kPointerSettle);
    }
    // A motion of nothing gives the window under the pointer its focus back
    // (the compositor took it away with the helper's pointer), without
    // moving the pointer; the releases then reach that window.
    zwlr_virtual_pointer_v1_motion(p, Now(), wl_fixed_from_int(0), wl_fixed_from_int(0));
    zwlr_virtual_pointer_v1_frame(p);
    for (unsigned b : buttons) {
      zwlr_virtual_pointer_v1_button(p, Now(), ButtonCode(b), WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(p);
    }
    (void)c->Roundtrip(deadline_);
    zwlr_virtual_pointer_v1_destroy(p);
  }
  (void)c->Roundtrip(deadline_);
}

}  // namespace desktopinput
