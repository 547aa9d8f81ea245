// Fresh probes under load: starts a private Xvfb, keeps twice as many busy
// processes as there are processors (or --load N), then starts the helper
// again and again, each time sending one probe as its first command, and
// counts the answers. On a loaded machine a live server may take longer
// than the server deadline to answer a new connection; a probe answered
// display_unavailable then is spurious. Given a second executable, the two
// take turns, so that both see the same load.
//
// --server-nice N runs the X server at that niceness, a stand-in for a
// server that gets a smaller share of the processors than the load (one in
// a busier group, or on a host short of processors).
//
// Usage: probe_soak HELPER [OTHER] [--probes N] [--load N] [--server-nice N]
//        (1000 probes; a load of 2 x nproc; niceness 0)
// Prints, per executable, the probes, the spurious display_unavailable and
// other failures, and the probe times' median, 99th percentile and maximum;
// exits 1 when HELPER answered any probe other than ok.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/xvfb_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using desktopinput::testing::ChildProcess;
using desktopinput::testing::Xvfb;

struct Tally {
  std::string path;
  int unavailable = 0;
  int other = 0;
  std::vector<double> ms;
};

void ProbeOnce(Tally& t, const std::vector<std::string>& env) {
  ChildProcess h(t.path, env);
  if (!h.Started()) {
    ++t.other;
    return;
  }
  const Clock::time_point sent = Clock::now();
  h.Write("{\"id\":1,\"op\":\"probe\"}\n");
  const auto line = h.ReadLine(std::chrono::seconds(30));
  t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  if (line && line->find("\"error\":\"display_unavailable\"") != std::string::npos) {
    ++t.unavailable;
  } else if (!line || line->find("\"ok\":true") == std::string::npos) {
    ++t.other;
  }
  h.CloseStdin();
  h.Wait(std::chrono::seconds(10));
}

double Pick(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(q * (sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Tally> helpers;
  int probes = 1000;
  long load = 2 * sysconf(_SC_NPROCESSORS_ONLN);
  int server_nice = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--probes") == 0 && i + 1 < argc) {
      probes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
      load = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--server-nice") == 0 && i + 1 < argc) {
      server_nice = std::atoi(argv[++i]);
    } else {
      helpers.push_back(Tally{argv[i], 0, 0, {}});
    }
  }
  if (helpers.empty() || helpers.size() > 2) {
    std::fprintf(stderr, "usage: probe_soak HELPER [OTHER] [--probes N] [--load N]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Xvfb x;
  if (!x.Started()) {
    std::fprintf(stderr, "probe_soak: no Xvfb\n");
    return 1;
  }
  if (server_nice != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(x.Pid()), server_nice) != 0) {
    std::fprintf(stderr, "probe_soak: cannot renice the X server\n");
    return 1;
  }
  const std::vector<std::string> env = {"DISPLAY=" + x.DisplayName()};
  std::vector<pid_t> busy;
  for (long i = 0; i < load; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      volatile unsigned long n = 0;
      for (;;) n = n + 1u;
    }
    if (pid > 0) busy.push_back(pid);
  }
  for (int i = 0; i < probes; ++i) {
    for (Tally& t : helpers) ProbeOnce(t, env);
  }
  for (pid_t pid : busy) kill(pid, SIGKILL);
  for (pid_t pid : busy) waitpid(pid, nullptr, 0);
  std::printf(
      "fresh probes under a load of %ld busy processes on %ld processors, the X server "
      "at niceness %d\n",
      load, sysconf(_SC_NPROCESSORS_ONLN), server_nice);
  for (Tally& t : helpers) {
    std::sort(t.ms.begin(), t.ms.end());
    std::printf(
        "%s: %d probes, display_unavailable %d, other failures %d; probe (ms): median "
        "%.2f  p99 %.2f  max %.2f\n",
        t.path.c_str(), probes, t.unavailable, t.other, Pick(t.ms, 0.5), Pick(t.ms, 0.99),
        t.ms.empty() ? 0.0 : t.ms.back());
  }
  return helpers[0].unavailable == 0 && helpers[0].other == 0 ? 0 : 1;
}
