@echo off
rem Registers the stand-in Excel beside this script as Excel.Application for
rem the current user only (HKCU\Software\Classes): no elevation, nothing for
rem other users. Only on a machine without Office: for this user it hides a
rem real Excel until unregister.cmd runs.
rem
rem   register.cmd [FOLDER]
rem
rem FOLDER (default: the world folder beside this script) holds world.json,
rem and receives the journal and state.json.
setlocal
set "here=%~dp0"
set "here=%here:~0,-1%"
set "world=%~1"
if "%world%"=="" set "world=%here%\world"
if not exist "%world%" mkdir "%world%"
for %%F in ("%world%") do set "world=%%~fF"
set "clsid={5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}"
set "views=32"
if defined PROCESSOR_ARCHITEW6432 set "views=32 64"
if /i "%PROCESSOR_ARCHITECTURE%"=="AMD64" set "views=32 64"
if /i "%PROCESSOR_ARCHITECTURE%"=="ARM64" set "views=32 64"
rem reg add cannot carry the quotes of the server's command line under
rem every reg.exe (Wine's splits it); a .reg file can, with its backslashes
rem doubled.
set "exe=%here%\excel_standin.exe"
set "regfile=%TEMP%\excel-standin-%RANDOM%.reg"
> "%regfile%" echo Windows Registry Editor Version 5.00
>> "%regfile%" echo.
>> "%regfile%" echo [HKEY_CURRENT_USER\Software\Classes\Excel.Application\CLSID]
>> "%regfile%" echo @="%clsid%"
>> "%regfile%" echo.
>> "%regfile%" echo [HKEY_CURRENT_USER\Software\Classes\CLSID\%clsid%]
>> "%regfile%" echo @="Stand-in Excel"
>> "%regfile%" echo.
>> "%regfile%" echo [HKEY_CURRENT_USER\Software\Classes\CLSID\%clsid%\ProgID]
>> "%regfile%" echo @="Excel.Application"
>> "%regfile%" echo.
>> "%regfile%" echo [HKEY_CURRENT_USER\Software\Classes\CLSID\%clsid%\LocalServer32]
>> "%regfile%" echo @="\"%exe:\=\\%\" --dir \"%world:\=\\%\""
rem A 32-bit tool looks the class up in the 32-bit view, a 64-bit one in the
rem 64-bit view: the stand-in is in both.
set "failed="
for %%V in (%views%) do call :import %%V
if defined failed goto failed
del "%regfile%"
echo The stand-in Excel is registered for %USERNAME%; its world folder is %world%
exit /b 0
:failed
del "%regfile%" >nul 2>&1
echo cannot register the stand-in Excel 1>&2
exit /b 1

:import
reg import "%regfile%" /reg:%1 >nul 2>&1
if errorlevel 1 set "failed=1"
exit /b
