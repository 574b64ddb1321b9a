# Manual pages (section 1, roff in docs/man/): compressed at build time, as
# Debian wants them, and installed to share/man/man1 with their program's
# install component. Not on Windows, which reads no manual pages.
#   suite_man_page(NAME COMPONENT)   e.g. suite_man_page(poolsift-scan poolsift)
function(suite_man_page name component)
  if(WIN32)
    return()
  endif()
  find_program(SUITE_GZIP gzip REQUIRED)
  set(page ${PROJECT_SOURCE_DIR}/docs/man/${name}.1)
  set(packed ${CMAKE_BINARY_DIR}/man/${name}.1.gz)
  # -n: no name or time in the header, so the same page packs to the same bytes.
  add_custom_command(OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${CMAKE_BINARY_DIR}/man/${name}.1
    COMMAND ${SUITE_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${name}.1
    DEPENDS ${page} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${packed})
  install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
