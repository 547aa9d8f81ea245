#include "desktopinput/win/win_adapter_windows.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include "desktopinput/held.h"
#include "desktopinput/keys.h"
#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

WinKey WinKeyAt(const KeyPosition& k) { return WinKey{k.win_scan, k.win_extended, k.win_us_vk}; }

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
  const KeyPosition* k = FindKey(code);
  if (!k) return std::nullopt;
  return WinKeyAt(*k);
}

unsigned HeldKeyNumber(const WinKey& k) { return k.scan | (k.extended ? 0x100u : 0u); }

std::optional<WinKey> WinKeyOfHeld(unsigned number) {
  for (const KeyPosition& k : kKeys) {
    if (HeldKeyNumber(WinKeyAt(k)) == number) return WinKeyAt(k);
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

std::optional<long> AbsoluteOf(long pixel, ScreenSpan span) {
  // Past 32768 pixels one coordinate step covers more than one pixel.
  if (span.extent < 1 || span.extent > 32768) return std::nullopt;
  const std::int64_t q = std::int64_t{pixel} - span.origin;
  if (q < 0 || q >= span.extent) return std::nullopt;
  return static_cast<long>((2 * q + 1) * 32768 / span.extent);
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
      std::optional<long> x = PixelOf<long>(d.X, d.Width, e.X);
      std::optional<long> y = PixelOf<long>(d.Y, d.Height, e.Y);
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
      const int down = wheel_y_.Steps(e.DY), right = wheel_x_.Steps(e.DX);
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
