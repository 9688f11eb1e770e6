; A per-user installer for an Excel add-in, built with Inno Setup 6 (ISCC):
; before Setup installs anything it puts the add-in file into the user's
; add-ins folder and has addin_load switch it on by its full path in the
; user's Excel; only then are the tool and the uninstaller installed. The
; uninstaller switches the add-in off again before it removes anything.
;
;   ISCC.exe /DToolDir="%CD%\dist\bin" /O. examples\innosetup\addin-setup.iss
;
; ISCC reads relative paths in /D values from this script's folder, and /O
; from the current one: %CD% makes the tool's folder absolute. /F<name> names
; the setup program (default demo-addin-setup).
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
; Silent runs: `demo-addin-setup.exe /VERYSILENT /SUPPRESSMSGBOXES /LOG=<file>`,
; `unins000.exe /VERYSILENT /SUPPRESSMSGBOXES`.
;
; Install, upgrade and repair are one path: the add-in file that this run
; replaces is kept aside until addin_load has succeeded and put back when it
; fails, and Setup then stops before it installs anything, with Inno Setup's
; status 7 (the Preparing to Install stage determined that Setup cannot
; proceed). Uninstall: the uninstaller goes on when the add-in was switched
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
  #define AddinFile "Demo Add-in.xlam"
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
#ifndef InstallFolder
  #define InstallFolder ProductName
#endif
#ifndef UninstallKey
  #define UninstallKey ProductName
#endif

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
OutputBaseFilename=demo-addin-setup
Uninstallable=yes
WizardStyle=modern

[Files]
Source: "{#ToolDir}\addin_load.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#ToolDir}\lua51.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#ToolDir}\luacom.dll"; DestDir: "{app}"; Flags: ignoreversion
; Excel looks for add-ins of its user in %APPDATA%\Microsoft\AddIns. Put in
; place by PrepareToInstall already; listed here so that the uninstaller
; removes it.
Source: "{#AddinDir}\{#AddinFile}"; DestDir: "{userappdata}\Microsoft\AddIns"; Flags: ignoreversion

[Code]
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
  SaveStringToFile(AddBackslash(GetEnv('TEMP')) + '{#ProductName} setup.log',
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

function AddinPath: String;
begin
  Result := ExpandConstant('{userappdata}\Microsoft\AddIns\{#AddinFile}');
end;

// Runs addin_load with `"<add-in file>" <word>`; its exit status lands in
// ResultCode and what it printed in Printed, and both in the log.
function RunTool(const Tool, Word: String; var ResultCode: Integer): Boolean;
begin
  Printed := '';
  Result := ExecAndLogOutput(Tool, '"' + AddinPath + '" ' + Word, '', SW_HIDE, ewWaitUntilTerminated,
                             ResultCode, @Collect);
  if not Result then
    Printed := 'addin_load could not be started: ' + SysErrorMessage(ResultCode);
  LogEvent(Word + ' ' + AddinPath + ': status ' + IntToStr(ResultCode) + ': ' + Printed);
end;

// Switches the add-in on before anything is installed: a message from here
// stops Setup with the earlier install as it was (status 7, "cannot
// proceed"). The add-in file that this run replaces waits beside it.
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  ResultCode: Integer;
  Target, Kept: String;
  Existed: Boolean;
begin
  Result := '';
  ExtractTemporaryFile('addin_load.exe');
  ExtractTemporaryFile('lua51.dll');
  ExtractTemporaryFile('luacom.dll');
  ExtractTemporaryFile('{#AddinFile}');
  Target := AddinPath;
  Kept := Target + '.previous';
  Existed := FileExists(Target);
  if Existed then begin
    DeleteFile(Kept);
    if not RenameFile(Target, Kept) then
    begin
      Result := 'cannot set the earlier ' + Target + ' aside (is it open?)';
      LogEvent(Result);
    end;
  end;
  if Result = '' then begin
    if not ForceDirectories(ExtractFileDir(Target)) or
       not FileCopy(ExpandConstant('{tmp}\{#AddinFile}'), Target, False) then begin
      Result := 'cannot write ' + Target;
      LogEvent(Result);
    end else if not RunTool(ExpandConstant('{tmp}\addin_load.exe'), 'install', ResultCode) then
      Result := Printed
    else if ResultCode <> 0 then
      Result := 'addin_load ended with status ' + IntToStr(ResultCode) + ': ' + Printed;
    if Result <> '' then begin
      // Back to what this run found.
      DeleteFile(Target);
      if Existed then
        RenameFile(Kept, Target);
    end else
      DeleteFile(Kept);
  end;
  if Result <> '' then
    Result := 'Excel did not switch on {#ProductName}. ' + Result;
end;

// Switches the add-in off before anything is removed. Excel not installed,
// or not listing the file: nothing in Excel points at it, so it may go.
// Anything else (busy, hung, refusing, unreachable) stops the uninstall with
// every file kept, so that it can be run again.
function InitializeUninstall(): Boolean;
var
  ResultCode: Integer;
begin
  Result := RunTool(ExpandConstant('{app}\addin_load.exe'), 'uninstall', ResultCode) and (ResultCode = 0);
  if not Result and ((Pos('Could not find Add-In', Printed) > 0) or (Pos('Invalid class string', Printed) > 0) or
                     (Pos('Class not registered', Printed) > 0)) then begin
    LogEvent('uninstall: nothing in Excel points at ' + AddinPath + ', going on');
    Result := True;
  end;
  if not Result then
    SuppressibleMsgBox('Excel did not switch off {#ProductName}: ' + Printed, mbCriticalError, MB_OK, IDOK);
end;
