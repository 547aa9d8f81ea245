// Kill cycles on a private Xvfb: starts the helper, arms it, holds Shift,
// KeyA and button 1 (every tenth cycle also lends keycodes to a text),
// kills it with SIGKILL and measures how long the server then holds
// anything, as XQueryKeymap and XQueryPointer read it back. As a subreaper it
// reaps every watcher, so that a watcher that never ends hangs the run, and
// checks at the end that no process is left but the X server.
//
// Usage: kill_bench HELPER [CYCLES]   (default 1000)
// Prints the latencies' median, 99th percentile and maximum; exits 1 when a
// cycle failed or anything stayed held.
#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/xvfb_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using desktopinput::testing::ChildProcess;
using desktopinput::testing::WaitChild;
using desktopinput::testing::Xvfb;

bool AnythingHeld(::Display* dpy, const std::vector<KeySym>& keymap) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  for (char k : keys) {
    if (k != 0) return true;
  }
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  if (mask & (Button1Mask | Button2Mask | Button3Mask)) return true;
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  const std::vector<KeySym> now(map, map + static_cast<std::ptrdiff_t>(hi - lo + 1) * per);
  XFree(map);
  return now != keymap;
}

bool Call(ChildProcess& h, int id, const std::string& members, std::string* answer = nullptr) {
  h.Write("{\"id\":" + std::to_string(id) + "," + members + "}\n");
  const auto line = h.ReadLine(std::chrono::seconds(20));
  if (answer && line) *answer = *line;
  return line && line->find("\"ok\":true") != std::string::npos;
}

pid_t WatcherOf(pid_t helper) {
  const std::string id = std::to_string(helper);
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  pid_t w = -1;
  children >> w;
  return w;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kill_bench HELPER [CYCLES]\n");
    return 2;
  }
  const std::string helper = argv[1];
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::signal(SIGPIPE, SIG_IGN);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
  Xvfb x;
  if (!x.Started()) {
    std::fprintf(stderr, "kill_bench: no Xvfb\n");
    return 1;
  }
  ::Display* dpy = XOpenDisplay(x.DisplayName().c_str());
  if (!dpy) return 1;
  std::vector<KeySym> keymap;
  {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    keymap.assign(map, map + static_cast<std::ptrdiff_t>(hi - lo + 1) * per);
    XFree(map);
  }
  const std::vector<std::string> env = {"DISPLAY=" + x.DisplayName()};
  std::vector<double> released_ms;
  int failed = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    ChildProcess h(helper, env);
    std::string probe;
    if (!h.Started() || !Call(h, 1, R"("op":"probe")", &probe)) {
      ++failed;
      continue;
    }
    const std::size_t at = probe.find("\"displays\":[");
    const std::string display = probe.substr(at + 12, probe.find('}', at) - at - 11);
    bool ok = Call(h, 2, R"("op":"arm","display":)" + display) &&
              Call(h, 3, R"("op":"input","event":{"type":"key","code":"ShiftLeft","down":true})") &&
              Call(h, 4, R"("op":"input","event":{"type":"key","code":"KeyA","down":true})") &&
              Call(h, 5,
                   R"("op":"input","event":{"type":"button","x":0.5,"y":0.5,"position":1,)"
                   R"("button":0,"down":true})");
    if (ok && cycle % 10 == 0) {
      ok = Call(h, 6, R"("op":"input","event":{"type":"text","text":"中文字体测试"})");
    }
    const pid_t watcher = WatcherOf(h.Pid());
    // The press is on its way once answered; wait until the server has it.
    const Clock::time_point held_by = Clock::now() + std::chrono::seconds(5);
    while (ok && !AnythingHeld(dpy, keymap) && Clock::now() < held_by) usleep(200);
    if (!ok || watcher <= 0) {
      ++failed;
      continue;
    }
    const Clock::time_point killed = Clock::now();
    kill(h.Pid(), SIGKILL);
    const Clock::time_point give_up = killed + std::chrono::seconds(10);
    while (AnythingHeld(dpy, keymap) && Clock::now() < give_up) usleep(200);
    if (AnythingHeld(dpy, keymap)) {
      std::fprintf(stderr, "kill_bench: cycle %d left input held\n", cycle);
      ++failed;
    } else {
      released_ms.push_back(Ms(Clock::now() - killed));
    }
    h.Wait(std::chrono::seconds(5));
    if (!WaitChild(watcher, std::chrono::seconds(10))) {
      std::fprintf(stderr, "kill_bench: cycle %d: the watcher did not end\n", cycle);
      ++failed;
    }
  }
  // Every child reaped: none is left but the X server.
  const bool none_left = waitpid(-1, nullptr, WNOHANG) == 0;
  XCloseDisplay(dpy);
  std::sort(released_ms.begin(), released_ms.end());
  const auto pick = [&](double q) {
    return released_ms.empty() ? 0.0
                               : released_ms[static_cast<std::size_t>(q * (released_ms.size() - 1))];
  };
  std::printf("kill cycles: %d, failed %d, processes left: %s\n", cycles, failed,
              none_left ? "none" : "some");
  std::printf("SIGKILL to all released (ms): median %.2f  p99 %.2f  max %.2f\n", pick(0.5),
              pick(0.99), released_ms.empty() ? 0.0 : released_ms.back());
  return failed == 0 && none_left ? 0 : 1;
}
