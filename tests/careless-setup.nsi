; A careless per-user installer, the kit's test's own: it copies the add-in,
; has addin_load switch it on, and keeps the file and writes its Uninstall
; entry whatever the tool answers; its uninstaller switches the add-in off
; and removes the rest, but leaves the add-in's file. The stand-in kit must
; tell both from the recipe's, which take back what they added.
;
;   makensis -NOCD -DTOOL_DIR=... -DADDIN=... -DOUT_FILE=... careless-setup.nsi
;
; With -DUPGRADE_OF=<Uninstall key>, a careless upgrade of that product: it
; copies its add-in over the earlier one where it can (not over a file that
; Excel holds open), runs no tool, and sets the entry's DisplayVersion to
; 2.0.0 all the same, ending 0; with -DFAILS too, it ends 3 instead, the
; earlier file replaced all the same.
;
; With -DDOES_NOTHING, its uninstaller (named by its Uninstall entry, as
; QuietUninstallString) does nothing and ends 0.

Unicode true
RequestExecutionLevel user

Name "Careless Add-in"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Careless Add-in"

!ifdef UPGRADE_OF
Section
  SetOutPath "$APPDATA\Microsoft\AddIns"
  SetOverwrite try
  File "${ADDIN}"
  WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\${UPGRADE_OF}" "DisplayVersion" "2.0.0"
  !ifdef FAILS
    SetErrorLevel 3
  !endif
SectionEnd
!else
Section
  SetOutPath "$APPDATA\Microsoft\AddIns"
  File "${ADDIN}"
  SetOutPath "$INSTDIR"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  nsExec::ExecToStack '"$INSTDIR\addin_load.exe" "$APPDATA\Microsoft\AddIns\Demo Add-in.xlam" install'
  Pop $0
  Pop $1
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\Careless Add-in" "DisplayName" "Careless Add-in"
  WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\Careless Add-in" "QuietUninstallString" \
    '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  SetErrorLevel $0
SectionEnd

Section "Uninstall"
  !ifdef DOES_NOTHING
    SetErrorLevel 0
    Return
  !endif
  nsExec::ExecToStack '"$INSTDIR\addin_load.exe" "$APPDATA\Microsoft\AddIns\Demo Add-in.xlam" uninstall'
  Pop $0
  Pop $1
  Delete "$INSTDIR\addin_load.exe"
  Delete "$INSTDIR\lua51.dll"
  Delete "$INSTDIR\luacom.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\Careless Add-in"
SectionEnd
!endif
