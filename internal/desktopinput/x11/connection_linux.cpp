#include "desktopinput/x11/connection_linux.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "desktopinput/held.h"
#include "desktopinput/x11/server_peer_linux.h"

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {
namespace {

// X protocol errors on any connection of this process. Xlib calls its error
// handlers globally, and only the loop's thread talks to X.
unsigned long g_x_errors = 0;

int CountError(::Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}
// Xlib would print and exit; the exit handler below keeps the process alive.
// Where libX11 has none, Xlib calls exit() once this returns, which would run
// atexit handlers and static destructors while other threads live: end here,
// at once, and leave the releases to the watcher.
int QuietIOError(::Display*) {
  if (loaded::XSetIOErrorExitHandler_ == nullptr) _exit(kLostServerExitStatus);
  return 0;
}
void MarkLost(::Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// XOpenDisplay prints the server's reason when it refuses a connection; the
// helper never writes to standard error, so it goes nowhere.
::Display* OpenQuietly(const char* name) {
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool redirected = saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0;
  ::Display* dpy = XOpenDisplay(name);
  if (redirected) dup2(saved, STDERR_FILENO);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
  return dpy;
}

// Where a display name ("[host]:N[.S]", "unix:N") says the server listens.
struct Place {
  bool tcp = false;
  std::string host;
  int number = 0;
};

std::optional<Place> PlaceOf(std::string_view name) {
  std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Place p;
  std::string_view host = name.substr(0, colon), rest = name.substr(colon + 1);
  if (host.rfind("unix/", 0) == 0) host.remove_prefix(5);
  // DECnet ("host::N") and launchd paths are left to Xlib.
  if ((!host.empty() && (host.back() == ':' || host.front() == '/'))) return std::nullopt;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 6; ++i) {
    p.number = p.number * 10 + (rest[i] - '0');
  }
  if (i == 0 || (i < rest.size() && rest[i] != '.')) return std::nullopt;
  p.tcp = !host.empty() && host != "unix";
  p.host = std::string(host);
  return p;
}

// A socket connecting (or connected) to the display's server, without
// waiting; -1 when no server listens there.
int Dial(const Place& p) {
  if (!p.tcp) {
    // The abstract socket first, as Xlib tries them, then the file.
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(p.number);
    for (std::size_t at : {1, 0}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + at, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
      close(fd);
    }
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + p.number);
  if (getaddrinfo(p.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

X11Connection::Waiting::Waiting(X11Connection& c, Command command) : c_(c) {
  if (!c_.deadline_) return;
  if (command == Command::kStarts) {
    c_.deadline_->Begin();
  } else {
    c_.deadline_->Arm();
  }
}

X11Connection::Waiting::~Waiting() {
  if (c_.deadline_) c_.deadline_->Disarm();
}

X11Connection::X11Connection(std::string display) : display_(std::move(display)) {
  // Started with the helper, before its command reader: at the process
  // limit the helper then either has both or ends at once, rather than
  // answer that a working display is unavailable. Tried again on opening.
  try {
    deadline_ = std::make_unique<ServerDeadline>();
  } catch (const std::system_error&) {
  }
}

X11Connection::~X11Connection() {
  if (knock_fd_ >= 0) close(knock_fd_);
  if (dpy_) Close();
}

// XOpenDisplay waits, with no timeout, for the server to answer the
// connection setup. So a connection of our own asks first, with the setup
// request and no authorization, which a live server answers at once (a
// refusal counts as an answer). Xlib opens its connection only once that
// answer is in whole, as long as its header says; a server that has not
// answered within the deadline (or what is left of the command's budget) is
// left for now, and a later call connects as soon as it has, without
// waiting again. (A server that stops in the
// moment between the two is not caught.)
bool X11Connection::Answers(bool wait) {
  if (knock_fd_ < 0) return false;
  // A server slow to answer, not stopped, gets longer (server_peer_linux.h),
  // within what is left of the command's budget.
  const Instant now = Clock::now();
  ServerPatience patience(wait ? PeerOf(knock_fd_) : 0, now, wait ? deadline_->Limit() : now);
  for (;;) {
    pollfd p{knock_fd_, static_cast<short>(knock_sent_ ? POLLIN : POLLOUT), 0};
    const Instant look = wait ? patience.NextLook() : Clock::now();
    // Rounded up: a poll that ends before the look would spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(look - Clock::now());
    int r =
        poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {
      if (wait && patience.Look(Clock::now())) continue;
      // Given up: the rest of the command waits no more.
      if (wait) deadline_->GiveUp();
      return false;
    }
    if (knock_sent_) {
      // Read in whole: a header that promises more and then stalls would
      // leave Xlib waiting for the rest for good.
      unsigned char buf[4096];
      const ssize_t n = recv(knock_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;  // closed or failed: Xlib learns as much at once
      for (ssize_t i = 0; i < n && knock_read_ + static_cast<std::size_t>(i) < 8; ++i) {
        knock_header_[knock_read_ + static_cast<std::size_t>(i)] = buf[i];
      }
      knock_read_ += static_cast<std::size_t>(n);
      // The length of what follows the header, in 4-byte units, in the
      // byte order asked for.
      if (knock_read_ >= 8) knock_length_ = 8 + 4 * (knock_header_[6] | knock_header_[7] << 8);
      if (knock_length_ != 0 && knock_read_ >= knock_length_) break;
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
    // Byte order, protocol 11.0, no authorization.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (send(knock_fd_, setup, sizeof setup, MSG_NOSIGNAL) != sizeof setup) break;
    knock_sent_ = true;
  }
  close(knock_fd_);
  knock_fd_ = -1;
  return true;
}

X11Connection::Opened X11Connection::Open() {
  Held().SetDesktop(HeldRecord::Desktop::kX11);
  if (dpy_) return Opened::kAlready;
  // With no display named, here or by the session, there is nothing to try
  // and no library to load (DISPLAY read as XDisplayName reads it).
  const char* session = std::getenv("DISPLAY");
  if (display_.empty() && (session == nullptr || *session == '\0')) return Opened::kNo;
  if (!loaded::Load(loaded::Library::kX11)) return Opened::kNo;
  // Once: the handlers are global.
  static const bool kQuiet = [] {
    XSetErrorHandler(CountError);
    XSetIOErrorHandler(QuietIOError);
    return true;
  }();
  (void)kQuiet;
  if (!deadline_) {
    try {
      deadline_ = std::make_unique<ServerDeadline>();
    } catch (const std::system_error&) {
      return Opened::kNo;  // no deadline, no connection
    }
    // The caller armed nothing while there was no deadline.
    deadline_->Arm();
  }
  const char* name = display_.empty() ? nullptr : display_.c_str();
  if (knock_fd_ < 0) {
    std::optional<Place> place = PlaceOf(name ? name : XDisplayName(nullptr));
    if (place) {
      knock_fd_ = Dial(*place);
      knock_sent_ = false;
      knock_read_ = 0;
      knock_length_ = 0;
      if (knock_fd_ < 0) return Opened::kNo;  // nobody listens there
      if (!Answers(/*wait=*/true)) return Opened::kNo;
    }
  } else if (!Answers(/*wait=*/false)) {
    return Opened::kNo;  // still no answer since an earlier call waited
  }
  ::Display* dpy = OpenQuietly(name);
  if (!dpy) return Opened::kNo;
  if (loaded::XSetIOErrorExitHandler_ != nullptr) XSetIOErrorExitHandler(dpy, MarkLost, &lost_);
  dpy_ = dpy;
  lost_ = false;
  unsynced_ = false;
  errors_seen_ = g_x_errors;
  deadline_->Watch(ConnectionNumber(dpy));
  deadline_->Connected();
  // The setup that follows gets a deadline of its own, whatever the
  // opening took.
  deadline_->Arm();
  return Opened::kNew;
}

void X11Connection::Close() {
  if (!dpy_) return;
  // Also frees what a lost connection left behind; it sends nothing then.
  XCloseDisplay(dpy_);
  if (deadline_) deadline_->Watch(-1);
  dpy_ = nullptr;
}

bool X11Connection::Sync() {
  if (!Healthy()) return false;
  XSync(dpy_, False);
  return Confirmed();
}

bool X11Connection::SyncBy(Instant by) {
  if (!Healthy()) return false;
  if (deadline_) deadline_->Arm(by);
  XSync(dpy_, False);
  // What follows gets a deadline of its own again.
  if (deadline_) deadline_->Arm();
  return Confirmed();
}

bool X11Connection::Confirmed() {
  unsynced_ = false;
  // A reply came back: the server has read every request before it.
  if (!lost_) pressed_.Confirm();
  return NoNewErrors() && !lost_;
}

bool X11Connection::NoNewErrors() {
  bool clean = g_x_errors == errors_seen_;
  errors_seen_ = g_x_errors;
  return clean;
}

void X11Connection::SleepUntil(Instant t) {
  if (deadline_) deadline_->Disarm();
  std::this_thread::sleep_until(t);
  if (deadline_) deadline_->Arm();
}

void X11Connection::SleepUntilInput(Instant t) {
  if (!dpy_) return;
  if (deadline_) deadline_->Disarm();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
  if (left > 0) poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, 1000)));
  if (deadline_) deadline_->Arm();
}

}  // namespace desktopinput
