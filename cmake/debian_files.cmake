# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) in the staging directory of the
# Debian package, before the package is made: what Debian's policy asks of
# a package's files beyond what `cmake --install` puts in place. The manual
# pages are compressed, and the changelog is added compressed, each with
# gzip -9n (no name or time stamp inside, so that the same sources make the
# same package); the programs, which CPack strips with strip's defaults, lose
# the compilers' names in their .comment section too, as dh_strip does.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/share/doc/trawlet")
  message(FATAL_ERROR "debian_files.cmake: no ${root}/share/doc/trawlet in the staging directory")
endif()

function(gzip_to source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${source}: ${status}")
  endif()
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB pages "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  gzip_to("${page}" "${page}.gz")
  file(REMOVE "${page}")
endforeach()
gzip_to("${CPACK_TRAWLET_DEBIAN_DIR}/changelog" "${root}/share/doc/trawlet/changelog.gz")

file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TRAWLET_OBJCOPY}" --remove-section=.comment "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_TRAWLET_OBJCOPY} --remove-section=.comment ${program}: ${status}")
  endif()
endforeach()
