# The shared libraries the helper needs at start, checked after each link:
# on Linux it loads the desktops' libraries itself, on first use
# (internal/desktopinput/linux/libraries_linux.h), so none of them may be
# needed at start, and with the runtime linked in (static_link.cmake) the
# C library alone is. The build fails otherwise: a call that bypassed the
# loader would bring its library back.
function(desktopinput_check_needed_libraries target)
  if(APPLE OR WIN32)
    return()
  endif()
  get_target_property(only_libc ${target} DESKTOPINPUT_LINKED_STATIC)
  if(NOT only_libc)
    set(only_libc OFF)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DREADELF=${CMAKE_READELF}
      -DONLY_LIBC=${only_libc} -P ${PROJECT_SOURCE_DIR}/cmake/check_needed_libraries.cmake
    VERBATIM)
endfunction()
