#include "desktopinput/win/watcher_handles_windows.h"

#include <cstdint>

namespace desktopinput {
namespace {

// Handles that a process shares are 32-bit values whatever its width.
std::wstring Number(HANDLE h) {
  return std::to_wstring(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h)));
}

// A nonzero decimal value below 2^32 at the start of `s`, which it
// consumes with the spaces after it.
std::optional<HANDLE> TakeHandle(std::wstring_view& s) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < s.size() && s[i] >= L'0' && s[i] <= L'9' && i < 10) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - L'0');
    ++i;
  }
  if (i == 0 || v == 0 || v > 0xFFFFFFFFu) return std::nullopt;
  if (i < s.size() && s[i] != L' ') return std::nullopt;
  while (i < s.size() && s[i] == L' ') ++i;
  s.remove_prefix(i);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle's value, as handed over
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v));
}

}  // namespace

std::optional<std::wstring> WatcherPathBeside(std::wstring_view own) {
  const std::size_t slash = own.find_last_of(L"\\/");
  if (slash == std::wstring_view::npos) return std::nullopt;
  std::wstring path(own.substr(0, slash + 1));
  path += kWatcherProgram;
  return path;
}

std::wstring WatcherCommandLine(std::wstring_view path, const WatcherHandles& h) {
  std::wstring line = L"\"";
  line += path;
  line += L"\" ";
  line += Number(h.record) + L" " + Number(h.helper) + L" " + Number(h.done);
  return line;
}

std::optional<WatcherHandles> ParseWatcherCommandLine(std::wstring_view line) {
  // A path holds no quote, so the program's ends at the second one.
  if (line.empty() || line[0] != L'"') return std::nullopt;
  const std::size_t close = line.find(L'"', 1);
  if (close == std::wstring_view::npos) return std::nullopt;
  std::wstring_view rest = line.substr(close + 1);
  if (rest.empty() || rest[0] != L' ') return std::nullopt;
  while (!rest.empty() && rest[0] == L' ') rest.remove_prefix(1);
  WatcherHandles h;
  for (HANDLE* slot : {&h.record, &h.helper, &h.done}) {
    std::optional<HANDLE> v = TakeHandle(rest);
    if (!v) return std::nullopt;
    *slot = *v;
  }
  if (!rest.empty()) return std::nullopt;
  return h;
}

}  // namespace desktopinput
