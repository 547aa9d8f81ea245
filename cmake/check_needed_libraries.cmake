# Fails when EXECUTABLE needs a desktop library at start or, with ONLY_LIBC,
# anything but glibc's: the C library and the dynamic loader (libdl and
# libpthread, apart from libc before 2.34; libm, where it cannot be linked
# in).
execute_process(COMMAND ${READELF} -d ${EXECUTABLE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" lines "${dynamic}")
foreach(line ${lines})
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" lib "${line}")
  if(lib MATCHES "^lib(X11|Xtst|Xrandr|Xext|Xrender|xcb|wayland-client|xkbcommon|systemd)\\.so")
    message(FATAL_ERROR "${EXECUTABLE} needs ${lib} at start: call its functions through "
      "internal/desktopinput/linux/xlib_linux.h or wayland_libraries_linux.h")
  endif()
  if(ONLY_LIBC AND NOT lib MATCHES "^(libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]|libdl\\.so\\.2|libpthread\\.so\\.0|libm\\.so\\.6)$")
    message(FATAL_ERROR "${EXECUTABLE} needs ${lib} at start, where only libc should be")
  endif()
endforeach()
