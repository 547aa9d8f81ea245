#include "desktopinput/x11/x11_adapter_linux.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "desktopinput/held.h"
#include "desktopinput/utf8.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// Xlib names its result type Status; ours is desktopinput::Status.
#undef Status

namespace desktopinput {
namespace {

struct KeyPosition {
  std::string_view code;  // the browser's name
  int evdev;              // Linux input scan code
  std::string_view xkb;   // XKB key name of the same position
};

// Every key name the protocol accepts, by physical position.
constexpr KeyPosition kKeys[] = {
    {"KeyA", KEY_A, "AC01"},
    {"KeyB", KEY_B, "AB05"},
    {"KeyC", KEY_C, "AB03"},
    {"KeyD", KEY_D, "AC03"},
    {"KeyE", KEY_E, "AD03"},
    {"KeyF", KEY_F, "AC04"},
    {"KeyG", KEY_G, "AC05"},
    {"KeyH", KEY_H, "AC06"},
    {"KeyI", KEY_I, "AD08"},
    {"KeyJ", KEY_J, "AC07"},
    {"KeyK", KEY_K, "AC08"},
    {"KeyL", KEY_L, "AC09"},
    {"KeyM", KEY_M, "AB07"},
    {"KeyN", KEY_N, "AB06"},
    {"KeyO", KEY_O, "AD09"},
    {"KeyP", KEY_P, "AD10"},
    {"KeyQ", KEY_Q, "AD01"},
    {"KeyR", KEY_R, "AD04"},
    {"KeyS", KEY_S, "AC02"},
    {"KeyT", KEY_T, "AD05"},
    {"KeyU", KEY_U, "AD07"},
    {"KeyV", KEY_V, "AB04"},
    {"KeyW", KEY_W, "AD02"},
    {"KeyX", KEY_X, "AB02"},
    {"KeyY", KEY_Y, "AD06"},
    {"KeyZ", KEY_Z, "AB01"},
    {"Digit1", KEY_1, "AE01"},
    {"Digit2", KEY_2, "AE02"},
    {"Digit3", KEY_3, "AE03"},
    {"Digit4", KEY_4, "AE04"},
    {"Digit5", KEY_5, "AE05"},
    {"Digit6", KEY_6, "AE06"},
    {"Digit7", KEY_7, "AE07"},
    {"Digit8", KEY_8, "AE08"},
    {"Digit9", KEY_9, "AE09"},
    {"Digit0", KEY_0, "AE10"},
    {"F1", KEY_F1, "FK01"},
    {"F2", KEY_F2, "FK02"},
    {"F3", KEY_F3, "FK03"},
    {"F4", KEY_F4, "FK04"},
    {"F5", KEY_F5, "FK05"},
    {"F6", KEY_F6, "FK06"},
    {"F7", KEY_F7, "FK07"},
    {"F8", KEY_F8, "FK08"},
    {"F9", KEY_F9, "FK09"},
    {"F10", KEY_F10, "FK10"},
    {"F11", KEY_F11, "FK11"},
    {"F12", KEY_F12, "FK12"},
    {"Enter", KEY_ENTER, "RTRN"},
    {"Escape", KEY_ESC, "ESC"},
    {"Backspace", KEY_BACKSPACE, "BKSP"},
    {"Tab", KEY_TAB, "TAB"},
    {"Space", KEY_SPACE, "SPCE"},
    {"Delete", KEY_DELETE, "DELE"},
    {"Insert", KEY_INSERT, "INS"},
    {"Home", KEY_HOME, "HOME"},
    {"End", KEY_END, "END"},
    {"PageUp", KEY_PAGEUP, "PGUP"},
    {"PageDown", KEY_PAGEDOWN, "PGDN"},
    {"ArrowUp", KEY_UP, "UP"},
    {"ArrowDown", KEY_DOWN, "DOWN"},
    {"ArrowLeft", KEY_LEFT, "LEFT"},
    {"ArrowRight", KEY_RIGHT, "RGHT"},
    {"ShiftLeft", KEY_LEFTSHIFT, "LFSH"},
    {"ShiftRight", KEY_RIGHTSHIFT, "RTSH"},
    {"ControlLeft", KEY_LEFTCTRL, "LCTL"},
    {"ControlRight", KEY_RIGHTCTRL, "RCTL"},
    {"AltLeft", KEY_LEFTALT, "LALT"},
    {"AltRight", KEY_RIGHTALT, "RALT"},
    {"MetaLeft", KEY_LEFTMETA, "LWIN"},
    {"MetaRight", KEY_RIGHTMETA, "RWIN"},
    {"Minus", KEY_MINUS, "AE11"},
    {"Equal", KEY_EQUAL, "AE12"},
    {"BracketLeft", KEY_LEFTBRACE, "AD11"},
    {"BracketRight", KEY_RIGHTBRACE, "AD12"},
    {"Backslash", KEY_BACKSLASH, "BKSL"},
    {"Semicolon", KEY_SEMICOLON, "AC10"},
    {"Quote", KEY_APOSTROPHE, "AC11"},
    {"Backquote", KEY_GRAVE, "TLDE"},
    {"Comma", KEY_COMMA, "AB08"},
    {"Period", KEY_DOT, "AB09"},
    {"Slash", KEY_SLASH, "AB10"},
};
static_assert(std::size(kKeys) == 82);

const KeyPosition* FindKey(std::string_view code) {
  for (const KeyPosition& k : kKeys) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

// X protocol errors on any connection of this process. Xlib calls its error
// handlers globally, and only the loop's thread talks to X.
unsigned long g_x_errors = 0;

int CountError(::Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}
// Xlib would print and exit; the exit handler below keeps the process alive.
int QuietIOError(::Display*) { return 0; }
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

bool HasExtension(::Display* dpy, const char* name) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(dpy, name, &opcode, &event, &error) != 0;
}

constexpr unsigned int kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

}  // namespace

// Xlib waits for the server inside its own calls and offers no timeout, so a
// thread of its own watches the call in progress: once it overruns the
// deadline, the thread shuts the reading side of the connection's socket
// down. Xlib's wait then ends at once, as at a closed connection, and its IO
// error handler marks the connection lost. One call at a time is armed, from
// the loop's thread; arming costs two atomic operations, and the thread is
// only woken when it had nothing to watch.
class X11Adapter::Deadline {
 public:
  Deadline() : thread_([this] { Run(); }) {}
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
    wake_.notify_one();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket to shut down on an overrun; -1 for none. The watcher keeps
  // a duplicate of its own, so that Xlib closing the connection's descriptor
  // (even during a call that overruns) leaves no number behind that another
  // descriptor could take.
  void Watch(int fd) {
    int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = own;
  }
  void Arm() {
    // Every arming has a due time of its own, later than the last one's, so
    // that the watcher can tell the call it saw from the next.
    Clock::rep due = (Clock::now() + kServerDeadline).time_since_epoch().count();
    due = std::max(due, last_due_ + 1);
    last_due_ = due;
    due_.store(due);
    if (parked_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_one();
    }
  }
  void Disarm() { due_.store(0); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::rep fired = 0;  // the armed call whose connection was shut down
    while (!quit_) {
      const Clock::rep due = due_.load();
      if (due == 0 || due == fired) {
        // Nothing to watch: sleep until Arm wakes us. Arm sets its due time
        // before it looks at `parked_`, we set `parked_` before we look at
        // the due time again, so one of the two sees the other.
        parked_.store(true);
        if (due_.load() == due && !quit_) wake_.wait(lock);
        parked_.store(false);
        continue;
      }
      const Clock::rep now = Clock::now().time_since_epoch().count();
      if (now < due) {
        wake_.wait_for(lock, Clock::duration(due - now));
        continue;
      }
      if (due_.load() == due && fd_ >= 0) shutdown(fd_, SHUT_RD);
      fired = due;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int fd_ = -1;                      // guarded by mutex_
  bool quit_ = false;                // guarded by mutex_
  std::atomic<Clock::rep> due_{0};   // the armed call's due time; 0 for none
  std::atomic<bool> parked_{false};  // the watcher waits for an arming
  Clock::rep last_due_ = 0;          // the loop's thread only
  std::thread thread_;               // last: starts once the rest is set
};

// Also disarms a deadline that was started while it lived.
class X11Adapter::Waiting {
 public:
  explicit Waiting(const std::unique_ptr<Deadline>& d) : d_(d) {
    if (d_) d_->Arm();
  }
  ~Waiting() {
    if (d_) d_->Disarm();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  const std::unique_ptr<Deadline>& d_;
};

namespace {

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

// XOpenDisplay waits, with no timeout, for the server to answer the
// connection setup. So a connection of our own asks first, with the setup
// request and no authorization, which a live server answers at once (a
// refusal counts as an answer). Xlib opens its connection only once that
// answer is in; a server that has not answered within the deadline is left
// for now, and a later call connects as soon as it has, without waiting
// again. (A server that stops in the moment between the two is not caught.)
bool X11Adapter::Answers(bool wait) {
  if (knock_fd_ < 0) return false;
  const auto until = Clock::now() + (wait ? kServerDeadline : Clock::duration::zero());
  for (;;) {
    pollfd p{knock_fd_, static_cast<short>(knock_sent_ ? POLLIN : POLLOUT), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int r =
        poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (knock_sent_ || (p.revents & (POLLERR | POLLHUP))) break;
    // Byte order, protocol 11.0, no authorization.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (send(knock_fd_, setup, sizeof setup, MSG_NOSIGNAL) != sizeof setup) break;
    knock_sent_ = true;
  }
  close(knock_fd_);
  knock_fd_ = -1;
  return true;
}

std::optional<int> EvdevKeyCode(std::string_view code) {
  const KeyPosition* k = FindKey(code);
  if (!k) return std::nullopt;
  return k->evdev;
}

std::string_view XkbKeyName(std::string_view code) {
  const KeyPosition* k = FindKey(code);
  return k ? k->xkb : std::string_view();
}

std::optional<int> PixelOf(double origin, double extent, double normalised) {
  double span = extent - 1;
  double offset = normalised * span;
  double v = origin + offset;
  // Also false for NaN.
  if (!(v > -32768.5 && v < 32767.5)) return std::nullopt;
  return static_cast<int>(std::lround(v));
}

int WheelAxis::Clicks(double pixels) {
  if (!(pixels > 0 || pixels < 0)) return 0;  // zero or NaN
  if ((pixels > 0) != (remainder_ > 0) && remainder_ != 0) remainder_ = 0;
  double total = remainder_ + pixels;
  double clicks = std::trunc(total * kWheelClicks / kWheelPixels);
  if (std::fabs(clicks) > kMaxWheelClicks) {
    remainder_ = 0;
    return total > 0 ? kMaxWheelClicks : -kMaxWheelClicks;
  }
  remainder_ = total - clicks * kWheelPixels / kWheelClicks;
  return static_cast<int>(clicks);
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(NextCodePoint(s, &i));
  return out;
}

unsigned long KeysymOf(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000UL + c;
}

std::chrono::milliseconds TextReuseGap(std::size_t distinct, std::size_t slots) {
  if (slots == 0) return kTextReuseGap;
  // Keycodes still lent from an earlier text may be lent again in the first
  // round too, so every round counts.
  std::size_t rounds = std::max<std::size_t>(1, (distinct + slots - 1) / slots);
  auto share = kTextReuseBudget / static_cast<std::chrono::milliseconds::rep>(rounds);
  return std::clamp(share - kKeymapSettle, kTextReuseGap, kTextMappingHold);
}

X11Adapter::X11Adapter(std::string display) : display_(std::move(display)) {
  Held().SetDesktop(HeldRecord::Desktop::kX11);
}

void X11Adapter::MarkDown(Mark kind, unsigned n) {
  std::erase(unconfirmed_, std::make_pair(kind, n));
  if (kind == Mark::kKey) Held().MarkKey(n, true);
  if (kind == Mark::kButton) Held().MarkButton(n, true);
}

void X11Adapter::MarkUp(Mark kind, unsigned n) {
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), std::make_pair(kind, n)) ==
      unconfirmed_.end()) {
    unconfirmed_.emplace_back(kind, n);
  }
}

void X11Adapter::ConfirmMarks() {
  for (const auto& [kind, n] : unconfirmed_) {
    if (kind == Mark::kKey) Held().MarkKey(n, false);
    if (kind == Mark::kButton) Held().MarkButton(n, false);
    if (kind == Mark::kLoan) Held().GiveBack(n);
  }
  unconfirmed_.clear();
}

X11Adapter::~X11Adapter() {
  if (knock_fd_ >= 0) close(knock_fd_);
  if (!dpy_) return;
  if (!lost_) {
    // Events typed a moment ago may not have been looked up yet.
    Instant latest{};
    for (const Slot& s : slots_) {
      if (s.keysym) latest = std::max(latest, s.last_use);
    }
    Instant now = Clock::now();
    if (latest + kTextMappingHold > now) {
      std::this_thread::sleep_for(latest + kTextMappingHold - now);
    }
  }
  Waiting w(deadline_);
  Disconnect();
}

std::size_t X11Adapter::BorrowedKeycodes() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.keysym != 0; }));
}

bool X11Adapter::Connect() {
  if (dpy_ && lost_) Disconnect();
  if (dpy_) return true;
  // With no display named, here or by the session, there is nothing to try;
  // XDisplayName only looks at what the session set and opens nothing.
  if (display_.empty() && *XDisplayName(nullptr) == '\0') return false;
  if (!deadline_) {
    // Once: the handlers are global.
    static const bool kQuiet = [] {
      XSetErrorHandler(CountError);
      XSetIOErrorHandler(QuietIOError);
      return true;
    }();
    (void)kQuiet;
    try {
      deadline_ = std::make_unique<Deadline>();
    } catch (const std::system_error&) {
      return false;  // no deadline, no connection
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
      if (knock_fd_ < 0) return false;  // nobody listens there
      if (!Answers(/*wait=*/true)) return false;
    }
  } else if (!Answers(/*wait=*/false)) {
    return false;  // still no answer since an earlier call waited
  }
  ::Display* dpy = OpenQuietly(name);
  if (!dpy) return false;
  XSetIOErrorExitHandler(dpy, MarkLost, &lost_);
  dpy_ = dpy;
  lost_ = false;
  unsynced_ = false;
  errors_seen_ = g_x_errors;
  deadline_->Watch(ConnectionNumber(dpy));
  // The setup below gets a deadline of its own, whatever the opening took.
  deadline_->Arm();
  xtest_ = HasExtension(dpy, "XTEST");
  // Asked once per connection: a reconnect may reach another server.
  int major = 0, minor = 0, error_base = 0;
  randr_event_ = -1;
  bool randr = HasExtension(dpy, "RANDR") && XRRQueryExtension(dpy, &randr_event_, &error_base) &&
               XRRQueryVersion(dpy, &major, &minor);
  if (!randr) randr_event_ = -1;
  monitors_ = randr && (major > 1 || (major == 1 && minor >= 5));
  // Changes of the monitors are announced, so the list is asked for only
  // after one: CRTCs and outputs changing and the screen resized come as
  // RandR events, monitors set or deleted by a client (and every resize)
  // only as a ConfigureNotify of the root window. Selected before the first
  // query, so that no change falls between the two.
  Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, StructureNotifyMask);
  if (randr && (major > 1 || minor >= 2)) {
    XRRSelectInput(dpy, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  monitors_stale_ = true;
  monitors_list_.clear();
  stale_ = true;
  Refresh();
  // What was down when the last connection was lost stays down on the
  // server: this is the first chance to let go of it.
  if (xtest_) {
    for (const auto& [name, kc] : down_keys_) {
      XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      MarkUp(Mark::kKey, kc);
    }
    for (unsigned int b : down_buttons_) {
      XTestFakeButtonEvent(dpy, b, False, CurrentTime);
      MarkUp(Mark::kButton, b);
    }
    down_keys_.clear();
    down_buttons_.clear();
  }
  XFlush(dpy);
  return Healthy();
}

void X11Adapter::Disconnect() {
  if (!dpy_) return;
  if (!lost_) {
    GiveBack(Clock::now(), /*all=*/true);
    XSync(dpy_, False);
    if (!lost_) ConfirmMarks();
  }
  // Also frees what a lost connection left behind; it sends nothing then.
  // Otherwise it waits for the server once more, under the deadline.
  XCloseDisplay(dpy_);
  deadline_->Watch(-1);
  dpy_ = nullptr;
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  slots_.clear();
  key_names_.clear();
  own_changes_.clear();
  xkb_event_ = -1;
  added_ = 0;
  monitors_list_.clear();
  monitors_stale_ = true;
  wheel_x_ = WheelAxis();
  wheel_y_ = WheelAxis();
}

bool X11Adapter::Healthy() const { return dpy_ && !lost_; }

bool X11Adapter::Sync() {
  if (!Healthy()) return false;
  XSync(dpy_, False);
  return Confirmed();
}

bool X11Adapter::Confirmed() {
  unsynced_ = false;
  if (!lost_) ConfirmMarks();
  bool clean = g_x_errors == errors_seen_;
  errors_seen_ = g_x_errors;
  return clean && !lost_;
}

void X11Adapter::NoteMapping(const XEvent& ev) {
  if (ev.type != MappingNotify) {
    // XKB's own notices: a new keymap always counts; a change of this one
    // is looked at as the core notice would be.
    const auto& any = reinterpret_cast<const XkbEvent&>(ev).any;
    if (any.xkb_type == XkbNewKeyboardNotify) {
      stale_ = true;
    } else if (any.xkb_type == XkbMapNotify) {
      const auto& m = reinterpret_cast<const XkbEvent&>(ev).map;
      constexpr unsigned int kKeyParts = XkbKeySymsMask | XkbKeyTypesMask | XkbKeyActionsMask |
                                         XkbKeyBehaviorsMask | XkbExplicitComponentsMask |
                                         XkbVirtualModMapMask;
      if ((m.changed & ~kKeyParts) != 0) {
        stale_ = true;
      } else if (m.changed & XkbKeySymsMask) {
        XMappingEvent core{};
        core.type = MappingNotify;
        core.request = MappingKeyboard;
        core.first_keycode = m.first_key_sym;
        core.count = m.num_key_syms;
        XEvent as_core{};
        as_core.xmapping = core;
        NoteMapping(as_core);
      }
    }
    return;
  }
  const XMappingEvent& m = ev.xmapping;
  // Every client gets MappingNotify unasked (Xlib turns the XKB notices
  // into it too). Changes of the spare keycodes alone are ours, or another
  // client lending them as we do: each round checks those itself.
  if (m.request == MappingPointer) return;
  if (m.request == MappingKeyboard) {
    // The announcement of a change of ours spans from the first to the last
    // keycode changed; it may come twice (as XKB's notice and the core one).
    if (std::find(own_changes_.begin(), own_changes_.end(),
                  std::make_pair(m.first_keycode, m.count)) != own_changes_.end()) {
      return;
    }
  }
  if (m.request != MappingKeyboard || !OnlySlots(m.first_keycode, m.count)) stale_ = true;
}

void X11Adapter::NoteChange(const _XkbMapChanges& changes) {
  // The last few changes are known; their announcements come soon after.
  if (own_changes_.size() >= 16) own_changes_.erase(own_changes_.begin());
  own_changes_.emplace_back(changes.first_key_sym, changes.num_key_syms);
}

bool X11Adapter::OnlySlots(int first, int count) const {
  if (count <= 0) return false;
  for (int kc = first; kc < first + count; ++kc) {
    if (std::none_of(slots_.begin(), slots_.end(),
                     [kc](const Slot& s) { return s.keycode == kc; })) {
      return false;
    }
  }
  return true;
}

void X11Adapter::Refresh() {
  if (!stale_ || !Healthy()) return;
  stale_ = false;
  LoadKeyboard();
  LoadLayout();
  FindSpareKeycodes();
}

void X11Adapter::LoadLayout() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  shift_key_ = 0;
  level3_key_ = 0;
  level3_mask_ = 0;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy_, &opcode, &event, &error, &major, &minor)) return;
  if (xkb_event_ < 0) {
    // Asked for once per connection: a new keymap (another layout or set of
    // keycodes) and changes of this one.
    constexpr unsigned int kWanted = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    if (XkbSelectEvents(dpy_, XkbUseCoreKbd, kWanted, kWanted)) xkb_event_ = event;
  }
  xkb_ = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (!xkb_ || !xkb_->map || !xkb_->map->modmap) return;
  // The keys that add Shift and the third level, found by what they type
  // and the modifier they set, as the layout defines them.
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    auto code = static_cast<::KeyCode>(kc);
    if (XkbKeyNumGroups(xkb_, code) == 0) continue;
    KeySym first = XkbKeySymEntry(xkb_, code, 0, 0);
    unsigned int mods = xkb_->map->modmap[kc];
    if ((first == XK_Shift_L || (first == XK_Shift_R && !shift_key_)) && (mods & ShiftMask)) {
      shift_key_ = static_cast<unsigned char>(kc);
    }
    if (first == XK_ISO_Level3_Shift && mods != 0 && !level3_key_) {
      level3_key_ = static_cast<unsigned char>(kc);
      level3_mask_ = mods;
    }
  }
}

void X11Adapter::SleepUntil(Instant t) {
  if (deadline_) deadline_->Disarm();
  std::this_thread::sleep_until(t);
  if (deadline_) deadline_->Arm();
}

void X11Adapter::TakeEvents() {
  if (!Healthy()) return;
  // A look at the socket spares Xlib's reads while nothing came, the usual
  // case (every call that sends leaves nothing buffered). Xlib reads nothing
  // while it holds queued events, so those go first. Reading finds the end
  // of a connection the server closed, and the IO error handler marks it
  // lost; no call here waits for the server.
  Window root = DefaultRootWindow(dpy_);
  for (bool read = false;;) {
    while (Healthy() && XQLength(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      const bool root_changed = ev.type == ConfigureNotify && ev.xconfigure.window == root;
      const bool randr_changed =
          randr_event_ >= 0 &&
          (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify);
      if (root_changed || randr_changed) monitors_stale_ = true;
      if (ev.type == MappingNotify || (xkb_event_ >= 0 && ev.type == xkb_event_)) NoteMapping(ev);
    }
    if (read || !Healthy()) return;
    read = true;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return;
    XEventsQueued(dpy_, QueuedAfterReading);
  }
}

bool X11Adapter::RefreshMonitors() {
  std::vector<Display> list;
  int screen = DefaultScreen(dpy_);
  Window root = RootWindow(dpy_, screen);
  if (monitors_) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      list.push_back(Display{std::to_string(m.name), static_cast<double>(m.x),
                             static_cast<double>(m.y), static_cast<double>(m.width),
                             static_cast<double>(m.height)});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  // A server with no monitors to list: the whole screen, at the size it has
  // now (Xlib's own figure is the one of the connection's start).
  if (list.empty()) {
    Window r = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy_, root, &r, &x, &y, &w, &h, &border, &depth)) return false;
    // A monitor's name atom is never 0 (None), so "0" names only this.
    list.push_back(Display{"0", 0, 0, static_cast<double>(w), static_cast<double>(h)});
  }
  // The reply came after the server had handled every earlier request of
  // ours (the events of the last inputs among them), so any error those
  // caused has been counted by now.
  if (!Confirmed()) return false;
  monitors_list_ = std::move(list);
  // An event that came in while the reply was awaited may announce what the
  // list already shows, or a change just after it; Xlib cannot tell which,
  // so it counts as a change and costs one more query.
  monitors_stale_ = false;
  return true;
}

void X11Adapter::LoadKeyboard() {
  evdev_ = true;
  key_names_.clear();
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // Without XKB there are no key names to go by; evdev is what current
  // servers use.
  if (!XkbQueryExtension(dpy_, &opcode, &event, &error, &major, &minor)) return;
  XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
  if (!xkb) return;
  if (XkbGetNames(dpy_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names &&
      xkb->names->keys) {
    auto name_of = [](const char(&n)[XkbKeyNameLength]) {
      return std::string(n, strnlen(n, XkbKeyNameLength));
    };
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      std::string n = name_of(xkb->names->keys[kc].name);
      if (!n.empty()) key_names_.emplace_back(n, static_cast<unsigned char>(kc));
    }
    // An alias names a key by another name (LMTA for LWIN in some sets).
    for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
      std::string alias = name_of(xkb->names->key_aliases[i].alias);
      std::string real = name_of(xkb->names->key_aliases[i].real);
      for (std::size_t j = 0, n = key_names_.size(); j < n; ++j) {
        if (key_names_[j].first == real) key_names_.emplace_back(alias, key_names_[j].second);
      }
    }
    // The evdev set is scan code + 8 throughout. The older sets share its
    // main block (AC01 is 38 in both) but not the arrows.
    constexpr int kEvdevA = KEY_A + 8;
    evdev_ = kEvdevA >= xkb->min_key_code && kEvdevA <= xkb->max_key_code &&
             name_of(xkb->names->keys[kEvdevA].name) == "AC01" &&
             std::any_of(key_names_.begin(), key_names_.end(),
                         [](const auto& k) { return k.first == "UP" && k.second == KEY_UP + 8; });
  }
  XkbFreeKeyboard(xkb, 0, True);
}

void X11Adapter::FindSpareKeycodes() {
  std::vector<Slot> lent;
  for (const Slot& s : slots_) {
    if (s.keysym) lent.push_back(s);
  }
  slots_.clear();
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy_, &lo, &hi);
  if (hi < lo) return;
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<::KeyCode>(lo), hi - lo + 1, &per);
  if (!map) return;
  XModifierKeymap* mods = XGetModifierMapping(dpy_);
  for (int kc = lo; kc <= hi; ++kc) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(kc - lo) * per;
    bool spare = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
    for (int i = 0; spare && mods && i < 8 * mods->max_keypermod; ++i) {
      if (mods->modifiermap[i] == kc) spare = false;
    }
    // A keycode this adapter lends keeps being a slot while it still shows
    // the character; one the new keymap took is no longer ours.
    auto mine = std::find_if(lent.begin(), lent.end(), [&](const Slot& s) {
      return s.keycode == kc && per > 0 && syms[0] == s.keysym;
    });
    if (mine != lent.end()) {
      slots_.push_back(*mine);
    } else if (spare) {
      slots_.push_back(Slot{static_cast<unsigned char>(kc), 0, {}});
    }
  }
  if (mods) XFreeModifiermap(mods);
  XFree(map);
}

std::optional<unsigned char> X11Adapter::KeycodeOf(std::string_view code) const {
  const KeyPosition* k = FindKey(code);
  if (!k) return std::nullopt;
  if (evdev_) return static_cast<unsigned char>(k->evdev + 8);
  for (const auto& [name, kc] : key_names_) {
    if (name == k->xkb) return kc;
  }
  return std::nullopt;
}

bool X11Adapter::Permission(bool) {
  Waiting w(deadline_);
  if (!Connect()) return false;
  GiveBack(Clock::now(), /*all=*/false);
  // No round trip: what has arrived is read, nothing is waited for.
  TakeEvents();
  just_read_ = true;
  return Healthy() && xtest_;
}

Status X11Adapter::Displays(std::vector<Display>* out) {
  out->clear();
  Waiting w(deadline_);
  if (!Connect()) return kErrInput;
  GiveBack(Clock::now(), /*all=*/false);
  // The list is asked for again only after the server announced a change;
  // an input after such a change sees it, with no round trip otherwise.
  // The controller asks for the permission at the start of every command:
  // right after that, what has arrived was read already, at the command's
  // start.
  if (!std::exchange(just_read_, false)) TakeEvents();
  if (monitors_stale_ && !RefreshMonitors()) return kErrInput;
  // Errors that earlier inputs caused and that have come in since fail
  // this call, as a lost connection does.
  bool clean = g_x_errors == errors_seen_;
  errors_seen_ = g_x_errors;
  if (!clean || !Healthy()) return kErrInput;
  *out = monitors_list_;
  return Status();
}

bool X11Adapter::MotionTo(int x, int y) {
  return XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime) != 0;
}

bool X11Adapter::Click(unsigned int button) {
  const bool held = Held().ButtonMarked(button);
  if (!held) MarkDown(Mark::kButton, button);
  const bool ok = XTestFakeButtonEvent(dpy_, button, True, CurrentTime) != 0 &&
                  XTestFakeButtonEvent(dpy_, button, False, CurrentTime) != 0;
  if (!held) MarkUp(Mark::kButton, button);
  return ok;
}

Status X11Adapter::Apply(const Event& e, const Display& d, Instant deadline) {
  just_read_ = false;
  const EventType kind = TypeOf(e);
  if (kind == EventType::kUnknown) return kErrInput;
  if (kind == EventType::kKey && !FindKey(e.Code)) return kErrInput;
  if (kind == EventType::kButton && !ButtonInRange(e.Button)) return kErrInput;
  if (kind == EventType::kWheel && !(WheelInRange(e.DX) && WheelInRange(e.DY))) {
    return kErrInput;
  }
  bool at_pointer = kind == EventType::kButton && e.X < 0 && e.Y < 0;
  std::optional<int> x = PixelOf(d.X, d.Width, e.X);
  std::optional<int> y = PixelOf(d.Y, d.Height, e.Y);
  bool pointed = kind == EventType::kMove || kind == EventType::kWheel ||
                 (kind == EventType::kButton && !at_pointer);
  if (pointed && (!x || !y)) return kErrInput;

  Waiting w(deadline_);
  if (!Connect() || !xtest_) return kErrInput;
  GiveBack(Clock::now(), /*all=*/false);

  bool posted = true;
  switch (kind) {
    case EventType::kMove:
      posted = MotionTo(*x, *y);
      break;
    case EventType::kButton:
      if (!at_pointer) posted = MotionTo(*x, *y);
      {
        const unsigned int button = static_cast<unsigned int>(e.Button) + 1;
        auto at = std::find(down_buttons_.begin(), down_buttons_.end(), button);
        if (e.Down && at == down_buttons_.end()) down_buttons_.push_back(button);
        if (!e.Down && at != down_buttons_.end()) down_buttons_.erase(at);
        if (e.Down) {
          MarkDown(Mark::kButton, button);
        } else {
          MarkUp(Mark::kButton, button);
        }
        posted =
            posted && XTestFakeButtonEvent(dpy_, button, e.Down ? True : False, CurrentTime) != 0;
        break;
      }
    case EventType::kWheel: {
      posted = MotionTo(*x, *y);
      int down = wheel_y_.Clicks(e.DY);
      int right = wheel_x_.Clicks(e.DX);
      for (int i = 0; posted && i < std::abs(down); ++i) {
        posted = Click(down > 0 ? kWheelDown : kWheelUp);
      }
      for (int i = 0; posted && i < std::abs(right); ++i) {
        posted = Click(right > 0 ? kWheelRight : kWheelLeft);
      }
      break;
    }
    case EventType::kKey: {
      // A keymap change announced before this command was read at its start.
      Refresh();
      auto at = std::find_if(down_keys_.begin(), down_keys_.end(),
                             [&](const auto& k) { return k.first == e.Code; });
      // A key goes up through the keycode it went down with, whatever the
      // keymap says now.
      std::optional<unsigned char> kc =
          !e.Down && at != down_keys_.end() ? at->second : KeycodeOf(e.Code);
      if (!kc) {
        // A key this keymap has no keycode for cannot be down: its release
        // is done.
        if (!e.Down) return Status();
        return kErrInput;
      }
      if (e.Down && at == down_keys_.end()) down_keys_.emplace_back(e.Code, *kc);
      if (!e.Down && at != down_keys_.end()) down_keys_.erase(at);
      if (e.Down) {
        MarkDown(Mark::kKey, *kc);
      } else {
        MarkUp(Mark::kKey, *kc);
      }
      posted = XTestFakeKeyEvent(dpy_, *kc, e.Down ? True : False, CurrentTime) != 0;
      break;
    }
    case EventType::kText:
      posted = Type(e.Text, deadline).Ok();
      break;
    case EventType::kUnknown:
      break;  // refused above
  }
  if (kind == EventType::kText) {
    // Text changed the keymap under its own events; waiting for the server
    // lets an error in any of that fail this command, not a later one.
    if (!Sync() || !posted) return kErrInput;
    return Status();
  }
  // Flushed, not waited for: the event is on its way to the server before
  // the response goes out, in order with everything else on this one
  // connection, so no release can overtake its press. An error it causes
  // comes back on its own and fails the next Displays call that reads it. A
  // lost connection fails the flush itself, and a server that takes in
  // nothing more fails it at the deadline.
  XFlush(dpy_);
  if (!posted || !Healthy()) return kErrInput;
  return Status();
}

std::vector<X11Adapter::Stroke> X11Adapter::Plan(const std::vector<char32_t>& chars) {
  std::vector<Stroke> strokes(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) strokes[i].keysym = KeysymOf(chars[i]);
  XkbStateRec state{};
  if (!xkb_ || !xkb_->map || !xkb_->map->modmap ||
      XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) {
    return strokes;
  }
  // What each key of the layout types in the current state, with nothing
  // added first, then with Shift, the third level, or both: a modifier that
  // somebody already holds is never added, nor taken away.
  const unsigned int held = state.mods;
  unsigned int adds[4] = {0, 0, 0, 0};
  int n = 1;
  if (shift_key_ && !(held & ShiftMask)) adds[n++] = ShiftMask;
  if (level3_key_ && !(held & level3_mask_)) {
    adds[n++] = level3_mask_;
    if (shift_key_ && !(held & ShiftMask)) adds[n++] = ShiftMask | level3_mask_;
  }
  std::vector<std::pair<unsigned long, std::size_t>> wanted;  // keysym, first stroke
  for (std::size_t i = 0; i < strokes.size(); ++i) wanted.emplace_back(strokes[i].keysym, i);
  std::sort(wanted.begin(), wanted.end());
  auto is_slot = [this](int kc) {
    return std::any_of(slots_.begin(), slots_.end(),
                       [kc](const Slot& s) { return s.keycode == kc; });
  };
  std::vector<std::pair<unsigned long, Stroke>> found;
  for (int a = 0; a < n; ++a) {
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      // Modifier keys change the state they type in; borrowed keycodes
      // change under the text.
      if (xkb_->map->modmap[kc] != 0 || is_slot(kc)) continue;
      unsigned int consumed = 0;
      KeySym sym = NoSymbol;
      unsigned int mods = XkbBuildCoreState(held | adds[a], state.group);
      if (!XkbTranslateKeyCode(xkb_, static_cast<::KeyCode>(kc), mods, &consumed, &sym)) continue;
      auto w = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(sym, std::size_t{0}));
      if (w == wanted.end() || w->first != sym) continue;
      if (std::any_of(found.begin(), found.end(),
                      [sym](const auto& f) { return f.first == sym; })) {
        continue;
      }
      found.emplace_back(sym, Stroke{sym, false, static_cast<unsigned char>(kc), adds[a]});
    }
  }
  for (Stroke& st : strokes) {
    for (const auto& [sym, how] : found) {
      if (sym == st.keysym) st = how;
    }
  }
  return strokes;
}

bool X11Adapter::Press(unsigned char keycode) {
  const bool held = Held().KeyMarked(keycode);
  if (!held) MarkDown(Mark::kKey, keycode);
  const bool ok = XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime) != 0 &&
                  XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime) != 0;
  if (!held) MarkUp(Mark::kKey, keycode);
  return ok;
}

bool X11Adapter::HoldAdded(unsigned int want) {
  struct {
    unsigned int mask;
    unsigned char key;
  } const adders[] = {{ShiftMask, shift_key_}, {level3_mask_, level3_key_}};
  bool ok = true;
  for (const auto& m : adders) {
    if (!m.key || !m.mask) continue;
    bool have = (added_ & m.mask) != 0, need = (want & m.mask) != 0;
    if (have == need) continue;
    if (need) MarkDown(Mark::kKey, m.key);
    ok = XTestFakeKeyEvent(dpy_, m.key, need ? True : False, CurrentTime) != 0 && ok;
    // Held on the server like a key of the parent's (under no key name), so
    // that a connection lost meanwhile lets go of it on the next one.
    auto at = std::find(down_keys_.begin(), down_keys_.end(), std::make_pair(std::string(), m.key));
    if (need) {
      added_ |= m.mask;
      if (at == down_keys_.end()) down_keys_.emplace_back(std::string(), m.key);
    } else {
      added_ &= ~m.mask;
      if (at != down_keys_.end()) down_keys_.erase(at);
      MarkUp(Mark::kKey, m.key);
    }
  }
  return ok;
}

namespace {

// What the keymap `xkb` holds on keycode kc: nothing at all, or the first
// keysym.
bool Empty(XkbDescPtr xkb, int kc) {
  auto code = static_cast<::KeyCode>(kc);
  if (kc < xkb->min_key_code || kc > xkb->max_key_code) return false;
  int n = XkbKeyNumSyms(xkb, code);
  const KeySym* syms = XkbKeySymsPtr(xkb, code);
  return std::all_of(syms, syms + n, [](KeySym x) { return x == NoSymbol; });
}
KeySym FirstSym(XkbDescPtr xkb, int kc) {
  auto code = static_cast<::KeyCode>(kc);
  if (kc < xkb->min_key_code || kc > xkb->max_key_code || XkbKeyNumSyms(xkb, code) == 0) {
    return NoSymbol;
  }
  return XkbKeySymsPtr(xkb, code)[0];
}

// Gives keycode kc the one keysym `sym` on one level, or nothing when sym
// is NoSymbol, in `xkb`, and widens `changes` to cover it.
bool SetKey(XkbDescPtr xkb, int kc, KeySym sym, XkbMapChangesRec* changes) {
  int one_level = XkbOneLevelIndex;
  int groups = sym == NoSymbol ? 0 : 1;
  if (XkbChangeTypesOfKey(xkb, kc, groups, XkbGroup1Mask, &one_level, nullptr) != Success) {
    return false;
  }
  if (groups) {
    KeySym* syms = XkbResizeKeySyms(xkb, kc, 1);
    if (!syms) return false;
    syms[0] = sym;
  }
  int first = changes->num_key_syms ? changes->first_key_sym : kc;
  int last = changes->num_key_syms ? first + changes->num_key_syms - 1 : kc;
  first = std::min(first, kc);
  last = std::max(last, kc);
  changes->changed |= XkbKeySymsMask;
  changes->first_key_sym = static_cast<::KeyCode>(first);
  changes->num_key_syms = static_cast<unsigned char>(last - first + 1);
  return true;
}

}  // namespace

bool X11Adapter::LendRound(const std::vector<Stroke>& strokes, std::size_t from,
                           std::chrono::milliseconds gap, Instant deadline, std::size_t* end) {
  for (;;) {
    // Checked and changed with no other client in between: another helper
    // on this display lends the same spare keycodes.
    XGrabServer(dpy_);
    XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb || !xkb->map) {
      if (xkb) XkbFreeKeyboard(xkb, 0, True);
      XUngrabServer(dpy_);
      return false;
    }
    std::vector<bool> usable(slots_.size());
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      Slot& s = slots_[k];
      bool ours = s.keysym && FirstSym(xkb, s.keycode) == s.keysym;
      // Mapped by someone else, or emptied since: not ours to type through.
      if (!ours && s.keysym) {
        s.keysym = 0;
        MarkUp(Mark::kLoan, s.keycode);
      }
      usable[k] = ours || Empty(xkb, s.keycode);
    }
    // As many of the borrowed characters from `from` on as fit.
    std::vector<std::pair<std::size_t, unsigned long>> change;  // slot, keysym
    std::vector<bool> taken(slots_.size());
    Instant ready{};
    std::size_t j = from;
    for (; j < strokes.size(); ++j) {
      if (!strokes[j].borrowed) continue;
      unsigned long sym = strokes[j].keysym;
      std::size_t pick = slots_.size();
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (usable[k] && slots_[k].keysym == sym) pick = k;
      }
      if (pick < slots_.size()) {
        taken[pick] = true;
        continue;
      }
      if (std::any_of(change.begin(), change.end(),
                      [sym](const auto& c) { return c.second == sym; })) {
        continue;
      }
      // A keycode that lends nothing, else the one unused the longest.
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (!usable[k] || taken[k]) continue;
        if (pick == slots_.size() ||
            (slots_[pick].keysym != 0 &&
             (slots_[k].keysym == 0 || slots_[k].last_use < slots_[pick].last_use))) {
          pick = k;
        }
      }
      if (pick == slots_.size()) break;
      taken[pick] = true;
      if (slots_[pick].keysym != 0) ready = std::max(ready, slots_[pick].last_use + gap);
      change.emplace_back(pick, sym);
    }
    *end = j;
    if (ready > Clock::now()) {
      // A character lent a moment ago must have reached the clients, and
      // had a while to be looked up, before its keycode changes: wait, and
      // look at the keymap again then.
      XkbFreeKeyboard(xkb, 0, True);
      XUngrabServer(dpy_);
      if (ready >= deadline) return false;
      if (unsynced_ && !Sync()) return false;
      SleepUntil(ready);
      continue;
    }
    // One change of the keymap for the whole round: clients fetch the keymap
    // once for it, not once per character.
    XkbMapChangesRec changes{};
    bool ok = true;
    for (const auto& [k, sym] : change) {
      // Recorded before the change goes out, for the watcher to undo.
      std::erase(unconfirmed_, std::make_pair(Mark::kLoan, unsigned{slots_[k].keycode}));
      Held().Lend(slots_[k].keycode, sym);
      ok = ok && SetKey(xkb, slots_[k].keycode, sym, &changes);
      slots_[k].keysym = sym;
    }
    if (ok && changes.changed) {
      ok = XkbChangeMap(dpy_, xkb, &changes) != 0;
      NoteChange(changes);
    }
    XkbFreeKeyboard(xkb, 0, True);
    XUngrabServer(dpy_);
    if (!ok || (change.empty() && j == from)) return false;
    if (change.empty()) return true;
    if (!Sync()) return false;
    if (Clock::now() + kKeymapSettle >= deadline) return false;
    SleepUntil(Clock::now() + kKeymapSettle);
    return true;
  }
}

Status X11Adapter::Type(std::string_view text, Instant deadline) {
  TakeEvents();
  Refresh();
  std::vector<Stroke> strokes = Plan(CodePoints(text));
  std::vector<unsigned long> distinct;
  for (const Stroke& st : strokes) {
    if (st.borrowed) distinct.push_back(st.keysym);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (!distinct.empty() && slots_.empty()) return kErrInput;
  std::chrono::milliseconds gap = TextReuseGap(distinct.size(), slots_.size());
  bool ok = true;
  std::size_t lent_until = 0;  // strokes before this have their keycodes
  for (std::size_t i = 0; ok && i < strokes.size(); ++i) {
    const Stroke& st = strokes[i];
    if (st.borrowed && i >= lent_until) {
      // What was typed reaches the server before the wait for a keycode.
      XFlush(dpy_);
      ok = HoldAdded(0) && LendRound(strokes, i, gap, deadline, &lent_until) && lent_until > i;
      if (!ok) break;
    }
    // Nothing goes out once the window has ended.
    if (Clock::now() >= deadline) {
      ok = false;
      break;
    }
    if (!st.borrowed) {
      ok = HoldAdded(st.add) && Press(st.keycode);
      continue;
    }
    auto s = std::find_if(slots_.begin(), slots_.end(),
                          [&st](const Slot& x) { return x.keysym == st.keysym; });
    if (s == slots_.end()) {
      ok = false;
      break;
    }
    ok = HoldAdded(0) && Press(s->keycode);
    s->last_use = Clock::now();
    unsynced_ = true;
  }
  // Exactly what was added is let go, whatever happened.
  if (Healthy() && !HoldAdded(0)) ok = false;
  unsynced_ = true;
  return ok ? Status() : kErrInput;
}

void X11Adapter::GiveBack(Instant now, bool all) {
  if (!Healthy()) return;
  auto due = [&](const Slot& s) {
    return s.keysym && (all || s.last_use + kTextMappingHold <= now);
  };
  if (std::none_of(slots_.begin(), slots_.end(), due)) return;
  // Checked and emptied with no other client in between, in one change.
  XGrabServer(dpy_);
  XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  XkbMapChangesRec changes{};
  bool ok = xkb && xkb->map;
  for (Slot& s : slots_) {
    if (!due(s)) continue;
    // Leave a keycode alone that someone else has mapped since.
    if (ok && FirstSym(xkb, s.keycode) == s.keysym) {
      ok = SetKey(xkb, s.keycode, NoSymbol, &changes);
    }
    s.keysym = 0;
    MarkUp(Mark::kLoan, s.keycode);
  }
  if (ok && changes.changed) {
    XkbChangeMap(dpy_, xkb, &changes);
    NoteChange(changes);
  }
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  XUngrabServer(dpy_);
  XFlush(dpy_);
}

}  // namespace desktopinput
