// The spare keycodes of an X server's keymap (no keysyms of their own, no
// modifier) that texts lend to their characters, one round of changes at a
// time, and give back once their hold has passed.
//
// Several helpers may lend on one display, and a helper may die with
// keycodes lent. So what is lent is made visible on the server: the root
// window's property kLentProperty lists each keycode a helper lent with the
// keysym it gave it, and the lender owns a selection named after the
// keycode, through a window of its own that kLenderProperty marks. The
// server gives a dead client's selections up, so a keycode that is listed,
// still shows the listed keysym and whose selection no lender's window owns
// was lent by a helper that is gone: it is taken back. One whose selection
// a lender owns is a live helper's, and one not listed is some other
// client's: both are left alone. The list and the selections are only
// hints, which any client can write: a keycode is changed only where the
// keymap itself shows it spare (no keysym) or lent, by the mark a lender
// leaves on it (kLentMark among its explicit components, on one level of
// one group). Every look and change happens under a grab of the server,
// and no grab is held across a wait.
#ifndef DESKTOPINPUT_X11_SPARE_KEYCODES_LINUX_H_
#define DESKTOPINPUT_X11_SPARE_KEYCODES_LINUX_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "desktopinput/input.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/x11/connection_linux.h"
#include "desktopinput/x11/focus_ping_linux.h"

namespace desktopinput {

inline constexpr char kLentProperty[] = "_DESKTOP_INPUT_LENT_KEYCODES";
// The selection a lender owns for keycode N is this prefix and N in decimal.
inline constexpr char kLentSelectionPrefix[] = "_DESKTOP_INPUT_KEYCODE_";
// The property, on its window, that says a selection's owner is a lender.
inline constexpr char kLenderProperty[] = "_DESKTOP_INPUT_LENDER";
// The explicit components (XKB's) a lent keycode carries besides its one
// keysym: its interpretation, behaviour and repeat set by hand, which no
// layout does for a key of one level that types a character. None of them
// changes what the key types, nor what a change through the core protocol
// makes of it.
inline constexpr unsigned kLentMark = (1U << 4) | (1U << 5) | (1U << 6);

// Whether a lender (a helper, by its window's mark) owns `selection` now.
bool OwnedByALender(_XDisplay* dpy, unsigned long selection);

// How often a text that finds every spare keycode lent by live helpers looks
// again, until its deadline.
inline constexpr std::chrono::milliseconds kLentPoll{25};

class X11SpareKeycodes {
 public:
  explicit X11SpareKeycodes(X11Connection& conn) : conn_(conn), ping_(conn) {}

  // On a new connection: makes the window that owns what this lends.
  void Start();
  // Forgets everything, as the connection closes (the server destroys the
  // window and gives up its selections).
  void Stop();
  // Lists the spare keycodes from the server's keymap again, keeping those
  // this lends that still show their character, and takes back those that a
  // helper now gone left lent.
  void Find();

  // Whether keycode kc is one of them (lent or not).
  bool Contains(int kc) const;
  // Whether every keycode from `first` on, `count` of them, is one.
  bool OnlySpare(int first, int count) const;
  // Whether a change of the keymap from `first`, `count` keycodes, is one of
  // those this made and whose announcement has not come yet.
  bool OwnChange(int first, int count);

  // How many rounds that change the keymap a text of `chars` takes as the
  // keycodes are now; nothing when it cannot be typed at all (a character
  // on no key of the layout, and no spare keycode).
  std::optional<std::size_t> Changes(const std::vector<char32_t>& chars,
                                     const LayoutTable& layout) const;

  // The first round of `rest`, planned from the keycodes as they are now:
  // each stroke with the keycode it goes through. `lends` when the round
  // needs LendRound first (it changes the keymap or types through lent
  // keycodes, which are looked at again), or when it types nothing.
  struct KeyStroke {
    std::uint32_t key = 0;  // the keycode
    std::uint32_t add = 0;  // kAddShift, kAddLevel3 (for a key of the layout)
    bool lent = false;      // through a lent keycode
  };
  struct KeyRound {
    std::vector<KeyStroke> strokes;
    bool lends = false;
  };
  KeyRound NextRound(const std::vector<char32_t>& rest, const LayoutTable& layout) const;

  // Makes the first round of `rest` (planned again from the keycodes as
  // the server shows them): waits until its changes may be made (a keycode
  // taken from another character once the focused client has read the
  // strokes through it, or, where the client does not say so, `gap` after
  // its last use), makes them and waits for them to settle. *round is then
  // that round, whose strokes may be typed. False when the round fails or
  // cannot be made before `deadline`, or when no keycode may take the
  // character.
  bool LendRound(const std::vector<char32_t>& rest, const LayoutTable& layout,
                 std::chrono::milliseconds gap, Instant deadline, KeyRound* round);
  // Lent keycode `key` was just typed through.
  void Used(std::uint32_t key, Instant t);

  // Gives back the keycodes lent whose hold has passed by `now`, or all.
  void GiveBack(Instant now, bool all);
  // Keycodes currently lent.
  std::size_t Borrowed() const;
  // The last use of a keycode still lent; the epoch when none is.
  Instant LastUse() const;

 private:
  // What the root window's list says: keycode, keysym.
  using Listed = std::vector<std::pair<unsigned long, unsigned long>>;
  class Grabbed;
  Listed ReadListed();
  void WriteListed(const Listed& listed);
  // The selection of keycode kc, interned on first use (0 on failure).
  unsigned long SelectionOf(int kc);
  // Takes ownership of keycode kc as lent with `sym` (0: gives it up).
  void Claim(int kc, unsigned long sym, Listed* listed);
  // Gives back, on a new connection, what the held record says was lent on
  // an earlier one that was lost.
  void TakeBackFormer();
  // Makes the changes of round `r` once more, as they are: a second notice
  // of them for every client.
  bool Reannounce(const Round& r);
  // The first round of `plan`, with the keycodes of its strokes.
  KeyRound FirstRound(const TextPlan& plan) const;
  // Notes a change of ours, so that its announcement is known.
  void NoteChange(int first, int count);

  X11Connection& conn_;
  X11FocusPing ping_;
  unsigned long window_ = 0;                     // owns the selections; 0 before Start
  std::array<unsigned long, 256> selections_{};  // by keycode; 0 until interned
  unsigned long lent_atom_ = 0;
  std::vector<SpareKey> spares_;
  std::vector<std::pair<int, int>> own_changes_;  // first keycode, count; not yet announced
  std::vector<unsigned long> former_windows_;     // of lost connections, not yet taken back
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_SPARE_KEYCODES_LINUX_H_
