/*
 * Decides between the portal and X11 by probing the session once over a short-lived Wayland
 * connection. ReadCompositor gathers the facts, and ChooseLinuxDesktop falls back to X11 unless
 * all of them favour the portal.
 */
#include "desktopinput/wayland/desktop_choice_linux.h"

#include <wayland-client.h>

#include <cstdlib>
#include <string_view>

#include "desktopinput/wayland/portal_session_linux.h"

namespace desktopinput {
namespace {

// Whether the compositor answers and announces wlroots' virtual pointer or
// keyboard; nullopt-like false pair when it does not answer.
struct Compositor {
  bool reachable = false;
  bool wlroots_input = false;
};

Compositor ReadCompositor() {
  Compositor c;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // Checked first because wl_display_connect would otherwise fall back to a default socket name
  // and might reach a compositor this session did not name.
  if (name == nullptr || *name == '\0') return c;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return c;
  static constexpr wl_registry_listener kListener = {
      .global =
          [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            const std::string_view i = interface;
            if (i == "zwlr_virtual_pointer_manager_v1" || i == "zwp_virtual_keyboard_manager_v1") {
              static_cast<Compositor*>(data)->wlroots_input = true;
            }
          },
      .global_remove = [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &c);
  // One round trip is enough: the globals are sent in answer to the registry request, ahead of the
  // sync's reply.
  c.reachable = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return c;
}

}  // namespace

LinuxDesktop ChooseLinuxDesktop() {
  const Compositor c = ReadCompositor();
  // The portal is asked last, only when the compositor's answer leaves the choice open.
  if (c.reachable && !c.wlroots_input && PortalSession::Offered()) return LinuxDesktop::kPortal;
  return LinuxDesktop::kX11;
}

}  // namespace desktopinput
