; A machine-wide installer for an Excel add-in that reaches every user
; through Active Setup, built with NSIS 3 (makensis). Excel's add-in state
; belongs to each user, so an elevated installer (or one run as SYSTEM by a
; deployment engine) cannot switch the add-in on for anybody but itself.
; Instead it puts the tool and one copy of the add-in under Program Files and
; registers an Active Setup component: at each user's next logon Windows runs
; its StubPath once, as that user, and addin_load switches that one file on
; by its full path, with no copy in the user's profile.
;
;   makensis -NOCD -DTOOL_DIR=dist/bin -DOUT_FILE=demo-addin-machine-setup.exe examples/active-setup/addin-machine-setup.nsi
;
; Build-time parameters (-D): TOOL_DIR, ADDIN_DIR, ADDIN_FILE, ADDIN_TITLE,
; PRODUCT_NAME, PUBLISHER, INSTALL_FOLDER (under Program Files), UNINSTALL_KEY
; and OUT_FILE as for ..\nsis\addin-setup.nsi; COMPONENT_ID, the Active
; Setup component's GUID (make your own for each add-in); VERSION, the
; product's version (default 1.0.0, dots or commas): it is also the
; component's Version, which must grow with each release that should run
; again for users who already ran an earlier one.
;
; Silent runs: `setup.exe /S`, `uninstall.exe /S _?=<install folder>`.
; The StubPath runs addin-switch.js, which logs one line per run to the
; user's %TEMP%\<PRODUCT_NAME> setup.log and ends with addin_load's status.

Unicode true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh

!ifndef TOOL_DIR
  !error "give the folder with addin_load.exe: -DTOOL_DIR=..."
!endif
!ifndef ADDIN_DIR
  !define ADDIN_DIR "${__FILEDIR__}\..\demo-addin"
!endif
!ifndef ADDIN_FILE
  !define ADDIN_FILE "Demo Add-in.xlam"
!endif
!ifndef ADDIN_TITLE
  !define ADDIN_TITLE "Demo Add-in"
!endif
!ifndef PRODUCT_NAME
  !define PRODUCT_NAME "${ADDIN_TITLE}"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Example"
!endif
!ifndef VERSION
  !define VERSION "1.0.0"
!endif
!ifndef INSTALL_FOLDER
  !define INSTALL_FOLDER "${PRODUCT_NAME}"
!endif
!ifndef UNINSTALL_KEY
  !define UNINSTALL_KEY "${PRODUCT_NAME} (all users)"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "demo-addin-machine-setup.exe"
!endif
; The demo's component; any other add-in sharing it would take the demo's
; place (and another vendor's) in every user's Active Setup.
!ifndef COMPONENT_ID
  !if "${ADDIN_FILE}|${ADDIN_TITLE}|${PRODUCT_NAME}" == "Demo Add-in.xlam|Demo Add-in|Demo Add-in"
    !define COMPONENT_ID "{6F1D2C3B-4A5E-4B7C-8D9E-0A1B2C3D4E5F}"
  !else
    !error "missing COMPONENT_ID: give ${PRODUCT_NAME} an Active Setup component of its own, -DCOMPONENT_ID={GUID}, and keep it for every version (make one with uuidgen, or [guid]::NewGuid() in PowerShell)"
  !endif
!endif

!if /FileExists "${TOOL_DIR}\addin_load.exe"
!else
  !error "no addin_load.exe in TOOL_DIR ${TOOL_DIR}: relative paths are read from the current folder only with -NOCD"
!endif
!if /FileExists "${ADDIN_DIR}\${ADDIN_FILE}"
!else
  !error "no add-in file ${ADDIN_DIR}\${ADDIN_FILE}: relative paths are read from the current folder only with -NOCD"
!endif

; Active Setup compares versions as up to four comma-separated numbers.
!searchreplace COMPONENT_VERSION "${VERSION}" "." ","
!searchreplace DISPLAY_VERSION "${VERSION}" "," "."

!define ACTIVE_SETUP_KEY "SOFTWARE\Microsoft\Active Setup\Installed Components\${COMPONENT_ID}"
!define UNINSTALL_REG "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\${UNINSTALL_KEY}"

Name "${PRODUCT_NAME} (all users)"
!include "${__FILEDIR__}\..\common\version-info.nsh"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\${INSTALL_FOLDER}"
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
  File "${__FILEDIR__}\..\common\addin-switch.js"
  File "${ADDIN_DIR}\${ADDIN_FILE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "ComponentID" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "Version" "${COMPONENT_VERSION}"
  WriteRegDWORD HKLM "${ACTIVE_SETUP_KEY}" "IsInstalled" 1
  ; What runs once for each user, as that user: the one file under Program
  ; Files switched on by its full path. wscript has no console window to
  ; show at logon; the log's bare name puts it in that user's TEMP folder.
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "StubPath" \
    '"$SYSDIR\wscript.exe" //B //Nologo "$INSTDIR\addin-switch.js" install "$INSTDIR\${ADDIN_FILE}" "${PRODUCT_NAME} setup.log"'

  WriteRegStr HKLM "${UNINSTALL_REG}" "DisplayName" "${PRODUCT_NAME} (all users)"
  WriteRegStr HKLM "${UNINSTALL_REG}" "DisplayVersion" "${DISPLAY_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_REG}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_REG}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_REG}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_REG}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_REG}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_REG}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Users who ran the component keep the add-in switched on, pointing at a
  ; file that is about to go; Active Setup has no per-user removal step of
  ; its own (see docs/admin-guide.md for taking it away from them first).
  DeleteRegKey HKLM "${ACTIVE_SETUP_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_REG}"
  Delete "$INSTDIR\${ADDIN_FILE}"
  Delete "$INSTDIR\addin-switch.js"
  Delete "$INSTDIR\addin_load.exe"
  Delete "$INSTDIR\lua51.dll"
  Delete "$INSTDIR\luacom.dll"
  Delete "$INSTDIR\uninstall.exe"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
SectionEnd
