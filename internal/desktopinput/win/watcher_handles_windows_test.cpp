// What the helper hands its watcher: the path beside the helper and the
// command line that names the inherited handles, read back as written and
// refused when it is anything else. Runs on Windows and under Wine.
#include "desktopinput/win/watcher_handles_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace desktopinput {
namespace {

HANDLE H(std::uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

TEST(WatcherHandles, ThePathIsBesideTheHelper) {
  EXPECT_EQ(WatcherPathBeside(L"C:\\Program Files\\App\\desktop-input.exe"),
            L"C:\\Program Files\\App\\desktop-input-watcher.exe");
  EXPECT_EQ(WatcherPathBeside(L"\\\\?\\D:\\a b\\x.exe"),
            L"\\\\?\\D:\\a b\\desktop-input-watcher.exe");
  EXPECT_EQ(WatcherPathBeside(L"Z:/tmp/build/desktop-input.exe"),
            L"Z:/tmp/build/desktop-input-watcher.exe");
  EXPECT_FALSE(WatcherPathBeside(L"desktop-input.exe").has_value());
}

TEST(WatcherHandles, TheCommandLineCarriesTheThreeHandles) {
  const WatcherHandles cases[] = {
      {H(4), H(8), H(12)},
      {H(0x1FC), H(0x7FFFFFFC), H(0xFFFFFFFF)},
  };
  for (const WatcherHandles& h : cases) {
    const std::wstring line = WatcherCommandLine(L"C:\\a b\\desktop-input-watcher.exe", h);
    std::optional<WatcherHandles> back = ParseWatcherCommandLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->record, h.record);
    EXPECT_EQ(back->helper, h.helper);
    EXPECT_EQ(back->done, h.done);
  }
  EXPECT_EQ(WatcherCommandLine(L"C:\\w.exe", {H(4), H(8), H(12)}), L"\"C:\\w.exe\" 4 8 12");
}

TEST(WatcherHandles, AnythingElseIsRefused) {
  const wchar_t* lines[] = {
      L"",
      L"C:\\w.exe 4 8 12",              // unquoted
      L"\"C:\\w.exe\"",                 // no handles
      L"\"C:\\w.exe\" 4 8",             // too few
      L"\"C:\\w.exe\" 4 8 12 16",       // too many
      L"\"C:\\w.exe\" 4 0 12",          // a null handle
      L"\"C:\\w.exe\" 4 8 4294967296",  // past 32 bits
      L"\"C:\\w.exe\" 4 8 12x",
      L"\"C:\\w.exe\" -4 8 12",
      L"\"C:\\w.exe\"4 8 12",
      L"\"C:\\w.exe 4 8 12",
  };
  for (const wchar_t* l : lines) EXPECT_FALSE(ParseWatcherCommandLine(l).has_value()) << l;
}

}  // namespace
}  // namespace desktopinput
