#include "desktopinput/x11/keyboard_linux.h"

#include <linux/input-event-codes.h>

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "desktopinput/keys.h"
#include "desktopinput/utf8.h"

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {

X11Keyboard::~X11Keyboard() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

void X11Keyboard::Start() {
  spares_.Start();
  stale_ = true;
  Refresh();
}

void X11Keyboard::Stop() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  spares_.Stop();
  key_names_.clear();
  xkb_event_ = -1;
  added_ = 0;
  stale_ = true;
}

void X11Keyboard::Note(const XEvent& ev) {
  if (ev.type == MappingNotify || (xkb_event_ >= 0 && ev.type == xkb_event_)) NoteMapping(ev);
}

std::size_t X11Keyboard::Borrowed() const { return spares_.Borrowed(); }

Instant X11Keyboard::LastUse() const { return spares_.LastUse(); }

void X11Keyboard::GiveBack(Instant now, bool all) { spares_.GiveBack(now, all); }

Status X11Keyboard::Key(std::string_view code, bool down) {
  // A keymap change announced before this command was read at its start.
  Refresh();
  X11Pressed& pressed = conn_.Pressed();
  // A key goes up through the keycode it went down with, whatever the
  // keymap says now.
  std::optional<unsigned char> kc = down ? std::nullopt : pressed.DownKeycode(code);
  if (!kc) kc = KeycodeOf(code);
  if (!kc) {
    // A key this keymap has no keycode for cannot be down: its release
    // is done.
    if (!down) return Status();
    return kErrInput;
  }
  if (!pressed.Key(code, *kc, down)) return kErrInput;
  return Status();
}

void X11Keyboard::NoteMapping(const XEvent& ev) {
  if (ev.type != MappingNotify) {
    // XKB's own notices: a new keymap always counts; a change of this one
    // is looked at as the core notice would be.
    const auto& any = reinterpret_cast<const XkbEvent&>(ev).any;
    if (any.xkb_type == XkbNewKeyboardNotify) {
      stale_ = true;
    } else if (any.xkb_type == XkbStateNotify) {
      // Ours too (the Shift a text adds): looked at only while typing.
      state_noticed_ = true;
    } else if (any.xkb_type == XkbMapNotify) {
      const auto& m = reinterpret_cast<const XkbEvent&>(ev).map;
      constexpr unsigned int kKeyParts = XkbKeySymsMask | XkbKeyTypesMask | XkbKeyActionsMask |
                                         XkbKeyBehaviorsMask | XkbExplicitComponentsMask |
                                         XkbVirtualModMapMask;
      if ((m.changed & ~kKeyParts) != 0) {
        stale_ = true;
      } else if (m.changed & XkbKeySymsMask) {
        XMappingEvent core{};
        core.type = MappingNotify;
        core.request = MappingKeyboard;
        core.first_keycode = m.first_key_sym;
        core.count = m.num_key_syms;
        XEvent as_core{};
        as_core.xmapping = core;
        NoteMapping(as_core);
      }
    }
    return;
  }
  const XMappingEvent& m = ev.xmapping;
  // Every client gets MappingNotify unasked (Xlib turns the XKB notices
  // into it too). Changes of the spare keycodes alone are ours, or another
  // client lending them as we do: each round checks those itself.
  if (m.request == MappingPointer) return;
  if (m.request == MappingKeyboard) {
    // The announcement of a change of ours spans from the first to the last
    // keycode changed; it may come twice (as XKB's notice and the core one).
    if (spares_.OwnChange(m.first_keycode, m.count)) return;
  }
  if (m.request != MappingKeyboard || !spares_.OnlySpare(m.first_keycode, m.count)) stale_ = true;
}

void X11Keyboard::Refresh() {
  if (!stale_ || !conn_.Healthy()) return;
  stale_ = false;
  LoadKeyboard();
  spares_.Find();
  LoadLayout();
}

void X11Keyboard::LoadLayout() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  shift_key_ = 0;
  level3_key_ = 0;
  level3_mask_ = 0;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(conn_.Dpy(), &opcode, &event, &error, &major, &minor)) return;
  if (xkb_event_ < 0) {
    // Asked for once per connection: a new keymap (another layout or set of
    // keycodes) and changes of this one.
    constexpr unsigned int kWanted = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    if (XkbSelectEvents(conn_.Dpy(), XkbUseCoreKbd, kWanted, kWanted)) xkb_event_ = event;
    // And changes of the modifiers or the group, which change what a key
    // types mid-text.
    constexpr unsigned int kState = XkbModifierStateMask | XkbGroupStateMask;
    XkbSelectEventDetails(conn_.Dpy(), XkbUseCoreKbd, XkbStateNotify, kState, kState);
  }
  xkb_ =
      XkbGetMap(conn_.Dpy(), XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (!xkb_ || !xkb_->map || !xkb_->map->modmap) return;
  // The keys that add Shift and the third level, found by what they type
  // and the modifier they set, as the layout defines them.
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    auto code = static_cast<::KeyCode>(kc);
    if (XkbKeyNumGroups(xkb_, code) == 0) continue;
    KeySym first = XkbKeySymEntry(xkb_, code, 0, 0);
    unsigned int mods = xkb_->map->modmap[kc];
    if ((first == XK_Shift_L || (first == XK_Shift_R && !shift_key_)) && (mods & ShiftMask)) {
      shift_key_ = static_cast<unsigned char>(kc);
    }
    if (first == XK_ISO_Level3_Shift && mods != 0 && !level3_key_) {
      level3_key_ = static_cast<unsigned char>(kc);
      level3_mask_ = mods;
    }
  }
}

void X11Keyboard::LoadKeyboard() {
  evdev_ = true;
  key_names_.clear();
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // Without XKB there are no key names to go by; evdev is what current
  // servers use.
  if (!XkbQueryExtension(conn_.Dpy(), &opcode, &event, &error, &major, &minor)) return;
  XkbDescPtr xkb = XkbGetMap(conn_.Dpy(), 0, XkbUseCoreKbd);
  if (!xkb) return;
  if (XkbGetNames(conn_.Dpy(), XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names &&
      xkb->names->keys) {
    auto name_of = [](const char(&n)[XkbKeyNameLength]) {
      return std::string(n, strnlen(n, XkbKeyNameLength));
    };
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      std::string n = name_of(xkb->names->keys[kc].name);
      if (!n.empty()) key_names_.emplace_back(n, static_cast<unsigned char>(kc));
    }
    // An alias names a key by another name (LMTA for LWIN in some sets).
    for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
      std::string alias = name_of(xkb->names->key_aliases[i].alias);
      std::string real = name_of(xkb->names->key_aliases[i].real);
      for (std::size_t j = 0, n = key_names_.size(); j < n; ++j) {
        if (key_names_[j].first == real) key_names_.emplace_back(alias, key_names_[j].second);
      }
    }
    // The evdev set is scan code + 8 throughout. The older sets share its
    // main block (AC01 is 38 in both) but not the arrows.
    constexpr int kEvdevA = KEY_A + 8;
    evdev_ = kEvdevA >= xkb->min_key_code && kEvdevA <= xkb->max_key_code &&
             name_of(xkb->names->keys[kEvdevA].name) == "AC01" &&
             std::any_of(key_names_.begin(), key_names_.end(),
                         [](const auto& k) { return k.first == "UP" && k.second == KEY_UP + 8; });
  }
  XkbFreeKeyboard(xkb, 0, True);
}

std::optional<unsigned char> X11Keyboard::KeycodeOf(std::string_view code) const {
  const KeyPosition* k = FindKey(code);
  if (!k) return std::nullopt;
  if (evdev_) return static_cast<unsigned char>(k->evdev + 8);
  for (const auto& [name, kc] : key_names_) {
    if (name == k->xkb) return kc;
  }
  return std::nullopt;
}

LayoutTable X11Keyboard::LayoutNow() {
  LayoutTable table;
  XkbStateRec state{};
  state_noticed_ = false;
  if (!xkb_ || !xkb_->map || !xkb_->map->modmap ||
      XkbGetState(conn_.Dpy(), XkbUseCoreKbd, &state) != Success) {
    planned_ = false;
    return table;
  }
  planned_ = true;
  planned_mods_ = state.mods;
  planned_group_ = state.group;
  // What each key of the layout types in the current state, with nothing
  // added first, then with Shift, the third level, or both: a modifier that
  // somebody already holds is never added, nor taken away.
  const unsigned int held = state.mods;
  std::uint32_t adds[4] = {0, 0, 0, 0};
  int n = 1;
  if (shift_key_ && !(held & ShiftMask)) adds[n++] = kAddShift;
  if (level3_key_ && !(held & level3_mask_)) {
    adds[n++] = kAddLevel3;
    if (shift_key_ && !(held & ShiftMask)) adds[n++] = kAddShift | kAddLevel3;
  }
  for (int a = 0; a < n; ++a) {
    const unsigned int mask =
        ((adds[a] & kAddShift) ? ShiftMask : 0) | ((adds[a] & kAddLevel3) ? level3_mask_ : 0);
    const unsigned int mods = XkbBuildCoreState(held | mask, state.group);
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      // Modifier keys change the state they type in; spare keycodes change
      // under the text.
      if (xkb_->map->modmap[kc] != 0 || spares_.Contains(kc)) continue;
      unsigned int consumed = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(xkb_, static_cast<::KeyCode>(kc), mods, &consumed, &sym)) continue;
      if (char32_t c = CharacterOf(sym)) {
        table.Add(c, LayoutKey{static_cast<std::uint32_t>(kc), adds[a]});
      }
    }
  }
  return table;
}

bool X11Keyboard::HoldAdded(std::uint32_t want_added) {
  const unsigned int want =
      ((want_added & kAddShift) ? ShiftMask : 0u) | ((want_added & kAddLevel3) ? level3_mask_ : 0u);
  struct {
    unsigned int mask;
    unsigned char key;
  } const adders[] = {{ShiftMask, shift_key_}, {level3_mask_, level3_key_}};
  bool ok = true;
  for (const auto& m : adders) {
    if (!m.key || !m.mask) continue;
    bool have = (added_ & m.mask) != 0, need = (want & m.mask) != 0;
    if (have == need) continue;
    // Held on the server like a key of the parent's (under no key name), so
    // that a connection lost meanwhile lets go of it on the next one.
    ok = conn_.Pressed().Key({}, m.key, need) && ok;
    if (need) {
      added_ |= m.mask;
    } else {
      added_ &= ~m.mask;
    }
  }
  return ok;
}

namespace {

// The keyboard's notices among the events queued (XCheckIfEvent's type).
Bool IsKeyboardNotice(::Display*, XEvent* ev,
                      XPointer xkb_event) {  // NOLINT(readability-non-const-parameter)
  return ev->type == MappingNotify || ev->type == *reinterpret_cast<const int*>(xkb_event);
}

}  // namespace

bool X11Keyboard::ChangedSincePlanned() {
  ::Display* dpy = conn_.Dpy();
  // What has arrived, without waiting: one look at the socket per stroke.
  pollfd p{ConnectionNumber(dpy), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) XEventsQueued(dpy, QueuedAfterReading);
  XEvent ev;
  int xkb_event = xkb_event_;
  while (conn_.Healthy() &&
         XCheckIfEvent(dpy, &ev, IsKeyboardNotice, reinterpret_cast<XPointer>(&xkb_event))) {
    Note(ev);
  }
  if (stale_) return true;
  if (!state_noticed_ || !planned_) return false;
  state_noticed_ = false;
  // The modifiers and group as they are once the server has handled every
  // stroke so far; the modifiers a text added itself do not count.
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return true;
  return state.group != planned_group_ || (state.mods & ~added_) != (planned_mods_ & ~added_);
}

Status X11Keyboard::Type(std::string_view text, Instant deadline) {
  Refresh();
  const std::vector<char32_t> chars = CodePoints(text);
  LayoutTable layout = LayoutNow();
  const std::optional<std::size_t> changes = spares_.Changes(chars, layout);
  if (!changes) return kErrInput;
  // The wait before a keycode takes a new character, shared among the
  // rounds the whole text needs.
  const std::chrono::milliseconds gap = TextReuseGapForRounds(*changes);
  ::Display* dpy = conn_.Dpy();
  bool ok = true;
  std::size_t at = 0;           // the next character to type
  std::size_t unconfirmed = 0;  // characters typed since the server last answered
  while (ok && at < chars.size()) {
    const std::vector<char32_t> rest(chars.begin() + static_cast<std::ptrdiff_t>(at), chars.end());
    X11SpareKeycodes::KeyRound round = spares_.NextRound(rest, layout);
    if (round.lends) {
      // What was typed reaches the server before the wait for a keycode.
      XFlush(dpy);
      ok = HoldAdded(0) && spares_.LendRound(rest, layout, gap, deadline, &round);
      if (!ok || round.strokes.empty()) {
        ok = false;
        break;
      }
      // Its look at the keymap came back after everything typed before.
      unconfirmed = 0;
    }
    std::size_t j = 0;
    for (; ok && j < round.strokes.size(); ++j) {
      // Nothing goes out once the window has ended, nor into a connection
      // that was lost (Xlib breaks on requests after that).
      if (Clock::now() >= deadline || !conn_.Healthy()) {
        ok = false;
        break;
      }
      if (unconfirmed == kX11TextRoundCharacters) {
        // No more than a round goes out before the server has taken the one
        // before: once a server stops and the text is refused, at most that
        // round is still to arrive (and a round fits Xlib's buffer, so no
        // write waits within it). A server seen stopped is given up by the
        // end of the window.
        if (!conn_.SyncBy(deadline) || Clock::now() >= deadline) {
          ok = false;
          break;
        }
        unconfirmed = 0;
      }
      if (ChangedSincePlanned()) {
        // Another layout, group or modifier held by someone else: the rest
        // is planned again on the keyboard as it is now, with nothing of
        // ours added.
        ok = conn_.Healthy() && HoldAdded(0);
        if (ok) {
          Refresh();
          layout = LayoutNow();
        }
        break;
      }
      const X11SpareKeycodes::KeyStroke& st = round.strokes[j];
      ok = HoldAdded(st.add) && conn_.Pressed().Tap(static_cast<unsigned char>(st.key));
      ++unconfirmed;
      if (!st.lent) continue;
      spares_.Used(st.key, Clock::now());
      conn_.Posted();
    }
    at += j;
  }
  // Exactly what was added is let go, whatever happened.
  if (conn_.Healthy() && !HoldAdded(0)) ok = false;
  conn_.Posted();
  return ok ? Status() : kErrInput;
}

}  // namespace desktopinput
