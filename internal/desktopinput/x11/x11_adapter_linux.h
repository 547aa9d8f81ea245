// The Linux desktop under X11: posts pointer, wheel, key and text events
// through the XTEST extension and lists the RandR monitors of the default
// screen. The connection to the session's X display opens on first use and
// is opened again after it was lost; Xlib is never allowed to print or to end
// the process. No call waits on the server for longer than kServerDeadline:
// a server that misses it is treated as lost. Used from the command loop's
// thread only; the deadline's watcher runs on a thread of its own and meets
// it under a lock.
//
// The free functions and WheelAxis are the pure parts, exposed for tests.
#ifndef DESKTOPINPUT_X11_ADAPTER_LINUX_H_
#define DESKTOPINPUT_X11_ADAPTER_LINUX_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"

// Xlib's types, kept out of this header on purpose; the names are Xlib's.
struct _XDisplay;       // Display
struct _XkbDesc;        // XkbDescRec
struct _XkbMapChanges;  // XkbMapChangesRec
union _XEvent;          // XEvent

namespace desktopinput {

// The longest any call may wait on the X server (for a reply, for room to
// write, for the connection to be set up). A stopped or hung server misses
// it and is treated as lost; a live one answers in well under a millisecond.
inline constexpr std::chrono::milliseconds kServerDeadline{500};

// Wheel travel: 3 clicks of the wheel buttons per 160 pixels, the ratio most
// X toolkits use the other way round, so a click here scrolls what a click
// of a real wheel would.
inline constexpr double kWheelPixels = 160;
inline constexpr double kWheelClicks = 3;
// A wheel event never asks for more clicks than this per axis.
inline constexpr int kMaxWheelClicks = 64;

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

// The evdev scan code of the key at the position that `code` names in the
// browser's naming ("KeyA" is KEY_A, 30); nullopt for any other text.
std::optional<int> EvdevKeyCode(std::string_view code);

// The XKB key name of that position ("AC01" for "KeyA"); empty for any other
// text.
std::string_view XkbKeyName(std::string_view code);

// origin + normalised × (extent − 1), each step rounded once, to the nearest
// pixel. nullopt when that is NaN or outside the 16-bit coordinate range of
// the X protocol.
std::optional<int> PixelOf(double origin, double extent, double normalised);

// Turns wheel travel along one axis into whole clicks. What does not make a
// whole click is carried to the next event of the same direction, so slow
// trackpad scrolling still scrolls; a change of direction drops it.
class WheelAxis {
 public:
  // Signed clicks for `pixels` of travel, with the sign of the travel. NaN
  // and travel beyond kMaxWheelClicks clicks are cut to what fits.
  int Clicks(double pixels);
  double Remainder() const { return remainder_; }

 private:
  double remainder_ = 0;  // always less than one click, same sign as the last travel
};

// The code points of UTF-8 text; each byte that does not start a valid
// sequence counts as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view s);

// The X keysym of a character: Latin-1 printables are their own keysym,
// everything else the Unicode keysym 0x01000000 + code point.
unsigned long KeysymOf(char32_t c);

class X11Adapter final : public Adapter {
 public:
  // `display` names the X display; empty means the one the session names,
  // and when it names none the adapter never tries to connect.
  explicit X11Adapter(std::string display = {});
  // Gives every borrowed keycode back (after its hold has passed) and closes.
  ~X11Adapter() override;
  X11Adapter(const X11Adapter&) = delete;
  X11Adapter& operator=(const X11Adapter&) = delete;

  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  // True when the display can be opened and offers XTEST. X11 has no prompt.
  bool Permission(bool prompt) override;

  // Keycodes currently lent to characters; for tests.
  std::size_t BorrowedKeycodes() const;

 private:
  class Deadline;
  // Arms the deadline for as long as it lives.
  class Waiting;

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

  bool Connect();
  // Whether the server has answered the question of knock_fd_, waiting up
  // to the deadline when `wait`; closes it once answered.
  bool Answers(bool wait);
  void Disconnect();
  // Reads what the server has sent so far without waiting; notes a change
  // of the monitors, and a change of the keymap that is not one of ours
  // marks what was loaded of it stale.
  void TakeEvents();
  // Asks the server for the monitor list; false when it could not.
  bool RefreshMonitors();
  // A sleep during which no deadline runs.
  void SleepUntil(Instant t);
  // A round trip; true when no X error came in and the connection lives.
  bool Sync();
  // The same check, once a reply has already waited for the server.
  bool Confirmed();
  bool Healthy() const;
  // Loads key names, the layout and the spare keycodes again where stale.
  void Refresh();
  void LoadKeyboard();
  void LoadLayout();
  void FindSpareKeycodes();
  bool OnlySlots(int first, int count) const;
  // Marks the keymap stale after a change announced that is not ours.
  void NoteMapping(const _XEvent& ev);
  // Remembers a keymap change of ours, so that its announcement is known.
  void NoteChange(const _XkbMapChanges& changes);
  std::optional<unsigned char> KeycodeOf(std::string_view code) const;
  bool MotionTo(int x, int y);
  bool Click(unsigned int button);
  Status Type(std::string_view text, Instant deadline);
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
  void GiveBack(Instant now, bool all);

  std::string display_;
  _XDisplay* dpy_ = nullptr;
  bool lost_ = false;              // set by the IO error handler
  unsigned long errors_seen_ = 0;  // X errors counted when last checked
  bool xtest_ = false;
  bool monitors_ = false;  // RandR 1.5 or later: monitors can be listed
  bool evdev_ = true;      // keycodes are evdev + 8
  std::vector<std::pair<std::string, unsigned char>> key_names_;  // XKB name → keycode
  bool stale_ = true;                             // the keymap changed since it was loaded
  _XkbDesc* xkb_ = nullptr;                       // the layout's keys, types and modifier map
  unsigned char shift_key_ = 0;                   // a key that adds Shift, 0 for none
  unsigned char level3_key_ = 0;                  // a key that selects the third level (AltGr)
  unsigned int level3_mask_ = 0;                  // the modifier that key sets
  unsigned int added_ = 0;                        // modifiers the adapter holds while typing
  int xkb_event_ = -1;                            // XKB's event code on this connection, or -1
  std::vector<std::pair<int, int>> own_changes_;  // first keycode, count; not yet announced
  std::vector<Slot> slots_;
  bool unsynced_ = false;  // keys posted since the last round trip
  WheelAxis wheel_x_, wheel_y_;

  std::unique_ptr<Deadline> deadline_;  // started with the first connection
  int knock_fd_ = -1;                   // asks whether the server answers
  bool knock_sent_ = false;             // the question went out
  int randr_event_ = -1;                // RandR's first event code, or -1
  std::vector<Display> monitors_list_;  // as the server last listed them
  bool monitors_stale_ = true;          // a change announced since
  bool just_read_ = false;              // Permission read, nothing since
  // Pressed on the server through this adapter and not released there: key
  // names with the keycode they went down with, and X buttons. Released on
  // the next connection when the server was lost meanwhile.
  std::vector<std::pair<std::string, unsigned char>> down_keys_;
  std::vector<unsigned int> down_buttons_;

  // What the held record (held.h) keeps until the server confirms it: keys
  // and buttons marked before their press, cleared once a round trip after
  // their release has come back; keycodes lent, likewise given back.
  enum class Mark { kKey, kButton, kLoan };
  void MarkDown(Mark kind, unsigned n);
  void MarkUp(Mark kind, unsigned n);
  void ConfirmMarks();
  std::vector<std::pair<Mark, unsigned>> unconfirmed_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_ADAPTER_LINUX_H_
