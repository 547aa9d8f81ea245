// The Windows adapter's pure parts (key positions, point mapping onto the
// virtual screen, wheel units, monitor ids), then the records it hands to
// SendInput for each kind of event, seen through a recording sender so that
// nothing is injected. Runs on Windows and under Wine.
#include "desktopinput/win/win_adapter_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "desktopinput/held.h"
#include "desktopinput/testing/events.h"
#include "desktopinput/testing/key_names_test_util.h"

namespace desktopinput {
namespace {

TEST(WinKeys, EveryKeyNameHasItsOwnPosition) {
  std::vector<std::string> names = AcceptedKeyNames();
  ASSERT_EQ(names.size(), 82u);
  std::set<std::pair<int, bool>> positions;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    std::optional<WinKey> k = WinKeyOf(n);
    ASSERT_TRUE(k.has_value());
    EXPECT_GT(k->scan, 0);
    EXPECT_LT(k->scan, 0x80);  // a make code; 0x80 and up are breaks
    EXPECT_NE(k->us_vk, 0);
    EXPECT_TRUE(positions.emplace(k->scan, k->extended).second) << "shared position";
  }
  for (const char* other : {"", "keya", "KeyA ", "Numpad1", "Fn", "F13", "IntlBackslash"}) {
    EXPECT_FALSE(WinKeyOf(other).has_value()) << other;
  }
}

TEST(WinKeys, ScanCodesOfKnownPositions) {
  struct Case {
    const char* code;
    int scan;
    bool extended;
  };
  const Case cases[] = {
      {"KeyA", 0x1E, false},        {"KeyQ", 0x10, false},    {"KeyZ", 0x2C, false},
      {"Digit1", 0x02, false},      {"Digit0", 0x0B, false},  {"Escape", 0x01, false},
      {"F11", 0x57, false},         {"F12", 0x58, false},     {"Backquote", 0x29, false},
      {"ShiftRight", 0x36, false},  // the one right-hand modifier without E0
      {"ControlRight", 0x1D, true}, {"AltRight", 0x38, true}, {"MetaLeft", 0x5B, true},
      {"MetaRight", 0x5C, true},    {"ArrowUp", 0x48, true},  {"Delete", 0x53, true},
      {"Insert", 0x52, true},       {"Enter", 0x1C, false},  // not the keypad's (E0 1C)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::optional<WinKey> k = WinKeyOf(c.code);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->scan, c.scan);
    EXPECT_EQ(k->extended, c.extended);
  }
}

TEST(WinPoints, PixelOfRoundsEachStepOnce) {
  EXPECT_EQ(PixelOf<long>(100, 801, 0), 100);
  EXPECT_EQ(PixelOf<long>(100, 801, 1), 900);
  EXPECT_EQ(PixelOf<long>(100, 801, 0.5), 500);
  EXPECT_EQ(PixelOf<long>(-800, 800, 1), -1);
  EXPECT_EQ(PixelOf<long>(0, 1280, 0.5), 640);  // 639.5 rounds away from zero
  EXPECT_FALSE(PixelOf<long>(0, 1280, std::nan("")).has_value());
  EXPECT_FALSE(PixelOf<long>(0, 1e300, 1).has_value());
}

// Where the system puts an absolute coordinate: Wine (and, as far as is
// known, Windows) truncates c × extent / 65536; a rounding scheme over
// 0..65535 is checked too, so that either way each pixel is hit.
long Truncated(long c, ScreenSpan s) {
  return s.origin + static_cast<long>(std::int64_t{c} * s.extent / 65536);
}
long Rounded(long c, ScreenSpan s) {
  return s.origin + std::lround(static_cast<double>(c) * (s.extent - 1) / 65535.0);
}

TEST(WinPoints, EveryPixelOfARowIsHitExactly) {
  const ScreenSpan spans[] = {
      {0, 1280},      // one monitor
      {0, 1},         // the narrowest
      {-1920, 3200},  // a monitor left of the primary
      {0, 32768},     // the widest with a coordinate per pixel
      {-7, 333},      // nothing round
  };
  for (const ScreenSpan& s : spans) {
    SCOPED_TRACE(s.extent);
    for (long p = s.origin; p < s.origin + s.extent; ++p) {
      std::optional<long> c = AbsoluteOf(p, s);
      ASSERT_TRUE(c.has_value()) << p;
      ASSERT_GE(*c, 0);
      ASSERT_LE(*c, 65535);
      ASSERT_EQ(Truncated(*c, s), p);
      if (s.extent <= 16384) {
        ASSERT_EQ(Rounded(*c, s), p) << p;
      }
    }
  }
}

TEST(WinPoints, EdgesOfAMonitorAtANegativeOrigin) {
  // A 1600x900 monitor left of and above a 1920x1080 primary: the virtual
  // screen starts at (-1600, -900).
  const ScreenSpan span_x{-1600, 3520}, span_y{-900, 1980};
  const Display d{"2", -1600, -900, 1600, 900};
  struct Case {
    double nx, ny;
    long px, py;
  };
  const Case cases[] = {{0, 0, -1600, -900}, {1, 0, -1, -900}, {0, 1, -1600, -1}, {1, 1, -1, -1}};
  for (const Case& c : cases) {
    std::optional<long> x = PixelOf<long>(d.X, d.Width, c.nx),
                        y = PixelOf<long>(d.Y, d.Height, c.ny);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, c.px);
    EXPECT_EQ(*y, c.py);
    std::optional<long> ax = AbsoluteOf(*x, span_x), ay = AbsoluteOf(*y, span_y);
    ASSERT_TRUE(ax && ay);
    EXPECT_EQ(Truncated(*ax, span_x), c.px);
    EXPECT_EQ(Truncated(*ay, span_y), c.py);
  }
  // One pixel past either edge of the virtual screen is refused.
  EXPECT_FALSE(AbsoluteOf(-1601, span_x).has_value());
  EXPECT_FALSE(AbsoluteOf(1920, span_x).has_value());
  EXPECT_FALSE(AbsoluteOf(0, ScreenSpan{0, 0}).has_value());
  EXPECT_FALSE(AbsoluteOf(0, ScreenSpan{0, 40000}).has_value());
}

TEST(WinWheel, CarriesWhatIsBelowOneUnit) {
  WheelAxis w(kWheelDeltaRate);
  // 100 pixels are one notch of 120 units.
  EXPECT_EQ(w.Steps(100), 120);
  EXPECT_EQ(w.Remainder(), 0);
  // 0.5 px is 0.6 units: nothing until a whole unit has gathered.
  EXPECT_EQ(w.Steps(0.5), 0);
  EXPECT_EQ(w.Steps(0.5), 1);
  EXPECT_NEAR(w.Remainder(), 0.2, 1e-9);
  // A change of direction drops the remainder.
  EXPECT_EQ(w.Steps(-0.5), 0);
  EXPECT_NEAR(w.Remainder(), -0.6, 1e-9);
  EXPECT_EQ(w.Steps(-1000), -1200);
  EXPECT_EQ(w.Steps(std::nan("")), 0);
  EXPECT_EQ(w.Steps(0), 0);
  EXPECT_EQ(w.Steps(std::numeric_limits<double>::infinity()), 1000000);
}

TEST(WinWheel, SplitsMakeTheUnitsOfTheWhole) {
  // 2.5 px are 3 units, in one event or in five of 0.5 px: what is left
  // after whole units is counted exactly, so a remainder worth one makes it.
  WheelAxis w(kWheelDeltaRate);
  int units = 0;
  for (int i = 0; i < 5; ++i) units += w.Steps(0.5);
  EXPECT_EQ(units, 3);
  EXPECT_EQ(w.Remainder(), 0);
}

TEST(WinMonitors, IdIsTheNumberEndingTheDeviceName) {
  EXPECT_EQ(MonitorId(L"\\\\.\\DISPLAY1"), "1");
  EXPECT_EQ(MonitorId(L"\\\\.\\DISPLAY12"), "12");
  EXPECT_EQ(MonitorId(L"\\\\.\\DISPLAY007"), "7");
  EXPECT_EQ(MonitorId(L"\\\\.\\DISPLAY0"), "0");
  EXPECT_EQ(MonitorId(L"\\\\.\\DISPLAY"), "");
  EXPECT_EQ(MonitorId(L""), "");
}

// What the adapter handed to SendInput, call by call; each call takes
// `accept` records at most.
struct Recorder {
  std::vector<std::vector<INPUT>> calls;
  UINT accept = std::numeric_limits<UINT>::max();
  WinAdapter::Sender AsSender() {
    return [this](std::vector<INPUT>& in) {
      calls.push_back(in);
      return std::min<UINT>(accept, static_cast<UINT>(in.size()));
    };
  }
};

// The virtual screen of whatever runs the test (Wine gives one).
Display Primary() {
  return Display{"1", static_cast<double>(GetSystemMetrics(SM_XVIRTUALSCREEN)),
                 static_cast<double>(GetSystemMetrics(SM_YVIRTUALSCREEN)),
                 static_cast<double>(GetSystemMetrics(SM_CXVIRTUALSCREEN)),
                 static_cast<double>(GetSystemMetrics(SM_CYVIRTUALSCREEN))};
}

constexpr DWORD kAbsolute = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;

TEST(WinApply, PointerEventsGoToTheMappedPointInOneCall) {
  Recorder r;
  WinAdapter a(r.AsSender());
  const Display d = Primary();
  ASSERT_GT(d.Width, 1);
  const ScreenSpan sx{static_cast<long>(d.X), static_cast<long>(d.Width)};
  const ScreenSpan sy{static_cast<long>(d.Y), static_cast<long>(d.Height)};

  ASSERT_TRUE(a.Apply(Pointer("move", 1, 0), d, kNoDeadline).Ok());
  ASSERT_EQ(r.calls.size(), 1u);
  ASSERT_EQ(r.calls[0].size(), 1u);
  const MOUSEINPUT& m = r.calls[0][0].mi;
  EXPECT_EQ(r.calls[0][0].type, INPUT_MOUSE);
  EXPECT_EQ(m.dwFlags, kAbsolute);
  EXPECT_EQ(Truncated(m.dx, sx), sx.origin + sx.extent - 1);
  EXPECT_EQ(Truncated(m.dy, sy), sy.origin);

  // A press at a point moves there in the same record.
  ASSERT_TRUE(a.Apply(Button(2, true), d, kNoDeadline).Ok());
  ASSERT_EQ(r.calls.back().size(), 1u);
  EXPECT_EQ(r.calls.back()[0].mi.dwFlags, kAbsolute | MOUSEEVENTF_RIGHTDOWN);

  // The controller's release (-1, -1) goes where the pointer is.
  ASSERT_TRUE(a.Apply(Button(1, false, -1, -1), Display{}, kNoDeadline).Ok());
  ASSERT_EQ(r.calls.back().size(), 1u);
  EXPECT_EQ(r.calls.back()[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MIDDLEUP));

  Event left = Button(0, true, 0, 0);
  ASSERT_TRUE(a.Apply(left, d, kNoDeadline).Ok());
  EXPECT_EQ(r.calls.back()[0].mi.dwFlags, kAbsolute | MOUSEEVENTF_LEFTDOWN);
  left.Down = false;
  ASSERT_TRUE(a.Apply(left, d, kNoDeadline).Ok());
  EXPECT_EQ(r.calls.back()[0].mi.dwFlags, kAbsolute | MOUSEEVENTF_LEFTUP);
}

TEST(WinApply, WheelMovesThenTurnsBothWheels) {
  Recorder r;
  WinAdapter a(r.AsSender());
  // Down (negative on Windows) and left.
  Event w = Wheel(-30, 50, 0.25, 0.75);
  ASSERT_TRUE(a.Apply(w, Primary(), kNoDeadline).Ok());
  ASSERT_EQ(r.calls.size(), 1u);
  const std::vector<INPUT>& in = r.calls[0];
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].mi.dwFlags, kAbsolute);
  EXPECT_EQ(in[1].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));
  EXPECT_EQ(static_cast<LONG>(in[1].mi.mouseData), -60);
  EXPECT_EQ(in[2].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_HWHEEL));
  EXPECT_EQ(static_cast<LONG>(in[2].mi.mouseData), -36);
  // Below one unit: only the move goes out, and the travel is kept.
  w.DY = 0.5;
  w.DX = 0;
  ASSERT_TRUE(a.Apply(w, Primary(), kNoDeadline).Ok());
  EXPECT_EQ(r.calls.back().size(), 1u);
  w.DY = 0.5;
  ASSERT_TRUE(a.Apply(w, Primary(), kNoDeadline).Ok());
  ASSERT_EQ(r.calls.back().size(), 2u);
  EXPECT_EQ(static_cast<LONG>(r.calls.back()[1].mi.mouseData), -1);
}

TEST(WinApply, KeysCarryScanCodeExtendedFlagAndAVirtualKey) {
  Recorder r;
  WinAdapter a(r.AsSender());
  for (const std::string& name : AcceptedKeyNames()) {
    SCOPED_TRACE(name);
    const WinKey k = *WinKeyOf(name);
    for (bool down : {true, false}) {
      ASSERT_TRUE(a.Apply(Key(name, down), Display{}, kNoDeadline).Ok());
      ASSERT_EQ(r.calls.back().size(), 1u);
      const INPUT& in = r.calls.back()[0];
      EXPECT_EQ(in.type, INPUT_KEYBOARD);
      EXPECT_EQ(in.ki.wScan, k.scan);
      DWORD flags = KEYEVENTF_SCANCODE;
      if (k.extended) flags |= KEYEVENTF_EXTENDEDKEY;
      if (!down) flags |= KEYEVENTF_KEYUP;
      EXPECT_EQ(in.ki.dwFlags, flags);
      EXPECT_NE(in.ki.wVk, 0);
    }
  }
  const std::size_t before = r.calls.size();
  EXPECT_EQ(a.Apply(Key("Numpad1", false), Display{}, kNoDeadline), kErrInput);
  EXPECT_EQ(r.calls.size(), before);
}

TEST(WinApply, VirtualKeysFollowTheLayoutOfTheScanCode) {
  // Wine reads the virtual key: on the US layout of the test machine the
  // scan code must give the key's own one, left and right kept apart.
  Recorder r;
  WinAdapter a(r.AsSender());
  const std::pair<const char*, WORD> cases[] = {
      {"KeyA", 'A'},
      {"Digit5", '5'},
      {"ShiftLeft", VK_LSHIFT},
      {"ShiftRight", VK_RSHIFT},
      {"ControlRight", VK_RCONTROL},
      {"AltLeft", VK_LMENU},
      {"ArrowLeft", VK_LEFT},
      {"Delete", VK_DELETE},
      {"F12", VK_F12},
      {"Slash", VK_OEM_2},
  };
  for (const auto& [name, vk] : cases) {
    ASSERT_TRUE(a.Apply(Key(name, true), Display{}, kNoDeadline).Ok());
    EXPECT_EQ(r.calls.back()[0].ki.wVk, vk) << name;
  }
}

TEST(WinApply, TextGoesOutWholeInOneCallAsUtf16Units) {
  Recorder r;
  WinAdapter a(r.AsSender());
  // a, é, U+1F600, an invalid byte
  ASSERT_TRUE(a.Apply(Text("a\xC3\xA9\xF0\x9F\x98\x80\xFF"), Display{}, kNoDeadline).Ok());
  ASSERT_EQ(r.calls.size(), 1u);
  const std::uint16_t units[] = {0x61, 0xE9, 0xD83D, 0xDE00, 0xFFFD};
  const std::vector<INPUT>& in = r.calls[0];
  ASSERT_EQ(in.size(), 2 * std::size(units));
  for (std::size_t i = 0; i < std::size(units); ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      const INPUT& k = in[2 * i + j];
      EXPECT_EQ(k.type, INPUT_KEYBOARD);
      EXPECT_EQ(k.ki.wVk, 0);
      EXPECT_EQ(k.ki.wScan, units[i]);
      EXPECT_EQ(k.ki.dwFlags, KEYEVENTF_UNICODE | (j == 1 ? KEYEVENTF_KEYUP : 0u));
    }
  }
}

TEST(WinApply, AShortInsertIsAFailure) {
  Recorder r;
  r.accept = 1;
  WinAdapter a(r.AsSender());
  EXPECT_EQ(a.Apply(Text("ab"), Display{}, kNoDeadline), kErrInput);
  r.accept = 0;
  EXPECT_EQ(a.Apply(Pointer("move", 0.5, 0.5), Primary(), kNoDeadline), kErrInput);
  r.accept = 1;
  EXPECT_TRUE(a.Apply(Pointer("move", 0.5, 0.5), Primary(), kNoDeadline).Ok());
}

// An event whose SendInput call would start at or after the deadline is
// not sent; releases carry no deadline.
TEST(WinApply, SendsNothingAtOrAfterTheDeadline) {
  Recorder r;
  WinAdapter a(r.AsSender());
  const Event events[] = {Pointer("move", 0.5, 0.5), Button(0, true), Wheel(0, 100),
                          Key("KeyA", true), Text("ab")};
  for (const Event& e : events) {
    EXPECT_EQ(a.Apply(e, Primary(), Clock::now()), kErrInput) << e.Type;
  }
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(a.Apply(Key("KeyA", false), Display{}, kNoDeadline).Ok());
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(WinApply, RefusesWithoutSendingWhatCannotBePosted) {
  Recorder r;
  WinAdapter a(r.AsSender());
  Event move = Pointer("Move", 0.5, 0.5);  // type differs in case
  EXPECT_EQ(a.Apply(move, Primary(), kNoDeadline), kErrInput);
  Event empty;
  EXPECT_EQ(a.Apply(empty, Primary(), kNoDeadline), kErrInput);
  EXPECT_EQ(a.Apply(Button(3, false), Primary(), kNoDeadline), kErrInput);
  // A display that lies off the virtual screen.
  Display off = Primary();
  off.X += off.Width + 10;
  EXPECT_EQ(a.Apply(Pointer("move", 0.5, 0.5), off, kNoDeadline), kErrInput);
  EXPECT_EQ(a.Apply(Text(""), Primary(), kNoDeadline), kErrInput);
  EXPECT_TRUE(r.calls.empty());
}

// What the watcher reads (the process's own record here): a key or button
// is marked before its press goes out, and cleared only by a release that
// went out; a refused release leaves it marked.
TEST(WinApply, MarksWhatIsHeldBeforeThePressAndClearsItOnlyAfterTheRelease) {
  struct Case {
    Event down, up;
    bool (*marked)();
  };
  const Case cases[] = {
      {Key("KeyA", true), Key("KeyA", false), [] { return Held().KeyMarked(0x1E); }},
      {Key("ControlRight", true), Key("ControlRight", false),
       [] { return Held().KeyMarked(0x11D); }},
      {Button(0, true), Button(0, false, -1, -1), [] { return Held().ButtonMarked(0); }},
      {Button(2, true), Button(2, false), [] { return Held().ButtonMarked(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.down.Type + c.down.Code);
    Held().Clear();
    UINT accept = 1;
    std::vector<bool> marked_at_send;
    WinAdapter a([&](std::vector<INPUT>& in) {
      marked_at_send.push_back(c.marked());
      return std::min<UINT>(accept, static_cast<UINT>(in.size()));
    });
    ASSERT_TRUE(a.Apply(c.down, Primary(), kNoDeadline).Ok());
    EXPECT_TRUE(c.marked());
    accept = 0;  // the release refused: still held as far as anyone knows
    EXPECT_EQ(a.Apply(c.up, Primary(), kNoDeadline), kErrInput);
    EXPECT_TRUE(c.marked());
    accept = 1;
    ASSERT_TRUE(a.Apply(c.up, Primary(), kNoDeadline).Ok());
    EXPECT_FALSE(c.marked());
    EXPECT_EQ(marked_at_send, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(Held().Empty());
  }
  // Text, moves and wheels hold nothing.
  WinAdapter a([](std::vector<INPUT>& in) { return static_cast<UINT>(in.size()); });
  ASSERT_TRUE(a.Apply(Text("ab"), Primary(), kNoDeadline).Ok());
  ASSERT_TRUE(a.Apply(Pointer("move", 0.5, 0.5), Primary(), kNoDeadline).Ok());
  ASSERT_TRUE(a.Apply(Wheel(0, 100), Primary(), kNoDeadline).Ok());
  EXPECT_TRUE(Held().Empty());
}

// The record's number of every key gives back the same key.
TEST(WinKeys, HeldNumbersNameTheirKeys) {
  std::set<unsigned> numbers;
  for (const std::string& name : AcceptedKeyNames()) {
    SCOPED_TRACE(name);
    const WinKey k = *WinKeyOf(name);
    const unsigned n = HeldKeyNumber(k);
    EXPECT_LT(n, HeldRecord::kKeys);
    EXPECT_TRUE(numbers.insert(n).second);
    std::optional<WinKey> back = WinKeyOfHeld(n);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->scan, k.scan);
    EXPECT_EQ(back->extended, k.extended);
    EXPECT_EQ(back->us_vk, k.us_vk);
  }
  for (unsigned other : {0u, 0x100u, 0x11Eu, 0x7Fu, 1023u}) {
    EXPECT_FALSE(WinKeyOfHeld(other).has_value()) << other;
  }
}

TEST(WinDesktop, DisplaysAreListedTheSameEachTimeAndInputCanReachTheDesktop) {
  WinAdapter a;
  std::vector<Display> first, second;
  ASSERT_TRUE(a.Displays(&first).Ok());
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(a.Displays(&second).Ok());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_TRUE(SameDisplay(first[i], second[i]));
    EXPECT_GT(first[i].Width, 0);
    EXPECT_FALSE(first[i].ID.empty());
  }
  EXPECT_TRUE(a.Permission(false));
  EXPECT_TRUE(a.Permission(true));
}

}  // namespace
}  // namespace desktopinput
