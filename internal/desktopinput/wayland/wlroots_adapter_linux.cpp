#include "desktopinput/wayland/wlroots_adapter_linux.h"

#include <linux/input-event-codes.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace desktopinput {

namespace {

// Buttons 0 main, 1 middle, 2 secondary, as evdev names them.
constexpr std::uint32_t kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
// The highest evdev code whose XKB keycode X clients (through Xwayland) can
// still address.
constexpr std::uint32_t kLastTextKey = 255 - kXkbOffset;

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
  if (connection_ == nullptr || !Serves(*connection_)) return false;
  if (layout_ == nullptr) {
    layout_ = Layout::FromText(connection_->SeatKeymap());
    // A seat with no keyboard (or one we cannot read): the system's default.
    if (layout_ == nullptr) layout_ = Layout::FromText({});
  }
  return layout_ != nullptr;
}

std::uint32_t WlrootsAdapter::Now() const {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Milliseconds that wrap, as the protocol's timestamps do.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000U +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000U);
}

bool WlrootsAdapter::Confirm(Instant deadline) {
  return connection_ != nullptr && connection_->Roundtrip(Sooner(deadline));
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
  layout_->Reset();
  if (!UploadKeymap(layout_->Text())) return false;
  SendModifiers(layout_->Current());
  return Confirm(kNoDeadline);
}

void WlrootsAdapter::DestroyDevices() {
  // Whatever is still down goes up before the device that holds it goes.
  for (const auto& [name, key] : down_keys_) {
    if (keyboard_ != nullptr)
      zwp_virtual_keyboard_v1_key(keyboard_, Now(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  for (std::uint32_t b : down_buttons_) {
    if (pointer_ != nullptr) {
      zwlr_virtual_pointer_v1_button(pointer_, Now(), b, WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer_);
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
  const std::optional<int> px = PixelOf(0, d.Width, x);
  const std::optional<int> py = PixelOf(0, d.Height, y);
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
    const Modifiers m = layout_->Update(key, false);
    if (!(m == sent_)) SendModifiers(m);
    return Status();
  }
  if (keyboard_ == nullptr) return kErrInput;
  const auto key = static_cast<std::uint32_t>(*code);
  if (at == down_keys_.end()) down_keys_.emplace_back(e.Code, key);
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
  zwlr_virtual_pointer_v1_button(
      pointer_, Now(), button,
      e.Down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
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
    const int clicks = w.Clicks(pixels);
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

Status WlrootsAdapter::Type(std::string_view text, Instant deadline) {
  if (keyboard_ == nullptr) return kErrInput;
  std::vector<std::uint32_t> free;
  for (std::uint32_t k = 1; k <= kLastTextKey; ++k) {
    // A key held stays held on its keycode: text never borrows it.
    if (std::none_of(down_keys_.begin(), down_keys_.end(),
                     [k](const auto& d) { return d.second == k; })) {
      free.push_back(k);
    }
  }
  const std::vector<TextRound> rounds = PlanTextRounds(CodePoints(text), free);
  bool ok = true;
  for (const TextRound& r : rounds) {
    if (Clock::now() >= deadline || !UploadKeymap(CharacterKeymap(r.keys))) {
      ok = false;
      break;
    }
    // The characters are what they are: no modifier of the layout applies.
    SendModifiers({});
    for (std::uint32_t k : r.strokes) {
      zwp_virtual_keyboard_v1_key(keyboard_, Now(), k, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_key(keyboard_, Now(), k, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    if (!connection_->Flush(deadline)) {
      ok = false;
      break;
    }
  }
  if (!rounds.empty()) ok = RestoreLayout() && ok;
  return ok ? Status() : kErrInput;
}

bool WlrootsAdapter::RestoreLayout() {
  if (!UploadKeymap(layout_->Text())) return false;
  SendModifiers(layout_->Current());
  return true;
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
