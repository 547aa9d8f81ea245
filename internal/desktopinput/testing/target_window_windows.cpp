// desktop-input-target: the window that the end-to-end tests aim at. It
// covers the whole virtual screen, takes the focus, and writes one line to
// standard output for every input message it receives, so that a test reads
// what an application would see, not what the helper meant to send:
//
//   ready <left> <top> <width> <height> <foreground 0|1>
//   move <x> <y> <buttons held, or ->    pointer position, screen pixels
//   button <0|1|2> <down|up|dblclk> <x> <y>
//   wheel <v|h> <delta> <x> <y>          WHEEL_DELTA units, as received
//   key <down|up> <vk> <scan> <extended 0|1> <held modifiers, or ->
//   char <utf-16 unit>                   hex, one line per unit
//   cursor <x> <y>                       where the system has the pointer,
//                                        for each '?' read on standard input
//
// Numbers are decimal except vk, scan and char (hex). The modifiers are
// those Windows reports held at that key: S(hift) C(ontrol) A(lt) W(in).
// It ends when its standard input ends. Test support only; never shipped.
#include <windows.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

HANDLE g_out = INVALID_HANDLE_VALUE;
POINT g_origin{};
POINT g_last{LONG_MIN, LONG_MIN};
// Asks the window's thread to log where the pointer is.
constexpr UINT kWhere = WM_APP + 1;

void Log(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  DWORD written = 0;
  WriteFile(g_out, line, static_cast<DWORD>(n), &written, nullptr);
}

POINT ScreenPoint(LPARAM lp) {
  return POINT{g_origin.x + static_cast<short>(LOWORD(lp)),
               g_origin.y + static_cast<short>(HIWORD(lp))};
}

std::string HeldModifiers() {
  std::string s;
  if (GetKeyState(VK_SHIFT) & 0x8000) s += 'S';
  if (GetKeyState(VK_CONTROL) & 0x8000) s += 'C';
  if (GetKeyState(VK_MENU) & 0x8000) s += 'A';
  if ((GetKeyState(VK_LWIN) | GetKeyState(VK_RWIN)) & 0x8000) s += 'W';
  return s.empty() ? "-" : s;
}

void LogButton(int button, const char* what, LPARAM lp) {
  POINT p = ScreenPoint(lp);
  Log("button %d %s %ld %ld", button, what, p.x, p.y);
}

void LogKey(bool down, WPARAM wp, LPARAM lp) {
  unsigned scan = (static_cast<unsigned>(lp) >> 16) & 0xFF;
  unsigned extended = (static_cast<unsigned>(lp) >> 24) & 1;
  Log("key %s %x %x %u %s", down ? "down" : "up", static_cast<unsigned>(wp), scan, extended,
      HeldModifiers().c_str());
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEMOVE: {
      POINT p = ScreenPoint(lp);
      std::string held;
      if (wp & MK_LBUTTON) held += '0';
      if (wp & MK_MBUTTON) held += '1';
      if (wp & MK_RBUTTON) held += '2';
      if (p.x != g_last.x || p.y != g_last.y) {
        Log("move %ld %ld %s", p.x, p.y, held.empty() ? "-" : held.c_str());
      }
      g_last = p;
      return 0;
    }
    case WM_LBUTTONDOWN:
      LogButton(0, "down", lp);
      return 0;
    case WM_LBUTTONUP:
      LogButton(0, "up", lp);
      return 0;
    case WM_LBUTTONDBLCLK:
      LogButton(0, "dblclk", lp);
      return 0;
    case WM_MBUTTONDOWN:
      LogButton(1, "down", lp);
      return 0;
    case WM_MBUTTONUP:
      LogButton(1, "up", lp);
      return 0;
    case WM_MBUTTONDBLCLK:
      LogButton(1, "dblclk", lp);
      return 0;
    case WM_RBUTTONDOWN:
      LogButton(2, "down", lp);
      return 0;
    case WM_RBUTTONUP:
      LogButton(2, "up", lp);
      return 0;
    case WM_RBUTTONDBLCLK:
      LogButton(2, "dblclk", lp);
      return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      // The point of a wheel message is in screen coordinates already.
      Log("wheel %s %d %d %d", msg == WM_MOUSEWHEEL ? "v" : "h", static_cast<short>(HIWORD(wp)),
          static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      LogKey(true, wp, lp);
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      LogKey(false, wp, lp);
      return 0;
    case WM_CHAR:
    case WM_SYSCHAR:
      Log("char %x", static_cast<unsigned>(wp));
      return 0;
    case WM_SYSCOMMAND:
      // Alt and F10 alone would open a window menu; nothing here has one,
      // and nothing may close or move the window.
      if ((wp & 0xFFF0) == SC_KEYMENU || (wp & 0xFFF0) == SC_CLOSE) return 0;
      break;
    case kWhere: {
      POINT p{};
      if (GetCursorPos(&p)) Log("cursor %ld %ld", p.x, p.y);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

DWORD WINAPI WatchInput(void* window) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[64];
  DWORD n = 0;
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (DWORD i = 0; i < n; ++i) {
      if (buf[i] == '?') PostMessageW(static_cast<HWND>(window), kWhere, 0, 0);
    }
  }
  PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
  return 0;
}

}  // namespace

int main() {
  g_out = GetStdHandle(STD_OUTPUT_HANDLE);
  // The same physical pixels the helper works in.
  SetProcessDPIAware();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = L"DesktopInputTarget";
  if (!RegisterClassW(&wc)) return 1;
  g_origin = POINT{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN)};
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HWND hwnd =
      CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"desktop-input target", WS_POPUP,
                      g_origin.x, g_origin.y, width, height, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 1;
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  // Let activation settle before the test starts sending.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Log("ready %d %d %d %d %d", static_cast<int>(g_origin.x), static_cast<int>(g_origin.y), width,
      height, GetForegroundWindow() == hwnd ? 1 : 0);
  HANDLE watcher = CreateThread(nullptr, 0, WatchInput, hwnd, 0, nullptr);
  if (watcher) CloseHandle(watcher);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
