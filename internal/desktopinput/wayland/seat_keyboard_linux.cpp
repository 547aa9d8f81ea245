#include "desktopinput/wayland/seat_keyboard_linux.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "desktopinput/linux/wayland_libraries_linux.h"
#include "desktopinput/wayland/wayland_connection_linux.h"

namespace desktopinput {

// The listeners' user data, on the heap so that its address holds while proxies point at it. It
// owns the three proxies but borrows layout, a member of SeatKeyboard, which therefore keeps its
// last keymap after a disconnect.
struct SeatKeyboard::State {
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  KeyboardLayout* layout = nullptr;
  // Objects were bound since the last round trip: what they send at once
  // (the seat's capabilities, the keymap) needs one more.
  bool bound = false;

  ~State() {
    if (keyboard != nullptr) wl_keyboard_destroy(keyboard);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (registry != nullptr) wl_registry_destroy(registry);
  }
};

namespace {

using State = SeatKeyboard::State;

constexpr wl_keyboard_listener kKeyboardListener = {
    .keymap =
        [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
          auto* s = static_cast<State*>(data);
          if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
              (void)s->layout->Load(std::string_view(static_cast<const char*>(text), size));
              munmap(text, size);
            }
          }
          // The descriptor arrives with the event and is ours to close, whatever the format and
          // whether or not the mapping worked.
          close(fd);
        },
    .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .modifiers = [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t,
                    uint32_t group) { static_cast<State*>(data)->layout->SetActiveLayout(group); },
    .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
};

constexpr wl_seat_listener kSeatListener = {
    .capabilities =
        [](void* data, wl_seat* seat, uint32_t caps) {
          auto* s = static_cast<State*>(data);
          // Capabilities are sent again when the seat's devices change; the null check keeps one
          // keyboard proxy instead of adding another each time.
          if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && s->keyboard == nullptr) {
            s->keyboard = wl_seat_get_keyboard(seat);
            s->bound = true;
            wl_keyboard_add_listener(s->keyboard, &kKeyboardListener, s);
          }
        },
    .name = [](void*, wl_seat*, const char*) {},
};

constexpr wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, uint32_t name, const char* interface,
           uint32_t version) {
          auto* s = static_cast<State*>(data);
          const std::string_view i = interface;
          // Further seats are ignored. Version 5 is the highest these listener tables are bound
          // for.
          if (i == wl_seat_interface.name && s->seat == nullptr) {
            s->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5U)));
            wl_seat_add_listener(s->seat, &kSeatListener, s);
            s->bound = true;
          }
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

}  // namespace

SeatKeyboard::SeatKeyboard() = default;

SeatKeyboard::~SeatKeyboard() { Disconnect(); }

bool SeatKeyboard::Connect() {
  if (display_ != nullptr) return true;
  if (!loaded::Load(loaded::Library::kWaylandClient)) return false;
  // The session's compositor, as every client finds it (WAYLAND_DISPLAY).
  display_ = wl_display_connect(nullptr);
  if (display_ == nullptr) return false;
  state_ = std::make_unique<State>();
  state_->layout = &layout_;
  state_->registry = wl_display_get_registry(display_);
  wl_registry_add_listener(state_->registry, &kRegistryListener, state_.get());
  if (!Settle()) {
    Disconnect();
    return false;
  }
  return true;
}

bool SeatKeyboard::Settle() {
  // A seat gains its keyboard (and so sends a keymap) only once a keyboard
  // exists (a remote session may make it): each round trip may bind what
  // the next one hears from. Three reach the keymap from nothing.
  for (int i = 0; i < 4; ++i) {
    // Cleared before each trip so that it tells of this trip alone. From nothing: trip 1 binds the
    // seat, trip 2 the keyboard, trip 3 brings the keymap, binds nothing and ends the loop.
    state_->bound = false;
    if (!RoundTrip()) return false;
    if (!state_->bound) return true;
  }
  return true;
}

void SeatKeyboard::Disconnect() {
  // The proxies belong to the display, so they must be destroyed before it is disconnected.
  state_.reset();
  if (display_ != nullptr) wl_display_disconnect(display_);
  display_ = nullptr;
}

bool SeatKeyboard::RoundTrip() {
  static constexpr wl_callback_listener kDone = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
  };
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &kDone, &done);
  const auto deadline = std::chrono::steady_clock::now() + kCompositorDeadline;
  bool ok = true;
  while (ok && !done) {
    if (wl_display_dispatch_pending(display_) < 0) {
      ok = false;
      break;
    }
    if (done) break;
    // A read can be prepared only while the event queue is empty, so queued events are dispatched
    // until it succeeds. From then on each path must either read or cancel.
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    // EAGAIN means the socket is full; the unsent rest stays buffered and goes out in a later
    // pass.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      ok = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    // With no time left poll is skipped and 0 counts as a timeout; a negative timeout would make
    // poll wait without end.
    const int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r <= 0) {
      wl_display_cancel_read(display_);
      // An interrupting signal is no failure: the loop retries with the time that remains until
      // the same deadline.
      ok = r < 0 && errno == EINTR;
      if (!ok) break;
      continue;
    }
    if (wl_display_read_events(display_) < 0) ok = false;
  }
  if (!done) {
    // The callback's listener points at this frame: it must not fire later.
    wl_callback_destroy(callback);
    return false;
  }
  wl_callback_destroy(callback);
  return ok;
}

// A connection that fails to settle is replaced within the same call. If connecting fails too,
// display_ stays null and the next call tries again.
bool SeatKeyboard::Refresh() {
  if (display_ != nullptr && !Settle()) Disconnect();
  if (display_ == nullptr) return Connect();
  return true;
}

}  // namespace desktopinput
