; The NSIS recipes' piece that edits Excel's record, run alone by the
; record's table test: it takes each file that the paths file (the command
; line) names, one a line, out of every Office version's record.
;
;   makensis -DOUT_FILE=... excel-record-forget.nsi

Unicode true
RequestExecutionLevel user
SilentInstall silent
Name "Excel record"
OutFile "${OUT_FILE}"

!include LogicLib.nsh
!include WordFunc.nsh
!include FileFunc.nsh
!include TextFunc.nsh
!include "${__FILEDIR__}\..\examples\common\excel-record.nsh"
!insertmacro EXCEL_RECORD_FUNCTIONS ""

Section
  ${GetParameters} $1
  ClearErrors
  FileOpen $2 "$1" r
  ${If} ${Errors}
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${Do}
    ClearErrors
    FileReadUTF16LE $2 $3
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${TrimNewLines} "$3" $3
    ${If} $3 != ""
      Push $3
      Call ExcelRecordForget
    ${EndIf}
  ${Loop}
  FileClose $2
  SetErrorLevel 0
SectionEnd
