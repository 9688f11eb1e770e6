; The Inno Setup recipe's piece that edits Excel's record, run alone by the
; record's table test: `forget.exe /VERYSILENT /PATHS=<file>` takes each file
; that the paths file names, one a line, out of every Office version's
; record, writes <file>.done, and ends without installing anything.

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

function InitializeSetup(): Boolean;
var
  Lines: TArrayOfString;
  I: Integer;
begin
  Result := False;
  if not LoadStringsFromFile(ExpandConstant('{param:PATHS}'), Lines) then
    Exit;
  for I := 0 to GetArrayLength(Lines) - 1 do
    if Trim(Lines[I]) <> '' then
      ExcelRecordForget(Trim(Lines[I]));
  SaveStringToFile(ExpandConstant('{param:PATHS}') + '.done', 'done', False);
end;
