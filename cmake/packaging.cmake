# Packages made by `cpack` in a build folder. Included once, from the top-level
# CMakeLists.txt, after every target exists.
set(CPACK_PACKAGE_NAME paneshell)
set(CPACK_PACKAGE_VENDOR "poolsift suite")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop trading shell and pool scanner")

if(WIN32)
  # A zip that a Windows user unpacks and starts: the programs, the DLLs they
  # load, the page and icon beside the shell, and a short README, all in one
  # folder. The MinGW runtime is linked statically (see the toolchain file), so
  # no other DLL is needed; WebView2 is the machine's own runtime.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL windows_zip)
  # The zip holds only what a user runs; headers and import libraries stay
  # with `cmake --install`.
  if(TARGET paneshell)
    install(TARGETS paneshell tradecore RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/desktop_index.html ${PROJECT_SOURCE_DIR}/assets/vasq.ico DESTINATION assets COMPONENT windows_zip EXCLUDE_FROM_ALL)
  endif()
  if(TARGET poolsift-scan)
    install(TARGETS poolsift-scan RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS poolsift language RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  # Windows line ends, for every editor a user may open it with.
  configure_file(${PROJECT_SOURCE_DIR}/paneshell/windows/README.txt ${CMAKE_BINARY_DIR}/package/README.txt
    @ONLY NEWLINE_STYLE WIN32)
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
else()
  # Packages for other systems are configured here.
endif()

include(CPack)
