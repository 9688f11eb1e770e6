// Switches an add-in file on or off for the user who runs it, through
// addin_load.exe beside this script, and appends one line about it to a log.
// Windows Installer records only an executable's status, and Active Setup
// nothing at all, so the recipes that run the tool from those engines run it
// through this script:
//
//   wscript.exe //B //Nologo addin-switch.js install|uninstall "<add-in file>" "<log file>"
//
// A log file given by its name alone goes into the user's TEMP folder.
//
// The exit status is addin_load's, with one exception: an uninstall ends 0
// when Excel is not installed or does not list the file, since then nothing
// in Excel points at the file and removing it is safe. Any other failure
// (Excel busy, hung, refusing, unreachable) ends non-zero, so that the engine
// keeps the file and can try again.
//
// Runs under wscript.exe rather than cscript.exe: Windows Installer and Active
// Setup start it without a console, and a console program would open a
// window of its own.

var GO_ON = ["Could not find Add-In", "Invalid class string", "Class not registered"];

var shell = new ActiveXObject("WScript.Shell");
var fso = new ActiveXObject("Scripting.FileSystemObject");

function pad(n, width) {
  var s = String(n);
  while (s.length < width)
    s = "0" + s;
  return s;
}

// ISO 8601 in UTC: what a log read on another machine needs.
function stamp() {
  var d = new Date();
  return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1, 2) + "-" + pad(d.getUTCDate(), 2) + "T" +
         pad(d.getUTCHours(), 2) + ":" + pad(d.getUTCMinutes(), 2) + ":" + pad(d.getUTCSeconds(), 2) + "Z";
}

// The tool prints UTF-8; ADODB.Stream reads it as such where Windows has it.
function readText(path) {
  if (!fso.FileExists(path))
    return "";
  try {
    var stream = new ActiveXObject("ADODB.Stream");
    stream.Type = 2;
    stream.Charset = "utf-8";
    stream.Open();
    stream.LoadFromFile(path);
    var text = stream.ReadText();
    stream.Close();
    return text;
  } catch (e) {
    var file = fso.OpenTextFile(path, 1, false, 0);
    var ascii = file.AtEndOfStream ? "" : file.ReadAll();
    file.Close();
    return ascii;
  }
}

// One line per event: its lines joined, the trailing line end dropped.
function oneLine(text) {
  return text.replace(/^\s+|\s+$/g, "").replace(/\s*[\r\n]+\s*/g, " ");
}

function log(path, line) {
  try {
    var file = fso.OpenTextFile(path, 8, true, 0);
    file.WriteLine(stamp() + " " + line);
    file.Close();
  } catch (e) {
    // A log that cannot be written must not change the outcome.
  }
}

function main() {
  var args = WScript.Arguments;
  if (args.length != 3 || (args(0) != "install" && args(0) != "uninstall"))
    return 1;
  var word = args(0), addin = args(1), logFile = args(2);
  // A bare name is a file in the user's TEMP folder: Active Setup's StubPath
  // is one command line for every user.
  if (logFile.indexOf("\\") < 0)
    logFile = fso.BuildPath(fso.GetSpecialFolder(2).Path, logFile);
  var here = fso.GetParentFolderName(WScript.ScriptFullName);
  var tool = fso.BuildPath(here, "addin_load.exe");
  var output = fso.BuildPath(fso.GetSpecialFolder(2).Path, fso.GetTempName());
  // The system folder's cmd.exe (%ComSpec% through ExpandEnvironmentStrings
  // comes back under Wine with its terminating NUL inside the string).
  var cmd = fso.BuildPath(fso.GetSpecialFolder(1).Path, "cmd.exe");
  // cmd /c with the whole command quoted once more: it strips the outer
  // quotes and keeps the inner ones of paths with spaces or parentheses.
  var status = shell.Run('"' + cmd + '" /d /c ""' + tool + '" "' + addin + '" ' + word + ' > "' + output + '" 2>&1"',
                         0, true);
  var printed = oneLine(readText(output));
  try {
    fso.DeleteFile(output);
  } catch (e) {
  }
  var line = word + " " + addin + ": status " + status + ": " + printed;
  if (status != 0 && word == "uninstall") {
    for (var i = 0; i < GO_ON.length; ++i) {
      if (printed.indexOf(GO_ON[i]) >= 0) {
        log(logFile, line + " (nothing in Excel points at the file: going on)");
        return 0;
      }
    }
  }
  log(logFile, line);
  return status;
}

WScript.Quit(main());
