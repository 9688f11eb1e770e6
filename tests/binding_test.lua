-- The binding as a Lua module over the simulated platform: members, calls in
-- dot and method form, the default member, nil for a missing item, and the
-- texts of its errors.
--   LUA_CPATH=<dir of libluacom.so>/lib?.so lua5.1 binding_test.lua

-- The stand-in takes its world and journal from the environment of the
-- process, so the test runs itself again with them set.
if not os.getenv("EXCEL_STANDIN_JOURNAL") then
  local world, journal, started = os.tmpname(), os.tmpname(), os.tmpname()
  local f = assert(io.open(world, "w"))
  f:write('{"addins": [{"title": "Solver Add-in"}, {"title": "Euro Currency Tools", "installed": true}]}')
  f:close()
  local function run(part)
    os.remove(journal)
    os.remove(started)
    local command = string.format("EXCEL_STANDIN_WORLD=%q EXCEL_STANDIN_JOURNAL=%q EXCEL_STANDIN_STARTED=%q"
                                  .. " BINDING_TEST_PART=%s %q %q", world, journal, started, part, arg[-1], arg[0])
    local status = os.execute(command)
    local g = io.open(started)
    local left = g and g:read("*a")
    if g then
      g:close()
    end
    return status == 0, left
  end
  local passed = run("objects")
  -- An instance that the script started and never quit is ended as the
  -- state closes, whatever the script did.
  local left_ok, left = run("left")
  if not left_ok or left ~= "gone" then
    io.stderr:write("FAIL a started instance left by the script is ended with the state: ", tostring(left), "\n")
    passed = false
  end
  os.remove(world)
  os.remove(journal)
  os.remove(started)
  os.exit(passed and 0 or 1)
end
if os.getenv("BINDING_TEST_PART") == "left" then
  local xls = require("luacom").CreateObject("Excel.Application")
  assert(xls.Application.AddIns.Count == 2)
  return
end
local journal = os.getenv("EXCEL_STANDIN_JOURNAL")

local failures = 0
local function check(what, ok, detail)
  if not ok then
    failures = failures + 1
    io.stderr:write("FAIL ", what, detail and (": " .. tostring(detail)) or "", "\n")
  end
end

-- The binding's failures are error values whose string form is the message.
local function raises(what, expected, f, ...)
  local ok, err = pcall(f, ...)
  check(what, not ok and tostring(err) == expected, ok and "no error" or tostring(err))
  return err
end

local function read_journal()
  local lines = {}
  local j = io.open(journal)
  if j then
    for line in j:lines() do
      lines[#lines + 1] = line
    end
    j:close()
  end
  return table.concat(lines, "|")
end

local luacom = require "luacom"
check("the module is the global table", luacom == _G.luacom)

check("nothing runs to attach to", luacom.GetObject("Excel.Application") == nil)
local xls = luacom.CreateObject("Excel.Application")
check("an object", type(xls) == "userdata")
check("its name", tostring(xls) == "automation object (Excel.Application)", tostring(xls))
check("the metatable is kept from scripts", getmetatable(xls) == "luacom.object", getmetatable(xls))

-- Members: a property is read, a method is handed out to be called.
local app = xls.Application
local addins = app.AddIns
check("a property's value", addins.Count == 2, addins.Count)
check("a method is a function", type(app.Quit) == "function")
check("member names ignore letter case", addins.count == 2)

-- Calls: dot form, method form (the receiver is dropped), the default member.
local solver = addins.Item("Solver Add-in")
check("dot form", solver and solver.Title == "Solver Add-in")
check("method form", addins:Item("solver add-in").Title == "Solver Add-in")
check("the default member", addins("Euro Currency Tools").Installed == true)
check("by position", addins(2).Title == "Euro Currency Tools")
check("a missing item is nil", addins("Nonesuch") == nil)
check("past the end is nil", addins(3) == nil)

solver.Installed = true
check("an assignment reaches Excel", addins("Solver Add-in").Installed == true)

-- Errors: the member, Excel's or the system's text, and the code.
raises("an unknown member", "Nonesuch failed: Unknown name. (0x80020006)", function() return app.Nonesuch end)
raises("a value of the wrong type", "Installed failed: Type mismatch. (0x80020005)",
       function() solver.Installed = "yes" end)
raises("a read-only property", "Title failed: Member not found. (0x80020003)",
       function() solver.Title = "x" end)
raises("a table as an argument", "cannot pass a table value to Item", function() return addins:Item({}) end)
raises("a function assigned", "cannot assign a function value to Installed",
       function() solver.Installed = print end)
raises("too many arguments", "AddIns failed: Invalid number of parameters. (0x8002000E)",
       function() return addins("a", "b") end)
raises("an unregistered class", "CreateObject(Nonesuch.Application) failed: Class not registered (0x80040154)",
       luacom.CreateObject, "Nonesuch.Application")

-- An error value carries what failed, the HRESULT and the reason apart, so
-- that a script tests the code and not the text; one of the script's own
-- making has no code.
for _, case in ipairs({
  {"an unknown member", function() return app.Nonesuch end, "Nonesuch", 0x80020006, "Unknown name."},
  {"nothing to pass", function() return addins:Item(print) end, "Item", nil, "cannot pass a function value to Item"},
}) do
  local label, f, what, code, text = case[1], case[2], case[3], case[4], case[5]
  local ok, err = pcall(f)
  check(label .. ": an error value", not ok and type(err) == "table", tostring(err))
  if type(err) == "table" then
    check(label .. ": what", err.what == what, err.what)
    check(label .. ": code", err.code == code, err.code)
    check(label .. ": text", text == nil or err.text == text, err.text)
    check(label .. ": the message is whole", code == nil or tostring(err) ==
          string.format("%s failed: %s (0x%08X)", what, err.text, code), tostring(err))
  end
end

-- A finaliser called by hand leaves an object that says so when used again.
local gc = debug.getmetatable(solver).__gc
gc(solver)
gc(solver)
check("a released object's name", tostring(solver) == "automation object (released)", tostring(solver))
raises("reading a released object", "attempt to use a released automation object",
       function() return solver.Installed end)
raises("assigning to a released object", "attempt to use a released automation object",
       function() solver.Installed = false end)
raises("passing a released object", "cannot pass released automation object to Item",
       function() return addins:Item(solver) end)
local quit = app.Quit
gc(app)
raises("a method of a released object", "attempt to use a released automation object", quit, app)

-- Names as Windows reads them: only the dots and blanks that end the name
-- go, and every other byte stays as given, even one that is no UTF-8.
for _, case in ipairs({
  {"C:\\a\\x.xlam. .", "C:\\a\\x.xlam"},
  {"\255\254.xll.", "\255\254.xll"},
  {"x\237\160\128 .", "x\237\160\128"},
  {"C:\\a.\\..", "C:\\a.\\.."},
  {"Solver Add-in", "Solver Add-in"},
}) do
  check("PlainName " .. case[1], luacom.PlainName(case[1]) == case[2], luacom.PlainName(case[1]))
end
check("a device's name", luacom.NamesDevice("C:\\x\\Con .XlAm.") == true)
check("a file's name", luacom.NamesDevice("C:\\x\\Contoso.xlam") == false)
-- A file that nothing marks is on this computer, zone 0.
check("no world file is marked", luacom.ZoneId(arg[0]) == 0, luacom.ZoneId(arg[0]))
-- Office's settings as plain booleans, none set in the built-in world.
local policies = luacom.OfficePolicies("16.0", "C:\\AddIns\\Contoso.xlam")
for _, key in ipairs({"all_disabled", "managed_disabled", "signature_required", "macro_signature_required"}) do
  check("no policy " .. key, policies[key] == false, tostring(policies[key]))
end
check("no Trusted Location listed", luacom.TrustedLocation(arg[0], "Excel.Application", "16.0") == false)
check("no Trusted Location of any version", luacom.TrustedLocation(arg[0], "Excel.Application") == false)
check("no signature state of a file that is no add-in", luacom.Signed(arg[0]) == nil)
check("no signature state of an .xll that is not there", luacom.Signed(arg[0] .. ".xll") == nil)
check("Excel has disabled nothing", next(luacom.DisabledItems()) == nil)
-- Workbooks(n) reaches Excel's default member, Item(n) its own.
local books = xls.Workbooks
local book = books.Add()
check("Workbooks(n)", books(1) ~= nil and books(2) == nil)
check("Workbooks.Item(n)", books.Item(1) ~= nil and books:Item(2) == nil)
book.Close(false)

xls:Quit()
check("the journal", read_journal() ==
      "start|get Application|get AddIns|get Count|get Count|get Count|lookup Solver Add-in|get Title|lookup solver add-in|get Title|" ..
      "lookup Euro Currency Tools|get Installed|lookup 2|get Title|lookup Nonesuch|lookup 3|" ..
      "put Installed true|lookup Solver Add-in|get Installed|get Workbooks|add workbook|close workbook false|quit",
      read_journal())

if failures > 0 then
  io.stderr:write(failures, " failed\n")
  os.exit(1)
end
print("ok")
