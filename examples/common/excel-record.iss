// Excel's record of its add-ins, edited where no Excel can be asked: an
// uninstall that finds Excel not registered takes the product's files out of
// it itself, for every Office version in the user's registry, so that an
// Office repaired later does not look for them. The rules are the ones that
// the tool's own reading of the record follows, and this piece is tested
// against the same table:
//
//   Options         OPEN, OPEN1, ... without gaps: the others move up, in
//                   order, once one is taken out; each names a bare file of
//                   the user's add-ins folder, or a path, quoted or bare,
//                   with switches such as /R before it
//   Add-in Manager  one value per listed add-in that is off, named by its path
//
// Included in a [Code] section: #include "..\common\excel-record.iss".
// CompareText ignores letter case, as Windows' file names do.

// The file that the record gives (an OPEN value's data, or an Add-in Manager
// name): its switches, quotes and surrounding blanks gone, written as
// Windows reads it (backslashes, no \\?\ prefix).
function ExcelRecordFile(const Given: String): String;
var
  Blank, Tab: Integer;
begin
  Result := Trim(Given);
  while (Length(Result) > 1) and (Result[1] = '/') do begin
    Blank := Pos(' ', Result);
    Tab := Pos(#9, Result);
    if (Blank = 0) or ((Tab > 0) and (Tab < Blank)) then
      Blank := Tab;
    if Blank = 0 then
      Result := ''
    else
      Result := Trim(Copy(Result, Blank + 1, Length(Result)));
  end;
  if (Length(Result) >= 2) and (Result[1] = '"') and (Result[Length(Result)] = '"') then
    Result := Trim(Copy(Result, 2, Length(Result) - 2));
  StringChangeEx(Result, '/', '\', True);
  if CompareText(Copy(Result, 1, 8), '\\?\UNC\') = 0 then
    Result := '\\' + Copy(Result, 9, Length(Result))
  else if Copy(Result, 1, 4) = '\\?\' then
    Result := Copy(Result, 5, Length(Result));
end;

// Whether the record's file is the add-in file Path: a bare name is the file
// of that name in the user's add-ins folder, which is Excel's own.
function ExcelRecordNames(const Given, Path: String): Boolean;
var
  F, P: String;
begin
  F := ExcelRecordFile(Given);
  P := Path;
  StringChangeEx(P, '/', '\', True);
  if (F = '') or (P = '') then
    Result := False
  else if Pos('\', F) > 0 then
    Result := CompareText(F, P) = 0
  else
    Result := (CompareText(F, ExtractFileName(P)) = 0) and
              (CompareText(ExtractFileDir(P), ExpandConstant('{userappdata}\Microsoft\AddIns')) = 0);
end;

// "OPEN" 0, "OPEN1" 1, ...; -1 for any other name.
function ExcelRecordOpenIndex(const Name: String): Integer;
var
  I: Integer;
  Digits: String;
begin
  Result := -1;
  if (Length(Name) < 4) or (CompareText(Copy(Name, 1, 4), 'OPEN') <> 0) then
    Exit;
  Digits := Copy(Name, 5, Length(Name));
  if Digits = '' then begin
    Result := 0;
    Exit;
  end;
  if (Length(Digits) > 6) or (Digits[1] = '0') then
    Exit;
  for I := 1 to Length(Digits) do
    if (Digits[I] < '0') or (Digits[I] > '9') then
      Exit;
  Result := StrToInt(Digits);
end;

function ExcelRecordOpenName(Index: Integer): String;
begin
  if Index = 0 then
    Result := 'OPEN'
  else
    Result := 'OPEN' + IntToStr(Index);
end;

// Takes the add-in file Path out of every Office version's record; answers
// whether some record named it.
function ExcelRecordForget(const Path: String): Boolean;
var
  Versions, Names: TArrayOfString;
  I, J, Index, Highest, Written: Integer;
  Key, Data: String;
  Named: Boolean;
begin
  Result := False;
  if not RegGetSubkeyNames(HKCU, 'Software\Microsoft\Office', Versions) then
    Exit;
  for I := 0 to GetArrayLength(Versions) - 1 do begin
    Key := 'Software\Microsoft\Office\' + Versions[I] + '\Excel';
    Highest := -1;
    Named := False;
    if RegGetValueNames(HKCU, Key + '\Options', Names) then
      for J := 0 to GetArrayLength(Names) - 1 do begin
        Index := ExcelRecordOpenIndex(Names[J]);
        if Index >= 0 then begin
          if Index > Highest then
            Highest := Index;
          if RegQueryStringValue(HKCU, Key + '\Options', Names[J], Data) and ExcelRecordNames(Data, Path) then
            Named := True;
        end;
      end;
    // Those that name it go; the others move up into the gaps, in order.
    if Named then begin
      Result := True;
      Written := 0;
      for Index := 0 to Highest do
        if RegQueryStringValue(HKCU, Key + '\Options', ExcelRecordOpenName(Index), Data) then begin
          if ExcelRecordNames(Data, Path) then
            RegDeleteValue(HKCU, Key + '\Options', ExcelRecordOpenName(Index))
          else begin
            if Written <> Index then begin
              RegDeleteValue(HKCU, Key + '\Options', ExcelRecordOpenName(Index));
              RegWriteStringValue(HKCU, Key + '\Options', ExcelRecordOpenName(Written), Data);
            end;
            Written := Written + 1;
          end;
        end;
    end;
    if RegGetValueNames(HKCU, Key + '\Add-in Manager', Names) then
      for J := 0 to GetArrayLength(Names) - 1 do
        if ExcelRecordNames(Names[J], Path) then begin
          RegDeleteValue(HKCU, Key + '\Add-in Manager', Names[J]);
          Result := True;
        end;
  end;
end;
