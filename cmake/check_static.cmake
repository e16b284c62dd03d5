# cmake -DREADELF=... -DBINARY=... -DKIND=static|static-pie -P check_static.cmake
#
# Fails unless BINARY is linked as KIND asks: no program interpreter, no
# shared library needed, and position-independent for static-pie. A binary
# that fails is removed, so that the next build links it again.
execute_process(COMMAND ${READELF} -W --file-header --program-headers --dynamic ${BINARY}
                OUTPUT_VARIABLE elf RESULT_VARIABLE status)
set(why "")
if(NOT status EQUAL 0)
  set(why "readelf failed")
elseif(elf MATCHES "Requesting program interpreter: ([^]]*)")
  set(why "it asks for the program interpreter ${CMAKE_MATCH_1}")
elseif(elf MATCHES "\\(NEEDED\\)[^\n]*\\[([^]]*)\\]")
  set(why "it needs the shared library ${CMAKE_MATCH_1}")
elseif(KIND STREQUAL "static-pie" AND NOT elf MATCHES "Type:[ ]+DYN")
  set(why "it is not position-independent")
endif()
if(why)
  file(REMOVE ${BINARY})
  message(FATAL_ERROR "${BINARY} is not linked ${KIND}: ${why}. Do the linker flags given "
                      "(CMAKE_EXE_LINKER_FLAGS) undo TRAWLET_STATIC?")
endif()
