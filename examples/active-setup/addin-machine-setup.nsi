; A machine-wide installer for an Excel add-in that reaches every user
; through Active Setup, built with NSIS 3 (makensis). Excel's add-in state
; belongs to each user, so an elevated installer (or one run as SYSTEM by a
; deployment engine) cannot switch the add-in on for anybody but itself.
; Instead it puts the tool and the add-in under Program Files and registers
; an Active Setup component: at each user's next logon Windows runs its
; StubPath once, as that user, which copies the add-in file into the user's
; add-ins folder and has addin_load switch it on.
;
;   makensis -DTOOL_DIR=path\to\bin -DOUT_FILE=demo-addin-machine-setup.exe addin-machine-setup.nsi
;
; Build-time parameters (-D): TOOL_DIR, ADDIN_DIR, ADDIN_FILE, ADDIN_TITLE,
; OUT_FILE as for ..\nsis\addin-setup.nsi, and COMPONENT_ID, the Active Setup
; component's GUID (make your own for each add-in), and VERSION, which must
; grow with each release that should run again for users who already ran it
; (comma-separated, "1,0,0,0").
;
; Silent runs: `setup.exe /S`, `uninstall.exe /S _?=<install folder>`.

Unicode true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh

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
  !define OUT_FILE "demo-addin-machine-setup.exe"
!endif
!ifndef COMPONENT_ID
  !define COMPONENT_ID "{6F1D2C3B-4A5E-4B7C-8D9E-0A1B2C3D4E5F}"
!endif
!ifndef VERSION
  !define VERSION "1,0,0,0"
!endif

!define ACTIVE_SETUP_KEY "SOFTWARE\Microsoft\Active Setup\Installed Components\${COMPONENT_ID}"
!define UNINSTALL_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\${ADDIN_TITLE} (all users)"
!define PER_USER "per-user.cmd"

Name "${ADDIN_TITLE} (all users)"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\${ADDIN_TITLE}"
ShowInstDetails show

Page directory
Page instfiles
UninstPage instfiles

; Active Setup reads the machine's own registry view: on 64-bit Windows, not
; the 32-bit one that this installer would otherwise write to.
!macro NativeRegistryView
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!macroend

Function .onInit
  !insertmacro NativeRegistryView
FunctionEnd

Function un.onInit
  !insertmacro NativeRegistryView
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  File "${ADDIN_DIR}\${ADDIN_FILE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; What runs for each user: copy the add-in where that user's Excel looks
  ; for it, then switch it on. Its status is addin_load's (3 when the copy
  ; fails).
  FileOpen $0 "$INSTDIR\${PER_USER}" w
  FileWrite $0 '@echo off$\r$\n'
  FileWrite $0 'rem Run once for each user by Active Setup, as that user.$\r$\n'
  FileWrite $0 'if not exist "%APPDATA%\Microsoft\AddIns" mkdir "%APPDATA%\Microsoft\AddIns"$\r$\n'
  FileWrite $0 'copy /y "%~dp0${ADDIN_FILE}" "%APPDATA%\Microsoft\AddIns\" >nul$\r$\n'
  FileWrite $0 'if errorlevel 1 exit /b 3$\r$\n'
  FileWrite $0 '"%~dp0addin_load.exe" "${ADDIN_TITLE}" install$\r$\n'
  FileWrite $0 'exit /b %ERRORLEVEL%$\r$\n'
  FileClose $0

  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "" "${ADDIN_TITLE}"
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "ComponentID" "${ADDIN_TITLE}"
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "Version" "${VERSION}"
  WriteRegDWORD HKLM "${ACTIVE_SETUP_KEY}" "IsInstalled" 1
  ; The doubled quotes keep cmd /c from splitting a folder such as
  ; "Program Files (x86)" at its parentheses.
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "StubPath" '"$SYSDIR\cmd.exe" /d /c ""$INSTDIR\${PER_USER}""'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${ADDIN_TITLE} (all users)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
SectionEnd

Section "Uninstall"
  ; Users who ran the component keep the add-in file in their own profile
  ; and Excel keeps it switched on; Active Setup has no per-user removal
  ; step of its own (see docs/admin-guide.md).
  DeleteRegKey HKLM "${ACTIVE_SETUP_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${PER_USER}"
  Delete "$INSTDIR\${ADDIN_FILE}"
  Delete "$INSTDIR\addin_load.exe"
  Delete "$INSTDIR\lua51.dll"
  Delete "$INSTDIR\luacom.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
