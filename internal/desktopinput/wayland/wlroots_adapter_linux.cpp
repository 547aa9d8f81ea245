#include "desktopinput/wayland/wlroots_adapter_linux.h"

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "desktopinput/held.h"
#include "desktopinput/keys.h"
#include "desktopinput/linux/wayland_libraries_linux.h"
#include "desktopinput/point.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/wayland/wayland_releaser_linux.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace desktopinput {

namespace {

// Buttons 0 main, 1 middle, 2 secondary, as evdev names them.
constexpr std::uint32_t kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};

Instant Sooner(Instant deadline) {
  const Instant bound = Clock::now() + kCompositorDeadline;
  return deadline < bound ? deadline : bound;
}

// The smallest box holding every display, what a pointer without an output
// of its own moves across.
Display Bounds(const std::vector<Display>& list) {
  Display b;
  if (list.empty()) return b;
  double right = list[0].X + list[0].Width, bottom = list[0].Y + list[0].Height;
  b.X = list[0].X;
  b.Y = list[0].Y;
  for (const Display& d : list) {
    b.X = std::min(b.X, d.X);
    b.Y = std::min(b.Y, d.Y);
    right = std::max(right, d.X + d.Width);
    bottom = std::max(bottom, d.Y + d.Height);
  }
  b.Width = right - b.X;
  b.Height = bottom - b.Y;
  return b;
}

}  // namespace

WlrootsAdapter::WlrootsAdapter(std::unique_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

WlrootsAdapter::~WlrootsAdapter() {
  if (connection_ == nullptr || connection_->Lost()) return;
  DestroyDevices();
  (void)Confirm(kNoDeadline);
}

bool WlrootsAdapter::Serves(const WaylandConnection& c) {
  return c.PointerManager() != nullptr && c.KeyboardManager() != nullptr && c.Seat() != nullptr;
}

bool WlrootsAdapter::Connect() {
  if (connection_ != nullptr && connection_->Lost()) {
    // The compositor let go of our devices with the connection: nothing of
    // ours is down there any more. Their proxies go with the connection.
    // The record keeps its marks: a compositor that lets go of a closed
    // client's keys may keep its buttons down, and the watcher releases
    // what is still marked when the helper ends.
    unconfirmed_.clear();
    if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    down_keys_.clear();
    down_buttons_.clear();
    connection_.reset();
    layout_.reset();
  }
  if (connection_ == nullptr) connection_ = WaylandConnection::Open();
  return connection_ != nullptr && Serves(*connection_);
}

std::uint32_t WlrootsAdapter::Now() const {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Milliseconds that wrap, as the protocol's timestamps do.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000U +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000U);
}

bool WlrootsAdapter::Confirm(Instant deadline) {
  if (connection_ == nullptr) return false;
  // A compositor that missed one deadline is not waited for again until it
  // answers: what is sent meanwhile waits on the connection for it.
  if (connection_->Stalled() && (!connection_->Poll() || connection_->Stalled())) {
    (void)connection_->Flush(Clock::now());
    return false;
  }
  if (!connection_->Roundtrip(Sooner(deadline))) return false;
  // Handled, and every release before it with it.
  for (const auto& [kind, code] : unconfirmed_) {
    if (kind == Mark::kKey) Held().MarkKey(code, false);
    if (kind == Mark::kButton) Held().MarkButton(WaylandReleaser::ButtonIndex(code), false);
  }
  unconfirmed_.clear();
  return true;
}

void WlrootsAdapter::MarkDown(Mark kind, std::uint32_t code) {
  std::erase(unconfirmed_, std::make_pair(kind, code));
  if (kind == Mark::kKey) Held().MarkKey(code, true);
  if (kind == Mark::kButton) Held().MarkButton(WaylandReleaser::ButtonIndex(code), true);
}

void WlrootsAdapter::MarkUp(Mark kind, std::uint32_t code) {
  const auto mark = std::make_pair(kind, code);
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), mark) == unconfirmed_.end()) {
    unconfirmed_.push_back(mark);
  }
}

bool WlrootsAdapter::UploadKeymap(const std::string& text) {
  const int fd = KeymapFile(text);
  if (fd < 0) return false;
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<std::uint32_t>(text.size() + 1));
  // libwayland has sent a copy of it by the next flush; ours can go.
  close(fd);
  return true;
}

void WlrootsAdapter::SendModifiers(const Modifiers& m) {
  zwp_virtual_keyboard_v1_modifiers(keyboard_, m.depressed, m.latched, m.locked, m.group);
  sent_ = m;
}

bool WlrootsAdapter::MakeDevices(const Display& d) {
  if (pointer_ != nullptr && keyboard_ != nullptr) return true;
  Held().SetDesktop(HeldRecord::Desktop::kWayland);
  // Compiled only once a keyboard is made: that takes milliseconds, which a
  // probe need not wait.
  if (layout_ == nullptr) {
    layout_ = Layout::FromText(connection_->SeatKeymap());
    // A seat with no keyboard (or one we cannot read): the system's default.
    if (layout_ == nullptr) layout_ = Layout::FromText({});
    if (layout_ == nullptr) return false;
  }
  wl_output* output = connection_->OutputOf(d);
  if (connection_->PointerManagerVersion() >= 2 && output != nullptr) {
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(
        connection_->PointerManager(), connection_->Seat(), output);
    pointer_on_output_ = true;
  } else {
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(connection_->PointerManager(),
                                                                      connection_->Seat());
    pointer_on_output_ = false;
    extent_ = Bounds(connection_->Displays());
  }
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
      connection_->KeyboardManager(), connection_->Seat());
  spares_.clear();  // a new keyboard holds no characters of ours
  layout_->Reset();
  if (!UploadKeymap(layout_->Text())) return false;
  SendModifiers(layout_->Current());
  return Confirm(kNoDeadline);
}

void WlrootsAdapter::DestroyDevices() {
  // Whatever is still down goes up before the device that holds it goes.
  for (const auto& [name, key] : down_keys_) {
    if (keyboard_ != nullptr) {
      zwp_virtual_keyboard_v1_key(keyboard_, Now(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
      MarkUp(Mark::kKey, key);
    }
  }
  for (std::uint32_t b : down_buttons_) {
    if (pointer_ != nullptr) {
      zwlr_virtual_pointer_v1_button(pointer_, Now(), b, WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer_);
      MarkUp(Mark::kButton, b);
    }
  }
  down_keys_.clear();
  down_buttons_.clear();
  if (keyboard_ != nullptr && layout_ != nullptr) {
    layout_->Reset();
    SendModifiers(layout_->Current());
  }
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  pointer_ = nullptr;
  keyboard_ = nullptr;
}

void WlrootsAdapter::Armed(const Display& d) {
  armed_ = d;
  if (Connect()) (void)MakeDevices(d);
}

void WlrootsAdapter::Disarmed() {
  armed_.reset();
  if (connection_ == nullptr || connection_->Lost()) return;
  DestroyDevices();
  (void)Confirm(kNoDeadline);
}

bool WlrootsAdapter::Permission(bool /*prompt*/) {
  if (!Connect()) return false;
  (void)connection_->Poll();
  return !connection_->Lost() && !connection_->Stalled();
}

Status WlrootsAdapter::Displays(std::vector<Display>* out) {
  out->clear();
  if (!Connect() || !connection_->Poll() || connection_->Stalled()) return kErrInput;
  *out = connection_->Displays();
  return Status();
}

bool WlrootsAdapter::Move(const Display& d, double x, double y) {
  const std::optional<std::int16_t> px = PixelOf<std::int16_t>(0, d.Width, x);
  const std::optional<std::int16_t> py = PixelOf<std::int16_t>(0, d.Height, y);
  if (!px || !py || *px < 0 || *py < 0) return false;
  std::int64_t ax = *px, ay = *py, wx = static_cast<std::int64_t>(d.Width),
               wy = static_cast<std::int64_t>(d.Height);
  if (!pointer_on_output_) {
    ax += static_cast<std::int64_t>(d.X - extent_.X);
    ay += static_cast<std::int64_t>(d.Y - extent_.Y);
    wx = static_cast<std::int64_t>(extent_.Width);
    wy = static_cast<std::int64_t>(extent_.Height);
  }
  if (wx <= 0 || wy <= 0 || ax >= wx || ay >= wy || ax < 0 || ay < 0) return false;
  // x / extent of the box, which is where the compositor puts it: whole
  // logical pixels, each one reachable.
  zwlr_virtual_pointer_v1_motion_absolute(
      pointer_, Now(), static_cast<std::uint32_t>(ax), static_cast<std::uint32_t>(ay),
      static_cast<std::uint32_t>(wx), static_cast<std::uint32_t>(wy));
  zwlr_virtual_pointer_v1_frame(pointer_);
  return true;
}

Status WlrootsAdapter::Key(const Event& e) {
  const std::optional<int> code = EvdevKeyCode(e.Code);
  if (!code) return kErrInput;
  auto at = std::find_if(down_keys_.begin(), down_keys_.end(),
                         [&](const auto& k) { return k.first == e.Code; });
  if (!e.Down) {
    // Not down through our keyboard: nothing to release.
    if (at == down_keys_.end()) return Status();
    if (keyboard_ == nullptr) return kErrInput;
    const std::uint32_t key = at->second;
    down_keys_.erase(at);
    zwp_virtual_keyboard_v1_key(keyboard_, Now(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
    MarkUp(Mark::kKey, key);
    const Modifiers m = layout_->Update(key, false);
    if (!(m == sent_)) SendModifiers(m);
    return Status();
  }
  if (keyboard_ == nullptr) return kErrInput;
  const auto key = static_cast<std::uint32_t>(*code);
  if (at == down_keys_.end()) down_keys_.emplace_back(e.Code, key);
  MarkDown(Mark::kKey, key);
  zwp_virtual_keyboard_v1_key(keyboard_, Now(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
  const Modifiers m = layout_->Update(key, true);
  if (!(m == sent_)) SendModifiers(m);
  return Status();
}

Status WlrootsAdapter::Button(const Event& e, const Display& d) {
  const std::uint32_t button = kButtons[e.Button];
  auto at = std::find(down_buttons_.begin(), down_buttons_.end(), button);
  if (!e.Down && at == down_buttons_.end()) return Status();
  if (pointer_ == nullptr) return kErrInput;
  const bool at_pointer = e.X < 0 && e.Y < 0;
  if (!at_pointer && !Move(d, e.X, e.Y)) return kErrInput;
  if (e.Down && at == down_buttons_.end()) down_buttons_.push_back(button);
  if (!e.Down) down_buttons_.erase(at);
  if (e.Down) MarkDown(Mark::kButton, button);
  zwlr_virtual_pointer_v1_button(
      pointer_, Now(), button,
      e.Down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
  if (!e.Down) MarkUp(Mark::kButton, button);
  return Status();
}

Status WlrootsAdapter::Wheel(const Event& e, const Display& d) {
  if (pointer_ == nullptr || !Move(d, e.X, e.Y)) return kErrInput;
  zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
  const std::uint32_t t = Now();
  // The travel itself, with the whole wheel clicks it makes as steps.
  const std::pair<std::uint32_t, double> axes[] = {{WL_POINTER_AXIS_VERTICAL_SCROLL, e.DY},
                                                   {WL_POINTER_AXIS_HORIZONTAL_SCROLL, e.DX}};
  for (const auto& [axis, pixels] : axes) {
    if (pixels == 0) continue;
    WheelAxis& w = axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? wheel_y_ : wheel_x_;
    const int clicks = w.Steps(pixels);
    if (clicks != 0) {
      zwlr_virtual_pointer_v1_axis_discrete(pointer_, t, axis, wl_fixed_from_double(pixels),
                                            clicks);
    } else {
      zwlr_virtual_pointer_v1_axis(pointer_, t, axis, wl_fixed_from_double(pixels));
    }
  }
  zwlr_virtual_pointer_v1_frame(pointer_);
  return Status();
}

void WlrootsAdapter::SendHeldModifiers() {
  // The compositor derives the held modifiers from the held keys as it
  // loads a keymap, and tells clients before the keymap, which makes them
  // start from none; a change sent after it is what they keep.
  const Modifiers held = layout_->Current();
  if (!(held == Modifiers{})) SendModifiers({});
  SendModifiers(held);
}

Status WlrootsAdapter::Type(std::string_view text, Instant deadline) {
  if (keyboard_ == nullptr) return kErrInput;
  if (spares_.empty()) {
    for (std::uint32_t k : layout_->SpareKeys()) spares_.push_back(SpareKey{.key = k});
  }
  for (SpareKey& s : spares_) {
    // A key held stays held on its keycode: text never takes it.
    s.usable = std::none_of(down_keys_.begin(), down_keys_.end(),
                            [&s](const auto& d) { return d.second == s.key; });
  }
  // Every character on a spare keycode of the layout, one per character.
  const TextPlan plan = PlanText(CodePoints(text), LayoutTable{}, spares_);
  std::size_t changing = 0;
  for (const Round& r : plan.rounds) changing += r.changes.empty() ? 0 : 1;
  const std::chrono::milliseconds gap = TextReuseGapForRounds(changing);
  // Each round is written only once the compositor has handled the one
  // before: one that stops answering then has at most the round in flight
  // left to deliver when it runs again, never the rest of a text that was
  // already refused.
  bool first = true;
  const auto taken = [&] {
    if (std::exchange(first, false)) return true;
    return Clock::now() < deadline && Confirm(deadline);
  };
  for (const Round& r : plan.rounds) {
    std::size_t from = r.begin;
    if (!r.changes.empty()) {
      // Clients of Xwayland read a key's character when they get round to
      // it, through the keymap of that moment: a keycode keeps its last
      // character for a while before it takes another, and a new one is
      // pressed only once clients have had the time to learn it.
      const Instant ready = std::max(RoundReadyAt(r, spares_, gap), Clock::now());
      if (ready + kKeymapSettle >= deadline) return kErrInput;
      SleepUntil(ready);
      if (!taken()) return kErrInput;
      for (const SpareChange& c : r.changes) spares_[c.spare].holds = c.c;
      std::vector<std::pair<std::uint32_t, char32_t>> keys;
      for (const SpareKey& s : spares_) {
        if (s.holds != 0) keys.emplace_back(s.key, s.holds);
      }
      if (!UploadKeymap(layout_->WithCharacters(keys))) return kErrInput;
      SendHeldModifiers();
      if (!connection_->Flush(deadline)) return kErrInput;
      SleepUntil(Clock::now() + kKeymapSettle);
      from = WriteStrokes(plan, from, r.end);
      if (!connection_->Flush(deadline)) return kErrInput;
    }
    while (from < r.end) {
      if (!taken()) return kErrInput;
      from = WriteStrokes(plan, from, r.end);
      if (!connection_->Flush(deadline)) return kErrInput;
    }
  }
  return plan.complete ? Status() : kErrInput;
}

std::size_t WlrootsAdapter::WriteStrokes(const TextPlan& plan, std::size_t from, std::size_t end) {
  const std::size_t to = std::min(end, from + kTextRoundCharacters);
  for (std::size_t i = from; i < to; ++i) {
    SpareKey& s = spares_[plan.strokes[i].spare];
    MarkDown(Mark::kKey, s.key);
    zwp_virtual_keyboard_v1_key(keyboard_, Now(), s.key, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, Now(), s.key, WL_KEYBOARD_KEY_STATE_RELEASED);
    MarkUp(Mark::kKey, s.key);
    s.last_use = Clock::now();
  }
  return to;
}

void WlrootsAdapter::SleepUntil(Instant t) {
  for (Instant now = Clock::now(); now < t; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                static_cast<long>(left.count() % 1'000'000'000)};
    nanosleep(&ts, nullptr);
  }
}

Status WlrootsAdapter::Apply(const Event& e, const Display& d, Instant deadline) {
  const EventType kind = TypeOf(e);
  if (kind == EventType::kUnknown) return kErrInput;
  if (kind == EventType::kKey && !EvdevKeyCode(e.Code)) return kErrInput;
  if (kind == EventType::kButton && !ButtonInRange(e.Button)) return kErrInput;
  if (kind == EventType::kWheel && !(WheelInRange(e.DX) && WheelInRange(e.DY))) {
    return kErrInput;
  }
  const bool release = (kind == EventType::kKey || kind == EventType::kButton) && !e.Down;
  if (!Connect()) {
    // A release of what is not down through this connection's devices is
    // done; anything else cannot be posted.
    if (!release) return kErrInput;
    const bool held = kind == EventType::kKey
                          ? std::any_of(down_keys_.begin(), down_keys_.end(),
                                        [&](const auto& k) { return k.first == e.Code; })
                          : std::find(down_buttons_.begin(), down_buttons_.end(),
                                      kButtons[e.Button]) != down_buttons_.end();
    return held ? kErrInput : Status();
  }
  if (connection_->Stalled() && !release) {
    (void)connection_->Poll();
    if (connection_->Stalled()) return kErrInput;
  }
  // Devices lost with an earlier connection come back while armed.
  if (armed_ && (pointer_ == nullptr || keyboard_ == nullptr) && !MakeDevices(*armed_)) {
    if (!release) return kErrInput;
  }
  Status s;
  switch (kind) {
    case EventType::kMove:
      s = pointer_ != nullptr && Move(d, e.X, e.Y) ? Status() : kErrInput;
      break;
    case EventType::kButton:
      s = Button(e, d);
      break;
    case EventType::kWheel:
      s = Wheel(e, d);
      break;
    case EventType::kKey:
      s = Key(e);
      break;
    case EventType::kText:
      s = Type(e.Text, deadline);
      break;
    case EventType::kUnknown:
      return kErrInput;
  }
  if (!s.Ok()) return s;
  // Answered once the compositor has handled it.
  return Confirm(deadline) ? Status() : kErrInput;
}

}  // namespace desktopinput
