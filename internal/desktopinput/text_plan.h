// How a text is typed on a keyboard whose layout does not hold all of its
// characters: each character goes through a key of the layout (with Shift or
// the third level added where it needs one), or through a spare keycode that
// is given that character for a while. A spare keycode holds one character
// at a time, so a text with more such characters than there are spare
// keycodes is typed in rounds: before each round some spare keycodes take
// new characters, in one change of the keymap, and the round's strokes
// follow.
//
// The plan is a pure function of the text, the layout's table and the state
// of the spare keycodes; it knows nothing of the desktop, whose adapter
// builds the table (from an X server's keymap or an XKB keymap) and makes
// the changes. Pure; any thread.
#ifndef DESKTOPINPUT_TEXT_PLAN_H_
#define DESKTOPINPUT_TEXT_PLAN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "desktopinput/input.h"

namespace desktopinput {

// How long a spare keycode keeps the character it typed after its last use.
// Clients look the character up when they get round to the event, which can
// be well after it was posted.
inline constexpr std::chrono::milliseconds kTextMappingHold{300};
// How long after a change of the keymap the changed keycodes are first
// pressed. Clients that fetch the keymap once the change is announced
// (browsers, GTK, Qt) would read a press that comes sooner with the old one.
inline constexpr std::chrono::milliseconds kKeymapSettle{30};
// A text with more such characters than there are spare keycodes gives a
// keycode a new character; it waits first until a while after the keycode's
// last use, so that a client behind still reads the right character. A
// short text waits as long as the hold; a long one shares kTextReuseBudget
// among its rounds (each round also waits kKeymapSettle), but never waits
// less than kTextReuseGap.
inline constexpr std::chrono::milliseconds kTextReuseGap{20};
inline constexpr std::chrono::milliseconds kTextReuseBudget{1500};
// The most distinct characters one text can hold: the 124 one-byte
// characters a text may carry (all of ASCII but NUL, tab, line feed and
// carriage return) and 450 two-byte ones fill its 1024 bytes.
inline constexpr std::size_t kMaxTextCharacters = 574;

// The wait before giving a keycode a new character, for a text typed in
// `rounds` rounds.
std::chrono::milliseconds TextReuseGapForRounds(std::size_t rounds);
// The same for a text of `distinct` characters that need a spare keycode,
// typed through `slots` of them, each character taking a keycode once.
std::chrono::milliseconds TextReuseGap(std::size_t distinct, std::size_t slots);

// The code points of UTF-8 text; each byte that does not start a valid
// sequence counts as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view s);

// Modifiers a stroke adds for the time of its key: the layout's Shift and
// its third level (AltGr).
inline constexpr std::uint32_t kAddShift = 1;
inline constexpr std::uint32_t kAddLevel3 = 2;

// A key of the layout and the modifiers to add to type a character on it.
struct LayoutKey {
  std::uint32_t key = 0;  // the desktop's keycode
  std::uint32_t add = 0;  // kAddShift, kAddLevel3, both or neither
  bool operator==(const LayoutKey&) const = default;
};

// Which characters the layout types, on which key with which modifiers
// added, in the keyboard's state of the moment.
class LayoutTable {
 public:
  // The first key given for a character is the one kept.
  void Add(char32_t c, LayoutKey k);
  std::optional<LayoutKey> Find(char32_t c) const;
  std::size_t Size() const { return keys_.size(); }

 private:
  std::vector<std::pair<char32_t, LayoutKey>> keys_;  // sorted by character
};

// A spare keycode as the plan finds it.
struct SpareKey {
  std::uint32_t key = 0;  // the desktop's keycode
  char32_t holds = 0;     // the character it was given, 0 for none
  Instant last_use{};     // the last stroke through it for that character
  bool usable = true;     // false: someone else's, never to be changed
};

// One character of the text: through a key of the layout, or through the
// spare keycode spares[spare] once its round has given it the character.
struct Stroke {
  char32_t c = 0;
  bool on_layout = false;
  LayoutKey layout;
  std::size_t spare = 0;
};

// Spare keycode spares[spare] takes character c.
struct SpareChange {
  std::size_t spare = 0;
  char32_t c = 0;
  bool operator==(const SpareChange&) const = default;
};

// The strokes [begin, end) follow the round's changes. A round with no
// changes only types (characters on the layout, or spare keycodes that hold
// theirs already).
struct Round {
  std::size_t begin = 0, end = 0;
  std::vector<SpareChange> changes;
};

struct TextPlan {
  std::vector<Stroke> strokes;  // one per character
  std::vector<Round> rounds;    // consecutive, from stroke 0
  // The strokes from rounds.back().end on cannot be typed: a character on
  // no key of the layout, and no spare keycode that may take it.
  bool complete = true;
  // Rounds that change the keymap.
  std::size_t Changes() const;
};

// The plan for `text`. Each round gives as many characters a spare keycode
// as it can: a keycode that holds nothing first, else the one whose
// character the text needs again the latest (or never), so that the fewest
// rounds follow; a keycode the round types through is not changed in it.
TextPlan PlanText(const std::vector<char32_t>& text, const LayoutTable& layout,
                  const std::vector<SpareKey>& spares);

// The first moment the changes of `round` may be made: `gap` after the
// last use of every keycode it takes from another character, with `spares`
// as they are when the round is about to be made. A keycode last used
// before `confirmed` (the client typed to said it had read every stroke
// sent until then) may change at once.
Instant RoundReadyAt(const Round& round, const std::vector<SpareKey>& spares,
                     std::chrono::milliseconds gap, Instant confirmed = Instant{});
// Whether `round` takes a keycode from another character that was typed
// through at or after `confirmed`.
bool RoundRetakesUnconfirmed(const Round& round, const std::vector<SpareKey>& spares,
                             Instant confirmed);

// When a spare keycode that holds a character may be emptied: the hold
// after its last use.
inline Instant GiveBackAt(const SpareKey& s) { return s.last_use + kTextMappingHold; }

}  // namespace desktopinput

#endif  // DESKTOPINPUT_TEXT_PLAN_H_
