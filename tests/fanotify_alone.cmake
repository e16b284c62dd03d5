# Read by CTest after the end-to-end tests are listed: those that start a
# fanotify monitor (their names say fanotify) run alone. Such a monitor
# receives the records of the whole filesystem and resolves each one's
# directory by its handle; to find the path of a directory whose entry the
# kernel has let go, the kernel opens and reads its parent on the monitor's
# behalf. Any other test's monitor would report that read of its tree.
# The others are told that they run beside others: the harness then refuses
# to start a fanotify monitor for them (support/run.cpp).
foreach(test IN LISTS e2e_tests_TESTS)
  if(test MATCHES "[Ff]anotify")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  else()
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT TRAWLET_BESIDE_OTHERS=1)
  endif()
endforeach()
