# Fails when the executable still needs a library that is to be loaded on
# first use: some function of it is missing from the stubs.
execute_process(COMMAND ${READELF} -d ${EXECUTABLE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read ${EXECUTABLE}")
endif()
foreach(lib wayland-client xkbcommon systemd)
  if(dynamic MATCHES "\\[lib${lib}\\.so")
    message(FATAL_ERROR "${EXECUTABLE} needs lib${lib} at start: add the functions it calls there "
      "to internal/desktopinput/linux/deferred_libraries_linux.cpp")
  endif()
endforeach()
