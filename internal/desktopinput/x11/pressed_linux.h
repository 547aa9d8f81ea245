// What this helper holds pressed on the X server: the keys (by the name
// they went down under, with their keycode), the buttons, and the releases
// that no round trip has confirmed yet. Every press and release goes out
// through here, marked in the held record (held.h) before the press and
// cleared only once a round trip after the release has come back, so that
// the watcher finds a superset of what is down.
//
// What is held is also listed on the server itself, for the case that ends
// the helper and its watcher together (a cgroup kill): each helper owns one
// of kHeldSlots selections, through a window of its own, and lists what it
// holds in the root window's property of that slot, written before every
// press goes out. The server gives a dead client's selections up, so a
// listed slot whose selection has no owner was a helper that is gone: the
// next helper (on its first connection) and any helper's watcher release
// what it lists and delete the list. What the lists say is a hint only:
// only keycodes and buttons that the server's own state shows down, and
// that no live helper lists, are released.
#ifndef DESKTOPINPUT_X11_PRESSED_LINUX_H_
#define DESKTOPINPUT_X11_PRESSED_LINUX_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace desktopinput {

class X11Connection;

// The selection slot N is owned through is this prefix and N in decimal;
// the root window's list of what it holds is kHeldPropertyPrefix and N.
inline constexpr char kHeldSelectionPrefix[] = "_DESKTOP_INPUT_HELD_BY_";
inline constexpr char kHeldPropertyPrefix[] = "_DESKTOP_INPUT_HELD_";
inline constexpr int kHeldSlots = 64;
// In a list: a keycode as itself, button b as kHeldButtonBase + b.
inline constexpr unsigned long kHeldButtonBase = 0x100;

// Releases, through XTEST on `dpy`, what the lists of slots whose owner is
// gone (or is one of `also_gone`, windows of this process's lost
// connections) name and the server shows down, unless a live slot names
// it too, and deletes those lists. Takes no grab itself: call it under one.
// Returns the slots found free, in order.
std::vector<int> ReleaseHeldByTheGone(_XDisplay* dpy, const std::vector<unsigned long>& also_gone);

class X11Pressed {
 public:
  explicit X11Pressed(X11Connection& conn) : conn_(conn) {}
  X11Pressed(const X11Pressed&) = delete;
  X11Pressed& operator=(const X11Pressed&) = delete;

  // On a new connection with XTEST: releases what helpers now gone left
  // held, takes a slot, and lets go of what was down when the last
  // connection was lost (it stays down on the server), posting again every
  // release no server confirmed. Posted, not flushed.
  void Start();
  // As the connection closes: what is down is remembered for the next.
  void Stop();

  // Presses or releases keycode kc for the key `name` (empty: a modifier a
  // text adds). False when XTEST refused it.
  bool Key(std::string_view name, unsigned char kc, bool down);
  // The keycode the named key went down with, while it is down.
  std::optional<unsigned char> DownKeycode(std::string_view name) const;
  // A press and release of kc at once (a stroke of a text).
  bool Tap(unsigned char kc);
  bool Button(unsigned button, bool down);
  // A press and release of a button at once (a wheel click).
  bool Click(unsigned button);

  // The loans of spare keycodes, recorded for the watcher: marked before
  // the change goes out, cleared once a round trip after the giving back.
  void Lend(unsigned keycode, unsigned long keysym);
  void GiveBack(unsigned keycode);

  // A round trip came back on a live connection: every release and giving
  // back before it has arrived.
  void Confirm();

 private:
  enum class Kind { kKey, kButton, kLoan };
  void MarkDown(Kind kind, unsigned n);
  void MarkUp(Kind kind, unsigned n);
  // The slot's list on the server as it must be now: what is down, and
  // what went up unconfirmed. Written when it changed.
  void Publish();

  X11Connection& conn_;
  std::vector<std::pair<std::string, unsigned char>> keys_;  // down, by name
  std::vector<unsigned> buttons_;                            // down
  std::vector<std::pair<Kind, unsigned>> unconfirmed_;       // released, not yet confirmed
  int slot_ = -1;                                            // taken on this connection
  unsigned long window_ = 0;                                 // owns the slot's selection
  unsigned long list_atom_ = 0;                              // the slot's property
  std::vector<unsigned long> listed_;                        // what the list says now
  std::vector<unsigned long> former_windows_;                // of lost connections
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_PRESSED_LINUX_H_
