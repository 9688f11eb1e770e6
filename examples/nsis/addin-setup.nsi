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
;   ADDIN_DIR       folder holding the product's files (default ..\demo-addin)
;   ADDIN_FILE      the add-in file's name (default "Demo Add-in.xlam")
;   ADDIN_FILE2, ADDIN_FILE3, XLL32_FILE, XLL64_FILE, DATA_FILE, DATA_FILE2,
;   DATA_FILE3      a product of several files, all in ADDIN_DIR, all put
;                   into the user's add-ins folder and installed, upgraded
;                   and uninstalled as one, all or nothing: further workbook
;                   add-ins, a 32-bit and a 64-bit .xll of which the one
;                   that the user's Excel can load is switched on first (the
;                   other, where an earlier install left it, switched off and
;                   removed), and the files that the add-ins read, in place
;                   before any add-in is switched on; a product of only an
;                   .xll pair gives no ADDIN_FILE (../common/product.nsh).
;                   The Uninstall entry records the files that a version
;                   installed, so that the next one switches off and removes
;                   those that it no longer ships (a renamed add-in, a data
;                   file dropped).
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
; Install, upgrade and repair are one path: each file that this run
; replaces is kept aside until addin_load has switched every add-in on, and
; put back when any step fails; the earlier tool, uninstaller and Uninstall
; entry are touched only after success. Where the user's Excel holds the earlier file open, the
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
; Excel looks for add-ins of its user in %APPDATA%\Microsoft\AddIns.
!define ADDINS_FOLDER "$APPDATA\Microsoft\AddIns"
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
Var Tool      ; the addin_load.exe that this run uses
Var Why       ; why the run stops, empty while it goes on
Var WhyStatus ; the status it stops with
; The add-in file in hand: its name and path, whether an earlier one was
; there, is set aside, is switched off by this run, and whether the new one
; is switched on.
Var CurName
Var CurPath
Var CurExisted
Var CurKept
Var CurOff
Var CurOn
; The same for each add-in of the product (slot P the .xll pair, 1 to 3
; the workbook add-ins), and whether this run has come to it.
!macro AddinSlotVars slot name
  Var Name${slot}
  Var Existed${slot}
  Var Kept${slot}
  Var Off${slot}
  Var On${slot}
  Var Touched${slot}
!macroend
!insertmacro ProductForEachAddin AddinSlotVars
; For each data file: 1 when this run set an earlier one aside, 1 once it
; has put its own in place.
!macro DataFileVars slot name
  Var DataKept${slot}
  Var DataPlaced${slot}
!macroend
!insertmacro ProductForEachData DataFileVars
; The earlier version's files that this run switched off or set aside, and
; puts back where it fails: names between '|'.
Var RetiredOff
Var RetiredKept
Var ListHead
Var ListRest

!define RECORD_VALUE "Add-in files"
!define RUN_ONCE "Software\Microsoft\Windows\CurrentVersion\RunOnce"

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

  ; Whether the text (below the top) holds the piece (the top), letter case
  ; aside: "1" or "0".
  Function ${un}Contains
    Exch $R0 ; the piece
    Exch
    Exch $R1 ; the text
    Push $R2
    Push $R3
    Push $R4
    Push $R5
    StrLen $R5 "$R0"
    StrLen $R4 "$R1"
    IntOp $R4 $R4 - $R5
    StrCpy $R3 0
    ${Do}
      ${If} $R3 > $R4
        StrCpy $R0 0
        ${Break}
      ${EndIf}
      StrCpy $R2 "$R1" $R5 $R3
      ${If} $R2 == $R0
        StrCpy $R0 1
        ${Break}
      ${EndIf}
      IntOp $R3 $R3 + 1
    ${Loop}
    Pop $R5
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd

  ; Runs addin_load ($Tool) with `"<file>" <word>` (the file below the word
  ; on the stack); leaves its status in $Status and what it printed, as one
  ; line without its line end, in $Printed, and logs both.
  Function ${un}RunTool
    Exch $R0 ; the word
    Exch
    Exch $R1 ; the file
    Push $R2
    nsExec::ExecToStack `"$Tool" "$R1" $R0`
    Pop $Status
    Pop $Printed
    ${If} $Status == "error"
      StrCpy $Printed "addin_load could not be started: $Tool"
    ${EndIf}
    ${WordReplace} "$Printed" "$\r$\n" " " "+" $Printed
    ${WordReplace} "$Printed" "$\n" " " "+" $Printed
    ${TrimNewLines} "$Printed" $Printed
    ${Do}
      StrCpy $R2 "$Printed" 1 -1
      ${If} $R2 != " "
        ${Break}
      ${EndIf}
      StrCpy $Printed "$Printed" -1
    ${Loop}
    ; The tool's status, or none where it did not start: never a number
    ; that reads as the tool's own.
    ${If} $Status == "error"
      Push "$R0 $R1: not started: $Printed"
    ${Else}
      Push "$R0 $R1: tool status $Status: $Printed"
    ${EndIf}
    Call ${un}Log
    Pop $R2
    Pop $R1
    Pop $R0
  FunctionEnd

  ; Whether the tool's last message says that Excel is not registered
  ; (CO_E_CLASSSTRING, REGDB_E_CLASSNOTREG): "1" or "0". Told by the HRESULT,
  ; since Windows words its own text for it in the user's language.
  Function ${un}ExcelNotRegistered
    Push $R0
    Push "$Printed"
    Push "(0x800401F3)"
    Call ${un}Contains
    Pop $R0
    ${If} $R0 == 0
      Push "$Printed"
      Push "(0x80040154)"
      Call ${un}Contains
      Pop $R0
    ${EndIf}
    Exch $R0
  FunctionEnd

  ; Whether nothing in Excel points at the file of the tool's last run:
  ; Excel not installed, or not listing it (the tool's own text).
  Function ${un}NothingPointsAt
    Push $R0
    Push "$Printed"
    Push "Could not find Add-In"
    Call ${un}Contains
    Pop $R0
    ${If} $R0 == 0
      Call ${un}ExcelNotRegistered
      Pop $R0
    ${EndIf}
    Exch $R0
  FunctionEnd

  ; Takes the first name off $ListRest, a list of names between '|', into
  ; $ListHead.
  Function ${un}FirstName
    Push $R0
    Push $R1
    StrCpy $R0 0
    ${Do}
      StrCpy $R1 "$ListRest" 1 $R0
      ${If} $R1 == "|"
      ${OrIf} $R1 == ""
        ${Break}
      ${EndIf}
      IntOp $R0 $R0 + 1
    ${Loop}
    StrCpy $ListHead "$ListRest" $R0
    IntOp $R0 $R0 + 1
    StrCpy $ListRest "$ListRest" "" $R0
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

; Stops the run with a status of its own, the message shown (a message box
; that silent runs skip) and logged.
!macro Fail status text
  Push "${text}"
  Call Log
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel ${status}
  Abort "${text}"
!macroend

; Whether a file's name is an add-in's: "1" or "0".
Function IsAddinName
  Exch $R0
  Push $R1
  StrCpy $R1 "$R0" 4 -4
  StrCpy $R0 "$R0" 5 -5
  ${If} $R0 == ".xlam"
  ${OrIf} $R1 == ".xla"
  ${OrIf} $R1 == ".xll"
    StrCpy $R0 1
  ${Else}
    StrCpy $R0 0
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; Sets $CurPath aside beside itself, as <file>.previous: "1" or "0".
Function SetAside
  Push $R0
  Delete "$CurPath.previous"
  ClearErrors
  Rename "$CurPath" "$CurPath.previous"
  ${If} ${Errors}
    StrCpy $R0 0
  ${Else}
    StrCpy $R0 1
  ${EndIf}
  Exch $R0
FunctionEnd

; SetAside, a few times: Excel closes the file as it switches the add-in
; off, a moment after it answers.
Function SetAsideSoon
  Push $R0
  Push $R1
  StrCpy $R1 0
  ${Do}
    Call SetAside
    Pop $R0
    IntOp $R1 $R1 + 1
    ${If} $R0 == 1
    ${OrIf} $R1 >= 5
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
  Pop $R1
  Exch $R0
FunctionEnd

; Sets the earlier $CurPath aside ($CurKept 1), or says in $Why why it
; cannot. Excel holds a switched-on add-in's file open, so that it can be
; neither renamed nor replaced: switched off by its full path, Excel lets go
; of it ($CurOff 1), and the user's Excel is never left pointing at a
; missing file.
Function SetEarlierAside
  Push $R0
  Call SetAside
  Pop $CurKept
  ${If} $CurKept == 1
    Pop $R0
    Return
  ${EndIf}
  Push "$CurPath"
  Push uninstall
  Call RunTool
  ${If} $Status == 0
    StrCpy $CurOff 1
  ${Else}
    Call NothingPointsAt
    Pop $R0
    ${If} $R0 == 0
      StrCpy $Why "Excel did not switch it off: $Printed"
      Pop $R0
      Return
    ${EndIf}
  ${EndIf}
  Call SetAsideSoon
  Pop $CurKept
  ${If} $CurKept != 1
    StrCpy $R0 "$CurPath" 4 -4
    ${If} $CurOff == 1
    ${AndIf} $R0 == ".xll"
      StrCpy $Why "Excel keeps an .xll loaded after switching it off: close Excel and run the setup again"
    ${Else}
      StrCpy $Why "a program other than Excel holds it open"
    ${EndIf}
  ${EndIf}
  Pop $R0
FunctionEnd

; Puts the add-in file $CurName in place and switches it on; on failure $Why
; says why and $WhyStatus is the status to end with.
Function InstallCur
  StrCpy $CurPath "${ADDINS_FOLDER}\$CurName"
  StrCpy $CurExisted 0
  StrCpy $CurKept 0
  StrCpy $CurOff 0
  StrCpy $CurOn 0
  StrCpy $WhyStatus 3
  ${If} ${FileExists} "$CurPath"
    StrCpy $CurExisted 1
    Call SetEarlierAside
    ${If} $Why != ""
      StrCpy $Why "cannot set the earlier $CurPath aside: $Why"
      Push "$Why"
      Call Log
      Return
    ${EndIf}
  ${EndIf}
  ClearErrors
  CopyFiles /SILENT "$PLUGINSDIR\files\$CurName" "${ADDINS_FOLDER}"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$CurPath"
    StrCpy $Why "cannot write $CurPath"
    Push "$Why"
    Call Log
    Return
  ${EndIf}
  Push "$CurPath"
  Push install
  Call RunTool
  ${If} $Status == 0
    StrCpy $CurOn 1
  ${Else}
    ${If} $Status == "error"
      StrCpy $Why "$Printed"
    ${Else}
      StrCpy $WhyStatus $Status
      StrCpy $Why "addin_load ended with tool status $Status: $Printed"
    ${EndIf}
  ${EndIf}
FunctionEnd

; Back to what this run found for $CurPath: the earlier file in place, and
; switched on again where this run switched it off, or switched the new one
; on over it.
Function TakeBackCur
  Push $R0
  StrCpy $R0 0
  ${If} $CurOff == 1
  ${OrIf} $CurOn$CurExisted == 11
    StrCpy $R0 1
  ${EndIf}
  ${If} $CurOn == 1
    Push "$CurPath"
    Push uninstall
    Call RunTool
  ${EndIf}
  StrCpy $CurOn 0
  ${If} $CurKept == 1
  ${OrIf} $CurExisted != 1
    Delete "$CurPath"
  ${EndIf}
  ${If} $CurKept == 1
    ClearErrors
    Rename "$CurPath.previous" "$CurPath"
    ${IfNot} ${Errors}
      StrCpy $CurKept 0
    ${EndIf}
  ${EndIf}
  ${If} $R0 == 1
    Push "$CurPath"
    Push install
    Call RunTool
  ${EndIf}
  StrCpy $CurOff 0
  Pop $R0
FunctionEnd

!macro LoadSlot slot
  StrCpy $CurName $Name${slot}
  StrCpy $CurPath "${ADDINS_FOLDER}\$Name${slot}"
  StrCpy $CurExisted $Existed${slot}
  StrCpy $CurKept $Kept${slot}
  StrCpy $CurOff $Off${slot}
  StrCpy $CurOn $On${slot}
!macroend

!macro StoreSlot slot
  StrCpy $Name${slot} $CurName
  StrCpy $Existed${slot} $CurExisted
  StrCpy $Kept${slot} $CurKept
  StrCpy $Off${slot} $CurOff
  StrCpy $On${slot} $CurOn
!macroend

; Each add-in in turn, until one fails. Of the pair, the 64-bit .xll first:
; the tool refuses the bitness that this Excel cannot load before Excel
; changes (it reads the registered server's image, or the running Excel's),
; and the 32-bit one is tried then.
!macro InstallSlot slot name
  StrCpy $Touched${slot} 0
  ${If} $Why == ""
    StrCpy $Touched${slot} 1
    StrCpy $CurName "${name}"
    Call InstallCur
    !if "${slot}" == "P"
      ${If} $Why != ""
        Push "$Printed"
        Push "this Excel is 32-bit"
        Call Contains
        Pop $R0
        ${If} $R0 == 1
          Call TakeBackCur
          StrCpy $Why ""
          StrCpy $CurName "${XLL32_FILE}"
          Call InstallCur
        ${EndIf}
      ${EndIf}
    !endif
    !insertmacro StoreSlot ${slot}
  ${EndIf}
!macroend

!macro TakeBackSlot slot name
  ${If} $Touched${slot} == 1
    !insertmacro LoadSlot ${slot}
    Call TakeBackCur
    !insertmacro StoreSlot ${slot}
    StrCpy $Touched${slot} 0
  ${EndIf}
!macroend

!macro DropKeptSlot slot name
  ${If} $Kept${slot} == 1
    Delete "${ADDINS_FOLDER}\$Name${slot}.previous"
  ${EndIf}
!macroend

; Puts a data file in place, the earlier one set aside; on failure $Why says
; why and the files placed so far are taken back with the rest.
!macro PlaceDataFile slot name
  StrCpy $DataKept${slot} 0
  StrCpy $DataPlaced${slot} 0
  ${If} $Why == ""
    ${If} ${FileExists} "${ADDINS_FOLDER}\${name}"
      StrCpy $CurPath "${ADDINS_FOLDER}\${name}"
      Call SetAside
      Pop $DataKept${slot}
      ${If} $DataKept${slot} != 1
        StrCpy $Why "cannot set the earlier ${ADDINS_FOLDER}\${name} aside: a program holds it open"
        Push "$Why"
        Call Log
      ${EndIf}
    ${EndIf}
    ${If} $Why == ""
      SetOutPath "${ADDINS_FOLDER}"
      ClearErrors
      File "${ADDIN_DIR}\${name}"
      ${If} ${Errors}
        StrCpy $Why "cannot write ${ADDINS_FOLDER}\${name}"
        Push "$Why"
        Call Log
      ${Else}
        StrCpy $DataPlaced${slot} 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

; Puts back what this run found for a data file.
!macro TakeBackDataFile slot name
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
!macro DropKeptDataFile slot name
  ${If} $DataKept${slot} == 1
    Delete "${ADDINS_FOLDER}\${name}.previous"
  ${EndIf}
!macroend

; A file that must not stay ($CurName): one that the earlier version
; installed and this one no longer ships (a renamed add-in file, a dropped
; data file), or the .xll of the pair that this Excel cannot load, which an
; install for another Office left. Switched off and set aside; it comes back
; on failure.
Function Retire
  Push $R0
  StrCpy $CurPath "${ADDINS_FOLDER}\$CurName"
  ${IfNot} ${FileExists} "$CurPath"
    Pop $R0
    Return
  ${EndIf}
  Push "$CurName"
  Call IsAddinName
  Pop $R0
  ${If} $R0 == 1
    Push "$CurPath"
    Push uninstall
    Call RunTool
    ${If} $Status == 0
      StrCpy $RetiredOff "$RetiredOff$CurName|"
    ${Else}
      Call NothingPointsAt
      Pop $R0
      ${If} $R0 == 0
        StrCpy $Why "Excel did not switch off $CurPath: $Printed"
        Push "$Why"
        Call Log
        Pop $R0
        Return
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Call SetAsideSoon
  Pop $R0
  ${If} $R0 == 1
    StrCpy $RetiredKept "$RetiredKept$CurName|"
    Push "no longer shipped or not for this Excel: $CurPath switched off and removed"
    Call Log
  ${Else}
    StrCpy $Why "cannot remove $CurPath: a program holds it open"
    Push "$Why"
    Call Log
  ${EndIf}
  Pop $R0
FunctionEnd

; The earlier version's files that this one no longer ships, by the
; Uninstall entry's record.
Function RetireEarlier
  Push $R0
  Push $R1
  Push $R2
  StrCpy $RetiredOff "|"
  StrCpy $RetiredKept "|"
  ReadRegStr $ListRest HKCU "${UNINSTALL_REG}" "${RECORD_VALUE}"
  ${DoWhile} $ListRest != ""
    Call FirstName
    StrCpy $R1 $ListHead
    ${If} $R1 == ""
      ${Continue}
    ${EndIf}
    Push "$R1"
    Push "\"
    Call Contains
    Pop $R2
    ${If} $R2 == 0
      Push "$R1"
      Push "/"
      Call Contains
      Pop $R2
    ${EndIf}
    ${If} $R2 == 0
      Push "${PRODUCT_FILES_SHIPPED}"
      Push "|$R1|"
      Call Contains
      Pop $R2
    ${EndIf}
    ${If} $R2 == 0
      StrCpy $CurName "$R1"
      Call Retire
      ${If} $Why != ""
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; The retired files back, switched on again where this run switched them
; off.
Function TakeBackRetired
  Push $R0
  Push $R1
  StrCpy $ListRest "$RetiredKept"
  ${DoWhile} $ListRest != ""
    Call FirstName
    StrCpy $R1 $ListHead
    ${If} $R1 != ""
      Rename "${ADDINS_FOLDER}\$R1.previous" "${ADDINS_FOLDER}\$R1"
    ${EndIf}
  ${Loop}
  StrCpy $ListRest "$RetiredOff"
  ${DoWhile} $ListRest != ""
    Call FirstName
    StrCpy $R1 $ListHead
    ${If} $R1 != ""
      Push "${ADDINS_FOLDER}\$R1"
      Push install
      Call RunTool
    ${EndIf}
  ${Loop}
  StrCpy $RetiredKept "|"
  StrCpy $RetiredOff "|"
  Pop $R1
  Pop $R0
FunctionEnd

Function DropRetired
  Push $R0
  Push $R1
  StrCpy $ListRest "$RetiredKept"
  ${DoWhile} $ListRest != ""
    Call FirstName
    StrCpy $R1 $ListHead
    ${If} $R1 != ""
      Delete "${ADDINS_FOLDER}\$R1.previous"
    ${EndIf}
  ${Loop}
  Pop $R1
  Pop $R0
FunctionEnd

!macro ExtractAddin slot name
  File "${ADDIN_DIR}\${name}"
!macroend

Section "Install"
  ; The tool runs from the temporary folder: an earlier install's tool and
  ; uninstaller stay as they are until this run has succeeded.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\tool"
  File "${TOOL_DIR}\addin_load.exe"
  File "${TOOL_DIR}\lua51.dll"
  File "${TOOL_DIR}\luacom.dll"
  StrCpy $Tool "$PLUGINSDIR\tool\addin_load.exe"
  SetOutPath "$PLUGINSDIR\files"
  !insertmacro ProductForEachAddin ExtractAddin
  !ifdef XLL32_FILE
    File "${ADDIN_DIR}\${XLL32_FILE}"
  !endif
  CreateDirectory "${ADDINS_FOLDER}"

  ; The earlier version's files that this one drops go first, so that a
  ; renamed add-in is never on twice; the data files are in place before
  ; the add-ins that read them are switched on.
  StrCpy $Why ""
  StrCpy $WhyStatus 3
  Call RetireEarlier
  !insertmacro ProductForEachData PlaceDataFile
  !insertmacro ProductForEachAddin InstallSlot
  !ifdef XLL32_FILE
    ; The pair's other file, which this Excel cannot load.
    ${If} $Why == ""
      ${If} $NameP == "${XLL32_FILE}"
        StrCpy $CurName "${XLL64_FILE}"
      ${Else}
        StrCpy $CurName "${XLL32_FILE}"
      ${EndIf}
      Call Retire
    ${EndIf}
  !endif
  ${If} $Why != ""
    ; Every file back as this run found it, the last one first.
    StrCpy $R0 $WhyStatus
    StrCpy $R1 $Why
    !insertmacro ProductForEachAddinBackwards TakeBackSlot
    !insertmacro ProductForEachData TakeBackDataFile
    Call TakeBackRetired
    SetOutPath "$TEMP"
    !insertmacro Fail $R0 "Excel did not switch on ${PRODUCT_NAME}. $R1"
  ${EndIf}
  !insertmacro ProductForEachAddin DropKeptSlot
  !insertmacro ProductForEachData DropKeptDataFile
  Call DropRetired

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
  ; What the next version reads to switch off and remove what it no longer
  ; ships.
  WriteRegStr HKCU "${UNINSTALL_REG}" "${RECORD_VALUE}" "${PRODUCT_FILES_SHIPPED}"
SectionEnd

; The add-ins that the uninstall switched off, the last first, between '|'.
Var UnOff

; Switches one add-in file off. Excel not installed, or not listing the
; file: nothing in Excel points at it, so it may go. Anything else (busy,
; hung, refusing, unreachable) stops the uninstall: $Why says why.
!macro SwitchOffFile name
  ${If} $Why == ""
    Push "${ADDINS_FOLDER}\${name}"
    Push uninstall
    Call un.RunTool
    ${If} $Status == 0
      StrCpy $UnOff "|${name}$UnOff"
    ${Else}
      Call un.NothingPointsAt
      Pop $R0
      ${If} $R0 == 0
        StrCpy $Why "$Printed"
        StrCpy $WhyStatus $Status
        ${If} $Status == "error"
          StrCpy $WhyStatus 3
        ${EndIf}
      ${Else}
        Push "uninstall: nothing in Excel points at ${ADDINS_FOLDER}\${name}, going on"
        Call un.Log
        ; Not registered: no Excel can forget the file, so its record does.
        Call un.ExcelNotRegistered
        Pop $R0
        ${If} $R0 == 1
          Push "${ADDINS_FOLDER}\${name}"
          Call un.ExcelRecordForget
          ${If} $0 == "1"
            Push "uninstall: Excel is not registered: took ${ADDINS_FOLDER}\${name} out of Excel's record"
            Call un.Log
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

!macro SwitchOffSlot slot name
  !if "${slot}" == "P"
    !insertmacro SwitchOffFile "${XLL32_FILE}"
  !endif
  !insertmacro SwitchOffFile "${name}"
!macroend

; Removes a file at uninstall; one that another program holds open goes at
; the user's next logon: Excel lists its add-ins folder by itself, so the
; file must still go, and a per-user uninstall cannot schedule it for the
; restart.
!macro RemoveFile name
  Delete "${ADDINS_FOLDER}\${name}"
  ${If} ${FileExists} "${ADDINS_FOLDER}\${name}"
    WriteRegStr HKCU "${RUN_ONCE}" "${UNINSTALL_KEY} clean-up ${name}" \
      `"$SYSDIR\cmd.exe" /d /c del /f /q "${ADDINS_FOLDER}\${name}"`
    Push "uninstall: ${ADDINS_FOLDER}\${name} is held open by another program: it is deleted at the next logon (RunOnce)"
    Call un.Log
  ${EndIf}
!macroend

Section "Uninstall"
  ; The installed tool, or its second copy; with neither, nothing can switch
  ; the add-ins off, and the log says what puts the tool back.
  StrCpy $Tool "$INSTDIR\addin_load.exe"
  ${IfNot} ${FileExists} "$Tool"
    StrCpy $Tool "${REMOVAL_DIR}\addin_load.exe"
    ${IfNot} ${FileExists} "$Tool"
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
  ; Switched off by path, the last switched on first, while the files are
  ; still there; all or none: where one fails, those switched off already
  ; are switched on again and everything stays, so that the uninstall
  ; reports the failure and can be run again.
  StrCpy $Why ""
  StrCpy $UnOff "|"
  !insertmacro ProductForEachAddinBackwards SwitchOffSlot
  ${If} $Why != ""
    StrCpy $ListRest "$UnOff"
    ${DoWhile} $ListRest != ""
      Call un.FirstName
      ${If} $ListHead != ""
        Push "${ADDINS_FOLDER}\$ListHead"
        Push install
        Call un.RunTool
      ${EndIf}
    ${Loop}
    MessageBox MB_OK|MB_ICONSTOP "Excel did not switch off ${PRODUCT_NAME}:$\r$\n$\r$\n$Why" /SD IDOK
    SetErrorLevel $WhyStatus
    Abort "addin_load: $Why"
  ${EndIf}

  !insertmacro ProductForEachFile RemoveFile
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
