-- Installs or uninstalls an Excel add-in, by its title or by its file,
-- through COM automation. The host opens the automation binding and
-- provides the global luacom; this script does not load it itself.

-- Every text the script raises, in one table: the administrator's guide is
-- checked against it. A %s is where a run fills something in.
local messages = {
  invalid = "Invalid argument.  Please supply 'install' or 'uninstall'",
  invalid_unquoted = "Invalid argument.  Please supply 'install' or 'uninstall'"
    .. " (a path with a blank in it must be quoted)",
  not_found = "Could not find Add-In",
  no_file = "No add-in file at %s",
  service = "addin_load runs as %s, whose Excel is no user's: run it as the user whose Excel is to change"
    .. " (on Intune, set Install behavior to User)",
  unreachable = "Excel is running (process %s), but this run cannot reach it (it runs elevated, or another program"
    .. " started it): close Excel, or run addin_load as its user at the same level",
  starting = "Excel is still starting or closing (process %s): run addin_load again once it has",
  not_closed = "Excel did not close within %s seconds of Quit and was ended: the change may not be saved",
  quit_ended = "%s; the Excel that this run started was ended: the change may not be saved",
  quit_gone = "%s; the Excel that this run started ended without closing: the change may not be saved",
  other_bitness = "%s is a %s-bit add-in and this Excel is %s-bit: install the %s-bit .xll",
  not_a_library = "%s is no 32-bit or 64-bit Windows DLL, which an .xll must be",
  -- The binding names a failed method by its member alone ("Add failed: ...").
  workbooks_failed = "Workbooks.%s",
  marked = "%s is marked as downloaded from the internet, and Excel blocks such a file's code: unblock it (its"
    .. " Properties, Unblock, or PowerShell's Unblock-File) and run again",
  disabled = "Excel has disabled %s after it failed: enable it in File > Options > Add-ins > Manage: Disabled Items,"
    .. " and run again",
  scan_timeout = "Excel lists %s add-ins, more than this run can read within %s seconds",
  several_unreachable = "Excel runs in %s processes (%s) and this run can reach only %s: close the other Excel,"
    .. " or save a workbook in it, and run again",
  set_back = "%s; the Excels that had taken the change were set back: nothing was changed",
  not_set_back = "%s; setting back the Excels that had taken the change failed too (%s): the add-in's state"
    .. " differs between them: close every Excel but one and run again",
  is_installed = "%s is installed",
  not_installed = "%s is not installed",
  disagree = "The Excels disagree on %s: it is on in process %s and off in process %s",
}

-- How often, and how many times, an Excel that runs but that GetObject
-- cannot find yet is asked again: Excel enters the running object table
-- only once it has started up, seconds after its process appears.
local reach_pause, reach_tries = luacom.ReachPause, luacom.ReachSeconds / luacom.ReachPause

-- A name with a folder in it and an add-in's extension names a file;
-- every other name is a title.
local function names_file(name)
  local lower = string.lower(name)
  return string.find(name, "[\\/]") ~= nil
    and (string.sub(lower, -5) == ".xlam" or string.sub(lower, -4) == ".xla" or string.sub(lower, -4) == ".xll")
end

local function is_xll(path)
  return string.lower(string.sub(path, -4)) == ".xll"
end

-- The add-in that Excel lists for a file, under any spelling of its path
-- (an 8.3 name, other letter case, a \\?\ prefix). The scan has a bound of
-- its own, counted in a run's bound, by which the next run waits for this.
local function listed(addins, path)
  local count = addins.Count
  local deadline = luacom.Clock() + luacom.ScanSeconds
  for i = 1, count do
    if luacom.Clock() > deadline then
      error(string.format(messages.scan_timeout, count, luacom.ScanSeconds))
    end
    local xaddin = addins(i)
    if xaddin and luacom.SameFile(xaddin.FullName, path) then
      return xaddin
    end
  end
end

-- Excel's refusal of AddIns.Add while no workbook is open. Excel gives every
-- refusal of Add its one generic code, so Excel is asked whether a workbook
-- is open: the workbooks and their count where none is, else nil.
local function needs_workbook(xls, failure)
  if type(failure) ~= "table" or failure.code ~= 0x800A03EC then
    return nil
  end
  local books = xls.Workbooks
  local open = books.Count
  if open == 0 then
    return books, open
  end
end

-- Lists a file that Excel does not list yet. Some Excel versions refuse
-- while no workbook is open, as in an Excel started for this run: then a
-- workbook is opened for the time of the call, and closed unsaved whatever
-- happens.
local function add(xls, addins, path)
  local ok, result = pcall(addins.Add, path, false)
  if ok then
    return result
  end
  local books, before = needs_workbook(xls, result)
  if not books then
    error(result, 0)
  end
  local book
  ok, result = pcall(function()
    local made, made_or_failure = pcall(books.Add)
    if not made then
      -- An interrupt during Add fails the call in place of its result, while
      -- the workbook is open all the same: closed by the result where it
      -- came back, else by Count, since Excel adds it after the others.
      book = type(made_or_failure) == "table" and made_or_failure.result
      local after = not book and books.Count
      if after and after > before then
        book = books(after)
      end
      error(string.format(messages.workbooks_failed, tostring(made_or_failure)), 0)
    end
    book = made_or_failure
    return addins.Add(path, false)
  end)
  local closed, failure = true, nil
  if book then
    closed, failure = pcall(book.Close, false)
  end
  if not ok then
    error(result, 0)
  elseif not closed then
    error(failure, 0)
  end
  return result
end

-- An Excel that GetObject does not find at once, while a process of the
-- registered Excel runs in this session, is asked again for a while: it may
-- still be starting, or closing. Nil once no such process is left, so that
-- one can be started; a refusal where one is still unreachable, naming it.
local function reach(app)
  local xls = luacom.GetObject(app)
  if xls then
    return xls
  end
  local seen = luacom.ServerProcesses(app)
  local changed, tries = false, 0
  while not xls and #seen > 0 and tries < reach_tries do
    tries = tries + 1
    luacom.Pause(reach_pause)
    xls = luacom.GetObject(app)
    local now = luacom.ServerProcesses(app)
    changed = changed or table.concat(now, ",") ~= table.concat(seen, ",")
    seen = now
  end
  if xls or #seen == 0 then
    return xls
  end
  error(string.format(changed and messages.starting or messages.unreachable, table.concat(seen, ", ")))
end

-- The file that a name names, as Windows reads the name (the dots and
-- blanks that end it dropped), in full; nil for a title. A device (CON.xlam,
-- NUL.xll, a \\.\ path) is no add-in file, named as given.
local function file_of(addin)
  local name = luacom.PlainName(addin)
  if not names_file(name) then
    return nil
  end
  if luacom.NamesDevice(name) then
    local no_device = string.format(messages.no_file, addin)
    error(no_device)
  end
  return luacom.FullPath(name)
end

-- Excel blocks the code of a file from the internet (the mark of the web:
-- ZoneId 3, or 4 for Restricted), and the add-in goes off again.
local function check_zone(path)
  local zone = luacom.ZoneId(path)
  if zone and zone >= 3 then
    error(string.format(messages.marked, path))
  end
end

-- Excel does not load an add-in that it has disabled after a failure,
-- whatever Installed says. Only where Excel has disabled anything at all is
-- it asked which version it is (unless the version is known: that of
-- Excel's record), and the listed add-in which file.
local function check_disabled(xls, xaddin, path, version)
  local disabled = luacom.DisabledItems()
  if next(disabled) == nil then
    return
  end
  local files = disabled[version or xls.Version]
  local file = files and (path or xaddin.FullName)
  for _, item in ipairs(files or {}) do
    if luacom.SameFile(item, file) then
      error(string.format(messages.disabled, file))
    end
  end
end

-- Office enters one Excel per class in the running object table, the one
-- that GetObject found; every other is reached through a workbook that it
-- has open, whose Application is its instance. Each Excel writes its own
-- add-ins as it closes, and the last to close wins: so where the session
-- runs more than one, every one is reached, one Application per process (by
-- its main window's), or the run is refused before anything changes,
-- naming them. The others, in the order reached.
local function others(app, xls)
  local seen = luacom.ServerProcesses(app)
  if #seen < 2 then
    return {}
  end
  local excel, reached, found = {}, {}, {}
  for _, id in ipairs(seen) do
    excel[id] = true
  end
  reached[luacom.WindowProcess(xls.Hwnd) or 0] = true
  for _, object in ipairs(luacom.RunningObjects(app)) do
    -- An object of another program has no Application, or no Hwnd, or its
    -- window is no Excel's (another Office program's documents are there
    -- too).
    local ok, instance, id = pcall(function()
      local instance = object.Application
      return instance, luacom.WindowProcess(instance.Hwnd)
    end)
    if ok and excel[id] and not reached[id] then
      reached[id] = true
      found[#found + 1] = instance
    end
  end
  local reachable = {}
  for _, id in ipairs(seen) do
    if reached[id] then
      reachable[#reachable + 1] = id
    end
  end
  if #reachable < #seen then
    error(string.format(messages.several_unreachable, #seen, table.concat(seen, ", "), table.concat(reachable, ", ")))
  end
  return found
end

-- The add-in in one Excel's own list: by title, or by file, listed once.
local function find_in(xls, addin, path, installed)
  local addins = xls.Application.AddIns
  if not path then
    return addins(addin)
  end
  return listed(addins, path) or installed and add(xls, addins, luacom.LongPath(path))
end

-- Every Excel takes the change, or none keeps it: one that fails after
-- others have taken it sets them back to what they had. An Excel that does
-- not list an add-in to switch off has it off already; one that cannot list
-- an add-in to switch on fails the run before any change.
local function switch_all(excels, addin, path, installed)
  local found, any = {}, false
  for i, xls in ipairs(excels) do
    found[i] = find_in(xls, addin, path, installed) or false
    if installed and not found[i] then
      return false
    end
    any = any or found[i] ~= false
  end
  if installed then
    for i, xls in ipairs(excels) do
      check_disabled(xls, found[i], path)
    end
  end
  if not any then
    return false
  end
  local before = {}
  for i = 1, #excels do
    if found[i] then
      before[i] = found[i].Installed
    end
  end
  local changed = {}
  for i = 1, #excels do
    if found[i] then
      local ok, failure = pcall(function()
        found[i].Installed = installed
      end)
      if not ok then
        local kept
        for _, k in ipairs(changed) do
          local back, refusal = pcall(function()
            found[k].Installed = before[k]
          end)
          kept = kept or not back and refusal
        end
        if #changed == 0 then
          error(failure, 0)
        elseif kept then
          error(string.format(messages.not_set_back, tostring(failure), tostring(kept)), 0)
        end
        error(string.format(messages.set_back, tostring(failure)), 0)
      end
      changed[#changed + 1] = i
    end
  end
  return true
end

-- An .xll is a DLL, which an Excel of the other bitness cannot load: it
-- shows a message box instead, which nobody answers in an Excel started
-- for this run. Unknown bitnesses are left to Excel.
local function check_bits(path, addin_bits, excel_bits)
  if excel_bits and addin_bits ~= excel_bits then
    error(string.format(messages.other_bitness, path, addin_bits, excel_bits, excel_bits))
  end
end

-- Quits the Excel that this run started, if it started one: the binding
-- quits it, waits for it to close (Excel saves its add-ins as it closes,
-- once its clients have let go of it) and ends it where it refuses to quit,
-- hangs or outlasts the bound, so that it does not outlive the run (no
-- running object table holds it, and every later run would meet it as
-- unreachable). Raises what became of one that did not close by itself.
local function quit_started(xls)
  local outcome, failure = luacom.QuitStarted(xls)
  if outcome == "not_closed" then
    error(string.format(messages.not_closed, luacom.CloseSeconds))
  elseif outcome == "ended" or outcome == "busy" then
    error(string.format(messages.quit_ended, tostring(failure)), 0)
  elseif outcome == "had_gone" then
    error(string.format(messages.quit_gone, tostring(failure)), 0)
  elseif outcome then
    error(failure, 0)
  end
end

-- Which Excels have the add-in on and which do not (it is off there, or not
-- listed), and whether any lists it; only reading calls.
local function states_in(excels, addin, path)
  local on, off, entries, listed_anywhere = {}, {}, {}, false
  for i, xls in ipairs(excels) do
    -- False or nil where this Excel does not list it.
    local xaddin = find_in(xls, addin, path, false)
    listed_anywhere = listed_anywhere or not not xaddin
    if xaddin and xaddin.Installed then
      on[#on + 1] = i
      entries[i] = xaddin
    else
      off[#off + 1] = i
    end
  end
  return on, off, entries, listed_anywhere
end

local function processes_of(excels, indexes)
  local ids = {}
  for _, i in ipairs(indexes) do
    ids[#ids + 1] = tostring(luacom.WindowProcess(excels[i].Hwnd) or "?")
  end
  return table.concat(ids, ", ")
end

-- Whether the add-in is on, and would run: asked of every Excel of the user,
-- or, by file while none runs, read from Excel's record in the user's
-- registry, so that no Excel is started for it. By title, with none
-- running, an Excel is started as an install starts one, and closed. It
-- changes nothing: no put, no add. A gate that would keep Excel from running
-- an add-in that is on (the mark of the web, Disabled Items) fails it,
-- naming the gate.
-- What Excel's record says while no Excel runs (`state`, for the Office
-- `version` of the registered Excel); the failure's text, or nil where the
-- add-in is on and no gate stops it.
local function recorded_status(addin, path, state, version)
  if state ~= "on" then
    return state == "off" and string.format(messages.not_installed, addin) or messages.not_found
  end
  check_zone(path)
  check_disabled(nil, nil, path, version)
end

-- The same asked of every Excel that runs, or of one started for it, which
-- is closed again.
local function excels_status(app, addin, path, xls, beside)
  local started = false
  if not xls then
    xls = luacom.CreateObject(app)
    started = true
  end
  local answer
  local ok, err = pcall(function()
    if started then
      -- Its process, learnt as it appeared, as an install learns it.
      luacom.WatchProcess(xls["Hwnd"])
    end
    local excels = { xls, unpack(beside) }
    local on, off, entries, listed_anywhere = states_in(excels, addin, path)
    if #on == 0 then
      answer = listed_anywhere and string.format(messages.not_installed, addin) or messages.not_found
      return
    end
    if #off > 0 then
      error(string.format(messages.disagree, addin, processes_of(excels, on), processes_of(excels, off)))
    end
    for _, i in ipairs(on) do
      check_zone(path or entries[i].FullName)
      check_disabled(excels[i], entries[i], path)
    end
  end)
  if not ok then
    if luacom.QuitStarted(xls) == "busy" then
      error(string.format(messages.quit_ended, tostring(err)), 0)
    end
    error(err, 0)
  end
  quit_started(xls)
  return answer
end

-- Whether the add-in is on, and would run: asked of every Excel of the user,
-- or, by file while none runs, read from Excel's record in the user's
-- registry, so that no Excel is started for it. By title, with none
-- running, an Excel is started as an install starts one, and closed. It
-- changes nothing: no put, no add. A gate that would keep Excel from running
-- an add-in that is on (the mark of the web, Disabled Items) fails it,
-- naming the gate.
local function status(addin, path)
  local app = "Excel.Application"
  local xls = reach(app)
  local beside = xls and others(app, xls) or {}
  local state, version
  if not xls and path then
    state, version = luacom.RecordedState(app, path)
  end
  -- Where the registered Excel's version is not known, its record cannot be
  -- found: a started Excel is asked instead.
  local answer
  if version then
    answer = recorded_status(addin, path, state, version)
  else
    answer = excels_status(app, addin, path, xls, beside)
  end
  if answer then
    error(answer)
  end
  print(string.format(messages.is_installed, addin))
end

function main(addin, arg)
  local installed = true
  if arg == "uninstall" then
    installed = false
  elseif arg == "status" then
    installed = nil
  elseif arg ~= "install" then
    -- An unquoted path arrives split at its blanks, and only its first two
    -- pieces reach main: together they name a file, or hold a folder while
    -- the first alone names no file (a quoted path with a wrong word does).
    local joined = addin .. " " .. arg
    if names_file(joined) or (string.find(joined, "[\\/]") and not names_file(addin)) then
      error(messages.invalid_unquoted)
    end
    error(messages.invalid)
  end
  local path = file_of(addin)
  if path and installed and not luacom.FileExists(path) then
    error(string.format(messages.no_file, path))
  end
  if path and installed then
    check_zone(path)
  end
  -- Excel's add-ins belong to a user: a service account's Excel is nobody's.
  local account = luacom.ServiceAccount()
  if account then
    error(string.format(messages.service, account))
  end
  if installed == nil then
    return status(addin, path)
  end
  local xll = path and installed and is_xll(path)
  local addin_bits = xll and luacom.FileBits(path)
  if xll and not addin_bits then
    error(string.format(messages.not_a_library, path))
  end
  local app = "Excel.Application"
  -- An Excel that this run cannot reach would write its own add-ins over
  -- the change as it closes.
  local xls = reach(app)
  local beside = xls and others(app, xls) or {}
  local started = false
  if not xls then
    if xll then
      check_bits(path, addin_bits, luacom.ServerBits(app))
    end
    xls = luacom.CreateObject(app)
    started = true
  end
  -- Any failure from here on must not leave a started Excel running; the
  -- original error is passed on unchanged.
  local found = true
  local ok, err = pcall(function()
    if started then
      -- Its process, learnt as it appeared, confirmed where Excel answers.
      luacom.WatchProcess(xls.Hwnd)
    elseif xll then
      check_bits(path, addin_bits, luacom.WindowBits(xls.Hwnd))
    end
    if #beside > 0 then
      found = switch_all({ xls, unpack(beside) }, addin, path, installed)
      if found then
        print("Add-In Load Successfully " .. arg .. "ed " .. addin)
      end
      return
    end
    local xaddin = find_in(xls, addin, path, installed)
    if xaddin and installed then
      check_disabled(xls, xaddin, path)
    end
    if xaddin then
      xaddin.Installed = installed
      print("Add-In Load Successfully " .. arg .. "ed " .. addin)
    else
      found = false
    end
  end)
  if not ok then
    -- The first error is the one reported; an Excel that stayed busy
    -- through Quit too was ended, and the message says so.
    if luacom.QuitStarted(xls) == "busy" then
      error(string.format(messages.quit_ended, tostring(err)), 0)
    end
    error(err, 0)
  end
  quit_started(xls)
  if not found then
    error(messages.not_found)
  end
end
