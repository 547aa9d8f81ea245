#include "desktopinput/wayland/portal_adapter_linux.h"

#include <cstdlib>
#include <string>

#include "desktopinput/keys.h"
#include "desktopinput/point.h"
#include "desktopinput/text_plan.h"

namespace desktopinput {
namespace {

bool SameGeometry(const PortalStream& s, double x, double y, double w, double h) {
  return s.x == x && s.y == y && s.width == w && s.height == h;
}

}  // namespace

std::optional<PortalStream> PortalAdapter::StreamOf(const Display& d) const {
  for (const PortalStream& s : session_.Streams()) {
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
  return session_.Motion(s->node, PointOf(0, d.Width, nx), PointOf(0, d.Height, ny));
}

Status PortalAdapter::Type(const std::string& text, Instant deadline) {
  // The layout as it stands now (a switch of layout reaches us as an event).
  if (!keyboard_.Refresh() || !keyboard_.Layout().Loaded()) return kErrInput;
  std::vector<std::uint32_t> keysyms;
  for (char32_t c : CodePoints(text)) {
    const std::uint32_t sym = KeyboardLayout::KeysymOf(c);
    // The compositor would drop a keysym its layout lacks and still answer
    // success: such a text is refused whole, before any of it is typed.
    if (!keyboard_.Layout().Types(sym)) return kErrInput;
    keysyms.push_back(sym);
  }
  for (std::uint32_t sym : keysyms) {
    if (Clock::now() >= deadline) return kErrInput;
    if (!session_.Keysym(sym, true).Ok()) return kErrInput;
    if (!session_.Keysym(sym, false).Ok()) return kErrInput;
  }
  return Status();
}

Status PortalAdapter::Apply(const Event& e, const Display& d, Instant deadline) {
  const EventType type = TypeOf(e);
  // What a session held, the compositor let go of when the session ended:
  // with none open there is nothing to release, and a release that could
  // not be posted would keep the controller from ever asking again.
  if ((type == EventType::kKey || type == EventType::kButton) && !e.Down && !session_.Open()) {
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
      return session_.Button(kButtons[e.Button], e.Down);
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
      return session_.Key(*code, e.Down);
    }
    case EventType::kText:
      return Type(e.Text, deadline);
    case EventType::kUnknown:
      break;
  }
  return kErrInput;
}

}  // namespace desktopinput
