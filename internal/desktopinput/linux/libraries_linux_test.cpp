// The loader: which libraries it accepts, and libwayland without
// wl_proxy_marshal_flags (older than 1.20) driving a real headless sway
// through the fallback, read back by the recorder client.
#include "desktopinput/linux/libraries_linux.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/sway_test_util.h"
#include "desktopinput/testing/xvfb_test_util.h"
#include "desktopinput/wayland/wayland_connection_linux.h"
#include "desktopinput/wayland/wlroots_adapter_linux.h"
// Last: the pointers' macros rename the libraries' functions.
#include "desktopinput/linux/wayland_libraries_linux.h"
#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput::loaded {
namespace {

// dlsym over the library's shared object, but for the names in `hidden`:
// the library as an older release, or a broken one, offers it.
Lookup Without(void* handle, const std::set<std::string>& hidden) {
  return [handle, hidden](const char* name) -> void* {
    return hidden.count(name) != 0 ? nullptr : dlsym(handle, name);
  };
}

void* Open(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

TEST(Bind, TakesALibraryOnlyWithEveryEntryPoint) {
  void* wayland = Open("libwayland-client.so.0");
  void* x11 = Open("libX11.so.6");
  ASSERT_NE(wayland, nullptr);
  ASSERT_NE(x11, nullptr);
  void* const real_marshal = dlsym(wayland, "wl_proxy_marshal_flags");
  struct Case {
    Library library;
    void* handle;
    std::set<std::string> hidden;
    bool bound;
    bool fallback;  // wl_proxy_marshal_flags is ours
  } const cases[] = {
      // libwayland 1.20 and later, as it is.
      {Library::kWaylandClient, wayland, {}, true, false},
      // 1.10 to 1.19: marshalled through the array call.
      {Library::kWaylandClient, wayland, {"wl_proxy_marshal_flags"}, true, true},
      // Older still: neither way to marshal, no library.
      {Library::kWaylandClient,
       wayland,
       {"wl_proxy_marshal_flags", "wl_proxy_marshal_array_constructor_versioned"},
       false,
       true},
      // Any other entry point missing: no library.
      {Library::kWaylandClient, wayland, {"wl_display_connect"}, false, false},
      // libX11 alone, without XTest and RandR: no X11 desktop.
      {Library::kX11, x11, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hidden.size()) + " hidden");
    EXPECT_EQ(Bind(c.library, Without(c.handle, c.hidden)), c.bound);
    if (c.library == Library::kWaylandClient) {
      EXPECT_EQ(reinterpret_cast<void*>(wl_proxy_marshal_flags_),
                c.fallback ? reinterpret_cast<void*>(&MarshalThroughArray) : real_marshal);
    }
  }
}

TEST(Load, LoadsEachLibraryOnceAndFindsItsFunctions) {
  for (Library l :
       {Library::kX11, Library::kWaylandClient, Library::kXkbcommon, Library::kSystemd}) {
    EXPECT_TRUE(Load(l));
    EXPECT_TRUE(Load(l));  // again: the same answer
  }
  EXPECT_NE(XOpenDisplay_, nullptr);
  EXPECT_NE(XRRGetMonitors_, nullptr);
  EXPECT_NE(xkb_utf32_to_keysym_, nullptr);
  EXPECT_EQ(xkb_utf32_to_keysym(U'a'), 'a');
  EXPECT_NE(sd_bus_open_user_, nullptr);
}

// The array call, counted on its way to libwayland's.
int marshalled = 0;
decltype(wl_proxy_marshal_array_constructor_versioned_) real_array = nullptr;
wl_proxy* CountedArray(wl_proxy* proxy, std::uint32_t opcode, wl_argument* args,
                       const wl_interface* interface, std::uint32_t version) {
  ++marshalled;
  return real_array(proxy, opcode, args, interface, version);
}

Event Move(double x, double y, std::int64_t position) {
  Event e;
  e.Type = "move";
  e.X = x;
  e.Y = y;
  e.Position = position;
  return e;
}
Event Key(const char* code, bool down) {
  Event e;
  e.Type = "key";
  e.Code = code;
  e.Down = down;
  return e;
}

// "motion X Y" and "key CODE STATE ...", as the recorder writes them.
std::optional<std::pair<double, double>> Motion(const std::optional<std::string>& line) {
  double x = 0, y = 0;
  if (!line || std::sscanf(line->c_str(), "motion %lf %lf", &x, &y) != 2) return std::nullopt;
  return std::make_pair(x, y);
}
std::optional<std::pair<unsigned, unsigned>> KeyOf(const std::optional<std::string>& line) {
  unsigned code = 0, state = 0;
  if (!line || std::sscanf(line->c_str(), "key %u %u", &code, &state) != 2) return std::nullopt;
  return std::make_pair(code, state);
}

TEST(MarshalThroughArray, DrivesARealCompositorAsAnOldLibwaylandWould) {
  testing::Sway sway;
  if (!sway.Started()) {
    if (!sway.Skipped().empty()) GTEST_SKIP() << sway.Skipped();
    FAIL() << "headless sway did not start";
  }
  testing::Recorder rec(sway, "HEADLESS-1");
  const auto size = rec.Ready();
  ASSERT_TRUE(size);
  // This process is the compositor's client, as the helper would be.
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", sway.RuntimeDir().c_str(), 1), 0);
  ASSERT_EQ(setenv("WAYLAND_DISPLAY", sway.Socket().c_str(), 1), 0);

  ASSERT_TRUE(Load(Library::kWaylandClient));
  void* wayland = Open("libwayland-client.so.0");
  real_array = reinterpret_cast<decltype(real_array)>(
      dlsym(wayland, "wl_proxy_marshal_array_constructor_versioned"));
  ASSERT_NE(real_array, nullptr);
  ASSERT_TRUE(Bind(Library::kWaylandClient, [&](const char* name) -> void* {
    if (std::strcmp(name, "wl_proxy_marshal_flags") == 0) return nullptr;
    if (std::strcmp(name, "wl_proxy_marshal_array_constructor_versioned") == 0) {
      return reinterpret_cast<void*>(&CountedArray);
    }
    return dlsym(wayland, name);
  }));
  ASSERT_EQ(reinterpret_cast<void*>(wl_proxy_marshal_flags_),
            reinterpret_cast<void*>(&MarshalThroughArray));

  // The probe: the registry bound, the output described.
  std::unique_ptr<WaylandConnection> c = WaylandConnection::Open();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WlrootsAdapter::Serves(*c));
  WlrootsAdapter a(std::move(c));
  std::vector<Display> ds;
  ASSERT_EQ(a.Displays(&ds), Status());
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Width, 1280);
  EXPECT_EQ(ds[0].Height, 720);
  ASSERT_TRUE(a.Permission(false));

  // The devices made (each a request that makes an object), a key, moves.
  a.Armed(ds[0]);
  ASSERT_TRUE(rec.Expect({"keymap"}));
  ASSERT_EQ(a.Apply(Key("KeyA", true), ds[0], kNoDeadline), Status());
  ASSERT_EQ(a.Apply(Key("KeyA", false), ds[0], kNoDeadline), Status());
  EXPECT_EQ(KeyOf(rec.Expect({"key "})), std::make_pair(static_cast<unsigned>(KEY_A), 1u));
  EXPECT_EQ(KeyOf(rec.Expect({"key "})), std::make_pair(static_cast<unsigned>(KEY_A), 0u));
  std::int64_t pos = 0;
  const std::pair<double, double> points[] = {{0.5, 0.5}, {0, 0}, {1, 1}};
  for (const auto& [x, y] : points) {
    ASSERT_EQ(a.Apply(Move(x, y, ++pos), ds[0], kNoDeadline), Status());
    const std::pair<double, double> want = {std::round(x * (size->first - 1)),
                                            std::round(y * (size->second - 1))};
    // The pointer may first be reported where it entered the window.
    std::optional<std::pair<double, double>> got;
    for (int i = 0; i < 3 && got != want; ++i) got = Motion(rec.Expect({"motion"}));
    EXPECT_EQ(got, want);
  }
  // The devices destroyed (requests that destroy their proxy) and the
  // connection still sound.
  a.Disarmed();
  ASSERT_EQ(a.Displays(&ds), Status());
  EXPECT_EQ(ds.size(), 1u);
  EXPECT_GT(marshalled, 0);
}

// The executable where a desktop's library lacks what it calls, found first
// through LD_LIBRARY_PATH: it answers as with no desktop, and the same
// desktop with its real libraries serves.
TEST(Helper, ALibraryLackingItsFunctionsIsNoDesktop) {
  testing::Xvfb xvfb;
  testing::Sway sway;
  ASSERT_TRUE(xvfb.Started());
  if (!sway.Started()) {
    if (!sway.Skipped().empty()) GTEST_SKIP() << sway.Skipped();
    FAIL() << "headless sway did not start";
  }
  const std::vector<std::string> on_x11 = {"DISPLAY=" + xvfb.DisplayName(),
                                           "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="};
  const std::vector<std::string> on_wayland = sway.ClientEnvironment();
  auto lacking = [](const char* name, std::vector<std::string> env) {
    env.push_back(std::string("LD_LIBRARY_PATH=") + DESKTOPINPUT_LACKING_LIBRARIES + "/" + name);
    return env;
  };
  struct Run {
    std::vector<std::string> env;
    bool permission;
    bool displays;  // listed
  } const runs[] = {
      {lacking("Xtst", on_x11), false, false},  // no X11 desktop
      {on_x11, true, true},                     // and with libXtst, the X11 desktop
      // No wlroots desktop (and no portal here): nothing to connect with;
      {lacking("wayland-client", on_wayland), false, false},
      // or outputs to list but no keymaps to make, as with a compositor
      // that offers no way in.
      {lacking("xkbcommon", on_wayland), false, true},
      {on_wayland, true, true},  // and with both, sway's
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.env.back());
    testing::ChildProcess helper(testing::HelperPath(), r.env);
    ASSERT_TRUE(helper.Write("{\"id\":1,\"op\":\"probe\"}\n"));
    const std::optional<std::string> answer = helper.ReadLine();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(r.permission ? "\"permission\":true" : "\"permission\":false"),
              std::string::npos)
        << *answer;
    EXPECT_EQ(answer->find("\"displays\":[{") != std::string::npos, r.displays) << *answer;
  }
}

}  // namespace
}  // namespace desktopinput::loaded
