; The Inno Setup recipe's piece that edits Excel's record, run alone by the
; record's table test, every row of the table in one run (a Setup start
; under Wine costs seconds): `forget.exe /VERYSILENT /ROWS=<file>` reads one
; row a line, `<record.reg>|<paths file>|<after.reg>`; for each it puts the
; row's record in place (reg import, every Office version's key emptied
; first), takes each file that the paths file names, one a line, out of
; every Office version's record, and exports what is left; then it writes
; <file>.done and ends without installing anything.

[Setup]
AppName=Excel record
AppVersion=1
DefaultDirName={tmp}\excel-record
Uninstallable=no
PrivilegesRequired=lowest
OutputBaseFilename=forget
DisableDirPage=yes
DisableProgramGroupPage=yes

[Code]
#include SourcePath + "..\examples\common\excel-record.iss"

const
  Office = 'HKCU\Software\Microsoft\Office';

function Reg(const Params: String): Boolean;
var
  ResultCode: Integer;
begin
  Result := Exec(ExpandConstant('{sys}\reg.exe'), Params, '', SW_HIDE, ewWaitUntilTerminated, ResultCode) and
            (ResultCode = 0);
end;

// Field N (from 1) of a row.
function Field(Row: String; N: Integer): String;
var
  Bar: Integer;
begin
  while N > 1 do begin
    Bar := Pos('|', Row);
    Delete(Row, 1, Bar);
    N := N - 1;
  end;
  Bar := Pos('|', Row);
  if Bar = 0 then
    Result := Row
  else
    Result := Copy(Row, 1, Bar - 1);
end;

function InitializeSetup(): Boolean;
var
  Rows, Lines: TArrayOfString;
  R, I: Integer;
begin
  Result := False;
  if not LoadStringsFromFile(ExpandConstant('{param:ROWS}'), Rows) then
    Exit;
  for R := 0 to GetArrayLength(Rows) - 1 do begin
    if Trim(Rows[R]) = '' then
      Continue;
    Reg('delete "' + Office + '" /f');
    if not Reg('import "' + Field(Rows[R], 1) + '"') then
      Exit;
    if not LoadStringsFromFile(Field(Rows[R], 2), Lines) then
      Exit;
    for I := 0 to GetArrayLength(Lines) - 1 do
      if Trim(Lines[I]) <> '' then
        ExcelRecordForget(Trim(Lines[I]));
    if not Reg('export "' + Office + '" "' + Field(Rows[R], 3) + '" /y') then
      Exit;
  end;
  SaveStringToFile(ExpandConstant('{param:ROWS}') + '.done', 'done', False);
end;
