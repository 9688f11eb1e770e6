; A per-user installer for an Excel add-in, built with NSIS 3 (makensis):
; it copies the add-in file into the user's add-ins folder and addin_load
; beside it, then has addin_load switch the add-in on in the user's Excel.
; The uninstaller switches it off again and removes both.
;
;   makensis -DTOOL_DIR=path\to\bin -DOUT_FILE=demo-addin-setup.exe addin-setup.nsi
;
; Build-time parameters (-D):
;   TOOL_DIR      folder with addin_load.exe, lua51.dll and luacom.dll
;                 (the release zip's bin folder, or `cmake --install`'s)
;   ADDIN_DIR     folder holding the add-in file (default ..\demo-addin)
;   ADDIN_FILE    the add-in file's name (default "Demo Add-in.xlam")
;   ADDIN_TITLE   the title Excel lists it under (default "Demo Add-in")
;   OUT_FILE      the setup program to write (default demo-addin-setup.exe)
;   SIGN          a command that Authenticode-signs the file named as its last
;                 argument in place, for the setup program and the uninstaller
;                 it carries (default: neither is signed), e.g.
;                 -DSIGN="signtool sign /a /fd sha256 /tr TSA-URL /td sha256"
;                 or, on Linux, from the source tree, with the release's
;                 ADDIN_LOAD_SIGN_* variables set (docs/admin-guide.md):
;                 -DSIGN='python3 release/sign.py --name "Demo Add-in"'
;
; Silent runs: `setup.exe /S`, `uninstall.exe /S _?=<install folder>` (the
; `_?=` makes the uninstaller run in place and so report its own status).
; Exit status: 0 installed; otherwise addin_load's status (1, 2 or 3, see
; docs/admin-guide.md), and the add-in file and the tool are removed again.
; addin_load's message goes to the details view, a message box (not shown
; when silent) and the log file $TEMP\<ADDIN_TITLE> setup.log.

Unicode true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include LogicLib.nsh

!ifndef TOOL_DIR
  !error "give the folder with addin_load.exe: -DTOOL_DIR=..."
!endif
!ifndef ADDIN_DIR
  !define ADDIN_DIR "..\demo-addin"
!endif
!ifndef ADDIN_FILE
  !define ADDIN_FILE "Demo Add-in.xlam"
!endif
!ifndef ADDIN_TITLE
  !define ADDIN_TITLE "Demo Add-in"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "demo-addin-setup.exe"
!endif

; Excel looks for add-ins of its user in %APPDATA%\Microsoft\AddIns.
!define ADDINS_FOLDER "$APPDATA\Microsoft\AddIns"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${ADDIN_TITLE}"
!define LOG_FILE "$TEMP\${ADDIN_TITLE} setup.log"

Name "${ADDIN_TITLE}"
OutFile "${OUT_FILE}"
!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif
InstallDir "$LOCALAPPDATA\Programs\${ADDIN_TITLE}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage instfiles

; Appends a line to the log file: silent runs have no other place to say why.
!macro Log text
  Push $9
  FileOpen $9 "${LOG_FILE}" a
  FileSeek $9 0 END
  FileWrite $9 "${text}$\r$\n"
  FileClose $9
  Pop $9
  DetailPrint "${text}"
!macroend

Section "Install"
  SetOutPath "$INSTDIR"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "${ADDINS_FOLDER}"
  File "${ADDIN_DIR}\${ADDIN_FILE}"

  ; $0: addin_load's exit status ("error" if it could not be started),
  ; $1: what it printed.
  nsExec::ExecToStack '"$INSTDIR\addin_load.exe" "${ADDIN_TITLE}" install'
  Pop $0
  Pop $1
  ${If} $0 != 0
    !insertmacro Log "addin_load ended with status $0: $1"
    MessageBox MB_OK|MB_ICONSTOP "Excel did not switch on ${ADDIN_TITLE}:$\r$\n$\r$\n$1" /SD IDOK
    ; Take back what this run put in place.
    Delete "${ADDINS_FOLDER}\${ADDIN_FILE}"
    Delete "$INSTDIR\addin_load.exe"
    Delete "$INSTDIR\lua51.dll"
    Delete "$INSTDIR\luacom.dll"
    Delete "$INSTDIR\uninstall.exe"
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    ${If} $0 == "error"
      StrCpy $0 3
    ${EndIf}
    SetErrorLevel $0
    Abort "addin_load: $1"
  ${EndIf}
  !insertmacro Log "$1"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${ADDIN_TITLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Switched off while Excel can still find the file. A failure is reported
  ; but does not keep the files: an uninstaller that cannot finish is worse.
  nsExec::ExecToStack '"$INSTDIR\addin_load.exe" "${ADDIN_TITLE}" uninstall'
  Pop $0
  Pop $1
  !insertmacro Log "addin_load ended with status $0: $1"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "Excel did not switch off ${ADDIN_TITLE}:$\r$\n$\r$\n$1" /SD IDOK
  ${EndIf}

  Delete "${ADDINS_FOLDER}\${ADDIN_FILE}"
  Delete "$INSTDIR\addin_load.exe"
  Delete "$INSTDIR\lua51.dll"
  Delete "$INSTDIR\luacom.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

