#include "desktopinput/mac/mac_adapter_darwin.h"

#include <ApplicationServices/ApplicationServices.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "desktopinput/held.h"
#include "desktopinput/mac/click_interval_darwin.h"
#include "desktopinput/mac/native_darwin.h"
#include "desktopinput/point.h"
#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

constexpr std::array<std::uint64_t, kKeyCount> kKeyFlags = [] {
  std::array<std::uint64_t, kKeyCount> flags{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) flags[i] = ModifierFlag(kKeys[i].name);
  return flags;
}();

bool IsHighSurrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The key that text goes out on, and the position of its name: text posts
// it as a key of its own too.
constexpr std::uint16_t kTextKey = 0;
constexpr std::size_t kTextKeyIndex = *KeyIndex("KeyA");
static_assert(kKeys[kTextKeyIndex].mac == kTextKey);

// Marks a button in the record the watcher reads; numbers the adapter never
// presses are not recorded.
void MarkButton(std::int64_t button, bool held) {
  if (button >= 0 && button < HeldRecord::kButtons) {
    Held().MarkButton(static_cast<unsigned>(button), held);
  }
}

// Room of the display list; the platform never stores more.
constexpr std::uint32_t kMaxDisplays = 32;

// The bridge takes the low 32 bits of every integer; the conversion is
// modular, so it is defined for every value.
std::int32_t Low32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Appends s as UTF-16, with each byte that starts no well-formed UTF-8
// sequence as one U+FFFD.
void AppendTextUtf16(std::string_view s, std::vector<std::uint16_t>* out) {
  for (std::size_t i = 0; i < s.size();) AppendUtf16(NextCodePoint(s, &i), out);
}

}  // namespace

std::int64_t IntervalNanoseconds(double seconds) {
  const double ns = seconds * 1e9;
  // NaN has no sensible interval; 0 lets no later press continue a sequence
  // in practice. Out-of-range values saturate, as the nearest the type holds.
  if (ns != ns) return 0;
  if (ns >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (ns < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);  // in range: truncates toward zero
}

MacAdapter::MacAdapter() {
  // Buttons 0 to 2 are all a validated event can name.
  buttons_.reserve(3);
  Held().SetDesktop(HeldRecord::Desktop::kMac);
}

Status MacAdapter::Apply(const Event& e, const Display& d, Instant deadline) {
  if (Clock::now() >= deadline) return kErrInput;
  // Points as they are: the system takes fractions of a point.
  const double x = PointOf(d.X, d.Width, e.X);
  const double y = PointOf(d.Y, d.Height, e.Y);

  std::int32_t kind = bridge::kKindMotion;
  std::int32_t key = 0;
  std::int32_t clicks = 0;
  std::int32_t preserve_cursor = 0;
  std::int32_t down = e.Down ? 1 : 0;
  std::int32_t button = Low32(e.Button);

  const EventType type = TypeOf(e);
  if (type == EventType::kMove) {
    clicks_.Move(x, y);
    if (!buttons_.empty()) {
      button = Low32(buttons_.front());
      down = 1;
    }
  } else if (type == EventType::kButton) {
    const Instant now = Clock::now();
    const std::int64_t interval = IntervalNanoseconds(DoubleClickInterval());
    clicks = Low32(clicks_.Button(e.Button, e.Down, x, y, now, interval));
    const auto at = std::find(buttons_.begin(), buttons_.end(), e.Button);
    if (e.Down && at == buttons_.end()) buttons_.push_back(e.Button);
    if (!e.Down && at != buttons_.end()) buttons_.erase(at);
    preserve_cursor = e.X < 0 && e.Y < 0 ? 1 : 0;
    kind = bridge::kKindButton;
  } else if (type == EventType::kWheel) {
    kind = bridge::kKindWheel;
  } else if (type == EventType::kKey) {
    const std::optional<std::size_t> index = KeyIndex(e.Code);
    if (!index) return kErrInput;
    held_.set(*index, e.Down);
    key = kKeys[*index].mac;
    kind = bridge::kKindKey;
  } else if (type == EventType::kText) {
    kind = bridge::kKindKey;
    down = 1;
  } else {
    return kErrInput;
  }

  std::uint64_t flags = 0;
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (held_[i]) flags |= kKeyFlags[i];
  }

  text_.clear();
  AppendTextUtf16(e.Text, &text_);
  const std::int32_t count = Low32(static_cast<std::int64_t>(text_.size()));
  const std::uint16_t* text = text_.empty() ? nullptr : text_.data();

  if (type == EventType::kText) return PostText(x, y, button, e.DX, e.DY, flags, deadline);
  double dx = e.DX, dy = e.DY;
  if (type == EventType::kWheel) {
    dx = wheel_x_.Steps(e.DX);
    dy = wheel_y_.Steps(e.DY);
  }
  const bridge::Posting posting{.kind = kind,
                                .x = x,
                                .y = y,
                                .button = button,
                                .down = down,
                                .key = key,
                                .dx = dx,
                                .dy = dy,
                                .count = count,
                                .flags = flags,
                                .clicks = clicks,
                                .preserve_cursor = preserve_cursor};
  // The watcher's record (held.h): marked before a press goes out, cleared
  // once its release has, so that it never holds less than the desktop.
  // Keys by virtual key code, buttons as the bridge numbers them.
  if (e.Down && type == EventType::kKey) Held().MarkKey(static_cast<unsigned>(key), true);
  if (e.Down && type == EventType::kButton) MarkButton(e.Button, true);
  if (bridge::Post(posting, text) == 0) return kErrInput;
  if (!e.Down && type == EventType::kKey) Held().MarkKey(static_cast<unsigned>(key), false);
  if (!e.Down && type == EventType::kButton) MarkButton(e.Button, false);
  return Status();
}

Status MacAdapter::PostText(double x, double y, std::int32_t button, double dx, double dy,
                            std::uint64_t flags, Instant deadline) {
  // A key event carries at most kMaxTextUnits of its string to applications,
  // so longer text goes out as press and release pairs of that many units at
  // most, each pair whole before the next. A surrogate pair is never cut: a
  // chunk that would end on its first half leaves it to the next chunk.
  // The deadline is checked before each pair, never between a press and
  // its release.
  std::size_t at = 0;
  do {
    if (at > 0 && Clock::now() >= deadline) return kErrInput;
    std::size_t n = std::min(kMaxTextUnits, text_.size() - at);
    if (at + n < text_.size() && IsHighSurrogate(text_[at + n - 1])) --n;
    const std::uint16_t* chunk = n == 0 ? nullptr : text_.data() + at;
    const auto units = static_cast<std::int32_t>(n);
    // Every field written out: a newer compiler's -Wextra asks for that.
    const bridge::Posting press{.kind = bridge::kKindKey,
                                .x = x,
                                .y = y,
                                .button = button,
                                .down = 1,
                                .key = kTextKey,
                                .dx = dx,
                                .dy = dy,
                                .count = units,
                                .flags = flags,
                                .clicks = 0,
                                .preserve_cursor = 0};
    const bridge::Posting release{.kind = bridge::kKindKey,
                                  .x = 0,
                                  .y = 0,
                                  .button = 0,
                                  .down = 0,
                                  .key = kTextKey,
                                  .dx = 0,
                                  .dy = 0,
                                  .count = units,
                                  .flags = flags,
                                  .clicks = 0,
                                  .preserve_cursor = 0};
    // Each pair presses the text key: marked for the watcher like any key,
    // and cleared after unless the key is held in its own right.
    Held().MarkKey(kTextKey, true);
    const bool pressed = bridge::Post(press, chunk) != 0;
    if (pressed && bridge::Post(release, chunk) == 0) return kErrInput;
    if (!held_[kTextKeyIndex]) Held().MarkKey(kTextKey, false);
    if (!pressed) return kErrInput;
    at += n;
  } while (at < text_.size());
  return Status();
}

Status MacAdapter::Displays(std::vector<Display>* out) {
  out->clear();
  CGDirectDisplayID ids[kMaxDisplays];
  std::uint32_t stored = 0;
  if (CGGetActiveDisplayList(kMaxDisplays, ids, &stored) != kCGErrorSuccess) return kErrInput;
  // Never trust a count past the room we gave.
  if (stored > kMaxDisplays) stored = kMaxDisplays;
  out->reserve(stored);
  for (std::uint32_t i = 0; i < stored; ++i) {
    const CGRect r = CGDisplayBounds(ids[i]);
    char digits[std::numeric_limits<CGDirectDisplayID>::digits10 + 1];
    const auto end = std::to_chars(digits, digits + sizeof digits, ids[i]).ptr;
    Display& shown = out->emplace_back();
    shown.ID.assign(digits, end);
    shown.X = r.origin.x;
    shown.Y = r.origin.y;
    shown.Width = r.size.width;
    shown.Height = r.size.height;
  }
  return Status();
}

bool MacAdapter::Permission(bool prompt) { return bridge::Trusted(prompt ? 1 : 0) != 0; }

void MacAdapter::ResetClicks() { clicks_ = ClickTracker{}; }

bool MacAdapter::Holds(std::string_view key) const {
  const std::optional<std::size_t> index = KeyIndex(key);
  return index && held_[*index];
}

std::unique_ptr<Adapter> NewMacAdapter() { return std::make_unique<MacAdapter>(); }

}  // namespace desktopinput
