// The keyboard of an X11 connection: the keycodes of the key names, the
// layout's keys that type characters (with Shift or the third level added),
// and the spare keycodes, with no keysyms of their own, that are lent to the
// characters of a text that no key of the layout types, one round of the
// keymap's changes at a time.
#ifndef DESKTOPINPUT_X11_KEYBOARD_LINUX_H_
#define DESKTOPINPUT_X11_KEYBOARD_LINUX_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktopinput/input.h"
#include "desktopinput/x11/connection_linux.h"

// Xlib's types, kept out of this header on purpose; the names are Xlib's.
struct _XkbDesc;        // XkbDescRec
struct _XkbMapChanges;  // XkbMapChangesRec
union _XEvent;          // XEvent

namespace desktopinput {

// How long a borrowed keycode keeps the character it typed after its last
// use. Clients look the keysym up when they get round to the event, which can
// be well after it was posted.
inline constexpr std::chrono::milliseconds kTextMappingHold{300};
// How long after a change of the keymap the changed keycodes are first
// pressed. Clients that fetch the keymap once the server announces a change
// (browsers, GTK, Qt) would read a press that comes sooner with the old one.
inline constexpr std::chrono::milliseconds kKeymapSettle{30};
// A text with more distinct characters than there are spare keycodes lends
// a keycode again; it waits first until a while after the keycode's last use,
// so that a client behind still reads the right character. A short text
// waits as long as the hold; a long one shares kTextReuseBudget among its
// rounds (each round also waits kKeymapSettle), but never waits less than
// kTextReuseGap.
inline constexpr std::chrono::milliseconds kTextReuseGap{20};
inline constexpr std::chrono::milliseconds kTextReuseBudget{1500};
// The most distinct characters one text can hold: the 124 one-byte
// characters a text may carry (all of ASCII but NUL, tab, line feed and
// carriage return) and 450 two-byte ones fill its 1024 bytes.
inline constexpr std::size_t kMaxTextCharacters = 574;

// The wait before lending a keycode again, for a text of `distinct`
// characters that need a borrowed keycode, typed through `slots` keycodes.
std::chrono::milliseconds TextReuseGap(std::size_t distinct, std::size_t slots);

// The code points of UTF-8 text; each byte that does not start a valid
// sequence counts as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view s);

// The X keysym of a character: Latin-1 printables are their own keysym,
// everything else the Unicode keysym 0x01000000 + code point.
unsigned long KeysymOf(char32_t c);

class X11Keyboard {
 public:
  explicit X11Keyboard(X11Connection& conn) : conn_(conn) {}
  ~X11Keyboard();
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  // On a new connection: loads the keymap.
  void Start();
  // Lets go of what was down when the last connection was lost, since it
  // stays down on the server; posted, not flushed.
  void ReleaseDown();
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
  // Types `text`, nothing at or after `deadline`. Read what the server sent
  // first: a keymap change announced before is followed.
  Status Type(std::string_view text, Instant deadline);
  // Gives back the keycodes lent whose hold has passed by `now`, or all.
  void GiveBack(Instant now, bool all);

  // Keycodes currently lent to characters.
  std::size_t Borrowed() const;
  // The last use of a keycode still lent; the epoch when none is.
  Instant LastUse() const;

 private:
  // A keycode with no keysyms of its own, lent to one character at a time.
  struct Slot {
    unsigned char keycode = 0;
    unsigned long keysym = 0;  // 0 while not lent
    Instant last_use{};
  };
  // How one character of a text is typed: through a key of the layout with
  // the modifiers to add (0 for none), or through a borrowed keycode.
  struct Stroke {
    unsigned long keysym = 0;
    bool borrowed = true;
    unsigned char keycode = 0;  // the layout's key
    unsigned int add = 0;       // modifier mask to add for it
  };

  void LoadKeyboard();
  void LoadLayout();
  void FindSpareKeycodes();
  bool OnlySlots(int first, int count) const;
  void NoteMapping(const _XEvent& ev);
  // Remembers a keymap change of ours, so that its announcement is known.
  void NoteChange(const _XkbMapChanges& changes);
  std::optional<unsigned char> KeycodeOf(std::string_view code) const;
  // How each character of `chars` is typed, in the current modifier state.
  std::vector<Stroke> Plan(const std::vector<char32_t>& chars);
  // Lends keycodes to the borrowed characters of strokes[from..], as many as
  // fit in one change of the keymap, and waits for clients to have it; the
  // strokes up to *end can then be typed. False on failure or when that
  // cannot happen before `deadline`.
  bool LendRound(const std::vector<Stroke>& strokes, std::size_t from,
                 std::chrono::milliseconds gap, Instant deadline, std::size_t* end);
  bool Press(unsigned char keycode);
  // Presses and releases modifier keys so that exactly `want` of those the
  // adapter may add is held by it.
  bool HoldAdded(unsigned int want);

  X11Connection& conn_;
  bool evdev_ = true;                                             // keycodes are evdev + 8
  std::vector<std::pair<std::string, unsigned char>> key_names_;  // XKB name → keycode
  bool stale_ = true;                             // the keymap changed since it was loaded
  _XkbDesc* xkb_ = nullptr;                       // the layout's keys, types and modifier map
  unsigned char shift_key_ = 0;                   // a key that adds Shift, 0 for none
  unsigned char level3_key_ = 0;                  // a key that selects the third level (AltGr)
  unsigned int level3_mask_ = 0;                  // the modifier that key sets
  unsigned int added_ = 0;                        // modifiers held while typing
  int xkb_event_ = -1;                            // XKB's event code on this connection, or -1
  std::vector<std::pair<int, int>> own_changes_;  // first keycode, count; not yet announced
  std::vector<Slot> slots_;
  // Pressed on the server and not released there: key names with the
  // keycode they went down with (the modifiers text adds under no name).
  // Released on the next connection when the server was lost meanwhile.
  std::vector<std::pair<std::string, unsigned char>> down_keys_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_KEYBOARD_LINUX_H_
