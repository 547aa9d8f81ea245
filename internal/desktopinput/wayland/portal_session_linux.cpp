#include "desktopinput/wayland/portal_session_linux.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "desktopinput/linux/wayland_libraries_linux.h"
#include "desktopinput/loop_io.h"

namespace desktopinput {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Device types of SelectDevices, and the grant that counts as consent.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
// Source types of SelectSources.
constexpr std::uint32_t kMonitor = 1;

// An input call that the portal leaves unanswered this long failed: a live
// portal answers in well under a millisecond.
constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;
// While the person decides, the wait looks this often whether the process
// was asked to end (a signal), which ends the wait: a parent that gives up
// on the dialog is not kept waiting for it.
constexpr std::uint64_t kAnswerSliceMicroseconds = 100'000;

// Owns one reference to a message.
struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Leaves the innermost `n` open containers.
bool Exit(sd_bus_message* m, int n) {
  for (int i = 0; i < n; ++i) {
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return true;
}

// Reads a (ii) variant into a and b.
bool ReadPair(sd_bus_message* m, std::int32_t* a, std::int32_t* b) {
  return sd_bus_message_enter_container(m, 'v', "(ii)") > 0 &&
         sd_bus_message_read(m, "(ii)", a, b) > 0 && sd_bus_message_exit_container(m) >= 0;
}

// Reads one stream's (ua{sv}) into *s.
bool ReadStream(sd_bus_message* m, PortalStream* s) {
  if (sd_bus_message_enter_container(m, 'r', "ua{sv}") <= 0) return false;
  if (sd_bus_message_read(m, "u", &s->node) <= 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) <= 0) return false;
    const std::string_view k = key;
    bool ok = true;
    if (k == "position") {
      ok = ReadPair(m, &s->x, &s->y);
      s->placed = ok;
    } else if (k == "size") {
      ok = ReadPair(m, &s->width, &s->height);
    } else {
      ok = sd_bus_message_skip(m, "v") >= 0;
    }
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
  }
  return Exit(m, 2);
}

bool ReadStreams(sd_bus_message* m, std::vector<PortalStream>* out) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") <= 0) return false;
  for (;;) {
    const int more = sd_bus_message_at_end(m, 0);
    if (more < 0) return false;
    if (more > 0) break;
    PortalStream s;
    if (!ReadStream(m, &s)) return false;
    out->push_back(s);
  }
  return Exit(m, 2);
}

// Appends {key: variant} of a basic type to an open a{sv}.
template <typename T>
bool AppendOption(sd_bus_message* m, const char* key, const char* type, T value) {
  return sd_bus_message_open_container(m, 'e', "sv") >= 0 &&
         sd_bus_message_append(m, "s", key) >= 0 &&
         sd_bus_message_open_container(m, 'v', type) >= 0 &&
         sd_bus_message_append(m, type, value) >= 0 && sd_bus_message_close_container(m) >= 0 &&
         sd_bus_message_close_container(m) >= 0;
}

// Whether a name has an owner on the bus; false when that cannot be told.
bool HasOwner(sd_bus* bus, const char* name) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  MessageRef reply;
  int owned = 0;
  const bool ok = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &error, &reply.m, "s",
                                     name) >= 0 &&
                  sd_bus_message_read(reply.m, "b", &owned) > 0;
  sd_bus_error_free(&error);
  return ok && owned != 0;
}

}  // namespace

PortalSession::~PortalSession() { Disconnect(); }

bool PortalSession::Offered() {
  if (!loaded::Load(loaded::Library::kSystemd)) return false;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  std::uint32_t version = 0;
  const bool offered = sd_bus_get_property_trivial(bus, kPortal, kPortalPath, kRemoteDesktop,
                                                   "version", &error, 'u', &version) >= 0;
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return offered && version > 0;
}

bool PortalSession::Connect() {
  if (bus_ != nullptr) return true;
  if (!loaded::Load(loaded::Library::kSystemd)) return false;
  if (sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return false;
  }
  (void)sd_bus_set_method_call_timeout(bus_, kCallTimeoutMicroseconds);
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) < 0 || unique == nullptr || unique[0] != ':') {
    Disconnect();
    return false;
  }
  // Request paths spell the caller's unique name without its colon, with
  // underscores for its dots.
  sender_.clear();
  for (const char* p = unique + 1; *p != '\0'; ++p) sender_ += *p == '.' ? '_' : *p;
  if (sd_bus_match_signal(
          bus_, &owners_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "NameOwnerChanged",
          [](sd_bus_message* m, void* u, sd_bus_error*) { return OnNameOwnerChanged(m, u); },
          this) < 0) {
    Disconnect();
    return false;
  }
  return true;
}

void PortalSession::Disconnect() {
  if (!loaded::Load(loaded::Library::kSystemd)) return;  // nothing was ever made
  Close();
  owners_slot_ = sd_bus_slot_unref(owners_slot_);
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

int PortalSession::OnResponse(sd_bus_message* m, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  reply->answered = true;
  if (sd_bus_message_read(m, "u", &reply->code) <= 0) {
    reply->code = 2;
    return 0;
  }
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) <= 0) break;
    const std::string_view k = key;
    bool ok = true;
    if (k == "session_handle") {
      const char* handle = nullptr;
      ok = sd_bus_message_read(m, "v", "s", &handle) > 0;
      if (ok) reply->session_handle = handle;
    } else if (k == "devices") {
      ok = sd_bus_message_read(m, "v", "u", &reply->devices) > 0;
    } else if (k == "streams") {
      ok = ReadStreams(m, &reply->streams);
    } else {
      ok = sd_bus_message_skip(m, "v") >= 0;
    }
    // An answer that cannot be read grants nothing.
    if (!ok || sd_bus_message_exit_container(m) < 0) {
      reply->code = 2;
      return 0;
    }
  }
  return 0;
}

void PortalSession::Forget() {
  // The handle stays for Close, which tells a portal that still runs.
  closed_ = true;
  granted_ = false;
  streams_.clear();
}

int PortalSession::OnClosed(sd_bus_message* /*m*/, void* userdata) {
  static_cast<PortalSession*>(userdata)->Forget();
  return 0;
}

int PortalSession::OnNameOwnerChanged(sd_bus_message* m, void* userdata) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) <= 0) return 0;
  const std::string_view n = name;
  constexpr std::string_view kBackends = "org.freedesktop.impl.portal.desktop.";
  const bool portal = n == kPortal || n.substr(0, kBackends.size()) == kBackends;
  // Which backend serves remote desktop is the portal's business: any of
  // them going ends the session, which at worst asks the person again.
  if (portal && *old_owner != '\0') static_cast<PortalSession*>(userdata)->Forget();
  return 0;
}

template <typename Append, typename Options>
bool PortalSession::Request(const char* interface, const char* method, Append append,
                            Options options, Reply* reply) {
  const std::string token = "desktopinput" + std::to_string(++tokens_);
  const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  // Subscribed before the call, so that an answer that comes at once is not
  // missed.
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(
          bus_, &slot, kPortal, path.c_str(), kRequest, "Response",
          [](sd_bus_message* m, void* u, sd_bus_error*) { return OnResponse(m, u); }, reply) < 0) {
    return false;
  }
  MessageRef call;
  bool ok =
      sd_bus_message_new_method_call(bus_, &call.m, kPortal, kPortalPath, interface, method) >= 0 &&
      append(call.m) && sd_bus_message_open_container(call.m, 'a', "{sv}") >= 0 &&
      AppendOption(call.m, "handle_token", "s", token.c_str()) && options(call.m) &&
      sd_bus_message_close_container(call.m) >= 0;
  MessageRef answer;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  // The call answers at once with the request's path; the Response signal
  // follows when the portal (or the person, for Start) has decided. Start's
  // answer may take minutes: only the call itself is bounded.
  ok = ok && sd_bus_call(bus_, call.m, 0, &error, &answer.m) >= 0;
  sd_bus_error_free(&error);
  while (ok && !reply->answered) {
    const int r = sd_bus_process(bus_, nullptr);
    // The portal going (or the session ending) leaves no one to answer.
    if (r < 0 || closed_ || io::Pending() == io::Request::kEnd) {
      ok = false;
    } else if (r == 0 && !reply->answered) {
      ok = sd_bus_wait(bus_, kAnswerSliceMicroseconds) >= 0;
    }
  }
  sd_bus_slot_unref(slot);
  return ok && reply->code == 0;
}

bool PortalSession::Ask() {
  // Loaded before Close below calls into it: a watcher asks without the
  // probe that loads it in the helper.
  if (!loaded::Load(loaded::Library::kSystemd)) return false;
  if (Open()) return true;
  Close();
  if (!Connect()) return false;
  closed_ = false;
  const auto none = [](sd_bus_message*) { return true; };
  const auto with_session = [this](sd_bus_message* m) {
    return sd_bus_message_append(m, "o", session_.c_str()) >= 0;
  };

  kwin_ = HasOwner(bus_, "org.kde.KWin");
  Reply created;
  const std::string session_token = "desktopinput" + std::to_string(++tokens_);
  if (!Request(
          kRemoteDesktop, "CreateSession", none,
          [&session_token](sd_bus_message* m) {
            return AppendOption(m, "session_handle_token", "s", session_token.c_str());
          },
          &created) ||
      created.session_handle.empty()) {
    return false;
  }
  session_ = created.session_handle;
  if (sd_bus_match_signal(
          bus_, &closed_slot_, kPortal, session_.c_str(), kSession, "Closed",
          [](sd_bus_message* m, void* u, sd_bus_error*) { return OnClosed(m, u); }, this) < 0) {
    Close();
    return false;
  }
  Reply devices;
  Reply sources;
  Reply started;
  const bool ok =
      Request(
          kRemoteDesktop, "SelectDevices", with_session,
          [](sd_bus_message* m) { return AppendOption(m, "types", "u", kKeyboard | kPointer); },
          &devices) &&
      Request(
          kScreenCast, "SelectSources", with_session,
          [](sd_bus_message* m) {
            return AppendOption(m, "types", "u", kMonitor) && AppendOption(m, "multiple", "b", 1);
          },
          &sources) &&
      Request(
          kRemoteDesktop, "Start",
          [this](sd_bus_message* m) {
            return sd_bus_message_append(m, "os", session_.c_str(), "") >= 0;
          },
          [](sd_bus_message*) { return true; }, &started);
  // Consent is keyboard and pointer both; sharing the screen alone (the
  // dialog's default) grants nothing this helper could use.
  if (!ok || closed_ || (started.devices & (kKeyboard | kPointer)) != (kKeyboard | kPointer)) {
    Close();
    return false;
  }
  granted_ = true;
  streams_ = started.streams;
  return true;
}

bool PortalSession::Open() {
  if (bus_ == nullptr || !granted_) return false;
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      // The bus is gone, and with it the session.
      Forget();
      return false;
    }
    if (r == 0) break;
  }
  return granted_;
}

void PortalSession::Close() {
  if (bus_ != nullptr && !session_.empty()) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    (void)sd_bus_call_method(bus_, kPortal, session_.c_str(), kSession, "Close", &error, nullptr,
                             "");
    sd_bus_error_free(&error);
  }
  closed_slot_ = sd_bus_slot_unref(closed_slot_);
  Forget();
  session_.clear();
}

template <typename... Args>
Status PortalSession::Notify(const char* method, const char* types, Args... args) {
  if (!Open()) return kErrInput;
  const std::string signature = std::string("oa{sv}") + types;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  const int r = sd_bus_call_method(bus_, kPortal, kPortalPath, kRemoteDesktop, method, &error,
                                   nullptr, signature.c_str(), session_.c_str(), 0, args...);
  sd_bus_error_free(&error);
  return r >= 0 ? Status() : kErrInput;
}

Status PortalSession::Wake() {
  // XKB's VoidSymbol: on no key of any layout, so the compositor types
  // nothing for it.
  constexpr std::uint32_t kVoidSymbol = 0xffffff;
  const bool ok = Notify("NotifyPointerMotion", "dd", 0.0, 0.0).Ok() &&
                  Keysym(kVoidSymbol, true).Ok() && Keysym(kVoidSymbol, false).Ok();
  return ok ? Status() : kErrInput;
}

Status PortalSession::Motion(std::uint32_t node, double x, double y) {
  return Notify("NotifyPointerMotionAbsolute", "udd", node, x, y);
}

bool PortalSession::KwinActiveLayout(std::uint32_t* index) {
  if (!Open()) return false;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  MessageRef reply;
  const bool ok =
      sd_bus_call_method(bus_, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                         "getLayout", &error, &reply.m, "") >= 0 &&
      sd_bus_message_read(reply.m, "u", index) > 0;
  sd_bus_error_free(&error);
  return ok;
}

Status PortalSession::RelativeMotion(double dx, double dy) {
  return Notify("NotifyPointerMotion", "dd", dx, dy);
}

Status PortalSession::Button(std::int32_t evdev_button, bool down) {
  return Notify("NotifyPointerButton", "iu", evdev_button, static_cast<std::uint32_t>(down));
}

Status PortalSession::Scroll(Axis axis, std::int32_t steps) {
  if (kwin_) {
    // KWin hands a discrete step on as one pixel: the steps go as the
    // pixels a wheel's click scrolls there, and its vertical axis counts
    // the other way round.
    constexpr double kPixelsPerStep = 15;
    const double pixels = steps * kPixelsPerStep;
    return axis == Axis::kVertical ? Notify("NotifyPointerAxis", "dd", 0.0, -pixels)
                                   : Notify("NotifyPointerAxis", "dd", pixels, 0.0);
  }
  return Notify("NotifyPointerAxisDiscrete", "ui", static_cast<std::uint32_t>(axis), steps);
}

Status PortalSession::Key(std::int32_t evdev_code, bool down) {
  return Notify("NotifyKeyboardKeycode", "iu", evdev_code, static_cast<std::uint32_t>(down));
}

Status PortalSession::Keysym(std::uint32_t keysym, bool down) {
  return Notify("NotifyKeyboardKeysym", "iu", static_cast<std::int32_t>(keysym),
                static_cast<std::uint32_t>(down));
}

}  // namespace desktopinput
