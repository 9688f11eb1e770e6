// Switches an add-in file on or off for the user who runs it, through
// addin_load.exe beside this script, and appends one line about it to a log.
// Windows Installer records only an executable's status, and Active Setup
// nothing at all, so the recipes that run the tool from those engines run it
// through this script:
//
//   wscript.exe //B //Nologo addin-switch.js install|uninstall|release "<add-in file>" "<log file>" ["<paths file>"]
//   wscript.exe //B //Nologo addin-switch.js install "<file>|<file>|..." "<log file>" ["<paths file>"]
//   wscript.exe //B //Nologo addin-switch.js uninstall-all "<paths file>" "<log file>"
//   wscript.exe //B //Nologo addin-switch.js forget "<paths file>" "<log file>"
//   wscript.exe //B //Nologo addin-switch.js product-release|product-install|product-uninstall|product-undo-on|product-undo|product-done ...
//
// The product-... words take a product of several files as Windows
// Installer installs it (see "A product of several files" below).
// A paths file names add-in files, one a line, as the machine-wide recipe
// keeps every version's: install switches the others among them off by
// their paths before it switches its own on, so that a user's Excel goes
// from one version's folder to the next; uninstall-all switches them all
// off, as the removal that a machine uninstall leaves for each user.
//
// install takes a product of several add-in files too: '|' between them,
// in the order they are switched on, and an .xll built for either bitness
// written as one, "<32-bit .xll>*<64-bit .xll>" (neither character is
// allowed in a Windows file name). Of such a pair the 64-bit file is tried
// first: the tool refuses the bitness that this Excel cannot load before
// Excel changes, and the 32-bit one is switched on then; the other is
// switched off wherever it is on. All or nothing: where one file fails,
// those that this run switched on are switched off again and those that it
// switched off on again, and the run ends with the tool's status.
//
// A log file given by its name alone goes into the user's TEMP folder.
//
// release: before an upgrade or a repair replaces the file. Excel holds a
// switched-on add-in's file open, so that it can be neither replaced nor
// deleted; where it is held, the add-in is switched off by its full path and
// Excel lets go of it. Where it is still held then (an .xll that Excel keeps
// loaded, or a program other than Excel), it is switched on again and the
// run ends non-zero, with the earlier install as it was.
//
// The exit status is addin_load's, with one exception: an uninstall ends 0
// when Excel is not installed or does not list the file, since then nothing
// in Excel points at the file and removing it is safe. Any other failure
// (Excel busy, hung, refusing, unreachable) ends non-zero, so that the engine
// keeps the file and can try again.
//
// Where Excel is not registered, no Excel can be asked to let go of the
// file, yet the record that Excel keeps of its add-ins (OPEN values,
// Add-in Manager) may still name it, for an Office that is repaired later:
// an uninstall then takes the file out of that record itself, for every
// Office version in the user's registry, before it ends 0. `forget` does
// only that, for the files of a paths file.
//
// Runs under wscript.exe rather than cscript.exe: Windows Installer and Active
// Setup start it without a console, and a console program would open a
// window of its own.

// The outcomes that let an uninstall go on, told apart by the tool's own
// fixed text and by the HRESULT in its message, never by Windows' text for
// it, which is in the user's language: Excel does not list the file, or is
// not registered at all (REGDB_E_CLASSNOTREG, CO_E_CLASSSTRING).
var NOT_LISTED = "Could not find Add-In";
var NOT_REGISTERED = ["(0x80040154)", "(0x800401F3)"];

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

// Whether the file can be renamed: no program holds it open.
function free(path) {
  var probe = path + ".probe";
  try {
    fso.MoveFile(path, probe);
  } catch (e) {
    return false;
  }
  fso.MoveFile(probe, path);
  return true;
}

// Runs the tool with `"<add-in file>" <word>`; answers its status and what
// it printed, as one line.
function runTool(word, addin) {
  var here = fso.GetParentFolderName(WScript.ScriptFullName);
  var tool = fso.BuildPath(here, "addin_load.exe");
  // A status that is the tool's, never a Windows error code read as one.
  if (!fso.FileExists(tool))
    return {status: 3, printed: "", line: word + " " + addin + ": Windows error 2: addin_load could not be started: " +
                                         tool + " is missing"};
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
  return {status: status, printed: printed, line: word + " " + addin + ": tool status " + status + ": " + printed};
}

function excelNotRegistered(printed) {
  for (var i = 0; i < NOT_REGISTERED.length; ++i)
    if (printed.indexOf(NOT_REGISTERED[i]) >= 0)
      return true;
  return false;
}

function nothingPointsAt(printed) {
  return printed.indexOf(NOT_LISTED) >= 0 || excelNotRegistered(printed);
}

function release(addin, logFile) {
  if (!fso.FileExists(addin) || free(addin))
    return 0;
  var off = runTool("uninstall", addin);
  log(logFile, off.line);
  if (off.status != 0 && !nothingPointsAt(off.printed))
    return off.status;
  // Excel closes the file as it switches the add-in off; a moment for it.
  for (var tries = 0; tries < 5; ++tries) {
    if (free(addin))
      return 0;
    WScript.Sleep(200);
  }
  var why = off.status == 0 && /\.xll$/i.test(addin)
                ? "Excel keeps an .xll loaded after switching it off: close Excel and run the setup again"
                : "a program other than Excel holds it open";
  log(logFile, "cannot set the earlier " + addin + " aside: " + why);
  if (off.status == 0)
    log(logFile, runTool("install", addin).line);
  return 3;
}

// The add-in files a paths file names; none when there is none.
function pathsIn(file) {
  var paths = [];
  if (!fso.FileExists(file))
    return paths;
  var lines = readText(file).split(/\r?\n/);
  for (var i = 0; i < lines.length; ++i)
    if (lines[i].replace(/\s+/g, "") != "")
      paths.push(lines[i]);
  return paths;
}

// Switches one file off; answers 0 where it is off now or nothing in Excel
// points at it.
function switchOff(addin, logFile) {
  var run = runTool("uninstall", addin);
  if (run.status != 0 && nothingPointsAt(run.printed)) {
    log(logFile, run.line + " (nothing in Excel points at the file: going on)");
    if (excelNotRegistered(run.printed))
      forgetUnregistered([addin], logFile);
    return 0;
  }
  log(logFile, run.line);
  return run.status;
}

// --- Excel's record of its add-ins ---------------------------------------------
//
// Read and edited by the rules that the tool's own decision follows (OPEN,
// OPEN1, ... without gaps, each a bare name of a file in the user's add-ins
// folder or a path, quoted or bare, with switches such as /R before it; an
// Add-in Manager value's name is a path), tested against the same table.

var OFFICE_KEY = "HKCU\\Software\\Microsoft\\Office";

function regExe() {
  return fso.BuildPath(fso.GetSpecialFolder(1).Path, "reg.exe");
}

// reg.exe deletes a value of any name (WScript.Shell's RegDelete cannot
// name one with a backslash in it, as Add-in Manager's are).
function regDelete(key, name) {
  shell.Run('"' + regExe() + '" delete "' + key + '" /v "' + name + '" /f', 0, true);
}

// A quoted string of a .reg file at `at` (its opening quote): [text, end].
function regString(line, at) {
  var text = "";
  for (var i = at + 1; i < line.length; ++i) {
    var c = line.charAt(i);
    if (c == "\\" && i + 1 < line.length) {
      text += line.charAt(++i);
    } else if (c == '"') {
      return [text, i + 1];
    } else {
      text += c;
    }
  }
  return null;
}

// Every Office version's Excel record in the user's registry, as
// {version: {options: [[name, data], ...], manager: [name, ...]}}, read
// from `reg export`, which writes UTF-16 whatever the user's code page.
function excelRecords() {
  var file = fso.BuildPath(fso.GetSpecialFolder(2).Path, fso.GetTempName());
  var records = {};
  var status = shell.Run('"' + regExe() + '" export "' + OFFICE_KEY + '" "' + file + '" /y', 0, true);
  if (status != 0 || !fso.FileExists(file))
    return records;
  var stream = fso.OpenTextFile(file, 1, false, -1);
  var lines = stream.AtEndOfStream ? [] : stream.ReadAll().split(/\r?\n/);
  stream.Close();
  try {
    fso.DeleteFile(file);
  } catch (e) {
  }
  var current = null;
  var keyLine = /^\[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\([^\\\]]+)\\Excel\\(Options|Add-in Manager)\]$/i;
  for (var i = 0; i < lines.length; ++i) {
    var line = lines[i];
    if (line.charAt(0) == "[") {
      var key = keyLine.exec(line);
      current = null;
      if (key) {
        var version = key[1];
        if (!records.hasOwnProperty(version))
          records[version] = {options: [], manager: []};
        current = {record: records[version], manager: key[2].toLowerCase() == "add-in manager"};
      }
      continue;
    }
    if (!current || line.charAt(0) != '"')
      continue;
    var name = regString(line, 0);
    if (!name || line.charAt(name[1]) != "=")
      continue;
    if (current.manager) {
      current.record.manager.push(name[0]);
      continue;
    }
    var data = line.charAt(name[1] + 1) == '"' ? regString(line, name[1] + 1) : null;
    if (data)
      current.record.options.push([name[0], data[0]]);
  }
  return records;
}

// "OPEN" 0, "OPEN1" 1, ...; -1 for any other name.
function openIndex(name) {
  var found = /^OPEN([1-9][0-9]{0,5})?$/i.exec(name);
  return found ? (found[1] ? parseInt(found[1], 10) : 0) : -1;
}

function openName(index) {
  return index == 0 ? "OPEN" : "OPEN" + index;
}

function trimmed(text) {
  return text.replace(/^[ \t]+|[ \t]+$/g, "");
}

function unquoted(text) {
  var t = trimmed(text);
  if (t.length >= 2 && t.charAt(0) == '"' && t.charAt(t.length - 1) == '"')
    t = trimmed(t.substring(1, t.length - 1));
  return t;
}

// An OPEN value's file: its switches and quotes gone.
function openFile(data) {
  var rest = trimmed(data);
  while (rest.length > 1 && rest.charAt(0) == "/") {
    var blank = rest.search(/[ \t]/);
    rest = blank < 0 ? "" : trimmed(rest.substring(blank));
  }
  return unquoted(rest);
}

function plainPath(path) {
  var plain = path.replace(/\//g, "\\");
  if (/^\\\\\?\\UNC\\/i.test(plain))
    return "\\\\" + plain.substring(8);
  if (plain.substring(0, 4) == "\\\\?\\")
    return plain.substring(4);
  return plain;
}

function sameText(a, b) {
  return a.toLowerCase() == b.toLowerCase();
}

// Whether a file as the record gives it is `path`: a bare name is a file of
// that name in one of Excel's own add-in folders.
function namesFile(given, path, ownFolders) {
  var file = plainPath(unquoted(given)), target = plainPath(path);
  if (file == "" || target == "")
    return false;
  if (file.indexOf("\\") >= 0)
    return sameText(file, target);
  var slash = target.lastIndexOf("\\");
  if (slash < 0 || !sameText(file, target.substring(slash + 1)))
    return false;
  for (var i = 0; i < ownFolders.length; ++i)
    if (sameText(plainPath(ownFolders[i]).replace(/\\+$/, ""), target.substring(0, slash)))
      return true;
  return false;
}

function namesAny(given, files, ownFolders) {
  for (var i = 0; i < files.length; ++i)
    if (namesFile(given, files[i], ownFolders))
      return true;
  return false;
}

function userAddinsFolder() {
  var appdata = shell.Environment("PROCESS")("APPDATA").replace(/\u0000/g, "");
  return fso.BuildPath(appdata, "Microsoft\\AddIns");
}

// Takes `files` out of every Office version's record; answers the versions
// whose record named them.
function forget(files) {
  var ownFolders = [userAddinsFolder()];
  var records = excelRecords();
  var changed = [];
  for (var version in records) {
    if (!records.hasOwnProperty(version))
      continue;
    var record = records[version];
    var key = OFFICE_KEY + "\\" + version + "\\Excel\\";
    var open = [];
    for (var i = 0; i < record.options.length; ++i)
      if (openIndex(record.options[i][0]) >= 0)
        open.push(record.options[i]);
    open.sort(function (a, b) { return openIndex(a[0]) - openIndex(b[0]); });
    var kept = [];
    for (var i = 0; i < open.length; ++i)
      if (!namesAny(openFile(open[i][1]), files, ownFolders))
        kept.push(open[i]);
    var touched = false;
    if (kept.length != open.length) {
      // Renumbered from OPEN: a value keeps its name only where it has the
      // one its new position gives it.
      for (var i = 0; i < open.length; ++i) {
        var index = openIndex(open[i][0]);
        if (!(index < kept.length && open[i][0] == openName(index) && kept[index][1] == open[i][1]))
          regDelete(key + "Options", open[i][0]);
      }
      for (var i = 0; i < kept.length; ++i)
        shell.RegWrite(key + "Options\\" + openName(i), kept[i][1], "REG_SZ");
      touched = true;
    }
    for (var i = 0; i < record.manager.length; ++i) {
      if (!namesAny(record.manager[i], files, ownFolders))
        continue;
      regDelete(key + "Add-in Manager", record.manager[i]);
      touched = true;
    }
    if (touched)
      changed.push(version);
  }
  return changed;
}

// Where Excel is not registered: the files out of its record, and the log
// says so.
function forgetUnregistered(files, logFile) {
  var versions = forget(files);
  if (versions.length > 0)
    log(logFile, "Excel is not registered: took " + files.join(", ") + " out of Excel's record (Office " +
                 versions.join(", ") + ")");
}

// Excel lists an add-in that is off under its full path in Add-in Manager,
// for as long as the value is there, whether or not the file is: an earlier
// version's folder would stay in the user's list beside the new one, under
// the same title. No automation call takes an add-in out of Excel's list, so
// its value goes, in every Excel version's key, once Excel has written them
// (the tool waits for the Excel it started to close). An Excel that the user
// has open writes its own list again as it closes.
var EXCEL_VERSIONS = ["16.0", "15.0", "14.0", "12.0"];

function unlist(addin) {
  var reg = fso.BuildPath(fso.GetSpecialFolder(1).Path, "reg.exe");
  for (var i = 0; i < EXCEL_VERSIONS.length; ++i)
    shell.Run('"' + reg + '" delete "HKCU\\Software\\Microsoft\\Office\\' + EXCEL_VERSIONS[i] +
              '\\Excel\\Add-in Manager" /v "' + addin + '" /f', 0, true);
}

// Every file of the list but `keep` switched off, in the order listed, and
// taken out of Excel's list; answers the first failure's status.
function switchOffAll(paths, keep, logFile) {
  for (var i = 0; i < paths.length; ++i) {
    if (paths[i].toLowerCase() == keep.toLowerCase())
      continue;
    var status = switchOff(paths[i], logFile);
    if (status != 0)
      return status;
  }
  for (var i = 0; i < paths.length; ++i)
    if (paths[i].toLowerCase() != keep.toLowerCase())
      unlist(paths[i]);
  return 0;
}


// --- A product of several files, as Windows Installer installs it -------------
//
// Windows Installer copies the product's files (add-ins, both .xll's of a
// bitness pair, data files) as its own, puts back what a failed run changed
// and removes them on uninstall; these words do what it cannot: switch the
// add-ins on and off in the user's Excel, all or none, and undo that where
// the run fails. Each is one deferred custom action (product-undo-on and
// product-undo are rollback actions, product-done the last action of a run
// that succeeded):
//
//   product-release   "<log file>" "<state file>" "<add-ins folder>" "<shipped>" "<record>"
//   product-install   "<log file>" "<state file>" "<add-ins folder>" "<pair>" "<add-in files>"
//   product-uninstall "<log file>" "<state file>" "<add-ins folder>" "<pair>" "<add-in files>"
//   product-undo-on | product-undo | product-done "<log file>" "<state file>"
//
// <pair> is "<32-bit .xll>|<64-bit .xll>" or empty, <add-in files> the
// workbook add-ins, '|' between names (no Windows file name holds one), in
// the order they are switched on, after the pair's .xll. <shipped> is every
// file name that this version installs, <record> the registry value in
// which the earlier version left its own. The state file says, one
// "<what>\t<path>" a line, what the run has changed, for the rollback
// actions: "on" switched on by this run, "back" to be switched on again
// once Windows Installer has put the earlier files back, "aside" set aside
// as <path>.previous.

var OTHER_BITS = "this Excel is 32-bit";

function names(list) {
  var found = [];
  var parts = list.split("|");
  for (var i = 0; i < parts.length; ++i)
    if (parts[i] != "")
      found.push(parts[i]);
  return found;
}

function isAddin(name) {
  return /\.(xlam|xla|xll)$/i.test(name);
}

function readState(file) {
  var entries = [];
  var lines = pathsIn(file);
  for (var i = 0; i < lines.length; ++i) {
    var tab = lines[i].indexOf("\t");
    if (tab > 0)
      entries.push({what: lines[i].substring(0, tab), path: lines[i].substring(tab + 1)});
  }
  return entries;
}

// The product's files as the install word gives them: [{on: [path, ...]}],
// an .xll pair as {on: [64-bit, 32-bit]}, the one that Excel can load
// switched on.
function productOf(list) {
  var entries = [];
  var parts = list.split("|");
  for (var i = 0; i < parts.length; ++i) {
    if (parts[i] == "")
      continue;
    var pair = parts[i].split("*");
    entries.push({on: pair.length == 2 ? [pair[1], pair[0]] : [pair[0]]});
  }
  return entries;
}

function addState(file, what, path) {
  var stream = fso.OpenTextFile(file, 8, true, 0);
  stream.WriteLine(what + "\t" + path);
  stream.Close();
}

function writeState(file, entries) {
  dropFile(file);
  for (var i = 0; i < entries.length; ++i)
    addState(file, entries[i].what, entries[i].path);
}

function dropFile(path) {
  try {
    if (fso.FileExists(path))
      fso.DeleteFile(path, true);
  } catch (e) {
    return false;
  }
  return true;
}

function previousOf(path) {
  return path + ".previous";
}

// Renames the file to <file>.previous; Excel closes a file as it switches
// its add-in off: a moment for it.
function setAside(path) {
  for (var tries = 0; tries < 5; ++tries) {
    try {
      dropFile(previousOf(path));
      fso.MoveFile(path, previousOf(path));
      return true;
    } catch (e) {
    }
    WScript.Sleep(200);
  }
  return false;
}

function putBack(path) {
  if (!fso.FileExists(previousOf(path)))
    return;
  dropFile(path);
  try {
    fso.MoveFile(previousOf(path), path);
  } catch (e) {
  }
}

function freeWithin(path) {
  for (var tries = 0; tries < 5; ++tries) {
    if (free(path))
      return true;
    WScript.Sleep(200);
  }
  return false;
}

// Switched off, or nothing in Excel points at it: true. Logged either way.
function switchedOff(path, logFile) {
  var run = runTool("uninstall", path);
  var goOn = run.status == 0 || nothingPointsAt(run.printed);
  log(logFile, run.line + (run.status != 0 && goOn ? " (nothing in Excel points at the file: going on)" : ""));
  if (run.status != 0 && excelNotRegistered(run.printed))
    forgetUnregistered([path], logFile);
  return {done: goOn, off: run.status == 0, printed: run.printed};
}

// Undoes what the state file says, the last change first: switched off what
// this run switched on (`on`), or put back and switched on again what it
// set aside or switched off (`aside`, `back`).
function undo(stateFile, kinds, logFile) {
  var entries = readState(stateFile);
  for (var i = entries.length - 1; i >= 0; --i) {
    var entry = entries[i];
    if (entry.what == "on" && kinds.on)
      log(logFile, runTool("uninstall", entry.path).line);
    if (entry.what == "aside" && kinds.back)
      putBack(entry.path);
  }
  for (var i = entries.length - 1; i >= 0 && kinds.back; --i)
    if (entries[i].what == "back" && fso.FileExists(entries[i].path))
      log(logFile, runTool("install", entries[i].path).line);
}

// Before the earlier version is removed and the new files copied: the
// earlier version's files that this one no longer ships (a renamed add-in
// file, a dropped data file) switched off and set aside, so that a renamed
// add-in is never on twice and nothing is left that no uninstall removes;
// those that it ships again switched off where Excel holds them, so that
// Excel lets go of them (a held file would be parked for a restart, status
// 3010). Where that cannot be done, this run's changes are undone and the
// run ends non-zero, with the earlier install as it was.
function productRelease(logFile, stateFile, folder, shipped, record) {
  dropFile(stateFile);
  var earlier = "";
  try {
    earlier = shell.RegRead(record);
  } catch (e) {
    return 0;
  }
  var shipping = "|" + shipped.toLowerCase() + "|";
  var list = names(earlier), switched = [], aside = [];
  for (var i = 0; i < list.length; ++i) {
    var name = list[i], path = fso.BuildPath(folder, name);
    if (/[\\\/]/.test(name) || !fso.FileExists(path))
      continue;
    var retired = shipping.indexOf("|" + name.toLowerCase() + "|") < 0;
    if (isAddin(name))
      addState(stateFile, "back", path);
    if (!retired && (!isAddin(name) || free(path)))
      continue;
    var why = "";
    if (isAddin(name)) {
      var off = switchedOff(path, logFile);
      if (off.off)
        switched.push(path);
      if (!off.done)
        why = retired ? "Excel did not switch off " + path + ": " + off.printed
                      : "cannot set the earlier " + path + " aside: Excel did not switch it off: " + off.printed;
    }
    if (!why && retired) {
      if (setAside(path)) {
        aside.push(path);
        addState(stateFile, "aside", path);
        log(logFile, "no longer shipped or not for this Excel: " + path + " switched off and removed");
        continue;
      }
      why = "cannot remove " + path + ": a program holds it open";
    }
    if (!why && !freeWithin(path))
      why = "cannot set the earlier " + path + " aside: " +
            (/\.xll$/i.test(path) ? "Excel keeps an .xll loaded after switching it off: close Excel and run the setup again"
                                  : "a program other than Excel holds it open");
    if (why) {
      // Back as this run found it: what it set aside in place, what it
      // switched off on again.
      log(logFile, why);
      for (var j = aside.length - 1; j >= 0; --j)
        putBack(aside[j]);
      for (var j = switched.length - 1; j >= 0; --j)
        log(logFile, runTool("install", switched[j]).line);
      dropFile(stateFile);
      return 3;
    }
  }
  return 0;
}

// Once the files are in place: the pair's .xll that the user's Excel can
// load, then the other add-ins, switched on; the pair's other .xll, which
// this Excel cannot load (an install for another Office may have it on),
// switched off and removed. The tool refuses an .xll of the other bitness
// before Excel changes, from the bitness of the registered server's image
// (or the running Excel's): the 64-bit one is tried first, the 32-bit one
// where the tool says that this Excel is 32-bit. A failure switches off
// again what this run switched on, and ends non-zero.
function productInstall(logFile, stateFile, folder, pair, addins) {
  var order = names(addins), other = null;
  var bits = names(pair);
  var failed = 0;
  for (var i = -1; i < order.length && !failed; ++i) {
    var path, run;
    if (i < 0) {
      if (bits.length != 2)
        continue;
      path = fso.BuildPath(folder, bits[1]);
      run = runTool("install", path);
      if (run.status != 0 && run.printed.indexOf(OTHER_BITS) >= 0) {
        log(logFile, run.line);
        other = path;
        path = fso.BuildPath(folder, bits[0]);
        run = runTool("install", path);
      } else {
        other = fso.BuildPath(folder, bits[0]);
      }
    } else {
      path = fso.BuildPath(folder, order[i]);
      run = runTool("install", path);
    }
    log(logFile, run.line);
    if (run.status != 0)
      failed = run.status;
    else
      addState(stateFile, "on", path);
  }
  if (!failed && other && fso.FileExists(other)) {
    var off = switchedOff(other, logFile);
    if (!off.done) {
      log(logFile, "Excel did not switch off " + other + ": " + off.printed);
      failed = 3;
    } else if (!freeWithin(other) || !dropFile(other)) {
      log(logFile, "cannot remove " + other + ": a program holds it open");
      failed = 3;
    } else {
      log(logFile, "no longer shipped or not for this Excel: " + other + " switched off and removed");
    }
  }
  if (failed) {
    // Undone here, so that the rollback action does not undo it again.
    undo(stateFile, {on: true}, logFile);
    var kept = [], entries = readState(stateFile);
    for (var i = 0; i < entries.length; ++i)
      if (entries[i].what != "on")
        kept.push(entries[i]);
    writeState(stateFile, kept);
  }
  return failed;
}

// Before the files are removed: every add-in switched off, the last one
// first, both of the pair. Excel not installed, or not listing a file:
// nothing in Excel points at it, so it may go. Any other failure switches
// on again what this run switched off, and ends non-zero, with every file
// kept.
function productUninstall(logFile, stateFile, folder, pair, addins) {
  dropFile(stateFile);
  var order = names(pair).concat(names(addins)), switched = [];
  for (var i = order.length - 1; i >= 0; --i) {
    var path = fso.BuildPath(folder, order[i]);
    var off = switchedOff(path, logFile);
    if (!off.done) {
      for (var j = switched.length - 1; j >= 0; --j)
        log(logFile, runTool("install", switched[j]).line);
      dropFile(stateFile);
      return 3;
    }
    if (off.off) {
      switched.push(path);
      addState(stateFile, "back", path);
    }
  }
  return 0;
}

// The run has done everything: what it set aside goes.
function productDone(stateFile) {
  var entries = readState(stateFile);
  for (var i = 0; i < entries.length; ++i)
    if (entries[i].what == "aside")
      dropFile(previousOf(entries[i].path));
  dropFile(stateFile);
  return 0;
}

function product(args) {
  var word = args(0);
  var at = function (i) { return i < args.length ? args(i) : ""; };
  // The folder as given with a trailing ".", so that its backslash does not
  // escape the closing quote.
  var logFile = at(1), stateFile = at(2), folder = at(3) ? fso.GetAbsolutePathName(at(3)) : "";
  if (word == "product-release")
    return productRelease(logFile, stateFile, folder, at(4), at(5));
  if (word == "product-install")
    return productInstall(logFile, stateFile, folder, at(4), at(5));
  if (word == "product-uninstall")
    return productUninstall(logFile, stateFile, folder, at(4), at(5));
  if (word == "product-undo-on")
    undo(stateFile, {on: true}, logFile);
  else if (word == "product-undo")
    undo(stateFile, {back: true}, logFile);
  else if (word == "product-done")
    return productDone(stateFile);
  else
    return 1;
  return 0;
}

function listed(paths, path) {
  for (var i = 0; i < paths.length; ++i)
    if (paths[i].toLowerCase() == path.toLowerCase())
      return true;
  return false;
}

// Switches the product on: the earlier versions' files of the paths file
// off, then each of its own on; answers the run's status.
function installProduct(list, logFile, pathsFile) {
  var entries = productOf(list);
  var own = [];
  for (var i = 0; i < entries.length; ++i)
    own = own.concat(entries[i].on);
  var switchedOff = [], switchedOn = [], unlisted = [];

  // Back to what this run found, the last change first.
  function takeBack(status) {
    for (var i = switchedOn.length - 1; i >= 0; --i)
      log(logFile, runTool("uninstall", switchedOn[i]).line);
    for (var i = switchedOff.length - 1; i >= 0; --i)
      log(logFile, runTool("install", switchedOff[i]).line);
    return status;
  }

  // Off, or nothing in Excel points at it; answers the failure's status.
  function off(path) {
    var run = runTool("uninstall", path);
    if (run.status == 0) {
      log(logFile, run.line);
      switchedOff.push(path);
      unlisted.push(path);
      return 0;
    }
    if (!nothingPointsAt(run.printed)) {
      log(logFile, run.line);
      return run.status;
    }
    log(logFile, run.line + " (nothing in Excel points at the file: going on)");
    if (excelNotRegistered(run.printed))
      forgetUnregistered([path], logFile);
    unlisted.push(path);
    return 0;
  }

  var earlier = pathsFile ? pathsIn(pathsFile) : [];
  for (var i = 0; i < earlier.length; ++i) {
    if (listed(own, earlier[i]))
      continue;
    var status = off(earlier[i]);
    if (status != 0)
      return takeBack(status);
  }
  for (var i = 0; i < entries.length; ++i) {
    var files = entries[i].on;
    var run = runTool("install", files[0]);
    log(logFile, run.line);
    var chosen = 0;
    if (run.status != 0 && files.length == 2 && run.printed.indexOf("this Excel is 32-bit") >= 0) {
      chosen = 1;
      run = runTool("install", files[1]);
      log(logFile, run.line);
    }
    if (run.status != 0)
      return takeBack(run.status);
    switchedOn.push(files[chosen]);
    if (files.length == 2) {
      var status = off(files[1 - chosen]);
      if (status != 0)
        return takeBack(status);
    }
  }
  // Out of Excel's list once all is on: an earlier version's entry, switched
  // off, would stay beside the new one under the same title.
  for (var i = 0; i < unlisted.length; ++i)
    unlist(unlisted[i]);
  return 0;
}

function main() {
  var args = WScript.Arguments;
  if (args.length >= 3 && /^product-/.test(args(0)))
    return product(args);
  var words = {install: 1, uninstall: 1, release: 1, "uninstall-all": 1, forget: 1};
  if (args.length < 3 || args.length > 4 || !words.hasOwnProperty(args(0)))
    return 1;
  var word = args(0), addin = args(1), logFile = args(2);
  // A bare name is a file in the user's TEMP folder: Active Setup's StubPath
  // is one command line for every user.
  if (logFile.indexOf("\\") < 0)
    logFile = fso.BuildPath(fso.GetSpecialFolder(2).Path, logFile);
  if (word == "uninstall-all")
    return switchOffAll(pathsIn(addin), "", logFile);
  if (word == "forget") {
    forget(pathsIn(addin));
    return 0;
  }
  if (word == "release")
    return release(addin, logFile);
  if (word == "uninstall")
    return switchOff(addin, logFile);
  return installProduct(addin, logFile, args.length == 4 ? args(3) : "");
}

WScript.Quit(main());
