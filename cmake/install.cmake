# What `cmake --install` puts under the prefix: the program, its manual page,
# completions for bash and zsh, and under share/doc/trawlet the README, the
# copyright file (cmake/debian/copyright), the schema of --envelope records
# and the examples: a systemd unit into the journal, one that ships records
# through a file, its logrotate and rsyslog configurations (over TCP, and
# over TLS). The sources are in docs/.
include(GNUInstallDirs)

install(TARGETS trawlet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/trawlet.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/completions/trawlet.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME trawlet)
install(FILES README.md docs/trawlet-event.schema.json docs/examples/trawlet.service
              docs/examples/trawlet-journal.service docs/examples/trawlet.logrotate
              docs/examples/rsyslog-trawlet.conf docs/examples/rsyslog-trawlet-tls.conf
              cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# zsh searches share/zsh/site-functions under its own prefix (/usr/local for
# a zsh built from source or a local install on Debian), and Debian's zsh
# searches /usr/share/zsh/vendor-completions for packaged functions. The
# prefix is known only when installing (cmake --install --prefix, cpack), so
# the directory is chosen then, unless TRAWLET_ZSH_COMPLETION_DIR names one.
set(TRAWLET_ZSH_COMPLETION_DIR "" CACHE STRING
    "Directory for the zsh completion, relative to the prefix (empty: chosen by the prefix)")
install(CODE "
  set(zsh_dir \"${TRAWLET_ZSH_COMPLETION_DIR}\")
  if(NOT zsh_dir AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  elseif(NOT zsh_dir)
    set(zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${zsh_dir}\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/docs/completions/_trawlet\")
")
