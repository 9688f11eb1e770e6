; A machine-wide installer for an Excel add-in that reaches every user
; through Active Setup, built with NSIS 3 (makensis). Excel's add-in state
; belongs to each user, so an elevated installer (or one run as SYSTEM by a
; deployment engine) cannot switch the add-in on for anybody but itself.
; Instead it puts the tool and one copy of the add-in under Program Files,
; in a folder of each version's own (<install folder>\<version>\<file>), and
; registers an Active Setup component: at each user's next logon Windows runs
; its StubPath once, as that user, and addin_load switches the earlier
; versions' files off and this one's on, by their full paths, with no copy in
; the user's profile. A file that some user's Excel holds open never blocks
; the next version; an earlier version's folder goes at the first machine
; install that finds it held by nobody. The machine uninstall leaves a
; removal component, and the tool for it, that switches every version off at
; each user's next logon.
;
;   makensis -NOCD -DTOOL_DIR=bin -DOUT_FILE=demo-addin-machine-setup.exe examples/active-setup/addin-machine-setup.nsi
;
; (from the root of the unzipped release; in a source tree, -DTOOL_DIR=dist/bin)
;
; Build-time parameters (-D): TOOL_DIR, ADDIN_DIR, ADDIN_TITLE,
; PRODUCT_NAME, PUBLISHER, INSTALL_FOLDER (under Program Files), UNINSTALL_KEY
; and OUT_FILE as for ..\nsis\addin-setup.nsi; the product's files as there
; (ADDIN_FILE, ADDIN_FILE2, ADDIN_FILE3, XLL32_FILE, XLL64_FILE, DATA_FILE,
; DATA_FILE2, DATA_FILE3, ../common/product.nsh), every one of them in each
; version's folder: the StubPath switches the add-ins on in their order, of
; the .xll pair the one that the user's Excel can load, the other off, all or
; none, and the data files are there before it runs; COMPONENT_ID, the Active
; Setup component's GUID (make your own for each add-in); VERSION, the
; product's version (default 1.0.0, dots or commas): it is also the
; component's Version, which must grow with each release that should run
; again for users who already ran an earlier one.
;
; Silent runs: `setup.exe /S`, `uninstall.exe /S _?=<install folder>`; either
; ends 0 only once the component names what the next logon must run.
; The StubPath runs addin-switch.js, which logs one line per run to the
; user's %TEMP%\<PRODUCT_NAME> setup.log and ends with addin_load's status.

Unicode true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include TextFunc.nsh

!ifndef TOOL_DIR
  !error "give the folder with addin_load.exe: -DTOOL_DIR=..."
!endif
!ifndef ADDIN_DIR
  !define ADDIN_DIR "${__FILEDIR__}\..\demo-addin"
!endif
!include "${__FILEDIR__}\..\common\product.nsh"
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
; The demo's component; any other add-in sharing it would take the demo's
; place (and another vendor's) in every user's Active Setup.
!include "${__FILEDIR__}\..\common\identity.nsh"
!insertmacro IdentityNeeds COMPONENT_ID "an Active Setup component of its own, -DCOMPONENT_ID={GUID}"
!insertmacro IdentityCheck
!ifndef COMPONENT_ID
  !define COMPONENT_ID "{6F1D2C3B-4A5E-4B7C-8D9E-0A1B2C3D4E5F}"
!endif
; A vendor's setup program is named after its product, not the demo.
!ifndef OUT_FILE
  !ifdef IDENTITY_NOT_DEMO
    !define OUT_FILE "${PRODUCT_NAME} machine setup.exe"
  !else
    !define OUT_FILE "demo-addin-machine-setup.exe"
  !endif
!endif

!if /FileExists "${TOOL_DIR}\addin_load.exe"
!else
  !error "TOOL_DIR ${TOOL_DIR} holds no addin_load.exe: looked for ${TOOL_DIR}\addin_load.exe (a relative path from the folder makensis was started in, with -NOCD)"
!endif

; Active Setup compares versions as up to four comma-separated numbers.
!searchreplace COMPONENT_VERSION "${VERSION}" "." ","
!searchreplace DISPLAY_VERSION "${VERSION}" "," "."

!define ACTIVE_SETUP_KEY "SOFTWARE\Microsoft\Active Setup\Installed Components\${COMPONENT_ID}"
; The per-user removal that a machine uninstall leaves for each user's next
; logon: a second component, run once for each user as the first was.
!define REMOVAL_KEY "${ACTIVE_SETUP_KEY}.remove"
!define UNINSTALL_REG "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\${UNINSTALL_KEY}"

Name "${PRODUCT_NAME} (all users)"
!include "${__FILEDIR__}\..\common\version-info.nsh"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\${INSTALL_FOLDER}"
; Every version in a folder of its own: a file that any user's Excel holds
; open never blocks the next version.
!define VERSION_DIR "$INSTDIR\${DISPLAY_VERSION}"
; The add-ins as the StubPath's install takes them: their full paths in the
; order they are switched on, '|' between, the .xll pair as
; "<32-bit>*<64-bit>".
!define ADDIN_LIST ""
!macro AddinListed slot name
  !if "${ADDIN_LIST}" != ""
    !define /redef ADDIN_LIST "${ADDIN_LIST}|"
  !endif
  !if "${slot}" == "P"
    !define /redef ADDIN_LIST "${ADDIN_LIST}${VERSION_DIR}\${XLL32_FILE}*${VERSION_DIR}\${XLL64_FILE}"
  !else
    !define /redef ADDIN_LIST "${ADDIN_LIST}${VERSION_DIR}\${name}"
  !endif
!macroend
!insertmacro ProductForEachAddin AddinListed
; The tool that the per-user removal runs, kept after a machine uninstall.
!define REMOVAL_DIR "$INSTDIR\removal"
; The add-in's full path of every version this machine has had, one a line:
; each StubPath switches the earlier ones off, by path, before it switches
; its own on, and the removal switches them all off.
!define PATHS_FILE "$INSTDIR\addin-paths.txt"
!define STUB_LOG "${PRODUCT_NAME} setup.log"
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

; Stops the run with a status of its own and the message, before the
; component names the new version: the next logon never switches on a
; version that is not in place.
!macro Fail status text
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel ${status}
  Abort "${text}"
!macroend

; Adds the add-in path on the stack to PATHS_FILE, once.
Function RecordAddinPath
  Exch $R2
  Push $R0
  Push $R1
  ClearErrors
  FileOpen $R0 "${PATHS_FILE}" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $R0 $R1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ${TrimNewLines} "$R1" $R1
      ${If} $R1 == "$R2"
        FileClose $R0
        Pop $R1
        Pop $R0
        Pop $R2
        Return
      ${EndIf}
    ${Loop}
    FileClose $R0
  ${EndIf}
  ClearErrors
  FileOpen $R0 "${PATHS_FILE}" a
  ${If} ${Errors}
    Call TakeBackVersion
    !insertmacro Fail 3 "cannot write ${PATHS_FILE}"
  ${EndIf}
  FileSeek $R0 0 END
  FileWrite $R0 "$R2$\r$\n"
  FileClose $R0
  Pop $R1
  Pop $R0
  Pop $R2
FunctionEnd

!macro RecordSlot slot name
  !if "${slot}" == "P"
    Push "${VERSION_DIR}\${XLL32_FILE}"
    Call RecordAddinPath
  !endif
  Push "${VERSION_DIR}\${name}"
  Call RecordAddinPath
!macroend

; A failed install takes away the version's folder that it made: the
; earlier version, in a folder of its own, is as it was.
Var VersionWasThere
Function TakeBackVersion
  ${If} $VersionWasThere != 1
    SetOutPath "$TEMP"
    RMDir /r "${VERSION_DIR}"
  ${EndIf}
FunctionEnd

; Whether the folder on the stack is an installed version's: "1" or "0".
; The removal folder holds the tool too.
!macro IS_VERSION_FOLDER un
  Function ${un}IsVersionFolder
    Exch $R0
    ${If} ${FileExists} "$INSTDIR\$R0\addin-switch.js"
    ${AndIf} "$R0" != "removal"
      StrCpy $R0 1
    ${Else}
      StrCpy $R0 0
    ${EndIf}
    Exch $R0
  FunctionEnd
!macroend
!insertmacro IS_VERSION_FOLDER ""
!insertmacro IS_VERSION_FOLDER "un."

; Deletes the folders of earlier versions whose add-in no user's Excel holds
; now; a held one stays for the next machine install. A user whose logon has
; not run this version's StubPath yet may still list an earlier path: that
; StubPath switches it off by its path, whether the file is there or not.
Function DeleteEarlierVersions
  FindFirst $R0 $R1 "$INSTDIR\*"
  ${DoWhile} $R1 != ""
    Push $R1
    Call IsVersionFolder
    Pop $R2
    ${If} $R2 == 1
    ${AndIf} "$R1" != "${DISPLAY_VERSION}"
      ; Held by nobody: each file can be renamed (a version's add-in files
      ; are not all named as this version's).
      StrCpy $R4 0
      FindFirst $R2 $R3 "$INSTDIR\$R1\*"
      ${DoWhile} $R3 != ""
        ${If} $R3 != "."
        ${AndIf} $R3 != ".."
          ClearErrors
          Rename "$INSTDIR\$R1\$R3" "$INSTDIR\$R1\$R3.probe"
          ${If} ${Errors}
            StrCpy $R4 1
          ${Else}
            Rename "$INSTDIR\$R1\$R3.probe" "$INSTDIR\$R1\$R3"
          ${EndIf}
        ${EndIf}
        FindNext $R2 $R3
      ${Loop}
      FindClose $R2
      ${If} $R4 == 1
        DetailPrint "kept $INSTDIR\$R1: an Excel holds its add-in"
      ${Else}
        RMDir /r "$INSTDIR\$R1"
      ${EndIf}
    ${EndIf}
    FindNext $R0 $R1
  ${Loop}
  FindClose $R0
FunctionEnd

!macro ToolFiles
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  File "${__FILEDIR__}\..\common\addin-switch.js"
!macroend

!macro ProductFile name
  File "${ADDIN_DIR}\${name}"
!macroend
!macro ProductFileThere name
  ${IfNot} ${FileExists} "${VERSION_DIR}\${name}"
    SetErrors
  ${EndIf}
!macroend

Section "Install"
  StrCpy $VersionWasThere 0
  ${If} ${FileExists} "${VERSION_DIR}\*"
    StrCpy $VersionWasThere 1
  ${EndIf}
  ClearErrors
  SetOutPath "${VERSION_DIR}"
  !insertmacro ToolFiles
  ; The data files in place with the add-ins, before the component names
  ; them. A repair of this version while an Excel holds its add-in keeps the
  ; held file; raise VERSION to replace it.
  SetOverwrite try
  !insertmacro ProductForEachFile ProductFile
  SetOverwrite on
  !insertmacro ProductForEachFile ProductFileThere
  SetOutPath "${REMOVAL_DIR}"
  !insertmacro ToolFiles
  ${If} ${Errors}
    Call TakeBackVersion
    !insertmacro Fail 3 "cannot write ${VERSION_DIR}"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro ProductForEachAddin RecordSlot

  ; A removal left by an earlier uninstall must not switch this install off.
  DeleteRegKey HKLM "${REMOVAL_KEY}"
  ClearErrors
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "ComponentID" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "Version" "${COMPONENT_VERSION}"
  WriteRegDWORD HKLM "${ACTIVE_SETUP_KEY}" "IsInstalled" 1
  ; What runs once for each user, as that user: the earlier versions'
  ; files switched off by their paths, and this version's files under
  ; Program Files switched on by their full paths. wscript has no console window
  ; to show at logon; the log's bare name puts it in that user's TEMP folder.
  WriteRegStr HKLM "${ACTIVE_SETUP_KEY}" "StubPath" \
    `"$SYSDIR\wscript.exe" //B //Nologo "${VERSION_DIR}\addin-switch.js" install "${ADDIN_LIST}" "${STUB_LOG}" "${PATHS_FILE}"`
  ${If} ${Errors}
    Call TakeBackVersion
    !insertmacro Fail 3 "cannot register the Active Setup component ${COMPONENT_ID}"
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_REG}" "DisplayName" "${PRODUCT_NAME} (all users)"
  WriteRegStr HKLM "${UNINSTALL_REG}" "DisplayVersion" "${DISPLAY_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_REG}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_REG}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_REG}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_REG}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_REG}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_REG}" "NoRepair" 1
  Call DeleteEarlierVersions
SectionEnd

Section "Uninstall"
  ; A machine uninstall cannot reach every user's Excel: each user's next
  ; logon runs the removal component, which switches every version's path
  ; off with the tool kept in REMOVAL_DIR. It stays until the machine has no
  ; user left to run it (docs/admin-guide.md says how to remove it then).
  DeleteRegKey HKLM "${ACTIVE_SETUP_KEY}"
  ClearErrors
  WriteRegStr HKLM "${REMOVAL_KEY}" "" "${PRODUCT_NAME} removal"
  WriteRegStr HKLM "${REMOVAL_KEY}" "ComponentID" "${PRODUCT_NAME} removal"
  WriteRegStr HKLM "${REMOVAL_KEY}" "Version" "${COMPONENT_VERSION}"
  WriteRegDWORD HKLM "${REMOVAL_KEY}" "IsInstalled" 1
  WriteRegStr HKLM "${REMOVAL_KEY}" "StubPath" \
    `"$SYSDIR\wscript.exe" //B //Nologo "${REMOVAL_DIR}\addin-switch.js" uninstall-all "${PATHS_FILE}" "${STUB_LOG}"`
  ${If} ${Errors}
    SetErrorLevel 3
    Abort "cannot register the removal component ${REMOVAL_KEY}"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_REG}"
  ; Every version's folder; a file that an Excel still holds goes at the
  ; next restart.
  FindFirst $R0 $R1 "$INSTDIR\*"
  ${DoWhile} $R1 != ""
    Push $R1
    Call un.IsVersionFolder
    Pop $R2
    ${If} $R2 == 1
      RMDir /r /REBOOTOK "$INSTDIR\$R1"
    ${EndIf}
    FindNext $R0 $R1
  ${Loop}
  FindClose $R0
  ; Run in place (`_?=`), the uninstaller cannot delete itself: it goes at
  ; the next restart, with any held add-in file. What stays beyond that is
  ; what each user's removal logon needs: REMOVAL_DIR and PATHS_FILE.
  Delete /REBOOTOK "$INSTDIR\uninstall.exe"
SectionEnd
