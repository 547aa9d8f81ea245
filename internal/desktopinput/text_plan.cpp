#include "desktopinput/text_plan.h"

#include <algorithm>
#include <unordered_map>

#include "desktopinput/utf8.h"

namespace desktopinput {

std::chrono::milliseconds TextReuseGapForRounds(std::size_t rounds) {
  rounds = std::max<std::size_t>(1, rounds);
  auto share = kTextReuseBudget / static_cast<std::chrono::milliseconds::rep>(rounds);
  return std::clamp(share - kKeymapSettle, kTextReuseGap, kTextMappingHold);
}

std::chrono::milliseconds TextReuseGap(std::size_t distinct, std::size_t slots) {
  if (slots == 0) return kTextReuseGap;
  // Keycodes still lent from an earlier text may be lent again in the first
  // round too, so every round counts.
  return TextReuseGapForRounds((distinct + slots - 1) / slots);
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(NextCodePoint(s, &i));
  return out;
}

void LayoutTable::Add(char32_t c, LayoutKey k) {
  auto at = std::lower_bound(keys_.begin(), keys_.end(), c,
                             [](const auto& e, char32_t x) { return e.first < x; });
  if (at != keys_.end() && at->first == c) return;
  keys_.insert(at, {c, k});
}

std::optional<LayoutKey> LayoutTable::Find(char32_t c) const {
  auto at = std::lower_bound(keys_.begin(), keys_.end(), c,
                             [](const auto& e, char32_t x) { return e.first < x; });
  if (at == keys_.end() || at->first != c) return std::nullopt;
  return at->second;
}

std::size_t TextPlan::Changes() const {
  return static_cast<std::size_t>(std::count_if(rounds.begin(), rounds.end(),
                                                [](const Round& r) { return !r.changes.empty(); }));
}

TextPlan PlanText(const std::vector<char32_t>& text, const LayoutTable& layout,
                  const std::vector<SpareKey>& spares) {
  TextPlan plan;
  const std::size_t n = text.size();
  plan.strokes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    plan.strokes[i].c = text[i];
    if (std::optional<LayoutKey> k = layout.Find(text[i])) {
      plan.strokes[i].on_layout = true;
      plan.strokes[i].layout = *k;
    }
  }
  // next[i]: the next stroke after i with the same character that needs a
  // spare keycode, n for none.
  std::vector<std::size_t> next(n, n);
  std::unordered_map<char32_t, std::size_t> first;  // character, its first stroke
  for (std::size_t i = n; i-- > 0;) {
    if (plan.strokes[i].on_layout) continue;
    auto [at, fresh] = first.try_emplace(text[i], i);
    if (!fresh) {
      next[i] = at->second;
      at->second = i;
    }
  }
  // What each keycode holds as the plan goes on, and, for what it holds,
  // the next stroke that needs it.
  std::vector<char32_t> holds(spares.size());
  std::vector<std::size_t> needed_at(spares.size(), n);
  // The last stroke through each keycode, plus one; 0 before the text.
  std::vector<std::size_t> last_stroke(spares.size());
  for (std::size_t k = 0; k < spares.size(); ++k) holds[k] = spares[k].usable ? spares[k].holds : 0;
  for (std::size_t k = 0; k < spares.size(); ++k) {
    auto at = holds[k] ? first.find(holds[k]) : first.end();
    if (at != first.end()) needed_at[k] = at->second;
  }
  std::vector<bool> pinned(spares.size());  // typed through in this round
  Round round;
  for (std::size_t i = 0; i < n; ++i) {
    Stroke& st = plan.strokes[i];
    if (st.on_layout) continue;
    std::size_t pick = spares.size();
    for (std::size_t k = 0; k < spares.size() && pick == spares.size(); ++k) {
      if (holds[k] != 0 && holds[k] == st.c) pick = k;
    }
    if (pick == spares.size()) {
      // A keycode that holds nothing, else the one needed again the latest,
      // else the one unused the longest.
      for (std::size_t k = 0; k < spares.size(); ++k) {
        if (!spares[k].usable || pinned[k]) continue;
        if (pick == spares.size()) {
          pick = k;
          continue;
        }
        const bool empty = holds[k] == 0, pick_empty = holds[pick] == 0;
        if (empty != pick_empty) {
          if (empty) pick = k;
          continue;
        }
        if (needed_at[k] != needed_at[pick]) {
          if (needed_at[k] > needed_at[pick]) pick = k;
          continue;
        }
        if (last_stroke[k] != last_stroke[pick]) {
          if (last_stroke[k] < last_stroke[pick]) pick = k;
          continue;
        }
        if (spares[k].last_use < spares[pick].last_use) pick = k;
      }
      if (pick == spares.size()) {
        // Every keycode is typed through in this round: the next takes over.
        if (std::none_of(pinned.begin(), pinned.end(), [](bool p) { return p; })) {
          round.end = i;
          plan.rounds.push_back(round);
          plan.complete = false;
          return plan;
        }
        round.end = i;
        plan.rounds.push_back(std::move(round));
        round = Round{};
        round.begin = i;
        std::fill(pinned.begin(), pinned.end(), false);
        --i;  // this stroke again, in the new round
        continue;
      }
      holds[pick] = st.c;
      round.changes.push_back({pick, st.c});
    }
    pinned[pick] = true;
    last_stroke[pick] = i + 1;
    st.spare = pick;
    needed_at[pick] = next[i];
  }
  round.end = n;
  plan.rounds.push_back(std::move(round));
  return plan;
}

bool RoundRetakesUnconfirmed(const Round& round, const std::vector<SpareKey>& spares,
                             Instant confirmed) {
  return std::any_of(round.changes.begin(), round.changes.end(), [&](const SpareChange& c) {
    const SpareKey& s = spares[c.spare];
    return s.holds && s.last_use != Instant{} && s.last_use >= confirmed;
  });
}

Instant RoundReadyAt(const Round& round, const std::vector<SpareKey>& spares,
                     std::chrono::milliseconds gap, Instant confirmed) {
  Instant ready{};
  for (const SpareChange& c : round.changes) {
    const SpareKey& s = spares[c.spare];
    if (s.holds && (confirmed == Instant{} || s.last_use >= confirmed)) {
      ready = std::max(ready, s.last_use + gap);
    }
  }
  return ready;
}

}  // namespace desktopinput
