-- Installs or uninstalls an Excel add-in, by its title or by its file,
-- through COM automation. The host opens the automation binding and
-- provides the global luacom; this script does not load it itself.

-- Every text the script raises, in one table: the administrator's guide is
-- checked against it. A %s is where a run fills something in.
local messages = {
  invalid = "Invalid argument.  Please supply 'install' or 'uninstall'",
  not_found = "Could not find Add-In",
  no_file = "No add-in file at %s",
  service = "addin_load runs as %s, whose Excel is no user's: run it as the user whose Excel is to change"
    .. " (on Intune, set Install behavior to User)",
  unreachable = "Excel is running, but this run cannot reach it (it runs elevated, or another program started it):"
    .. " close Excel, or run addin_load as its user at the same level",
  not_closed = "Excel did not close within 60 seconds of Quit and was ended: the change may not be saved",
}

-- A name with a folder in it and an add-in's extension names a file;
-- every other name is a title.
local function names_file(name)
  local lower = string.lower(name)
  return string.find(name, "[\\/]") ~= nil
    and (string.sub(lower, -5) == ".xlam" or string.sub(lower, -4) == ".xla" or string.sub(lower, -4) == ".xll")
end

-- The add-in that Excel lists under a full name; Windows ignores letter case.
local function listed(addins, path)
  local wanted = string.lower(path)
  for i = 1, addins.Count do
    local xaddin = addins(i)
    if xaddin and string.lower(xaddin.FullName) == wanted then
      return xaddin
    end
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
  elseif type(result) ~= "table" or result.code ~= 0x800A03EC then
    error(result, 0)
  end
  local book = xls.Workbooks.Add()
  ok, result = pcall(addins.Add, path, false)
  local closed, failure = pcall(book.Close, false)
  if not ok then
    error(result, 0)
  elseif not closed then
    error(failure, 0)
  end
  return result
end

function main(addin, arg)
  local installed = true
  if arg == "uninstall" then
    installed = false
  elseif arg ~= "install" then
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
  local app = "Excel.Application"
  local xls = luacom.GetObject(app)
  local quit = function() end
  local started = false
  if not xls then
    -- An Excel that this run cannot reach would write its own add-ins over
    -- the change as it closes.
    if luacom.ServerRunning(app, 10) then
      error(messages.unreachable)
    end
    xls = luacom.CreateObject(app)
    started = true
    -- Closes the started instance once, whichever path gets there first, and
    -- waits for it to end: Excel saves its add-ins as it closes, once its
    -- clients have let go of it.
    quit = function()
      quit = function() end
      xls:Quit()
      xls = nil
      collectgarbage()
      if not luacom.AwaitProcess(60) then
        error(messages.not_closed)
      end
    end
  end
  -- Any failure from here on must not leave a started Excel running; the
  -- original error is passed on unchanged.
  local found = true
  local ok, err = pcall(function()
    if started then
      -- Its process, learnt at once, is ended should it hang.
      luacom.WatchProcess(xls.Hwnd)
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
    pcall(quit)
    error(err, 0)
  end
  quit()
  if not found then
    error(messages.not_found)
  end
end
