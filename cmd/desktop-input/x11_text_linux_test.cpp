// The built helper typing text into a private Xvfb, as the parent
// application runs it: each text's characters read back by a test window of
// our own as a client reads them, through the spare keycodes the helper
// lends and gives back, alone, beside another helper, and while the
// keyboard changes under it; the keymap as it was after the helper exits.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include "desktopinput/controller.h"
#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/x11_session_test_util.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/x11/keyboard_linux.h"
#include "desktopinput/x11/spare_keycodes_linux.h"

namespace desktopinput {
namespace {

using testing::CharOf;
using testing::Eventually;
using testing::Failed;
using testing::KeyEvent;
using testing::kOk;
using testing::LongestText;
using testing::OfType;
using testing::Seen;
using testing::TestWindow;
using testing::TextEvent;
using testing::WatcherOf;
using testing::X11Session;
using Helper = testing::X11Helper;

// Within how long after its last use a borrowed keycode is surely still
// lent (the helper holds it 300 ms).
constexpr auto kHoldForTests = std::chrono::milliseconds(250);

TEST_F(X11Session, TextArrivesAsItsCharactersAndTheKeymapIsRestored) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  // ASCII through the layout's own keys (the capital with Shift), Latin-1,
  // beyond Latin-1 and astral through borrowed keycodes, a repeat.
  const std::u32string want = U"Hé€😀中éa z";
  EXPECT_EQ(h.Input(TextEvent(want)), kOk);
  // Read at once, while the borrowed keycodes still carry the characters.
  std::vector<Seen> keys = window_->Events();
  std::u32string typed;
  std::vector<Seen> modifiers;
  for (const Seen& s : OfType(keys, {KeyPress, KeyRelease})) {
    if (IsModifierKey(s.keysym)) {
      modifiers.push_back(s);
      continue;
    }
    if (s.type != KeyPress) continue;
    typed.push_back(CharOf(s.keysym));
    // No modifier of the helper's own, but the Shift the layout's H needs.
    EXPECT_EQ(s.state, typed.back() == U'H' ? ShiftMask : 0u);
  }
  EXPECT_EQ(typed, want);
  EXPECT_EQ(OfType(keys, {KeyRelease}).size(), want.size() + modifiers.size() / 2);
  // That Shift is pressed once and let go again.
  ASSERT_EQ(modifiers.size(), 2u);
  EXPECT_EQ(modifiers[0].type, KeyPress);
  EXPECT_EQ(modifiers[1].type, KeyRelease);
  EXPECT_EQ(modifiers[0].keysym, static_cast<KeySym>(XK_Shift_L));
  EndSession(h);
}

TEST_F(X11Session, TextBeyondTheSpareKeycodesReachesAClientThatIsBehind) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  // 60 distinct characters: more than the server's spare keycodes, so
  // keycodes are lent again within the one text.
  std::u32string want;
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) want.push_back(c);
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(want.size(), std::chrono::milliseconds(1),
                                      std::chrono::seconds(20));
  });
  std::string answer = h.Input(TextEvent(want));
  client.join();
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(typed, want);
  EndSession(h);
}

// A client that looks each key's character up when it reads the key, in
// the keymap of that moment, as browsers do, and that answers pings in the
// order of its events. It stops reading for a while after the first key, far
// longer than any wait between rounds: the helper must not give a keycode a
// new character before the client has read the strokes through it.
TEST_F(X11Session, AClientThatAnswersPingsReadsEveryStrokeBeforeItsKeycodeChanges) {
  ::Display* dpy = XOpenDisplay(x_.DisplayName().c_str());
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes at{};
  at.override_redirect = True;
  at.event_mask = KeyPressMask | StructureNotifyMask;
  const Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 400, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &at);
  Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  XSetWMProtocols(dpy, win, &ping, 1);
  XMapRaised(dpy, win);
  XEvent ev;
  do {
    XMaskEvent(dpy, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);

  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // 60 distinct characters: four rounds through the spare keycodes.
  std::u32string want;
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) want.push_back(c);
  std::u32string typed;
  int pings = 0;
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (typed.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
      if (XPending(dpy) == 0) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == ping) {
        e.xclient.window = DefaultRootWindow(dpy);
        XSendEvent(dpy, DefaultRootWindow(dpy), False,
                   SubstructureNotifyMask | SubstructureRedirectMask, &e);
        XFlush(dpy);
        ++pings;
        continue;
      }
      if (e.type != KeyPress) continue;
      if (typed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(e.xkey.keycode), 1, &per);
      typed.push_back(syms && per > 0 ? CharOf(syms[0]) : 0);
      if (syms) XFree(syms);
    }
  });
  const std::string answer = h.Input(TextEvent(want));
  client.join();
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(typed, want);
  EXPECT_GT(pings, 0);
  XCloseDisplay(dpy);
  EndSession(h);
}

// The characters of the key presses among `seen`, modifier keys left out.
std::u32string Typed(const std::vector<Seen>& seen) {
  std::u32string typed;
  for (const Seen& s : OfType(seen, {KeyPress})) {
    if (!IsModifierKey(s.keysym)) typed.push_back(CharOf(s.keysym));
  }
  return typed;
}

// Two helpers on one display lend the same spare keycodes: each looks at
// the server before it lends or types through one, so neither takes the
// other's.
TEST_F(X11Session, TwoHelpersOnOneDisplayKeepToTheirOwnKeycodes) {
  Helper a(x_.DisplayName()), b(x_.DisplayName());
  ASSERT_TRUE(a.ArmOn(0));
  ASSERT_TRUE(b.ArmOn(0));
  window_->Events();
  std::u32string typed;
  for (auto [h, text] : {std::pair{&a, U"αβγ"}, {&b, U"ξ"}, {&a, U"δεζ"}, {&b, U"ξ"}}) {
    EXPECT_EQ(h->Input(TextEvent(text)), kOk);
    // Read before the next one types, while the keycodes still carry them.
    typed += Typed(window_->Events());
  }
  EXPECT_EQ(typed, U"αβγξδεζξ");
  b.Process().CloseStdin();
  EXPECT_EQ(b.Process().ExitCode(), 0);
  EndSession(a);
}

// A keymap loaded anew (another layout) while keycodes are lent takes them
// over; the helper notices and lends again instead of typing through them.
TEST_F(X11Session, AKeymapLoadedWhileKeycodesAreLentIsFollowed) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(Typed(window_->Events()), U"αβγ");
  // Within the hold of those keycodes.
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(x_.Run({"setxkbmap", "-layout", "jp"}), 0);
  ASSERT_LT(std::chrono::steady_clock::now() - before, kHoldForTests);
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(Typed(window_->Events()), U"αβγ");
  // Another client mapping a lent keycode to something of its own.
  const std::vector<KeySym> lent = window_->Keymap();
  int lo = 0, hi = 0;
  XDisplayKeycodes(window_->Connection(), &lo, &hi);
  const std::size_t per = lent.size() / static_cast<std::size_t>(hi - lo + 1);
  for (std::size_t i = 0; i < lent.size(); i += per) {
    if (lent[i] == 0x010003B2) {  // β
      KeySym q[2] = {XK_q, XK_Q};
      XChangeKeyboardMapping(window_->Connection(), lo + static_cast<int>(i / per), 2, q, 1);
    }
  }
  window_->Events();
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(Typed(window_->Events()), U"αβγ");
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
  // Nothing it lent is left in the keymap; the q stays.
  std::vector<KeySym> after = window_->Keymap();
  for (KeySym k : {0x010003B1UL, 0x010003B2UL, 0x010003B3UL}) {
    EXPECT_EQ(std::count(after.begin(), after.end(), k), 0) << std::hex << k;
  }
  EXPECT_GE(std::count(after.begin(), after.end(), static_cast<KeySym>(XK_q)), 2);
}

// A long text that would outlast the heartbeat window stops where the
// window ends and fails; what the parent held is released right after.
TEST_F(X11Session, ALongTextStopsWhenTheWindowEnds) {
  Helper h(x_.DisplayName());
  window_->Events();
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
  // Everything that reaches the window, with when it came.
  std::vector<std::pair<Seen, std::chrono::steady_clock::time_point>> seen;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const Seen& s : window_->Events())
        seen.emplace_back(s, std::chrono::steady_clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_until(armed + std::chrono::milliseconds(2500));
  std::string answer = h.Input(TextEvent(LongestText()));
  // Well past the point where it would have finished.
  std::this_thread::sleep_until(armed + std::chrono::seconds(6));
  stop = true;
  reader.join();
  EXPECT_EQ(answer, Failed("input_denied", true));
  const auto window_end = armed + std::chrono::seconds(3);
  std::size_t typed = 0, late = 0;
  std::optional<std::chrono::steady_clock::time_point> shift_up;
  for (const auto& [s, when] : seen) {
    if (s.type == KeyPress && !IsModifierKey(s.keysym)) {
      ++typed;
      // The arm was answered after it was sent: slack for the way here.
      if (when > window_end + std::chrono::milliseconds(100)) ++late;
    }
    if (s.type == KeyRelease && s.detail == 50) shift_up = when;
  }
  EXPECT_EQ(late, 0u) << "characters typed after the window ended";
  EXPECT_GT(typed, 0u);
  EXPECT_LT(typed, LongestText().size());
  ASSERT_TRUE(shift_up.has_value());
  EXPECT_LT(*shift_up, window_end + std::chrono::milliseconds(200));
  EndSession(h);
}

// The longest text, sent just after a heartbeat, arrives whole.
TEST_F(X11Session, TheLongestTextArrivesWhole) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  const std::u32string want = LongestText();
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(20));
  });
  EXPECT_EQ(h.Input(TextEvent(want)), kOk);
  client.join();
  EXPECT_EQ(typed, want);
  EndSession(h);
}

// The prose of testing/prose/, as code points.
std::u32string Prose(const std::string& name) {
  std::ifstream in(std::string(DESKTOPINPUT_PROSE_DIR) + "/" + name);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<char32_t> cps = CodePoints(s);
  return std::u32string(cps.begin(), cps.end());
}

std::u32string Times(char32_t first, int distinct, int times) {
  std::u32string out;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < distinct; ++i) out.push_back(first + static_cast<char32_t>(i));
  }
  return out;
}

// Texts through lent keycodes reach every kind of client with their
// characters: one that reads keymap changes from XKB's notices and one of
// the core protocol alone, with a key of the parent's held through the text
// and without. Each run lends every spare keycode anew, in one round.
struct ClientKind {
  bool xkb;
  bool held;
};
class X11TextClients : public X11Session, public ::testing::WithParamInterface<ClientKind> {};

TEST_P(X11TextClients, ReadEveryCharacterOfEveryRound) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // Ten runs: a client that misses one round in two is caught with
  // certainty but for one chance in a thousand.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A client new to the display each time, that has read no key yet and
    // is held up for a moment once it has: Xlib asks for the notices of
    // keymap changes only then, after it fetched the keymap. The held key
    // is the first it looks up, right before the text's change.
    TestWindow client(x_.DisplayName(), GetParam().xkb);
    ASSERT_TRUE(client.Ok());
    client.BusyAfterFirstLookup(std::chrono::milliseconds(5));
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    const std::u32string want = Times(static_cast<char32_t>(0x4E00 + 20 * run), 19, 1);
    std::u32string typed;
    std::thread reader([&] {
      typed = client.TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(10));
    });
    // The key goes down right before the text, as the parent sends them.
    if (GetParam().held) {
      EXPECT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
    }
    EXPECT_EQ(h.Input(TextEvent(want)), kOk);
    reader.join();
    EXPECT_EQ(typed, want);
    if (GetParam().held) {
      EXPECT_EQ(h.Input(KeyEvent("ShiftLeft", false)), kOk);
    }
  }
  EndSession(h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, X11TextClients,
                         ::testing::Values(ClientKind{true, false}, ClientKind{true, true},
                                           ClientKind{false, false}, ClientKind{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.xkb ? "Xkb" : "CoreOnly") +
                                  (info.param.held ? "WithAKeyHeld" : "");
                         });

// Texts whose characters come back after the round that first lent them,
// and prose in several scripts on a US layout, reach a client that reads
// them as they arrive, exactly.
TEST_F(X11Session, RepeatedCharactersAndProseArriveExactly) {
  const struct {
    const char* what;
    std::u32string text;
  } cases[] = {
      {"20 distinct twice", Times(0x4E00, 20, 2)},
      {"21 distinct twice", Times(0x4E00, 21, 2)},
      {"25 distinct twice", Times(0x4E00, 25, 2)},
      {"38 distinct twice", Times(0x4E00, 38, 2)},
      {"10 distinct five times", Times(0x3B1, 10, 5)},
      {"Chinese", Prose("zh.txt")},
      {"Japanese", Prose("ja.txt")},
      {"Russian", Prose("ru.txt")},
      {"Greek", Prose("el.txt")},
      {"accents and emoji", Prose("mix.txt")},
  };
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  for (const auto& c : cases) {
    ASSERT_GT(c.text.size(), 30u) << c.what;
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    window_->Events();
    std::u32string typed;
    std::thread client([&] {
      typed = window_->TypedAsItArrives(c.text.size(), std::chrono::microseconds(100),
                                        std::chrono::seconds(20));
    });
    EXPECT_EQ(h.Input(TextEvent(c.text)), kOk) << c.what;
    client.join();
    EXPECT_EQ(typed, c.text) << c.what;
  }
  EndSession(h);
}

// A helper killed while it types, its watcher killed first (the
// out-of-memory killer may take both), leaves keycodes lent; the next helper
// takes them back, so that the most distinct text still goes through all of
// them.
TEST_F(X11Session, KeycodesOfAKilledHelperAreTakenBack) {
  const std::u32string text = Prose("zh.txt");
  for (int i = 0; i < 3; ++i) {
    Helper dying(x_.DisplayName());
    ASSERT_TRUE(dying.ArmOn(0));
    const std::optional<pid_t> watcher = WatcherOf(dying.Process().Pid());
    ASSERT_TRUE(watcher.has_value()) << "no watcher";
    window_->Events();
    ASSERT_TRUE(
        dying.Process().Write("{\"id\":99,\"op\":\"input\",\"event\":" + TextEvent(text) + "}\n"));
    // Killed once some of it has arrived, keycodes lent.
    window_->EventsUntil(20, {KeyPress});
    kill(*watcher, SIGKILL);
    kill(dying.Process().Pid(), SIGKILL);
    dying.Process().Wait();
  }
  window_->Events();
  EXPECT_NE(window_->Keymap(), keymap_) << "the killed helpers left nothing lent";
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  const std::u32string want = LongestText();
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(20));
  });
  EXPECT_EQ(h.Input(TextEvent(want)), kOk);
  client.join();
  EXPECT_EQ(typed, want);
  // And the keymap is as it was before any of them.
  EndSession(h);
}

// While one helper types through every spare keycode, a second one's text
// waits for them, within its own window, and then goes through whole.
TEST_F(X11Session, ASecondHelperWaitsForKeycodesAnotherLends) {
  Helper a(x_.DisplayName()), b(x_.DisplayName());
  ASSERT_TRUE(a.ArmOn(0));
  ASSERT_TRUE(b.ArmOn(0));
  window_->Events();
  const std::u32string first = Times(0x4E00, 19, 2), second = U"αβγδ";
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(first.size() + second.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(20));
  });
  std::string answer_a, answer_b;
  std::thread other([&] { answer_a = a.Input(TextEvent(first)); });
  // b starts once a has lent them all.
  Eventually([&] {
    const std::vector<KeySym> now = window_->Keymap();
    return std::count(now.begin(), now.end(), static_cast<KeySym>(0x01004E12)) > 0;
  });
  answer_b = b.Input(TextEvent(second));
  other.join();
  client.join();
  EXPECT_EQ(answer_a, kOk);
  EXPECT_EQ(answer_b, kOk);
  EXPECT_EQ(typed, first + second);
  b.Process().CloseStdin();
  EXPECT_EQ(b.Process().ExitCode(), 0);
  EndSession(a);
}

// Keycodes go back after their hold with no command to come, armed or not.
TEST_F(X11Session, AnIdleHelperGivesItsKeycodesBack) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(h.Call("\"op\":\"stop\""), kOk);
  EXPECT_NE(window_->Keymap(), keymap_);
  EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
  EndSession(h);
}

// Another client's list of lent keycodes is a hint only: one that names
// the layout's own keys, or is no list at all, changes nothing of theirs.
// Each helper types through spare keycodes and the layout's A and Q, and
// the keymap is as it was once it ends.
TEST_F(X11Session, AForgedListOfLentKeycodesLeavesTheLayoutAlone) {
  ::Display* forger = window_->Connection();
  const Atom list = XInternAtom(forger, kLentProperty, False);
  const Window root = DefaultRootWindow(forger);
  // Every keycode that types something, with the keysym it shows, 3000 times
  // over: as a dead helper's list would name keycodes it lent.
  std::vector<long> every;
  {
    int lo = 0, hi = 0;
    XDisplayKeycodes(forger, &lo, &hi);
    const std::size_t per = keymap_.size() / static_cast<std::size_t>(hi - lo + 1);
    for (std::size_t i = 0; every.size() < 6000; i = (i + per) % keymap_.size()) {
      if (keymap_[i] == NoSymbol) continue;
      every.push_back(lo + static_cast<long>(i / per));
      every.push_back(static_cast<long>(keymap_[i]));
    }
  }
  const struct {
    const char* name;
    std::vector<long> items;
    Atom type;
  } cases[] = {
      // A and Q, with the keysyms they show.
      {"A and Q", {38, XK_a, 24, XK_q}, XA_CARDINAL},
      // An odd length: A, then half of Q.
      {"odd length", {38, XK_a, 24}, XA_CARDINAL},
      // The same numbers as another type.
      {"STRING", {38, XK_a, 24, XK_q}, XA_STRING},
      // 3000 pairs, more than a helper reads.
      {"3000 pairs", every, XA_CARDINAL},
  };
  const std::u32string want = U"\u2713a\u00e9q\u20ac aq";  // ✓aéq€ aq
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == XA_STRING) {
      const std::string text = "38 97 24 113";
      XChangeProperty(forger, root, list, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    } else {
      XChangeProperty(forger, root, list, c.type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.items.data()),
                      static_cast<int>(c.items.size()));
    }
    window_->Events();
    Helper h(x_.DisplayName());
    ASSERT_TRUE(h.ArmOn(0));
    EXPECT_EQ(h.Input(TextEvent(want)), kOk);
    EXPECT_EQ(Typed(window_->Events()), want);
    EndSession(h);
    XDeleteProperty(forger, root, list);
    window_->Events();
  }
}

// A client that takes the selections through which helpers lend keycodes
// is no helper: the keycodes a killed helper lent go back all the same, by
// its watcher when it outlives the helper, else by the next helper.
TEST_F(X11Session, SelectionsTakenByAClientThatIsNoHelperKeepNothingLent) {
  const struct {
    const char* name;
    bool watcher_too;  // killed with the helper
  } cases[] = {
      {"the watcher gives them back", false},
      {"the next helper takes them back", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::Display* forger = XOpenDisplay(x_.DisplayName().c_str());
    ASSERT_NE(forger, nullptr);
    const Window own = XCreateSimpleWindow(forger, DefaultRootWindow(forger), 0, 0, 1, 1, 0, 0, 0);
    Helper dying(x_.DisplayName());
    ASSERT_TRUE(dying.ArmOn(0));
    const std::optional<pid_t> watcher = WatcherOf(dying.Process().Pid());
    ASSERT_TRUE(watcher.has_value()) << "no watcher";
    EXPECT_EQ(dying.Input(TextEvent(Times(0x3B1, 12, 1))), kOk);
    ASSERT_NE(window_->Keymap(), keymap_);
    // Every lending selection, while the helper still holds them.
    for (int kc = 8; kc < 256; ++kc) {
      const std::string name = kLentSelectionPrefix + std::to_string(kc);
      XSetSelectionOwner(forger, XInternAtom(forger, name.c_str(), False), own, CurrentTime);
    }
    XSync(forger, False);
    if (c.watcher_too) kill(*watcher, SIGKILL);
    kill(dying.Process().Pid(), SIGKILL);
    dying.Process().Wait();
    if (c.watcher_too) {
      Helper next(x_.DisplayName());
      ASSERT_TRUE(next.ArmOn(0));
      EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
      EndSession(next);
    } else {
      EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
    }
    XCloseDisplay(forger);
  }
}

// The keyboard changed by someone else in the middle of a text: the rest is
// typed as the keyboard is then. The change comes while the helper waits
// between two rounds of lent keycodes, once the client has read the first.
enum class MidText { kGroup, kLayout, kShift };

class X11MidText : public X11Session, public ::testing::WithParamInterface<MidText> {};

TEST_P(X11MidText, TheRestFollowsTheKeyboard) {
  if (GetParam() == MidText::kGroup) {
    ASSERT_EQ(x_.Run({"setxkbmap", "-layout", "us,ru"}), 0);
    window_->Events();
  }
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // ASCII, 19 characters that take every spare keycode, then one more that
  // needs a new round, and ASCII that the change retypes (y and z swap on a
  // German layout; Latin letters are on no key of the Russian group).
  const std::u32string head = U"Quiet yak zone. ";
  const std::u32string lent = Times(0x3B1, 19, 1);
  // Few enough distinct letters that they fit the keycodes the next round
  // can lend, where the change leaves them on no key.
  const std::u32string tail = U"ω lazy fuzzy yoyo zigzag Zebra Yes 123.";
  const std::u32string want = head + lent + tail;
  const std::size_t at = head.size() + lent.size();  // the change comes after this many
  ::Display* dpy = window_->Connection();
  const auto shift_r = static_cast<unsigned int>(XKeysymToKeycode(dpy, XK_Shift_R));
  auto change = [&](bool undo) {
    switch (GetParam()) {
      case MidText::kGroup:
        XkbLockGroup(dpy, XkbUseCoreKbd, undo ? 0 : 1);
        XSync(dpy, False);
        break;
      case MidText::kLayout:
        x_.Run({"setxkbmap", "-layout", undo ? "us" : "de"});
        break;
      case MidText::kShift:
        XTestFakeKeyEvent(dpy, shift_r, undo ? False : True, CurrentTime);
        XSync(dpy, False);
        break;
    }
  };
  // Whether the change was in force when the tail's "z" (the third letter
  // after the change) went out. A client far behind makes the change only
  // once the helper typed past it: such a run shows nothing of the helper
  // (and Xlib, which takes in a new keymap as it reads the notice, may then
  // look up key events queued before it with the new one), so it is tried
  // again.
  auto changed = [&](const XKeyEvent& z) {
    switch (GetParam()) {
      case MidText::kGroup:
        return XkbGroupForCoreState(z.state) == 1;
      case MidText::kLayout:
        return z.keycode == KEY_Y + 8;  // where a German layout has its z
      case MidText::kShift:
        return (z.state & ShiftMask) != 0;
    }
    return false;
  };
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    bool in_force = false;
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    window_->Events();
    std::u32string typed;
    std::thread client([&] {
      typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                        std::chrono::seconds(20),
                                        [&](std::size_t n, const XKeyEvent& ev) {
                                          if (n == at) change(false);
                                          if (n == at + 5) in_force = changed(ev);
                                        });
    });
    EXPECT_EQ(h.Input(TextEvent(want)), kOk);
    client.join();
    if (in_force) {
      EXPECT_EQ(typed, want) << "attempt " << attempt;
    }
    shown = in_force;
    change(true);
  }
  EXPECT_TRUE(shown) << "the change never came while the helper waited, or it never followed";
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, X11MidText,
                         ::testing::Values(MidText::kGroup, MidText::kLayout, MidText::kShift),
                         [](const auto& info) {
                           switch (info.param) {
                             case MidText::kGroup:
                               return std::string("Group");
                             case MidText::kLayout:
                               return std::string("Layout");
                             case MidText::kShift:
                               return std::string("Shift");
                           }
                           return std::string();
                         });

// A German layout loaded just before a text of layout keys and then lent
// keycodes: the whole text arrives, time after time.
TEST_F(X11Session, ATextRightAfterALayoutLoadArrivesWhole) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  const std::u32string want = U"Grüße yz äöü αβγ";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(x_.Run({"setxkbmap", "-layout", "de"}), 0);
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    window_->Events();
    std::u32string typed;
    std::thread client([&] {
      typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                        std::chrono::seconds(10));
    });
    EXPECT_EQ(h.Input(TextEvent(want)), kOk) << "run " << i;
    client.join();
    EXPECT_EQ(typed, want) << "run " << i;
  }
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
}

// A long text that the X server stops under (SIGSTOP) a little way in: the
// helper refuses it once its wait on the server runs out, and once the
// server resumes no more of the text arrives than one round of strokes,
// what arrives is the start of the text, and nothing stays down or lent. A
// stop that came only once the server had the whole text (it is answered
// with success) is tried again. A text sent near the end of the heartbeat
// window is refused at its end, not a whole wait on the server later.
struct StoppedText {
  const char* name;
  std::u32string text;
  std::chrono::milliseconds into_window{0};  // sent this long after a heartbeat
};

class X11StoppedMidText : public X11Session, public ::testing::WithParamInterface<StoppedText> {};

// The windows that are children of the root window.
std::vector<Window> TopWindows(::Display* dpy) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) return out;
  out.assign(children, children + n);
  XFree(children);
  return out;
}

TEST_P(X11StoppedMidText, NoMoreThanARoundArrivesAfterTheRefusal) {
  // Past the start, where the first strokes of XTest's keyboard make the
  // server announce its keymap anew, and the helper looks at it again.
  constexpr std::size_t kStopAt = 50;
  const std::u32string& want = GetParam().text;
  ::Display* other = XOpenDisplay(x_.DisplayName().c_str());
  ASSERT_NE(other, nullptr);
  struct Closer {
    ::Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{other};
  const std::vector<Window> before = TopWindows(other);
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // The helper's own windows: the server destroys them once it is done with
  // the helper's connection, after the last of its requests.
  std::vector<Window> helpers;
  for (Window w : TopWindows(other)) {
    if (std::find(before.begin(), before.end(), w) == before.end()) helpers.push_back(w);
  }
  ASSERT_FALSE(helpers.empty());
  ::Display* dpy = window_->Connection();
  std::vector<unsigned int> modifiers;
  {
    XModifierKeymap* m = XGetModifierMapping(dpy);
    for (int i = 0; i < 8 * m->max_keypermod; ++i) {
      if (m->modifiermap[i]) modifiers.push_back(m->modifiermap[i]);
    }
    XFreeModifiermap(m);
  }
  // Resumes the server on every way out of the test.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{x_.Pid()};
  bool refused = false;
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    window_->Events();
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    // The window ends no later than this.
    const auto window_end = std::chrono::steady_clock::now() + kHeartbeatWindow;
    // The characters that reach the window, each with the server's time of
    // its event; the server is stopped as the kStopAt-th arrives.
    std::vector<std::pair<char32_t, Time>> arrived;
    std::atomic<bool> drain{false};
    std::chrono::steady_clock::time_point stopped_at{};
    std::thread reader([&] {
      for (;;) {
        if (XPending(dpy) == 0) {
          if (drain) {
            // Everything the server sent before answering this.
            XSync(dpy, False);
            if (XPending(dpy) == 0) return;
            continue;
          }
          pollfd p{ConnectionNumber(dpy), POLLIN, 0};
          poll(&p, 1, 10);
          continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type != KeyPress || std::count(modifiers.begin(), modifiers.end(), ev.xkey.keycode))
          continue;
        if (arrived.size() + 1 == kStopAt) {
          kill(x_.Pid(), SIGSTOP);
          stopped_at = std::chrono::steady_clock::now();
        }
        // Looked up after the stop: for a lent keycode this may wait for
        // the server, and the keycode keeps its character until the helper
        // connects again.
        KeySym k = NoSymbol;
        char buf[16];
        XLookupString(&ev.xkey, buf, sizeof buf, &k, nullptr);
        arrived.emplace_back(CharOf(k), ev.xkey.time);
      }
    });
    std::this_thread::sleep_until(window_end - kHeartbeatWindow + GetParam().into_window);
    const std::string answer = h.Input(TextEvent(want));
    const auto answered = std::chrono::steady_clock::now();
    // Well past the refusal, for the server's times to tell what came after.
    std::this_thread::sleep_for(kServerDeadline);
    const auto resumed_at = std::chrono::steady_clock::now();
    kill(x_.Pid(), SIGCONT);
    refused = answer != kOk;
    const bool done_with_helper =
        refused && Eventually(
                       [&] {
                         const std::vector<Window> now = TopWindows(other);
                         return std::none_of(helpers.begin(), helpers.end(), [&](Window w) {
                           return std::find(now.begin(), now.end(), w) != now.end();
                         });
                       },
                       std::chrono::seconds(5));
    drain = true;
    reader.join();
    ASSERT_FALSE(arrived.empty()) << "nothing of the text arrived";
    std::u32string typed;
    for (const auto& [c, t] : arrived) typed.push_back(c);
    EXPECT_EQ(typed, want.substr(0, typed.size()));
    if (!refused) {
      EXPECT_EQ(typed, want);
      continue;
    }
    EXPECT_EQ(answer, Failed("input_denied", true));
    EXPECT_TRUE(done_with_helper) << "the server kept the helper's lost connection";
    if (GetParam().into_window > std::chrono::milliseconds(0)) {
      // Slack for the way here, well short of another wait on the server.
      EXPECT_LT(answered, window_end + kServerDeadline / 2) << "refused after the window";
    }
    // Stopped within moments of the kStopAt-th character, and resumed at
    // least the helper's wait on it later: what the server handled after
    // it resumed is well apart in its times.
    const auto stop =
        std::chrono::duration_cast<std::chrono::milliseconds>(resumed_at - stopped_at);
    ASSERT_GE(stop, kServerDeadline);
    ASSERT_GE(arrived.size(), kStopAt);
    const Time first = arrived[kStopAt - 1].second;
    const auto after =
        static_cast<std::size_t>(std::count_if(arrived.begin(), arrived.end(), [&](const auto& a) {
          // The server's times are milliseconds that wrap at 2^32.
          return static_cast<std::int32_t>(static_cast<std::uint32_t>(a.second - first)) >
                 stop.count() / 2;
        }));
    EXPECT_LE(after, kX11TextRoundCharacters)
        << typed.size() << " of " << want.size() << " arrived";
  }
  ASSERT_TRUE(refused) << "the server never stopped before it had the whole text";
  // Connected again: what was down goes up, the lent keycodes are empty.
  EXPECT_TRUE(Eventually(
      [&] { return h.Call("\"op\":\"probe\"").find("\"ok\":true") != std::string::npos; },
      std::chrono::seconds(5)));
  EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
  char keys[32];
  XQueryKeymap(other, keys);
  EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; }));
  EndSession(h);
}

// `words` over and over, `n` characters of it.
std::u32string Repeated(const std::u32string& words, std::size_t n) {
  std::u32string text;
  while (text.size() < n) text += words;
  text.resize(n);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, X11StoppedMidText,
    ::testing::Values(
        // 1,000 characters on the layout's keys.
        StoppedText{"LayoutKeys", Repeated(U"the quick brown fox jumps over a lazy dog ", 1000)},
        // The same, sent with 100 ms left of the heartbeat window: refused
        // as it ends, where a wait on the server would end 400 ms later.
        StoppedText{"LayoutKeysAtTheWindowsEnd",
                    Repeated(U"the quick brown fox jumps over a lazy dog ", 1000),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatWindow) -
                        std::chrono::milliseconds(100)},
        // The same with the Shift the helper adds, often down as it stops.
        StoppedText{"LayoutKeysWithShift",
                    Repeated(U"The Quick Brown Fox Jumps Over A Lazy Dog ", 1000)},
        // 450 characters through lent keycodes: 15 on no key, lent at
        // once, 30 times over.
        StoppedText{"LentKeycodes", Times(0x3B1, 15, 30)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace desktopinput
