# TRAWLET_STATIC: the program is linked statically, so that one file runs on
# any Linux of its architecture, Android included, whatever C library (if
# any) the system has. static-pie keeps the program's address random at each
# start; a toolchain whose C library cannot do it links plain -static. (The
# tests stay dynamic: what they test does not depend on how it is linked.)
#
# The link option is the target's own, placed after CMAKE_EXE_LINKER_FLAGS on
# the link line; and the linked binary is read after each link, so that a
# flag given on the command line that makes it dynamic after all (such as
# -Wl,-Bdynamic) fails the build instead of going unnoticed.
if(TRAWLET_SANITIZE OR TRAWLET_FUZZ)
  message(FATAL_ERROR "TRAWLET_STATIC cannot be combined with TRAWLET_SANITIZE or TRAWLET_FUZZ")
endif()
if(NOT CMAKE_READELF)
  message(FATAL_ERROR "TRAWLET_STATIC needs readelf (binutils) to check the binary it links")
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" TRAWLET_HAVE_STATIC_PIE)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(TRAWLET_HAVE_STATIC_PIE)
  set(TRAWLET_STATIC_KIND static-pie)
else()
  set(TRAWLET_STATIC_KIND static)
endif()
message(STATUS "trawlet: the program is linked ${TRAWLET_STATIC_KIND}")

# Links target (an executable) statically; its static libraries are listed.
function(trawlet_link_static target)
  target_link_options(${target} PRIVATE -${TRAWLET_STATIC_KIND})
  if(TRAWLET_STATIC_KIND STREQUAL "static-pie")
    # Every object linked in must be position-independent.
    set_target_properties(${target} ${ARGN} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DBINARY=$<TARGET_FILE:${target}>
            -DKIND=${TRAWLET_STATIC_KIND} -P ${PROJECT_SOURCE_DIR}/cmake/check_static.cmake
    VERBATIM)
endfunction()
