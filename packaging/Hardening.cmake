# Debian's hardening for the release build, as dpkg-buildflags gives it with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all: fortified libc calls
# (_FORTIFY_SOURCE), the stack protector, format checks, and relocations made
# read-only and bound at start (-z relro -z now). The sanitizer and fuzz builds
# check memory themselves, and fortify needs optimisation, so they and Debug
# builds go without.
if(ORLUNE_ASAN OR ORLUNE_TSAN OR ORLUNE_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()
find_program(ORLUNE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT ORLUNE_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (package dpkg-dev): building without Debian's hardening")
  return()
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${ORLUNE_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type chooses optimisation and debugging information; the
  # prefix map would name the folder CMake happened to run in.
  list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]?|-f(file|debug)-prefix-map=.*)$")
  if(kind STREQUAL "LDFLAGS")
    add_link_options(${flags})
  else()
    add_compile_options(${flags})
  endif()
  list(APPEND ORLUNE_HARDENING_FLAGS ${flags})
endforeach()
message(STATUS "Debian hardening: ${ORLUNE_HARDENING_FLAGS}")
