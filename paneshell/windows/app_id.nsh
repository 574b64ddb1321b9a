; The property the setup gives its shortcuts: PKEY_AppUserModel_ID with the
; program's taskbar identity APP_ID as a VT_LPWSTR. APP_ID_PROPERTY leaves
; the PROPERTYKEY in $4 and the PROPVARIANT in $5 (System::Free both).
!include Win\COM.nsh
!include Win\Propkey.nsh
!macro APP_ID_PROPERTY
  System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r4'
  System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,w "${APP_ID}")p.r5'
!macroend
