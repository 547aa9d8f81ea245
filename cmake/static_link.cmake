# Links a program the way the shipped helper is linked.
#
# Start-up time and memory: every shared library costs the helper page
# faults and relocations at each start, and its pages count in the resident
# set. So the C++ runtime is linked in, and on Linux libm and
# double-conversion too, leaving libc the only shared library (the desktops'
# libraries are loaded on first use: internal/desktopinput/linux/
# libraries_linux.h), and dropping unused sections keeps the pages that get
# mapped in few. The program stays position-independent: a process that
# injects input keeps address randomisation, worth more than the ~0.2 ms of
# relocations it costs at start. Sanitizer runtimes expect the shared
# libraries, so those builds keep them, as does a build with libc++.
#
# The executable and bench/null_helper (the loop alone) both use this, so
# that the benchmark compares programs linked alike.
function(desktopinput_link_static target)
  if(DESKTOPINPUT_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$"
     OR CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(APPLE OR WIN32)
    return()
  endif()
  # Static libm only with GCC: glibc's archive is made for a static libc,
  # and the functions clang calls where GCC inlines them (trunc, lround)
  # pick their code by the CPU through libc's private data, which only a
  # static libc has. Clang's executable needs libm.so.6 then, glibc's own.
  set(math m)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(math "")
  endif()
  set(static_archives "")
  foreach(lib double-conversion ${math})
    find_library(DESKTOPINPUT_STATIC_${lib} NAMES lib${lib}.a)
    list(APPEND static_archives ${DESKTOPINPUT_STATIC_${lib}})
    if(NOT DESKTOPINPUT_STATIC_${lib})
      return()
    endif()
  endforeach()
  # libm goes after the C++ runtime, which needs it; the driver would
  # otherwise add the shared libm after everything. --as-needed then drops
  # the shared libraries that the linked libraries name.
  set(libm_archive "")
  if(math)
    list(POP_BACK static_archives libm_archive)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  target_link_libraries(${target} PRIVATE desktopinput ${static_archives}
    -Wl,-Bstatic stdc++ -Wl,-Bdynamic ${libm_archive})
  set_target_properties(${target} PROPERTIES DESKTOPINPUT_LINKED_STATIC ON)
endfunction()
