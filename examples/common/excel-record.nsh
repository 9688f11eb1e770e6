; Excel's record of its add-ins, edited where no Excel can be asked: an
; uninstall that finds Excel not registered takes the product's files out of
; it itself, for every Office version in the user's registry, so that an
; Office repaired later does not look for them. The rules are the ones that
; the tool's own reading of the record follows, and this piece is tested
; against the same table:
;
;   Options         OPEN, OPEN1, ... without gaps: the others move up, in
;                   order, once one is taken out; each names a bare file of
;                   the user's add-ins folder, or a path, quoted or bare,
;                   with switches such as /R before it
;   Add-in Manager  one value per listed add-in that is off, named by its path
;
;   !insertmacro EXCEL_RECORD_FUNCTIONS ""     (or "un." for the uninstaller)
;   Push "<full path of an add-in file>"
;   Call un.ExcelRecordForget                  ; $0 "1" where a record named it
;
; Needs LogicLib.nsh and WordFunc.nsh.

!macro EXCEL_RECORD_FUNCTIONS un
  ; $R0 the text without the blanks and tabs around it.
  Function ${un}ExcelRecordTrim
    Exch $R0
    Push $R1
    ${Do}
      StrCpy $R1 "$R0" 1
      ${If} $R1 == " "
      ${OrIf} $R1 == "$\t"
        StrCpy $R0 "$R0" "" 1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    ${Do}
      StrCpy $R1 "$R0" 1 -1
      ${If} $R1 == " "
      ${OrIf} $R1 == "$\t"
        StrCpy $R0 "$R0" -1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    Pop $R1
    Exch $R0
  FunctionEnd

  ; The file that the record gives (an OPEN value's data, or an Add-in
  ; Manager name): its switches, quotes and surrounding blanks gone, and
  ; written as Windows reads it (backslashes, no \\?\ prefix).
  Function ${un}ExcelRecordFile
    Exch $R0
    Push $R1
    Push $R2
    Push $R3
    Push $R0
    Call ${un}ExcelRecordTrim
    Pop $R0
    ; Switches: a slash and letters up to a blank.
    ${Do}
      StrCpy $R1 "$R0" 1
      StrLen $R2 "$R0"
      ${If} $R1 != "/"
      ${OrIf} $R2 <= 1
        ${Break}
      ${EndIf}
      StrCpy $R3 0
      ${Do}
        IntOp $R3 $R3 + 1
        StrCpy $R1 "$R0" 1 $R3
        ${If} $R1 == ""
        ${OrIf} $R1 == " "
        ${OrIf} $R1 == "$\t"
          ${Break}
        ${EndIf}
      ${Loop}
      StrCpy $R0 "$R0" "" $R3
      Push $R0
      Call ${un}ExcelRecordTrim
      Pop $R0
    ${Loop}
    StrCpy $R1 "$R0" 1
    StrCpy $R2 "$R0" 1 -1
    StrLen $R3 "$R0"
    ${If} $R1 == '"'
    ${AndIf} $R2 == '"'
    ${AndIf} $R3 >= 2
      StrCpy $R0 "$R0" -1 1
      Push $R0
      Call ${un}ExcelRecordTrim
      Pop $R0
    ${EndIf}
    ${WordReplace} "$R0" "/" "\" "+" $R0
    StrCpy $R1 "$R0" 8
    StrCpy $R2 "$R0" 4
    ${If} $R1 == "\\?\UNC\"
      StrCpy $R0 "$R0" "" 8
      StrCpy $R0 "\\$R0"
    ${ElseIf} $R2 == "\\?\"
      StrCpy $R0 "$R0" "" 4
    ${EndIf}
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd

  ; Whether the record's file (below the top) is the add-in file (the top):
  ; "1" or "0". A bare name is the file of that name in the user's add-ins
  ; folder, which is Excel's own. StrCmp ignores letter case, as Windows'
  ; file names do.
  Function ${un}ExcelRecordNames
    Exch $R0 ; the add-in file
    Exch
    Exch $R1 ; the record's file
    Push $R2
    Push $R3
    Push $R1
    Call ${un}ExcelRecordFile
    Pop $R1
    ${WordReplace} "$R0" "/" "\" "+" $R0
    StrCpy $R2 "0"
    ${If} $R1 != ""
      ${WordFind} "$R1" "\" "E*" $R3
      ${If} ${Errors}
        ; No folder in it: the add-ins folder's file of that name.
        ${If} "$APPDATA\Microsoft\AddIns\$R1" == "$R0"
          StrCpy $R2 "1"
        ${EndIf}
      ${ElseIf} $R1 == $R0
        StrCpy $R2 "1"
      ${EndIf}
    ${EndIf}
    ClearErrors
    StrCpy $R0 $R2
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd

  ; The index of an OPEN value's name ("OPEN" 0, "OPEN1" 1, ...), -1 for
  ; any other name.
  Function ${un}ExcelRecordOpenIndex
    Exch $R0
    Push $R1
    Push $R2
    Push $R3
    StrCpy $R1 "$R0" 4
    StrCpy $R2 "$R0" "" 4
    StrLen $R3 "$R2"
    ${If} $R1 != "OPEN"
      StrCpy $R0 -1
    ${ElseIf} $R2 == ""
      StrCpy $R0 0
    ${ElseIf} $R3 > 6
      StrCpy $R0 -1
    ${Else}
      StrCpy $R0 "$R2"
      ${Do}
        StrCpy $R1 "$R2" 1
        ${If} $R1 == ""
          ${Break}
        ${EndIf}
        StrCpy $R2 "$R2" "" 1
        ${WordFind} "0123456789" "$R1" "E*" $R3
        ${If} ${Errors}
          StrCpy $R0 -1
          ${Break}
        ${EndIf}
      ${Loop}
      ClearErrors
      StrCpy $R1 "$R0" 1
      ${If} $R1 == "0"
        StrCpy $R0 -1
      ${EndIf}
    ${EndIf}
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd

  ; Takes the add-in file on the stack out of every Office version's record;
  ; $0 is "1" where some record named it.
  Function ${un}ExcelRecordForget
    Exch $R0 ; the add-in file
    Push $R1 ; the Office version's index, then its name
    Push $R2 ; the key
    Push $R3
    Push $R4
    Push $R5
    Push $R6
    Push $R7
    Push $R8
    Push $R9
    StrCpy $0 "0"
    StrCpy $R1 0
    ${Do}
      EnumRegKey $R2 HKCU "Software\Microsoft\Office" $R1
      ${If} $R2 == ""
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
      StrCpy $R2 "Software\Microsoft\Office\$R2\Excel"

      ; The highest OPEN index, and whether any OPEN value names the file.
      StrCpy $R3 -1 ; highest index
      StrCpy $R4 0  ; named
      StrCpy $R5 0
      ${Do}
        ClearErrors
        EnumRegValue $R6 HKCU "$R2\Options" $R5
        ${If} ${Errors}
        ${OrIf} $R6 == ""
          ${Break}
        ${EndIf}
        IntOp $R5 $R5 + 1
        Push $R6
        Call ${un}ExcelRecordOpenIndex
        Pop $R7
        ${If} $R7 >= 0
          ${If} $R7 > $R3
            StrCpy $R3 $R7
          ${EndIf}
          ReadRegStr $R8 HKCU "$R2\Options" $R6
          Push $R8
          Push $R0
          Call ${un}ExcelRecordNames
          Pop $R8
          ${If} $R8 == "1"
            StrCpy $R4 1
          ${EndIf}
        ${EndIf}
      ${Loop}
      ClearErrors

      ; Those that name it go; the others move up into the gaps, in order.
      ${If} $R4 == 1
        StrCpy $0 "1"
        StrCpy $R5 0 ; the index read
        StrCpy $R6 0 ; the index written next
        ${DoWhile} $R5 <= $R3
          ${If} $R5 == 0
            StrCpy $R7 "OPEN"
          ${Else}
            StrCpy $R7 "OPEN$R5"
          ${EndIf}
          ClearErrors
          ReadRegStr $R8 HKCU "$R2\Options" $R7
          ${IfNot} ${Errors}
            Push $R8
            Push $R0
            Call ${un}ExcelRecordNames
            Pop $R9
            ${If} $R9 == "1"
              DeleteRegValue HKCU "$R2\Options" $R7
            ${Else}
              ${If} $R6 != $R5
                DeleteRegValue HKCU "$R2\Options" $R7
                ${If} $R6 == 0
                  WriteRegStr HKCU "$R2\Options" "OPEN" $R8
                ${Else}
                  WriteRegStr HKCU "$R2\Options" "OPEN$R6" $R8
                ${EndIf}
              ${EndIf}
              IntOp $R6 $R6 + 1
            ${EndIf}
          ${EndIf}
          IntOp $R5 $R5 + 1
        ${Loop}
        ClearErrors
      ${EndIf}

      ; Add-in Manager: each value that names it.
      StrCpy $R5 0
      ${Do}
        ClearErrors
        EnumRegValue $R6 HKCU "$R2\Add-in Manager" $R5
        ${If} ${Errors}
        ${OrIf} $R6 == ""
          ${Break}
        ${EndIf}
        Push $R6
        Push $R0
        Call ${un}ExcelRecordNames
        Pop $R7
        ${If} $R7 == "1"
          DeleteRegValue HKCU "$R2\Add-in Manager" $R6
          StrCpy $0 "1"
        ${Else}
          IntOp $R5 $R5 + 1
        ${EndIf}
      ${Loop}
      ClearErrors
    ${Loop}
    Pop $R9
    Pop $R8
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Pop $R0
  FunctionEnd
!macroend
