// The text planner: tables of texts whose plans are known, then random texts
// typed on a simulated keyboard that makes each round's changes and checks
// every stroke against what its key types at that moment.
//
// DESKTOPINPUT_PLAN_SEED sets the seed of the random cases (by default a
// new one each run) and DESKTOPINPUT_PLAN_CASES their number (default
// 3000); every run prints the seed, and a failure prints the case.
#include "desktopinput/text_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

using std::chrono::milliseconds;

// A US-like layout: letters on their keys, capitals with Shift, a few
// accented letters on the third level.
struct Layout {
  LayoutTable table;
  std::map<std::pair<std::uint32_t, std::uint32_t>, char32_t> types;  // key, added → character

  void Put(std::uint32_t key, std::uint32_t add, char32_t c) {
    if (!table.Find(c)) table.Add(c, LayoutKey{key, add});
    types.try_emplace({key, add}, c);
  }
};

Layout UsLayout() {
  Layout l;
  for (std::uint32_t i = 0; i < 26; ++i) {
    l.Put(10 + i, 0, U'a' + i);
    l.Put(10 + i, kAddShift, U'A' + i);
  }
  for (std::uint32_t i = 0; i < 10; ++i) l.Put(40 + i, 0, U'0' + i);
  l.Put(50, 0, U' ');
  l.Put(51, 0, U'.');
  l.Put(51, kAddShift, U'>');
  l.Put(52, kAddLevel3, U'é');
  l.Put(53, kAddLevel3, U'ß');
  l.Put(53, kAddLevel3 | kAddShift, U'ẞ');
  return l;
}

std::vector<SpareKey> Spares(std::size_t n) {
  std::vector<SpareKey> s(n);
  for (std::size_t k = 0; k < n; ++k) s[k].key = static_cast<std::uint32_t>(200 + k);
  return s;
}

std::vector<char32_t> Repeat(const std::vector<char32_t>& part, int times) {
  std::vector<char32_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<char32_t> Consecutive(char32_t first, std::size_t count) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(first + static_cast<char32_t>(i));
  return out;
}

// Types `text` on a simulated keyboard as an adapter would: before each
// round, re-planned from the keycodes' state of the moment, it waits until
// the round is ready, makes the round's changes at once and waits for them
// to settle; every stroke takes `stroke` of time. Checks every stroke, each
// change's wait since the keycode's last use, and the rounds' fullness.
// `fault` says what went wrong, empty for nothing (a refusal is a fault only
// where some key or keycode could have typed the character).
struct Outcome {
  std::string fault;
  std::size_t typed = 0;
  std::size_t rounds = 0;  // rounds that changed the keymap
  milliseconds gap{};
  Instant::duration waited{};
};

Outcome Simulate(const std::vector<char32_t>& text, const Layout& layout,
                 std::vector<SpareKey>* spares, Instant* now, std::mt19937_64* rng) {
  Outcome out;
  std::map<std::uint32_t, char32_t> keymap;  // spare keycode → what it types now
  for (const SpareKey& s : *spares) keymap[s.key] = s.holds;
  const TextPlan whole = PlanText(text, layout.table, *spares);
  out.gap = TextReuseGapForRounds(whole.Changes());
  std::size_t usable = static_cast<std::size_t>(
      std::count_if(spares->begin(), spares->end(), [](const SpareKey& s) { return s.usable; }));
  std::uniform_int_distribution<int> stroke_us(0, 2000);
  std::ostringstream fault;
  std::size_t i = 0;
  while (i < text.size()) {
    std::vector<char32_t> rest(text.begin() + static_cast<std::ptrdiff_t>(i), text.end());
    const TextPlan plan = PlanText(rest, layout.table, *spares);
    if (plan.rounds.empty()) return out.fault = "no round", out;
    const Round& r = plan.rounds.front();
    if (r.begin != 0 || r.end > rest.size()) return out.fault = "round out of range", out;
    if (r.end == 0 && r.changes.empty()) {
      // Refused: only right when the character has no key and no keycode
      // may take it.
      if (plan.complete) fault << "a round that types nothing, said complete";
      if (layout.table.Find(rest[0])) fault << "refused a character on the layout";
      if (usable > 0) fault << "refused with " << usable << " usable keycodes";
      out.fault = fault.str();
      return out;
    }
    if (!r.changes.empty()) {
      ++out.rounds;
      const Instant start = *now;
      *now = std::max(*now, RoundReadyAt(r, *spares, out.gap));
      std::set<std::size_t> changed;
      for (const SpareChange& c : r.changes) {
        if (c.spare >= spares->size() || !(*spares)[c.spare].usable) {
          return out.fault = "changed a keycode that is not usable", out;
        }
        if (!changed.insert(c.spare).second) return out.fault = "changed a keycode twice", out;
        const SpareKey& s = (*spares)[c.spare];
        if (s.holds && *now - s.last_use < out.gap) {
          fault << "keycode " << s.key << " changed "
                << std::chrono::duration_cast<milliseconds>(*now - s.last_use).count()
                << " ms after its last use, gap " << out.gap.count() << " ms";
          out.fault = fault.str();
          return out;
        }
        keymap[s.key] = c.c;
        (*spares)[c.spare].holds = c.c;
      }
      *now += kKeymapSettle;
      out.waited += *now - start;
    }
    std::set<std::size_t> through;
    for (std::size_t j = r.begin; j < r.end; ++j) {
      const Stroke& st = plan.strokes[j];
      char32_t typed = 0;
      if (st.on_layout) {
        auto at = layout.types.find({st.layout.key, st.layout.add});
        typed = at == layout.types.end() ? 0 : at->second;
      } else if (st.spare < spares->size() && (*spares)[st.spare].usable) {
        typed = keymap[(*spares)[st.spare].key];
        (*spares)[st.spare].last_use = *now;
        through.insert(st.spare);
      }
      if (typed != rest[j] || st.c != rest[j]) {
        fault << "stroke " << i + j << " typed U+" << std::hex << static_cast<std::uint32_t>(typed)
              << " for U+" << static_cast<std::uint32_t>(rest[j]);
        out.fault = fault.str();
        return out;
      }
      *now += std::chrono::microseconds(stroke_us(*rng));
    }
    // A round ends early only when every keycode it could change was typed
    // through in it.
    if (r.end < rest.size() && through.size() != usable) {
      fault << "a round ended at stroke " << i + r.end << " with " << through.size() << " of "
            << usable << " keycodes typed through";
      out.fault = fault.str();
      return out;
    }
    i += r.end;
    out.typed = i;
  }
  if (out.rounds != whole.Changes()) {
    fault << "typed in " << out.rounds << " rounds, planned in " << whole.Changes();
    out.fault = fault.str();
  }
  return out;
}

TEST(TextPlan, KnownTexts) {
  const Layout us = UsLayout();
  const std::vector<char32_t> cjk20 = Consecutive(0x4E00, 20);
  struct Case {
    const char* what;
    std::vector<char32_t> text;
    std::size_t spares;
    std::size_t rounds;  // that change the keymap
    bool complete;
  } cases[] = {
      {"layout only", CodePoints("Hello World. ß>"), 0, 0, true},
      {"one borrowed character", CodePoints("aäa"), 1, 1, true},
      {"repeats use one keycode", CodePoints("ääää"), 19, 1, true},
      {"no keycode: refused", CodePoints("aä"), 0, 0, false},
      // 20 distinct twice over 19 keycodes: the first 19, then the 20th in
      // place of one not needed before the second pass, ...
      {"20 distinct twice", Repeat(cjk20, 2), 19, 3, true},
      {"19 distinct twice", Repeat(Consecutive(0x4E00, 19), 2), 19, 1, true},
      {"40 distinct twice", Repeat(Consecutive(0x4E00, 40), 2), 19, 5, true},
      {"one keycode, alternating", CodePoints("äöäöäö"), 1, 6, true},
      {"the most distinct", Consecutive(0x80, 450), 19, 24, true},
  };
  for (const Case& c : cases) {
    std::vector<SpareKey> spares = Spares(c.spares);
    Instant now = Instant{} + std::chrono::hours(1);
    std::mt19937_64 rng(1);
    const TextPlan plan = PlanText(c.text, us.table, spares);
    EXPECT_EQ(plan.Changes(), c.rounds) << c.what;
    EXPECT_EQ(plan.complete, c.complete) << c.what;
    // A refusal is no fault when nothing could type the character.
    Outcome o = Simulate(c.text, us, &spares, &now, &rng);
    EXPECT_EQ(o.fault, "") << c.what;
    EXPECT_EQ(o.typed == c.text.size(), c.complete) << c.what;
  }
}

TEST(TextPlan, LayoutStrokesAddWhatTheirKeyNeeds) {
  const Layout us = UsLayout();
  const TextPlan plan = PlanText(CodePoints("aAéẞ"), us.table, {});
  ASSERT_EQ(plan.strokes.size(), 4u);
  EXPECT_EQ(plan.strokes[0].layout, (LayoutKey{10, 0}));
  EXPECT_EQ(plan.strokes[1].layout, (LayoutKey{10, kAddShift}));
  EXPECT_EQ(plan.strokes[2].layout, (LayoutKey{52, kAddLevel3}));
  EXPECT_EQ(plan.strokes[3].layout, (LayoutKey{53, kAddLevel3 | kAddShift}));
  EXPECT_TRUE(plan.complete);
  EXPECT_EQ(plan.Changes(), 0u);
}

TEST(TextPlan, KeycodesAlreadyLentAreUsedAsTheyAreOrLeftAlone) {
  const Layout us = UsLayout();
  std::vector<SpareKey> spares = Spares(3);
  const Instant t = Instant{} + std::chrono::hours(1);
  spares[0].holds = U'ä';  // ours, from an earlier text
  spares[0].last_use = t;
  spares[1].usable = false;  // somebody else's
  spares[1].holds = U'ö';
  const TextPlan plan = PlanText(CodePoints("äöü"), us.table, spares);
  ASSERT_EQ(plan.rounds.size(), 2u);
  // ä is typed where it is; ö may only go to the free keycode, and ü then
  // waits for the keycode of ä.
  EXPECT_EQ(plan.strokes[0].spare, 0u);
  EXPECT_EQ(plan.rounds[0].changes, (std::vector<SpareChange>{{2, U'ö'}}));
  EXPECT_EQ(plan.rounds[1].changes, (std::vector<SpareChange>{{0, U'ü'}}));
  // The first round changes only a free keycode: ready at once.
  EXPECT_EQ(RoundReadyAt(plan.rounds[0], spares, kTextReuseGap), Instant{});
  EXPECT_EQ(RoundReadyAt(plan.rounds[1], spares, milliseconds(40)), t + milliseconds(40));
}

TEST(TextPlan, ReuseGapSharesTheBudgetAmongRounds) {
  struct {
    std::size_t rounds;
    milliseconds gap;
  } cases[] = {
      {0, kTextMappingHold},  {1, kTextMappingHold}, {4, kTextMappingHold}, {5, milliseconds(270)},
      {24, milliseconds(32)}, {30, kTextReuseGap},   {31, kTextReuseGap},   {600, kTextReuseGap},
  };
  for (const auto& c : cases) EXPECT_EQ(TextReuseGapForRounds(c.rounds), c.gap) << c.rounds;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

// Characters to draw alphabets from: some on the layout, most on no key
// (CJK, Cyrillic, Greek, emoji).
std::vector<char32_t> Pool(const Layout& us) {
  std::vector<char32_t> pool;
  for (char32_t c = U'a'; c <= U'z'; ++c) pool.push_back(c);
  for (char32_t c = U'A'; c <= U'Z'; ++c) pool.push_back(c);
  pool.insert(pool.end(), {U' ', U'.', U'é', U'ß'});
  for (char32_t c = 0x430; c < 0x450; ++c) pool.push_back(c);
  for (char32_t c = 0x3B1; c < 0x3CA; ++c) pool.push_back(c);
  for (char32_t c = 0x1F600; c < 0x1F640; ++c) pool.push_back(c);
  for (char32_t c = 0x4E00; pool.size() < 900; ++c) pool.push_back(c);
  (void)us;
  return pool;
}

TEST(TextPlan, RandomTextsTypeExactlyOnASimulatedKeyboard) {
  const std::uint64_t seed = EnvNumber("DESKTOPINPUT_PLAN_SEED", std::random_device{}());
  const std::uint64_t cases = EnvNumber("DESKTOPINPUT_PLAN_CASES", 3000);
  std::printf("text plan: %llu cases, DESKTOPINPUT_PLAN_SEED=%llu\n",
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(seed));
  const Layout us = UsLayout();
  const std::vector<char32_t> pool = Pool(us);
  std::mt19937_64 rng(seed);
  for (std::uint64_t n = 0; n < cases; ++n) {
    // An alphabet of 1 to 600 characters, drawn with Zipf-like weights.
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 600)(rng);
    std::vector<char32_t> alphabet = pool;
    std::shuffle(alphabet.begin(), alphabet.end(), rng);
    alphabet.resize(size);
    const double s = std::uniform_real_distribution<double>(0.6, 1.4)(rng);
    std::vector<double> weights;
    for (std::size_t r = 0; r < size; ++r) weights.push_back(1.0 / std::pow(r + 1.0, s));
    std::discrete_distribution<std::size_t> draw(weights.begin(), weights.end());
    // Up to the 1024 bytes a text may hold.
    const std::size_t bytes = std::uniform_int_distribution<std::size_t>(1, 1024)(rng);
    std::vector<char32_t> text;
    std::string utf8;
    for (;;) {
      const char32_t c = alphabet[draw(rng)];
      std::string more = utf8;
      AppendUtf8(c, &more);
      if (more.size() > bytes) break;
      utf8 = std::move(more);
      text.push_back(c);
    }
    // 0 to 40 spare keycodes, some somebody else's, some lent already.
    Instant now = Instant{} + std::chrono::hours(1);
    std::vector<SpareKey> spares = Spares(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
    for (SpareKey& k : spares) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      if (kind == 0) {
        k.usable = false;
        k.holds = alphabet[draw(rng)];
      } else if (kind <= 3) {
        k.holds = kind == 1 ? pool[rng() % pool.size()] : alphabet[draw(rng)];
        if (std::any_of(spares.begin(), spares.end(), [&](const SpareKey& o) {
              return &o != &k && o.usable && o.holds == k.holds;
            })) {
          k.holds = 0;  // one character is lent to one keycode at a time
        }
        k.last_use = now - milliseconds(std::uniform_int_distribution<int>(0, 400)(rng));
      }
    }
    const std::vector<SpareKey> before = spares;
    const std::size_t usable = static_cast<std::size_t>(
        std::count_if(spares.begin(), spares.end(), [](const SpareKey& k) { return k.usable; }));
    Outcome o = Simulate(text, us, &spares, &now, &rng);
    std::ostringstream where;
    where << "DESKTOPINPUT_PLAN_SEED=" << seed << ", case " << n << ": " << text.size()
          << " characters over " << size << " (Zipf " << s << "), " << before.size()
          << " spare keycodes (" << usable << " usable): ";
    const bool typeable = usable > 0 || std::all_of(text.begin(), text.end(), [&](char32_t c) {
                            return us.table.Find(c).has_value();
                          });
    ASSERT_EQ(o.fault, "") << where.str();
    ASSERT_EQ(o.typed == text.size(), typeable) << where.str();
    // The waits keep to the budget wherever the rounds leave the gap above
    // its floor, and to the floor's share otherwise.
    const auto allowed = std::max<Instant::duration>(
        kTextReuseBudget, (kTextReuseGap + kKeymapSettle) * static_cast<int>(o.rounds));
    ASSERT_LE(o.waited, allowed) << where.str() << o.rounds << " rounds";
    ASSERT_EQ(o.gap, TextReuseGapForRounds(o.rounds)) << where.str();
    ASSERT_GE(o.gap, kTextReuseGap) << where.str();
    if (o.rounds * (kTextMappingHold + kKeymapSettle).count() <= kTextReuseBudget.count()) {
      ASSERT_EQ(o.gap, kTextMappingHold) << where.str();
    }
  }
}

}  // namespace
}  // namespace desktopinput
