# cmake -DBUILD_DIR=... -DMAKENSIS=... -DNSI=... -DVERSION=... -DICON=...
#       -DSETUP_NAME=... -DOUT=... -DWORK=... [-DBOOTSTRAPPER=...] -P make_setup.cmake
# Installs the zip's files (component windows_zip, stripped) into WORK/files,
# writes the setup's list of them (WORK/files.nsh: the install lines, and,
# under UNINSTALL, the lines that remove exactly those files and their
# folders), and runs makensis on NSI to make OUT.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component windows_zip --prefix ${WORK}/files
  --strip OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE files RELATIVE ${WORK}/files ${WORK}/files/*)
list(SORT files)
set(folders "")
foreach(f ${files})
  get_filename_component(folder ${f} DIRECTORY)
  list(APPEND folders "${folder}")
endforeach()
list(REMOVE_DUPLICATES folders)
set(install "")
set(remove "")
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" win "${folder}")
  set(out "$INSTDIR")
  if(folder)
    set(out "$INSTDIR\\${win}")
  endif()
  string(APPEND install "  SetOutPath \"${out}\"\n")
  foreach(f ${files})
    get_filename_component(d ${f} DIRECTORY)
    if(d STREQUAL folder)
      string(REPLACE "/" "\\" wf "${f}")
      string(APPEND install "  File \"${WORK}/files/${f}\"\n")
      string(APPEND remove "  Delete \"$INSTDIR\\${wf}\"\n")
    endif()
  endforeach()
endforeach()
# Deepest folders first; each only once it is empty.
list(REVERSE folders)
foreach(folder IN LISTS folders)
  if(folder)
    string(REPLACE "/" "\\" win "${folder}")
    string(APPEND remove "  RMDir \"$INSTDIR\\${win}\"\n")
  endif()
endforeach()
file(WRITE ${WORK}/files.nsh "; Written by make_setup.cmake.\n!ifndef UNINSTALL\n${install}  SetOutPath \"$INSTDIR\"\n!else\n${remove}!endif\n")

set(defines -DVERSION=${VERSION} "-DPRODUCT=qel Corvane" "-DPUBLISHER=poolsift suite" -DAPP_ID=vasq.Corvane.x412
  -DFILES=${WORK}/files.nsh -DICON=${ICON} -DOUTFILE=${OUT} -DSETUP_NAME=${SETUP_NAME})
if(BOOTSTRAPPER)
  list(APPEND defines -DBOOTSTRAPPER=${BOOTSTRAPPER})
endif()
execute_process(COMMAND ${MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -NOCD ${defines} ${NSI}
  WORKING_DIRECTORY ${WORK} COMMAND_ERROR_IS_FATAL ANY)
