/*
 * Keeps a client-side copy of the compositor's outputs and keyboard layout, filled by listeners
 * that run while RoundTrip dispatches events. Refresh drives everything: it settles the open
 * connection, or opens a new one, and Settle repeats round trips while listeners go on binding new
 * objects. The listeners write into State, which lives as long as one connection, and into the
 * view's own layout_, which survives a reconnect. Outputs then copies out what has arrived,
 * without talking to the compositor, so its answer is as old as the last Refresh.
 */
#include "desktopinput/wayland/compositor_view_linux.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace desktopinput {

// Listeners hold raw pointers to this record and to its Output entries, so both must stay at a
// fixed address until their protocol objects are destroyed.
struct CompositorView::State {
  struct Output {
    CompositorView::State* owner = nullptr;
    std::uint32_t global = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    // Position and size come in separate events, and 0,0 is a valid position, so arrival is
    // tracked by flags and not read from the values.
    bool positioned = false;
    bool sized = false;
    CompositorOutput logical;
  };
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* manager = nullptr;
  std::uint32_t manager_global = 0;
  wl_seat* seat = nullptr;
  std::uint32_t seat_global = 0;
  wl_keyboard* keyboard = nullptr;
  // Held by pointer because each Output is its listeners' user data: growing or erasing from the
  // vector moves the pointers, not the objects.
  std::vector<std::unique_ptr<Output>> outputs;
  KeyboardLayout* layout = nullptr;
  // Objects were bound since the last round trip: what they send at once
  // (geometry, names, the keymap) needs one more.
  bool bound = false;

  // Globals may be announced in either order, so this runs both when an output appears and when
  // the manager does; the null checks make whichever call comes too early do nothing and keep a
  // second one from asking twice.
  void Describe(Output& o) {
    if (manager != nullptr && o.xdg == nullptr) {
      o.xdg = zxdg_output_manager_v1_get_xdg_output(manager, o.output);
      zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
    }
  }

  static void Drop(Output& o) {
    if (o.xdg != nullptr) zxdg_output_v1_destroy(o.xdg);
    if (o.output != nullptr) wl_output_destroy(o.output);
    o.xdg = nullptr;
    o.output = nullptr;
  }

  // Runs while the display is still connected, since destroying a proxy uses its display.
  ~State() {
    for (auto& o : outputs) Drop(*o);
    if (keyboard != nullptr) wl_keyboard_destroy(keyboard);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (manager != nullptr) zxdg_output_manager_v1_destroy(manager);
    if (registry != nullptr) wl_registry_destroy(registry);
  }

  static constexpr wl_output_listener kOutputListener = {
      .geometry = [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                     const char*, int32_t) {},
      .mode = [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {},
      .done = [](void*, wl_output*) {},
      .scale = [](void*, wl_output*, int32_t) {},
      .name =
          [](void* data, wl_output*, const char* name) {
            auto* o = static_cast<Output*>(data);
            // The xdg-output name wins: its handler overwrites whatever is there, while this one
            // only fills an empty name, so the order of the two events does not matter.
            if (o->name.empty()) o->name = name;
          },
      .description = [](void*, wl_output*, const char*) {},
  };

  static constexpr zxdg_output_v1_listener kXdgOutputListener = {
      .logical_position =
          [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
            auto* o = static_cast<Output*>(data);
            o->logical.x = x;
            o->logical.y = y;
            o->positioned = true;
          },
      .logical_size =
          [](void* data, zxdg_output_v1*, int32_t w, int32_t h) {
            auto* o = static_cast<Output*>(data);
            o->logical.width = w;
            o->logical.height = h;
            o->sized = true;
          },
      .done = [](void*, zxdg_output_v1*) {},
      .name =
          [](void* data, zxdg_output_v1*, const char* name) {
            static_cast<Output*>(data)->name = name;
          },
      .description = [](void*, zxdg_output_v1*, const char*) {},
  };

  static constexpr wl_keyboard_listener kKeyboardListener = {
      .keymap =
          [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
            auto* s = static_cast<State*>(data);
            // Another format or an empty map leaves the earlier layout in place, whereas text that
            // fails to parse clears it, because Load drops the old keymap first.
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
              void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
              if (text != MAP_FAILED) {
                (void)s->layout->Load(std::string_view(static_cast<const char*>(text), size));
                munmap(text, size);
              }
            }
            // The descriptor belongs to the client once received, so it is closed on every path,
            // or each new keymap would leak one.
            close(fd);
          },
      .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
      .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
      .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
      .modifiers =
          [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t group) {
            static_cast<State*>(data)->layout->SetActiveLayout(group);
          },
      .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
  };

  static constexpr wl_seat_listener kSeatListener = {
      .capabilities =
          [](void* data, wl_seat* seat, uint32_t caps) {
            auto* s = static_cast<State*>(data);
            // Capabilities can be announced again at any time; the null check keeps to one
            // keyboard object.
            if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && s->keyboard == nullptr) {
              s->keyboard = wl_seat_get_keyboard(seat);
              s->bound = true;
              wl_keyboard_add_listener(s->keyboard, &kKeyboardListener, s);
            }
          },
      .name = [](void*, wl_seat*, const char*) {},
  };

  static constexpr wl_registry_listener kRegistryListener = {
      .global =
          [](void* data, wl_registry* registry, uint32_t name, const char* interface,
             uint32_t version) {
            auto* s = static_cast<State*>(data);
            const std::string_view i = interface;
            if (i == wl_output_interface.name) {
              auto o = std::make_unique<Output>();
              o->owner = s;
              o->global = name;
              o->logical.global = name;
              // Binding above the announced version is a protocol error, and binding above 4 could
              // bring events this listener table has no entry for. A compositor offering 3 is
              // bound at 3 and sends no name here.
              o->output = static_cast<wl_output*>(
                  wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4U)));
              wl_output_add_listener(o->output, &kOutputListener, o.get());
              s->bound = true;
              s->Describe(*o);
              s->outputs.push_back(std::move(o));
            } else if (i == zxdg_output_manager_v1_interface.name && s->manager == nullptr) {
              s->manager_global = name;
              s->manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
                  registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3U)));
              // Outputs announced before the manager could not be described then, so they catch up
              // now.
              for (auto& o : s->outputs) s->Describe(*o);
              s->bound = true;
            } else if (i == wl_seat_interface.name && s->seat == nullptr) {
              s->seat_global = name;
              s->seat = static_cast<wl_seat*>(
                  wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5U)));
              wl_seat_add_listener(s->seat, &kSeatListener, s);
              s->bound = true;
            }
          },
      .global_remove =
          [](void* data, wl_registry*, uint32_t name) {
            auto* s = static_cast<State*>(data);
            for (auto it = s->outputs.begin(); it != s->outputs.end(); ++it) {
              if ((*it)->global == name) {
                // The proxies go before the Output they point at is freed by the erase. The loop
                // must stop there, as the erase invalidates the iterator.
                Drop(**it);
                s->outputs.erase(it);
                break;
              }
            }
          },
  };
};

CompositorView::CompositorView() = default;

CompositorView::~CompositorView() { Disconnect(); }

bool CompositorView::Connect() {
  if (display_ != nullptr) return true;
  // The session's compositor, as every client finds it (WAYLAND_DISPLAY).
  display_ = wl_display_connect(nullptr);
  if (display_ == nullptr) return false;
  state_ = std::make_unique<State>();
  state_->layout = &layout_;
  state_->registry = wl_display_get_registry(display_);
  wl_registry_add_listener(state_->registry, &State::kRegistryListener, state_.get());
  if (!Settle()) {
    Disconnect();
    return false;
  }
  return true;
}

bool CompositorView::Settle() {
  // A seat gains its keyboard (and so sends a keymap) only once a keyboard
  // exists, which the portal's session makes: each round trip may bind what
  // the next one hears from. Three reach the keymap from nothing.
  for (int i = 0; i < 4; ++i) {
    // Cleared before the trip because listeners set it during the trip. From nothing: the first
    // trip binds the seat, the second hears its capabilities and binds the keyboard, the third
    // receives the keymap, binds nothing and ends the loop.
    state_->bound = false;
    if (!RoundTrip()) return false;
    if (!state_->bound) return true;
  }
  return true;
}

void CompositorView::Disconnect() {
  // State's destructor needs a live display, so it goes first.
  state_.reset();
  if (display_ != nullptr) wl_display_disconnect(display_);
  display_ = nullptr;
}

// Does the work of wl_display_roundtrip, which has no timeout: the sync callback fires after the
// compositor has handled all earlier requests, so their events have been dispatched by then.
bool CompositorView::RoundTrip() {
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
    // Reading may be prepared only when the queue is empty; until then queued events are
    // dispatched. Once it succeeds, every path must either read or cancel.
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    // EAGAIN means the socket is full; the unsent requests stay buffered and the next pass flushes
    // again.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      ok = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    // A negative timeout would make poll wait forever, so a deadline already passed counts as a
    // timeout, 0.
    const int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r <= 0) {
      wl_display_cancel_read(display_);
      // A signal only restarts the wait with the time that is left; a timeout or another error
      // ends the trip.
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

bool CompositorView::Refresh() {
  // A connection that fails is replaced within the same call, so a restarted compositor is found
  // at once; a fresh connection that fails is not retried.
  if (display_ != nullptr && !Settle()) Disconnect();
  if (display_ == nullptr) return Connect();
  return true;
}

std::vector<CompositorOutput> CompositorView::Outputs() const {
  std::vector<CompositorOutput> out;
  if (state_ == nullptr) return out;
  for (const auto& o : state_->outputs) {
    if (!o->positioned || !o->sized) continue;
    CompositorOutput c = o->logical;
    c.name = o->name;
    out.push_back(c);
  }
  return out;
}

}  // namespace desktopinput
