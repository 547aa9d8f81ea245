// The helper in a Wayland session, against a private headless sway: what
// the recorder client (a fullscreen window) receives is the oracle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/key_names_test_util.h"
#include "desktopinput/testing/sway_test_util.h"
#include "desktopinput/testing/xvfb_test_util.h"
#include "desktopinput/x11/x11_adapter_linux.h"

// Last, and its macros that clash with C++ names undone.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status

namespace desktopinput {
namespace {

using testing::ChildProcess;
using testing::HelperPath;
using testing::KeyEvent;
using testing::MoveEvent;
using testing::Recorder;
using testing::Sway;

constexpr const char* kOk = "\"ok\":true,\"version\":2,\"permission\":true}";

// The helper on pipes, as the parent runs it.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& env) : p_(HelperPath(), env) {}
  ChildProcess& Process() { return p_; }

  // Sends one command (the JSON members after "id") and returns the answer
  // without its leading id, which must be the command's.
  std::string Call(const std::string& members) {
    std::string id = std::to_string(++id_);
    if (!p_.Write("{\"id\":" + id + "," + members + "}\n")) return "<no pipe>";
    std::string answer = p_.ReadLine().value_or("<no answer>");
    std::string prefix = "{\"id\":" + id + ",";
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : answer;
  }
  std::string Input(const std::string& event) {
    return Call("\"op\":\"input\",\"event\":" + event);
  }

  // The display objects of a probe answer, as JSON text.
  std::vector<std::string> Displays() {
    const std::string answer = Call("\"op\":\"probe\"");
    std::vector<std::string> out;
    std::size_t at = answer.find("\"displays\":[");
    if (at == std::string::npos) return out;
    for (std::size_t open = answer.find('{', at); open != std::string::npos;
         open = answer.find('{', open + 1)) {
      std::size_t close = answer.find('}', open);
      if (close == std::string::npos) break;
      out.push_back(answer.substr(open, close - open + 1));
    }
    return out;
  }
  bool ArmOn(std::size_t index) {
    std::vector<std::string> ds = Displays();
    if (index >= ds.size()) return false;
    return Call("\"op\":\"arm\",\"display\":" + ds[index]) == kOk;
  }

 private:
  ChildProcess p_;
  int id_ = 0;
};

struct Listed {
  std::string id;
  double x = 0, y = 0, width = 0, height = 0;
};
Listed Parse(const std::string& json) {
  Listed l;
  char id[64] = "";
  std::sscanf(json.c_str(), "{\"id\":\"%63[^\"]\",\"x\":%lf,\"y\":%lf,\"width\":%lf,\"height\":%lf",
              id, &l.x, &l.y, &l.width, &l.height);
  l.id = id;
  return l;
}

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.Started()) {
      if (!sway_.Skipped().empty()) GTEST_SKIP() << sway_.Skipped();
      FAIL() << "headless sway did not start";
    }
  }
  // The recorder fullscreen on `output`, shown.
  std::unique_ptr<Recorder> Show(const std::string& output = "HEADLESS-1") {
    auto r = std::make_unique<Recorder>(sway_, output);
    auto size = r->Ready();
    if (!size) return nullptr;
    size_ = *size;
    return r;
  }
  Helper Start() { return Helper(sway_.ClientEnvironment()); }

  // Moves to the middle and waits until the recorder has the pointer there:
  // before that it may first report where the pointer was when it entered.
  static bool Settle(Helper& h, Recorder& rec, std::int64_t* pos, const std::pair<int, int>& size) {
    if (h.Input(MoveEvent(0.5, 0.5, ++*pos)) != kOk) return false;
    const double x = std::round(0.5 * (size.first - 1)), y = std::round(0.5 * (size.second - 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (auto line = rec.Next(deadline)) {
      double mx = 0, my = 0;
      if (std::sscanf(line->c_str(), "motion %lf %lf", &mx, &my) == 2 && mx == x && my == y) {
        return true;
      }
    }
    return false;
  }

  Sway sway_;
  std::pair<int, int> size_{};
};

// "motion X Y" as numbers.
std::optional<std::pair<double, double>> Motion(const std::optional<std::string>& line) {
  double x = 0, y = 0;
  if (!line || std::sscanf(line->c_str(), "motion %lf %lf", &x, &y) != 2) return std::nullopt;
  return std::make_pair(x, y);
}

TEST_F(WaylandSession, ListsTheOutputInLogicalPixels) {
  Helper h = Start();
  std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), 1u);
  const Listed d = Parse(ds[0]);
  EXPECT_FALSE(d.id.empty());
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
}

TEST_F(WaylandSession, EveryPixelOfARowAndTheCornersArriveExactly) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(h.ArmOn(0));
  const int w = size_.first, hgt = size_.second;
  ASSERT_EQ(w, 1280);
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  const int row = 357;
  for (int i = 0; i < w; ++i) {
    ASSERT_EQ(h.Input(MoveEvent(static_cast<double>(i) / (w - 1),
                                static_cast<double>(row) / (hgt - 1), ++pos)),
              kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m) << "pixel " << i;
    ASSERT_EQ(m->first, i);
    ASSERT_EQ(m->second, row);
  }
  const std::pair<double, double> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [x, y] : corners) {
    ASSERT_EQ(h.Input(MoveEvent(x, y, ++pos)), kOk);
    auto line = rec->Expect({"motion"});
    auto m = Motion(line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, x * (w - 1)) << *line;
    EXPECT_EQ(m->second, y * (hgt - 1));
  }
}

// Two outputs, the second at scale 2 beside the first: each is listed with
// its logical geometry under an id of its own that stays what it was, and a
// point on the scaled one lands on its logical pixels.
TEST_F(WaylandSession, ScaledSecondOutputIsListedAndMappedInLogicalPixels) {
  std::string first_id;
  {
    Helper before = Start();
    std::vector<std::string> ds = before.Displays();
    ASSERT_EQ(ds.size(), 1u);
    first_id = Parse(ds[0]).id;
  }
  ASSERT_EQ(sway_.Msg({"create_output"}), 0);
  ASSERT_EQ(sway_.Msg({"output", "HEADLESS-2", "mode", "1280x720", "scale", "2", "position", "1280",
                       "0"}),
            0);
  auto rec = Show("HEADLESS-2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(size_, std::make_pair(640, 360));
  Helper h = Start();
  std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), 2u);
  const Listed a = Parse(ds[0]), b = Parse(ds[1]);
  EXPECT_EQ(a.id, first_id);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(std::vector<double>({a.x, a.y, a.width, a.height}),
            std::vector<double>({0, 0, 1280, 720}));
  EXPECT_EQ(std::vector<double>({b.x, b.y, b.width, b.height}),
            std::vector<double>({1280, 0, 640, 360}));
  // The same ids for another client.
  Helper other = Start();
  EXPECT_EQ(other.Displays(), ds);

  ASSERT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[1]), kOk);
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  for (int i = 0; i < 640; ++i) {
    ASSERT_EQ(h.Input(MoveEvent(i / 639.0, 100 / 359.0, ++pos)), kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m) << "pixel " << i;
    ASSERT_EQ(*m, std::make_pair(static_cast<double>(i), 100.0));
  }
  const std::pair<double, double> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [x, y] : corners) {
    ASSERT_EQ(h.Input(MoveEvent(x, y, ++pos)), kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, std::make_pair(x * 639, y * 359));
  }
}

// Where the X pointer of an X server is, as XTEST would have left it.
std::optional<std::pair<int, int>> XPointer(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return std::make_pair(x, y);
}

// The session decides: with a compositor named, the X display beside it
// (Xwayland's, in a real session) is never driven.
TEST_F(WaylandSession, AnXDisplayBesideTheCompositorIsNeverDriven) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  const auto before = XPointer(x.DisplayName());
  ASSERT_TRUE(before);
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h(sway_.ClientEnvironment(x.DisplayName()));
  std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(Parse(ds[0]).width, 1280);  // the compositor's output, not the X screen
  ASSERT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]), kOk);
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  ASSERT_EQ(h.Input(MoveEvent(0.1, 0.9, ++pos)), kOk);
  EXPECT_TRUE(Motion(rec->Expect({"motion"})));
  EXPECT_EQ(XPointer(x.DisplayName()), before);
}

// A Wayland session whose compositor cannot be driven refuses through the
// permission, and posts nothing into the X display beside it.
TEST(WaylandSessionWithoutRoute, RefusesAndPostsNothing) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  const auto before = XPointer(x.DisplayName());
  ASSERT_TRUE(before);
  char dir[] = "/tmp/desktopinput-noroute.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Cases {
    const char* name;
    std::vector<std::string> env;
  } const cases[] = {
      // A compositor named that is not there.
      {"absent compositor",
       {std::string("XDG_RUNTIME_DIR=") + dir, "WAYLAND_DISPLAY=wayland-9",
        "DISPLAY=" + x.DisplayName(), "XDG_SESSION_TYPE=wayland"}},
      // The session says Wayland without naming a compositor.
      {"session type only",
       {std::string("XDG_RUNTIME_DIR=") + dir, "WAYLAND_DISPLAY=", "DISPLAY=" + x.DisplayName(),
        "XDG_SESSION_TYPE=wayland"}},
  };
  for (const Cases& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h(c.env);
    EXPECT_EQ(h.Call("\"op\":\"probe\""),
              "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"display_unavailable\"}");
    EXPECT_EQ(h.Call("\"op\":\"permission\""), "\"ok\":true,\"version\":2,\"permission\":false}");
    EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":{\"id\":\"0\",\"x\":0,\"y\":0,\"width\":1280,"
                     "\"height\":800}"),
              "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"permission_required\"}");
    EXPECT_EQ(h.Input(MoveEvent(0.7, 0.7)),
              "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"not_armed\"}");
  }
  EXPECT_EQ(XPointer(x.DisplayName()), before);
  rmdir(dir);
}

// Only an X11 session is driven through XTEST.
TEST(X11SessionStill, UsesXtest) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  Helper h({"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11", "DISPLAY=" + x.DisplayName()});
  ASSERT_TRUE(h.ArmOn(0));
  ASSERT_EQ(h.Input(MoveEvent(0.25, 0.5)), kOk);
  EXPECT_TRUE(
      testing::Eventually([&] { return XPointer(x.DisplayName()) == std::make_pair(320, 400); }));
}

}  // namespace
}  // namespace desktopinput
