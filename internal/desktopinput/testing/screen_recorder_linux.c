// Test support: a Wayland client that covers every output with a fullscreen
// window of its own and prints, one line each on standard output, every
// pointer and keyboard event the compositor sends it. The oracle of the
// tests that drive a real compositor: what it prints is what an application
// would have received.
//
//   desktop-input-screen-recorder
//
// Lines (S: the output's index in the order the compositor announced it;
// X Y: surface coordinates, which for a fullscreen window are the output's
// logical ones):
//   ready N               every one of the N windows is shown
//   seat pointer | seat keyboard   the seat has one, and the recorder
//                         listens to it (a seat with no device of a kind
//                         gains it when a remote session first uses it)
//   seat nopointer | seat nokeyboard   the seat has lost it
//   enter S X Y | leave S | motion S X Y | button S CODE 1/0
//   discrete S AXIS STEPS | axis S AXIS VALUE
//   focus                 the keyboard entered; a key line follows for
//                         each key already down (a first press comes so)
//   key CODE 1/0 TEXT     evdev code; TEXT is what a press types (hex of
//                         its UTF-8, '-' for none)
//   mods DEPRESSED LATCHED LOCKED GROUP
#define _GNU_SOURCE
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-shell-client-protocol.h"

// Prints a compositor's input events by way of libwayland callbacks that share file-level state.
// main connects, lets one roundtrip run Global to bind the interfaces and fill the window table,
// then gives each entry a fullscreen surface. A surface is drawn once, after its first usable
// configure, and the frame callback that follows marks it shown. The seat's capabilities decide
// when pointer and keyboard listeners exist, so their lines may come before the ready line.
// Everything runs on the one thread that dispatches. Outputs announced beyond this limit get no
// window.
#define MAX_OUTPUTS 8

// One table entry per bound output. It is passed as the listener data of its xdg objects, so it
// must stay at a fixed address; the static array gives that.
struct window {
  int index;
  struct wl_output* output;
  struct wl_surface* surface;
  struct xdg_surface* xdg_surface;
  struct xdg_toplevel* toplevel;
  struct wl_buffer* buffer;
  // Zero until a toplevel configure names a real size; SurfaceConfigure draws nothing while either
  // is zero.
  int width, height;
  // configured is set when the single buffer is attached, shown when the compositor answers the
  // frame request made with it.
  bool configured, shown;
};

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_seat* seat;
static struct wl_pointer* pointer;
static struct wl_keyboard* keyboard;
// Zero-initialised, and filled from the front: entries below outputs are in use, and an entry's
// position equals its index field.
static struct window windows[MAX_OUTPUTS];
static int outputs;
static struct xkb_context* xkb;
static struct xkb_keymap* keymap;
static struct xkb_state* state;

// Turns the surface an event names into the S of the printed lines; -1 when it belongs to no
// window.
static int IndexOf(struct wl_surface* s) {
  for (int i = 0; i < outputs; ++i) {
    if (windows[i].surface == s) return i;
  }
  return -1;
}

static void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void Print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  // Standard output to a pipe is buffered in blocks, so without the flush a reader waiting for a
  // line would not see it until much later.
  fflush(stdout);
}

// Makes a one-coloured shared-memory buffer. At 4 bytes a pixel, 1920x1080 gives a stride of 7680
// and a size of 8294400 bytes. Any failure to get the memory ends the process with 1, as no window
// could be shown without it.
static struct wl_buffer* Buffer(int width, int height) {
  const int stride = width * 4;
  const size_t size = (size_t)stride * (size_t)height;
  int fd = memfd_create("desktop-input-screen-recorder", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) exit(1);
  uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) exit(1);
  for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xff204060;
  munmap(pixels, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  struct wl_buffer* b =
      wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, so the client's pool object, mapping and descriptor
  // can all go once the buffer is created.
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

static void WmPing(void* data, struct xdg_wm_base* base, uint32_t serial) {
  (void)data;
  // The pong must carry the ping's serial; a compositor may treat a client that does not answer as
  // hung.
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener kWmListener = {.ping = WmPing};

static void ToplevelConfigure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h,
                              struct wl_array* states) {
  (void)t;
  (void)states;
  struct window* win = data;
  // A size of 0 leaves the choice to the client, so it is not stored. This event comes before the
  // xdg_surface configure that completes the sequence, so SurfaceConfigure finds the size already
  // in place.
  if (w > 0 && h > 0) {
    win->width = w;
    win->height = h;
  }
}
// A close request is ignored: the window stays for as long as the process runs.
static void ToplevelClose(void* data, struct xdg_toplevel* t) {
  (void)data;
  (void)t;
}
static const struct xdg_toplevel_listener kToplevelListener = {.configure = ToplevelConfigure,
                                                               .close = ToplevelClose};

static void FrameDone(void* data, struct wl_callback* cb, uint32_t time) {
  (void)time;
  struct window* win = data;
  // A frame callback fires once, and the client has to destroy its proxy.
  wl_callback_destroy(cb);
  win->shown = true;
}
static const struct wl_callback_listener kFrameListener = {.done = FrameDone};

static void SurfaceConfigure(void* data, struct xdg_surface* s, uint32_t serial) {
  struct window* win = data;
  // Acknowledged before the early return, so later configures are answered too although the window
  // is not drawn again. The ack also has to precede the commit of the first buffer.
  xdg_surface_ack_configure(s, serial);
  // The first size the compositor names for a fullscreen window is the
  // output's; a window drawn before that would not cover it.
  if (win->configured || win->width <= 0 || win->height <= 0) return;
  win->configured = true;
  win->buffer = Buffer(win->width, win->height);
  wl_surface_attach(win->surface, win->buffer, 0, 0);
  wl_surface_damage(win->surface, 0, 0, win->width, win->height);
  // The frame request is part of the pending surface state, so it has to come before the commit
  // that carries the buffer.
  wl_callback_add_listener(wl_surface_frame(win->surface), &kFrameListener, win);
  wl_surface_commit(win->surface);
}
static const struct xdg_surface_listener kSurfaceListener = {.configure = SurfaceConfigure};

static void PointerEnter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s,
                         wl_fixed_t x, wl_fixed_t y) {
  (void)data;
  (void)p;
  (void)serial;
  // Coordinates arrive as fixed-point numbers in steps of 1/256: a raw 384 prints as 1.500000.
  Print("enter %d %.6f %.6f\n", IndexOf(s), wl_fixed_to_double(x), wl_fixed_to_double(y));
}
// Motion, button and axis events do not name a surface, so the index from the latest enter is kept
// here for their lines; -1 before the first one.
static int pointer_on = -1;
static void PointerEnterNoted(void* data, struct wl_pointer* p, uint32_t serial,
                              struct wl_surface* s, wl_fixed_t x, wl_fixed_t y) {
  pointer_on = IndexOf(s);
  PointerEnter(data, p, serial, s, x, y);
}
static void PointerLeave(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {
  (void)data;
  (void)p;
  (void)serial;
  Print("leave %d\n", IndexOf(s));
}
static void PointerMotion(void* data, struct wl_pointer* p, uint32_t time, wl_fixed_t x,
                          wl_fixed_t y) {
  (void)data;
  (void)p;
  (void)time;
  Print("motion %d %.6f %.6f\n", pointer_on, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void PointerButton(void* data, struct wl_pointer* p, uint32_t serial, uint32_t time,
                          uint32_t button, uint32_t st) {
  (void)data;
  (void)p;
  (void)serial;
  (void)time;
  Print("button %d %u %u\n", pointer_on, button, st);
}
static void PointerAxis(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis,
                        wl_fixed_t value) {
  (void)data;
  (void)p;
  (void)time;
  Print("axis %d %u %.6f\n", pointer_on, axis, wl_fixed_to_double(value));
}
// Prints nothing, but the handler must exist: libwayland aborts when an event arrives whose
// listener entry is null. The same holds for the other empty handlers.
static void PointerFrame(void* data, struct wl_pointer* p) {
  (void)data;
  (void)p;
}
static void PointerAxisSource(void* data, struct wl_pointer* p, uint32_t source) {
  (void)data;
  (void)p;
  (void)source;
}
static void PointerAxisStop(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis) {
  (void)data;
  (void)p;
  (void)time;
  (void)axis;
}
static void PointerAxisDiscrete(void* data, struct wl_pointer* p, uint32_t axis, int32_t steps) {
  (void)data;
  (void)p;
  Print("discrete %d %u %d\n", pointer_on, axis, steps);
}
static const struct wl_pointer_listener kPointerListener = {
    .enter = PointerEnterNoted,
    .leave = PointerLeave,
    .motion = PointerMotion,
    .button = PointerButton,
    .axis = PointerAxis,
    .frame = PointerFrame,
    .axis_source = PointerAxisSource,
    .axis_stop = PointerAxisStop,
    .axis_discrete = PointerAxisDiscrete,
};

static void KeyboardKeymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd,
                           uint32_t size) {
  (void)data;
  (void)k;
  // The descriptor belongs to the client from here on, so both paths close it.
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  // Wayland requires a private mapping from seat version 7 on; a shared one may fail. The mapping
  // outlives the close that follows.
  char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (text == MAP_FAILED) return;
  // Both unref calls accept null, which is what they get for the first keymap.
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  keymap =
      xkb_keymap_new_from_string(xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  // A keymap that does not compile leaves state null, and key lines then show '-' as their text. A
  // new state has no modifiers down until the next modifiers event.
  state = keymap ? xkb_state_new(keymap) : NULL;
}
// A key line; what a press types is read from the state the modifiers
// events have left.
static void PrintKey(uint32_t key, uint32_t st) {
  char hex[128] = "-";
  if (st == WL_KEYBOARD_KEY_STATE_PRESSED && state != NULL) {
    char utf8[32];
    // XKB keycodes are evdev codes plus 8, so evdev 30 is looked up as 38. The result is the
    // length the text needs, which can exceed the buffer, hence the bound in the loop. A key
    // typing é gives the bytes c3 a9 and prints c3a9; a result of 0 leaves the '-'.
    int n = xkb_state_key_get_utf8(state, key + 8, utf8, sizeof utf8);
    for (int i = 0; i < n && i < 30; ++i) sprintf(hex + 2 * i, "%02x", (unsigned char)utf8[i]);
  }
  Print("key %u %u %s\n", key, st, hex);
}

static void KeyboardEnter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                          struct wl_array* keys) {
  (void)data;
  (void)k;
  (void)serial;
  (void)s;
  Print("focus\n");
  uint32_t* key;
  // The modifiers event follows enter, so the text of these keys is read with the modifiers known
  // before it.
  wl_array_for_each(key, keys) { PrintKey(*key, WL_KEYBOARD_KEY_STATE_PRESSED); }
}
static void KeyboardLeave(void* data, struct wl_keyboard* k, uint32_t serial,
                          struct wl_surface* s) {
  (void)data;
  (void)k;
  (void)serial;
  (void)s;
  Print("unfocus\n");
}
static void KeyboardKey(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time,
                        uint32_t key, uint32_t st) {
  (void)data;
  (void)k;
  (void)serial;
  (void)time;
  PrintKey(key, st);
}
static void KeyboardModifiers(void* data, struct wl_keyboard* k, uint32_t serial,
                              uint32_t depressed, uint32_t latched, uint32_t locked,
                              uint32_t group) {
  (void)data;
  (void)k;
  (void)serial;
  // The compositor sends one effective layout; it goes in as the locked layout, with the depressed
  // and latched ones 0.
  if (state != NULL) xkb_state_update_mask(state, depressed, latched, locked, 0, 0, group);
  Print("mods %u %u %u %u\n", depressed, latched, locked, group);
}
// Repeating is left to the client at the seat versions bound here, and this one does not repeat: a
// held key gives a single press line.
static void KeyboardRepeat(void* data, struct wl_keyboard* k, int32_t rate, int32_t delay) {
  (void)data;
  (void)k;
  (void)rate;
  (void)delay;
}
static const struct wl_keyboard_listener kKeyboardListener = {
    .keymap = KeyboardKeymap,
    .enter = KeyboardEnter,
    .leave = KeyboardLeave,
    .key = KeyboardKey,
    .modifiers = KeyboardModifiers,
    .repeat_info = KeyboardRepeat,
};

// Sent again whenever the set of devices changes, always with the full mask. Comparing it with the
// objects held finds the difference: going from pointer to pointer and keyboard prints just "seat
// keyboard".
static void SeatCapabilities(void* data, struct wl_seat* s, uint32_t caps) {
  (void)data;
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && pointer == NULL) {
    pointer = wl_seat_get_pointer(s);
    wl_pointer_add_listener(pointer, &kPointerListener, NULL);
    Print("seat pointer\n");
  } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && pointer != NULL) {
    wl_pointer_release(pointer);
    pointer = NULL;
    Print("seat nopointer\n");
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard == NULL) {
    keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, NULL);
    Print("seat keyboard\n");
  } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard != NULL) {
    wl_keyboard_release(keyboard);
    keyboard = NULL;
    Print("seat nokeyboard\n");
  }
}
static void SeatName(void* data, struct wl_seat* s, const char* name) {
  (void)data;
  (void)s;
  (void)name;
}
static const struct wl_seat_listener kSeatListener = {.capabilities = SeatCapabilities,
                                                      .name = SeatName};

static void Global(void* data, struct wl_registry* r, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  if (strcmp(interface, wl_compositor_interface.name) == 0) {
    compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(wm_base, &kWmListener, NULL);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && seat == NULL) {
    // At most version 7, the newest whose events the listener tables cover. From version 8 wheel
    // steps arrive as axis_value120 instead of axis_discrete, and the discrete lines would stop.
    seat = wl_registry_bind(r, name, &wl_seat_interface, version < 7 ? version : 7);
    wl_seat_add_listener(seat, &kSeatListener, NULL);
  } else if (strcmp(interface, wl_output_interface.name) == 0 && outputs < MAX_OUTPUTS) {
    windows[outputs].index = outputs;
    windows[outputs].output = wl_registry_bind(r, name, &wl_output_interface, 1);
    ++outputs;
  }
}
// Nothing is torn down when a global goes, so the indexes of the remaining windows do not shift.
static void GlobalRemove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data;
  (void)r;
  (void)name;
}
static const struct wl_registry_listener kRegistryListener = {.global = Global,
                                                              .global_remove = GlobalRemove};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "desktop-input-screen-recorder: no compositor\n");
    return 1;
  }
  xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, NULL);
  // Waits until the compositor has handled the registry request, so the globals it announces at
  // the start have passed through Global before the check below. A seat is not required there.
  wl_display_roundtrip(display);
  if (compositor == NULL || shm == NULL || wm_base == NULL || outputs == 0) {
    fprintf(stderr, "desktop-input-screen-recorder: the compositor lacks what it needs\n");
    return 1;
  }
  for (int i = 0; i < outputs; ++i) {
    struct window* w = &windows[i];
    w->surface = wl_compositor_create_surface(compositor);
    w->xdg_surface = xdg_wm_base_get_xdg_surface(wm_base, w->surface);
    xdg_surface_add_listener(w->xdg_surface, &kSurfaceListener, w);
    w->toplevel = xdg_surface_get_toplevel(w->xdg_surface);
    xdg_toplevel_add_listener(w->toplevel, &kToplevelListener, w);
    xdg_toplevel_set_title(w->toplevel, "desktop-input-screen-recorder");
    xdg_toplevel_set_fullscreen(w->toplevel, w->output);
    // The first commit carries no buffer: it asks for the initial configure, and attaching one
    // before that configure is a protocol error.
    wl_surface_commit(w->surface);
  }
  bool announced = false;
  while (wl_display_dispatch(display) >= 0) {
    // The ready line is written once; after that the loop only dispatches, and the handlers do the
    // printing.
    if (announced) continue;
    bool all = true;
    for (int i = 0; i < outputs; ++i) all = all && windows[i].shown;
    if (all) {
      Print("ready %d\n", outputs);
      announced = true;
    }
  }
  // Reached when dispatching fails, for instance because the compositor has gone; that counts as a
  // normal end.
  return 0;
}
