// Which Linux desktop this session is. A minimal reading: a Wayland session
// (the compositor named by WAYLAND_DISPLAY answers) whose compositor offers
// none of wlroots' input protocols, with a desktop portal that offers remote
// desktop, is driven through the portal; everything else through X11.
#ifndef DESKTOPINPUT_WAYLAND_DESKTOP_CHOICE_LINUX_H_
#define DESKTOPINPUT_WAYLAND_DESKTOP_CHOICE_LINUX_H_

namespace desktopinput {

enum class LinuxDesktop { kX11, kPortal };

LinuxDesktop ChooseLinuxDesktop();

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_DESKTOP_CHOICE_LINUX_H_
