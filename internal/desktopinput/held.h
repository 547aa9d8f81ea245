// What the helper may hold on its desktop, kept where its watcher
// (watcher.h) finds it once the helper has ended: keys and buttons in the
// desktop's own numbers, and keys lent to characters with what each was
// lent to. A desktop marks a key or button before its press goes out and
// clears it only once its release is known to have arrived, so a helper
// that ends at any moment leaves a superset of what it holds. Releasing a
// key or button that is already up leaves nothing down: the X server drops
// it; elsewhere (sway's buttons, Windows) the focused client may see one
// more release.
//
// Written by the command loop's thread only; read by the watcher only after
// the helper has ended. Every field is a lock-free atomic, so that a write
// cut short by the end leaves each field whole, and the record may live in
// memory shared between the two processes.
#ifndef DESKTOPINPUT_HELD_H_
#define DESKTOPINPUT_HELD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace desktopinput {

class HeldRecord {
 public:
  // Key numbers below this (X keycodes are below 256, evdev codes below
  // 768, macOS key codes below 128); others are not recorded.
  static constexpr unsigned kKeys = 1024;
  static constexpr unsigned kButtons = 32;
  // Keys lent at once: every X keycode.
  static constexpr std::size_t kLent = 256;

  // Which desktop wrote the record, so that the watcher releases through
  // the same kind of connection. Set once, before anything is marked.
  enum class Desktop : std::uint32_t {
    kNone = 0,
    kX11 = 1,
    kMac = 2,
    kWayland = 3,
    kPortal = 4,  // a portal session on a compositor that keeps what it held (KWin)
  };

  void SetDesktop(Desktop d) { desktop_.store(static_cast<std::uint32_t>(d)); }
  Desktop WrittenBy() const { return static_cast<Desktop>(desktop_.load()); }

  void MarkKey(unsigned key, bool held) { Mark(keys_, key, kKeys, held); }
  bool KeyMarked(unsigned key) const { return Marked(keys_, key, kKeys); }
  void MarkButton(unsigned button, bool held) { Mark(&buttons_, button, kButtons, held); }
  bool ButtonMarked(unsigned button) const { return Marked(&buttons_, button, kButtons); }

  // `value` is what the key was lent to (an X keysym); never 0. Lending a
  // key that is lent already replaces its value. False when the record is
  // full, and then nothing may be lent.
  bool Lend(unsigned key, std::uint64_t value);
  void GiveBack(unsigned key);

  std::vector<unsigned> Keys() const { return List(keys_, kKeys); }
  std::vector<unsigned> Buttons() const { return List(&buttons_, kButtons); }
  std::vector<std::pair<unsigned, std::uint64_t>> Lent() const;
  // Nothing held and nothing lent.
  bool Empty() const;
  void Clear();

 private:
  using Word = std::atomic<std::uint64_t>;
  static_assert(Word::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
                "the record is shared with another process");

  static void Mark(Word* words, unsigned n, unsigned limit, bool held);
  static bool Marked(const Word* words, unsigned n, unsigned limit);
  static std::vector<unsigned> List(const Word* words, unsigned limit);

  std::atomic<std::uint32_t> desktop_{0};
  Word keys_[kKeys / 64]{};
  Word buttons_{0};
  // A slot is free while its value is 0; its key is written first.
  struct Loan {
    std::atomic<std::uint32_t> key{0};
    Word value{0};
  };
  Loan lent_[kLent]{};
};

// The record of this process: the page shared with the watcher once one
// has started (watcher.h), a record of the process's own until then and
// where there is none.
HeldRecord& Held();
// For the watcher's start only, before any other thread: makes `shared`
// the record of this process.
void UseSharedRecord(HeldRecord* shared);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_HELD_H_
