; Reads the shortcut property the setup builds (paneshell/windows/app_id.nsh)
; back through the property system's own functions, since Wine's shell links
; keep none: PSStringFromPropertyKey names the key, PropVariantToStringAlloc
; reads the value. Writes "<key>|<type>|<value>" to the file OUT_FILE names.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SilentInstall silent
OutFile "${OUTFILE}"
!include LogicLib.nsh
!include "${APP_ID_NSH}"

Section
  ReadEnvStr $0 OUT_FILE
  !insertmacro APP_ID_PROPERTY
  System::Call 'propsys::PSStringFromPropertyKey(p r4, w .r6, i ${NSIS_MAX_STRLEN}) i .r1'
  System::Call '*$5(&i2 .r7)'
  System::Call 'propsys::PropVariantToStringAlloc(p r5, *p .r2) i .r1'
  ${If} $1 = 0
    System::Call '*$2(&w${NSIS_MAX_STRLEN} .r8)'
    System::Call 'ole32::CoTaskMemFree(p r2)'
  ${EndIf}
  FileOpen $3 "$0" w
  FileWrite $3 "$6|$7|$8"
  FileClose $3
  System::Free $4
  System::Free $5
SectionEnd
