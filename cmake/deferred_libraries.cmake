# Loads the Wayland and portal desktops' libraries on first use instead of at
# every start (internal/desktopinput/linux/deferred_libraries_linux.cpp):
# stubs for the functions used there, and the core protocol's interfaces
# built in, so that --as-needed (cmake/static_link.cmake) drops
# libwayland-client, libxkbcommon and libsystemd from what the executable
# needs. Only where the executable is linked for shipping (GCC, no
# sanitizer) and on x86-64, whose stubs are written; elsewhere the libraries
# stay linked as usual.
function(desktopinput_defer_desktop_libraries target)
  if(DESKTOPINPUT_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR APPLE OR WIN32
     OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    return()
  endif()
  if(NOT TARGET desktopinput_deferred_libraries)
    set(core ${WAYLAND_GENERATED}/wayland-core.c)
    add_custom_command(OUTPUT ${core}
      COMMAND ${WAYLAND_SCANNER} private-code ${WAYLAND_CORE_XML} ${core}
      DEPENDS ${WAYLAND_CORE_XML} VERBATIM)
    add_library(desktopinput_deferred_libraries OBJECT
      ${DI}/linux/deferred_libraries_linux.cpp ${core})
    target_include_directories(desktopinput_deferred_libraries PRIVATE
      $<TARGET_PROPERTY:PkgConfig::WaylandClient,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:desktopinput_deferred_libraries>)
  # A function called there and missing from the stubs would bring its
  # library back at every start: the build says so.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DREADELF=${CMAKE_READELF}
      -P ${PROJECT_SOURCE_DIR}/cmake/check_deferred_libraries.cmake
    VERBATIM)
endfunction()
