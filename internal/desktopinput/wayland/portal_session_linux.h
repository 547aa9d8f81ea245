// A remote-desktop session of the desktop portal, on the session bus: the
// consent (one dialog, answered by the person at the desktop), then keyboard
// and pointer input through the session until it is closed. D-Bus through
// sd-bus: its calls are synchronous and need no main loop, so the one thread
// of the command loop can wait for the dialog and, between commands, read
// the bus without blocking. Used from the command loop's thread only.
#ifndef DESKTOPINPUT_WAYLAND_PORTAL_SESSION_LINUX_H_
#define DESKTOPINPUT_WAYLAND_PORTAL_SESSION_LINUX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "desktopinput/input.h"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace desktopinput {

// One monitor the person shared, as the portal described it: its PipeWire
// node (which absolute motion names) and its logical geometry.
struct PortalStream {
  std::uint32_t node = 0;
  // Whether the portal gave the position (KDE's backend gives none).
  bool placed = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Evdev codes of the pointer buttons (linux/input-event-codes.h).
inline constexpr std::int32_t kEvdevButtonLeft = 0x110;
inline constexpr std::int32_t kEvdevButtonRight = 0x111;
inline constexpr std::int32_t kEvdevButtonMiddle = 0x112;

class PortalSession {
 public:
  enum class Axis : std::uint32_t { kVertical = 0, kHorizontal = 1 };

  PortalSession() = default;
  // Closes the session, which gives back every key and button it holds.
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Whether the session bus offers the portal's remote desktop.
  static bool Offered();

  // Opens a session and asks the person, through the portal's dialog, to
  // share the monitors with keyboard and pointer control. Waits for the
  // answer, however long it takes. True when both were granted; otherwise
  // the session is closed again.
  bool Ask();

  // A granted session is open. Reads what the bus has sent without waiting:
  // the portal closing the session, the portal or one of its backends
  // leaving the bus (the portal would go on answering input calls that
  // reach nobody), or the bus going, counts as no session.
  bool Open();

  const std::vector<PortalStream>& Streams() const { return streams_; }

  // The compositor is KWin, whose remote input differs: it rounds absolute
  // motion to whole pixels, and hands discrete wheel steps on as one pixel
  // of scrolling each. Known once a session was asked for.
  bool OnKwin() const { return kwin_; }
  // KWin's active keyboard layout (its index in the list), which it tells
  // only the focused client on Wayland; false when it cannot be asked.
  bool KwinActiveLayout(std::uint32_t* index);

  // Makes the session's pointer and keyboard known to the seat without
  // posting anything an application acts on: a motion by nothing, and a
  // press and release of a keysym that no layout has. A seat with no device
  // of a kind gains one only when a session first uses it, and clients
  // miss the events that come before they have bound it; the seat's
  // keyboard (and so its keymap) exists only from then on, too.
  Status Wake();

  Status Motion(std::uint32_t node, double x, double y);
  Status RelativeMotion(double dx, double dy);
  Status Button(std::int32_t evdev_button, bool down);
  Status Scroll(Axis axis, std::int32_t steps);
  Status Key(std::int32_t evdev_code, bool down);
  Status Keysym(std::uint32_t keysym, bool down);

  // Closes the session, if one is open.
  void Close();

 private:
  struct Reply {
    bool answered = false;
    std::uint32_t code = 2;
    std::string session_handle;
    std::uint32_t devices = 0;
    std::vector<PortalStream> streams;
  };

  bool Connect();
  void Disconnect();
  // Calls a method of the portal that answers through a Request object and
  // waits for its Response. `append` adds the arguments before the options;
  // `options` adds the options' entries after handle_token.
  template <typename Append, typename Options>
  bool Request(const char* interface, const char* method, Append append, Options options,
               Reply* reply);
  // Handlers of the Response and Closed signals; userdata is the Reply or
  // the session.
  static int OnResponse(sd_bus_message* m, void* userdata);
  static int OnClosed(sd_bus_message* m, void* userdata);
  // A portal process (the portal or one of its backends) leaving the bus.
  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata);
  void Forget();
  // A Notify method with an empty options dictionary; `types` after "oa{sv}".
  template <typename... Args>
  Status Notify(const char* method, const char* types, Args... args);

  sd_bus* bus_ = nullptr;
  std::string sender_;  // our unique name, as request paths spell it
  std::uint64_t tokens_ = 0;
  std::string session_;  // the session's object path, empty when none
  sd_bus_slot* closed_slot_ = nullptr;
  sd_bus_slot* owners_slot_ = nullptr;
  bool closed_ = false;  // the session ended by the desktop's doing
  bool granted_ = false;
  bool kwin_ = false;
  std::vector<PortalStream> streams_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_PORTAL_SESSION_LINUX_H_
