; A per-user installer for an Excel add-in, built with Inno Setup 6 (ISCC):
; it copies the add-in file into the user's add-ins folder and addin_load
; beside it, then has addin_load switch the add-in on in the user's Excel.
; Uninstalling switches it off again and removes both.
;
;   ISCC.exe /DToolDir=C:\path\to\bin /O<output folder> addin-setup.iss
;
; Build-time parameters (/D):
;   ToolDir      folder with addin_load.exe, lua51.dll and luacom.dll
;                (the release zip's bin folder, or `cmake --install`'s)
;   AddinDir     folder holding the add-in file (default ..\demo-addin)
;   AddinFile    the add-in file's name (default "Demo Add-in.xlam")
;   AddinTitle   the title Excel lists it under (default "Demo Add-in")
;
; Silent runs: `demo-addin-setup.exe /VERYSILENT /SUPPRESSMSGBOXES /LOG=<file>`,
; `unins000.exe /VERYSILENT /SUPPRESSMSGBOXES`. When addin_load fails, setup
; stops before installing anything and ends with Inno Setup's status 7 (the
; Preparing to Install stage determined that Setup cannot proceed);
; addin_load's status and message are in the log and on the wizard's page.

#ifndef ToolDir
  #error Give the folder with addin_load.exe: /DToolDir=...
#endif
#ifndef AddinDir
  #define AddinDir "..\demo-addin"
#endif
#ifndef AddinFile
  #define AddinFile "Demo Add-in.xlam"
#endif
#ifndef AddinTitle
  #define AddinTitle "Demo Add-in"
#endif

[Setup]
AppId={#AddinTitle}
AppName={#AddinTitle}
AppVersion=1.0
; Per user, no elevation: Excel's add-in state belongs to the user who runs it.
PrivilegesRequired=lowest
; {localappdata}\Programs is the folder {userpf} names on Windows; Wine has no
; such known folder.
DefaultDirName={localappdata}\Programs\{#AddinTitle}
DisableProgramGroupPage=yes
DisableDirPage=yes
OutputBaseFilename=demo-addin-setup
Uninstallable=yes
WizardStyle=modern

[Files]
Source: "{#ToolDir}\addin_load.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#ToolDir}\lua51.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#ToolDir}\luacom.dll"; DestDir: "{app}"; Flags: ignoreversion
; Excel looks for add-ins of its user in %APPDATA%\Microsoft\AddIns.
Source: "{#AddinDir}\{#AddinFile}"; DestDir: "{userappdata}\Microsoft\AddIns"; Flags: ignoreversion

[UninstallRun]
; Runs before the files are removed, while Excel can still find the add-in.
Filename: "{app}\addin_load.exe"; Parameters: """{#AddinTitle}"" uninstall"; \
  Flags: runhidden waituntilterminated; RunOnceId: "SwitchOff"

[Code]
var
  Printed: String;

// Collects what addin_load prints (one line on success, the reason otherwise).
procedure Collect(const S: String; const Error, FirstLine: Boolean);
begin
  if Printed <> '' then
    Printed := Printed + ' ';
  Printed := Printed + Trim(S);
end;

// Runs addin_load from the temporary folder; its exit status lands in
// ResultCode and what it printed in Printed (and the setup log).
function RunTool(const Word: String; var ResultCode: Integer): Boolean;
begin
  Printed := '';
  Result := ExecAndLogOutput(ExpandConstant('{tmp}\addin_load.exe'), '"{#AddinTitle}" ' + Word, '',
    SW_HIDE, ewWaitUntilTerminated, ResultCode, @Collect);
end;

// Switches the add-in on before anything is installed: a message from here
// stops setup with nothing left behind (status 7, "cannot proceed"). The
// add-in file must be in the add-ins folder first, or Excel does not list it.
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  ResultCode: Integer;
  Target: String;
  Existed: Boolean;
begin
  Result := '';
  ExtractTemporaryFile('addin_load.exe');
  ExtractTemporaryFile('lua51.dll');
  ExtractTemporaryFile('luacom.dll');
  ExtractTemporaryFile('{#AddinFile}');
  Target := ExpandConstant('{userappdata}\Microsoft\AddIns\{#AddinFile}');
  Existed := FileExists(Target);
  if not ForceDirectories(ExtractFileDir(Target)) or
     not FileCopy(ExpandConstant('{tmp}\{#AddinFile}'), Target, False) then
    Result := 'cannot copy the add-in file to ' + Target
  else if not RunTool('install', ResultCode) then
    Result := 'addin_load could not be started: ' + SysErrorMessage(ResultCode)
  else if ResultCode <> 0 then
    Result := 'addin_load ended with status ' + IntToStr(ResultCode) + ': ' + Printed;
  if Result <> '' then begin
    if not Existed then
      DeleteFile(Target);
    Log(Result);
    Result := 'Excel did not switch on {#AddinTitle}. ' + Result;
  end else
    Log(Printed);
end;
