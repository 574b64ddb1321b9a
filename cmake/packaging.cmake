# Packages made by `cpack` in a build folder, one per install component.
# Included once, from the top-level CMakeLists.txt, after every target exists.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

if(WIN32)
  set(CPACK_PACKAGE_NAME paneshell)
  set(CPACK_PACKAGE_VENDOR "poolsift suite")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop trading shell and pool scanner")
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
  # The setup program (cmake/windows_setup.cmake) holds the same files.
else()
  # Debian packages: "poolsift" (library, command, Python module), "poolsift-dev"
  # (headers, CMake and pkg-config files) and "paneshell" (the program and its assets).
  set(POOLSIFT_PACKAGE_CONTACT "poolsift maintainers <maintainers@poolsift.example.org>" CACHE STRING
    "Maintainer of the Debian packages")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME poolsift)
  set(CPACK_PACKAGE_CONTACT ${POOLSIFT_PACKAGE_CONTACT})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL poolsift poolsift-dev)
  if(SUITE_BUILD_SHELL)
    list(APPEND CPACK_COMPONENTS_ALL paneshell)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE poolsift)
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  # Public libraries activate the ldconfig trigger (lintian's error otherwise). CPack
  # also runs ldconfig from the maintainer scripts of any package with libraries
  # under /usr/lib, which lintian only warns about; CPack 3.25 has no switch for it.

  set(CPACK_DEBIAN_POOLSIFT_PACKAGE_NAME poolsift)
  set(CPACK_DEBIAN_POOLSIFT_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_POOLSIFT_PACKAGE_RECOMMENDS python3)
  set(CPACK_DEBIAN_POOLSIFT_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_COMPONENT_POOLSIFT_DESCRIPTION
    "PancakeSwap pool scanner for BNB Smart Chain tokens\nThe poolsift shared library, the poolsift-scan command and the Python\nmodule poolsift. A scan pages through GeckoTerminal's BSC pool lists,\nasks GoPlus about the most liquid tokens, checks a week of hourly candles\nand returns the five best candidates.")
  set(CPACK_DEBIAN_POOLSIFT-DEV_PACKAGE_NAME poolsift-dev)
  set(CPACK_DEBIAN_POOLSIFT-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_POOLSIFT-DEV_PACKAGE_DEPENDS "poolsift (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_POOLSIFT-DEV_DESCRIPTION
    "PancakeSwap pool scanner for BNB Smart Chain tokens (development files)\nHeaders of the C++ interface (poolsift/poolsift.hpp) and of the C\ninterface (poolsift/poolsift.h), the CMake package for\nfind_package(poolsift) and the pkg-config file.")
  set(CPACK_DEBIAN_PANESHELL_PACKAGE_NAME paneshell)
  set(CPACK_DEBIAN_PANESHELL_PACKAGE_SECTION x11)
  set(CPACK_COMPONENT_PANESHELL_DESCRIPTION
    "Desktop shell of the trading tool\nOpens the trading page in a WebKitGTK window and hands its requests\nto the trading engine on three worker threads. Ships the page, its icon\nand the engine beside the program in /usr/lib/paneshell.")

  # Each package's copyright and changelog, as Debian wants them.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
  find_program(GZIP gzip)
  if(GZIP)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
      COMMAND ${GZIP} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
      DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
    add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
    foreach(component ${CPACK_COMPONENTS_ALL})
      install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component} EXCLUDE_FROM_ALL)
    endforeach()
  endif()
endif()
include(CPack)
