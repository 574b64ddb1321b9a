; The per-user setup program of paneshell for Windows, built by the
; paneshell_installer target (cmake/windows_setup.cmake), which defines:
;   VERSION      the project's version (x.y.z)
;   PRODUCT      the product's name, also the default folder's name
;   PUBLISHER    the publisher shown in "Installed apps"
;   APP_ID       the program's taskbar identity and the name of its mutex
;   STAGING      the folder holding the files of the zip
;   FILES        an include file of the install and uninstall lines
;   ICON         the program's icon
;   OUTFILE      the setup program to write
;   BOOTSTRAPPER (optional) Microsoft's WebView2 bootstrapper, to carry
; No administrator: everything goes under the user's own folders and HKCU.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define RUNNING_MUTEX "Local\${APP_ID}.running"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define DESKTOP_SHORTCUT "$DESKTOP\${PRODUCT}.lnk"
!define DATA "$LOCALAPPDATA\vasq_Corvane_x412\modern"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; An update goes where the installed copy is; /D= chooses another folder.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\paneshell.exe"
; The finish page's second box makes the desktop shortcut, unticked; a
; silent setup shows no page and makes none.
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(DesktopShortcut)"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION MakeDesktopShortcut

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; English first: the language of a Windows whose language is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Farsi"

LangString DesktopShortcut ${LANG_ENGLISH} "Create a desktop shortcut"
LangString DesktopShortcut ${LANG_FARSI} "ساختن میان‌بر روی میز کار"
LangString Running ${LANG_ENGLISH} "${PRODUCT} is running. Close it, then choose Retry. Cancel ends this program and changes nothing."
LangString Running ${LANG_FARSI} "${PRODUCT} در حال اجراست. آن را ببندید و سپس «تلاش دوباره» را بزنید. «لغو» این برنامه را می‌بندد و چیزی را تغییر نمی‌دهد."
LangString NoWebView2 ${LANG_ENGLISH} "${PRODUCT} needs Microsoft's WebView2 Runtime, which is not installed on this computer. Open Microsoft's download page now?"
LangString NoWebView2 ${LANG_FARSI} "${PRODUCT} به WebView2 Runtime مایکروسافت نیاز دارد که روی این رایانه نصب نیست. صفحهٔ دریافت آن در سایت مایکروسافت باز شود؟"
LangString RemoveData ${LANG_ENGLISH} "Also remove my data"
LangString RemoveData ${LANG_FARSI} "داده‌های من هم پاک شود"
LangString RemoveDataText ${LANG_ENGLISH} "Your data (${DATA}) stays unless you tick the box."
LangString RemoveDataText ${LANG_FARSI} "داده‌های شما (${DATA}) می‌مانند، مگر آنکه این گزینه را انتخاب کنید."

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "OriginalFilename" "${SETUP_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; Nothing is replaced or removed while the program runs: interactively the
; user may close it and try again; silently, or on Cancel, this program ends
; with exit code 2 and has changed nothing.
!macro WAIT_UNTIL_CLOSED prefix
Function ${prefix}WaitUntilClosed
  Push $0
  check:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    IntPtrCmp $0 0 closed
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent stop
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" IDRETRY check
  stop:
    SetErrorLevel 2
    Quit
  closed:
  Pop $0
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

; The taskbar identity of shortcut $0: the one the program gives its process,
; so that a pinned shortcut and the running window are one application.
; Through the shell's own link object: IPersistFile::Load, then
; IPropertyStore::SetValue(PKEY_AppUserModel_ID) and Commit, then Save.
Function SetAppUserModelId
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r2'
  ${If} $2 = 0
    System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r2) i .r3'
    ${If} $3 = 0
      System::Call '$2->5(w r0, i 2) i .r3'
      System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r3) i .r4'
      ${If} $4 = 0
        System::Call '*(&g16 "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r4'
        System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w "${APP_ID}", p 0) p .r5'
        System::Call '$3->6(p r4, p r5) i'
        System::Call '$3->7() i'
        System::Free $4
        System::Free $5
        System::Call '$3->2() i'
      ${EndIf}
      System::Call '$2->6(p 0, i 1) i'
      System::Call '$2->2() i'
    ${EndIf}
    System::Call '$1->2() i'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Function MakeShortcut
  ; $0: where
  CreateShortcut "$0" "$INSTDIR\paneshell.exe" "" "$INSTDIR\paneshell.exe" 0
  Call SetAppUserModelId
FunctionEnd

Function MakeDesktopShortcut
  Push $0
  StrCpy $0 "${DESKTOP_SHORTCUT}"
  Call MakeShortcut
  Pop $0
FunctionEnd

; Whether the Evergreen WebView2 Runtime is installed ($0: 1 or 0): a "pv"
; value neither empty nor 0.0.0.0 under the machine's or the user's key.
Function WebView2Present
  Push $1
  StrCpy $0 0
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
  ReadRegStr $1 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
  Pop $1
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call WaitUntilClosed
FunctionEnd

Section "-Program"
  SetShellVarContext current
  ; The program may have been started while the pages were shown.
  Call WaitUntilClosed
  SetOutPath "$INSTDIR"
  SetOverwrite on
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; One shortcut in the Start menu, made again on an update.
  Push $0
  StrCpy $0 "${SHORTCUT}"
  Call MakeShortcut
  Pop $0

  ; The "Installed apps" entry, one per user whatever the folder.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\paneshell.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Push $0
  Push $1
  Push $2
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  Pop $2
  Pop $1
  Pop $0

  ; The web view the program needs.
  Push $0
  Call WebView2Present
  ${If} $0 = 0
!ifdef BOOTSTRAPPER
    InitPluginsDir
    File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${BOOTSTRAPPER}"
    ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install'
!else
    ; Silently the program is installed anyway.
    MessageBox MB_YESNO|MB_ICONINFORMATION "$(NoWebView2)" /SD IDNO IDNO webview2_done
    ExecShell "open" "${WEBVIEW2_PAGE}"
  webview2_done:
!endif
  ${EndIf}
  Pop $0
SectionEnd

Function un.onInit
  SetShellVarContext current
  Call un.WaitUntilClosed
FunctionEnd

Section "-un.Program"
  SetShellVarContext current
  Call un.WaitUntilClosed
  !define UNINSTALL
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only the folders of the program's own files; the folder itself when
  ; nothing else is in it.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  Delete "${DESKTOP_SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The user's data stays unless this box is ticked; a silent uninstall keeps it.
Section /o "un.$(RemoveData)" RemoveDataSection
  RMDir /r "${DATA}"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${RemoveDataSection} "$(RemoveDataText)"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
