// The keyboard of an X11 connection: the keycodes of the key names, the
// layout's keys that type characters (with Shift or the third level added),
// and the spare keycodes, with no keysyms of their own, that are lent to the
// characters of a text that no key of the layout types, one round of the
// keymap's changes at a time.
#ifndef DESKTOPINPUT_X11_KEYBOARD_LINUX_H_
#define DESKTOPINPUT_X11_KEYBOARD_LINUX_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktopinput/input.h"
#include "desktopinput/linux/keysym_linux.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/x11/connection_linux.h"
#include "desktopinput/x11/spare_keycodes_linux.h"

// Xlib's types, kept out of this header on purpose; the names are Xlib's.
struct _XkbDesc;        // XkbDescRec
struct _XkbMapChanges;  // XkbMapChangesRec
union _XEvent;          // XEvent

namespace desktopinput {

// The most characters of a text written before the X server has confirmed
// taking those before them (by a round trip): all that may still arrive of
// a text once it was refused.
inline constexpr std::size_t kX11TextRoundCharacters = 32;

class X11Keyboard {
 public:
  explicit X11Keyboard(X11Connection& conn) : conn_(conn), spares_(conn) {}
  ~X11Keyboard();
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  // On a new connection: loads the keymap.
  void Start();
  // Forgets the keymap and what is lent, as the connection closes; keys
  // still down are remembered for the next connection.
  void Stop();
  // Looks at an event read from the server: a change of the keymap that is
  // not one of ours marks what was loaded of it stale.
  void Note(const _XEvent& ev);
  // Loads key names, the layout and the spare keycodes again where stale.
  void Refresh();

  // Presses or releases the key at the position `code` names. Fails for a
  // name this keymap has no keycode for, unless it is a release (a key with
  // no keycode cannot be down).
  Status Key(std::string_view code, bool down);
  // Types `text`, nothing at or after `deadline`, at most kX11TextRoundCharacters
  // characters before the server has taken those before. Read what the
  // server sent first: a keymap change announced before is followed.
  Status Type(std::string_view text, Instant deadline);
  // Gives back the keycodes lent whose hold has passed by `now`, or all.
  void GiveBack(Instant now, bool all);

  // Keycodes currently lent to characters.
  std::size_t Borrowed() const;
  // The last use of a keycode still lent; the epoch when none is.
  Instant LastUse() const;

 private:
  void LoadKeyboard();
  void LoadLayout();
  void NoteMapping(const _XEvent& ev);
  std::optional<unsigned char> KeycodeOf(std::string_view code) const;
  // Which characters the layout's keys type in the keyboard's state of the
  // moment, with Shift, the third level or both added where no modifier of
  // someone else's is in the way. Empty when the state cannot be read.
  LayoutTable LayoutNow();
  // Whether what the keys type may have changed since LayoutNow: the
  // keymap changed, or the modifiers or the group did, beyond what the
  // text added itself. Reads what has arrived from the server.
  bool ChangedSincePlanned();
  // Presses and releases modifier keys so that exactly `want` (kAddShift,
  // kAddLevel3) of those a text may add is held by it.
  bool HoldAdded(std::uint32_t want);

  X11Connection& conn_;
  bool evdev_ = true;                                             // keycodes are evdev + 8
  std::vector<std::pair<std::string, unsigned char>> key_names_;  // XKB name → keycode
  bool stale_ = true;             // the keymap changed since it was loaded
  _XkbDesc* xkb_ = nullptr;       // the layout's keys, types and modifier map
  unsigned char shift_key_ = 0;   // a key that adds Shift, 0 for none
  unsigned char level3_key_ = 0;  // a key that selects the third level (AltGr)
  unsigned int level3_mask_ = 0;  // the modifier that key sets
  unsigned int added_ = 0;        // modifiers held while typing
  int xkb_event_ = -1;            // XKB's event code on this connection, or -1
  X11SpareKeycodes spares_;
  bool state_noticed_ = false;     // a change of modifiers or group announced
  bool planned_ = false;           // the layout's table was built in a known state:
  unsigned int planned_mods_ = 0;  // the modifiers then
  int planned_group_ = 0;          // and the group
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_KEYBOARD_LINUX_H_
