# The per-user setup program paneshell-<version>-setup.exe (target
# paneshell_installer, built with the rest where Debian's makensis is found):
# the files of the zip (install component windows_zip, stripped) in
# paneshell/windows/setup.nsi, made by makensis (Unicode, amd64 stubs).
# Included from the top-level CMakeLists.txt on Windows builds of the shell;
# the zip's install rules (packaging.cmake) are read when it is built.
find_program(MAKENSIS makensis)
set(PANESHELL_WEBVIEW2_BOOTSTRAPPER "" CACHE FILEPATH
  "Microsoft's MicrosoftEdgeWebview2Setup.exe, for the setup to carry and run where the runtime is missing")
set(PANESHELL_SETUP_NAME paneshell-${PROJECT_VERSION}-setup.exe)
set(PANESHELL_SETUP ${CMAKE_BINARY_DIR}/${PANESHELL_SETUP_NAME})
# What the setup is made of; the tests make variants of it with the same script.
set(PANESHELL_SETUP_ARGS
  -DBUILD_DIR=${CMAKE_BINARY_DIR}
  -DMAKENSIS=${MAKENSIS}
  -DNSI=${PROJECT_SOURCE_DIR}/paneshell/windows/setup.nsi
  -DVERSION=${PROJECT_VERSION}
  -DICON=${PROJECT_SOURCE_DIR}/assets/vasq.ico
  -DSETUP_NAME=${PANESHELL_SETUP_NAME})
if(MAKENSIS)
  add_custom_command(OUTPUT ${PANESHELL_SETUP}
    COMMAND ${CMAKE_COMMAND} ${PANESHELL_SETUP_ARGS} -DOUT=${PANESHELL_SETUP} -DWORK=${CMAKE_BINARY_DIR}/setup
      -DBOOTSTRAPPER=${PANESHELL_WEBVIEW2_BOOTSTRAPPER} -P ${CMAKE_CURRENT_LIST_DIR}/make_setup.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/paneshell/windows/setup.nsi ${CMAKE_CURRENT_LIST_DIR}/make_setup.cmake
      ${PROJECT_SOURCE_DIR}/assets/vasq.ico ${PROJECT_SOURCE_DIR}/assets/desktop_index.html
      ${CMAKE_BINARY_DIR}/package/README.txt ${PANESHELL_WEBVIEW2_BOOTSTRAPPER}
      paneshell poolsift-scan poolsift tradecore language
    COMMENT "Making ${PANESHELL_SETUP_NAME}" VERBATIM)
  add_custom_target(paneshell_installer ALL DEPENDS ${PANESHELL_SETUP})
else()
  add_custom_target(paneshell_installer
    COMMAND ${CMAKE_COMMAND} -E echo "makensis is missing: install Debian's nsis (scripts/debian-packages.txt)"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endif()
