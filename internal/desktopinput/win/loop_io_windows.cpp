// The loop's I/O on Windows. Descriptors are the C runtime's (0 and 1 are
// the standard handles); every read and write goes straight to ReadFile and
// WriteFile on the handle beneath, so nothing translates line ends.
//
// Windows cannot ask a pipe whether it has room, so a response is written
// by a thread of its own while the loop waits on that thread's completion
// (an event) together with its wake-up and the deadline of the next tick.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "desktopinput/loop_io.h"

namespace desktopinput::io {
namespace {

using namespace std::chrono_literals;

// What a Ctrl+C'd process reports: the parent sees the same as for any
// console program ended that way.
constexpr UINT kEndedByControl = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The handles below are numbers as the C runtime and the seam keep them.
// NOLINTBEGIN(performance-no-int-to-ptr)
HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}
HANDLE WakerEvent(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// NOLINTEND(performance-no-int-to-ptr)

// --- Requests: console control events (Ctrl+C, Ctrl+Break, the console
// closing, shutdown) ask the process to end.

std::atomic<DWORD> end_event{0};  // the first control event + 1, or 0
HANDLE request_event = nullptr;   // manual reset; set for good by an end

BOOL WINAPI OnControl(DWORD type) {
  DWORD none = 0;
  end_event.compare_exchange_strong(none, type + 1);
  if (request_event) SetEvent(request_event);
  // For these the system ends the process as soon as the handler returns;
  // holding on gives the loop the time to release everything and exit
  // itself (the system waits a few seconds at most).
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    Sleep(5000);
  }
  return TRUE;
}

// --- The output's writer thread: one write at a time, handed over by the
// loop and taken back by it.

class Writer {
 public:
  // Writes `data` to `h` unless a write is under way; the bytes written
  // once it has ended (within a moment), 0 while it goes on, < 0 when it
  // failed. After a 0 the caller asks again with the same data, after the
  // completion event has been set.
  std::ptrdiff_t Write(HANDLE h, std::string_view data) {
    std::unique_lock lock(mu_);
    if (state_ == State::kIdle) {
      if (!Started()) return -1;
      handle_ = h;
      data_.assign(data);
      state_ = State::kBusy;
      ResetEvent(done_);
      work_.notify_one();
      // Nearly always the pipe has room and the write ends at once.
      done_cv_.wait_for(lock, 2ms, [&] { return state_ == State::kDone; });
    }
    if (state_ != State::kDone) return 0;
    state_ = State::kIdle;
    ResetEvent(done_);
    return result_;
  }

  // Whether a write is under way; then `done` is set when it ends.
  bool Busy(HANDLE* done) {
    std::lock_guard lock(mu_);
    *done = done_;
    return state_ == State::kBusy;
  }

 private:
  enum class State { kIdle, kBusy, kDone };

  bool Started() {
    if (thread_started_) return true;
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done_) return false;
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error&) {
      CloseHandle(done_);
      done_ = nullptr;
      return false;
    }
    thread_started_ = true;
    return true;
  }

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return state_ == State::kBusy; });
      const HANDLE h = handle_;
      const std::string data = data_;
      lock.unlock();
      std::ptrdiff_t result = static_cast<std::ptrdiff_t>(data.size());
      for (std::size_t done = 0; done < data.size();) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(h, data.data() + done, want, &n, nullptr) || n == 0) {
          result = -1;
          break;
        }
        done += n;
      }
      lock.lock();
      result_ = result;
      state_ = State::kDone;
      SetEvent(done_);
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_cv_;
  State state_ = State::kIdle;
  bool thread_started_ = false;
  HANDLE done_ = nullptr;  // manual reset: set from a write's end until it is taken
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string data_;
  std::ptrdiff_t result_ = 0;
};

// Lives as long as the process: its thread may still be blocked writing
// when the process ends.
Writer& TheWriter() {
  static Writer* writer = new Writer;  // NOLINT(cppcoreguidelines-owning-memory): never freed
  return *writer;
}

}  // namespace

void PrepareProcess() {
  // A crash must not wait for someone to close a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  request_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (request_event) SetConsoleCtrlHandler(OnControl, TRUE);
}

int OwnInput(int fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  HANDLE own = nullptr;
  // Not inheritable: no child process keeps the input open.
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  // No mode flags: only ReadFile ever reads it, so the runtime's text mode
  // never applies.
  const int own_fd = _open_osfhandle(reinterpret_cast<intptr_t>(own), 0);
  if (own_fd < 0) CloseHandle(own);
  return own_fd;
}

void CloseInput(int fd) { _close(fd); }

std::ptrdiff_t ReadInput(int fd, char* buf, std::size_t size) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  for (;;) {
    DWORD n = 0;
    if (ReadFile(h, buf, want, &n, nullptr)) return static_cast<std::ptrdiff_t>(n);
    const DWORD error = GetLastError();
    // The writing end closed: the end of the input, as a zero read is.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    // A pipe handed over in no-wait mode, with nothing in it yet.
    if (error == ERROR_NO_DATA) {
      Sleep(1);
      continue;
    }
    return -1;
  }
}

Output::Output(int fd) : fd_(fd) {}

Output::~Output() = default;

std::ptrdiff_t Output::Write(std::string_view data) {
  // Nothing to count: the writer thread takes any line whole.
  (void)room_;
  HANDLE h = HandleOf(fd_);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (data.empty()) return 0;
  return TheWriter().Write(h, data);
}

Waker::Waker() {
  // Auto reset: the wait that sees a wake-up consumes it.
  if (HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    handle_[0] = reinterpret_cast<std::intptr_t>(e);
  }
}

Waker::~Waker() {
  if (Ok()) CloseHandle(WakerEvent(handle_[0]));
}

bool Waker::Ok() const { return handle_[0] != -1; }

void Waker::Wake() const {
  if (Ok()) SetEvent(WakerEvent(handle_[0]));
}

Woken Wait(const Waker& waker, const WaitFor& what, Clock::duration timeout) {
  Woken w;
  HANDLE handles[3];
  DWORD n = 0;
  if (waker.Ok()) handles[n++] = WakerEvent(waker.handle_[0]);
  if (what.requests && request_event) handles[n++] = request_event;
  DWORD output_index = MAXDWORD;
  if (what.output >= 0) {
    HANDLE done = nullptr;
    // No write under way: there is room for the next one now.
    if (!TheWriter().Busy(&done)) {
      w.output = true;
      return w;
    }
    output_index = n;
    handles[n++] = done;
  }
  // The input is not watched: Windows offers no wait for a pipe to become
  // readable, and the watch is only a hint.
  if (!waker.Ok() && (timeout < Clock::duration::zero() || timeout > 1ms)) timeout = 1ms;
  DWORD ms = INFINITE;
  if (timeout >= Clock::duration::zero()) {
    // Rounded up: waking before the deadline would only wait again.
    const auto up = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    ms = static_cast<DWORD>(std::min<decltype(up)>(up, INFINITE - 1));
  }
  DWORD r = n == 0 ? (Sleep(ms), WAIT_TIMEOUT) : WaitForMultipleObjects(n, handles, FALSE, ms);
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
    // Only the first of several set objects is reported (and an auto-reset
    // one consumed); the output's completion stays set until it is taken.
    if (output_index != MAXDWORD &&
        WaitForSingleObject(handles[output_index], 0) == WAIT_OBJECT_0) {
      w.output = true;
    }
  }
  return w;
}

Request Pending() { return end_event.load() != 0 ? Request::kEnd : Request::kNone; }

// Windows has no request to pause a process.
void Pause() {}

void EndIfRequested() {
  if (end_event.load() != 0) ExitProcess(kEndedByControl);
}

}  // namespace desktopinput::io
