@echo off
rem Removes what register.cmd wrote: the stand-in's Excel.Application of the
rem current user. The world folder and the add-in states that the stand-in
rem kept as Excel does (HKCU\Software\Microsoft\Office\16.0\Excel) stay.
setlocal
set "clsid={5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}"
set "views=32"
if defined PROCESSOR_ARCHITEW6432 set "views=32 64"
if /i "%PROCESSOR_ARCHITECTURE%"=="AMD64" set "views=32 64"
if /i "%PROCESSOR_ARCHITECTURE%"=="ARM64" set "views=32 64"
for %%V in (%views%) do (
  reg delete "HKCU\Software\Classes\Excel.Application" /f /reg:%%V >nul 2>&1
  reg delete "HKCU\Software\Classes\CLSID\%clsid%" /f /reg:%%V >nul 2>&1
)
rem Under Wine, register.cmd wrote the same keys to HKEY_CLASSES_ROOT too.
reg query "HKLM\Software\Wine" >nul 2>&1
if not errorlevel 1 (
  reg delete "HKCR\Excel.Application" /f >nul 2>&1
  reg delete "HKCR\CLSID\%clsid%" /f >nul 2>&1
)
echo The stand-in Excel is no longer registered for %USERNAME%
exit /b 0
