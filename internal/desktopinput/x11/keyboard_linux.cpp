#include "desktopinput/x11/keyboard_linux.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstring>

#include "desktopinput/held.h"
#include "desktopinput/utf8.h"
#include "desktopinput/x11/key_positions_linux.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib names its result type Status; ours is desktopinput::Status.
#undef Status

namespace desktopinput {

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(NextCodePoint(s, &i));
  return out;
}

unsigned long KeysymOf(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000UL + c;
}

std::chrono::milliseconds TextReuseGap(std::size_t distinct, std::size_t slots) {
  if (slots == 0) return kTextReuseGap;
  // Keycodes still lent from an earlier text may be lent again in the first
  // round too, so every round counts.
  std::size_t rounds = std::max<std::size_t>(1, (distinct + slots - 1) / slots);
  auto share = kTextReuseBudget / static_cast<std::chrono::milliseconds::rep>(rounds);
  return std::clamp(share - kKeymapSettle, kTextReuseGap, kTextMappingHold);
}

X11Keyboard::~X11Keyboard() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

void X11Keyboard::Start() {
  stale_ = true;
  Refresh();
}

void X11Keyboard::ReleaseDown() {
  for (const auto& [name, kc] : down_keys_) {
    XTestFakeKeyEvent(conn_.Dpy(), kc, False, CurrentTime);
    conn_.MarkUp(X11Connection::Mark::kKey, kc);
  }
  down_keys_.clear();
}

void X11Keyboard::Stop() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  slots_.clear();
  key_names_.clear();
  own_changes_.clear();
  xkb_event_ = -1;
  added_ = 0;
  stale_ = true;
}

void X11Keyboard::Note(const XEvent& ev) {
  if (ev.type == MappingNotify || (xkb_event_ >= 0 && ev.type == xkb_event_)) NoteMapping(ev);
}

std::size_t X11Keyboard::Borrowed() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.keysym != 0; }));
}

Instant X11Keyboard::LastUse() const {
  Instant latest{};
  for (const Slot& s : slots_) {
    if (s.keysym) latest = std::max(latest, s.last_use);
  }
  return latest;
}

Status X11Keyboard::Key(std::string_view code, bool down) {
  // A keymap change announced before this command was read at its start.
  Refresh();
  auto at = std::find_if(down_keys_.begin(), down_keys_.end(),
                         [&](const auto& k) { return k.first == code; });
  // A key goes up through the keycode it went down with, whatever the
  // keymap says now.
  std::optional<unsigned char> kc = !down && at != down_keys_.end() ? at->second : KeycodeOf(code);
  if (!kc) {
    // A key this keymap has no keycode for cannot be down: its release
    // is done.
    if (!down) return Status();
    return kErrInput;
  }
  if (down && at == down_keys_.end()) down_keys_.emplace_back(std::string(code), *kc);
  if (!down && at != down_keys_.end()) down_keys_.erase(at);
  if (down) {
    conn_.MarkDown(X11Connection::Mark::kKey, *kc);
  } else {
    conn_.MarkUp(X11Connection::Mark::kKey, *kc);
  }
  if (XTestFakeKeyEvent(conn_.Dpy(), *kc, down ? True : False, CurrentTime) == 0) {
    return kErrInput;
  }
  return Status();
}

void X11Keyboard::NoteMapping(const XEvent& ev) {
  if (ev.type != MappingNotify) {
    // XKB's own notices: a new keymap always counts; a change of this one
    // is looked at as the core notice would be.
    const auto& any = reinterpret_cast<const XkbEvent&>(ev).any;
    if (any.xkb_type == XkbNewKeyboardNotify) {
      stale_ = true;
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
    if (std::find(own_changes_.begin(), own_changes_.end(),
                  std::make_pair(m.first_keycode, m.count)) != own_changes_.end()) {
      return;
    }
  }
  if (m.request != MappingKeyboard || !OnlySlots(m.first_keycode, m.count)) stale_ = true;
}

void X11Keyboard::NoteChange(const _XkbMapChanges& changes) {
  // The last few changes are known; their announcements come soon after.
  if (own_changes_.size() >= 16) own_changes_.erase(own_changes_.begin());
  own_changes_.emplace_back(changes.first_key_sym, changes.num_key_syms);
}

bool X11Keyboard::OnlySlots(int first, int count) const {
  if (count <= 0) return false;
  for (int kc = first; kc < first + count; ++kc) {
    if (std::none_of(slots_.begin(), slots_.end(),
                     [kc](const Slot& s) { return s.keycode == kc; })) {
      return false;
    }
  }
  return true;
}

void X11Keyboard::Refresh() {
  if (!stale_ || !conn_.Healthy()) return;
  stale_ = false;
  LoadKeyboard();
  LoadLayout();
  FindSpareKeycodes();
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

void X11Keyboard::FindSpareKeycodes() {
  std::vector<Slot> lent;
  for (const Slot& s : slots_) {
    if (s.keysym) lent.push_back(s);
  }
  slots_.clear();
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(conn_.Dpy(), &lo, &hi);
  if (hi < lo) return;
  KeySym* map = XGetKeyboardMapping(conn_.Dpy(), static_cast<::KeyCode>(lo), hi - lo + 1, &per);
  if (!map) return;
  XModifierKeymap* mods = XGetModifierMapping(conn_.Dpy());
  for (int kc = lo; kc <= hi; ++kc) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(kc - lo) * per;
    bool spare = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
    for (int i = 0; spare && mods && i < 8 * mods->max_keypermod; ++i) {
      if (mods->modifiermap[i] == kc) spare = false;
    }
    // A keycode this adapter lends keeps being a slot while it still shows
    // the character; one the new keymap took is no longer ours.
    auto mine = std::find_if(lent.begin(), lent.end(), [&](const Slot& s) {
      return s.keycode == kc && per > 0 && syms[0] == s.keysym;
    });
    if (mine != lent.end()) {
      slots_.push_back(*mine);
    } else if (spare) {
      slots_.push_back(Slot{static_cast<unsigned char>(kc), 0, {}});
    }
  }
  if (mods) XFreeModifiermap(mods);
  XFree(map);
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

std::vector<X11Keyboard::Stroke> X11Keyboard::Plan(const std::vector<char32_t>& chars) {
  std::vector<Stroke> strokes(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) strokes[i].keysym = KeysymOf(chars[i]);
  XkbStateRec state{};
  if (!xkb_ || !xkb_->map || !xkb_->map->modmap ||
      XkbGetState(conn_.Dpy(), XkbUseCoreKbd, &state) != Success) {
    return strokes;
  }
  // What each key of the layout types in the current state, with nothing
  // added first, then with Shift, the third level, or both: a modifier that
  // somebody already holds is never added, nor taken away.
  const unsigned int held = state.mods;
  unsigned int adds[4] = {0, 0, 0, 0};
  int n = 1;
  if (shift_key_ && !(held & ShiftMask)) adds[n++] = ShiftMask;
  if (level3_key_ && !(held & level3_mask_)) {
    adds[n++] = level3_mask_;
    if (shift_key_ && !(held & ShiftMask)) adds[n++] = ShiftMask | level3_mask_;
  }
  std::vector<std::pair<unsigned long, std::size_t>> wanted;  // keysym, first stroke
  for (std::size_t i = 0; i < strokes.size(); ++i) wanted.emplace_back(strokes[i].keysym, i);
  std::sort(wanted.begin(), wanted.end());
  auto is_slot = [this](int kc) {
    return std::any_of(slots_.begin(), slots_.end(),
                       [kc](const Slot& s) { return s.keycode == kc; });
  };
  std::vector<std::pair<unsigned long, Stroke>> found;
  for (int a = 0; a < n; ++a) {
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      // Modifier keys change the state they type in; borrowed keycodes
      // change under the text.
      if (xkb_->map->modmap[kc] != 0 || is_slot(kc)) continue;
      unsigned int consumed = 0;
      KeySym sym = NoSymbol;
      unsigned int mods = XkbBuildCoreState(held | adds[a], state.group);
      if (!XkbTranslateKeyCode(xkb_, static_cast<::KeyCode>(kc), mods, &consumed, &sym)) continue;
      auto w = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(sym, std::size_t{0}));
      if (w == wanted.end() || w->first != sym) continue;
      if (std::any_of(found.begin(), found.end(),
                      [sym](const auto& f) { return f.first == sym; })) {
        continue;
      }
      found.emplace_back(sym, Stroke{sym, false, static_cast<unsigned char>(kc), adds[a]});
    }
  }
  for (Stroke& st : strokes) {
    for (const auto& [sym, how] : found) {
      if (sym == st.keysym) st = how;
    }
  }
  return strokes;
}

bool X11Keyboard::Press(unsigned char keycode) {
  // A key the parent holds stays marked.
  const bool held = Held().KeyMarked(keycode);
  if (!held) conn_.MarkDown(X11Connection::Mark::kKey, keycode);
  const bool ok = XTestFakeKeyEvent(conn_.Dpy(), keycode, True, CurrentTime) != 0 &&
                  XTestFakeKeyEvent(conn_.Dpy(), keycode, False, CurrentTime) != 0;
  if (!held) conn_.MarkUp(X11Connection::Mark::kKey, keycode);
  return ok;
}

bool X11Keyboard::HoldAdded(unsigned int want) {
  struct {
    unsigned int mask;
    unsigned char key;
  } const adders[] = {{ShiftMask, shift_key_}, {level3_mask_, level3_key_}};
  bool ok = true;
  for (const auto& m : adders) {
    if (!m.key || !m.mask) continue;
    bool have = (added_ & m.mask) != 0, need = (want & m.mask) != 0;
    if (have == need) continue;
    if (need) conn_.MarkDown(X11Connection::Mark::kKey, m.key);
    ok = XTestFakeKeyEvent(conn_.Dpy(), m.key, need ? True : False, CurrentTime) != 0 && ok;
    if (!need) conn_.MarkUp(X11Connection::Mark::kKey, m.key);
    // Held on the server like a key of the parent's (under no key name), so
    // that a connection lost meanwhile lets go of it on the next one.
    auto at = std::find(down_keys_.begin(), down_keys_.end(), std::make_pair(std::string(), m.key));
    if (need) {
      added_ |= m.mask;
      if (at == down_keys_.end()) down_keys_.emplace_back(std::string(), m.key);
    } else {
      added_ &= ~m.mask;
      if (at != down_keys_.end()) down_keys_.erase(at);
    }
  }
  return ok;
}

namespace {

// What the keymap `xkb` holds on keycode kc: nothing at all, or the first
// keysym.
bool Empty(XkbDescPtr xkb, int kc) {
  auto code = static_cast<::KeyCode>(kc);
  if (kc < xkb->min_key_code || kc > xkb->max_key_code) return false;
  int n = XkbKeyNumSyms(xkb, code);
  const KeySym* syms = XkbKeySymsPtr(xkb, code);
  return std::all_of(syms, syms + n, [](KeySym x) { return x == NoSymbol; });
}
KeySym FirstSym(XkbDescPtr xkb, int kc) {
  auto code = static_cast<::KeyCode>(kc);
  if (kc < xkb->min_key_code || kc > xkb->max_key_code || XkbKeyNumSyms(xkb, code) == 0) {
    return NoSymbol;
  }
  return XkbKeySymsPtr(xkb, code)[0];
}

// Gives keycode kc the one keysym `sym` on one level, or nothing when sym
// is NoSymbol, in `xkb`, and widens `changes` to cover it.
bool SetKey(XkbDescPtr xkb, int kc, KeySym sym, XkbMapChangesRec* changes) {
  int one_level = XkbOneLevelIndex;
  int groups = sym == NoSymbol ? 0 : 1;
  if (XkbChangeTypesOfKey(xkb, kc, groups, XkbGroup1Mask, &one_level, nullptr) != Success) {
    return false;
  }
  if (groups) {
    KeySym* syms = XkbResizeKeySyms(xkb, kc, 1);
    if (!syms) return false;
    syms[0] = sym;
  }
  int first = changes->num_key_syms ? changes->first_key_sym : kc;
  int last = changes->num_key_syms ? first + changes->num_key_syms - 1 : kc;
  first = std::min(first, kc);
  last = std::max(last, kc);
  changes->changed |= XkbKeySymsMask;
  changes->first_key_sym = static_cast<::KeyCode>(first);
  changes->num_key_syms = static_cast<unsigned char>(last - first + 1);
  return true;
}

}  // namespace

bool X11Keyboard::LendRound(const std::vector<Stroke>& strokes, std::size_t from,
                            std::chrono::milliseconds gap, Instant deadline, std::size_t* end) {
  for (;;) {
    // Checked and changed with no other client in between: another helper
    // on this display lends the same spare keycodes.
    XGrabServer(conn_.Dpy());
    XkbDescPtr xkb = XkbGetMap(conn_.Dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb || !xkb->map) {
      if (xkb) XkbFreeKeyboard(xkb, 0, True);
      XUngrabServer(conn_.Dpy());
      return false;
    }
    std::vector<bool> usable(slots_.size());
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      Slot& s = slots_[k];
      bool ours = s.keysym && FirstSym(xkb, s.keycode) == s.keysym;
      // Mapped by someone else, or emptied since: not ours to type through.
      if (!ours && s.keysym) {
        s.keysym = 0;
        conn_.MarkUp(X11Connection::Mark::kLoan, s.keycode);
      }
      usable[k] = ours || Empty(xkb, s.keycode);
    }
    // As many of the borrowed characters from `from` on as fit.
    std::vector<std::pair<std::size_t, unsigned long>> change;  // slot, keysym
    std::vector<bool> taken(slots_.size());
    Instant ready{};
    std::size_t j = from;
    for (; j < strokes.size(); ++j) {
      if (!strokes[j].borrowed) continue;
      unsigned long sym = strokes[j].keysym;
      std::size_t pick = slots_.size();
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (usable[k] && slots_[k].keysym == sym) pick = k;
      }
      if (pick < slots_.size()) {
        taken[pick] = true;
        continue;
      }
      if (std::any_of(change.begin(), change.end(),
                      [sym](const auto& c) { return c.second == sym; })) {
        continue;
      }
      // A keycode that lends nothing, else the one unused the longest.
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (!usable[k] || taken[k]) continue;
        if (pick == slots_.size() ||
            (slots_[pick].keysym != 0 &&
             (slots_[k].keysym == 0 || slots_[k].last_use < slots_[pick].last_use))) {
          pick = k;
        }
      }
      if (pick == slots_.size()) break;
      taken[pick] = true;
      if (slots_[pick].keysym != 0) ready = std::max(ready, slots_[pick].last_use + gap);
      change.emplace_back(pick, sym);
    }
    *end = j;
    if (ready > Clock::now()) {
      // A character lent a moment ago must have reached the clients, and
      // had a while to be looked up, before its keycode changes: wait, and
      // look at the keymap again then.
      XkbFreeKeyboard(xkb, 0, True);
      XUngrabServer(conn_.Dpy());
      if (ready >= deadline) return false;
      if (conn_.Unsynced() && !conn_.Sync()) return false;
      conn_.SleepUntil(ready);
      continue;
    }
    // One change of the keymap for the whole round: clients fetch the keymap
    // once for it, not once per character.
    XkbMapChangesRec changes{};
    bool ok = true;
    for (const auto& [k, sym] : change) {
      conn_.Lend(slots_[k].keycode, sym);  // before the change goes out
      ok = ok && SetKey(xkb, slots_[k].keycode, sym, &changes);
      slots_[k].keysym = sym;
    }
    if (ok && changes.changed) {
      ok = XkbChangeMap(conn_.Dpy(), xkb, &changes) != 0;
      NoteChange(changes);
    }
    XkbFreeKeyboard(xkb, 0, True);
    XUngrabServer(conn_.Dpy());
    if (!ok || (change.empty() && j == from)) return false;
    if (change.empty()) return true;
    if (!conn_.Sync()) return false;
    if (Clock::now() + kKeymapSettle >= deadline) return false;
    conn_.SleepUntil(Clock::now() + kKeymapSettle);
    return true;
  }
}

Status X11Keyboard::Type(std::string_view text, Instant deadline) {
  Refresh();
  std::vector<Stroke> strokes = Plan(CodePoints(text));
  std::vector<unsigned long> distinct;
  for (const Stroke& st : strokes) {
    if (st.borrowed) distinct.push_back(st.keysym);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (!distinct.empty() && slots_.empty()) return kErrInput;
  std::chrono::milliseconds gap = TextReuseGap(distinct.size(), slots_.size());
  bool ok = true;
  std::size_t lent_until = 0;  // strokes before this have their keycodes
  for (std::size_t i = 0; ok && i < strokes.size(); ++i) {
    const Stroke& st = strokes[i];
    if (st.borrowed && i >= lent_until) {
      // What was typed reaches the server before the wait for a keycode.
      XFlush(conn_.Dpy());
      ok = HoldAdded(0) && LendRound(strokes, i, gap, deadline, &lent_until) && lent_until > i;
      if (!ok) break;
    }
    // Nothing goes out once the window has ended.
    if (Clock::now() >= deadline) {
      ok = false;
      break;
    }
    if (!st.borrowed) {
      ok = HoldAdded(st.add) && Press(st.keycode);
      continue;
    }
    auto s = std::find_if(slots_.begin(), slots_.end(),
                          [&st](const Slot& x) { return x.keysym == st.keysym; });
    if (s == slots_.end()) {
      ok = false;
      break;
    }
    ok = HoldAdded(0) && Press(s->keycode);
    s->last_use = Clock::now();
    conn_.Posted();
  }
  // Exactly what was added is let go, whatever happened.
  if (conn_.Healthy() && !HoldAdded(0)) ok = false;
  conn_.Posted();
  return ok ? Status() : kErrInput;
}

void X11Keyboard::GiveBack(Instant now, bool all) {
  if (!conn_.Healthy()) return;
  auto due = [&](const Slot& s) {
    return s.keysym && (all || s.last_use + kTextMappingHold <= now);
  };
  if (std::none_of(slots_.begin(), slots_.end(), due)) return;
  // Checked and emptied with no other client in between, in one change.
  XGrabServer(conn_.Dpy());
  XkbDescPtr xkb = XkbGetMap(conn_.Dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  XkbMapChangesRec changes{};
  bool ok = xkb && xkb->map;
  for (Slot& s : slots_) {
    if (!due(s)) continue;
    // Leave a keycode alone that someone else has mapped since.
    if (ok && FirstSym(xkb, s.keycode) == s.keysym) {
      ok = SetKey(xkb, s.keycode, NoSymbol, &changes);
    }
    s.keysym = 0;
    conn_.MarkUp(X11Connection::Mark::kLoan, s.keycode);
  }
  if (ok && changes.changed) {
    XkbChangeMap(conn_.Dpy(), xkb, &changes);
    NoteChange(changes);
  }
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  XUngrabServer(conn_.Dpy());
  XFlush(conn_.Dpy());
}

}  // namespace desktopinput
