# Links a program the way the shipped helper is linked.
#
# Start-up time and memory: every shared library costs the helper page
# faults and relocations at each start, and its pages count in the resident
# set. So the C++ runtime is linked in, and on Linux, where the archives are
# installed, the X client libraries and libm too, leaving libc the only shared
# library, and dropping unused sections keeps the pages that get mapped in
# few. The program stays position-independent: a process that injects input
# keeps address randomisation, worth more than the ~0.2 ms of relocations it
# costs at start. Sanitizer runtimes expect the shared libraries, so those
# builds keep them.
#
# The executable and bench/null_helper (the loop alone) both use this, so
# that the benchmark compares programs linked alike.
function(desktopinput_link_static target)
  if(DESKTOPINPUT_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(APPLE OR WIN32)
    return()
  endif()
  set(static_archives "")
  foreach(lib double-conversion Xtst Xrandr Xrender Xext X11 xcb Xau Xdmcp m)
    find_library(DESKTOPINPUT_STATIC_${lib} NAMES lib${lib}.a)
    list(APPEND static_archives ${DESKTOPINPUT_STATIC_${lib}})
    if(NOT DESKTOPINPUT_STATIC_${lib})
      return()
    endif()
  endforeach()
  # libm goes after the C++ runtime, which needs it; g++ would otherwise
  # add the shared libm after everything. --as-needed then drops the
  # shared libraries that the linked libraries name.
  list(POP_BACK static_archives libm_archive)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  target_link_libraries(${target} PRIVATE desktopinput ${static_archives}
    -Wl,-Bstatic stdc++ -Wl,-Bdynamic ${libm_archive})
endfunction()
