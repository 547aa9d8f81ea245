#include "desktopinput/x11/x11_adapter_linux.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {
namespace {

constexpr unsigned int kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

}  // namespace

X11Adapter::X11Adapter(std::string display) : conn_(std::move(display)) {}

X11Adapter::~X11Adapter() {
  if (!conn_.IsOpen()) return;
  if (conn_.Healthy()) {
    // Events typed a moment ago may not have been looked up yet.
    Instant latest = keyboard_.LastUse();
    Instant now = Clock::now();
    if (latest + kTextMappingHold > now) {
      std::this_thread::sleep_for(latest + kTextMappingHold - now);
    }
  }
  X11Connection::Waiting w(conn_, X11Connection::Command::kStarts);
  Disconnect();
}

void X11Adapter::Tick(Instant now) {
  if (!conn_.Healthy() || keyboard_.Borrowed() == 0) return;
  X11Connection::Waiting w(conn_, X11Connection::Command::kStarts);
  keyboard_.GiveBack(std::max(now, Clock::now()), /*all=*/false);
}

std::size_t X11Adapter::BorrowedKeycodes() const { return keyboard_.Borrowed(); }

bool X11Adapter::Connect() {
  if (conn_.Lost()) Disconnect();
  X11Connection::Opened opened = conn_.Open();
  if (opened == X11Connection::Opened::kNo) return false;
  if (opened == X11Connection::Opened::kAlready) return true;
  ::Display* dpy = conn_.Dpy();
  int opcode = 0, event = 0, error = 0;
  xtest_ = XQueryExtension(dpy, "XTEST", &opcode, &event, &error) != 0;
  monitors_.Start();
  keyboard_.Start();
  if (xtest_) conn_.Pressed().Start();
  XFlush(dpy);
  return conn_.Healthy();
}

void X11Adapter::Disconnect() {
  if (!conn_.IsOpen()) return;
  if (conn_.Healthy()) {
    keyboard_.GiveBack(Clock::now(), /*all=*/true);
    // Confirms every release, for the watcher to find nothing left.
    conn_.Sync();
  }
  // Otherwise it waits for the server once more, under the deadline.
  conn_.Close();
  conn_.Pressed().Stop();
  keyboard_.Stop();
  monitors_.Stop();
  wheel_x_ = WheelAxis(kWheelClickRate);
  wheel_y_ = WheelAxis(kWheelClickRate);
}

void X11Adapter::TakeEvents() {
  if (!conn_.Healthy()) return;
  ::Display* dpy = conn_.Dpy();
  // A look at the socket spares Xlib's reads while nothing came, the usual
  // case (every call that sends leaves nothing buffered). Xlib reads nothing
  // while it holds queued events, so those go first. Reading finds the end
  // of a connection the server closed, and the IO error handler marks it
  // lost; no call here waits for the server.
  for (bool read = false;;) {
    while (conn_.Healthy() && XQLength(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      monitors_.Note(ev);
      keyboard_.Note(ev);
    }
    if (read || !conn_.Healthy()) return;
    read = true;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return;
    XEventsQueued(dpy, QueuedAfterReading);
  }
}

bool X11Adapter::Permission(bool prompt) {
  // Asked without a prompt at the start of every command (and tick): the
  // command's waits start here.
  X11Connection::Waiting w(
      conn_, prompt ? X11Connection::Command::kGoesOn : X11Connection::Command::kStarts);
  if (!Connect()) return false;
  keyboard_.GiveBack(Clock::now(), /*all=*/false);
  // No round trip: what has arrived is read, nothing is waited for.
  TakeEvents();
  just_read_ = true;
  return conn_.Healthy() && xtest_;
}

Status X11Adapter::Displays(std::vector<Display>* out) {
  out->clear();
  X11Connection::Waiting w(conn_, X11Connection::Command::kGoesOn);
  if (!Connect()) return kErrInput;
  keyboard_.GiveBack(Clock::now(), /*all=*/false);
  // The list is asked for again only after the server announced a change;
  // an input after such a change sees it, with no round trip otherwise.
  // The controller asks for the permission at the start of every command:
  // right after that, what has arrived was read already, at the command's
  // start.
  if (!std::exchange(just_read_, false)) TakeEvents();
  std::vector<Display> list;
  if (!monitors_.Current(&list)) return kErrInput;
  // Errors that earlier inputs caused and that have come in since fail
  // this call, as a lost connection does.
  if (!conn_.NoNewErrors() || !conn_.Healthy()) return kErrInput;
  *out = std::move(list);
  return Status();
}

bool X11Adapter::MotionTo(int x, int y) {
  return XTestFakeMotionEvent(conn_.Dpy(), DefaultScreen(conn_.Dpy()), x, y, CurrentTime) != 0;
}

Status X11Adapter::Apply(const Event& e, const Display& d, Instant deadline) {
  just_read_ = false;
  const EventType kind = TypeOf(e);
  if (kind == EventType::kUnknown) return kErrInput;
  if (kind == EventType::kKey && !FindKey(e.Code)) return kErrInput;
  if (kind == EventType::kButton && !ButtonInRange(e.Button)) return kErrInput;
  if (kind == EventType::kWheel && !(WheelInRange(e.DX) && WheelInRange(e.DY))) {
    return kErrInput;
  }
  bool at_pointer = kind == EventType::kButton && e.X < 0 && e.Y < 0;
  const std::optional<std::int16_t> x = PixelOf<std::int16_t>(d.X, d.Width, e.X);
  const std::optional<std::int16_t> y = PixelOf<std::int16_t>(d.Y, d.Height, e.Y);
  bool pointed = kind == EventType::kMove || kind == EventType::kWheel ||
                 (kind == EventType::kButton && !at_pointer);
  if (pointed && (!x || !y)) return kErrInput;

  X11Connection::Waiting w(conn_, X11Connection::Command::kGoesOn);
  if (!Connect() || !xtest_) return kErrInput;
  keyboard_.GiveBack(Clock::now(), /*all=*/false);
  // Connecting may have waited; nothing starts once the window has ended.
  if (Clock::now() >= deadline) return kErrInput;

  bool posted = true;
  switch (kind) {
    case EventType::kMove:
      posted = MotionTo(*x, *y);
      break;
    case EventType::kButton:
      if (!at_pointer) posted = MotionTo(*x, *y);
      {
        const unsigned int button = static_cast<unsigned int>(e.Button) + 1;
        posted = conn_.Pressed().Button(button, e.Down) && posted;
        break;
      }
    case EventType::kWheel: {
      posted = MotionTo(*x, *y);
      int down = wheel_y_.Steps(e.DY);
      int right = wheel_x_.Steps(e.DX);
      for (int i = 0; posted && i < std::abs(down); ++i) {
        posted = conn_.Pressed().Click(down > 0 ? kWheelDown : kWheelUp);
      }
      for (int i = 0; posted && i < std::abs(right); ++i) {
        posted = conn_.Pressed().Click(right > 0 ? kWheelRight : kWheelLeft);
      }
      break;
    }
    case EventType::kKey:
      posted = keyboard_.Key(e.Code, e.Down).Ok();
      break;
    case EventType::kText:
      TakeEvents();
      posted = keyboard_.Type(e.Text, deadline).Ok();
      break;
    case EventType::kUnknown:
      break;  // refused above
  }
  if (kind == EventType::kText) {
    // Text changed the keymap under its own events; waiting for the server
    // lets an error in any of that fail this command, not a later one.
    if (!conn_.Sync() || !posted) return kErrInput;
    return Status();
  }
  // Flushed, not waited for: the event is on its way to the server before
  // the response goes out, in order with everything else on this one
  // connection, so no release can overtake its press. An error it causes
  // comes back on its own and fails the next Displays call that reads it. A
  // lost connection fails the flush itself, and a server that takes in
  // nothing more fails it at the deadline.
  XFlush(conn_.Dpy());
  if (!posted || !conn_.Healthy()) return kErrInput;
  return Status();
}

}  // namespace desktopinput
