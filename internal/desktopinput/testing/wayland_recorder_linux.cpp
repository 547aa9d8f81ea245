// Test support: a Wayland client that shows one fullscreen window on the
// output named by its argument and writes every input event it receives as
// a line on standard output, read as a toolkit would read them (keys through
// the keymap the compositor sends, with its modifier state). The oracle of
// the tests against a real compositor.
//
// Lines: "ready W H" once the window is shown (its size in logical pixels);
// "motion X Y"; "button CODE 1|0 COUNT" (COUNT: the click count a toolkit
// would give a press, by a 400 ms interval and 4 px); "axis V|H VALUE";
// "discrete V|H STEPS"; "key CODE 1|0 KEYSYM UTF8HEX"; "modifiers D L K G";
// "keymap"; "leave"; "enter".
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// Binds the compositor's globals, puts up one fullscreen surface and prints the seat's events as
// they come in. A single Recorder lives in main and is the user data of every listener, so the
// callbacks work together through its fields: output events settle the fallback size, toplevel
// events the window size, keymap and modifier events the state that key events are read with. All
// callbacks run on main's thread, inside its roundtrip and dispatch calls, so nothing is locked.
// Setup has a fixed order: globals, then the description of what was bound, then the surface,
// whose first configure leads to the first buffer.
struct Recorder {
  std::string want_output;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_output* output = nullptr;
  wl_output* candidate = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  int width = 0, height = 0;
  // Of the last output described; of the chosen one once it is found.
  int mode_w = 0, mode_h = 0, scale = 1, out_w = 640, out_h = 480;
  bool sized = false;  // the compositor gave the window its size
  bool configured = false, shown = false;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  // Last pointer position in the surface, from enter or motion. Button events carry no position,
  // so PButton reads it here.
  double px = 0, py = 0;
  // The previous press, which PButton compares the next one with. No real button has code 0, so
  // the first press always counts as 1.
  std::uint32_t last_button = 0, last_time = 0;
  double last_x = -100, last_y = -100;
  int count = 0;
};

void Out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::vprintf(fmt, a);
  va_end(a);
  std::fputc('\n', stdout);
  // Standard output to a pipe is block buffered; without the flush a test waiting for a line would
  // not see it in time.
  std::fflush(stdout);
}

// wl_output: only the name matters, to find the one asked for.
void OGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
               const char*, int32_t) {}
// An output may list several modes; only the current one counts. Its size is in hardware pixels,
// before scaling.
void OMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* r = static_cast<Recorder*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    r->mode_w = w;
    r->mode_h = h;
  }
}
void ODone(void*, wl_output*) {}
void OScale(void* data, wl_output*, int32_t f) { static_cast<Recorder*>(data)->scale = f; }
// The logical size is computed here, from the mode and scale received so far: 3840x2160 at scale 2
// gives 1920x1080. If no name matches, `output` stays null and main exits with 3.
void OName(void* data, wl_output* o, const char* name) {
  auto* r = static_cast<Recorder*>(data);
  if (r->want_output == name) {
    r->output = o;
    r->out_w = r->mode_w / r->scale;
    r->out_h = r->mode_h / r->scale;
  }
}
void ODescription(void*, wl_output*, const char*) {}
// Entries follow the event order of the protocol. Events of no interest still need an empty
// handler, since libwayland aborts on a null entry.
const wl_output_listener kOutput = {OGeometry, OMode, ODone, OScale, OName, ODescription};

void PEnter(void* data, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  auto* r = static_cast<Recorder*>(data);
  r->px = wl_fixed_to_double(x);
  r->py = wl_fixed_to_double(y);
  Out("enter");
  // Enter carries a position of its own, and no motion event need follow it, so it is logged as a
  // motion too.
  Out("motion %g %g", r->px, r->py);
}
void PLeave(void*, wl_pointer*, uint32_t, wl_surface*) { Out("leave"); }
void PMotion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  auto* r = static_cast<Recorder*>(data);
  r->px = wl_fixed_to_double(x);
  r->py = wl_fixed_to_double(y);
  Out("motion %g %g", r->px, r->py);
}
void PButton(void* data, wl_pointer*, uint32_t, uint32_t time, uint32_t button, uint32_t state) {
  auto* r = static_cast<Recorder*>(data);
  if (state == WL_POINTER_BUTTON_STATE_PRESSED) {
    // Times are unsigned milliseconds, so the difference stays right when the counter wraps.
    // Presses of one button at 1000, 1300 and 1600 on the same spot count 1, 2, 3; a fourth at
    // 2100 comes 500 ms after the last and counts 1 again.
    const bool again = button == r->last_button && time - r->last_time <= 400 &&
                       std::fabs(r->px - r->last_x) <= 4 && std::fabs(r->py - r->last_y) <= 4;
    r->count = again ? r->count + 1 : 1;
    r->last_button = button;
    r->last_time = time;
    r->last_x = r->px;
    r->last_y = r->py;
  }
  Out("button %u %u %d", button, state, state == WL_POINTER_BUTTON_STATE_PRESSED ? r->count : 0);
}
void PAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  Out("axis %c %g", axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? 'V' : 'H', wl_fixed_to_double(value));
}
void PFrame(void*, wl_pointer*) {}
void PSource(void*, wl_pointer*, uint32_t) {}
void PStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void PDiscrete(void*, wl_pointer*, uint32_t axis, int32_t steps) {
  Out("discrete %c %d", axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? 'V' : 'H', steps);
}
void PValue120(void*, wl_pointer*, uint32_t, int32_t) {}
const wl_pointer_listener kPointer = {PEnter, PLeave,  PMotion, PButton,   PAxis,
                                      PFrame, PSource, PStop,   PDiscrete, PValue120};

void KKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* r = static_cast<Recorder*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    // From version 7 of the seat on, the keymap may only be mapped privately.
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      // The size sent includes the closing NUL, which is not part of the keymap text; strnlen
      // stops before it and never reads past the mapping.
      xkb_keymap* k = xkb_keymap_new_from_buffer(
          r->xkb, static_cast<const char*>(p), strnlen(static_cast<const char*>(p), size),
          XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
      munmap(p, size);
      if (k != nullptr) {
        // The old keymap and state are dropped only once the new text has compiled. The new state
        // starts with no modifiers held, until the next modifiers event.
        if (r->state) xkb_state_unref(r->state);
        if (r->keymap) xkb_keymap_unref(r->keymap);
        r->keymap = k;
        r->state = xkb_state_new(k);
      }
    }
  }
  // The descriptor belongs to the client, whatever the format, so it is closed on every path.
  close(fd);
  Out("keymap");
}
void KEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void KLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void KKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto* r = static_cast<Recorder*>(data);
  xkb_keysym_t sym = 0;
  char utf8[64] = "";
  if (r->state != nullptr) {
    // The protocol sends evdev codes, and XKB keycodes are 8 higher: KEY_A, 30, is looked up as
    // 38. Before a keymap arrives the keysym stays 0 and the text empty.
    sym = xkb_state_key_get_one_sym(r->state, key + 8);
    xkb_state_key_get_utf8(r->state, key + 8, utf8, sizeof utf8);
  }
  std::string hex;
  // Two hex digits per byte, so "é" is logged as c3a9; a key that gives no text is logged as "-".
  for (const char* c = utf8; *c; ++c) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*c));
    hex += b;
  }
  Out("key %u %u 0x%x %s", key, state, sym, hex.empty() ? "-" : hex.c_str());
}
void KModifiers(void* data, wl_keyboard*, uint32_t, uint32_t d, uint32_t l, uint32_t k,
                uint32_t g) {
  auto* r = static_cast<Recorder*>(data);
  // The compositor sends complete masks, which replace the old ones. This is the only place the
  // state changes: KKey just reads it. The group goes in as the locked layout.
  if (r->state != nullptr) xkb_state_update_mask(r->state, d, l, k, 0, 0, g);
  Out("modifiers %u %u %u %u", d, l, k, g);
}
void KRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard = {KKeymap, KEnter, KLeave, KKey, KModifiers, KRepeat};

// The seat has a pointer and a keyboard only while some device provides
// them (here: the helper's virtual ones, while it is armed).
void Capabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* r = static_cast<Recorder*>(data);
  const bool pointer = (caps & WL_SEAT_CAPABILITY_POINTER) != 0;
  const bool keyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  // This event repeats whenever the set of devices changes; the null checks keep it to one pointer
  // and one keyboard at a time, each bound again after a release.
  if (pointer && r->pointer == nullptr) {
    r->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(r->pointer, &kPointer, r);
  } else if (!pointer && r->pointer != nullptr) {
    wl_pointer_release(r->pointer);
    r->pointer = nullptr;
  }
  if (keyboard && r->keyboard == nullptr) {
    r->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(r->keyboard, &kKeyboard, r);
  } else if (!keyboard && r->keyboard != nullptr) {
    wl_keyboard_release(r->keyboard);
    r->keyboard = nullptr;
  }
  // The raw bit mask: 1 pointer, 2 keyboard, so 3 when both are there.
  Out("capabilities %u", caps);
}
void SeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {Capabilities, SeatName};

// A client that leaves pings unanswered may be treated as hung.
void Ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWm = {Ping};

void Global(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
  auto* r = static_cast<Recorder*>(data);
  const std::string i = iface;
  if (i == "wl_compositor") {
    r->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(reg, name, &wl_compositor_interface, 4));
  } else if (i == "wl_shm") {
    r->shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
  } else if (i == "wl_seat" && r->seat == nullptr) {
    // Version 7 at most: from 8 on the compositor sends axis_value120 in place of axis_discrete,
    // and only the latter is logged.
    r->seat = static_cast<wl_seat*>(
        wl_registry_bind(reg, name, &wl_seat_interface, version < 7 ? version : 7));
    wl_seat_add_listener(r->seat, &kSeat, r);
  } else if (i == "xdg_wm_base") {
    r->wm = static_cast<xdg_wm_base*>(wl_registry_bind(reg, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(r->wm, &kWm, r);
  } else if (i == "wl_output" && version >= 4) {
    // The name event came with version 4, so older outputs are passed over and can't be matched.
    auto* o = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, 4));
    wl_output_add_listener(o, &kOutput, r);
  }
}
void GlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {Global, GlobalRemove};

void Draw(Recorder* r) {
  // Four bytes a pixel with no padding: 1280x800 gives a stride of 5120 and 4096000 bytes.
  const int stride = r->width * 4;
  const int size = stride * r->height;
  const int fd = memfd_create("recorder", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) std::exit(2);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) std::exit(2);
  std::memset(p, 0x80, size);
  munmap(p, size);
  wl_shm_pool* pool = wl_shm_create_pool(r->shm, fd, size);
  wl_buffer* b =
      wl_shm_pool_create_buffer(pool, 0, r->width, r->height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, and libwayland has duplicated the descriptor for
  // sending, so both can go now.
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(r->surface, b, 0, 0);
  wl_surface_damage(r->surface, 0, 0, r->width, r->height);
  // Attach and damage are only pending until this commit, which applies them together.
  wl_surface_commit(r->surface);
}

void TopConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* r = static_cast<Recorder*>(data);
  // A size of 0 leaves the choice to the client. The size is only stored here; SurfConfigure,
  // which ends the configure sequence, draws with it.
  if (w > 0 && h > 0) {
    r->width = w;
    r->height = h;
    r->sized = true;
  } else if (r->width == 0) {
    // To be shown at all, the window needs a first buffer of some size.
    r->width = r->out_w;
    // `sized` stays false for this fallback, so main prints no "ready" for it.
    r->height = r->out_h;
  }
}
void TopClose(void*, xdg_toplevel*) { std::exit(0); }
void TopBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void TopCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kTop = {TopConfigure, TopClose, TopBounds, TopCapabilities};

void SurfConfigure(void* data, xdg_surface* s, uint32_t serial) {
  auto* r = static_cast<Recorder*>(data);
  // The acknowledgement must come before the commit in Draw, which is what answers this configure.
  xdg_surface_ack_configure(s, serial);
  if (r->width > 0 && r->height > 0) {
    Draw(r);
    r->configured = true;
  } else {
    wl_surface_commit(r->surface);
  }
}
const xdg_surface_listener kSurf = {SurfConfigure};

}  // namespace

int main(int argc, char** argv) {
  Recorder r;
  if (argc > 1) r.want_output = argv[1];
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) return 1;
  wl_registry* reg = wl_display_get_registry(d);
  wl_registry_add_listener(reg, &kRegistry, &r);
  // The first roundtrip brings the globals, which Global binds; the second brings the first events
  // of the objects just bound, such as output names and seat capabilities. The checks below need
  // both.
  wl_display_roundtrip(d);
  wl_display_roundtrip(d);
  if (!r.compositor || !r.shm || !r.wm || !r.seat) return 1;
  if (!r.want_output.empty() && r.output == nullptr) return 3;
  r.surface = wl_compositor_create_surface(r.compositor);
  r.xsurface = xdg_wm_base_get_xdg_surface(r.wm, r.surface);
  xdg_surface_add_listener(r.xsurface, &kSurf, &r);
  r.toplevel = xdg_surface_get_toplevel(r.xsurface);
  xdg_toplevel_add_listener(r.toplevel, &kTop, &r);
  xdg_toplevel_set_title(r.toplevel, "recorder");
  // With no output asked for, this is null and the compositor chooses one.
  xdg_toplevel_set_fullscreen(r.toplevel, r.output);
  // xdg-shell wants a first commit without a buffer; it prompts the first configure, and only then
  // may Draw attach one.
  wl_surface_commit(r.surface);
  int shown_w = 0, shown_h = 0;
  while (wl_display_dispatch(d) >= 0) {
    // A repeated configure of the same size prints nothing, while a new size prints "ready" again.
    // With a 640x480 fallback followed by a configure of 1920x1080, the only line is "ready 1920
    // 1080".
    if (r.configured && r.sized && (r.width != shown_w || r.height != shown_h)) {
      // Shown once the compositor has the buffer of this size.
      wl_display_roundtrip(d);
      shown_w = r.width;
      shown_h = r.height;
      Out("ready %d %d", shown_w, shown_h);
    }
  }
  return 0;
}
