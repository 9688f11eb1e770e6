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
}

-- How often, and how many times, an Excel that runs but that GetObject
-- cannot find yet is asked again: Excel enters the running object table
-- only once it has started up, seconds after its process appears.
local reach_pause, reach_tries = 0.25, 40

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
-- (an 8.3 name, other letter case, a \\?\ prefix).
local function listed(addins, path)
  for i = 1, addins.Count do
    local xaddin = addins(i)
    if xaddin and luacom.SameFile(xaddin.FullName, path) then
      return xaddin
    end
  end
end

-- Excel's refusal of AddIns.Add while no workbook is open.
local function needs_workbook(failure)
  return type(failure) == "table" and failure.code == 0x800A03EC
end

-- Lists a file that Excel does not list yet. Some Excel versions refuse
-- while no workbook is open, as in an Excel started for this run: then a
-- workbook is opened for the time of the call, and closed unsaved whatever
-- happens.
local function add(xls, addins, path)
  local ok, result = pcall(addins.Add, path, false)
  if ok then
    return result
  elseif not needs_workbook(result) then
    error(result, 0)
  end
  local book
  ok, result = pcall(function()
    local books = xls.Workbooks
    local before = books.Count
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

function main(addin, arg)
  local installed = true
  if arg == "uninstall" then
    installed = false
  elseif arg ~= "install" then
    if names_file(addin .. " " .. arg) then
      error(messages.invalid_unquoted)
    end
    error(messages.invalid)
  end
  local path = names_file(addin) and luacom.FullPath(addin)
  if path and installed and not luacom.FileExists(path) then
    error(string.format(messages.no_file, path))
  end
  -- Excel's add-ins belong to a user: a service account's Excel is nobody's.
  local account = luacom.ServiceAccount()
  if account then
    error(string.format(messages.service, account))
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
    local addins = xls.Application.AddIns
    local xaddin
    if not path then
      xaddin = addins(addin)
    else
      xaddin = listed(addins, path) or installed and add(xls, addins, path)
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
