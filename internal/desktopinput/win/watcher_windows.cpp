// The watcher as a program of its own (desktop-input-watcher.exe, beside
// the helper's executable): Windows has no fork, and a process cannot
// outlive its own end to release anything. The helper shares what it holds
// through an unnamed page-file mapping, lets the watcher wait on a handle
// to the helper's own process, which is signalled however the helper ends
// (TerminateProcess, a crash), and sets an event at a normal end with
// nothing held, so that the watcher exits at once.
//
// The watcher inherits those three handles and nothing else: not the
// helper's standard handles, so that a parent waiting for the helper's
// output to close never waits for the watcher. It has no console, and
// leaves the helper's job where the job allows it (see Start).
#include "desktopinput/watcher.h"

#include <windows.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "desktopinput/win/watcher_handles_windows.h"

namespace desktopinput::watcher {
namespace {

HANDLE watcher_process = nullptr;
HANDLE done_event = nullptr;

// At a normal end the helper waits this long for an idle watcher to exit.
constexpr DWORD kFinishWaitMs = 10'000;

std::optional<std::wstring> OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return std::nullopt;  // the longest path Windows has
    path.resize(path.size() * 2);
  }
}

// Starts the watcher, inheriting exactly `h`; false when it could not.
bool Spawn(const std::wstring& path, const WatcherHandles& h, PROCESS_INFORMATION* pi) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  HANDLE inherited[] = {h.record, h.helper, h.done};
  bool ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr);
  if (ok) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // No standard handles at all: none of the helper's.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.lpAttributeList = attributes;
    std::wstring line = WatcherCommandLine(path, h);
    // No console of its own nor the helper's, and out of the helper's
    // console group: a Ctrl+C meant for the helper's console is not for it.
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    // Out of the helper's job first, so that a job that kills the helper
    // does not kill the watcher with it. A job that forbids it refuses the
    // start (access denied); the watcher then starts inside the job and is
    // ended with it: what a job's end kills stays held.
    ok = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si.StartupInfo, pi);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
      ok = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &si.StartupInfo, pi);
    }
  }
  DeleteProcThreadAttributeList(attributes);
  return ok;
}

}  // namespace

bool Start() {
  if (watcher_process) return true;
  const std::optional<std::wstring> own = OwnPath();
  if (!own) return false;
  const std::optional<std::wstring> path = WatcherPathBeside(*own);
  if (!path) return false;

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  WatcherHandles h;
  h.record = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                sizeof(HeldRecord), nullptr);
  if (!h.record) return false;
  void* view = MapViewOfFile(h.record, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(HeldRecord));
  HeldRecord* held = view ? new (view) HeldRecord() : nullptr;
  h.done = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  // Only enough to wait on: the watcher can do nothing else to the helper.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &h.helper,
                       SYNCHRONIZE, TRUE, 0)) {
    h.helper = nullptr;
  }
  PROCESS_INFORMATION pi{};
  const bool started = view && h.done && h.helper && Spawn(*path, h, &pi);
  // The watcher has its own copies now; the view keeps the mapping.
  CloseHandle(h.record);
  if (h.helper) CloseHandle(h.helper);
  if (!started) {
    if (view) UnmapViewOfFile(view);
    if (h.done) CloseHandle(h.done);
    return false;
  }
  CloseHandle(pi.hThread);
  // Nothing else the helper might start gets it.
  SetHandleInformation(h.done, HANDLE_FLAG_INHERIT, 0);
  watcher_process = pi.hProcess;
  done_event = h.done;
  UseSharedRecord(held);
  return true;
}

// The end of a watcher before the helper's is not watched here yet.
void Mind() {}

void Finish() {
  if (!watcher_process) return;
  if (Held().Empty()) {
    // Told so, it exits at once; waited for, none is left behind.
    SetEvent(done_event);
    WaitForSingleObject(watcher_process, kFinishWaitMs);
  }
  CloseHandle(done_event);
  CloseHandle(watcher_process);
  done_event = nullptr;
  watcher_process = nullptr;
}

}  // namespace desktopinput::watcher
