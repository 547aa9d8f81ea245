// The desktops' shared libraries, loaded on first use rather than linked:
// X11's (libX11, libXtst, libXrandr), the Wayland desktops' libwayland-client
// and libxkbcommon, and the portal's libsystemd. A session uses the
// libraries of one desktop at most, and a start with none uses none, so the
// helper starts needing libc alone: quicker to start and to fork its watcher,
// and runnable on a distribution older than the one it was built on (static
// archives of the X libraries exist only for the glibc they were built
// with, while their headers are all that loading them takes).
//
// Each function called there is a pointer, declared from the library's own
// header and filled in by Load (xlib_linux.h, wayland_libraries_linux.h);
// their macros give the pointers the functions' names, so the calling code
// reads as with the libraries linked. Nothing of a library may be called
// before Load of it returned true: each desktop loads where it first opens
// a connection (or a context, or a bus), and everything else it calls takes
// what that returned. Any thread may call Load.
#ifndef DESKTOPINPUT_LINUX_LIBRARIES_LINUX_H_
#define DESKTOPINPUT_LINUX_LIBRARIES_LINUX_H_

#include <functional>

namespace desktopinput::loaded {

enum class Library {
  kX11,            // libX11, libXtst, libXrandr
  kWaylandClient,  // libwayland-client
  kXkbcommon,      // libxkbcommon
  kSystemd,        // libsystemd (sd-bus)
};

// Loads `library` once and fills in its functions; false, then and on every
// later call, when it is missing or lacks an entry point we call.
bool Load(Library library);

// Where Load finds a function by name: the address, or null.
using Lookup = std::function<void*(const char* name)>;
// Fills in the functions of `library` from `lookup`; what Load does with
// the library's own symbols. False when one we need is missing. A test may
// call it after Load to bind a library as an older release would offer it.
bool Bind(Library library, const Lookup& lookup);

}  // namespace desktopinput::loaded

#endif  // DESKTOPINPUT_LINUX_LIBRARIES_LINUX_H_
