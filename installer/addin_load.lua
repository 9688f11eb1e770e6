-- Installs or uninstalls an Excel add-in by name through COM automation.
-- The host opens the automation binding and provides the global luacom;
-- this script does not load it itself.

function main(addin, arg)
  local installed = true
  if arg == "uninstall" then
    installed = false
  elseif arg ~= "install" then
    error("Invalid argument.  Please supply 'install' or 'uninstall'")
  end
  local app = "Excel.Application"
  local xls = luacom.GetObject(app)
  local quit = function() end
  if not xls then
    xls = luacom.CreateObject(app)
    -- Closes the started instance once, whichever path gets there first.
    quit = function()
      quit = function() end
      xls:Quit()
    end
  end
  -- Any failure from here on must not leave a started Excel running; the
  -- original error is passed on unchanged.
  local ok, err = pcall(function()
    local xaddin = xls.Application.AddIns(addin)
    if xaddin then
      xaddin.Installed = installed
    else
      quit()
      error("Could not find Add-In")
    end
    print("Add-In Load Successfully " .. arg .. "ed " .. addin)
  end)
  if not ok then
    pcall(quit)
    error(err, 0)
  end
  quit()
end
