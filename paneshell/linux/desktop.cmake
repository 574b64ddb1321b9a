# What a Linux desktop needs to list the program, show its icon and tie its
# window to it, all named PANESHELL_DESKTOP_ID: the desktop entry, the hicolor
# icons and the AppStream data, written at build time under
# PANESHELL_DESKTOP_DIR and installed under share/. Their caches are updated by
# dpkg's triggers of the packages that own them; the package runs nothing.
#
# The date of the version's release, as the AppStream data gives it.
set(PANESHELL_RELEASE_DATE 2026-12-24)
set(desktop_sources ${CMAKE_CURRENT_LIST_DIR})
set(desktop_entry ${PANESHELL_DESKTOP_DIR}/applications/${PANESHELL_DESKTOP_ID}.desktop)
set(metainfo ${PANESHELL_DESKTOP_DIR}/metainfo/${PANESHELL_DESKTOP_ID}.metainfo.xml)
configure_file(${desktop_sources}/paneshell.desktop.in ${desktop_entry} @ONLY)
configure_file(${desktop_sources}/paneshell.metainfo.xml.in ${metainfo} @ONLY)

# Each size of the Windows icon as a PNG, by a script of Python's standard
# library (no image tool in the build's packages reads every image of an icon).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(icons ${PANESHELL_DESKTOP_DIR}/icons)
set(icons_stamp ${CMAKE_CURRENT_BINARY_DIR}/desktop_icons.stamp)
add_custom_command(OUTPUT ${icons_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${icons}/hicolor
  COMMAND ${Python3_EXECUTABLE} ${desktop_sources}/ico_to_png.py
    ${PROJECT_SOURCE_DIR}/assets/vasq.ico ${icons} ${PANESHELL_DESKTOP_ID}
  COMMAND ${CMAKE_COMMAND} -E touch ${icons_stamp}
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/vasq.ico ${desktop_sources}/ico_to_png.py VERBATIM)
add_custom_target(paneshell_desktop_icons ALL DEPENDS ${icons_stamp})

install(FILES ${desktop_entry} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT paneshell)
install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT paneshell)
install(DIRECTORY ${icons}/hicolor DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons COMPONENT paneshell)
