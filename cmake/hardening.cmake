# Debian's hardening for the builds that are not sanitised: fortified libc
# calls, stack protector, read-only relocations and immediate binding, as
# dpkg-buildflags gives them, so that the flags follow the distribution. The
# optimisation and debug levels stay the build type's, and paths are kept as
# they are (the debug information names the sources).
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()
find_program(ZARVI_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(ZARVI_HARDENING_ENV DEB_BUILD_MAINT_OPTIONS=hardening=+all\ reproducible=-fixfilepath,-fixdebugpath
    "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ZARVI_HARDENING_ENV} ${ZARVI_DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(ZARVI_HARDENING_${kind} ${flags})
endforeach()
# The C++ flags suit the C sources (miniaudio's implementation) too.
add_compile_options(${ZARVI_HARDENING_CPPFLAGS} ${ZARVI_HARDENING_CXXFLAGS})
add_link_options(${ZARVI_HARDENING_LDFLAGS})
message(STATUS "Hardening: ${ZARVI_HARDENING_CPPFLAGS} ${ZARVI_HARDENING_CXXFLAGS} ${ZARVI_HARDENING_LDFLAGS}")
