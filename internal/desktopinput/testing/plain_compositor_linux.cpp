// Test support: a Wayland compositor that offers one output and nothing to
// drive it with (no virtual pointer or keyboard, not even xdg-output), as
// far as a client can tell: what GNOME or KDE Plasma are to the helper. Its
// one output is 1920x1080 pixels at scale 2, so 960x540 logical. Listens in
// $XDG_RUNTIME_DIR and writes the socket's name on a line once it does.
#include <wayland-server.h>

#include <cstdio>

namespace {

void Release(wl_client* /*client*/, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_output_interface kOutput = {Release};

void BindOutput(wl_client* client, void* /*data*/, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(r, &kOutput, nullptr, nullptr);
  wl_output_send_geometry(r, 0, 0, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, "test", "plain",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, 1920, 1080, 60000);
  if (version >= WL_OUTPUT_SCALE_SINCE_VERSION) wl_output_send_scale(r, 2);
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(r);
}

}  // namespace

int main() {
  wl_display* display = wl_display_create();
  if (display == nullptr) return 1;
  const char* name = wl_display_add_socket_auto(display);
  if (name == nullptr) return 1;
  if (wl_global_create(display, &wl_output_interface, 3, nullptr, BindOutput) == nullptr) return 1;
  std::printf("%s\n", name);
  std::fflush(stdout);
  wl_display_run(display);
  wl_display_destroy(display);
  return 0;
}
