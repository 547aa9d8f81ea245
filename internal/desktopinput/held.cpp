/*
 * Keeps held keys and buttons as bits and loans in a fixed table, and picks the record this
 * process writes to. Held() follows one pointer, which starts at a local record; UseSharedRecord
 * moves only the pointer, so marks made earlier stay behind in the old record. Keys and buttons go
 * through the same bit helpers, while loans are found by scanning.
 */
#include "desktopinput/held.h"

namespace desktopinput {
namespace {
HeldRecord own_record;
HeldRecord* record = &own_record;
}  // namespace

HeldRecord& Held() { return *record; }

void UseSharedRecord(HeldRecord* shared) { record = shared; }

void HeldRecord::Mark(Word* words, unsigned n, unsigned limit, bool held) {
  if (n >= limit) return;
  // Key 200, for example, is bit 8 of word 3.
  const std::uint64_t bit = std::uint64_t{1} << (n % 64);
  if (held) {
    words[n / 64].fetch_or(bit, std::memory_order_relaxed);
  } else {
    words[n / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

bool HeldRecord::Marked(const Word* words, unsigned n, unsigned limit) {
  if (n >= limit) return false;
  return (words[n / 64].load(std::memory_order_relaxed) >> (n % 64)) & 1;
}

std::vector<unsigned> HeldRecord::List(const Word* words, unsigned limit) {
  std::vector<unsigned> out;
  for (unsigned n = 0; n < limit; ++n) {
    if (Marked(words, n, limit)) out.push_back(n);
  }
  return out;
}

bool HeldRecord::Lend(unsigned key, std::uint64_t value) {
  Loan* free = nullptr;
  // The scan goes on past a free slot, since this key's loan may sit behind one given back
  // earlier; stopping there would lend the key twice.
  for (Loan& l : lent_) {
    if (l.value.load(std::memory_order_relaxed) == 0) {
      if (!free) free = &l;
    } else if (l.key.load(std::memory_order_relaxed) == key) {
      l.value.store(value, std::memory_order_relaxed);
      return true;
    }
  }
  if (!free) return false;
  free->key.store(key, std::memory_order_relaxed);
  free->value.store(value, std::memory_order_release);  // after its key
  return true;
}

void HeldRecord::GiveBack(unsigned key) {
  for (Loan& l : lent_) {
    if (l.value.load(std::memory_order_relaxed) != 0 &&
        l.key.load(std::memory_order_relaxed) == key) {
      // The old key number stays in the slot, so a key counts only while its value is nonzero.
      l.value.store(0, std::memory_order_relaxed);
    }
  }
}

std::vector<std::pair<unsigned, std::uint64_t>> HeldRecord::Lent() const {
  std::vector<std::pair<unsigned, std::uint64_t>> out;
  for (const Loan& l : lent_) {
    const std::uint64_t v = l.value.load(std::memory_order_relaxed);
    if (v != 0) out.emplace_back(l.key.load(std::memory_order_relaxed), v);
  }
  return out;
}

bool HeldRecord::Empty() const {
  for (const Word& w : keys_) {
    if (w.load(std::memory_order_relaxed) != 0) return false;
  }
  if (buttons_.load(std::memory_order_relaxed) != 0) return false;
  for (const Loan& l : lent_) {
    if (l.value.load(std::memory_order_relaxed) != 0) return false;
  }
  return true;
}

// Leaves desktop_ alone, so WrittenBy() still answers afterwards.
void HeldRecord::Clear() {
  for (Word& w : keys_) w.store(0, std::memory_order_relaxed);
  buttons_.store(0, std::memory_order_relaxed);
  for (Loan& l : lent_) l.value.store(0, std::memory_order_relaxed);
}

}  // namespace desktopinput
