// Side-by-side benchmark of the helper executable against a minimal C
// responder over the same kind of pipes, in one run: round trip of single
// heartbeat lines, pipelined throughput, spawn to first response and peak
// RSS. With Xvfb and xdotool present it also measures, on a private X
// server, the armed round trip of a pointer move and the throughput of
// pointer moves next to the least an injector can do (xtest_limit.c, fed the
// same lines) and to `xdotool -` fed the same moves, and the CPU time of an
// armed helper that gets one heartbeat a second.
//
// Usage: pipe_bench HELPER C_RESPONDER [--runs N] [--quick] [--no-x11]
// Prints one table on standard output; exits 1 when something failed to run.
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/xvfb_test_util.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it

namespace {

using Clock = std::chrono::steady_clock;
using desktopinput::testing::Xvfb;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The private X server, if any. Static, so that every way out through
// std::exit (Die included) stops it.
std::optional<Xvfb> g_xvfb;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "pipe_bench: %s\n", what);
  std::exit(1);
}

// Every phase must finish by its deadline; a hung child ends the benchmark.
std::atomic<Clock::rep> g_deadline{Clock::time_point::max().time_since_epoch().count()};

void Deadline(int seconds) {
  g_deadline.store((Clock::now() + std::chrono::seconds(seconds)).time_since_epoch().count());
}

void StartWatchdog() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now().time_since_epoch().count() > g_deadline.load()) {
        Die("a phase took too long");
      }
    }
  }).detach();
}

std::string Num(long long v) {
  char b[32];
  return std::string(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// The environment of this process with DISPLAY removed, or set when given.
std::vector<std::string> Environment(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

struct Child {
  pid_t pid = -1;
  int to = -1;    // the child's standard input
  int from = -1;  // the child's standard output
};

// `fd3`, when given, becomes the child's descriptor 3. The child's standard
// error is ours.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int fd3 = -1) {
  desktopinput::testing::SpawnOptions options;
  options.stderr_stream = desktopinput::testing::Stream::kInherit;
  if (fd3 >= 0) options.descriptors = {{fd3, 3}};
  const desktopinput::testing::Spawned s = desktopinput::testing::Spawn(argv, env, options);
  if (s.pid < 0) Die("cannot start a child");
  return Child{s.pid, s.stdin_fd, s.stdout_fd};
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads whole lines from a child's output.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd), buf_(1 << 16) {}
  // The next line without its line feed; nullopt at the end of the output.
  std::optional<std::string_view> Next() {
    for (;;) {
      if (const void* lf = std::memchr(buf_.data() + begin_, '\n', end_ - begin_)) {
        std::string_view line(buf_.data() + begin_,
                              static_cast<const char*>(lf) - (buf_.data() + begin_));
        begin_ += line.size() + 1;
        return line;
      }
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buf_.size()) return std::nullopt;
      ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// Closes the child's input, reads its output to the end and reaps it.
rusage Finish(Child& c) {
  close(c.to);
  char buf[4096];
  while (read(c.from, buf, sizeof buf) > 0) {
  }
  close(c.from);
  int st = 0;
  rusage ru{};
  while (wait4(c.pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  return ru;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[i];
}

std::string Heartbeat(long long id) { return "{\"id\":" + Num(id) + ",\"op\":\"heartbeat\"}\n"; }

// Round trips of single lines, one at a time; microseconds each.
std::vector<double> RoundTrips(Child& c, Lines& lines, int n,
                               const std::function<std::string(int)>& line_of) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string line = line_of(i);
    Clock::time_point t0 = Clock::now();
    if (!WriteAll(c.to, line)) Die("write");
    if (!lines.Next()) Die("no response");
    out.push_back(Micros(Clock::now() - t0));
  }
  return out;
}

// Writes all of `script` from another thread while reading `responses`
// lines; lines per second. `ok` counts responses that report success.
double Pipelined(Child& c, Lines& lines, const std::string& script, int responses,
                 int* ok = nullptr) {
  Clock::time_point t0 = Clock::now();
  std::thread writer([&] {
    if (!WriteAll(c.to, script)) Die("write");
  });
  int good = 0;
  for (int i = 0; i < responses; ++i) {
    std::optional<std::string_view> l = lines.Next();
    if (!l) Die("response missing");
    if (l->find("\"ok\":true") != std::string_view::npos) {
      ++good;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  if (ok) *ok = good;
  return responses / secs;
}

// Spawn to first response: median over `n` fresh processes, microseconds.
double SpawnToFirst(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int n) {
  std::vector<double> v;
  const std::string line = Heartbeat(1);
  for (int i = 0; i < n; ++i) {
    Clock::time_point t0 = Clock::now();
    Child c = Spawn(argv, env);
    if (!WriteAll(c.to, line)) Die("write");
    Lines lines(c.from);
    if (!lines.Next()) Die("no first response");
    v.push_back(Micros(Clock::now() - t0));
    Finish(c);
  }
  return Percentile(v, 0.5);
}

// How far apart the spaced round trips come: about a remote pointer's pace,
// so that each line finds the program idle, as in use.
constexpr auto kSpacing = std::chrono::milliseconds(2);

struct PipeRun {
  double median_us, p99_us, spaced_us, per_sec, spawn_us, rss_kb;
};

// A program built beside this one.
std::string Beside(const char* name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("cannot find the programs beside pipe_bench");
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

std::string Shim() { return Beside("rss_shim"); }

PipeRun MeasurePipes(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int samples, int pipelined, int spawns) {
  PipeRun r{};
  Deadline(300);
  // Started through the shim, which reports the peak RSS on a pipe of its
  // own; the shim sits in no data path.
  int report[2];
  if (!desktopinput::testing::CloexecPipe(report)) Die("pipe");
  std::vector<std::string> shimmed = argv;
  shimmed.insert(shimmed.begin(), Shim());
  Child c = Spawn(shimmed, env, report[1]);
  close(report[1]);
  Lines lines(c.from);
  RoundTrips(c, lines, samples / 10, [](int i) { return Heartbeat(i); });  // warm up
  std::vector<double> rt = RoundTrips(c, lines, samples, [](int i) { return Heartbeat(i); });
  r.median_us = Percentile(rt, 0.5);
  r.p99_us = Percentile(rt, 0.99);
  // One at a time again, each kSpacing after the last answer, so that each
  // finds the program idle.
  const std::vector<double> spaced = RoundTrips(c, lines, samples / 40, [](int i) {
    std::this_thread::sleep_for(kSpacing);
    return Heartbeat(i);
  });
  r.spaced_us = Percentile(spaced, 0.5);
  std::string script;
  script.reserve(static_cast<std::size_t>(pipelined) * 32);
  for (int i = 0; i < pipelined; ++i) script += Heartbeat(i);
  r.per_sec = Pipelined(c, lines, script, pipelined);
  Finish(c);
  char kb[32] = {};
  if (read(report[0], kb, sizeof kb - 1) <= 0) Die("no RSS report");
  close(report[0]);
  r.rss_kb = std::atof(kb);
  r.spawn_us = SpawnToFirst(argv, env, spawns);
  return r;
}

// --- X11 ---

std::string MoveLine(long long id, long long position, double x, double y) {
  return "{\"id\":" + Num(id) +
         ",\"op\":\"input\",\"event\":" + desktopinput::testing::MoveEvent(x, y, position) + "}\n";
}

// The pixels of the i-th move: a walk over the whole screen.
void PixelOf(int i, int* px, int* py) {
  *px = (i * 37) % 1280;
  *py = (i * 53) % 800;
}

// A helper on `display`, armed on its first monitor.
struct Armed {
  Child child;
  Lines lines;
  double width = 0, height = 0;
  long long id = 100;
};

bool Arm(Armed& a) {
  if (!WriteAll(a.child.to, "{\"id\":1,\"op\":\"probe\"}\n")) return false;
  std::optional<std::string_view> probe = a.lines.Next();
  if (!probe) return false;
  std::size_t at = probe->find("\"displays\":[{");
  if (at == std::string_view::npos) return false;
  std::string_view rest = probe->substr(at + 12);
  std::string display(rest.substr(0, rest.find('}') + 1));
  auto field = [&](const char* key) {
    std::size_t k = display.find(key);
    return k == std::string::npos ? 0.0 : std::atof(display.c_str() + k + std::strlen(key));
  };
  a.width = field("\"width\":");
  a.height = field("\"height\":");
  if (!WriteAll(a.child.to, "{\"id\":2,\"op\":\"arm\",\"display\":" + display + "}\n")) {
    return false;
  }
  std::optional<std::string_view> armed = a.lines.Next();
  return armed && armed->find("\"ok\":true") != std::string_view::npos;
}

bool PointerAt(::Display* dpy, int x, int y) {
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned int mask;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return rx == x && ry == y;
}

struct X11Run {
  double move_median_us, move_p99_us, spaced_median_us, moves_per_sec;
};

// Round trips of single moves, then pipelined moves, through a program that
// is ready for them; the pointer must end where the last move put it.
X11Run MeasureMoves(Armed& a, ::Display* probe, int samples, int moves) {
  X11Run r{};
  long long position = 1;
  auto norm = [&](int i, double* x, double* y) {
    int px, py;
    PixelOf(i, &px, &py);
    *x = px / (a.width - 1);
    *y = py / (a.height - 1);
  };
  std::vector<double> rt;
  for (int done = 0; done < samples + samples / 10; done += 500) {
    // A heartbeat (untimed) every 500 moves keeps the window open.
    RoundTrips(a.child, a.lines, 1, [&](int) { return Heartbeat(a.id++); });
    std::vector<double> part = RoundTrips(a.child, a.lines, 500, [&](int i) {
      double x, y;
      norm(done + i, &x, &y);
      return MoveLine(a.id++, position++, x, y);
    });
    if (done >= samples / 10) rt.insert(rt.end(), part.begin(), part.end());
  }
  r.move_median_us = Percentile(rt, 0.5);
  r.move_p99_us = Percentile(rt, 0.99);

  // The same one at a time, each kSpacing after the last answer.
  RoundTrips(a.child, a.lines, 1, [&](int) { return Heartbeat(a.id++); });
  const std::vector<double> spaced = RoundTrips(a.child, a.lines, samples / 10, [&](int i) {
    std::this_thread::sleep_for(kSpacing);
    double x, y;
    norm(i, &x, &y);
    return MoveLine(a.id++, position++, x, y);
  });
  r.spaced_median_us = Percentile(spaced, 0.5);

  RoundTrips(a.child, a.lines, 1, [&](int) { return Heartbeat(a.id++); });
  // A heartbeat after every 500 moves, so that a slow desktop does not let
  // the window run out; they count as commands but not as moves.
  std::string script;
  int commands = 0;
  for (int i = 0; i < moves; ++i) {
    double x, y;
    norm(i, &x, &y);
    script += MoveLine(a.id++, position++, x, y);
    if (i % 500 == 499) {
      script += Heartbeat(a.id++);
      ++commands;
    }
    ++commands;
  }
  int ok = 0;
  r.moves_per_sec = Pipelined(a.child, a.lines, script, commands, &ok) * moves / commands;
  if (ok != commands) Die("a move was refused (window ran out?)");
  int lx, ly;
  PixelOf(moves - 1, &lx, &ly);
  // The answer means the event is on its way: give the server a moment.
  Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  while (!PointerAt(probe, lx, ly) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!PointerAt(probe, lx, ly)) Die("the last move did not reach the server");
  PointerAt(probe, 0, 0);
  Finish(a.child);
  return r;
}

// The helper, armed on the first monitor.
X11Run MeasureHelper(const std::string& helper, const std::vector<std::string>& env,
                     ::Display* probe, int samples, int moves) {
  Deadline(300);
  Armed a{Spawn({helper}, env), Lines(-1)};
  a.lines = Lines(a.child.from);
  if (!Arm(a)) Die("cannot arm the helper on Xvfb");
  return MeasureMoves(a, probe, samples, moves);
}

// The limit, on the same screen; it needs no arming.
X11Run MeasureLimit(const std::vector<std::string>& env, ::Display* probe, int samples, int moves) {
  Deadline(300);
  Armed a{Spawn({Beside("xtest_limit")}, env), Lines(-1)};
  a.lines = Lines(a.child.from);
  a.width = DisplayWidth(probe, DefaultScreen(probe));
  a.height = DisplayHeight(probe, DefaultScreen(probe));
  return MeasureMoves(a, probe, samples, moves);
}

// xdotool, reading the same moves as a script from its standard input;
// moves per second.
double MeasureXdotool(const std::vector<std::string>& env, ::Display* probe, int moves) {
  Deadline(300);
  std::string xscript;
  for (int i = 0; i < moves; ++i) {
    int px, py;
    PixelOf(i, &px, &py);
    xscript += "mousemove " + Num(px) + " " + Num(py) + "\n";
  }
  Clock::time_point t0 = Clock::now();
  Child x = Spawn({"/usr/bin/xdotool", "-"}, env);
  if (!WriteAll(x.to, xscript)) Die("write to xdotool");
  Finish(x);
  double per_sec = moves / std::chrono::duration<double>(Clock::now() - t0).count();
  int lx, ly;
  PixelOf(moves - 1, &lx, &ly);
  if (!PointerAt(probe, lx, ly)) Die("xdotool's last move did not reach the server");
  PointerAt(probe, 0, 0);
  return per_sec;
}

struct Cpu {
  double seconds = -1;  // user + system time of the child
  double elapsed = 0;   // from arming to its end
};

// CPU time of a helper that is armed and then gets one heartbeat a second
// for `seconds`.
Cpu IdleCpu(const std::string& helper, const std::string& display, int seconds) {
  Armed a{Spawn({helper}, Environment(display)), Lines(-1)};
  a.lines = Lines(a.child.from);
  if (!Arm(a)) Die("cannot arm the idle helper");
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(i + 1));
    if (!WriteAll(a.child.to, Heartbeat(a.id++))) Die("write");
    std::optional<std::string_view> l = a.lines.Next();
    if (!l || l->find("\"ok\":true") == std::string_view::npos) Die("idle heartbeat refused");
  }
  rusage ru = Finish(a.child);
  Cpu c;
  c.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  c.seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return c;
}

// --- Report ---

struct Stat {
  double median, min, max;
};

Stat Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {Percentile(v, 0.5), v.front(), v.back()};
}

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

// One line of the table: the first program's figures, the second's when
// given, their ratio run by run, and whether the median meets the target
// (a ratio when there is a second, else an absolute figure).
void Row(const char* what, const char* unit, const std::vector<double>& first,
         const std::vector<double>& second, bool higher_is_better, double target,
         const char* target_text) {
  Stat f = Summarise(first);
  std::printf("%-34s %-7s %9.4g [%8.4g ..%8.4g]", what, unit, f.median, f.min, f.max);
  double got = f.median;
  if (second.empty()) {
    std::printf("%*s", 58, "");
  } else {
    Stat c = Summarise(second);
    Stat q = Summarise(Ratios(first, second));
    got = q.median;
    std::printf("  %9.4g [%8.4g ..%8.4g] %6.3gx [%5.3g..%5.3g]", c.median, c.min, c.max, q.median,
                q.min, q.max);
  }
  if (target_text) {
    bool met = higher_is_better ? got >= target : got <= target;
    std::printf("  %-10s %s", target_text, met ? "met" : "MISSED");
  }
  std::printf("\n");
}

// One program's figures, one entry per run.
struct Series {
  std::vector<double> median, p99, spaced, per_sec, spawn, rss;
  void Add(const PipeRun& r) {
    median.push_back(r.median_us);
    p99.push_back(r.p99_us);
    spaced.push_back(r.spaced_us);
    per_sec.push_back(r.per_sec / 1000);
    spawn.push_back(r.spawn_us);
    rss.push_back(r.rss_kb);
  }
};

void PipeRows(const char* who, const Series& h, const Series& c) {
  std::printf("-- %s vs the C responder\n", who);
  Row("heartbeat round trip, median", "us", h.median, c.median, false, 1.3, "<= 1.3x");
  Row("heartbeat round trip, p99", "us", h.p99, c.p99, false, 1.5, "<= 1.5x");
  Row("  heartbeats 2 ms apart, median", "us", h.spaced, c.spaced, false, 0, nullptr);
  Row("pipelined heartbeats", "k/s", h.per_sec, c.per_sec, true, 0, nullptr);
  Row("pipelined heartbeats (absolute)", "k/s", h.per_sec, {}, true, 150, ">= 150k/s");
  Row("spawn to first response", "us", h.spawn, c.spawn, false, 1.5, "<= 1.5x");
  Row("peak RSS", "KiB", h.rss, c.rss, false, 2.0, "<= 2x");
  Row("peak RSS (absolute)", "KiB", h.rss, {}, false, 3072, "< 3 MiB");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Die("usage: pipe_bench HELPER C_RESPONDER [NULL_HELPER] [--runs N] [--quick] [--no-x11]");
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string helper = argv[1], reference = argv[2];
  std::string null_helper;
  int runs = 5;
  bool quick = false, x11 = true;
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--no-x11") {
      x11 = false;
    } else {
      null_helper = std::string(a);
    }
  }
  const int samples = quick ? 2000 : 20000;
  const int pipelined = quick ? 20000 : 200000;
  const int spawns = quick ? 10 : 40;
  const int idle_seconds = quick ? 5 : 30;
  const int moves = 10000;

  StartWatchdog();
  std::optional<Xvfb>& xvfb = g_xvfb;
  ::Display* probe = nullptr;
  if (x11 && access("/usr/bin/xdotool", X_OK) == 0) {
    xvfb.emplace();
    if (xvfb->Started()) probe = XOpenDisplay(xvfb->DisplayName().c_str());
    if (!probe) x11 = false;
  } else {
    x11 = false;
  }

  // The idle helpers run beside everything else; only their own CPU time
  // counts, and it is theirs alone. Their start-up and arming are measured
  // apart, so that the steady cost can be told from the total.
  Cpu idle, idle_start, null_idle, null_start;
  std::vector<std::thread> idlers;
  if (x11) {
    idlers.emplace_back([&] {
      idle_start = IdleCpu(helper, xvfb->DisplayName(), 0);
      idle = IdleCpu(helper, xvfb->DisplayName(), idle_seconds);
    });
  }
  if (!null_helper.empty()) {
    idlers.emplace_back([&] {
      null_start = IdleCpu(null_helper, "", 0);
      null_idle = IdleCpu(null_helper, "", idle_seconds);
    });
  }

  // Without a desktop here, as the C responder has none: the helper answers
  // each heartbeat with not_armed, the null helper likewise.
  const std::vector<std::string> bare = Environment("");
  Series h, n, c;
  std::vector<double> x_med, x_p99, x_spaced, x_tp, xd_tp, l_med, l_p99, l_spaced, l_tp;
  for (int run = 0; run < runs; ++run) {
    // Rotate which goes first, so that none always meets a warmer (or
    // busier) machine.
    for (int k = 0; k < 3; ++k) {
      switch ((run + k) % 3) {
        case 0:
          h.Add(MeasurePipes({helper}, bare, samples, pipelined, spawns));
          break;
        case 1:
          c.Add(MeasurePipes({reference}, bare, samples, pipelined, spawns));
          break;
        case 2:
          if (!null_helper.empty()) {
            n.Add(MeasurePipes({null_helper}, bare, samples, pipelined, spawns));
          }
          break;
      }
    }
    if (x11) {
      const std::vector<std::string> env = Environment(xvfb->DisplayName());
      const int move_samples = quick ? 2000 : 5000;
      for (int k = 0; k < 2; ++k) {
        if ((run + k) % 2 == 0) {
          X11Run x = MeasureHelper(helper, env, probe, move_samples, moves);
          x_med.push_back(x.move_median_us);
          x_p99.push_back(x.move_p99_us);
          x_spaced.push_back(x.spaced_median_us);
          x_tp.push_back(x.moves_per_sec / 1000);
        } else {
          X11Run l = MeasureLimit(env, probe, move_samples, moves);
          l_med.push_back(l.move_median_us);
          l_p99.push_back(l.move_p99_us);
          l_spaced.push_back(l.spaced_median_us);
          l_tp.push_back(l.moves_per_sec / 1000);
        }
      }
      xd_tp.push_back(MeasureXdotool(env, probe, moves) / 1000);
    }
  }
  Deadline(idle_seconds + 60);
  for (std::thread& t : idlers) t.join();
  g_deadline.store(Clock::time_point::max().time_since_epoch().count());

  std::printf("%d runs; medians of the runs [min .. max]; ratio = first / second, per run\n\n",
              runs);
  std::printf("%-34s %-7s %9s %21s  %9s %21s %7s %13s  %s\n", "measure", "unit", "first",
              "[min .. max]", "second", "[min .. max]", "ratio", "[min..max]", "target");
  PipeRows("executable (no desktop)", h, c);
  if (!null_helper.empty()) PipeRows("loop alone (null desktop)", n, c);
  auto idle_rows = [](const Cpu& total, const Cpu& start) {
    Row("idle, 1 heartbeat/s", "% core", {total.seconds / total.elapsed * 100}, {}, false, 0.1,
        "< 0.1%");
    // The same less the CPU time of start-up and arming alone.
    Row("  less start-up and arming", "% core",
        {(total.seconds - start.seconds) / total.elapsed * 100}, {}, false, 0, nullptr);
    std::printf("%-34s %-7s %9.4g\n", "  start-up and arming", "ms CPU", start.seconds * 1000);
  };
  if (x11) {
    std::printf("-- executable on Xvfb, armed, vs the limit (xtest_limit)\n");
    Row("move round trip, median", "us", x_med, l_med, false, 1.3, "<= 1.3x");
    Row("move round trip, p99", "us", x_p99, l_p99, false, 1.5, "<= 1.5x");
    Row("  moves 2 ms apart, median", "us", x_spaced, l_spaced, false, 0, nullptr);
    Row("pipelined pointer moves", "k/s", x_tp, l_tp, true, 0.5, ">= 0.5x");
    std::printf("-- executable on Xvfb, armed, vs xdotool -\n");
    Row("pointer moves vs xdotool -", "k/s", x_tp, xd_tp, true, 1.5, ">= 1.5x");
    Row("  the limit's vs xdotool -", "k/s", l_tp, xd_tp, true, 0, nullptr);
    idle_rows(idle, idle_start);
  } else {
    std::printf("(X11 measures skipped: no Xvfb or xdotool)\n");
  }
  if (!null_helper.empty()) {
    std::printf("-- loop alone (null desktop), armed\n");
    idle_rows(null_idle, null_start);
  }
  if (probe) XCloseDisplay(probe);
  return 0;
}
