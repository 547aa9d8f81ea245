// A thread of the helper's own (the command reader, the X server's
// deadline). At the process limit (RLIMIT_NPROC counts threads too) the
// watcher, started first, may hold the last slot: the entry names what makes
// room then (watcher::GiveWay), and the start is tried once more.
#ifndef DESKTOPINPUT_OWN_THREAD_H_
#define DESKTOPINPUT_OWN_THREAD_H_

#include <system_error>
#include <thread>
#include <utility>

namespace desktopinput {

// Set by the entry before any thread starts; null (the default) makes none.
// True when it made room.
void SetMakeRoomForThreads(bool (*make_room)());
bool MakeRoomForThread();

// Runs `body` on a new thread; throws std::system_error, as std::thread
// does, when none can start even so.
template <class Body>
std::thread OwnThread(Body body) {
  try {
    return std::thread(body);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again || !MakeRoomForThread()) throw;
  }
  return std::thread(std::move(body));
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_OWN_THREAD_H_
