#include "desktopinput/x11/pressed_linux.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "desktopinput/held.h"
#include "desktopinput/x11/connection_linux.h"
#include "desktopinput/x11/spare_keycodes_linux.h"

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {
namespace {

// Every slot's selection, then every slot's property, interned in one
// round trip.
struct HeldAtoms {
  std::array<Atom, 2 * kHeldSlots> atoms{};
  bool ok = false;

  explicit HeldAtoms(::Display* dpy) {
    std::vector<std::string> names;
    for (const char* prefix : {kHeldSelectionPrefix, kHeldPropertyPrefix}) {
      for (int s = 0; s < kHeldSlots; ++s) names.push_back(prefix + std::to_string(s));
    }
    std::vector<char*> pointers;
    for (std::string& n : names) pointers.push_back(n.data());
    ok = XInternAtoms(dpy, pointers.data(), static_cast<int>(pointers.size()), False,
                      atoms.data()) != 0;
  }
  Atom Selection(int slot) const { return atoms[static_cast<std::size_t>(slot)]; }
  Atom List(int slot) const { return atoms[static_cast<std::size_t>(kHeldSlots + slot)]; }
};

// What a slot's list names: keycodes the server has, buttons 1 to 5 (the
// ones its pointer state shows), each once; other values in it are
// ignored. Null when it is no list a helper writes (another type or format,
// more items than any helper lists), which is then left as it is.
std::optional<std::vector<unsigned long>> ReadList(::Display* dpy, Atom list) {
  int lo = 0, hi = 0;
  XDisplayKeycodes(dpy, &lo, &hi);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // More than any helper lists: every keycode and every button.
  constexpr long kMostItems = 256 + 8;
  const bool ours =
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, kMostItems, False, AnyPropertyType,
                         &type, &format, &n, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && after == 0;
  std::optional<std::vector<unsigned long>> out;
  if (ours) {
    out.emplace();
    // Format 32 comes as longs, whatever their size.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; data && i < n; ++i) {
      const unsigned long v = items[i];
      const bool key = v >= static_cast<unsigned long>(lo) && v <= static_cast<unsigned long>(hi) &&
                       v < kHeldButtonBase;
      const bool button = v > kHeldButtonBase && v <= kHeldButtonBase + 5;
      if ((key || button) && std::find(out->begin(), out->end(), v) == out->end()) {
        out->push_back(v);
      }
    }
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::vector<int> ReleaseHeldByTheGone(::Display* dpy, const std::vector<unsigned long>& also_gone) {
  std::vector<int> free_slots;
  const HeldAtoms atoms(dpy);
  if (!atoms.ok) return free_slots;
  const Window root = DefaultRootWindow(dpy);
  int count = 0;
  Atom* props = XListProperties(dpy, root, &count);
  std::vector<bool> listed(kHeldSlots, false);
  for (int i = 0; props && i < count; ++i) {
    for (int s = 0; s < kHeldSlots; ++s) {
      if (props[i] == atoms.List(s)) listed[static_cast<std::size_t>(s)] = true;
    }
  }
  if (props) XFree(props);
  std::vector<unsigned long> live, gone;
  for (int s = 0; s < kHeldSlots; ++s) {
    // A slot's selection counts only when a helper's window owns it: any
    // client can take a selection, and one that is no helper must not keep a
    // dead helper's keys down.
    const Window owner = XGetSelectionOwner(dpy, atoms.Selection(s));
    const bool dead = !OwnedByALender(dpy, atoms.Selection(s)) ||
                      std::find(also_gone.begin(), also_gone.end(), owner) != also_gone.end();
    if (dead) free_slots.push_back(s);
    if (!listed[static_cast<std::size_t>(s)]) continue;
    const std::optional<std::vector<unsigned long>> items = ReadList(dpy, atoms.List(s));
    if (!items) continue;
    (dead ? gone : live).insert((dead ? gone : live).end(), items->begin(), items->end());
    if (dead) XDeleteProperty(dpy, root, atoms.List(s));
  }
  if (gone.empty()) return free_slots;
  // Only what the server shows down goes up: the lists may be anybody's.
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  Window root_return = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, root, &root_return, &child, &rx, &ry, &wx, &wy, &mask);
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  for (unsigned long v : gone) {
    if (std::find(live.begin(), live.end(), v) != live.end()) continue;  // a live helper's
    if (v < kHeldButtonBase) {
      if ((keys[v / 8] >> (v % 8)) & 1) {
        XTestFakeKeyEvent(dpy, static_cast<unsigned>(v), False, CurrentTime);
      }
    } else {
      const auto b = static_cast<unsigned>(v - kHeldButtonBase);
      if (mask & (Button1Mask << (b - 1))) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    }
  }
  return free_slots;
}

void X11Pressed::Start() {
  ::Display* dpy = conn_.Dpy();
  XSetWindowAttributes none{};
  window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, 0, InputOnly,
                          CopyFromParent, 0, &none);
  // Marked as a helper's before it owns a slot, as the lending window is.
  const long one = 1;
  XChangeProperty(dpy, window_, XInternAtom(dpy, kLenderProperty, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
  {
    // Looked at and taken with no other helper in between; released at
    // once, since a grab left in the buffer would hold every other client.
    XGrabServer(dpy);
    const std::vector<int> free_slots = ReleaseHeldByTheGone(dpy, former_windows_);
    const HeldAtoms atoms(dpy);
    if (atoms.ok && !free_slots.empty()) {
      // Helpers started together spread over the free slots.
      const int s = free_slots[static_cast<std::size_t>(getpid()) % free_slots.size()];
      XSetSelectionOwner(dpy, atoms.Selection(s), window_, CurrentTime);
      slot_ = s;
      list_atom_ = atoms.List(s);
    }
    XUngrabServer(dpy);
    XFlush(dpy);
  }
  former_windows_.clear();
  listed_.clear();
  // What was down when the last connection was lost stays down on the
  // server: this is the first chance to let go of it. A release posted into
  // a lost connection never arrived: posted again.
  for (const auto& [kind, n] : unconfirmed_) {
    if (kind == Kind::kKey) XTestFakeKeyEvent(dpy, n, False, CurrentTime);
    if (kind == Kind::kButton) XTestFakeButtonEvent(dpy, n, False, CurrentTime);
  }
  for (const auto& [name, kc] : keys_) {
    XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    MarkUp(Kind::kKey, kc);
  }
  keys_.clear();
  for (unsigned b : buttons_) {
    XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    MarkUp(Kind::kButton, b);
  }
  buttons_.clear();
  Publish();
}

void X11Pressed::Stop() {
  // The window outlives a lost connection on the server for a while.
  if (window_ && former_windows_.size() < 8) former_windows_.push_back(window_);
  window_ = 0;
  slot_ = -1;
  list_atom_ = 0;
  listed_.clear();
}

bool X11Pressed::Key(std::string_view name, unsigned char kc, bool down) {
  // The modifiers a text adds go under no name, told apart by keycode.
  auto at = std::find_if(keys_.begin(), keys_.end(), [&](const auto& k) {
    return k.first == name && (!name.empty() || k.second == kc);
  });
  if (down) {
    if (at == keys_.end()) keys_.emplace_back(std::string(name), kc);
    MarkDown(Kind::kKey, kc);
  } else {
    if (at != keys_.end()) keys_.erase(at);
    MarkUp(Kind::kKey, kc);
  }
  Publish();
  return XTestFakeKeyEvent(conn_.Dpy(), kc, down ? True : False, CurrentTime) != 0;
}

std::optional<unsigned char> X11Pressed::DownKeycode(std::string_view name) const {
  auto at =
      std::find_if(keys_.begin(), keys_.end(), [&](const auto& k) { return k.first == name; });
  if (at == keys_.end()) return std::nullopt;
  return at->second;
}

bool X11Pressed::Tap(unsigned char kc) {
  // A key the parent holds stays marked.
  const bool held = Held().KeyMarked(kc);
  if (!held) MarkDown(Kind::kKey, kc);
  Publish();
  const bool ok = XTestFakeKeyEvent(conn_.Dpy(), kc, True, CurrentTime) != 0 &&
                  XTestFakeKeyEvent(conn_.Dpy(), kc, False, CurrentTime) != 0;
  if (!held) MarkUp(Kind::kKey, kc);
  return ok;
}

bool X11Pressed::Button(unsigned button, bool down) {
  auto at = std::find(buttons_.begin(), buttons_.end(), button);
  if (down) {
    if (at == buttons_.end()) buttons_.push_back(button);
    MarkDown(Kind::kButton, button);
  } else {
    if (at != buttons_.end()) buttons_.erase(at);
    MarkUp(Kind::kButton, button);
  }
  Publish();
  return XTestFakeButtonEvent(conn_.Dpy(), button, down ? True : False, CurrentTime) != 0;
}

bool X11Pressed::Click(unsigned button) {
  const bool held = Held().ButtonMarked(button);
  if (!held) MarkDown(Kind::kButton, button);
  Publish();
  const bool ok = XTestFakeButtonEvent(conn_.Dpy(), button, True, CurrentTime) != 0 &&
                  XTestFakeButtonEvent(conn_.Dpy(), button, False, CurrentTime) != 0;
  if (!held) MarkUp(Kind::kButton, button);
  return ok;
}

void X11Pressed::Lend(unsigned keycode, unsigned long keysym) {
  std::erase(unconfirmed_, std::make_pair(Kind::kLoan, keycode));
  Held().Lend(keycode, keysym);
}

void X11Pressed::GiveBack(unsigned keycode) { MarkUp(Kind::kLoan, keycode); }

void X11Pressed::Confirm() {
  for (const auto& [kind, n] : unconfirmed_) {
    if (kind == Kind::kKey) Held().MarkKey(n, false);
    if (kind == Kind::kButton) Held().MarkButton(n, false);
    if (kind == Kind::kLoan) Held().GiveBack(n);
  }
  const bool changed = !unconfirmed_.empty();
  unconfirmed_.clear();
  if (changed && slot_ >= 0) {
    Publish();
    // Nothing else may go out for a while.
    XFlush(conn_.Dpy());
  }
}

void X11Pressed::MarkDown(Kind kind, unsigned n) {
  std::erase(unconfirmed_, std::make_pair(kind, n));
  if (kind == Kind::kKey) Held().MarkKey(n, true);
  if (kind == Kind::kButton) Held().MarkButton(n, true);
}

void X11Pressed::MarkUp(Kind kind, unsigned n) {
  const auto mark = std::make_pair(kind, n);
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), mark) == unconfirmed_.end()) {
    unconfirmed_.push_back(mark);
  }
}

void X11Pressed::Publish() {
  if (slot_ < 0 || !conn_.Healthy()) return;
  std::vector<unsigned long> want;
  for (const auto& [name, kc] : keys_) want.push_back(kc);
  for (unsigned b : buttons_) want.push_back(kHeldButtonBase + b);
  for (const auto& [kind, n] : unconfirmed_) {
    if (kind == Kind::kKey) want.push_back(n);
    if (kind == Kind::kButton) want.push_back(kHeldButtonBase + n);
  }
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (want == listed_) return;
  ::Display* dpy = conn_.Dpy();
  if (want.empty()) {
    XDeleteProperty(dpy, DefaultRootWindow(dpy), list_atom_);
  } else {
    std::vector<long> items(want.begin(), want.end());
    XChangeProperty(dpy, DefaultRootWindow(dpy), list_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
  }
  listed_ = std::move(want);
}

}  // namespace desktopinput
