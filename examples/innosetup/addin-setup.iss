; A per-user installer for an Excel add-in, built with Inno Setup 6 (ISCC):
; before Setup installs anything it puts the add-in file into the user's
; add-ins folder and has addin_load switch it on by its full path in the
; user's Excel; only then are the tool and the uninstaller installed. The
; uninstaller switches the add-in off again before it removes anything.
;
;   ISCC.exe "/DToolDir=%CD%\bin" /O. examples\innosetup\addin-setup.iss
;
; (from the root of the unzipped release; in a source tree, %CD%\dist\bin)
;
; ISCC reads relative paths in /D values from this script's folder, and /O
; from the current one: %CD% makes the tool's folder absolute. /F<name> names
; the setup program (default "<ProductName> setup", demo-addin-innosetup for
; the demo).
;
; Build-time parameters (/D):
;   ToolDir        folder with addin_load.exe, lua51.dll and luacom.dll
;                  (the release zip's bin folder, or `cmake --install`'s)
;   AddinDir       folder holding the add-in file (default ..\demo-addin)
;   AddinFile      the add-in file's name (default "Demo Add-in.xlam")
;   AddinTitle     the add-in's title (default "Demo Add-in"), the default
;                  of ProductName
;   ProductName    what the user sees in Apps (default AddinTitle)
;   Publisher      the Uninstall entry's Publisher (default "Example")
;   Version        the product's version, as DisplayVersion (default 1.0.0)
;   InstallFolder  the folder under %LOCALAPPDATA%\Programs (default
;                  ProductName)
;   UninstallKey   Inno Setup's AppId: the Uninstall entry is
;                  <UninstallKey>_is1 (default ProductName); keep it across
;                  versions, an upgrade replaces the entry
;
; A product of several files (all in AddinDir, all installed, upgraded and
; uninstalled as one, all or nothing):
;   AddinFile2, AddinFile3  further add-in files (.xlam or .xla), switched
;                  on after AddinFile
;   DataFile, DataFile2, DataFile3  files that the add-ins read, put beside
;                  them in the add-ins folder before any is switched on
;   Xll32File, Xll64File    a 32-bit and a 64-bit .xll of which the one that
;                  the user's Excel can load is installed and switched on,
;                  first of all: the tool refuses the other before Excel
;                  changes, from the bitness of the registered server's image
;                  (or the running Excel's); the other one, where an
;                  earlier install or another Office left it, is switched off
;                  and removed
;   A product of only an .xll pair gives Xll32File and Xll64File and no
;   AddinFile. The setup records the files it installed, so that the next
;   version switches off and removes those that it no longer ships (a
;   renamed add-in file, a data file dropped).
;
; A build of any add-in but the demo stops unless it gives AddinTitle (or
; ProductName) and UninstallKey of its own.
;
; Silent runs: `demo-addin-innosetup.exe /VERYSILENT /SUPPRESSMSGBOXES /LOG=<file>`,
; `unins000.exe /VERYSILENT /SUPPRESSMSGBOXES`, which is the entry's
; QuietUninstallString. The uninstaller shows no message box in a silent run,
; /SILENT included.
;
; Install, upgrade and repair are one path: the add-in file that this run
; replaces is kept aside until addin_load has succeeded and put back when it
; fails, and Setup then stops before it installs anything, with Inno Setup's
; status 7 (the Preparing to Install stage determined that Setup cannot
; proceed). Where the user's Excel holds the earlier file open, the tool
; switches it off by its full path first, so that Excel lets go of it, and a
; failure switches it on again; should Setup fail after the switch-on
; (status 5), DeinitializeSetup takes it back with the rest. Uninstall: the uninstaller goes on when the add-in was switched
; off, or Excel is not installed or does not list the file; otherwise it
; stops before removing anything, with a non-zero status. Every run appends
; one line per event to %TEMP%\<ProductName> setup.log; Setup's own /LOG
; has them too.

#ifndef ToolDir
  #error Give the folder with addin_load.exe: /DToolDir=...
#endif
#if !FileExists(AddBackslash(ToolDir) + "addin_load.exe")
  #error No addin_load.exe in ToolDir: ISCC reads a relative path there from the script's folder; give "%CD%\..."
#endif
#ifndef AddinDir
  #define AddinDir SourcePath + "..\demo-addin"
#endif
#ifndef AddinFile
  #ifdef Xll32File
    ; A product of only an .xll pair.
    #define AddinFile ""
  #else
    #define AddinFile "Demo Add-in.xlam"
  #endif
#endif
; Excel switches on workbook add-ins and .xll's alone: a data file given as an
; add-in would fail every install at the switch-on.
#define AddinKind(str Name) LowerCase(ExtractFileExt(Name))
#if AddinFile != "" && AddinKind(AddinFile) != "xlam" && AddinKind(AddinFile) != "xla" && AddinKind(AddinFile) != "xll"
  #error AddinFile is no add-in (.xlam, .xla or .xll): give a data file as DataFile=...
#endif
#ifdef AddinFile2
  #if AddinKind(AddinFile2) != "xlam" && AddinKind(AddinFile2) != "xla"
    #error AddinFile2 is no workbook add-in (.xlam or .xla): give a data file as DataFile=..., an .xll pair as Xll32File and Xll64File
  #endif
#endif
#ifdef AddinFile3
  #if AddinKind(AddinFile3) != "xlam" && AddinKind(AddinFile3) != "xla"
    #error AddinFile3 is no workbook add-in (.xlam or .xla): give a data file as DataFile=..., an .xll pair as Xll32File and Xll64File
  #endif
#endif
#ifndef AddinTitle
  #define AddinTitle "Demo Add-in"
#endif
#ifndef ProductName
  #define ProductName AddinTitle
#endif
#ifndef Publisher
  #define Publisher "Example"
#endif
#ifndef Version
  #define Version "1.0.0"
#endif
; The demo's identity is the demo's alone: an add-in built under it would
; show up in Apps as "Demo Add-in" and take the demo's Uninstall entry and
; folder (and another vendor's who did the same). A build whose add-in file,
; title or product name is not the demo's stops unless it names itself.
#define IdentityMissing ""
#if AddinFile + "|" + AddinTitle + "|" + ProductName != "Demo Add-in.xlam|Demo Add-in|Demo Add-in"
  #define IdentityName ProductName
  ; The title is ProductName's default, and the product name is what Apps shows.
  #if ProductName == "Demo Add-in"
    #if AddinFile != ""
      #define IdentityName AddinFile
    #else
      #define IdentityName Xll32File
    #endif
    #if AddinTitle == "Demo Add-in"
      #define IdentityMissing IdentityMissing + "missing AddinTitle: give " + IdentityName + \
        " a title of its own, /DAddinTitle=..., which ProductName (what Apps shows) takes by default; "
    #else
      #define IdentityMissing IdentityMissing + "missing ProductName: give " + IdentityName + \
        " a product name of its own, /DProductName=..., what Apps shows; "
    #endif
  #endif
  #ifndef UninstallKey
    #define IdentityMissing IdentityMissing + "missing UninstallKey: give " + IdentityName + \
      " an AppId of its own, /DUninstallKey={GUID}, and keep it for every version" + \
      " (make one with uuidgen, or [guid]::NewGuid() in PowerShell); "
  #endif
  #if IdentityMissing != ""
    #pragma error "not the demo add-in, so it needs its own identity: " + Copy(IdentityMissing, 1, Len(IdentityMissing) - 2)
  #endif
  ; The add-in's content, not only its names: a vendor's build that forgot
  ; AddinDir or AddinFile would ship the demo's add-in under the vendor's name.
  #if AddinFile == ""
  #elif GetSHA1OfFile(AddBackslash(AddinDir) + AddinFile) == GetSHA1OfFile(SourcePath + "..\demo-addin\Demo Add-in.xlam")
    #pragma error AddBackslash(AddinDir) + AddinFile + " is the demo's add-in (Demo Add-in.xlam) by its content: give the folder and file of yours, /DAddinDir=... /DAddinFile=..."
  #endif
#endif
#ifdef Xll32File
  #ifndef Xll64File
    #error Xll32File needs its 64-bit pair: /DXll64File=...
  #endif
#endif
#ifdef Xll64File
  #ifndef Xll32File
    #error Xll64File needs its 32-bit pair: /DXll32File=...
  #endif
#endif
#ifndef InstallFolder
  #define InstallFolder ProductName
#endif
#ifndef UninstallKey
  #define UninstallKey ProductName
#endif
#define RemovalDir "{localappdata}\Programs\" + InstallFolder + " removal"
; A text as a Pascal string's content, for [Code]: an apostrophe doubled (a
; product named "O'Neill Tools" would end the string).
#define Pascal(str S) StringChange(S, "'", "''")

[Setup]
; Braces in AppId would start a constant: doubled, they are literal.
AppId={#StringChange(UninstallKey, "{", "{{")}
AppName={#ProductName}
AppVersion={#Version}
AppPublisher={#Publisher}
UninstallDisplayName={#ProductName}
; Per user, no elevation: Excel's add-in state belongs to the user who runs it.
PrivilegesRequired=lowest
; {localappdata}\Programs is the folder {userpf} names on Windows; Wine has no
; such known folder.
DefaultDirName={localappdata}\Programs\{#InstallFolder}
DisableProgramGroupPage=yes
DisableDirPage=yes
; A vendor's setup program is named after its product, not the demo (/F
; names it otherwise).
#if AddinFile + "|" + AddinTitle + "|" + ProductName == "Demo Add-in.xlam|Demo Add-in|Demo Add-in"
OutputBaseFilename=demo-addin-innosetup
#else
OutputBaseFilename={#ProductName} setup
#endif
Uninstallable=yes
WizardStyle=modern

[Files]
Source: "{#ToolDir}\addin_load.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#ToolDir}\lua51.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#ToolDir}\luacom.dll"; DestDir: "{app}"; Flags: ignoreversion
; A second copy of the tool, in a folder of its own: the uninstall goes on
; with it where the installed one is gone (quarantined by antivirus, or
; removed by another product's uninstaller that shared the folder).
Source: "{#ToolDir}\addin_load.exe"; DestDir: "{#RemovalDir}"; Flags: ignoreversion
Source: "{#ToolDir}\lua51.dll"; DestDir: "{#RemovalDir}"; Flags: ignoreversion
Source: "{#ToolDir}\luacom.dll"; DestDir: "{#RemovalDir}"; Flags: ignoreversion
; The add-in files are no [Files] entries: PrepareToInstall puts them in
; place and switches them on, and from then on Excel holds them open, so
; that Setup could not copy them again.
#ifdef Xll32File
Source: "{#AddinDir}\{#Xll32File}"; Flags: dontcopy
Source: "{#AddinDir}\{#Xll64File}"; Flags: dontcopy
#endif
#if AddinFile != ""
Source: "{#AddinDir}\{#AddinFile}"; Flags: dontcopy
#endif
#ifdef DataFile
Source: "{#AddinDir}\{#DataFile}"; Flags: dontcopy
#endif
#ifdef DataFile2
Source: "{#AddinDir}\{#DataFile2}"; Flags: dontcopy
#endif
#ifdef DataFile3
Source: "{#AddinDir}\{#DataFile3}"; Flags: dontcopy
#endif
#ifdef AddinFile2
Source: "{#AddinDir}\{#AddinFile2}"; Flags: dontcopy
#endif
#ifdef AddinFile3
Source: "{#AddinDir}\{#AddinFile3}"; Flags: dontcopy
#endif

[UninstallDelete]
; Excel looks for add-ins of its user in %APPDATA%\Microsoft\AddIns; switched
; off by InitializeUninstall first, so that Excel has let go of them.
#ifdef Xll32File
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#Xll32File}"
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#Xll64File}"
#endif
#if AddinFile != ""
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#AddinFile}"
#endif
#ifdef DataFile
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#DataFile}"
#endif
#ifdef DataFile2
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#DataFile2}"
#endif
#ifdef DataFile3
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#DataFile3}"
#endif
#ifdef AddinFile2
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#AddinFile2}"
#endif
#ifdef AddinFile3
Type: files; Name: "{userappdata}\Microsoft\AddIns\{#AddinFile3}"
#endif

[Code]
#include SourcePath + "..\common\excel-record.iss"

type
  TSystemTime = record
    Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds: Word;
  end;

procedure GetSystemTime(var Time: TSystemTime);
  external 'GetSystemTime@kernel32.dll stdcall';

var
  Printed: String;

function Two(N: Word): String;
begin
  Result := IntToStr(N);
  if Length(Result) < 2 then
    Result := '0' + Result;
end;

// Appends one line to the log, time-stamped in UTC (ISO 8601), and to
// Setup's own log.
procedure LogEvent(const Line: String);
var
  Now: TSystemTime;
begin
  GetSystemTime(Now);
  SaveStringToFile(AddBackslash(GetEnv('TEMP')) + '{#Pascal(ProductName)} setup.log',
    IntToStr(Now.Year) + '-' + Two(Now.Month) + '-' + Two(Now.Day) + 'T' + Two(Now.Hour) + ':' +
    Two(Now.Minute) + ':' + Two(Now.Second) + 'Z ' + Line + #13#10, True);
  Log(Line);
end;

// Collects what addin_load prints (one line on success, the reason
// otherwise), as one line.
procedure Collect(const S: String; const Error, FirstLine: Boolean);
begin
  if Trim(S) = '' then
    Exit;
  if Printed <> '' then
    Printed := Printed + ' ';
  Printed := Printed + Trim(S);
end;

// The product's add-in files, in the order they are switched on: the .xll
// of a bitness pair first (an .xlam that calls its functions expects them
// loaded), then the others. A pair's entry names its 64-bit file until
// PrepareToInstall finds Excel 32-bit.
var
  Files: array of String;
  Pair: Integer; // the pair's entry in Files, -1 for none

procedure AddFile(const Name: String);
begin
  SetArrayLength(Files, GetArrayLength(Files) + 1);
  Files[GetArrayLength(Files) - 1] := Name;
end;

// Every file of the product; for the pair, both of its files (an uninstall
// switches off whichever this Excel has).
procedure ListFiles(BothOfPair: Boolean);
begin
  SetArrayLength(Files, 0);
  Pair := -1;
#ifdef Xll32File
  Pair := 0;
  AddFile('{#Pascal(Xll64File)}');
  if BothOfPair then
    AddFile('{#Pascal(Xll32File)}');
#endif
#if AddinFile != ""
  AddFile('{#Pascal(AddinFile)}');
#endif
#ifdef AddinFile2
  AddFile('{#Pascal(AddinFile2)}');
#endif
#ifdef AddinFile3
  AddFile('{#Pascal(AddinFile3)}');
#endif
end;

function PathOf(const Name: String): String;
begin
  Result := ExpandConstant('{userappdata}\Microsoft\AddIns\') + Name;
end;

// The product's data files, which its add-ins read from beside them.
var
  DataFiles: array of String;

procedure AddDataFile(const Name: String);
begin
  SetArrayLength(DataFiles, GetArrayLength(DataFiles) + 1);
  DataFiles[GetArrayLength(DataFiles) - 1] := Name;
end;

procedure ListDataFiles;
begin
  SetArrayLength(DataFiles, 0);
#ifdef DataFile
  AddDataFile('{#Pascal(DataFile)}');
#endif
#ifdef DataFile2
  AddDataFile('{#Pascal(DataFile2)}');
#endif
#ifdef DataFile3
  AddDataFile('{#Pascal(DataFile3)}');
#endif
end;

// Every file that this build puts into the add-ins folder, as the Uninstall
// entry records them for the next version: '|' between names, which Windows
// file names cannot hold.
function ShippedNames: String;
var
  I: Integer;
begin
  Result := '|';
#ifdef Xll32File
  Result := Result + '{#Pascal(Xll32File)}|{#Pascal(Xll64File)}|';
#endif
#if AddinFile != ""
  Result := Result + '{#Pascal(AddinFile)}|';
#endif
#ifdef AddinFile2
  Result := Result + '{#Pascal(AddinFile2)}|';
#endif
#ifdef AddinFile3
  Result := Result + '{#Pascal(AddinFile3)}|';
#endif
  for I := 0 to GetArrayLength(DataFiles) - 1 do
    Result := Result + DataFiles[I] + '|';
end;

function ShipsName(const Name: String): Boolean;
begin
  Result := Pos('|' + Lowercase(Name) + '|', Lowercase(ShippedNames)) > 0;
end;

function IsAddinName(const Name: String): Boolean;
var
  Ext: String;
begin
  Ext := Lowercase(ExtractFileExt(Name));
  Result := (Ext = '.xlam') or (Ext = '.xla') or (Ext = '.xll');
end;

const
  UninstallReg = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\{#Pascal(UninstallKey)}_is1';
  RecordValue = 'Add-in files';

// Runs addin_load with `"<add-in file>" <word>`; its exit status lands in
// ResultCode and what it printed in Printed, and both in the log.
function RunTool(const Tool, Path, Word: String; var ResultCode: Integer): Boolean;
begin
  Printed := '';
  Result := ExecAndLogOutput(Tool, '"' + Path + '" ' + Word, '', SW_HIDE, ewWaitUntilTerminated,
                             ResultCode, @Collect);
  // The tool's status, or Windows' error where it did not start: the two
  // never read as one another.
  if not Result then begin
    Printed := 'addin_load could not be started: ' + SysErrorMessage(ResultCode);
    LogEvent(Word + ' ' + Path + ': Windows error ' + IntToStr(ResultCode) + ': ' + Printed);
  end else
    LogEvent(Word + ' ' + Path + ': tool status ' + IntToStr(ResultCode) + ': ' + Printed);
end;

// Set by PrepareToInstall, for each file: whether an earlier one was there,
// is set aside, is switched off by this run, and whether the new one is
// switched on; Installed once Setup has installed everything.
var
  Existed, Kept, SwitchedOff, SwitchedOn: array of Boolean;
  Installed, Prepared: Boolean;

function KeptPath(const Path: String): String;
begin
  Result := Path + '.previous';
end;

function TemporaryTool: String;
begin
  Result := ExpandConstant('{tmp}\addin_load.exe');
end;

// Excel not registered (CO_E_CLASSSTRING, REGDB_E_CLASSNOTREG), told by the
// HRESULT in the tool's message: Windows words its own text for it in the
// user's language.
function ExcelNotRegistered(const Message: String): Boolean;
begin
  Result := (Pos('(0x800401F3)', Message) > 0) or (Pos('(0x80040154)', Message) > 0);
end;

// Excel not installed, or not listing the file (the tool's own text): nothing
// in Excel points at it.
function NothingPointsAt(const Message: String): Boolean;
begin
  Result := (Pos('Could not find Add-In', Message) > 0) or ExcelNotRegistered(Message);
end;

function SetAside(const Path: String): Boolean;
begin
  DeleteFile(KeptPath(Path));
  Result := RenameFile(Path, KeptPath(Path));
end;

// Sets the earlier file I aside, or answers why it cannot. Excel holds a
// switched-on add-in's file open, so that it can be neither renamed nor
// replaced: switched off by its full path, Excel lets go of it, and the
// user's Excel is never left pointing at a missing file.
function SetEarlierAside(I: Integer): String;
var
  ResultCode, Tries: Integer;
  Path: String;
begin
  Result := '';
  Path := PathOf(Files[I]);
  if SetAside(Path) then begin
    Kept[I] := True;
    Exit;
  end;
  RunTool(TemporaryTool, Path, 'uninstall', ResultCode);
  SwitchedOff[I] := ResultCode = 0;
  if not SwitchedOff[I] and not NothingPointsAt(Printed) then begin
    Result := 'Excel did not switch it off: ' + Printed;
    Exit;
  end;
  // Excel closes the file as it switches the add-in off; a moment for it.
  for Tries := 1 to 5 do begin
    if SetAside(Path) then begin
      Kept[I] := True;
      Exit;
    end;
    Sleep(200);
  end;
  if SwitchedOff[I] and (CompareText(ExtractFileExt(Path), '.xll') = 0) then
    Result := 'Excel keeps an .xll loaded after switching it off: close Excel and run the setup again'
  else
    Result := 'a program other than Excel holds it open';
end;

// Back to what this run found for file I: the earlier file in place, and
// switched on again where this run switched it off, or switched the new one
// on over it.
procedure TakeBackFile(I: Integer);
var
  ResultCode: Integer;
  SwitchBackOn: Boolean;
  Path: String;
begin
  Path := PathOf(Files[I]);
  SwitchBackOn := SwitchedOff[I] or (SwitchedOn[I] and Existed[I]);
  if SwitchedOn[I] then
    RunTool(TemporaryTool, Path, 'uninstall', ResultCode);
  SwitchedOn[I] := False;
  if Kept[I] or not Existed[I] then
    DeleteFile(Path);
  if Kept[I] then
    Kept[I] := not RenameFile(KeptPath(Path), Path);
  if SwitchBackOn then
    RunTool(TemporaryTool, Path, 'install', ResultCode);
  SwitchedOff[I] := False;
end;

// Every file back as this run found it, the last one first.
procedure TakeBack;
var
  I: Integer;
begin
  for I := GetArrayLength(Files) - 1 downto 0 do
    TakeBackFile(I);
end;

// Puts file I in place and switches it on; answers why it could not.
function InstallFile(I: Integer): String;
var
  ResultCode: Integer;
  Path: String;
begin
  Result := '';
  Path := PathOf(Files[I]);
  Existed[I] := FileExists(Path);
  Kept[I] := False;
  SwitchedOff[I] := False;
  SwitchedOn[I] := False;
  if Existed[I] then begin
    Result := SetEarlierAside(I);
    if Result <> '' then begin
      Result := 'cannot set the earlier ' + Path + ' aside: ' + Result;
      LogEvent(Result);
      Exit;
    end;
  end;
  if not ForceDirectories(ExtractFileDir(Path)) or
     not FileCopy(ExpandConstant('{tmp}\') + Files[I], Path, False) then begin
    Result := 'cannot write ' + Path;
    LogEvent(Result);
  end else if not RunTool(TemporaryTool, Path, 'install', ResultCode) then
    Result := Printed
  else if ResultCode <> 0 then
    Result := 'addin_load ended with tool status ' + IntToStr(ResultCode) + ': ' + Printed
  else
    SwitchedOn[I] := True;
end;

// Data files: set in place before the switch-on, the earlier ones set aside
// until Setup has installed everything.
var
  DataExisted, DataKept, DataPlaced: array of Boolean;

function PlaceDataFiles: String;
var
  I: Integer;
  Path: String;
begin
  Result := '';
  SetArrayLength(DataExisted, GetArrayLength(DataFiles));
  SetArrayLength(DataKept, GetArrayLength(DataFiles));
  SetArrayLength(DataPlaced, GetArrayLength(DataFiles));
  for I := 0 to GetArrayLength(DataFiles) - 1 do begin
    Path := PathOf(DataFiles[I]);
    DataExisted[I] := FileExists(Path);
    if DataExisted[I] then begin
      DataKept[I] := SetAside(Path);
      if not DataKept[I] then begin
        Result := 'cannot set the earlier ' + Path + ' aside: a program holds it open';
        LogEvent(Result);
        Exit;
      end;
    end;
    ExtractTemporaryFile(DataFiles[I]);
    DataPlaced[I] := ForceDirectories(ExtractFileDir(Path)) and
                     FileCopy(ExpandConstant('{tmp}\') + DataFiles[I], Path, False);
    if not DataPlaced[I] then begin
      Result := 'cannot write ' + Path;
      LogEvent(Result);
      Exit;
    end;
  end;
end;

procedure TakeBackDataFiles;
var
  I: Integer;
  Path: String;
begin
  for I := GetArrayLength(DataPlaced) - 1 downto 0 do begin
    Path := PathOf(DataFiles[I]);
    if DataPlaced[I] or DataKept[I] then
      DeleteFile(Path);
    if DataKept[I] then
      DataKept[I] := not RenameFile(KeptPath(Path), Path);
    DataPlaced[I] := False;
  end;
end;

// Files that must not stay: those that the earlier version installed and
// this one no longer ships (a renamed add-in file, a dropped data file), and
// the .xll of the pair that this Excel cannot load, which an install for
// another Office left. Each is switched off and set aside, and comes back on
// failure.
var
  Retired: array of String;
  RetiredKept, RetiredOff: array of Boolean;

function Retire(const Name: String): String;
var
  I, ResultCode, Tries: Integer;
  Path: String;
begin
  Result := '';
  Path := PathOf(Name);
  if not FileExists(Path) then
    Exit;
  I := GetArrayLength(Retired);
  SetArrayLength(Retired, I + 1);
  SetArrayLength(RetiredKept, I + 1);
  SetArrayLength(RetiredOff, I + 1);
  Retired[I] := Name;
  RetiredKept[I] := False;
  RetiredOff[I] := False;
  if IsAddinName(Name) then begin
    RunTool(TemporaryTool, Path, 'uninstall', ResultCode);
    RetiredOff[I] := ResultCode = 0;
    if not RetiredOff[I] and not NothingPointsAt(Printed) then begin
      Result := 'Excel did not switch off ' + Path + ': ' + Printed;
      LogEvent(Result);
      Exit;
    end;
  end;
  // Excel closes the file as it switches the add-in off; a moment for it.
  for Tries := 1 to 5 do begin
    RetiredKept[I] := SetAside(Path);
    if RetiredKept[I] then begin
      LogEvent('no longer shipped or not for this Excel: ' + Path + ' switched off and removed');
      Exit;
    end;
    Sleep(200);
  end;
  Result := 'cannot remove ' + Path + ': a program holds it open';
  LogEvent(Result);
end;

// The earlier version's files that this one no longer ships, by the
// Uninstall entry's record.
function RetireEarlier: String;
var
  Earlier, Name: String;
  Bar: Integer;
begin
  Result := '';
  SetArrayLength(Retired, 0);
  SetArrayLength(RetiredKept, 0);
  SetArrayLength(RetiredOff, 0);
  if not RegQueryStringValue(HKA, UninstallReg, RecordValue, Earlier) then
    Exit;
  while Earlier <> '' do begin
    Bar := Pos('|', Earlier);
    if Bar = 0 then
      Bar := Length(Earlier) + 1;
    Name := Copy(Earlier, 1, Bar - 1);
    Delete(Earlier, 1, Bar);
    if (Name <> '') and (Pos('\', Name) = 0) and (Pos('/', Name) = 0) and not ShipsName(Name) then begin
      Result := Retire(Name);
      if Result <> '' then
        Exit;
    end;
  end;
end;

procedure TakeBackRetired;
var
  I, ResultCode: Integer;
  Path: String;
begin
  for I := GetArrayLength(Retired) - 1 downto 0 do begin
    Path := PathOf(Retired[I]);
    if RetiredKept[I] then
      RetiredKept[I] := not RenameFile(KeptPath(Path), Path);
    if RetiredOff[I] then
      RunTool(TemporaryTool, Path, 'install', ResultCode);
    RetiredOff[I] := False;
  end;
end;

// Everything that this run changed, back as it found it.
procedure TakeBackAll;
begin
  TakeBack;
  TakeBackDataFiles;
  TakeBackRetired;
end;

// Switches the product's add-in files on before anything is installed, all
// or none: a message from here stops Setup with the earlier install as it
// was (status 7, "cannot proceed"). The files that this run replaces wait
// beside them until Setup has installed everything (DeinitializeSetup). Of a
// bitness pair, the .xll that the user's Excel can load: the tool refuses the
// other before Excel changes (it reads the registered server's image, or the
// running Excel's), and the 32-bit one is tried then.
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  I: Integer;
begin
  Result := '';
  ExtractTemporaryFile('addin_load.exe');
  ExtractTemporaryFile('lua51.dll');
  ExtractTemporaryFile('luacom.dll');
  ListFiles(False);
  ListDataFiles;
  SetArrayLength(Existed, GetArrayLength(Files));
  SetArrayLength(Kept, GetArrayLength(Files));
  SetArrayLength(SwitchedOff, GetArrayLength(Files));
  SetArrayLength(SwitchedOn, GetArrayLength(Files));
#ifdef Xll32File
  ExtractTemporaryFile('{#Pascal(Xll32File)}');
#endif
  // The earlier version's files that this one drops go first, so that a
  // renamed add-in is never on twice; the data files are in place before
  // the add-ins that read them are switched on.
  Result := RetireEarlier;
  if Result = '' then
    Result := PlaceDataFiles;
  if Result <> '' then
    SetArrayLength(Files, 0);
  for I := 0 to GetArrayLength(Files) - 1 do begin
    ExtractTemporaryFile(Files[I]);
    Result := InstallFile(I);
#ifdef Xll32File
    if (Result <> '') and (I = Pair) and (Pos('this Excel is 32-bit', Result) > 0) then begin
      TakeBackFile(I);
      Files[I] := '{#Pascal(Xll32File)}';
      Result := InstallFile(I);
    end;
#endif
    if Result <> '' then begin
      // The files after this one are untouched: none to take back.
      SetArrayLength(Files, I + 1);
      Break;
    end;
  end;
#ifdef Xll32File
  // The pair's other file, which this Excel cannot load.
  if Result = '' then begin
    if Files[Pair] = '{#Pascal(Xll32File)}' then
      Result := Retire('{#Pascal(Xll64File)}')
    else
      Result := Retire('{#Pascal(Xll32File)}');
  end;
#endif
  if Result <> '' then begin
    TakeBackAll;
    Result := 'Excel did not switch on {#Pascal(ProductName)}. ' + Result;
  end else
    Prepared := True;
end;

// Inno Setup writes `unins000.exe /SILENT` as the entry's QuietUninstallString,
// which deployment tools run as it stands; the recipe's quiet uninstall is
// /VERYSILENT /SUPPRESSMSGBOXES, as the guide prints it.
procedure CurStepChanged(CurStep: TSetupStep);
begin
  if CurStep = ssPostInstall then begin
    Installed := True;
    if not RegWriteStringValue(HKA, UninstallReg,
                               'QuietUninstallString',
                               '"' + ExpandConstant('{uninstallexe}') + '" /VERYSILENT /SUPPRESSMSGBOXES') then
      LogEvent('cannot write the Uninstall entry''s QuietUninstallString');
    if not RegWriteStringValue(HKA, UninstallReg, RecordValue, ShippedNames) then
      LogEvent('cannot record the product''s files in the Uninstall entry');
  end;
end;

// Setup ends: with everything installed, the earlier files go; otherwise
// (Setup failed or was cancelled after PrepareToInstall, status 5) the
// add-ins' copies and switch-ons are taken back with the rest, so that no
// add-in is left switched on without an uninstaller.
procedure DeinitializeSetup;
var
  I: Integer;
begin
  if Installed then begin
    for I := 0 to GetArrayLength(Kept) - 1 do
      if Kept[I] then
        DeleteFile(KeptPath(PathOf(Files[I])));
    for I := 0 to GetArrayLength(DataKept) - 1 do
      if DataKept[I] then
        DeleteFile(KeptPath(PathOf(DataFiles[I])));
    for I := 0 to GetArrayLength(RetiredKept) - 1 do
      if RetiredKept[I] then
        DeleteFile(KeptPath(PathOf(Retired[I])));
  end else if Prepared then begin
    LogEvent('Setup did not finish: taking back what it put in ' + PathOf(''));
    TakeBackAll;
  end;
end;

// Once the uninstaller has removed what it can: an add-in file that a
// program other than Excel holds open (Excel let go of it as it was switched
// off) must still go, since Excel lists its add-ins folder by itself. A
// per-user uninstall cannot schedule it for the restart; the user's next
// logon deletes it (RunOnce), and the log says so.
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
var
  I: Integer;
  Path: String;
begin
  if CurUninstallStep <> usPostUninstall then
    Exit;
  ListFiles(True);
  ListDataFiles;
  for I := 0 to GetArrayLength(DataFiles) - 1 do
    AddFile(DataFiles[I]);
  for I := 0 to GetArrayLength(Files) - 1 do begin
    Path := PathOf(Files[I]);
    if FileExists(Path) and not DeleteFile(Path) then begin
      RegWriteStringValue(HKCU, 'Software\Microsoft\Windows\CurrentVersion\RunOnce',
                          '{#Pascal(UninstallKey)} clean-up ' + IntToStr(I + 1),
                          '"' + ExpandConstant('{sys}\cmd.exe') + '" /d /c del /f /q "' + Path + '"');
      LogEvent('uninstall: ' + Path + ' is held open by another program: it is deleted at the next logon (RunOnce)');
    end;
  end;
end;

// Switches the add-ins off before anything is removed, all or none. Excel
// not installed, or not listing a file: nothing in Excel points at it, so it
// may go. Anything else (busy, hung, refusing, unreachable) stops the
// uninstall with every file kept and the ones this run switched off on
// again, so that it can be run again.
function InitializeUninstall(): Boolean;
var
  ResultCode, I, J: Integer;
  Off: array of Boolean;
  Tool, Why: String;
begin
  Result := True;
  // The installed tool, or its second copy; with neither, nothing can switch
  // the add-ins off, and the log says what puts the tool back.
  Tool := ExpandConstant('{app}\addin_load.exe');
  if not FileExists(Tool) then begin
    Tool := ExpandConstant('{#Pascal(RemovalDir)}\addin_load.exe');
    if not FileExists(Tool) then begin
      Why := 'addin_load.exe is missing from ' + ExpandConstant('{app}') + ' and from ' +
             ExpandConstant('{#Pascal(RemovalDir)}') + ': run the setup program of {#Pascal(ProductName)} again (setup.exe ' +
             '/VERYSILENT repairs the install), then uninstall';
      LogEvent('uninstall: ' + Why);
      if not UninstallSilent then
        SuppressibleMsgBox(Why, mbCriticalError, MB_OK, IDOK);
      Result := False;
      Exit;
    end;
    LogEvent('uninstall: ' + ExpandConstant('{app}\addin_load.exe') + ' is missing: using the copy in ' +
             ExpandConstant('{#Pascal(RemovalDir)}'));
  end;
  ListFiles(True);
  SetArrayLength(Off, GetArrayLength(Files));
  for I := GetArrayLength(Files) - 1 downto 0 do begin
    Off[I] := RunTool(Tool, PathOf(Files[I]), 'uninstall', ResultCode) and (ResultCode = 0);
    if not Off[I] and NothingPointsAt(Printed) then begin
      LogEvent('uninstall: nothing in Excel points at ' + PathOf(Files[I]) + ', going on');
      // Not registered: no Excel can forget the file, so its record does.
      if ExcelNotRegistered(Printed) and ExcelRecordForget(PathOf(Files[I])) then
        LogEvent('uninstall: Excel is not registered: took ' + PathOf(Files[I]) + ' out of Excel''s record');
    end else if not Off[I] then begin
      Result := False;
      Why := Printed;
      for J := I + 1 to GetArrayLength(Files) - 1 do
        if Off[J] then
          RunTool(Tool, PathOf(Files[J]), 'install', ResultCode);
      Break;
    end;
  end;
  // A silent uninstall (/SILENT too, which the entry's QuietUninstallString
  // was by Inno's default) waits for nobody: the log says why, the status
  // says that it stopped.
  if not Result and not UninstallSilent then
    SuppressibleMsgBox('Excel did not switch off {#Pascal(ProductName)}: ' + Why, mbCriticalError, MB_OK, IDOK);
end;
