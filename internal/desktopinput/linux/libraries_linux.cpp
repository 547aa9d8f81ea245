#include "desktopinput/linux/libraries_linux.h"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <vector>

#include "desktopinput/linux/wayland_libraries_linux.h"
#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput::loaded {

// NOLINTBEGIN(readability-identifier-naming): the functions' own names
// Their types come from the declarations in the headers.
#define DESKTOPINPUT_POINTER(name) decltype(name##_) name##_ = nullptr;
DESKTOPINPUT_X11_FUNCTIONS(DESKTOPINPUT_POINTER)
DESKTOPINPUT_WAYLAND_CLIENT_FUNCTIONS(DESKTOPINPUT_POINTER)
DESKTOPINPUT_XKBCOMMON_FUNCTIONS(DESKTOPINPUT_POINTER)
DESKTOPINPUT_SYSTEMD_FUNCTIONS(DESKTOPINPUT_POINTER)
DESKTOPINPUT_POINTER(wl_proxy_marshal_flags)
DESKTOPINPUT_POINTER(wl_proxy_marshal_array_constructor_versioned)
#undef DESKTOPINPUT_POINTER
// NOLINTEND(readability-identifier-naming)

namespace {

// The shared objects of each library, by the names their ABI keeps.
std::vector<const char*> SonamesOf(Library library) {
  switch (library) {
    case Library::kX11:
      return {"libX11.so.6", "libXtst.so.6", "libXrandr.so.2"};
    case Library::kWaylandClient:
      return {"libwayland-client.so.0"};
    case Library::kXkbcommon:
      return {"libxkbcommon.so.0"};
    case Library::kSystemd:
      return {"libsystemd.so.0"};
  }
  return {};
}

template <typename Pointer>
bool Found(const Lookup& lookup, const char* name, Pointer* pointer) {
  *pointer = reinterpret_cast<Pointer>(lookup(name));
  return *pointer != nullptr;
}

// As many as libwayland's closures hold.
constexpr int kMaxArguments = 20;

}  // namespace

#define DESKTOPINPUT_FIND(name) found = Found(lookup, #name, &name##_) && found;

bool Bind(Library library, const Lookup& lookup) {
  bool found = true;
  switch (library) {
    case Library::kX11:
      DESKTOPINPUT_X11_FUNCTIONS(DESKTOPINPUT_FIND)
      break;
    case Library::kWaylandClient:
      DESKTOPINPUT_WAYLAND_CLIENT_FUNCTIONS(DESKTOPINPUT_FIND)
      if (!Found(lookup, "wl_proxy_marshal_flags", &wl_proxy_marshal_flags_)) {
        found = Found(lookup, "wl_proxy_marshal_array_constructor_versioned",
                      &wl_proxy_marshal_array_constructor_versioned_) &&
                found;
        wl_proxy_marshal_flags_ = &MarshalThroughArray;
      }
      break;
    case Library::kXkbcommon:
      DESKTOPINPUT_XKBCOMMON_FUNCTIONS(DESKTOPINPUT_FIND)
      break;
    case Library::kSystemd:
      DESKTOPINPUT_SYSTEMD_FUNCTIONS(DESKTOPINPUT_FIND)
      break;
  }
  return found;
}

#undef DESKTOPINPUT_FIND

bool Load(Library library) {
  struct Once {
    std::once_flag flag;
    bool loaded = false;
  };
  static Once once[4];
  Once& o = once[static_cast<int>(library)];
  std::call_once(o.flag, [&] {
    std::vector<void*> handles;
    for (const char* soname : SonamesOf(library)) {
      void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        for (void* h : handles) dlclose(h);
        return;
      }
      handles.push_back(handle);
    }
    o.loaded = Bind(library, [&](const char* name) -> void* {
      for (void* h : handles) {
        if (void* p = dlsym(h, name)) return p;
      }
      return nullptr;
    });
  });
  return o.loaded;
}

wl_proxy* MarshalThroughArray(wl_proxy* proxy, std::uint32_t opcode, const wl_interface* interface,
                              std::uint32_t version, std::uint32_t flags, ...) {
  // libwayland has no call that gives a proxy's interface; its proxy starts
  // with it (struct wl_proxy begins with struct wl_object, which begins with
  // the interface), as in every release without wl_proxy_marshal_flags.
  const wl_interface* own = *reinterpret_cast<const wl_interface* const*>(proxy);
  union wl_argument args[kMaxArguments] = {};
  va_list ap;
  va_start(ap, flags);
  int n = 0;
  for (const char* s = own->methods[opcode].signature; *s != '\0' && n < kMaxArguments; ++s) {
    switch (*s) {
      case 'i':
        args[n++].i = va_arg(ap, std::int32_t);
        break;
      case 'u':
        args[n++].u = va_arg(ap, std::uint32_t);
        break;
      case 'f':
        args[n++].f = va_arg(ap, wl_fixed_t);
        break;
      case 's':
        args[n++].s = va_arg(ap, const char*);
        break;
      case 'o':
      case 'n':  // a new object's place, null: libwayland makes the object
        args[n++].o = va_arg(ap, wl_object*);
        break;
      case 'a':
        args[n++].a = va_arg(ap, wl_array*);
        break;
      case 'h':
        args[n++].h = va_arg(ap, std::int32_t);
        break;
      default:  // '?' before a nullable argument, the digits of a version
        break;
    }
  }
  va_end(ap);
  wl_proxy* made =
      wl_proxy_marshal_array_constructor_versioned_(proxy, opcode, args, interface, version);
  if ((flags & WL_MARSHAL_FLAG_DESTROY) != 0) wl_proxy_destroy(proxy);
  return made;
}

}  // namespace desktopinput::loaded
