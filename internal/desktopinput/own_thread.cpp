#include "desktopinput/own_thread.h"

namespace desktopinput {
namespace {
// Written once, before any thread starts.
bool (*g_make_room)() = nullptr;
}  // namespace

void SetMakeRoomForThreads(bool (*make_room)()) { g_make_room = make_room; }

bool MakeRoomForThread() { return g_make_room != nullptr && g_make_room(); }

}  // namespace desktopinput
