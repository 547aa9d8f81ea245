// The X11 adapter's pure parts (key positions, keysyms), then the adapter
// itself in this process against a private Xvfb: a lost server,
// reconnecting, and giving borrowed keycodes back; and with no display
// named, that it tries nothing at all.
#include "desktopinput/x11/x11_adapter_linux.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "desktopinput/testing/events.h"
#include "desktopinput/testing/key_names_test_util.h"
#include "desktopinput/testing/xvfb_test_util.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
// Xlib's macro would hide desktopinput::Status.
#undef Status

namespace desktopinput {
namespace {

using testing::Eventually;
using testing::WaitChild;
using testing::Xvfb;

TEST(X11Keys, EveryKeyNameHasItsOwnPosition) {
  std::vector<std::string> names = AcceptedKeyNames();
  ASSERT_EQ(names.size(), 82u);
  std::set<int> codes;
  std::set<std::string_view> xkb;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(KeyCode(n));
    std::optional<int> c = EvdevKeyCode(n);
    ASSERT_TRUE(c.has_value());
    codes.insert(*c);
    EXPECT_FALSE(XkbKeyName(n).empty());
    xkb.insert(XkbKeyName(n));
  }
  EXPECT_EQ(codes.size(), 82u);
  EXPECT_EQ(xkb.size(), 82u);
}

TEST(X11Keys, KnownScanCodes) {
  struct {
    const char* code;
    int evdev;
    const char* xkb;
  } cases[] = {
      {"KeyA", 30, "AC01"},        // home row start
      {"KeyQ", 16, "AD01"},        // by position: AZERTY's A key
      {"KeyZ", 44, "AB01"},        //
      {"Digit1", 2, "AE01"},       //
      {"Digit0", 11, "AE10"},      // after 9, not before 1
      {"Backquote", 41, "TLDE"},   //
      {"Backslash", 43, "BKSL"},   //
      {"Enter", 28, "RTRN"},       //
      {"Backspace", 14, "BKSP"},   // deletes backwards
      {"Delete", 111, "DELE"},     // deletes forwards
      {"Insert", 110, "INS"},      //
      {"F11", 87, "FK11"},         // not F10 + 1
      {"ArrowUp", 103, "UP"},      //
      {"AltRight", 100, "RALT"},   //
      {"MetaLeft", 125, "LWIN"},   //
      {"MetaRight", 126, "RWIN"},  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EvdevKeyCode(c.code), c.evdev);
    EXPECT_EQ(XkbKeyName(c.code), c.xkb);
  }
}

TEST(X11Keys, OtherTextIsNoKey) {
  for (const char* s : {"", "keya", "KeyA ", "Numpad0", "ShiftLeftX", "F13", "Key"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(EvdevKeyCode(s).has_value());
    EXPECT_TRUE(XkbKeyName(s).empty());
  }
}

TEST(X11Text, CodePointsAndKeysyms) {
  EXPECT_EQ(CodePoints("aé€😀"), (std::vector<char32_t>{U'a', U'é', U'€', U'😀'}));
  // A stray continuation byte, a truncated sequence, an overlong NUL and a
  // surrogate each count as U+FFFD per byte that starts nothing valid.
  EXPECT_EQ(CodePoints("\x80"
                       "a"),
            (std::vector<char32_t>{0xFFFD, U'a'}));
  EXPECT_EQ(CodePoints("\xE2\x82"), (std::vector<char32_t>{0xFFFD, 0xFFFD}));
  EXPECT_EQ(CodePoints("\xC0\x80"), (std::vector<char32_t>{0xFFFD, 0xFFFD}));
  EXPECT_EQ(CodePoints("\xED\xA0\x80").size(), 3u);
  struct {
    char32_t c;
    unsigned long keysym;
  } cases[] = {
      {U' ', 0x20},           // Latin-1 printable: its own keysym
      {U'~', 0x7E},           //
      {U'\u00A0', 0xA0},      //
      {U'ÿ', 0xFF},           //
      {U'\x1B', 0x0100001B},  // a control character is not a Latin-1 keysym
      {U'\x7F', 0x0100007F},  //
      {U'Ā', 0x01000100},     // past Latin-1
      {U'€', 0x010020AC},     //
      {U'😀', 0x0101F600},     // astral
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeysymOf(c.c), c.keysym) << std::hex << static_cast<unsigned long>(c.c);
  }
}

TEST(X11Text, ReuseGapIsTheHoldForShortTextsAndSharesTheBudgetForLongOnes) {
  using std::chrono::milliseconds;
  struct {
    std::size_t distinct, slots;
    milliseconds gap;
  } cases[] = {
      {0, 19, kTextMappingHold},                // nothing to type
      {1, 19, kTextMappingHold},                // one round: the whole hold
      {60, 19, kTextMappingHold},               // four rounds of 375 ms, cut to the hold
      {100, 19, milliseconds(220)},             // six rounds of 250 ms, less the settling
      {341, 19, milliseconds(53)},              // 18 rounds
      {kMaxTextCharacters, 19, kTextReuseGap},  // 31 rounds would get 18 ms: the floor
      {341, 1, kTextReuseGap},                  //
      {5, 0, kTextReuseGap},                    // no keycodes: nothing is lent anyway
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextReuseGap(c.distinct, c.slots), c.gap) << c.distinct << " over " << c.slots;
  }
  // The longest text through a stock server's 19 spare keycodes waits well
  // inside the heartbeat window.
  constexpr std::size_t kRounds = (kMaxTextCharacters + 18) / 19;
  EXPECT_LT((TextReuseGap(kMaxTextCharacters, 19) + kKeymapSettle) * kRounds,
            std::chrono::seconds(2));
}

// The bound is what a text may hold: 1024 bytes of 574 distinct characters
// pass validation, and one more character is one byte too many.
TEST(X11Text, TheLongestTextHoldsTheMostDistinctCharacters) {
  std::string text;
  for (char c = 1; c < 0x7F; ++c) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  text.push_back('\x7F');
  for (char32_t c = 0x80; text.size() < 1024; ++c) {
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  Event e = Text(text);
  ASSERT_EQ(text.size(), 1024u);
  EXPECT_TRUE(Valid(e));
  std::vector<char32_t> chars = CodePoints(text);
  EXPECT_EQ(std::set<char32_t>(chars.begin(), chars.end()).size(), kMaxTextCharacters);
  e.Text += "a";
  EXPECT_FALSE(Valid(e));
}

// The helper writes nothing to standard error, Xlib included; this catches
// what this process writes there while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  std::string Restore() {
    std::string s;
    if (saved_ < 0) return s;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    std::rewind(file_);
    for (int ch; (ch = std::fgetc(file_)) != EOF;) s.push_back(static_cast<char>(ch));
    std::fclose(file_);
    return s;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// The whole core keymap, to see that the adapter leaves it as it found it.
std::vector<KeySym> Keymap(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {};
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(lo), hi - lo + 1, &per);
  std::vector<KeySym> out(map, map + static_cast<std::ptrdiff_t>(hi - lo + 1) * per);
  XFree(map);
  XCloseDisplay(dpy);
  return out;
}

TEST(X11Keys, EvdevTableMatchesTheServersKeyNames) {
  Xvfb x;
  ASSERT_TRUE(x.Started());
  ::Display* dpy = XOpenDisplay(x.DisplayName().c_str());
  ASSERT_NE(dpy, nullptr);
  XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  ASSERT_NE(xkb, nullptr);
  ASSERT_EQ(XkbGetNames(dpy, XkbKeyNamesMask, xkb), Success);
  for (const std::string& n : AcceptedKeyNames()) {
    SCOPED_TRACE(n);
    int kc = *EvdevKeyCode(n) + 8;
    EXPECT_EQ(std::string(xkb->names->keys[kc].name, strnlen(xkb->names->keys[kc].name, 4)),
              XkbKeyName(n));
  }
  XkbFreeKeyboard(xkb, 0, True);
  XCloseDisplay(dpy);
}

TEST(X11Adapter, WithoutServerRefusesEverythingQuietly) {
  StderrCapture err;
  X11Adapter a(":999");  // no server there
  EXPECT_FALSE(a.Permission(false));
  EXPECT_FALSE(a.Permission(true));
  std::vector<Display> out = {Display{"stale", 0, 0, 1, 1}};
  EXPECT_EQ(a.Displays(&out), kErrInput);
  EXPECT_TRUE(out.empty());
  Display d{"0", 0, 0, 1280, 800};
  EXPECT_EQ(a.Apply(Move(0.5, 0.5), d, kNoDeadline), kErrInput);
  EXPECT_EQ(err.Restore(), "");
}

// With no display named by the adapter or the session there is nothing to
// connect to, and the adapter does not try: a child process where opening,
// duplicating or connecting any descriptor ends it with SIGSYS refuses every
// call and lives.
TEST(X11Adapter, WithNoDisplayNamedTriesNothing) {
#if defined(__x86_64__)
  constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no seccomp architecture known for this machine";
#endif
  const int forbidden[] = {
#ifdef __NR_open
      __NR_open,
#endif
#ifdef __NR_dup2
      __NR_dup2,
#endif
      __NR_openat, __NR_dup, __NR_dup3, __NR_fcntl, __NR_socket, __NR_connect,
  };
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (int nr : forbidden) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};

  const char* had = std::getenv("DISPLAY");
  std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  unsetenv("DISPLAY");
  StderrCapture err;
  const pid_t pid = fork();
  if (pid == 0) {
    X11Adapter a;
    std::vector<Display> out = {Display{"stale", 0, 0, 1, 1}};
    out.reserve(4);
    const Event move = Move(0.5, 0.5);
    const Display d{"0", 0, 0, 1280, 800};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
      _exit(2);
    }
    bool refused = true;
    for (int i = 0; i < 3; ++i) {
      refused = refused && !a.Permission(false) && !a.Permission(true) &&
                a.Displays(&out) == kErrInput && out.empty() &&
                a.Apply(move, d, kNoDeadline) == kErrInput;
    }
    _exit(refused ? 0 : 1);
  }
  if (saved) setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_GT(pid, 0);
  std::optional<int> status = WaitChild(pid, std::chrono::seconds(20));
  if (!status) kill(pid, SIGKILL);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(WIFSIGNALED(*status)) << "signal " << WTERMSIG(*status) << " (SIGSYS: it tried)";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(err.Restore(), "");
}

TEST(X11Adapter, SurvivesTheServerGoingAwayAndReconnects) {
  StderrCapture err;
  // A number of its own, far above those that servers of tests running
  // beside this one pick, so that no other server takes it while ours is
  // down and the adapter reconnects to that.
  const int number = 3000 + static_cast<int>(getpid() % 20000);
  std::optional<Xvfb> x(std::in_place, number);
  ASSERT_TRUE(x->Started());
  std::string name = x->DisplayName();
  ASSERT_EQ(name, ":" + std::to_string(number));
  X11Adapter a(name);
  ASSERT_TRUE(a.Permission(false));
  std::vector<Display> out;
  ASSERT_EQ(a.Displays(&out), Status());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].X, 0);
  EXPECT_EQ(out[0].Width, 1280);
  EXPECT_EQ(out[0].Height, 800);
  Event text = Text("é");
  ASSERT_EQ(a.Apply(text, out[0], kNoDeadline), Status());

  x->Stop();
  // Every kind of call notices, none ends the process or prints.
  EXPECT_FALSE(a.Permission(false));
  EXPECT_EQ(a.Displays(&out), kErrInput);
  EXPECT_EQ(a.Apply(text, Display{"0", 0, 0, 1280, 800}, kNoDeadline), kErrInput);
  EXPECT_FALSE(a.Permission(false));

  x.emplace(number);
  ASSERT_TRUE(x->Started());
  ASSERT_EQ(x->DisplayName(), name);
  EXPECT_TRUE(a.Permission(false));
  EXPECT_EQ(a.Displays(&out), Status());
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(err.Restore(), "");
}

TEST(X11Adapter, GivesBorrowedKeycodesBackAfterTheirHold) {
  Xvfb x;
  ASSERT_TRUE(x.Started());
  std::vector<KeySym> before = Keymap(x.DisplayName());
  ASSERT_FALSE(before.empty());
  Display d{"0", 0, 0, 1280, 800};
  {
    X11Adapter a(x.DisplayName());
    ASSERT_TRUE(a.Permission(false));
    ASSERT_EQ(a.Apply(Text("äé€😀ä"), d, kNoDeadline), Status());
    EXPECT_EQ(a.BorrowedKeycodes(), 4u);  // "ä" twice takes one keycode
    EXPECT_NE(Keymap(x.DisplayName()), before);
    // Still lent right after; given back by a later call once the hold
    // has passed.
    EXPECT_TRUE(a.Permission(false));
    EXPECT_EQ(a.BorrowedKeycodes(), 4u);
    auto deadline = Clock::now() + kTextMappingHold + std::chrono::seconds(2);
    while (a.BorrowedKeycodes() != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      a.Permission(false);
    }
    EXPECT_EQ(a.BorrowedKeycodes(), 0u);
    // Given back with a flush, not a round trip: the server may take a moment.
    Eventually([&] { return Keymap(x.DisplayName()) == before; });
    EXPECT_EQ(Keymap(x.DisplayName()), before);

    // The destructor gives back what was typed just before it.
    ASSERT_EQ(a.Apply(Text("ß"), d, kNoDeadline), Status());
    EXPECT_EQ(a.BorrowedKeycodes(), 1u);
  }
  EXPECT_EQ(Keymap(x.DisplayName()), before);
}

TEST(X11Adapter, RefusesUnknownOrLateEventsBeforePostingAnything) {
  Xvfb x;
  ASSERT_TRUE(x.Started());
  X11Adapter a(x.DisplayName());
  Display d{"0", 0, 0, 1280, 800};
  Event unknown = Move(0.5, 0.5);
  unknown.Type = "Move";
  const Event key = Key("Numpad1", true);
  const Event button = Button(3, false);
  const Event wheel = Wheel(0, 1e6);
  struct {
    const char* what = nullptr;
    Event e;
    bool late = false;  // begun at its deadline
  } cases[] = {
      {"type differing in case", unknown},
      {"empty type", Event()},
      {"unknown key", key},
      {"button 3", button},
      {"NaN point", Move(std::nan(""), 0.5)},
      {"wheel too far", wheel},
      {"a move too late", Move(0.1, 0.1), true},
      {"a press too late", Button(0, true, 0.1, 0.1), true},
      {"a wheel too late", Wheel(0, 500, 0.1, 0.1), true},
      {"a key too late", Key("ShiftLeft", true), true},
      {"a text too late", Text("a"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a.Apply(c.e, d, c.late ? Clock::now() : kNoDeadline), kErrInput);
  }
  // The pointer never moved from where the server put it.
  ::Display* dpy = XOpenDisplay(x.DisplayName().c_str());
  ASSERT_NE(dpy, nullptr);
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 640);
  EXPECT_EQ(ry, 400);
  EXPECT_EQ(mask, 0u);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace desktopinput
