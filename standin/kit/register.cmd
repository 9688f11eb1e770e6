@echo off
rem Registers the stand-in Excel beside this script as Excel.Application for
rem the current user only (HKCU\Software\Classes): no elevation, nothing for
rem other users. Only on a machine without Office: for this user it hides a
rem real Excel until unregister.cmd runs.
rem
rem   register.cmd [FOLDER] [x64]
rem
rem FOLDER (default: the world folder beside this script) holds world.json,
rem and receives the journal and state.json. x64 registers the 64-bit build
rem (x64\excel_standin.exe), whose image says what 64-bit Office's says: the
rem bitness by which a tool picks an .xll of a pair.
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
if /i "%~2"=="x64" set "exe=%here%\x64\excel_standin.exe"
set "regfile=%TEMP%\excel-standin-%RANDOM%.reg"
call :write "%regfile%" "HKEY_CURRENT_USER\Software\Classes"
rem A 32-bit tool looks the class up in the 32-bit view, a 64-bit one in the
rem 64-bit view: the stand-in is in both.
set "failed="
for %%V in (%views%) do call :import %%V
if defined failed goto failed
del "%regfile%"
rem Windows' COM reads HKEY_CLASSES_ROOT as the user's classes over the
rem machine's; Wine's reads only the machine's, which a Wine prefix's user
rem may write: under Wine the same keys go there too.
reg query "HKLM\Software\Wine" >nul 2>&1
if errorlevel 1 goto registered
call :write "%regfile%" "HKEY_CLASSES_ROOT"
reg import "%regfile%" >nul 2>&1
if errorlevel 1 goto wine_failed
del "%regfile%"
echo Under Wine, COM reads HKEY_CLASSES_ROOT only: the stand-in is registered there too (unregister.cmd removes it)
:registered
echo The stand-in Excel is registered for %USERNAME%; its world folder is %world%
exit /b 0
:wine_failed
echo Under Wine, COM reads HKEY_CLASSES_ROOT only, and the stand-in could not be registered there: 1>&2
echo   reg import "%regfile%" 1>&2
echo does it by hand, where Wine lets you write the machine's classes 1>&2
exit /b 1
:failed
del "%regfile%" >nul 2>&1
echo cannot register the stand-in Excel 1>&2
exit /b 1

:import
reg import "%regfile%" /reg:%1 >nul 2>&1
if errorlevel 1 set "failed=1"
exit /b

rem The stand-in's keys under the classes root %2, as a .reg file %1.
:write
> "%~1" echo Windows Registry Editor Version 5.00
>> "%~1" echo.
>> "%~1" echo [%~2\Excel.Application\CLSID]
>> "%~1" echo @="%clsid%"
>> "%~1" echo.
>> "%~1" echo [%~2\CLSID\%clsid%]
>> "%~1" echo @="Stand-in Excel"
>> "%~1" echo.
>> "%~1" echo [%~2\CLSID\%clsid%\ProgID]
>> "%~1" echo @="Excel.Application"
>> "%~1" echo.
>> "%~1" echo [%~2\CLSID\%clsid%\LocalServer32]
>> "%~1" echo @="\"%exe:\=\\%\" --dir \"%world:\=\\%\""
exit /b
