#include "desktopinput/wayland/wayland_connection_linux.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "desktopinput/linux/wayland_libraries_linux.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace desktopinput {

namespace {

// libwayland prints protocol errors to standard error unless told otherwise.
void Silent(const char* /*format*/, va_list /*args*/) {}

// Rounds up, so 0.3 ms left becomes 1 and poll does not spin on a zero timeout just before the
// deadline. A deadline already past gives 0, which makes poll return at once; a negative value
// would make it wait without end.
int MillisecondsUntil(Instant deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// The flag is either a local of Roundtrip or, once that call has timed out, pending_done_.
void OnSyncDone(void* data, wl_callback* /*cb*/, std::uint32_t /*serial*/) {
  *static_cast<bool*>(data) = true;
}
constexpr wl_callback_listener kSyncListener = {OnSyncDone};

// wl_output: geometry and mode in pixels; what xdg-output does not say.
void OnGeometry(void* data, wl_output* /*o*/, std::int32_t x, std::int32_t y, std::int32_t /*pw*/,
                std::int32_t /*ph*/, std::int32_t /*subpixel*/, const char* /*make*/,
                const char* /*model*/, std::int32_t transform) {
  auto* o = static_cast<WaylandConnection::Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform;
}
void OnMode(void* data, wl_output* /*o*/, std::uint32_t flags, std::int32_t w, std::int32_t h,
            std::int32_t /*refresh*/) {
  auto* o = static_cast<WaylandConnection::Output*>(data);
  // An output may list modes it is not using; just the current one gives its size.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  o->mode_width = w;
  o->mode_height = h;
}
void OnOutputDone(void* data, wl_output* /*o*/) {
  static_cast<WaylandConnection::Output*>(data)->done = true;
}
void OnScale(void* data, wl_output* /*o*/, std::int32_t factor) {
  static_cast<WaylandConnection::Output*>(data)->scale = factor;
}
// Bound at version 4, wl_output also sends a name and a description. libwayland aborts on an event
// whose handler is null, so even ignored events need an entry in the table.
void OnOutputName(void* /*data*/, wl_output* /*o*/, const char* /*name*/) {}
void OnOutputDescription(void* /*data*/, wl_output* /*o*/, const char* /*d*/) {}
constexpr wl_output_listener kOutputListener = {OnGeometry, OnMode,       OnOutputDone,
                                                OnScale,    OnOutputName, OnOutputDescription};

void OnLogicalPosition(void* data, zxdg_output_v1* /*x*/, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<WaylandConnection::Output*>(data);
  o->logical_x = x;
  o->logical_y = y;
}
void OnLogicalSize(void* data, zxdg_output_v1* /*x*/, std::int32_t w, std::int32_t h) {
  auto* o = static_cast<WaylandConnection::Output*>(data);
  // From here on Displays takes position and size from xdg-output instead of working them out from
  // the mode.
  o->logical = true;
  o->logical_width = w;
  o->logical_height = h;
}
// Before version 3 xdg-output ends its own descriptions.
void OnXdgDone(void* data, zxdg_output_v1* /*x*/) {
  static_cast<WaylandConnection::Output*>(data)->done = true;
}
void OnXdgName(void* /*data*/, zxdg_output_v1* /*x*/, const char* /*name*/) {}
void OnXdgDescription(void* /*data*/, zxdg_output_v1* /*x*/, const char* /*d*/) {}
constexpr zxdg_output_v1_listener kXdgOutputListener = {OnLogicalPosition, OnLogicalSize, OnXdgDone,
                                                        OnXdgName, OnXdgDescription};

// The seat's keyboard is asked for once, only for the keymap it describes.
struct KeymapSink {
  // Both point into the WaylandConnection, so the result outlives the sink itself.
  std::string* text;
  bool* seen;
};
void OnKeymap(void* data, wl_keyboard* /*k*/, std::uint32_t format, std::int32_t fd,
              std::uint32_t size) {
  auto* sink = static_cast<KeymapSink*>(data);
  // The first keymap event settles the matter, even one in another format or one that cannot be
  // mapped: seen is set below in each case, and later events just have their descriptor closed.
  if (!*sink->seen && format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      const char* s = static_cast<const char*>(p);
      // The size normally counts the terminating NUL; strnlen drops it and still stays inside the
      // mapping if there is none.
      sink->text->assign(s, strnlen(s, size));
      munmap(p, size);
    }
  }
  *sink->seen = true;
  close(fd);
}
void OnEnter(void* /*d*/, wl_keyboard* /*k*/, std::uint32_t /*s*/, wl_surface* /*f*/,
             wl_array* /*keys*/) {}
void OnLeave(void* /*d*/, wl_keyboard* /*k*/, std::uint32_t /*s*/, wl_surface* /*f*/) {}
void OnKey(void* /*d*/, wl_keyboard* /*k*/, std::uint32_t /*s*/, std::uint32_t /*t*/,
           std::uint32_t /*key*/, std::uint32_t /*state*/) {}
void OnModifiers(void* /*d*/, wl_keyboard* /*k*/, std::uint32_t /*s*/, std::uint32_t /*dep*/,
                 std::uint32_t /*lat*/, std::uint32_t /*lock*/, std::uint32_t /*group*/) {}
void OnRepeat(void* /*d*/, wl_keyboard* /*k*/, std::int32_t /*rate*/, std::int32_t /*delay*/) {}
void OnCapabilities(void* data, wl_seat* /*s*/, std::uint32_t capabilities) {
  *static_cast<std::uint32_t*>(data) = capabilities;
}
void OnSeatName(void* /*data*/, wl_seat* /*s*/, const char* /*name*/) {}
constexpr wl_seat_listener kSeatListener = {OnCapabilities, OnSeatName};

constexpr wl_keyboard_listener kKeyboardListener = {OnKeymap, OnEnter,     OnLeave,
                                                    OnKey,    OnModifiers, OnRepeat};

}  // namespace

// Runs during dispatch, for the globals present at connection and for those that appear later.
// Each bind takes the lower of the advertised version and the one this code handles: asking for
// more than is advertised is a protocol error, and a higher one could bring events that the
// listener tables lack.
void WaylandConnection::OnGlobal(void* data, wl_registry* r, std::uint32_t name, const char* iface,
                                 std::uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  const std::string_view i(iface);
  if (i == wl_output_interface.name) {
    self->AddOutput(name, version);
  } else if (i == wl_seat_interface.name && self->seat_ == nullptr) {
    // The first seat is the one a desktop session has.
    self->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(r, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
    wl_seat_add_listener(self->seat_, &kSeatListener, &self->seat_capabilities_);
  } else if (i == zxdg_output_manager_v1_interface.name) {
    self->xdg_manager_ = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        r, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
  } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
    self->pointer_manager_version_ = std::min<std::uint32_t>(version, 2);
    self->pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
        r, name, &zwlr_virtual_pointer_manager_v1_interface, self->pointer_manager_version_));
  } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
    self->keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

// Only outputs are tracked for removal; the name of another global matches none and is ignored.
// The proxies go before the record, because their listeners hold a pointer to it.
void WaylandConnection::OnGlobalRemove(void* data, wl_registry* /*r*/, std::uint32_t name) {
  auto* self = static_cast<WaylandConnection*>(data);
  auto at = std::find_if(self->outputs_.begin(), self->outputs_.end(),
                         [name](const auto& o) { return o->name == name; });
  if (at == self->outputs_.end()) return;
  if ((*at)->xdg != nullptr) zxdg_output_v1_destroy((*at)->xdg);
  wl_output_destroy((*at)->output);
  self->outputs_.erase(at);
}

// The record is allocated on its own because the listeners keep its address, which must not change
// when outputs_ grows or another output is erased.
void WaylandConnection::AddOutput(std::uint32_t name, std::uint32_t version) {
  auto o = std::make_unique<Output>();
  o->name = name;
  // Version 2 brings done and scale; nothing later is needed.
  o->output = static_cast<wl_output*>(
      wl_registry_bind(registry_, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
  wl_output_add_listener(o->output, &kOutputListener, o.get());
  Describe(*o);
  outputs_.push_back(std::move(o));
}

// Called both when an output appears and again from Open, as either the output or the manager may
// be announced first; an output that already has its xdg object is left alone.
void WaylandConnection::Describe(Output& o) {
  if (xdg_manager_ == nullptr || o.xdg != nullptr) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
}

std::unique_ptr<WaylandConnection> WaylandConnection::Open() {
  return Open(Clock::now() + kCompositorDeadline);
}

std::unique_ptr<WaylandConnection> WaylandConnection::Open(Instant deadline) {
  if (!loaded::Load(loaded::Library::kWaylandClient)) return nullptr;
  wl_log_set_handler_client(Silent);
  std::unique_ptr<WaylandConnection> c(new WaylandConnection());
  c->display_ = wl_display_connect(nullptr);
  if (c->display_ == nullptr) return nullptr;
  c->registry_ = wl_display_get_registry(c->display_);
  static constexpr wl_registry_listener kListener = {OnGlobal, OnGlobalRemove};
  wl_registry_add_listener(c->registry_, &kListener, c.get());
  if (!c->Roundtrip(deadline)) return nullptr;
  // The xdg-output manager may have been announced after an output.
  for (auto& o : c->outputs_) c->Describe(*o);
  // Outputs describe themselves and the seat says what it has in answer to
  // the binds.
  if (!c->Roundtrip(deadline)) return nullptr;
  KeymapSink sink{&c->seat_keymap_, &c->keymap_seen_};
  if (c->seat_ != nullptr && (c->seat_capabilities_ & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
    c->keyboard_ = wl_seat_get_keyboard(c->seat_);
    wl_keyboard_add_listener(c->keyboard_, &kKeyboardListener, &sink);
    if (!c->Roundtrip(deadline)) return nullptr;
  }
  if (c->keyboard_ != nullptr) {
    // Only its first keymap was wanted: later ones may be our own.
    if (wl_keyboard_get_version(c->keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(c->keyboard_);
    } else {
      wl_keyboard_destroy(c->keyboard_);
    }
    c->keyboard_ = nullptr;
  }
  return c;
}

// The proxies are destroyed while the display still exists. display_ is null only when connecting
// failed, and then nothing was bound.
WaylandConnection::~WaylandConnection() {
  if (display_ == nullptr) return;
  for (auto& o : outputs_) {
    if (o->xdg != nullptr) zxdg_output_v1_destroy(o->xdg);
    wl_output_destroy(o->output);
  }
  if (keyboard_ != nullptr) wl_keyboard_destroy(keyboard_);
  if (pending_ != nullptr) wl_callback_destroy(pending_);
  if (xdg_manager_ != nullptr) zxdg_output_manager_v1_destroy(xdg_manager_);
  if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  // Frees the client's proxy without sending the compositor a request.
  if (keyboard_manager_ != nullptr)
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager_));
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  // One attempt without waiting, so that requests still queued, such as the destroy requests
  // above, can reach the compositor before the socket closes.
  if (!lost_) (void)wl_display_flush(display_);
  wl_display_disconnect(display_);
}

// Returns false so that callers can mark the connection lost and report failure in one statement.
bool WaylandConnection::Fail() {
  lost_ = true;
  return false;
}

// False has two meanings, and lost_ tells them apart: the connection broke, or the socket stayed
// full until the deadline. In the second case a later Flush carries on with what is queued.
bool WaylandConnection::Flush(Instant deadline) {
  if (lost_) return false;
  for (;;) {
    if (wl_display_flush(display_) >= 0) return true;
    if (errno != EAGAIN) return Fail();
    pollfd p{wl_display_get_fd(display_), POLLOUT, 0};
    const int r = poll(&p, 1, MillisecondsUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return Fail();
    if (r == 0) return false;  // no room before the deadline: what is queued stays queued
  }
}

// Dispatches before it sleeps, as the awaited event may already be queued, and flushes before it
// polls, as the compositor cannot answer a request that is still in our buffer.
bool WaylandConnection::WaitFor(const bool* flag, Instant deadline) {
  while (!*flag) {
    if (wl_display_dispatch_pending(display_) < 0) return Fail();
    if (*flag) break;
    if (!Flush(deadline)) return false;
    if (wl_display_prepare_read(display_) != 0) continue;  // events already queued
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int r = poll(&p, 1, MillisecondsUntil(deadline));
    if (r <= 0) {
      wl_display_cancel_read(display_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail();
      return false;  // the deadline passed: stalled, not lost
    }
    if (wl_display_read_events(display_) < 0) return Fail();
  }
  // The flag may have been set by events that came just ahead of a protocol error, so the
  // display's error state has the last word.
  return wl_display_get_error(display_) == 0 || Fail();
}

// At most one sync stays outstanding: while an earlier one is unanswered, no new one is sent, and
// the time spent waiting for it counts against the same deadline.
bool WaylandConnection::Roundtrip(Instant deadline) {
  if (lost_) return false;
  // A compositor that missed a deadline answers the old question first.
  if (pending_ != nullptr) {
    if (!WaitFor(&pending_done_, deadline)) return false;
    wl_callback_destroy(pending_);
    pending_ = nullptr;
  }
  bool done = false;
  wl_callback* cb = wl_display_sync(display_);
  wl_callback_add_listener(cb, &kSyncListener, &done);
  if (WaitFor(&done, deadline)) {
    wl_callback_destroy(cb);
    return true;
  }
  if (lost_) {
    wl_callback_destroy(cb);
    return false;
  }
  // Kept, with what was sent before it, until the compositor gets to it: a
  // release already on its way must not be cut off by closing.
  pending_done_ = false;
  // The callback was pointing at the local done, which ends with this call; a late answer must
  // land in a member instead.
  wl_callback_set_user_data(cb, &pending_done_);
  pending_ = cb;
  return false;
}

// A deadline of now makes Flush try without sleeping. Its result is dropped because a full socket
// is no error here; the lost_ check after it catches a real failure.
bool WaylandConnection::Poll() {
  if (lost_) return false;
  if (wl_display_dispatch_pending(display_) < 0) return Fail();
  (void)Flush(Clock::now());
  if (lost_) return false;
  // A nonzero result means that events are already queued, so the read is skipped and the dispatch
  // below handles them. A prepared read must be completed or cancelled, hence the cancel when
  // there is no data.
  if (wl_display_prepare_read(display_) == 0) {
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      if (wl_display_read_events(display_) < 0) return Fail();
    } else {
      wl_display_cancel_read(display_);
    }
  }
  if (wl_display_dispatch_pending(display_) < 0) return Fail();
  if (pending_ != nullptr && pending_done_) {
    wl_callback_destroy(pending_);
    pending_ = nullptr;
  }
  return wl_display_get_error(display_) == 0 || Fail();
}

// An output whose first description is not complete is left out, since its size could still be
// zero or half updated.
std::vector<Display> WaylandConnection::Displays() const {
  std::vector<Display> out;
  for (const auto& o : outputs_) {
    if (!o->done) continue;
    Display d;
    d.ID = std::to_string(o->name);
    if (o->logical) {
      d.X = o->logical_x;
      d.Y = o->logical_y;
      d.Width = o->logical_width;
      d.Height = o->logical_height;
    } else {
      // No xdg-output: the mode, turned and divided by the scale, in whole
      // logical pixels as compositors lay them out.
      const bool turned = (o->transform & 1) != 0;
      const int scale = std::max(o->scale, 1);
      // Odd transforms are the quarter turns, which swap the sides: a 3840x2160 mode with
      // transform 1 and scale 2 gives 2160 / 2 = 1080 wide and 3840 / 2 = 1920 high.
      const int width = (turned ? o->mode_height : o->mode_width) / scale;
      const int height = (turned ? o->mode_width : o->mode_height) / scale;
      d.X = o->x;
      d.Y = o->y;
      d.Width = width;
      d.Height = height;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Matches by id, not by position in the list, so a Display taken earlier still finds its output
// after others have come or gone, and gives nullptr once its own was removed.
wl_output* WaylandConnection::OutputOf(const Display& d) const {
  for (const auto& o : outputs_) {
    if (std::to_string(o->name) == d.ID) return o->output;
  }
  return nullptr;
}

}  // namespace desktopinput
