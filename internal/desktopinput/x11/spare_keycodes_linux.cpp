#include "desktopinput/x11/spare_keycodes_linux.h"

#include <algorithm>
#include <optional>
#include <string>

#include "desktopinput/held.h"
#include "desktopinput/linux/keysym_linux.h"

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {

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
// Whether keycode kc carries a lender's mark: one keysym on one level of
// one group, and kLentMark among its explicit components.
bool Marked(XkbDescPtr xkb, int kc) {
  auto code = static_cast<::KeyCode>(kc);
  if (kc < xkb->min_key_code || kc > xkb->max_key_code || !xkb->server ||
      !xkb->server->c_explicit) {
    return false;
  }
  return (xkb->server->c_explicit[kc] & kLentMark) == kLentMark &&
         XkbKeyNumGroups(xkb, code) == 1 && XkbKeyGroupWidth(xkb, code, 0) == 1;
}
KeySym FirstSym(XkbDescPtr xkb, int kc) {
  auto code = static_cast<::KeyCode>(kc);
  if (kc < xkb->min_key_code || kc > xkb->max_key_code || XkbKeyNumSyms(xkb, code) == 0) {
    return NoSymbol;
  }
  return XkbKeySymsPtr(xkb, code)[0];
}

// Widens the range [*first, *first + *count) to cover keycode kc.
void Widen(int kc, unsigned char* first, unsigned char* count) {
  int lo = *count ? *first : kc;
  int hi = *count ? lo + *count - 1 : kc;
  lo = std::min(lo, kc);
  hi = std::max(hi, kc);
  *first = static_cast<::KeyCode>(lo);
  *count = static_cast<unsigned char>(hi - lo + 1);
}

// Gives keycode kc the one keysym `sym` on one level with the lender's
// mark, or nothing and no mark when sym is NoSymbol, in `xkb`, and widens
// `changes` to cover it.
bool SetKey(XkbDescPtr xkb, int kc, KeySym sym, XkbMapChangesRec* changes) {
  int one_level = XkbOneLevelIndex;
  int groups = sym == NoSymbol ? 0 : 1;
  if (!xkb->server || !xkb->server->c_explicit ||
      XkbChangeTypesOfKey(xkb, kc, groups, XkbGroup1Mask, &one_level, nullptr) != Success) {
    return false;
  }
  if (groups) {
    KeySym* syms = XkbResizeKeySyms(xkb, kc, 1);
    if (!syms) return false;
    syms[0] = sym;
  }
  unsigned char& mark = xkb->server->c_explicit[kc];
  mark = static_cast<unsigned char>(groups ? mark | kLentMark : mark & ~kLentMark);
  changes->changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
  Widen(kc, &changes->first_key_sym, &changes->num_key_syms);
  Widen(kc, &changes->first_key_explicit, &changes->num_key_explicit);
  return true;
}

// The map parts a lender reads and changes.
constexpr unsigned kLendParts = XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask;

bool IsListed(const std::vector<std::pair<unsigned long, unsigned long>>& listed, int kc,
              unsigned long sym) {
  return sym != NoSymbol &&
         std::find(listed.begin(), listed.end(),
                   std::make_pair(static_cast<unsigned long>(kc), sym)) != listed.end();
}

}  // namespace

bool OwnedByALender(::Display* dpy, unsigned long selection) {
  if (!selection) return false;
  const Window owner = XGetSelectionOwner(dpy, selection);
  if (owner == None) return false;
  const Atom mark = XInternAtom(dpy, kLenderProperty, True);
  if (mark == None) return false;
  // The window lives while it owns the selection: asking cannot fail.
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool marked = XGetWindowProperty(dpy, owner, mark, 0, 1, False, XA_CARDINAL, &type, &format,
                                         &n, &after, &data) == Success &&
                      type == XA_CARDINAL && format == 32 && n == 1;
  if (data) XFree(data);
  return marked;
}

// The keymap and the list of what is lent, read with no other client in
// between (other helpers on this display lend the same keycodes), changed
// in one change of the keymap; the grab goes once this is done, at once,
// since a grab left in the buffer would hold every other client through a
// wait that may follow.
class X11SpareKeycodes::Grabbed {
 public:
  explicit Grabbed(X11SpareKeycodes& owner) : owner_(owner), dpy_(owner.conn_.Dpy()) {
    XGrabServer(dpy_);
    xkb = XkbGetMap(dpy_, kLendParts, XkbUseCoreKbd);
    listed = was_ = owner_.ReadListed();
  }
  ~Grabbed() {
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    XUngrabServer(dpy_);
    XFlush(dpy_);
  }
  Grabbed(const Grabbed&) = delete;
  Grabbed& operator=(const Grabbed&) = delete;

  bool Ok() const { return xkb && xkb->map && xkb->server && xkb->server->c_explicit; }
  // Gives keycode kc the keysym `sym` (NoSymbol: nothing) in the change.
  bool Set(int kc, KeySym sym) { return SetKey(xkb, kc, sym, &changes_); }
  // Makes the change, if there is one and `ok`, and writes the list where
  // it changed. False when the change failed.
  bool Commit(bool ok) {
    bool made = true;
    if (ok && changes_.changed) {
      made = XkbChangeMap(dpy_, xkb, &changes_) != 0;
      owner_.NoteChange(changes_.first_key_sym, changes_.num_key_syms);
    }
    if (listed != was_) owner_.WriteListed(listed);
    return made;
  }

  XkbDescPtr xkb = nullptr;
  Listed listed;  // as it will be written

 private:
  X11SpareKeycodes& owner_;
  ::Display* dpy_;
  Listed was_;
  XkbMapChangesRec changes_{};
};

void X11SpareKeycodes::Start() {
  ::Display* dpy = conn_.Dpy();
  XSetWindowAttributes none{};
  window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, 0, InputOnly,
                          CopyFromParent, 0, &none);
  lent_atom_ = XInternAtom(dpy, kLentProperty, False);
  const long one = 1;
  XChangeProperty(dpy, window_, XInternAtom(dpy, kLenderProperty, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
  TakeBackFormer();
}

void X11SpareKeycodes::TakeBackFormer() {
  // Everything lent is lent on this connection from now on: what the held
  // record still lists was lent on one that is gone.
  const auto lent = Held().Lent();
  if (lent.empty()) return;
  ::Display* dpy = conn_.Dpy();
  bool ok = false;
  {
    Grabbed g(*this);
    ok = g.Ok();
    for (const auto& [key, sym] : lent) {
      const int kc = static_cast<int>(key);
      // Still showing its character with our mark, and owned by no lender
      // or by this helper's window on a lost connection (the server may not
      // have noticed the loss yet): ours to empty. Otherwise another client
      // has it now.
      const bool shows = ok && FirstSym(g.xkb, kc) == sym && Marked(g.xkb, kc);
      const Window owner = shows ? XGetSelectionOwner(dpy, SelectionOf(kc)) : None;
      if (shows && (!OwnedByALender(dpy, SelectionOf(kc)) ||
                    std::find(former_windows_.begin(), former_windows_.end(), owner) !=
                        former_windows_.end())) {
        ok = g.Set(kc, NoSymbol);
        Claim(kc, NoSymbol, &g.listed);
      }
      conn_.MarkUp(X11Connection::Mark::kLoan, key);
    }
    g.Commit(ok);
  }
  if (ok) former_windows_.clear();
}

void X11SpareKeycodes::Stop() {
  // The window outlives a lost connection on the server for a while.
  if (window_ && former_windows_.size() < 8) former_windows_.push_back(window_);
  window_ = 0;
  lent_atom_ = 0;
  selections_.fill(0);
  spares_.clear();
  own_changes_.clear();
  ping_.Stop();
}

X11SpareKeycodes::Listed X11SpareKeycodes::ReadListed() {
  Listed out;
  if (!lent_atom_) return out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(conn_.Dpy(), DefaultRootWindow(conn_.Dpy()), lent_atom_, 0, 1024, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32) {
    // Format 32 comes as longs, whatever their size.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 1 < n; i += 2) out.emplace_back(items[i], items[i + 1]);
  }
  if (data) XFree(data);
  return out;
}

void X11SpareKeycodes::WriteListed(const Listed& listed) {
  if (!lent_atom_) return;
  ::Display* dpy = conn_.Dpy();
  Window root = DefaultRootWindow(dpy);
  if (listed.empty()) {
    XDeleteProperty(dpy, root, lent_atom_);
    return;
  }
  std::vector<long> items;
  for (const auto& [kc, sym] : listed) {
    items.push_back(static_cast<long>(kc));
    items.push_back(static_cast<long>(sym));
  }
  XChangeProperty(dpy, root, lent_atom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
}

unsigned long X11SpareKeycodes::SelectionOf(int kc) {
  if (kc < 0 || kc > 255) return 0;
  auto& atom = selections_[static_cast<std::size_t>(kc)];
  if (!atom)
    atom = XInternAtom(conn_.Dpy(), (kLentSelectionPrefix + std::to_string(kc)).c_str(), False);
  return atom;
}

void X11SpareKeycodes::Claim(int kc, unsigned long sym, Listed* listed) {
  listed->erase(
      std::remove_if(listed->begin(), listed->end(),
                     [kc](const auto& e) { return e.first == static_cast<unsigned long>(kc); }),
      listed->end());
  if (!window_) return;  // nothing to own it through: not listed either
  unsigned long selection = SelectionOf(kc);
  if (!selection) return;
  if (sym != NoSymbol) listed->emplace_back(static_cast<unsigned long>(kc), sym);
  XSetSelectionOwner(conn_.Dpy(), selection, sym != NoSymbol ? window_ : None, CurrentTime);
}

void X11SpareKeycodes::Find() {
  ::Display* dpy = conn_.Dpy();
  std::vector<SpareKey> lent;
  for (const SpareKey& s : spares_) {
    if (s.holds) lent.push_back(s);
  }
  spares_.clear();
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy, &lo, &hi);
  if (hi < lo) return;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(lo), hi - lo + 1, &per);
  if (!map) return;
  XModifierKeymap* mods = XGetModifierMapping(dpy);
  XkbDescPtr xkb = XkbGetMap(dpy, kLendParts, XkbUseCoreKbd);
  const Listed listed = ReadListed();
  bool others = false;  // keycodes that other helpers lend or lent
  for (int kc = lo; kc <= hi; ++kc) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(kc - lo) * per;
    bool modifier = false;
    for (int i = 0; mods && i < 8 * mods->max_keypermod; ++i) {
      if (mods->modifiermap[i] == kc) modifier = true;
    }
    if (modifier) continue;
    const bool empty = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
    const KeySym first = per > 0 ? syms[0] : NoSymbol;
    // A keycode this lends stays one while it still shows the character;
    // one the new keymap took is no longer ours.
    auto mine = std::find_if(lent.begin(), lent.end(), [&](const SpareKey& s) {
      return s.key == static_cast<std::uint32_t>(kc) && first == KeysymOf(s.holds);
    });
    if (mine != lent.end()) {
      spares_.push_back(*mine);
      lent.erase(mine);
    } else if (empty || (xkb && Marked(xkb, kc) && IsListed(listed, kc, first))) {
      spares_.push_back(SpareKey{static_cast<std::uint32_t>(kc), 0, {}, empty});
      others = others || !empty;
    }
  }
  if (mods) XFreeModifiermap(mods);
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  XFree(map);
  // Lent and taken by the new keymap: no longer ours to give back.
  for (const SpareKey& s : lent) conn_.MarkUp(X11Connection::Mark::kLoan, s.key);
  for (const SpareKey& s : spares_) SelectionOf(static_cast<int>(s.key));
  if (!others) return;
  // Keycodes lent by helpers that are gone go back now, not when a text
  // needs them.
  Grabbed g(*this);
  bool ok = g.Ok();
  for (SpareKey& s : spares_) {
    const int kc = static_cast<int>(s.key);
    if (!ok || s.holds || s.usable || !Marked(g.xkb, kc) ||
        !IsListed(g.listed, kc, FirstSym(g.xkb, kc))) {
      continue;
    }
    if (OwnedByALender(dpy, SelectionOf(kc))) continue;  // a live helper's
    ok = g.Set(kc, NoSymbol);
    Claim(kc, NoSymbol, &g.listed);
    conn_.MarkUp(X11Connection::Mark::kLoan, s.key);
    s.usable = true;
  }
  g.Commit(ok);
}

bool X11SpareKeycodes::Contains(int kc) const {
  return std::any_of(spares_.begin(), spares_.end(),
                     [kc](const SpareKey& s) { return s.key == static_cast<std::uint32_t>(kc); });
}

bool X11SpareKeycodes::OnlySpare(int first, int count) const {
  if (count <= 0) return false;
  for (int kc = first; kc < first + count; ++kc) {
    if (!Contains(kc)) return false;
  }
  return true;
}

bool X11SpareKeycodes::OwnChange(int first, int count) {
  return std::find(own_changes_.begin(), own_changes_.end(), std::make_pair(first, count)) !=
         own_changes_.end();
}

void X11SpareKeycodes::NoteChange(int first, int count) {
  // The last few changes are known; their announcements come soon after.
  if (own_changes_.size() >= 16) own_changes_.erase(own_changes_.begin());
  own_changes_.emplace_back(first, count);
}

std::optional<std::size_t> X11SpareKeycodes::Changes(const std::vector<char32_t>& chars,
                                                     const LayoutTable& layout) const {
  const TextPlan whole = PlanText(chars, layout, spares_);
  if (!whole.complete && spares_.empty()) return std::nullopt;
  return whole.Changes();
}

X11SpareKeycodes::KeyRound X11SpareKeycodes::FirstRound(const TextPlan& plan) const {
  KeyRound out;
  const Round& first = plan.rounds.front();
  out.lends = !first.changes.empty() || first.end == 0;
  for (std::size_t j = first.begin; j < first.end; ++j) {
    const Stroke& st = plan.strokes[j];
    if (st.on_layout) {
      out.strokes.push_back(KeyStroke{st.layout.key, st.layout.add, false});
    } else {
      out.strokes.push_back(KeyStroke{spares_[st.spare].key, 0, true});
      out.lends = true;
    }
  }
  return out;
}

X11SpareKeycodes::KeyRound X11SpareKeycodes::NextRound(const std::vector<char32_t>& rest,
                                                       const LayoutTable& layout) const {
  return FirstRound(PlanText(rest, layout, spares_));
}

void X11SpareKeycodes::Used(std::uint32_t key, Instant t) {
  for (SpareKey& s : spares_) {
    if (s.key == key) s.last_use = t;
  }
}

bool X11SpareKeycodes::LendRound(const std::vector<char32_t>& rest, const LayoutTable& layout,
                                 std::chrono::milliseconds gap, Instant deadline, KeyRound* round) {
  ::Display* dpy = conn_.Dpy();
  bool ask = true;  // the focused client may be asked whether it has caught up
  for (;;) {
    std::optional<Grabbed> g(std::in_place, *this);
    auto let_go = [&] { g.reset(); };
    if (!g->Ok()) return false;
    XkbDescPtr xkb = g->xkb;
    Listed& listed = g->listed;
    bool others = false;  // live helpers lend keycodes that may come free
    std::vector<bool> dead(spares_.size());
    for (std::size_t k = 0; k < spares_.size(); ++k) {
      SpareKey& s = spares_[k];
      const int kc = static_cast<int>(s.key);
      const KeySym sym = FirstSym(xkb, kc);
      const bool ours = s.holds && sym == KeysymOf(s.holds);
      // Mapped by someone else, or emptied since: not ours to type through.
      if (!ours && s.holds) {
        s.holds = 0;
        conn_.MarkUp(X11Connection::Mark::kLoan, s.key);
      }
      s.usable = ours || Empty(xkb, kc);
      if (!s.usable && Marked(xkb, kc) && IsListed(listed, kc, sym)) {
        if (!OwnedByALender(dpy, SelectionOf(kc))) {
          dead[k] = true;
          s.usable = true;
        } else {
          others = true;
        }
      }
    }
    const TextPlan plan = PlanText(rest, layout, spares_);
    const Round& r = plan.rounds.front();
    const bool stuck = r.end == 0 && r.changes.empty();
    if (stuck && !others) return false;
    if (!stuck && ask && RoundRetakesUnconfirmed(r, spares_, ping_.Confirmed())) {
      // Not under the grab: the client could not answer.
      let_go();
      const X11FocusPing::Result caught_up = ping_.CatchUp(deadline);
      if (caught_up == X11FocusPing::Result::kLate) return false;
      ask = caught_up == X11FocusPing::Result::kAnswered;
      continue;  // looked at again, under a new grab
    }
    const Instant ready =
        stuck ? Clock::now() + kLentPoll : RoundReadyAt(r, spares_, gap, ping_.Confirmed());
    if (ready > Clock::now()) {
      // A character lent a moment ago must have reached the clients, and
      // had a while to be looked up, before its keycode changes; or every
      // keycode is another helper's for now. Wait, and look again then.
      let_go();
      if (ready >= deadline) return false;
      if (conn_.Unsynced() && !conn_.Sync()) return false;
      conn_.SleepUntil(ready);
      continue;
    }
    // One change of the keymap for the whole round: clients fetch the keymap
    // once for it, not once per character. Keycodes a helper now gone left
    // lent and that the round does not take are emptied in it.
    bool ok = true;
    for (const SpareChange& c : r.changes) {
      const int kc = static_cast<int>(spares_[c.spare].key);
      conn_.Lend(spares_[c.spare].key, KeysymOf(c.c));  // before the change goes out
      ok = ok && g->Set(kc, KeysymOf(c.c));
      spares_[c.spare].holds = c.c;
      Claim(kc, KeysymOf(c.c), &listed);
      dead[c.spare] = false;
    }
    for (std::size_t k = 0; k < spares_.size(); ++k) {
      if (!dead[k]) continue;
      const int kc = static_cast<int>(spares_[k].key);
      ok = ok && g->Set(kc, NoSymbol);
      Claim(kc, NoSymbol, &listed);
      conn_.MarkUp(X11Connection::Mark::kLoan, spares_[k].key);
    }
    ok = g->Commit(ok) && ok;
    let_go();
    if (!ok) return false;
    *round = FirstRound(plan);
    if (r.changes.empty()) return true;
    if (!conn_.Sync()) return false;
    const Instant settled = Clock::now() + kKeymapSettle;
    if (settled >= deadline) return false;
    // The focused client has read the notice of the change once it answers
    // a ping sent after it; the settle leaves time for what it fetches then.
    if (ask) {
      if (ping_.CatchUp(deadline) == X11FocusPing::Result::kLate) return false;
    }
    conn_.SleepUntil(std::max(settled, Clock::now()));
    // Said once more, unchanged, right before the strokes: Xlib asks for
    // notices of keymap changes only after it first fetched the keymap, so
    // a client that fetched it just before the change, and whose request
    // came just after, heard nothing of it and would read the strokes with
    // the keymap of before.
    return Reannounce(r);
  }
}

bool X11SpareKeycodes::Reannounce(const Round& r) {
  Grabbed g(*this);
  bool ok = g.Ok();
  for (const SpareChange& c : r.changes) {
    const int kc = static_cast<int>(spares_[c.spare].key);
    // Another client's since is not ours to say again: the round types
    // through the keycode all the same, as it would have without this.
    if (ok && FirstSym(g.xkb, kc) == KeysymOf(c.c)) ok = g.Set(kc, KeysymOf(c.c));
  }
  return g.Commit(ok) && ok;
}

void X11SpareKeycodes::GiveBack(Instant now, bool all) {
  if (!conn_.Healthy()) return;
  auto due = [&](const SpareKey& s) { return s.holds && (all || GiveBackAt(s) <= now); };
  if (std::none_of(spares_.begin(), spares_.end(), due)) return;
  Grabbed g(*this);
  bool ok = g.Ok();
  for (SpareKey& s : spares_) {
    if (!due(s)) continue;
    const int kc = static_cast<int>(s.key);
    // Leave a keycode alone that someone else has mapped since.
    if (ok && FirstSym(g.xkb, kc) == KeysymOf(s.holds)) ok = g.Set(kc, NoSymbol);
    Claim(kc, NoSymbol, &g.listed);
    s.holds = 0;
    conn_.MarkUp(X11Connection::Mark::kLoan, s.key);
  }
  g.Commit(ok);
}

std::size_t X11SpareKeycodes::Borrowed() const {
  return static_cast<std::size_t>(std::count_if(spares_.begin(), spares_.end(),
                                                [](const SpareKey& s) { return s.holds != 0; }));
}

Instant X11SpareKeycodes::LastUse() const {
  Instant latest{};
  for (const SpareKey& s : spares_) {
    if (s.holds) latest = std::max(latest, s.last_use);
  }
  return latest;
}

}  // namespace desktopinput
