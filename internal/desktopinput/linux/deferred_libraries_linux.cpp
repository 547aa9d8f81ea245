// The Wayland and portal desktops' libraries (libwayland-client, libxkbcommon
// and libsystemd's sd-bus, a dozen shared objects with what they pull in),
// loaded on first use instead of at every start. An X11 session, and a
// start with no desktop, never use them, yet loading them at start made the
// helper's start-up and exit (and the fork of its watcher, with their pages
// mapped) cost about twice as much.
//
// Each function the helper calls there is defined here by a stub that jumps
// through a slot of its own. A slot starts at a loader: the first call of
// any stub loads the three libraries once, fills every slot with the real
// function and goes on into it with its arguments untouched (variadic calls
// included), so the code that calls them is the same as with the libraries
// linked. A library that cannot be loaded leaves its slots at a function
// that fails: its entry points (wl_display_connect, xkb_context_new,
// sd_bus_open_user) then report no desktop, and nothing further is called.
//
// Linked only into the shipped executable, by desktopinput_link_static (and
// only on x86-64); with these stubs defining every symbol, --as-needed drops
// the libraries from what the executable needs. A function used there but
// missing below brings its library back as needed at start: the build
// checks that it stays out (cmake/deferred_libraries.cmake).
#include <dlfcn.h>

#include <cerrno>
#include <mutex>

namespace {

enum Library { kWaylandClient, kXkbcommon, kSystemd };
constexpr const char* kSonames[] = {"libwayland-client.so.0", "libxkbcommon.so.0",
                                    "libsystemd.so.0"};

// What a function of a library that could not be loaded returns: 0 (a null
// pointer, no value) or, for sd-bus's functions that return a status, a
// negative errno.
enum Failure { kZero, kNoSystem };

}  // namespace

// Every deferred function: its library and how it fails.
#define DESKTOPINPUT_DEFERRED(X)                         \
  X(kWaylandClient, wl_display_cancel_read, kZero)       \
  X(kWaylandClient, wl_display_connect, kZero)           \
  X(kWaylandClient, wl_display_disconnect, kZero)        \
  X(kWaylandClient, wl_display_dispatch_pending, kZero)  \
  X(kWaylandClient, wl_display_flush, kZero)             \
  X(kWaylandClient, wl_display_get_error, kZero)         \
  X(kWaylandClient, wl_display_get_fd, kZero)            \
  X(kWaylandClient, wl_display_prepare_read, kZero)      \
  X(kWaylandClient, wl_display_read_events, kZero)       \
  X(kWaylandClient, wl_log_set_handler_client, kZero)    \
  X(kWaylandClient, wl_proxy_add_listener, kZero)        \
  X(kWaylandClient, wl_proxy_destroy, kZero)             \
  X(kWaylandClient, wl_proxy_get_version, kZero)         \
  X(kWaylandClient, wl_proxy_marshal_flags, kZero)       \
  X(kWaylandClient, wl_proxy_set_user_data, kZero)       \
  X(kXkbcommon, xkb_context_new, kZero)                  \
  X(kXkbcommon, xkb_context_set_log_fn, kZero)           \
  X(kXkbcommon, xkb_context_set_log_level, kZero)        \
  X(kXkbcommon, xkb_context_unref, kZero)                \
  X(kXkbcommon, xkb_keymap_get_as_string, kZero)         \
  X(kXkbcommon, xkb_keymap_key_get_name, kZero)          \
  X(kXkbcommon, xkb_keymap_key_get_syms_by_level, kZero) \
  X(kXkbcommon, xkb_keymap_max_keycode, kZero)           \
  X(kXkbcommon, xkb_keymap_min_keycode, kZero)           \
  X(kXkbcommon, xkb_keymap_new_from_names, kZero)        \
  X(kXkbcommon, xkb_keymap_new_from_string, kZero)       \
  X(kXkbcommon, xkb_keymap_num_layouts_for_key, kZero)   \
  X(kXkbcommon, xkb_keymap_num_levels_for_key, kZero)    \
  X(kXkbcommon, xkb_keymap_unref, kZero)                 \
  X(kXkbcommon, xkb_state_new, kZero)                    \
  X(kXkbcommon, xkb_state_serialize_layout, kZero)       \
  X(kXkbcommon, xkb_state_serialize_mods, kZero)         \
  X(kXkbcommon, xkb_state_unref, kZero)                  \
  X(kXkbcommon, xkb_state_update_key, kZero)             \
  X(kXkbcommon, xkb_utf32_to_keysym, kZero)              \
  X(kSystemd, sd_bus_call, kNoSystem)                    \
  X(kSystemd, sd_bus_call_method, kNoSystem)             \
  X(kSystemd, sd_bus_error_free, kZero)                  \
  X(kSystemd, sd_bus_flush_close_unref, kZero)           \
  X(kSystemd, sd_bus_get_property_trivial, kNoSystem)    \
  X(kSystemd, sd_bus_get_unique_name, kNoSystem)         \
  X(kSystemd, sd_bus_match_signal, kNoSystem)            \
  X(kSystemd, sd_bus_message_append, kNoSystem)          \
  X(kSystemd, sd_bus_message_at_end, kNoSystem)          \
  X(kSystemd, sd_bus_message_close_container, kNoSystem) \
  X(kSystemd, sd_bus_message_enter_container, kNoSystem) \
  X(kSystemd, sd_bus_message_exit_container, kNoSystem)  \
  X(kSystemd, sd_bus_message_new_method_call, kNoSystem) \
  X(kSystemd, sd_bus_message_open_container, kNoSystem)  \
  X(kSystemd, sd_bus_message_read, kNoSystem)            \
  X(kSystemd, sd_bus_message_skip, kNoSystem)            \
  X(kSystemd, sd_bus_message_unref, kZero)               \
  X(kSystemd, sd_bus_open_user, kNoSystem)               \
  X(kSystemd, sd_bus_process, kNoSystem)                 \
  X(kSystemd, sd_bus_set_method_call_timeout, kNoSystem) \
  X(kSystemd, sd_bus_slot_unref, kZero)                  \
  X(kSystemd, sd_bus_wait, kNoSystem)

// The stub, its slot and the slot's first target. The stub takes the
// caller's frame as it is; the loader keeps every argument register (and
// %al, the count of vector registers a variadic call passes) across the
// load, and %r11, which no call passes anything in, tells it which slot to
// jump through after.
#define DESKTOPINPUT_STUB(library, name, failure)       \
  asm(".pushsection .data.rel.local,\"aw\",@progbits\n" \
      ".balign 8\n"                                     \
      ".globl desktopinput_slot_" #name                 \
      "\n"                                              \
      ".hidden desktopinput_slot_" #name                \
      "\n"                                              \
      "desktopinput_slot_" #name                        \
      ":\n"                                             \
      ".quad desktopinput_first_" #name                 \
      "\n"                                              \
      ".popsection\n"                                   \
      ".pushsection .text.desktopinput_" #name          \
      ",\"ax\",@progbits\n"                             \
      ".globl " #name                                   \
      "\n"                                              \
      ".hidden " #name                                  \
      "\n"                                              \
      ".type " #name ",@function\n" #name               \
      ":\n"                                             \
      "endbr64\n"                                       \
      "jmp *desktopinput_slot_" #name                   \
      "(%rip)\n"                                        \
      "desktopinput_first_" #name                       \
      ":\n"                                             \
      "endbr64\n"                                       \
      "lea desktopinput_slot_" #name                    \
      "(%rip), %r11\n"                                  \
      "jmp desktopinput_deferred_enter\n"               \
      ".popsection\n");
DESKTOPINPUT_DEFERRED(DESKTOPINPUT_STUB)

// On entry the stack is as the caller's call left it (8 past a 16-byte
// boundary); eight pushes and 136 bytes bring the call below to one.
asm(".pushsection .text.desktopinput_deferred_enter,\"ax\",@progbits\n"
    ".type desktopinput_deferred_enter,@function\n"
    "desktopinput_deferred_enter:\n"
    "push %rdi\n push %rsi\n push %rdx\n push %rcx\n"
    "push %r8\n push %r9\n push %rax\n push %r11\n"
    "sub $136, %rsp\n"
    "movdqu %xmm0, 0(%rsp)\n movdqu %xmm1, 16(%rsp)\n"
    "movdqu %xmm2, 32(%rsp)\n movdqu %xmm3, 48(%rsp)\n"
    "movdqu %xmm4, 64(%rsp)\n movdqu %xmm5, 80(%rsp)\n"
    "movdqu %xmm6, 96(%rsp)\n movdqu %xmm7, 112(%rsp)\n"
    "call desktopinput_deferred_load\n"
    "movdqu 0(%rsp), %xmm0\n movdqu 16(%rsp), %xmm1\n"
    "movdqu 32(%rsp), %xmm2\n movdqu 48(%rsp), %xmm3\n"
    "movdqu 64(%rsp), %xmm4\n movdqu 80(%rsp), %xmm5\n"
    "movdqu 96(%rsp), %xmm6\n movdqu 112(%rsp), %xmm7\n"
    "add $136, %rsp\n"
    "pop %r11\n pop %rax\n pop %r9\n pop %r8\n"
    "pop %rcx\n pop %rdx\n pop %rsi\n pop %rdi\n"
    "jmp *(%r11)\n"
    ".popsection\n");

#define DESKTOPINPUT_SLOT(library, name, failure) \
  extern "C" __attribute__((visibility("hidden"))) void* desktopinput_slot_##name;
DESKTOPINPUT_DEFERRED(DESKTOPINPUT_SLOT)

namespace {

// What a function of a library that could not be loaded does; any
// arguments are ignored, as the calling convention allows.
long ReturnZero() { return 0; }
int ReturnNoSystem() { return -ENOSYS; }

struct Deferred {
  Library library;
  const char* name;
  void** slot;
  Failure failure;
};

#define DESKTOPINPUT_ENTRY(library, name, failure) \
  {library, #name, &desktopinput_slot_##name, failure},
constexpr Deferred kDeferred[] = {DESKTOPINPUT_DEFERRED(DESKTOPINPUT_ENTRY)};

void Load() {
  void* handles[std::size(kSonames)] = {};
  for (std::size_t i = 0; i < std::size(kSonames); ++i) {
    handles[i] = dlopen(kSonames[i], RTLD_NOW | RTLD_LOCAL);
  }
  for (const Deferred& d : kDeferred) {
    void* target = handles[d.library] ? dlsym(handles[d.library], d.name) : nullptr;
    if (!target) {
      target = d.failure == kZero ? reinterpret_cast<void*>(&ReturnZero)
                                  : reinterpret_cast<void*>(&ReturnNoSystem);
    }
    // Another thread may be jumping through the slot meanwhile.
    __atomic_store_n(d.slot, target, __ATOMIC_RELEASE);
  }
}

}  // namespace

// Called by the loader above with the first caller's arguments saved; every
// thread that gets here first waits for the one load. Its C name is the one
// the assembly calls.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" __attribute__((visibility("hidden"), used)) void desktopinput_deferred_load() {
  static std::once_flag once;
  std::call_once(once, Load);
}
