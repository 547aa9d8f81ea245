#include "desktopinput/wayland/portal_adapter_linux.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "desktopinput/held.h"
#include "desktopinput/keys.h"
#include "desktopinput/point.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/wayland/portal_releaser_linux.h"

namespace desktopinput {
namespace {

bool SameGeometry(const PortalStream& s, double x, double y, double w, double h) {
  return s.placed && s.x == x && s.y == y && s.width == w && s.height == h;
}

}  // namespace

std::vector<PortalStream> PlaceStreams(std::vector<PortalStream> streams,
                                       const std::vector<Display>& outputs) {
  const bool unplaced =
      std::any_of(streams.begin(), streams.end(), [](const PortalStream& s) { return !s.placed; });
  if (!unplaced) return streams;
  // KDE's backend shares the screens in the compositor's order of its
  // outputs and names no position: where the streams are the outputs one
  // for one, in order and by size, each is that output. Anything less
  // certain places none, and an unplaced stream matches no display.
  if (streams.size() != outputs.size()) return streams;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].placed || streams[i].width != outputs[i].Width ||
        streams[i].height != outputs[i].Height) {
      return streams;
    }
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].x = static_cast<std::int32_t>(outputs[i].X);
    streams[i].y = static_cast<std::int32_t>(outputs[i].Y);
    streams[i].placed = true;
  }
  return streams;
}

std::optional<PortalStream> PortalAdapter::StreamOf(const Display& d) const {
  for (const PortalStream& s : streams_) {
    if (SameGeometry(s, d.X, d.Y, d.Width, d.Height)) return s;
  }
  return std::nullopt;
}

bool PortalAdapter::ListOutputs(std::vector<Display>* out) {
  if (outputs_ != nullptr &&
      (outputs_->Lost() || !outputs_->Roundtrip(Clock::now() + kCompositorDeadline))) {
    // A compositor that stalls is asked again on a fresh connection.
    outputs_.reset();
  }
  if (outputs_ == nullptr) outputs_ = WaylandConnection::Open();
  if (outputs_ == nullptr) return false;
  *out = outputs_->Displays();
  return true;
}

Status PortalAdapter::Displays(std::vector<Display>* out) {
  std::vector<Display> listed;
  out->clear();
  if (!ListOutputs(&listed)) return kErrInput;
  const bool granted = session_.Open();
  for (const Display& d : listed) {
    // Once the person has shared monitors, only those can be driven.
    if (!granted || StreamOf(d)) out->push_back(d);
  }
  return Status();
}

bool PortalAdapter::Permission(bool prompt) {
  if (session_.Open()) return true;
  if (!prompt || !session_.Ask()) return false;
  std::vector<Display> outputs;
  streams_ =
      PlaceStreams(session_.Streams(), ListOutputs(&outputs) ? outputs : std::vector<Display>());
  // KWin keeps what an ended session held: the watcher lets go of it.
  if (session_.OnKwin()) Held().SetDesktop(HeldRecord::Desktop::kPortal);
  // A session whose devices the seat cannot be shown is of no use.
  if (!session_.Wake().Ok()) {
    session_.Close();
    return false;
  }
  return true;
}

Status PortalAdapter::MoveTo(const Display& d, double nx, double ny) {
  const std::optional<PortalStream> s = StreamOf(d);
  if (!s) return kErrInput;
  // The stream's own coordinates: the display's origin is the stream's.
  double x = PointOf(0, d.Width, nx);
  double y = PointOf(0, d.Height, ny);
  if (session_.OnKwin()) {
    // KWin rounds to a whole pixel itself: rounded here, the point that
    // arrives is the one chosen.
    const std::optional<std::int32_t> px = PixelOf<std::int32_t>(0, d.Width, nx);
    const std::optional<std::int32_t> py = PixelOf<std::int32_t>(0, d.Height, ny);
    if (!px || !py) return kErrInput;
    x = *px;
    y = *py;
    if (streams_.size() > 1 && s->node != streams_.back().node) {
      return KwinMoveOffTheLast(d, x, y);
    }
  }
  return session_.Motion(s->node, x, y);
}

Status PortalAdapter::KwinMoveOffTheLast(const Display& d, double x, double y) {
  // KWin 5.27's backend puts every absolute move on the last stream's
  // output, whichever stream it names. A point elsewhere is reached from
  // the nearest point of that output by a relative move, which KWin takes
  // as it is (no acceleration) and across outputs; the pointer passes that
  // output's edge on its way.
  const PortalStream& last = streams_.back();
  if (last.width < 1 || last.height < 1) return kErrInput;
  const double gx = d.X + x;
  const double gy = d.Y + y;
  const double ax = std::clamp(gx - last.x, 0.0, last.width - 1.0);
  const double ay = std::clamp(gy - last.y, 0.0, last.height - 1.0);
  if (!session_.Motion(last.node, ax, ay).Ok()) return kErrInput;
  return session_.RelativeMotion(gx - (last.x + ax), gy - (last.y + ay));
}

Status PortalAdapter::Type(const std::string& text, Instant deadline) {
  // The layout as it stands now (a switch of layout reaches us as an event;
  // KWin tells only the focused client, and is asked instead).
  if (!keyboard_.Refresh() || !keyboard_.Layout().Loaded()) return kErrInput;
  std::uint32_t kwin_layout = 0;
  if (session_.OnKwin() && !session_.KwinActiveLayout(&kwin_layout)) return kErrInput;
  std::vector<std::uint32_t> keysyms;
  for (char32_t c : CodePoints(text)) {
    const std::uint32_t sym = KeyboardLayout::KeysymOf(c);
    // The compositor would drop a keysym its layout lacks and still answer
    // success: such a text is refused whole, before any of it is typed.
    const KeyboardLayout& layout = keyboard_.Layout();
    if (!(session_.OnKwin() ? layout.KwinTypes(sym, kwin_layout) : layout.Types(sym))) {
      return kErrInput;
    }
    keysyms.push_back(sym);
  }
  for (std::uint32_t sym : keysyms) {
    if (Clock::now() >= deadline) return kErrInput;
    if (!session_.Keysym(sym, true).Ok()) return kErrInput;
    if (!session_.Keysym(sym, false).Ok()) return kErrInput;
  }
  return Status();
}

template <typename Post>
Status PortalAdapter::Posted(unsigned n, bool button, bool down, Post post) {
  // Where the watcher releases (KWin), a press is marked before it goes out
  // and a release cleared only once it was posted: a helper that ends at
  // any moment leaves at least what it holds marked.
  const bool marks = Held().WrittenBy() == HeldRecord::Desktop::kPortal;
  const auto mark = [&](bool held) {
    if (button) {
      Held().MarkButton(n, held);
    } else {
      Held().MarkKey(n, held);
    }
  };
  if (marks && down) mark(true);
  const Status posted = post();
  if (marks && !down && posted.Ok()) mark(false);
  return posted;
}

Status PortalAdapter::Apply(const Event& e, const Display& d, Instant deadline) {
  const EventType type = TypeOf(e);
  // What a session held, mutter let go of when the session ended: with
  // none open there is nothing to release, and a release that could not be
  // posted would keep the controller from ever asking again. KWin keeps
  // it: that goes up once through a session of its own, as the watcher's.
  if ((type == EventType::kKey || type == EventType::kButton) && !e.Down && !session_.Open()) {
    // Tried once for a while (the portal refuses sessions while its
    // backend comes back); what is still held then is left marked for the
    // watcher, which tries again when the helper ends.
    if (Held().WrittenBy() == HeldRecord::Desktop::kPortal && !Held().Empty() &&
        Clock::now() >= next_release_) {
      if (PortalReleaser::ReleaseBy(Held(), Clock::now() + kReleaseTries)) {
        Held().Clear();
      } else {
        next_release_ = Clock::now() + kReleaseTries;
      }
    }
    return Status();
  }
  switch (type) {
    case EventType::kMove:
      return MoveTo(d, e.X, e.Y);
    case EventType::kButton: {
      static constexpr std::int32_t kButtons[] = {kEvdevButtonLeft, kEvdevButtonMiddle,
                                                  kEvdevButtonRight};
      if (!ButtonInRange(e.Button)) return kErrInput;
      // The controller's releases (-1, -1) go up where the pointer is.
      if (!(e.X < 0 && e.Y < 0) && !MoveTo(d, e.X, e.Y).Ok()) return kErrInput;
      const std::int32_t code = kButtons[e.Button];
      return Posted(PortalReleaser::ButtonIndex(static_cast<unsigned>(code)), true, e.Down,
                    [&] { return session_.Button(code, e.Down); });
    }
    case EventType::kWheel: {
      if (!WheelInRange(e.DX) || !WheelInRange(e.DY)) return kErrInput;
      if (!MoveTo(d, e.X, e.Y).Ok()) return kErrInput;
      const int down = wheel_y_.Steps(e.DY);
      const int right = wheel_x_.Steps(e.DX);
      if (down != 0 && !session_.Scroll(PortalSession::Axis::kVertical, down).Ok()) {
        return kErrInput;
      }
      if (right != 0 && !session_.Scroll(PortalSession::Axis::kHorizontal, right).Ok()) {
        return kErrInput;
      }
      return Status();
    }
    case EventType::kKey: {
      const std::optional<int> code = EvdevKeyCode(e.Code);
      if (!code) return kErrInput;
      return Posted(static_cast<unsigned>(*code), false, e.Down,
                    [&] { return session_.Key(*code, e.Down); });
    }
    case EventType::kText:
      return Type(e.Text, deadline);
    case EventType::kUnknown:
      break;
  }
  return kErrInput;
}

}  // namespace desktopinput
