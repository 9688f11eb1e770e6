; A per-user installer for an Excel add-in, built with NSIS 3 (makensis): it
; puts the add-in file into the user's add-ins folder, has addin_load switch
; it on by its full path in the user's Excel, and only then installs the tool
; and the uninstaller. The uninstaller switches the add-in off again before
; it removes anything.
;
;   makensis -NOCD -DTOOL_DIR=bin -DOUT_FILE=demo-addin-setup.exe examples/nsis/addin-setup.nsi
;
; (from the root of the unzipped release, which holds bin\ and examples\; in
; a source tree, -DTOOL_DIR=dist/bin after `cmake --install build/release
; --prefix dist`)
;
; -NOCD keeps makensis in the folder it was started from, so that relative
; paths given here are read from there; without it makensis reads them from
; this script's folder. The script's own defaults are found either way.
;
; Build-time parameters (-D):
;   TOOL_DIR        folder with addin_load.exe, lua51.dll and luacom.dll
;                   (the release zip's bin folder, or `cmake --install`'s)
;   ADDIN_DIR       folder holding the add-in file (default ..\demo-addin)
;   ADDIN_FILE      the add-in file's name (default "Demo Add-in.xlam")
;   DATA_FILE, DATA_FILE2, DATA_FILE3
;                   files in ADDIN_DIR that the add-in reads from beside it:
;                   put into the add-ins folder before the add-in is
;                   switched on, the earlier ones set aside until the run has
;                   succeeded and put back where it fails, removed by the
;                   uninstall
;   ADDIN_TITLE     the add-in's title (default "Demo Add-in"), the default
;                   of PRODUCT_NAME
;   PRODUCT_NAME    what the user sees in Apps (default ADDIN_TITLE)
;   PUBLISHER       the Uninstall entry's Publisher (default "Example")
;   VERSION         the product's version, as DisplayVersion (default 1.0.0)
;   INSTALL_FOLDER  the folder under %LOCALAPPDATA%\Programs (default
;                   PRODUCT_NAME)
;   UNINSTALL_KEY   the key under ...\CurrentVersion\Uninstall (default
;                   PRODUCT_NAME); keep it across versions, an upgrade
;                   replaces the entry
;
; A build of any add-in but the demo stops unless it gives ADDIN_TITLE (or
; PRODUCT_NAME) and UNINSTALL_KEY of its own: under the demo's it would take
; the demo's name, Uninstall entry and folder (../common/identity.nsh).
;   OUT_FILE        the setup program to write (default "<PRODUCT_NAME> setup.exe",
;                   demo-addin-setup.exe for the demo)
;   SIGN            a command that Authenticode-signs the file named as its last
;                   argument in place, for the setup program and the uninstaller
;                   it carries (default: neither is signed), e.g.
;                   -DSIGN="signtool sign /a /fd sha256 /tr TSA-URL /td sha256"
;                   or, on Linux, from the source tree, with the release's
;                   ADDIN_LOAD_SIGN_* variables set (docs/admin-guide.md):
;                   -DSIGN='python3 release/sign.py --name "Demo Add-in"'
;
; Silent runs: `setup.exe /S`, `uninstall.exe /S _?=<install folder>` (the
; `_?=` makes the uninstaller run in place and so report its own status).
;
; Install, upgrade and repair are one path: the add-in file that this run
; replaces is kept aside until addin_load has succeeded, and put back when it
; fails; the earlier tool, uninstaller and Uninstall entry are touched only
; after success. Where the user's Excel holds the earlier file open, the
; tool switches it off by its full path first, so that Excel lets go of it,
; and a failure switches it on again. Exit status: 0 done, otherwise addin_load's (1, 2, 3).
; Uninstall: 0 when the add-in was switched off, or Excel is not installed or
; does not list the file; otherwise addin_load's status, with every file and
; the Uninstall entry kept, so that the uninstall can be run again. Where
; Excel is not registered, the file is also taken out of Excel's record of
; its add-ins (OPEN values, Add-in Manager) for every Office version, by
; ../common/excel-record.nsh.
; Every run appends one line per event to $TEMP\<PRODUCT_NAME> setup.log.

Unicode true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrStr}
${UnStrStr}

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
!include "${__FILEDIR__}\..\common\identity.nsh"
!insertmacro IdentityNeeds UNINSTALL_KEY "an Uninstall key of its own, -DUNINSTALL_KEY={GUID}"
!insertmacro IdentityCheck
!ifndef INSTALL_FOLDER
  !define INSTALL_FOLDER "${PRODUCT_NAME}"
!endif
!ifndef UNINSTALL_KEY
  !define UNINSTALL_KEY "${PRODUCT_NAME}"
!endif
; A vendor's setup program is named after its product, not the demo.
!ifndef OUT_FILE
  !ifdef IDENTITY_NOT_DEMO
    !define OUT_FILE "${PRODUCT_NAME} setup.exe"
  !else
    !define OUT_FILE "demo-addin-setup.exe"
  !endif
!endif

!if /FileExists "${TOOL_DIR}\addin_load.exe"
!else
  !error "TOOL_DIR ${TOOL_DIR} holds no addin_load.exe: looked for ${TOOL_DIR}\addin_load.exe (a relative path from the folder makensis was started in, with -NOCD)"
!endif
!if /FileExists "${ADDIN_DIR}\${ADDIN_FILE}"
!else
  !error "no add-in file ${ADDIN_DIR}\${ADDIN_FILE}: relative paths are read from the current folder only with -NOCD"
!endif
!macro DataFileExists name
  !ifdef ${name}
    !if /FileExists "${ADDIN_DIR}\${${name}}"
    !else
      !error "no data file ${ADDIN_DIR}\${${name}} (${name})"
    !endif
  !endif
!macroend
!insertmacro DataFileExists DATA_FILE
!insertmacro DataFileExists DATA_FILE2
!insertmacro DataFileExists DATA_FILE3

; Excel looks for add-ins of its user in %APPDATA%\Microsoft\AddIns.
!define ADDINS_FOLDER "$APPDATA\Microsoft\AddIns"
!define ADDIN_PATH "${ADDINS_FOLDER}\${ADDIN_FILE}"
; Where the add-in file that a run replaces waits until the run succeeded:
; beside it, so that a run killed half-way leaves it where it can be found.
!define KEPT_PATH "${ADDIN_PATH}.previous"
!define UNINSTALL_REG "Software\Microsoft\Windows\CurrentVersion\Uninstall\${UNINSTALL_KEY}"
; A second copy of the tool, in a folder of its own: the uninstall goes on
; with it where the installed one is gone (quarantined by antivirus, or
; removed by another product's uninstaller that shared the folder).
!define REMOVAL_DIR "$LOCALAPPDATA\Programs\${INSTALL_FOLDER} removal"
!define LOG_FILE "$TEMP\${PRODUCT_NAME} setup.log"

Name "${PRODUCT_NAME}"
!include "${__FILEDIR__}\..\common\version-info.nsh"
OutFile "${OUT_FILE}"
!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif
InstallDir "$LOCALAPPDATA\Programs\${INSTALL_FOLDER}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage instfiles

Var Status    ; addin_load's exit status, "error" if it could not be started
Var Printed   ; what it printed, as one line
Var Kept      ; 1 when this run set an earlier add-in file aside
Var SwitchedOff ; 1 while this run has the earlier add-in switched off
; For each data file: 1 when this run set an earlier one aside, 1 once it
; has put its own in place.
!macro DataFileVars name slot
  Var DataKept${slot}
  Var DataPlaced${slot}
!macroend

; The functions that both the installer and the uninstaller call, once for
; each (NSIS keeps the uninstaller's code apart, under the prefix "un.").
!macro SHARED_FUNCTIONS un
  ; Appends one line to the log, time-stamped in UTC (ISO 8601): silent runs
  ; have no other place to say why.
  Function ${un}Log
    Exch $R9
    Push $R0
    Push $R1
    Push $R2
    Push $R3
    Push $R4
    Push $R5
    Push $R6
    Push $R7
    ${GetTime} "" "LS" $R0 $R1 $R2 $R3 $R4 $R5 $R6
    ClearErrors
    FileOpen $R7 "${LOG_FILE}" a
    ${IfNot} ${Errors}
      FileSeek $R7 0 END
      FileWrite $R7 "$R2-$R1-$R0T$R4:$R5:$R6Z $R9$\r$\n"
      FileClose $R7
    ${EndIf}
    DetailPrint "$R9"
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Pop $R0
    Pop $R9
  FunctionEnd

  ; Runs addin_load (the exe on the stack) with `"<add-in file>" <word>`
  ; (the word on the stack above it); leaves its status in $Status and what
  ; it printed, as one line without its line end, in $Printed, and logs both.
  Function ${un}RunTool
    Exch $R0 ; the word
    Exch
    Exch $R1 ; the exe
    nsExec::ExecToStack `"$R1" "${ADDIN_PATH}" $R0`
    Pop $Status
    Pop $Printed
    ${If} $Status == "error"
      StrCpy $Printed "addin_load could not be started: $R1"
    ${EndIf}
    ${WordReplace} "$Printed" "$\r$\n" " " "+" $Printed
    ${WordReplace} "$Printed" "$\n" " " "+" $Printed
    ${TrimNewLines} "$Printed" $Printed
    ${Do}
      StrCpy $R1 "$Printed" 1 -1
      ${If} $R1 != " "
        ${Break}
      ${EndIf}
      StrCpy $Printed "$Printed" -1
    ${Loop}
    ; The tool's status, or none where it did not start: never a number
    ; that reads as the tool's own.
    ${If} $Status == "error"
      Push "$R0 ${ADDIN_PATH}: not started: $Printed"
    ${Else}
      Push "$R0 ${ADDIN_PATH}: tool status $Status: $Printed"
    ${EndIf}
    Call ${un}Log
    Pop $R1
    Pop $R0
  FunctionEnd
!macroend
!include WordFunc.nsh
!include TextFunc.nsh
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."
!include "${__FILEDIR__}\..\common\excel-record.nsh"
!insertmacro EXCEL_RECORD_FUNCTIONS "un."

; Runs `macro` for each data file that the build gives, with its name and
; its slot's number.
!macro ForEachDataFile macro
  !ifdef DATA_FILE
    !insertmacro ${macro} "${DATA_FILE}" 1
  !endif
  !ifdef DATA_FILE2
    !insertmacro ${macro} "${DATA_FILE2}" 2
  !endif
  !ifdef DATA_FILE3
    !insertmacro ${macro} "${DATA_FILE3}" 3
  !endif
!macroend

!insertmacro ForEachDataFile DataFileVars

; Puts a data file in place, the earlier one set aside; on failure $R3 says
; why and the files placed so far are taken back by the caller.
!macro PlaceDataFile name slot
  ${If} $R3 == ""
    StrCpy $DataKept${slot} 0
    StrCpy $DataPlaced${slot} 0
    ${If} ${FileExists} "${ADDINS_FOLDER}\${name}"
      Delete "${ADDINS_FOLDER}\${name}.previous"
      ClearErrors
      Rename "${ADDINS_FOLDER}\${name}" "${ADDINS_FOLDER}\${name}.previous"
      ${If} ${Errors}
        StrCpy $R3 "cannot set the earlier ${ADDINS_FOLDER}\${name} aside: a program holds it open"
      ${Else}
        StrCpy $DataKept${slot} 1
      ${EndIf}
    ${EndIf}
    ${If} $R3 == ""
      SetOutPath "${ADDINS_FOLDER}"
      ClearErrors
      File "${ADDIN_DIR}\${name}"
      ${If} ${Errors}
        StrCpy $R3 "cannot write ${ADDINS_FOLDER}\${name}"
      ${Else}
        StrCpy $DataPlaced${slot} 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

; Puts back what this run found for a data file.
!macro TakeBackDataFile name slot
  ${If} $DataPlaced${slot} == 1
  ${OrIf} $DataKept${slot} == 1
    Delete "${ADDINS_FOLDER}\${name}"
  ${EndIf}
  ${If} $DataKept${slot} == 1
    Rename "${ADDINS_FOLDER}\${name}.previous" "${ADDINS_FOLDER}\${name}"
  ${EndIf}
  StrCpy $DataKept${slot} 0
  StrCpy $DataPlaced${slot} 0
!macroend

; The earlier data file, once the run has succeeded.
!macro DropKeptDataFile name slot
  ${If} $DataKept${slot} == 1
    Delete "${ADDINS_FOLDER}\${name}.previous"
  ${EndIf}
!macroend

; Removes a data file at uninstall; one that another program holds open
; goes at the user's next logon, as the add-in file does.
!macro RemoveDataFile name slot
  Delete "${ADDINS_FOLDER}\${name}"
  ${If} ${FileExists} "${ADDINS_FOLDER}\${name}"
    WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\RunOnce" "${UNINSTALL_KEY} clean-up data ${slot}" \
      `"$SYSDIR\cmd.exe" /d /c del /f /q "${ADDINS_FOLDER}\${name}"`
    Push "uninstall: ${ADDINS_FOLDER}\${name} is held open by another program: it is deleted at the next logon (RunOnce)"
    Call un.Log
  ${EndIf}
!macroend

; Stops the run with a status of its own, the message shown (a message box
; that silent runs skip) and logged.
!macro Fail status text
  Push "${text}"
  Call Log
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel ${status}
  Abort "${text}"
!macroend

Section "Install"
  ; The tool runs from the temporary folder: an earlier install's tool and
  ; uninstaller stay as they are until this run has succeeded.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\tool"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"

  StrCpy $Kept 0
  StrCpy $SwitchedOff 0
  CreateDirectory "${ADDINS_FOLDER}"
  ${If} ${FileExists} "${ADDIN_PATH}"
    Call SetEarlierAside
    ${If} $Kept != 1
      ; The earlier install as it was, switched on again if this run had
      ; switched it off.
      StrCpy $R3 $Printed
      Call SwitchEarlierOnAgain
      !insertmacro Fail 3 "cannot set the earlier ${ADDIN_PATH} aside: $R3"
    ${EndIf}
  ${EndIf}
  SetOutPath "${ADDINS_FOLDER}"
  ClearErrors
  File "${ADDIN_DIR}\${ADDIN_FILE}"
  ${If} ${Errors}
    Call TakeBackAddin
    Call SwitchEarlierOnAgain
    !insertmacro Fail 3 "cannot write ${ADDIN_PATH}"
  ${EndIf}
  ; The data files in place before Excel opens the add-in that reads them.
  StrCpy $R3 ""
  !insertmacro ForEachDataFile PlaceDataFile
  ${If} $R3 != ""
    !insertmacro ForEachDataFile TakeBackDataFile
    Call TakeBackAddin
    Call SwitchEarlierOnAgain
    !insertmacro Fail 3 "$R3"
  ${EndIf}

  Push "$PLUGINSDIR\tool\addin_load.exe"
  Push install
  Call RunTool
  ${If} $Status != 0
    StrCpy $R0 $Status
    StrCpy $R1 $Printed
    !insertmacro ForEachDataFile TakeBackDataFile
    Call TakeBackAddin
    Call SwitchEarlierOnAgain
    StrCpy $Status $R0
    StrCpy $Printed $R1
    ${If} $Status == "error"
      StrCpy $Status 3
    ${EndIf}
    SetOutPath "$TEMP"
    MessageBox MB_OK|MB_ICONSTOP "Excel did not switch on ${PRODUCT_NAME}:$\r$\n$\r$\n$Printed" /SD IDOK
    SetErrorLevel $Status
    Abort "addin_load: $Printed"
  ${EndIf}
  Delete "${KEPT_PATH}"
  !insertmacro ForEachDataFile DropKeptDataFile

  ; Switched on: now what lasts.
  SetOutPath "$INSTDIR"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  SetOutPath "${REMOVAL_DIR}"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_REG}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_REG}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_REG}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_REG}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_REG}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKCU "${UNINSTALL_REG}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_REG}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_REG}" "NoRepair" 1
SectionEnd

; Puts back what this run found: the earlier add-in file, or none.
Function TakeBackAddin
  Delete "${ADDIN_PATH}"
  ${If} $Kept == 1
    Rename "${KEPT_PATH}" "${ADDIN_PATH}"
  ${EndIf}
FunctionEnd

; Sets the earlier add-in file aside ($Kept 1), or says in $Printed why it
; cannot. Excel holds a switched-on add-in's file open, so that it can be
; neither renamed nor replaced: switched off by its full path, Excel lets go
; of it ($SwitchedOff 1), and the user's Excel is never left pointing at a
; missing file.
Function SetEarlierAside
  Delete "${KEPT_PATH}"
  ClearErrors
  Rename "${ADDIN_PATH}" "${KEPT_PATH}"
  ${IfNot} ${Errors}
    StrCpy $Kept 1
    Return
  ${EndIf}
  Push "$PLUGINSDIR\tool\addin_load.exe"
  Push uninstall
  Call RunTool
  ${If} $Status == 0
    StrCpy $SwitchedOff 1
  ${Else}
    ; By the tool's own text and the HRESULT, never Windows' words for it.
    ${StrStr} $R0 "$Printed" "Could not find Add-In"
    ${StrStr} $R1 "$Printed" "(0x800401F3)"
    ${StrStr} $R2 "$Printed" "(0x80040154)"
    ${If} "$R0$R1$R2" == ""
      StrCpy $Printed "Excel did not switch it off: $Printed"
      Return
    ${EndIf}
  ${EndIf}
  ; Excel closes the file as it switches the add-in off; a moment for it.
  StrCpy $R0 0
  ${Do}
    ClearErrors
    Rename "${ADDIN_PATH}" "${KEPT_PATH}"
    ${IfNot} ${Errors}
      StrCpy $Kept 1
      Return
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 >= 5
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
  StrCpy $R0 "${ADDIN_FILE}" 4 -4
  ${If} $SwitchedOff == 1
  ${AndIf} $R0 == ".xll"
    StrCpy $Printed "Excel keeps an .xll loaded after switching it off: close Excel and run the setup again"
  ${Else}
    StrCpy $Printed "a program other than Excel holds it open"
  ${EndIf}
FunctionEnd

; Switches the earlier add-in back on where this run switched it off.
Function SwitchEarlierOnAgain
  ${If} $SwitchedOff == 1
    Push "$PLUGINSDIR\tool\addin_load.exe"
    Push install
    Call RunTool
    StrCpy $SwitchedOff 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The installed tool, or its second copy; with neither, nothing can switch
  ; the add-in off, and the log says what puts the tool back.
  StrCpy $R9 "$INSTDIR\addin_load.exe"
  ${IfNot} ${FileExists} "$R9"
    StrCpy $R9 "${REMOVAL_DIR}\addin_load.exe"
    ${IfNot} ${FileExists} "$R9"
      StrCpy $R8 "addin_load.exe is missing from $INSTDIR and from ${REMOVAL_DIR}: run the setup program of ${PRODUCT_NAME} again (setup.exe /S repairs the install), then uninstall"
      Push "uninstall: $R8"
      Call un.Log
      MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
      SetErrorLevel 3
      Abort "$R8"
    ${EndIf}
    Push "uninstall: $INSTDIR\addin_load.exe is missing: using the copy in ${REMOVAL_DIR}"
    Call un.Log
  ${EndIf}
  ; Switched off by path first, while the file is still there.
  Push "$R9"
  Push uninstall
  Call un.RunTool
  ${If} $Status != 0
    ; Excel not installed, or not listing the file: nothing in Excel points
    ; at it, so it may go. Anything else (busy, hung, refusing, unreachable)
    ; keeps everything, so that the uninstall reports the failure and can be
    ; run again.
    ; Told apart by the tool's own text and by the HRESULT (CO_E_CLASSSTRING,
    ; REGDB_E_CLASSNOTREG), never by Windows' text, which is in the user's
    ; language.
    ${UnStrStr} $R0 "$Printed" "Could not find Add-In"
    ${UnStrStr} $R1 "$Printed" "(0x800401F3)"
    ${UnStrStr} $R2 "$Printed" "(0x80040154)"
    ${If} "$R0$R1$R2" == ""
      ${If} $Status == "error"
        StrCpy $Status 3
      ${EndIf}
      MessageBox MB_OK|MB_ICONSTOP "Excel did not switch off ${PRODUCT_NAME}:$\r$\n$\r$\n$Printed" /SD IDOK
      SetErrorLevel $Status
      Abort "addin_load: $Printed"
    ${EndIf}
    Push "uninstall: nothing in Excel points at ${ADDIN_PATH}, going on"
    Call un.Log
    ; Not registered: no Excel can forget the file, so its record does.
    ${If} "$R1$R2" != ""
      Push "${ADDIN_PATH}"
      Call un.ExcelRecordForget
      ${If} $0 == "1"
        Push "uninstall: Excel is not registered: took ${ADDIN_PATH} out of Excel's record"
        Call un.Log
      ${EndIf}
    ${EndIf}
  ${EndIf}

  Delete "${ADDIN_PATH}"
  ${If} ${FileExists} "${ADDIN_PATH}"
    ; Switched off, yet held open by a program other than Excel: Excel lists
    ; its add-ins folder by itself, so the file must still go. A per-user
    ; uninstall cannot schedule it for the restart; the user's next logon
    ; deletes it (RunOnce), and the uninstall has done all it can.
    WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\RunOnce" "${UNINSTALL_KEY} clean-up" \
      `"$SYSDIR\cmd.exe" /d /c del /f /q "${ADDIN_PATH}"`
    Push "uninstall: ${ADDIN_PATH} is held open by another program: it is deleted at the next logon (RunOnce)"
    Call un.Log
  ${EndIf}
  !insertmacro ForEachDataFile RemoveDataFile
  Delete "$INSTDIR\addin_load.exe"
  Delete "$INSTDIR\lua51.dll"
  Delete "$INSTDIR\luacom.dll"
  Delete "$INSTDIR\uninstall.exe"
  Delete "${REMOVAL_DIR}\addin_load.exe"
  Delete "${REMOVAL_DIR}\lua51.dll"
  Delete "${REMOVAL_DIR}\luacom.dll"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  RMDir "${REMOVAL_DIR}"
  DeleteRegKey HKCU "${UNINSTALL_REG}"
SectionEnd
