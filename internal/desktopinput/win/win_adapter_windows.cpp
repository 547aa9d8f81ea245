#include "desktopinput/win/win_adapter_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include "desktopinput/held.h"
#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

struct KeyPosition {
  std::string_view code;  // the browser's name
  WinKey key;
};

constexpr std::uint16_t kE0 = 1;  // marks an extended key in the table below

constexpr KeyPosition Key(std::string_view code, std::uint16_t scan, std::uint8_t vk,
                          std::uint16_t prefix = 0) {
  return {code, WinKey{scan, prefix == kE0, vk}};
}

// Every key name the protocol accepts, by physical position: set-1 scan
// codes, the E0-prefixed ones marked, with the US virtual key beside.
constexpr KeyPosition kKeys[] = {
    Key("KeyA", 0x1E, 'A'),
    Key("KeyB", 0x30, 'B'),
    Key("KeyC", 0x2E, 'C'),
    Key("KeyD", 0x20, 'D'),
    Key("KeyE", 0x12, 'E'),
    Key("KeyF", 0x21, 'F'),
    Key("KeyG", 0x22, 'G'),
    Key("KeyH", 0x23, 'H'),
    Key("KeyI", 0x17, 'I'),
    Key("KeyJ", 0x24, 'J'),
    Key("KeyK", 0x25, 'K'),
    Key("KeyL", 0x26, 'L'),
    Key("KeyM", 0x32, 'M'),
    Key("KeyN", 0x31, 'N'),
    Key("KeyO", 0x18, 'O'),
    Key("KeyP", 0x19, 'P'),
    Key("KeyQ", 0x10, 'Q'),
    Key("KeyR", 0x13, 'R'),
    Key("KeyS", 0x1F, 'S'),
    Key("KeyT", 0x14, 'T'),
    Key("KeyU", 0x16, 'U'),
    Key("KeyV", 0x2F, 'V'),
    Key("KeyW", 0x11, 'W'),
    Key("KeyX", 0x2D, 'X'),
    Key("KeyY", 0x15, 'Y'),
    Key("KeyZ", 0x2C, 'Z'),
    Key("Digit1", 0x02, '1'),
    Key("Digit2", 0x03, '2'),
    Key("Digit3", 0x04, '3'),
    Key("Digit4", 0x05, '4'),
    Key("Digit5", 0x06, '5'),
    Key("Digit6", 0x07, '6'),
    Key("Digit7", 0x08, '7'),
    Key("Digit8", 0x09, '8'),
    Key("Digit9", 0x0A, '9'),
    Key("Digit0", 0x0B, '0'),
    Key("F1", 0x3B, VK_F1),
    Key("F2", 0x3C, VK_F2),
    Key("F3", 0x3D, VK_F3),
    Key("F4", 0x3E, VK_F4),
    Key("F5", 0x3F, VK_F5),
    Key("F6", 0x40, VK_F6),
    Key("F7", 0x41, VK_F7),
    Key("F8", 0x42, VK_F8),
    Key("F9", 0x43, VK_F9),
    Key("F10", 0x44, VK_F10),
    Key("F11", 0x57, VK_F11),
    Key("F12", 0x58, VK_F12),
    Key("Enter", 0x1C, VK_RETURN),
    Key("Escape", 0x01, VK_ESCAPE),
    Key("Backspace", 0x0E, VK_BACK),
    Key("Tab", 0x0F, VK_TAB),
    Key("Space", 0x39, VK_SPACE),
    Key("Delete", 0x53, VK_DELETE, kE0),
    Key("Insert", 0x52, VK_INSERT, kE0),
    Key("Home", 0x47, VK_HOME, kE0),
    Key("End", 0x4F, VK_END, kE0),
    Key("PageUp", 0x49, VK_PRIOR, kE0),
    Key("PageDown", 0x51, VK_NEXT, kE0),
    Key("ArrowUp", 0x48, VK_UP, kE0),
    Key("ArrowDown", 0x50, VK_DOWN, kE0),
    Key("ArrowLeft", 0x4B, VK_LEFT, kE0),
    Key("ArrowRight", 0x4D, VK_RIGHT, kE0),
    Key("ShiftLeft", 0x2A, VK_LSHIFT),
    Key("ShiftRight", 0x36, VK_RSHIFT),
    Key("ControlLeft", 0x1D, VK_LCONTROL),
    Key("ControlRight", 0x1D, VK_RCONTROL, kE0),
    Key("AltLeft", 0x38, VK_LMENU),
    Key("AltRight", 0x38, VK_RMENU, kE0),
    Key("MetaLeft", 0x5B, VK_LWIN, kE0),
    Key("MetaRight", 0x5C, VK_RWIN, kE0),
    Key("Minus", 0x0C, VK_OEM_MINUS),
    Key("Equal", 0x0D, VK_OEM_PLUS),
    Key("BracketLeft", 0x1A, VK_OEM_4),
    Key("BracketRight", 0x1B, VK_OEM_6),
    Key("Backslash", 0x2B, VK_OEM_5),
    Key("Semicolon", 0x27, VK_OEM_1),
    Key("Quote", 0x28, VK_OEM_7),
    Key("Backquote", 0x29, VK_OEM_3),
    Key("Comma", 0x33, VK_OEM_COMMA),
    Key("Period", 0x34, VK_OEM_PERIOD),
    Key("Slash", 0x35, VK_OEM_2),
};
static_assert(std::size(kKeys) == 82);

// Not in every SDK's headers.
constexpr UINT kMapScanToVkEx = 3;  // MAPVK_VSC_TO_VK_EX

// The layout that the window receiving keys interprets them with.
HKL CurrentLayout() {
  DWORD thread = 0;
  if (HWND fg = GetForegroundWindow()) thread = GetWindowThreadProcessId(fg, nullptr);
  return GetKeyboardLayout(thread);
}

// The virtual key of a position under the current layout; the US one when
// the layout maps the scan code to none.
WORD VirtualKeyOf(const WinKey& k) {
  UINT scan = k.scan | (k.extended ? 0xE000u : 0u);
  UINT vk = MapVirtualKeyExW(scan, kMapScanToVkEx, CurrentLayout());
  if (vk == 0 || vk > 0xFE) vk = k.us_vk;
  return static_cast<WORD>(vk);
}

INPUT MouseInput(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT KeyInput(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

struct MonitorList {
  std::vector<Display>* out = nullptr;
  bool ok = true;
};

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the enumeration passes it so
  auto* list = reinterpret_cast<MonitorList*>(param);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) {
    list->ok = false;
    return FALSE;
  }
  std::wstring_view device(info.szDevice, wcsnlen(info.szDevice, std::size(info.szDevice)));
  std::string id = MonitorId(device);
  if (id.empty()) {
    list->ok = false;
    return FALSE;
  }
  const RECT& r = info.rcMonitor;
  list->out->push_back(Display{std::move(id), static_cast<double>(r.left),
                               static_cast<double>(r.top), static_cast<double>(r.right - r.left),
                               static_cast<double>(r.bottom - r.top)});
  return TRUE;
}

// Physical pixels everywhere: monitors, the virtual screen and the points
// SendInput maps. Older systems lack the call, and a failure leaves the
// process as it was: neither stops the helper.
void BecomeDpiAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  auto set = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the system defines it as this value
  if (set && set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) return;
  SetProcessDPIAware();
}

UINT SendAll(std::vector<INPUT>& inputs) {
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace

std::optional<WinKey> WinKeyOf(std::string_view code) {
  for (const KeyPosition& k : kKeys) {
    if (k.code == code) return k.key;
  }
  return std::nullopt;
}

unsigned HeldKeyNumber(const WinKey& k) { return k.scan | (k.extended ? 0x100u : 0u); }

std::optional<WinKey> WinKeyOfHeld(unsigned number) {
  for (const KeyPosition& k : kKeys) {
    if (HeldKeyNumber(k.key) == number) return k.key;
  }
  return std::nullopt;
}

INPUT KeyInputOf(const WinKey& k, bool down) {
  // Windows reads the scan code and Wine the virtual key; both are given
  // and name the same key.
  DWORD flags = KEYEVENTF_SCANCODE;
  if (k.extended) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!down) flags |= KEYEVENTF_KEYUP;
  return KeyInput(VirtualKeyOf(k), k.scan, flags);
}

std::optional<long> PixelOf(double origin, double extent, double normalised) {
  double span = extent - 1;
  double offset = normalised * span;
  double v = origin + offset;
  // Also false for NaN.
  if (!(v > -2147483648.5 && v < 2147483647.5)) return std::nullopt;
  return std::lround(v);
}

std::optional<long> AbsoluteOf(long pixel, ScreenSpan span) {
  // Past 32768 pixels one coordinate step covers more than one pixel.
  if (span.extent < 1 || span.extent > 32768) return std::nullopt;
  const std::int64_t q = std::int64_t{pixel} - span.origin;
  if (q < 0 || q >= span.extent) return std::nullopt;
  return static_cast<long>((2 * q + 1) * 32768 / span.extent);
}

int WheelAxis::Units(double pixels) {
  if (!(pixels > 0 || pixels < 0)) return 0;  // zero or NaN
  if ((pixels > 0) != (remainder_ > 0) && remainder_ != 0) remainder_ = 0;
  // The controller admits at most kMaxWheelPixels (1000): 1200 units, far inside int.
  double total = remainder_ + pixels * WHEEL_DELTA / kWheelPixelsPerNotch;
  total = std::clamp(total, -1e6, 1e6);
  double units = std::trunc(total);
  remainder_ = total - units;
  return static_cast<int>(units);
}

std::string MonitorId(std::wstring_view device) {
  std::size_t end = device.size(), begin = end;
  while (begin > 0 && device[begin - 1] >= L'0' && device[begin - 1] <= L'9') --begin;
  while (begin + 1 < end && device[begin] == L'0') ++begin;
  std::string id;
  for (std::size_t i = begin; i < end; ++i) id.push_back(static_cast<char>(device[i]));
  return id;
}

WinAdapter::WinAdapter() : WinAdapter(SendAll) { BecomeDpiAware(); }

WinAdapter::WinAdapter(Sender send) : send_(std::move(send)) {}

Status WinAdapter::Displays(std::vector<Display>* out) {
  out->clear();
  MonitorList list{out};
  if (!EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&list)) ||
      !list.ok) {
    out->clear();
    return kErrInput;
  }
  return Status();
}

bool WinAdapter::Permission(bool) {
  // The input desktop opens only for a process allowed on it; while the
  // secure desktop shows, or the session is locked, it does not.
  HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!input) return false;
  auto name_of = [](HDESK d) {
    wchar_t name[256] = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(d, UOI_NAME, name, sizeof name - sizeof name[0], &needed)) {
      return std::wstring();
    }
    return std::wstring(name);
  };
  std::wstring input_name = name_of(input);
  CloseDesktop(input);
  HDESK own = GetThreadDesktop(GetCurrentThreadId());
  // Input reaches only the desktop it is posted on: ours must be the one
  // the user sees.
  return own && !input_name.empty() && input_name == name_of(own);
}

bool WinAdapter::Build(const Event& e, const Display& d, std::vector<INPUT>* out) {
  out->clear();
  const EventType type = TypeOf(e);
  const bool is_move = type == EventType::kMove, is_button = type == EventType::kButton,
             is_wheel = type == EventType::kWheel;
  if (is_move || is_button || is_wheel) {
    constexpr DWORD kDown[] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_RIGHTDOWN};
    constexpr DWORD kUp[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_MIDDLEUP, MOUSEEVENTF_RIGHTUP};
    if (is_button && !ButtonInRange(e.Button)) return false;
    // The controller's releases of buttons carry (-1, -1): they go where
    // the pointer already is.
    const bool at_pointer = is_button && e.X < 0 && e.Y < 0;
    DWORD flags = 0;
    LONG ax = 0, ay = 0;
    if (!at_pointer) {
      std::optional<long> x = PixelOf(d.X, d.Width, e.X);
      std::optional<long> y = PixelOf(d.Y, d.Height, e.Y);
      if (!x || !y) return false;
      ScreenSpan sx{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_CXVIRTUALSCREEN)};
      ScreenSpan sy{GetSystemMetrics(SM_YVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
      std::optional<long> cx = AbsoluteOf(*x, sx), cy = AbsoluteOf(*y, sy);
      if (!cx || !cy) return false;
      flags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
      ax = *cx;
      ay = *cy;
    }
    if (is_button) {
      const auto b = static_cast<std::size_t>(e.Button);
      out->push_back(MouseInput(flags | (e.Down ? kDown[b] : kUp[b]), ax, ay));
      return true;
    }
    out->push_back(MouseInput(flags, ax, ay));
    if (is_wheel) {
      // Windows' wheel is positive away from the user, which scrolls up;
      // a browser's positive deltaY scrolls down. Both agree on right.
      const int down = wheel_y_.Units(e.DY), right = wheel_x_.Units(e.DX);
      if (down != 0) {
        out->push_back(MouseInput(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-down)));
      }
      if (right != 0) {
        out->push_back(MouseInput(MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(right)));
      }
    }
    return true;
  }
  if (type == EventType::kKey) {
    std::optional<WinKey> k = WinKeyOf(e.Code);
    if (!k) return false;
    out->push_back(KeyInputOf(*k, e.Down));
    return true;
  }
  if (type == EventType::kText) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < e.Text.size();) AppendUtf16(NextCodePoint(e.Text, &i), &units);
    if (units.empty()) return false;
    for (std::uint16_t u : units) {
      out->push_back(KeyInput(0, u, KEYEVENTF_UNICODE));
      out->push_back(KeyInput(0, u, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    }
    return true;
  }
  return false;
}

bool WinAdapter::Post(std::vector<INPUT>& inputs) {
  // Fewer taken than given: blocked (another desktop, or a window of higher
  // integrity in front); whatever went out is released by the controller.
  return send_(inputs) == inputs.size();
}

Status WinAdapter::Apply(const Event& e, const Display& d, Instant deadline) {
  if (!Build(e, d, &batch_)) return kErrInput;
  if (Clock::now() >= deadline) return kErrInput;
  // A key or button is marked held before its press goes out and cleared
  // only once its release went out, so that the watcher, whatever ends the
  // helper, finds all that may be down. A text presses and releases each
  // unit within its one call: nothing of it stays down.
  const EventType type = TypeOf(e);
  const bool key = type == EventType::kKey, button = type == EventType::kButton;
  const unsigned n = key ? HeldKeyNumber(*WinKeyOf(e.Code)) : static_cast<unsigned>(e.Button);
  auto mark = [&](bool held) {
    if (key) Held().MarkKey(n, held);
    if (button) Held().MarkButton(n, held);
  };
  if (e.Down) mark(true);
  // The whole text in one call, so that no other input lands inside it.
  if (!Post(batch_)) return kErrInput;
  if (!e.Down) mark(false);
  return Status();
}

}  // namespace desktopinput
