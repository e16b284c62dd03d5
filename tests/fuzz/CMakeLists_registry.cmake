# The fuzz target of the watch registry and of the monitor's handling of
# notifications on it: fuzz_registry, a libFuzzer executable, and a test that
# runs it once over its seed corpus. It needs clang; it compiles the core's
# sources itself, so that they carry the fuzzer's coverage instrumentation
# whatever flags the rest of the build uses.
#
#   fuzz_registry tests/fuzz/corpus/registry -max_total_time=60 -timeout=5
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(STATUS "fuzz_registry is not built: it needs clang")
  return()
endif()

get_target_property(_registry_core_dir trawlet_core SOURCE_DIR)
get_target_property(_registry_core_sources trawlet_core SOURCES)
set(_registry_sources ${CMAKE_CURRENT_LIST_DIR}/fuzz_registry.cpp)
foreach(_source IN LISTS _registry_core_sources)
  cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_registry_core_dir})
  list(APPEND _registry_sources ${_source})
endforeach()

set(_registry_sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
add_executable(fuzz_registry ${_registry_sources})
target_compile_features(fuzz_registry PRIVATE cxx_std_20)
target_include_directories(fuzz_registry PRIVATE ${_registry_core_dir}/src)
target_compile_options(fuzz_registry PRIVATE ${TRAWLET_WARNINGS} ${_registry_sanitizers} -fno-omit-frame-pointer -g)
target_link_options(fuzz_registry PRIVATE ${_registry_sanitizers})

add_test(NAME fuzz_registry_corpus
         COMMAND fuzz_registry -runs=0 -timeout=10 ${CMAKE_CURRENT_LIST_DIR}/corpus/registry)
set_tests_properties(fuzz_registry_corpus PROPERTIES LABELS fuzz TIMEOUT 120)
