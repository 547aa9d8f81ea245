#include "desktopinput/x11/server_peer_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "desktopinput/x11/server_deadline_linux.h"

namespace desktopinput {
namespace {

// The state letter of /proc/<path>/stat: the field after the last ')',
// since the command name in parentheses may hold anything. 0 when unread.
char StateLetter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ') return 0;
  return close_paren[2];
}

}  // namespace

pid_t PeerOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Over TCP no peer process can be asked for; the 0 makes ServerPatience keep the plain deadline.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) {
    return 0;
  }
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) return 0;
  return cred.pid > 0 ? cred.pid : 0;
}

PeerState StateOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const char leader = StateLetter(dir + "/stat");
  // A stop by a signal stops every thread; a zombie has ended.
  if (leader == 0 || leader == 'T' || leader == 't' || leader == 'Z' || leader == 'X' ||
      leader == 'x') {
    return PeerState::kGone;
  }
  DIR* tasks = opendir((dir + "/task").c_str());
  // Without the task list the main thread's letter decides alone. With it, one thread in R or D is
  // enough, as a worker may be busy while the main thread sleeps.
  if (!tasks) return leader == 'R' || leader == 'D' ? PeerState::kRunning : PeerState::kAsleep;
  PeerState state = PeerState::kAsleep;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const char s = StateLetter(dir + "/task/" + e->d_name + "/stat");
    if (s == 'R' || s == 'D') {
      state = PeerState::kRunning;
      break;
    }
  }
  closedir(tasks);
  return state;
}

ServerPatience::ServerPatience(pid_t peer, Instant start, Instant limit, Instant stopped_by)
    : peer_(peer),
      start_(start),
      limit_(std::min(limit, start + kBusyServerLimit)),
      stopped_by_(peer > 0 ? stopped_by : Instant::max()),
      next_(std::min({start + kServerDeadline - kServerLook, limit_, stopped_by_})) {}

bool ServerPatience::Look(Instant now) {
  const Instant deadline = std::min(start_ + kServerDeadline, limit_);
  if (peer_ <= 0) {
    // Nothing to look at: the plain deadline.
    next_ = deadline;
    return now < deadline;
  }
  const PeerState state = StateOf(peer_);
  const bool running = state == PeerState::kRunning;
  const bool before = running_before_;
  running_before_ = running;
  if (now < deadline) {
    // Only a server stopped or gone is given up early; one asleep may
    // just not have been woken by the call yet.
    if (state == PeerState::kGone && now >= stopped_by_) return false;
    const Instant first = start_ + kServerDeadline - kServerLook;
    next_ = now < first ? std::min(first, limit_) : deadline;
    if (stopped_by_ > now) next_ = std::min(next_, stopped_by_);
    return true;
  }
  next_ = now + kServerLook;
  return state != PeerState::kGone && (running || before) && now + kServerLook <= limit_;
}

}  // namespace desktopinput
