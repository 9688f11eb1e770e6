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
  quit_ended_unchanged = "%s; the Excel that this run started was ended: nothing was changed",
  start_ended = "%s; the Excel that COM had started for this run was ended: nothing was changed",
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
  too_many_excels = "Excel runs in %s processes (%s), more than the %s that one run changes together: close the"
    .. " other Excels and run again",
  several_unreachable = "Excel runs in %s processes (%s) and this run can reach only %s: close the other Excel,"
    .. " or save a workbook in it, and run again",
  set_back = "%s; the Excels that had taken the change were set back: nothing was changed",
  -- Excel has no call that unlists a file: one that an earlier Excel
  -- listed for this run stays listed there, switched off.
  set_back_listed = "%s; the Excels that had taken the change were set back, and list %s, switched off",
  listed_earlier = "%s; the Excels before it list %s, switched off, and nothing else was changed",
  not_set_back = "%s; setting back the Excels that had taken the change failed too (%s): the add-in's state"
    .. " differs between them: close every Excel but one and run again",
  several_files = "Excel lists %s for several files that are there (%s), and two add-ins of one name cannot both be"
    .. " open: install the add-in by its file",
  files_gone = "Excel lists %s only for files that are gone (%s): install the add-in by its file",
  all_disabled = "Excel %s is set to disable all application add-ins (the policy \"Disable all Application Add-ins\","
    .. " or the Trust Center): an administrator can lift the policy, or the user clear the setting",
  managed_disabled = "%s is always disabled by the policy \"List of managed add-ins\" of Excel %s: an administrator"
    .. " can set its value to 1 (always enabled) or 2 (the user decides)",
  unsigned = "%s carries no signature, and Excel %s runs only signed add-ins (the policy \"Require that application"
    .. " add-ins are signed by Trusted Publisher\"): install a signed build, or have an administrator lift the policy",
  unsigned_macros = "%s carries no signed VBA project, and Excel %s loads only signed always-loaded macros (the"
    .. " policy requirealwaysonmacrosig): install a signed build, or have an administrator lift the policy",
  not_opened = "Excel switched on %s but did not open it: the file may be damaged, or not an add-in",
  too_many_entries = "Excel lists %s entries of %s, more than the %s beside it that a run switches: remove the older"
    .. " ones in File > Options > Add-ins, and run again",
  is_installed = "%s is installed",
  not_installed = "%s is not installed",
  disagree = "The Excels disagree on %s: it is on in process %s and off in process %s",
}

-- The planner: what a run does, decided from plain facts, with no call into
-- Excel and no global read, so that tests/planner_test.lua can load this
-- chunk as it is and drive it by its own table. The executor below gathers
-- the facts with reading calls only, asks the planner, makes the calls of
-- its answer and hands their outcomes back to it.
--   A refusal is { key = <a key of messages>, args = { ... } }; the executor
--   raises it from the one error(messages.KEY) of that key.
--   most(facts): facts.processes, the Excel processes of the session, and
--     facts.most, how many one run changes together: a refusal, or nil.
--   beside(facts): the other Excels to reach. facts.processes are the Excel
--     processes of the session, facts.attached the process of the Excel that
--     GetObject found, facts.candidates the process of each running object's
--     Application in the table's order (false for one that is no Excel's).
--     Gives { reach = { candidate index, ... } } or a refusal.
--   reached_all(facts): the same facts, the candidates so far: whether every
--     Excel process is reached, so that the table is asked no further.
--   listing(facts): for one Excel, given facts.installed (the word), facts.file
--     (true by file, false by title) and facts.listed, "add" (list the file first),
--     "use" or "skip" (nothing to switch off there), or a refusal.
--   switch(facts): facts.installed and facts.excels[i] = { listed = bool,
--     prior = its Installed, read where several Excels run, added = true where
--     this run listed the file there }, facts.file the file (by file). Gives
--     { steps = { { excel = i, put = value, back = value to set back }, ... },
--     listed = the file where this run listed it somewhere } in the order to
--     make them, or a refusal.
--   unlisted(facts): finding or listing the add-in failed with facts.failure
--     after this run had listed facts.file in an earlier Excel (facts.added):
--     the refusal, or { failure = failure }.
--   disabled(facts): facts.items are Disabled Items by Excel version,
--     facts.excels[i] = { version, file }, facts.same(a, b) the one rule by
--     which two file names are one file. A refusal, or nil.
--   status(facts): for `status`, facts.name (the add-in as given) and either
--     facts.record (Excel's record while no Excel runs: "on", "off", or false
--     where it does not name the file) or facts.excels[i] = { listed = bool,
--     on = its Installed, process = its id where several run }. Gives
--     { installed = true } (the gates then decide) or a refusal.
--   failed(plan, at, failure, backs): the put of step `at` failed with
--     `failure`: first with backs nil, it gives the set-backs to make
--     ({ { excel, value }, ... }); then, given each one's outcome (true, or
--     its failure), the refusal that ends the run, or { failure = failure }
--     where nothing had to be set back: the failure itself is raised.
--   entries(facts): by title, in one Excel: facts.title, facts.installed,
--     facts.limit (the further entries that a run switches at most) and
--     facts.entries, Excel's own answer to AddIns(title) first, then every
--     other entry of that title in its order, each { file = its FullName,
--     there = whether that file is there } for an install and { on = its
--     Installed } for an uninstall (read only where there are several).
--     Gives { use = the entry to switch, off = { further entries to switch
--     off } } or a refusal.
--   same_name(facts): an install by file, in one Excel: facts.name the file's
--     name, facts.limit, facts.entries the other entries that it lists of
--     that name, each { name = its file's name, on = its Installed }. The
--     entries to switch off beside it, in the same change, or a refusal.
--   policies(facts): before an install, in one Excel: facts.version,
--     facts.file, facts.policies as the binding reads them for that version,
--     facts.signed (nil: not known). A refusal, or nil.
--   zone(facts): before an install by file: facts.zone (nil: none),
--     facts.threshold the zone from which Excel blocks a file's code,
--     facts.trusted whether the file lies in a Trusted Location. A refusal,
--     or nil.
--   asks_open(facts): after the switch-on, whether an Excel of facts.version
--     is asked whether it opened an entry whose Installed was facts.prior.
--   unopened(plan, open, backs, name): open[at] is what the step's Excel
--     answered to IsOpen (nil: not asked). Nil where none said false; else
--     first (backs nil) the set-backs of every step, then, given their
--     outcomes, the refusal.
--   started(facts): CreateObject failed with facts.failure; facts.ended where
--     COM had started Excel's process, which the binding ended: the refusal,
--     or { failure = failure }.
--   quit(facts): what QuitStarted answered (facts.outcome, facts.failure),
--     facts.first the run's own failure where it had one, facts.changing
--     whether the change had been asked for: the refusal to raise,
--     { failure = ... } to raise as it is, or nil where the run goes on.
-- To add a rule: first a row in tests/planner_test.lua (the rule's name,
-- the facts in, the plan or the refusal out), which fails; then each fact
-- that it needs, a field of that rule's facts, gathered in the executor by
-- reading calls only; then the rule here, pure over its facts. A rule for a
-- failed call is a case of `failed` (or a function like it), which the
-- executor calls with that call's outcome. A new refusal is a new key of
-- messages, raised from the one error(messages.KEY) of that key in the
-- executor; the scenario table and the administrator's guide name it so.
local planner = {}

-- Each Excel costs the run its calls, and the run's bound counts so many.
function planner.most(facts)
  if #facts.processes > facts.most then
    return { key = "too_many_excels", args = { #facts.processes, table.concat(facts.processes, ", "), facts.most } }
  end
end

-- Excel's rule for titles: ASCII letters without case, every other byte as
-- it is.
local function title_key(title)
  return (string.gsub(title, "[A-Z]", function(letter)
    return string.char(string.byte(letter) + 32)
  end))
end

-- One title over several files: after an upgrade that moved an add-in, or
-- beside a versioned folder, Excel lists each file under the one title, and
-- answers AddIns(title) with the first, often the older one. An uninstall
-- switches off each; an install switches on the one whose file is there,
-- as two files of one name cannot both be open.
function planner.entries(facts)
  local entries = facts.entries
  if #entries < 2 then
    return { use = 1, off = {} }
  elseif #entries - 1 > facts.limit then
    return { key = "too_many_entries", args = { #entries, facts.title, facts.limit } }
  end
  if not facts.installed then
    local off = {}
    for i = 2, #entries do
      if entries[i].on then
        off[#off + 1] = i
      end
    end
    return { use = 1, off = off }
  end
  local there, gone = {}, {}
  for i, entry in ipairs(entries) do
    if entry.there then
      there[#there + 1] = i
    else
      gone[#gone + 1] = entry.file
    end
  end
  if #there == 1 then
    return { use = there[1], off = {} }
  elseif #there == 0 then
    return { key = "files_gone", args = { facts.title, table.concat(gone, ", ") } }
  end
  local files = {}
  for _, i in ipairs(there) do
    files[#files + 1] = entries[i].file
  end
  return { key = "several_files", args = { facts.title, table.concat(files, ", ") } }
end

-- Excel cannot open two files of one name: an install by file switches off
-- every other entry of that name that is on, as an upgrade to a new folder
-- leaves the old one listed.
function planner.same_name(facts)
  if #facts.entries > facts.limit then
    return { key = "too_many_entries", args = { #facts.entries + 1, facts.name, facts.limit } }
  end
  local off = {}
  for i, entry in ipairs(facts.entries) do
    if entry.on and title_key(entry.name) == title_key(facts.name) then
      off[#off + 1] = i
    end
  end
  return off
end

-- Office's policies, for the Excel's own version, refuse an install that
-- Excel would not run. A signature that is present is left to Excel to
-- trust, and one whose state is not known (an .xla) to Excel altogether.
function planner.policies(facts)
  local set = facts.policies
  if set.all_disabled then
    return { key = "all_disabled", args = { facts.version } }
  elseif set.managed_disabled then
    return { key = "managed_disabled", args = { facts.file, facts.version } }
  elseif facts.signed ~= false then
    return nil
  elseif set.signature_required then
    return { key = "unsigned", args = { facts.file, facts.version } }
  elseif set.macro_signature_required and not string.find(string.lower(facts.file), "%.xll$") then
    return { key = "unsigned_macros", args = { facts.file, facts.version } }
  end
end

-- Excel blocks the code of a file from the internet (the mark of the web,
-- or a location that Windows puts in the Internet zone: 3, or 4 for
-- Restricted), unless the file lies in one of its Trusted Locations.
function planner.zone(facts)
  if facts.zone and facts.zone >= facts.threshold and not facts.trusted then
    return { key = "marked", args = { facts.file } }
  end
end

-- Excel 2010 (Version 14) and later say whether an add-in is open. One that
-- was on already is not asked: an Excel started by automation does not load
-- the add-ins of its OPEN list.
function planner.asks_open(facts)
  return facts.prior == false and (tonumber(string.match(facts.version or "", "^%d+")) or 0) >= 14
end

-- Switched on but not opened: every step is set back, as a failed put's
-- are, and the refusal says so.
function planner.unopened(plan, open, backs, name)
  local closed = false
  for at = 1, #plan.steps do
    closed = closed or open[at] == false
  end
  if not closed then
    return nil
  end
  if not backs then
    local set_backs = {}
    for _, step in ipairs(plan.steps) do
      set_backs[#set_backs + 1] = { excel = step.excel, further = step.further, value = step.back }
    end
    return set_backs
  end
  local failure = messages.not_opened:format(name)
  for _, outcome in ipairs(backs) do
    if outcome ~= true then
      return { key = "not_set_back", args = { failure, tostring(outcome) } }
    end
  end
  return { key = "not_opened", args = { name } }
end

function planner.beside(facts)
  local excel, reached, reach = {}, {}, {}
  for _, id in ipairs(facts.processes) do
    excel[id] = true
  end
  reached[facts.attached or 0] = true
  for i, id in ipairs(facts.candidates) do
    if id and excel[id] and not reached[id] then
      reached[id] = true
      reach[#reach + 1] = i
    end
  end
  local reachable = {}
  for _, id in ipairs(facts.processes) do
    if reached[id] then
      reachable[#reachable + 1] = id
    end
  end
  if #reachable < #facts.processes then
    return { key = "several_unreachable", args = { #facts.processes, table.concat(facts.processes, ", "),
      table.concat(reachable, ", ") } }
  end
  return { reach = reach }
end

-- Every Excel process is reached once the one attached to and the
-- candidates so far hold each: asking the table further would only call
-- into other programs.
function planner.reached_all(facts)
  local reached = { [facts.attached or 0] = true }
  for _, id in ipairs(facts.candidates) do
    if id then
      reached[id] = true
    end
  end
  for _, id in ipairs(facts.processes) do
    if not reached[id] then
      return false
    end
  end
  return true
end

-- An Excel that does not list an add-in to switch off has it off already;
-- one that cannot list an add-in to switch on fails the run before any
-- change. A file that it does not list yet is listed first.
function planner.listing(facts)
  if facts.listed then
    return "use"
  elseif not facts.installed then
    return "skip"
  elseif facts.file then
    return "add"
  end
  return { key = "not_found", args = {} }
end

-- Every Excel takes the change, or none keeps it: each is set back to what
-- it had itself.
function planner.switch(facts)
  local steps, listed = {}, nil
  for i, excel in ipairs(facts.excels) do
    -- Further entries go off first, so that no two of one name are on at once.
    for k in ipairs(excel.further or {}) do
      steps[#steps + 1] = { excel = i, further = k, put = false, back = true }
    end
    if excel.listed then
      steps[#steps + 1] = { excel = i, put = facts.installed, back = excel.prior }
    elseif facts.installed then
      return { key = "not_found", args = {} }
    end
    listed = listed or excel.added and facts.file or nil
  end
  if #steps == 0 then
    return { key = "not_found", args = {} }
  end
  return { steps = steps, listed = listed }
end

-- Excel has no call that unlists a file: where a later Excel fails before
-- any change, the earlier ones that this run listed it in keep it, off.
function planner.unlisted(facts)
  if facts.added then
    return { key = "listed_earlier", args = { tostring(facts.failure), facts.file } }
  end
  return { failure = facts.failure }
end

-- Excel does not load an add-in that it has disabled after a failure,
-- whatever Installed says: its own version's Disabled Items, no other's.
function planner.disabled(facts)
  for _, excel in ipairs(facts.excels) do
    for _, item in ipairs(excel.version and facts.items[excel.version] or {}) do
      if facts.same(item, excel.file) then
        return { key = "disabled", args = { excel.file } }
      end
    end
  end
end

-- Whether an add-in is on: in Excel's record while none runs, else in every
-- Excel, where one that does not list it has it off. Excels not of one mind
-- are named by their processes: whichever closes last decides.
function planner.status(facts)
  if facts.record ~= nil then
    if facts.record == "on" then
      return { installed = true }
    elseif facts.record == "off" then
      return { key = "not_installed", args = { facts.name } }
    end
    return { key = "not_found", args = {} }
  end
  local on, off, listed = {}, {}, false
  for _, excel in ipairs(facts.excels) do
    listed = listed or excel.listed
    local side = excel.listed and excel.on and on or off
    side[#side + 1] = tostring(excel.process)
  end
  if #off == 0 then
    return { installed = true }
  elseif #on > 0 then
    return { key = "disagree", args = { facts.name, table.concat(on, ", "), table.concat(off, ", ") } }
  elseif listed then
    return { key = "not_installed", args = { facts.name } }
  end
  return { key = "not_found", args = {} }
end

-- Whether an Excel where the add-in is on would run it: the first gate
-- that says otherwise, of the ones an install passes before its change
-- (Office's policies, then the zone, then Disabled Items), each read for
-- that Excel's own version.
function planner.runs(facts)
  return planner.policies(facts) or planner.zone(facts) or planner.disabled({ items = facts.items,
    same = facts.same, excels = { { version = facts.version, file = facts.file } } })
end

-- One title over several files, for status: Excel opens the files of its
-- list in order as it starts, skipping one that is gone, and cannot open a
-- second of one name; so the entry that it would open is the first that is
-- on whose file is there. Where none is on, Excel's own answer, which is
-- off; where each that is on has its file gone, Excel opens none of them.
function planner.opened(facts)
  local entries = facts.entries
  if #entries < 2 then
    return { use = 1 }
  end
  local gone = {}
  for i, entry in ipairs(entries) do
    if entry.on and entry.there then
      return { use = i }
    elseif entry.on then
      gone[#gone + 1] = entry.file
    end
  end
  if #gone == 0 then
    return { use = 1 }
  end
  return { key = "files_gone", args = { facts.title, table.concat(gone, ", ") } }
end

-- A put that fails after others have taken the change sets those back, in
-- their order; the first set-back that fails is the one reported.
function planner.failed(plan, at, failure, backs)
  if not backs then
    local set_backs = {}
    for j = 1, at - 1 do
      set_backs[#set_backs + 1] = { excel = plan.steps[j].excel, further = plan.steps[j].further,
        value = plan.steps[j].back }
    end
    return set_backs
  end
  if #backs == 0 then
    return { failure = failure }
  end
  for _, outcome in ipairs(backs) do
    if outcome ~= true then
      return { key = "not_set_back", args = { tostring(failure), tostring(outcome) } }
    end
  end
  if plan.listed then
    return { key = "set_back_listed", args = { tostring(failure), plan.listed } }
  end
  return { key = "set_back", args = { tostring(failure) } }
end

-- A start that failed after COM had started Excel's process: the binding
-- ended that process, which would block every later run, and says so.
function planner.started(facts)
  if facts.ended then
    return { key = "start_ended", args = { tostring(facts.failure) } }
  end
  return { failure = facts.failure }
end

-- What the end of the Excel that this run started says: the run's own
-- failure first, where it had one; an Excel that was ended lost a change
-- only where one had been asked for.
function planner.quit(facts)
  local outcome, first = facts.outcome, facts.first
  local ended = facts.changing and "quit_ended" or "quit_ended_unchanged"
  if first and outcome ~= "busy" then
    return { failure = first }
  elseif outcome == "not_closed" then
    return { key = "not_closed", args = { facts.close_seconds } }
  elseif outcome == "ended" or outcome == "busy" then
    return { key = ended, args = { tostring(first or facts.failure) } }
  elseif outcome == "had_gone" then
    return { key = "quit_gone", args = { tostring(facts.failure) } }
  elseif outcome then
    return { failure = facts.failure }
  end
end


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

-- Visits the entries that Excel lists, in its order, until `visit` answers
-- true; that entry, or nil. A scan has a bound of its own, counted once in a
-- run's bound however many Excels it reads, by which the next run waits for
-- this: every Excel's scan ends by `deadline`.
local function scan(addins, visit, deadline)
  local count = addins.Count
  for i = 1, count do
    if luacom.Clock() > deadline then
      error(messages.scan_timeout:format(count, luacom.ScanSeconds))
    end
    local entry = addins(i)
    if entry and visit(entry) then
      return entry
    end
  end
end

-- A path's last component.
local function file_name(path)
  return string.match(path, "[^\\/]*$")
end

-- The add-in that Excel lists for a file, under any spelling of its path
-- (an 8.3 name, other letter case, a \\?\ prefix). Given `others`, the scan
-- reads every entry, and adds to it each other entry whose file has the
-- same name, with that name.
local function listed(addins, path, others, deadline)
  local found
  scan(addins, function(entry)
    local full = entry.FullName
    if not found and luacom.SameFile(full, path) then
      found = entry
      return not others
    end
    if others and title_key(file_name(full)) == title_key(file_name(path)) then
      others[#others + 1] = { entry = entry, name = file_name(full) }
    end
  end, deadline)
  return found
end

-- Every entry that Excel lists under a title, by Excel's rule for titles:
-- its own answer to AddIns(title) first, then the others in its order. The
-- scan reads Count and each entry's Title; the first of that title is
-- Excel's own answer.
local function titled(addins, title, deadline)
  local answer = addins(title)
  if not answer then
    return {}
  end
  local found, key, passed = { answer }, title_key(title), false
  scan(addins, function(entry)
    if title_key(entry.Title) == key then
      if passed then
        found[#found + 1] = entry
      end
      passed = true
    end
  end, deadline)
  return found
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
      error(messages.workbooks_failed:format(tostring(made_or_failure)), 0)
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
-- Excel enters the running object table only once it has started up,
-- seconds after its process appears. The wait is bounded by the clock, as
-- the scan is: no pause starts that would end past the bound.
local function reach(app)
  local xls = luacom.GetObject(app)
  if xls then
    return xls
  end
  local pause, deadline = luacom.ReachPause, luacom.Clock() + luacom.ReachSeconds
  local seen = luacom.ServerProcesses(app)
  local changed = false
  while not xls and #seen > 0 and luacom.Clock() + pause <= deadline do
    luacom.Pause(pause)
    xls = luacom.GetObject(app)
    local now = luacom.ServerProcesses(app)
    changed = changed or table.concat(now, ",") ~= table.concat(seen, ",")
    seen = now
  end
  if xls or #seen == 0 then
    return xls
  elseif changed then
    error(messages.starting:format(table.concat(seen, ", ")))
  end
  error(messages.unreachable:format(table.concat(seen, ", ")))
end

-- The file that a name names, as Windows reads the name (the dots and
-- blanks that end it dropped), in full; nil for a title. A device (CON.xlam,
-- NUL.xll, a \\.\ path) is no add-in file: true beside the name.
local function file_of(addin)
  local name = luacom.PlainName(addin)
  if not names_file(name) then
    return nil
  end
  if luacom.NamesDevice(name) then
    return nil, true
  end
  return luacom.FullPath(name)
end

-- A file that Windows puts in the Internet zone, or beyond: refused before
-- Excel is reached where it lies in no Trusted Location of any Office
-- version of the user; else each Excel's own version decides. Its zone, for
-- that, where it is in such a zone.
local function raise_marked(refusal)
  error(messages.marked:format(unpack(refusal.args)))
end

local function check_zone(app, path)
  local zone = luacom.ZoneId(path)
  local threshold = luacom.InternetZone
  local refusal = planner.zone({ zone = zone, threshold = threshold, file = path, trusted = zone
    and zone >= threshold and luacom.TrustedLocation(path, app) })
  if refusal then
    raise_marked(refusal)
  end
  return zone and zone >= threshold and zone or nil
end

-- Office enters one Excel per class in the running object table, the one
-- that GetObject found; every other is reached through a workbook that it
-- has open, whose Application is its instance. Each Excel writes its own
-- add-ins as it closes, and the last to close wins: so where the session
-- runs more than one, every one is reached, one Application per process (by
-- its main window's), or the run is refused before anything changes,
-- naming them. The others, in the order reached, and the process of each
-- Excel (the one attached to first). Any program enters its documents in
-- the table, and an entry may outlive its object: one that holds no object,
-- or whose calls fail or are busy, is passed over at once, its calls named
-- by the entry; the table is asked only until every Excel is reached.
local function others(app, xls)
  local processes = luacom.ServerProcesses(app, true)
  if #processes < 2 then
    return {}, {}
  end
  local refusal = planner.most({ processes = processes, most = luacom.MostExcels })
  if refusal then
    error(messages.too_many_excels:format(unpack(refusal.args)))
  end
  local facts = { processes = processes, attached = luacom.WindowProcess(xls.Hwnd), candidates = {} }
  local instances = {}
  -- The table holds as many entries as the session has documents: past the
  -- walk's bound none is asked, and an Excel not reached by then is refused
  -- as one that cannot be reached.
  local deadline = luacom.Clock() + luacom.WalkSeconds
  local entry = luacom.RunningObjects(app)
  while not planner.reached_all(facts) do
    local name, object = nil, nil
    if luacom.Clock() <= deadline then
      name, object = entry()
    end
    if not name then
      break
    end
    -- An object of another program has no Application, or no Hwnd, or its
    -- window is no Excel's (another Office program's documents are there
    -- too).
    local ok, instance, id = false, nil, nil
    if object then
      ok, instance, id = pcall(function()
        local instance = object.Application
        return instance, luacom.WindowProcess(instance.Hwnd)
      end)
    end
    local i = #facts.candidates + 1
    instances[i] = ok and instance
    facts.candidates[i] = ok and id or false
  end
  local plan = planner.beside(facts)
  if plan.key == "several_unreachable" then
    error(messages.several_unreachable:format(unpack(plan.args)))
  end
  local found, ids = {}, { facts.attached or 0 }
  for _, i in ipairs(plan.reach) do
    found[#found + 1] = luacom.OfClass(instances[i], app)
    ids[#ids + 1] = facts.candidates[i]
  end
  return found, ids
end

-- Raises a refusal of the gates that stand between a listed add-in and an
-- Excel that runs it, each message from its one line.
local function refuse(refusal)
  local key, args = refusal.key, refusal.args
  if key == "several_files" then
    error(messages.several_files:format(unpack(args)))
  elseif key == "files_gone" then
    error(messages.files_gone:format(unpack(args)))
  elseif key == "all_disabled" then
    error(messages.all_disabled:format(unpack(args)))
  elseif key == "managed_disabled" then
    error(messages.managed_disabled:format(unpack(args)))
  elseif key == "unsigned" then
    error(messages.unsigned:format(unpack(args)))
  elseif key == "unsigned_macros" then
    error(messages.unsigned_macros:format(unpack(args)))
  elseif key == "too_many_entries" then
    error(messages.too_many_entries:format(unpack(args)))
  elseif key == "disabled" then
    error(messages.disabled:format(unpack(args)))
  end
  raise_marked(refusal)
end

-- Finds or lists the add-in in each Excel in turn, filling `found` as it
-- goes: each Excel's entry (false in an Excel that does not list it), the
-- further entries that each switches off beside it, by title the file of
-- each one's entry, and which Excels this run listed the file in. Nil where
-- one cannot list an add-in to switch on.
local function find_each(excels, addin, path, installed, found)
  local entries, further, files, added = found.entries, found.further, found.files, found.added
  local deadline = luacom.Clock() + luacom.ScanSeconds
  for i, xls in ipairs(excels) do
    local addins = xls.Application.AddIns
    local entry
    further[i] = {}
    if path then
      local others = installed and {} or nil
      entry = listed(addins, path, others, deadline)
      if others then
        local facts = { name = file_name(path), limit = luacom.FurtherEntries, entries = {} }
        for k, other in ipairs(others) do
          -- What each had is read only within the bound.
          facts.entries[k] = { name = other.name, on = #others <= facts.limit and other.entry.Installed }
        end
        local off = planner.same_name(facts)
        if off.key then
          refuse(off)
        end
        for _, k in ipairs(off) do
          further[i][#further[i] + 1] = others[k].entry
        end
      end
    else
      local found = titled(addins, addin, deadline)
      entry = found[1]
      local facts = { title = addin, installed = installed, limit = luacom.FurtherEntries, entries = {} }
      for k, one in ipairs(found) do
        if #found - 1 > facts.limit then
          facts.entries[k] = {}
        elseif #found > 1 and installed then
          local file = one.FullName
          facts.entries[k] = { file = file, there = luacom.FileExists(file) }
        elseif #found > 1 and k > 1 then
          facts.entries[k] = { on = one.Installed }
        else
          facts.entries[k] = {}
        end
      end
      if entry then
        local plan = planner.entries(facts)
        if plan.key then
          refuse(plan)
        end
        entry = found[plan.use]
        files[i] = facts.entries[plan.use].file
        for _, k in ipairs(plan.off) do
          further[i][#further[i] + 1] = found[k]
        end
      end
    end
    local step = planner.listing({ installed = installed, file = path ~= nil, listed = entry ~= nil })
    if step == "add" then
      entry = add(xls, addins, luacom.LongPath(path))
      added[i] = true
    elseif type(step) == "table" then
      return nil
    end
    entries[i] = entry or false
    if installed and not entry then
      return nil
    end
  end
  return found
end

-- The add-in in each Excel's own list, by title, or by file, listed once
-- where the planner says so: nil where one cannot list an add-in to switch
-- on, else what find_each gathered.
local function find_all(excels, addin, path, installed)
  local found = { entries = {}, further = {}, files = {}, added = {} }
  local ok, failure = pcall(function()
    return find_each(excels, addin, path, installed, found)
  end)
  if not ok then
    local outcome = planner.unlisted({ failure = failure, added = next(found.added) ~= nil, file = path })
    if outcome.key == "listed_earlier" then
      error(messages.listed_earlier:format(unpack(outcome.args)), 0)
    end
    error(outcome.failure, 0)
  end
  return failure
end

-- Excel does not load an add-in that it has disabled after a failure.
-- Only where Excel has disabled anything at all is each Excel asked which
-- version it is, and the listed add-in which file.
local function check_disabled(excels, entries, path, versions)
  local items = luacom.DisabledItems()
  if next(items) == nil then
    return
  end
  local facts = { items = items, excels = {}, same = luacom.SameFile }
  for i, xls in ipairs(excels) do
    local version = versions[i] or xls.Version
    facts.excels[i] = { version = version, file = items[version] and (path or entries[i].FullName) }
  end
  local refusal = planner.disabled(facts)
  if refusal then
    refuse(refusal)
  end
end

-- What Excel would not run, asked of each Excel by its own version before
-- any change: Office's policies, and a marked file outside its Trusted
-- Locations. `files` are the files of the Excels' entries, by title.
local function check_gates(app, versions, files, path, zone)
  for i, version in ipairs(versions) do
    local file = path or files[i]
    local set = luacom.OfficePolicies(version, file)
    local signed
    if set.signature_required or set.macro_signature_required then
      signed = luacom.Signed(file)
    end
    local refusal = planner.policies({ version = version, file = file, policies = set, signed = signed })
      or zone and planner.zone({ zone = zone, threshold = luacom.InternetZone, file = path,
        trusted = luacom.TrustedLocation(path, app, version) })
    if refusal then
      refuse(refusal)
    end
  end
end

-- The entry that a step switches.
local function target(step, entries, further)
  return step.further and further[step.excel][step.further] or entries[step.excel]
end

-- Makes the set-backs that the planner gives, each one's outcome in order.
local function set_back(set_backs, entries, further)
  local backs = {}
  for _, back in ipairs(set_backs) do
    local set, refusal = pcall(function()
      target(back, entries, further).Installed = back.value
    end)
    backs[#backs + 1] = set or refusal
  end
  return backs
end

-- Raises what the planner made of a change that did not stand: the failure
-- itself where nothing was set back, else what became of the set-backs.
local function raise_set_back(outcome)
  if outcome.key == "not_set_back" then
    error(messages.not_set_back:format(unpack(outcome.args)), 0)
  elseif outcome.key == "set_back" then
    error(messages.set_back:format(unpack(outcome.args)), 0)
  elseif outcome.key == "set_back_listed" then
    error(messages.set_back_listed:format(unpack(outcome.args)), 0)
  elseif outcome.key == "not_opened" then
    error(messages.not_opened:format(unpack(outcome.args)))
  end
  error(outcome.failure, 0)
end

-- Puts the plan's values, step by step; where one fails, makes the
-- set-backs that the planner gives and raises what it makes of them. Where
-- several Excels take it, the binding's watchdog is told which Excel each
-- put goes to and each that took it, with its set-back: should a put get no
-- answer, the watchdog sets those back from its own thread and says which
-- Excel did what.
local function switch(plan, entries, further, ids, run)
  local several = #entries > 1
  run.changing = true
  for at, step in ipairs(plan.steps) do
    local entry = target(step, entries, further)
    if several then
      luacom.Asking(entry, ids[step.excel])
    end
    local ok, failure = pcall(function()
      entry.Installed = step.put
    end)
    if several and ok then
      luacom.TookChange(entry, "Installed", step.back, ids[step.excel])
    elseif several then
      luacom.Settled()
    end
    if not ok then
      local backs = set_back(planner.failed(plan, at, failure), entries, further)
      raise_set_back(planner.failed(plan, at, failure, backs))
    end
  end
  if several then
    luacom.Settled()
  end
end

-- Excel confirms that it opened what it switched on, where it can say so;
-- where one did not, every step is set back.
local function check_opened(plan, entries, further, versions, priors, name)
  local open = {}
  for at, step in ipairs(plan.steps) do
    if step.put and planner.asks_open({ version = versions[step.excel], prior = priors[step.excel] }) then
      -- An Excel without the member goes on as before.
      local asked, answer = pcall(function()
        return entries[step.excel].IsOpen
      end)
      if asked then
        open[at] = answer
      end
    end
  end
  local set_backs = planner.unopened(plan, open, nil, name)
  if set_backs then
    raise_set_back(planner.unopened(plan, open, set_back(set_backs, entries, further), name))
  end
end

-- Every Excel takes the change, or none keeps it. False where the add-in
-- is not found.
local function switch_all(app, excels, ids, addin, path, installed, zone, run)
  -- An install asks each Excel its version, whose policies apply and which
  -- says whether it opened an add-in; a file passes the gates before it is
  -- listed, a title once its entry is known.
  local versions = {}
  local function gates(files)
    for i, xls in ipairs(excels) do
      versions[i] = xls.Version
    end
    check_gates(app, versions, files, path, zone)
  end
  if installed and path then
    gates({})
  end
  local found = find_all(excels, addin, path, installed)
  if not found then
    return false
  end
  local entries, further, files, added = found.entries, found.further, found.files, found.added
  if installed and not path then
    for i, entry in ipairs(entries) do
      files[i] = files[i] or entry.FullName
    end
    gates(files)
  end
  if installed then
    check_disabled(excels, entries, path, versions)
  end
  -- What each had is read where there is another Excel to set back, and
  -- where Excel is to be asked whether it opened the add-in.
  local facts = { installed = installed, excels = {}, file = path }
  local priors = {}
  for i, entry in ipairs(entries) do
    facts.excels[i] = { listed = entry ~= false, further = further[i], added = added[i] }
    if entry and (#excels > 1 or planner.asks_open({ version = versions[i], prior = false })) then
      priors[i] = entry.Installed
      facts.excels[i].prior = priors[i]
    end
  end
  local plan = planner.switch(facts)
  if plan.key then
    return false
  end
  switch(plan, entries, further, ids, run)
  if installed then
    check_opened(plan, entries, further, versions, priors, addin)
  end
  return true
end

-- `status`'s refusals: the add-in off, or the Excels not of one mind. False
-- where it is not found, which main raises as an install does.
local function status_refused(refusal)
  if refusal.key == "not_installed" then
    error(messages.not_installed:format(unpack(refusal.args)))
  elseif refusal.key == "disagree" then
    error(messages.disagree:format(unpack(refusal.args)))
  end
  return false
end

-- Raises what stands between an add-in that is on and an Excel that runs
-- it, asked of each Excel by its own version: `versions` and `files` by
-- Excel. Where no Excel runs, the version is that of Excel's record.
local function check_runs(app, versions, files)
  local items = luacom.DisabledItems()
  local threshold = luacom.InternetZone
  for i, version in ipairs(versions) do
    local file = files[i]
    local set = luacom.OfficePolicies(version, file)
    local signed
    if set.signature_required or set.macro_signature_required then
      signed = luacom.Signed(file)
    end
    -- A name that is no path (an entry's FullName can be its title alone) has
    -- no zone: the security manager would read it as an address.
    local zone = names_file(file) and luacom.ZoneId(file) or nil
    local refusal = planner.runs({ version = version, file = file, policies = set, signed = signed, zone = zone,
      threshold = threshold, trusted = zone and zone >= threshold and luacom.TrustedLocation(file, app, version),
      items = items, same = luacom.SameFile })
    if refusal then
      refuse(refusal)
    end
  end
end

-- Whether the add-in is on in every Excel and would run there, with reading
-- calls only: no put, no add. True where it is; false where it is not found.
-- By title, where an Excel lists further entries of the title that are on,
-- the entry that it would open decides, and its file passes the gates.
local function status_all(app, excels, ids, addin, path)
  local found = find_all(excels, addin, path, false)
  if not found then
    return false
  end
  local entries, further = found.entries, found.further
  local facts = { name = addin, excels = {} }
  local files = {}
  for i, entry in ipairs(entries) do
    local on = entry and entry.Installed
    if entry and #further[i] > 0 then
      local choice = { title = addin, entries = { { on = on, file = entry.FullName } } }
      for k, other in ipairs(further[i]) do
        choice.entries[k + 1] = { on = true, file = other.FullName }
      end
      for _, one in ipairs(choice.entries) do
        one.there = luacom.FileExists(one.file)
      end
      local plan = planner.opened(choice)
      if plan.key then
        refuse(plan)
      end
      on, files[i] = choice.entries[plan.use].on, choice.entries[plan.use].file
    end
    facts.excels[i] = { listed = entry ~= false, on = on, process = ids[i] }
  end
  local plan = planner.status(facts)
  if plan.key then
    return status_refused(plan)
  end
  -- Each entry's file read once, for every gate: the run's bound counts one
  -- FullName of a title's entry.
  local versions = {}
  for i, entry in ipairs(entries) do
    files[i] = files[i] or path or entry.FullName
  end
  for i, xls in ipairs(excels) do
    versions[i] = xls.Version
  end
  check_runs(app, versions, files)
  return true
end

-- The same where no Excel runs, by file: from Excel's record in the user's
-- registry, for the registered Excel's version, so that no Excel starts.
-- Nil where the registered Excel's version is not known, and so its record
-- cannot be found: then an Excel is asked.
local function recorded_status(app, addin, path)
  local state, version = luacom.RecordedState(app, path)
  if not version then
    return nil
  end
  local plan = planner.status({ name = addin, record = state or false })
  if plan.key then
    return status_refused(plan)
  end
  check_runs(app, { version }, { path })
  return true
end

-- An .xll is a DLL, which an Excel of the other bitness cannot load: it
-- shows a message box instead, which nobody answers in an Excel started
-- for this run. Unknown bitnesses are left to Excel.
local function check_bits(path, addin_bits, excel_bits)
  if excel_bits and addin_bits ~= excel_bits then
    error(messages.other_bitness:format(path, addin_bits, excel_bits, excel_bits))
  end
end

-- Quits the Excel that this run started, if it started one: the binding
-- quits it, waits for it to close (Excel saves its add-ins as it closes,
-- once its clients have let go of it) and ends it where it refuses to quit,
-- hangs or outlasts the bound, so that it does not outlive the run (no
-- running object table holds it, and every later run would meet it as
-- unreachable). Raises what became of one that did not close by itself,
-- or `first`, the run's own failure where it had one: that is the error
-- reported, and an Excel that stayed busy through Quit too was ended,
-- which the message says.
local function quit_started(xls, first, changing)
  local outcome, failure = luacom.QuitStarted(xls)
  local said = planner.quit({ outcome = outcome, failure = failure, first = first, changing = changing,
    close_seconds = luacom.CloseSeconds })
  if not said then
    return
  elseif said.key == "not_closed" then
    error(messages.not_closed:format(unpack(said.args)))
  elseif said.key == "quit_ended" then
    error(messages.quit_ended:format(unpack(said.args)), 0)
  elseif said.key == "quit_ended_unchanged" then
    error(messages.quit_ended_unchanged:format(unpack(said.args)), 0)
  elseif said.key == "quit_gone" then
    error(messages.quit_gone:format(unpack(said.args)), 0)
  end
  error(said.failure, 0)
end

function main(addin, arg)
  -- true: install, false: uninstall, nil: status, which changes nothing.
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
  local path, device = file_of(addin)
  local missing = device and addin or path and installed and not luacom.FileExists(path) and path
  if missing then
    error(messages.no_file:format(missing))
  end
  local app = "Excel.Application"
  local zone = path and installed and check_zone(app, path)
  -- Excel's add-ins belong to a user: a service account's Excel is nobody's.
  local account = luacom.ServiceAccount()
  if account then
    error(messages.service:format(account))
  end
  local xll = path and installed and is_xll(path)
  local addin_bits = xll and luacom.FileBits(path)
  if xll and not addin_bits then
    error(messages.not_a_library:format(path))
  end
  -- An Excel that this run cannot reach would write its own add-ins over
  -- the change as it closes.
  local xls = reach(app)
  local beside, ids = {}, {}
  if xls then
    beside, ids = others(app, xls)
  end
  local done = "Add-In Load Successfully " .. arg .. "ed " .. addin
  if installed == nil then
    done = messages.is_installed:format(addin)
  end
  -- By file with no Excel running, status reads Excel's record and starts
  -- no Excel; nil where that record cannot be found.
  local found
  if installed == nil and path and not xls then
    found = recorded_status(app, addin, path)
    if found then
      print(done)
    end
  end
  if found == nil then
    local started = false
    if not xls then
      if xll then
        check_bits(path, addin_bits, luacom.ServerBits(app))
      end
      local made, made_or_failure = pcall(luacom.CreateObject, app)
      if not made then
        local said = planner.started({ failure = made_or_failure,
          ended = type(made_or_failure) == "table" and made_or_failure.ended })
        if said.key == "start_ended" then
          error(messages.start_ended:format(unpack(said.args)), 0)
        end
        error(said.failure, 0)
      end
      xls = made_or_failure
      started = true
    end
    -- Any failure from here on must not leave a started Excel running; the
    -- original error is passed on unchanged. Whether the change has been
    -- asked for: an Excel ended before then lost nothing.
    local run = { changing = false }
    found = true
    local ok, err = pcall(function()
      if started then
        -- Its process, learnt as it appeared, confirmed where Excel answers.
        luacom.WatchProcess(xls.Hwnd)
      elseif xll then
        check_bits(path, addin_bits, luacom.WindowBits(xls.Hwnd))
      end
      local excels = { xls, unpack(beside) }
      if installed == nil then
        found = status_all(app, excels, ids, addin, path)
      else
        found = switch_all(app, excels, ids, addin, path, installed, zone, run)
      end
      if found then
        print(done)
      end
    end)
    quit_started(xls, not ok and err or nil, run.changing)
  end
  if not found then
    error(messages.not_found)
  end
end
