-- The script's planner, by its own table: facts in, the plan or the refusal
-- that must come out, one row a case. The script is loaded as it ships, with
-- `return planner` appended here, in an environment where reading any global
-- at its top level fails, and with no binding: the planner calls no Excel.
--   lua5.1 planner_test.lua installer/addin_load.lua

local source = assert(io.open(arg[1])):read("*a")
local chunk = assert(loadstring(source .. "\nreturn planner", "=installer/addin_load.lua"))
local loading = true
setfenv(chunk, setmetatable({}, {
  __index = function(_, name)
    if loading or name == "luacom" then
      error("the planner reads the global " .. name .. (loading and " as the script loads" or ""), 2)
    end
    return _G[name]
  end,
}))
local planner = chunk()
loading = false

-- Three Excels of one user, each by its process; 10 is the one that
-- GetObject found.
local processes = { 10, 20, 30 }
local function same_file(a, b)
  return string.lower(a) == string.lower(b)
end
-- A plan of three puts, each Excel with a prior state of its own.
local three = { steps = { { excel = 1, put = true, back = false }, { excel = 2, put = true, back = true },
  { excel = 3, put = true, back = false } } }
local listed_three = { steps = three.steps, listed = [[C:\Add-ins\Tools.xlam]] }
local function refused(key, ...)
  return { key = key, args = { ... } }
end

local rows = {
  -- How many Excels one run changes together: up to its cap, and past it
  -- refused before any is asked, naming every process.
  { "most", "as many as the cap: accepted", { processes = processes, most = 3 }, nil },
  { "most", "fewer than the cap: accepted", { processes = { 10, 20 }, most = 3 }, nil },
  { "most", "one past the cap: refused, naming them", { processes = { 10, 20, 30, 40 }, most = 3 },
    refused("too_many_excels", 4, "10, 20, 30, 40", 3) },
  { "most", "a cap of one refuses a second", { processes = { 10, 20 }, most = 1 },
    refused("too_many_excels", 2, "10, 20", 1) },

  -- Which Excels take a change, and in what order: each process once, in the
  -- order of the running object table, the one attached to first.
  { "beside", "every Excel reached, in the table's order", { processes = processes, attached = 10,
    candidates = { 30, 20 } }, { reach = { 1, 2 } } },
  { "beside", "an Excel with two workbooks is reached once", { processes = processes, attached = 10,
    candidates = { 20, 20, 30 } }, { reach = { 1, 3 } } },
  { "beside", "a workbook of the Excel attached to is passed over", { processes = processes, attached = 10,
    candidates = { 10, 20, 30 } }, { reach = { 2, 3 } } },
  { "beside", "objects of other programs are passed over", { processes = processes, attached = 10,
    candidates = { false, 99, 20, 30 } }, { reach = { 3, 4 } } },
  { "beside", "the attached Excel's process unknown: each reached through its workbook", { processes = processes,
    candidates = { 10, 20, 30 } }, { reach = { 1, 2, 3 } } },
  { "beside", "refused where the second is unreachable, naming them", { processes = processes, attached = 10,
    candidates = { 30 } }, refused("several_unreachable", 3, "10, 20, 30", "10, 30") },
  { "beside", "refused where the third is unreachable", { processes = processes, attached = 10,
    candidates = { 20, 20 } }, refused("several_unreachable", 3, "10, 20, 30", "10, 20") },
  { "beside", "refused where none but the attached is reachable", { processes = processes, attached = 10,
    candidates = {} }, refused("several_unreachable", 3, "10, 20, 30", "10") },
  { "beside", "refused where the attached is not reachable by itself", { processes = processes,
    candidates = { 20, 30 } }, refused("several_unreachable", 3, "10, 20, 30", "20, 30") },

  -- The running object table is asked only until every Excel is reached.
  { "reached_all", "the attached one and the table's first two hold all three", { processes = processes,
    attached = 10, candidates = { 30, false, 20 } }, true },
  { "reached_all", "one is still unreached", { processes = processes, attached = 10, candidates = { 30, 30 } },
    false },
  { "reached_all", "before the table, only the attached one", { processes = processes, attached = 10,
    candidates = {} }, false },
  { "reached_all", "the attached one's process unknown: the table must hold it too", { processes = processes,
    candidates = { 20, 30 } }, false },
  { "reached_all", "objects of other programs reach nothing", { processes = { 10, 20 }, attached = 10,
    candidates = { false, 99 } }, false },

  -- Each Excel's listing: a file is listed first for an install; a title is
  -- not found; nothing to switch off where nothing is listed.
  { "listing", "install, listed", { installed = true, file = false, listed = true }, "use" },
  { "listing", "install by title, not listed", { installed = true, file = false, listed = false },
    refused("not_found") },
  { "listing", "install by file, not listed: listed first", { installed = true, file = true, listed = false }, "add" },
  { "listing", "install by file, listed", { installed = true, file = true, listed = true }, "use" },
  { "listing", "uninstall by title, not listed", { installed = false, file = false, listed = false }, "skip" },
  { "listing", "uninstall by file, not listed: never added", { installed = false, file = true, listed = false },
    "skip" },
  { "listing", "uninstall, listed", { installed = false, file = true, listed = true }, "use" },

  -- Each Excel's put and set-back value, in order; refusals at each position.
  { "switch", "install in three: each set back to its own state", { installed = true, excels = {
    { listed = true, prior = false }, { listed = true, prior = true }, { listed = true, prior = false } } }, three },
  { "switch", "uninstall in three", { installed = false, excels = { { listed = true, prior = true },
    { listed = true, prior = false }, { listed = true, prior = true } } }, { steps = {
    { excel = 1, put = false, back = true }, { excel = 2, put = false, back = false },
    { excel = 3, put = false, back = true } } } },
  { "switch", "uninstall where the second does not list it: the others", { installed = false, excels = {
    { listed = true, prior = true }, { listed = false }, { listed = true, prior = false } } }, { steps = {
    { excel = 1, put = false, back = true }, { excel = 3, put = false, back = false } } } },
  { "switch", "uninstall listed by the third alone", { installed = false, excels = { { listed = false },
    { listed = false }, { listed = true, prior = true } } }, { steps = { { excel = 3, put = false, back = true } } } },
  { "switch", "uninstall listed by none", { installed = false, excels = { { listed = false }, { listed = false },
    { listed = false } } }, refused("not_found") },
  { "switch", "install that the first does not list", { installed = true, excels = { { listed = false },
    { listed = true, prior = true }, { listed = true, prior = false } } }, refused("not_found") },
  { "switch", "install that the second does not list", { installed = true, excels = {
    { listed = true, prior = true }, { listed = false }, { listed = true, prior = false } } }, refused("not_found") },
  { "switch", "install that the third does not list", { installed = true, excels = {
    { listed = true, prior = true }, { listed = true, prior = false }, { listed = false } } }, refused("not_found") },
  { "switch", "one Excel: its state is not read", { installed = true, excels = { { listed = true } } },
    { steps = { { excel = 1, put = true } } } },
  { "switch", "a file that this run listed in the second: the plan says so", { installed = true,
    file = [[C:\Add-ins\Tools.xlam]], excels = { { listed = true, prior = false },
    { listed = true, prior = false, added = true }, { listed = true, prior = true } } }, { steps = {
    { excel = 1, put = true, back = false }, { excel = 2, put = true, back = false },
    { excel = 3, put = true, back = true } }, listed = [[C:\Add-ins\Tools.xlam]] } },

  -- Finding or listing failed after an earlier Excel listed the file.
  { "unlisted", "an earlier Excel listed it: it keeps it, off", { failure = "F", added = true,
    file = [[C:\Add-ins\Tools.xlam]] }, refused("listed_earlier", "F", [[C:\Add-ins\Tools.xlam]]) },
  { "unlisted", "none listed it: the failure as it is", { failure = "F", added = false,
    file = [[C:\Add-ins\Tools.xlam]] }, { failure = "F" } },
  { "unlisted", "by title: the failure as it is", { failure = "F", added = false }, { failure = "F" } },

  -- Disabled Items: the Excel's own version's, compared as one file.
  { "disabled", "the second's version disabled it", { items = { ["16.0"] = { [[C:\Add-ins\Tools.xlam]] } },
    same = same_file, excels = { { version = "15.0", file = [[c:\add-ins\tools.xlam]] },
    { version = "16.0", file = [[c:\add-ins\tools.xlam]] }, { version = "16.0", file = [[c:\add-ins\tools.xlam]] } } },
    refused("disabled", [[c:\add-ins\tools.xlam]]) },
  { "disabled", "the third's version disabled it", { items = { ["14.0"] = { [[C:\Add-ins\Tools.xlam]] } },
    same = same_file, excels = { { version = "16.0", file = [[C:\Add-ins\Tools.xlam]] },
    { version = "15.0", file = [[C:\Add-ins\Tools.xlam]] }, { version = "14.0", file = [[C:\Add-ins\Tools.xlam]] } } },
    refused("disabled", [[C:\Add-ins\Tools.xlam]]) },
  { "disabled", "another Office version's Disabled Items are not this Excel's", {
    items = { ["15.0"] = { [[C:\Add-ins\Tools.xlam]] } }, same = same_file, excels = {
    { version = "16.0", file = [[C:\Add-ins\Tools.xlam]] }, { version = "16.0", file = [[C:\Add-ins\Tools.xlam]] },
    { version = "16.0", file = [[C:\Add-ins\Tools.xlam]] } } }, nil },
  { "disabled", "another file disabled", { items = { ["16.0"] = { [[C:\Add-ins\Other.xlam]] } }, same = same_file,
    excels = { { version = "16.0", file = [[C:\Add-ins\Tools.xlam]] } } }, nil },

  -- One title over several files: an uninstall switches off Excel's answer
  -- and every other that is on; an install the one entry whose file is there.
  { "entries", "listed once: as ever, its file not asked", { title = "T", installed = true, limit = 2, entries = { {} } },
    { use = 1, off = {} } },
  { "entries", "uninstall: the others that are on go off too", { title = "T", installed = false, limit = 8, entries = { {},
    { on = true }, { on = false }, { on = true } } }, { use = 1, off = { 2, 4 } } },
  { "entries", "uninstall where none is on: Excel's answer alone", { title = "T", installed = false, limit = 8, entries = { {},
    { on = false } } }, { use = 1, off = {} } },
  { "entries", "install: the second's file is there", { title = "T", installed = true, limit = 8, entries = {
    { file = [[C:\v1\Fab.xlam]], there = false }, { file = [[C:\v2\Fab.xlam]], there = true } } },
    { use = 2, off = {} } },
  { "entries", "install: both files there, refused naming them", { title = "T", installed = true, limit = 8, entries = {
    { file = [[C:\v1\Fab.xlam]], there = true }, { file = [[C:\v2\Fab.xlam]], there = true },
    { file = [[C:\v3\Fab.xlam]], there = false } } }, refused("several_files", "T", [[C:\v1\Fab.xlam, C:\v2\Fab.xlam]]) },
  { "entries", "install: no file there, refused naming those gone", { title = "T", installed = true, limit = 8, entries = {
    { file = [[C:\v1\Fab.xlam]], there = false }, { file = [[C:\v2\Fab.xlam]], there = false } } },
    refused("files_gone", "T", [[C:\v1\Fab.xlam, C:\v2\Fab.xlam]]) },

  { "entries", "more further entries than the bound: refused before any read", { title = "T", installed = false,
    limit = 2, entries = { {}, {}, {}, {} } }, refused("too_many_entries", 4, "T", 2) },
  { "entries", "as many as the bound", { title = "T", installed = false, limit = 2, entries = { {}, { on = true },
    { on = true } } }, { use = 1, off = { 2, 3 } } },
  -- One file name, one open entry: the others of that name that are on.
  { "same_name", "the other folder's, on, in other ASCII case", { name = "Fab.xlam", limit = 8, entries = {
    { name = "FAB.XLAM", on = true }, { name = "Fab.xlam", on = false }, { name = "Other.xlam", on = true } } },
    { 1 } },
  { "same_name", "letters beyond ASCII keep their case, as Excel's rule for titles does", { name = "\195\164.xlam", limit = 8,
    entries = { { name = "\195\132.xlam", on = true } } }, {} },
  { "same_name", "more of that name than the bound", { name = "Fab.xlam", limit = 1, entries = {
    { name = "Fab.xlam", on = true }, { name = "fab.xlam", on = false } } }, refused("too_many_entries", 3, "Fab.xlam", 1) },
  { "same_name", "none", { name = "Fab.xlam", limit = 8, entries = {} }, {} },

  -- Office's policies for the Excel's version, before any change.
  { "policies", "none", { version = "16.0", file = "a.xll", signed = false, policies = {} }, nil },
  { "policies", "all add-ins disabled, before the list and the signature", { version = "16.0", file = "a.xll",
    signed = false, policies = { all_disabled = true, managed_disabled = true, signature_required = true } },
    refused("all_disabled", "16.0") },
  { "policies", "always disabled by the list", { version = "15.0", file = "a.xlam", policies = {
    managed_disabled = true } }, refused("managed_disabled", "a.xlam", "15.0") },
  { "policies", "signatures required, unsigned", { version = "16.0", file = "a.xll", signed = false, policies = {
    signature_required = true } }, refused("unsigned", "a.xll", "16.0") },
  { "policies", "signatures required, signed: the publisher is Excel's to trust", { version = "16.0", file = "a.xll",
    signed = true, policies = { signature_required = true } }, nil },
  { "policies", "signatures required, unknown (an .xla)", { version = "16.0", file = "a.xla", policies = {
    signature_required = true, macro_signature_required = true } }, nil },
  { "policies", "signed macros required, an unsigned .xlam", { version = "16.0", file = "a.xlam", signed = false,
    policies = { macro_signature_required = true } }, refused("unsigned_macros", "a.xlam", "16.0") },
  { "policies", "signed macros required, an unsigned .XLL is no macro", { version = "16.0", file = "A.XLL",
    signed = false, policies = { macro_signature_required = true } }, nil },

  -- The zone: 3 and beyond refused, unless in a Trusted Location.
  { "zone", "the Internet", { threshold = 3, zone = 3, file = "f", trusted = false }, refused("marked", "f") },
  { "zone", "Restricted", { threshold = 3, zone = 4, file = "f" }, refused("marked", "f") },
  { "zone", "trusted sites", { threshold = 3, zone = 2, file = "f" }, nil },
  { "zone", "no zone", { threshold = 3, file = "f" }, nil },
  { "zone", "the Internet, in a Trusted Location", { threshold = 3, zone = 3, file = "f", trusted = true }, nil },

  -- Whether an Excel is asked if it opened the add-in.
  { "asks_open", "Excel 2010, off before", { version = "14.0", prior = false }, true },
  { "asks_open", "Excel 2007", { version = "12.0", prior = false }, false },
  { "asks_open", "on before", { version = "16.0", prior = true }, false },
  { "asks_open", "before unknown", { version = "16.0" }, false },
  { "asks_open", "no version", { prior = false }, false },

  -- Not opened: every step set back, then the refusal.
  { "unopened", "every Excel opened it", { three, { true, true }, nil, "N" }, nil },
  { "unopened", "not asked", { three, {}, nil, "N" }, nil },
  { "unopened", "the third did not open it: all three set back, each to its state", { three, { true, nil, false },
    nil, "N" }, { { excel = 1, value = false }, { excel = 2, value = true }, { excel = 3, value = false } } },
  { "unopened", "all set back", { three, { true, nil, false }, { true, true, true }, "N" }, refused("not_opened", "N") },
  { "unopened", "a set-back failed", { three, { false }, { true, "B2", true }, "N" }, refused("not_set_back",
    "Excel switched on N but did not open it: the file may be damaged, or not an add-in", "B2") },
  { "switch", "further entries go off first, each set back on", { installed = true, excels = {
    { listed = true, prior = false, further = { {}, {} } } } }, { steps = { { excel = 1, further = 1, put = false,
    back = true }, { excel = 1, further = 2, put = false, back = true }, { excel = 1, put = true, back = false } } } },

  -- status: on everywhere (then the gates decide), off, not listed, or the
  -- Excels not of one mind, named by their processes; an Excel that does
  -- not list it has it off. Where no Excel runs, Excel's record decides.
  { "status", "the record has it on", { name = "T", record = "on" }, { installed = true } },
  { "status", "the record lists it off", { name = "T", record = "off" }, refused("not_installed", "T") },
  { "status", "the record does not name it", { name = "T", record = false }, refused("not_found") },
  { "status", "one Excel, on", { name = "T", excels = { { listed = true, on = true } } }, { installed = true } },
  { "status", "one Excel, listed and off", { name = "T", excels = { { listed = true, on = false } } },
    refused("not_installed", "T") },
  { "status", "one Excel, not listed", { name = "T", excels = { { listed = false } } }, refused("not_found") },
  { "status", "three Excels, on in each", { name = "T", excels = { { listed = true, on = true, process = 10 },
    { listed = true, on = true, process = 20 }, { listed = true, on = true, process = 30 } } }, { installed = true } },
  { "status", "three Excels, off in the second", { name = "T", excels = { { listed = true, on = true, process = 10 },
    { listed = true, on = false, process = 20 }, { listed = true, on = true, process = 30 } } },
    refused("disagree", "T", "10, 30", "20") },
  { "status", "three Excels, the second does not list it", { name = "T", excels = {
    { listed = true, on = true, process = 10 }, { listed = false, process = 20 },
    { listed = true, on = true, process = 30 } } }, refused("disagree", "T", "10, 30", "20") },
  { "status", "three Excels, on in the third alone", { name = "T", excels = {
    { listed = true, on = false, process = 10 }, { listed = false, process = 20 },
    { listed = true, on = true, process = 30 } } }, refused("disagree", "T", "30", "10, 20") },
  { "status", "three Excels, off where listed", { name = "T", excels = { { listed = true, on = false, process = 10 },
    { listed = false, process = 20 }, { listed = true, on = false, process = 30 } } }, refused("not_installed", "T") },
  { "status", "three Excels, listed by none", { name = "T", excels = { { listed = false, process = 10 },
    { listed = false, process = 20 }, { listed = false, process = 30 } } }, refused("not_found") },
  -- What status asks of an Excel where the add-in is on: Excel would run it,
  -- or the first gate that says otherwise, the policies before the zone
  -- before Disabled Items.
  { "runs", "no gate", { version = "16.0", file = [[C:\A\T.xlam]], policies = {}, threshold = 3, items = {},
    same = same_file }, nil },
  { "runs", "all add-ins disabled, though marked and disabled too", { version = "16.0", file = [[C:\A\T.xlam]],
    policies = { all_disabled = true }, zone = 3, threshold = 3, items = { ["16.0"] = { [[c:\a\t.xlam]] } },
    same = same_file }, refused("all_disabled", "16.0") },
  { "runs", "always disabled by the list", { version = "15.0", file = [[C:\A\T.xlam]], policies = {
    managed_disabled = true }, threshold = 3, items = {}, same = same_file },
    refused("managed_disabled", [[C:\A\T.xlam]], "15.0") },
  { "runs", "signatures required, unsigned", { version = "16.0", file = [[C:\A\T.xll]], signed = false,
    policies = { signature_required = true }, threshold = 3, items = {}, same = same_file },
    refused("unsigned", [[C:\A\T.xll]], "16.0") },
  { "runs", "marked, before Disabled Items", { version = "16.0", file = [[C:\A\T.xlam]], policies = {}, zone = 3,
    threshold = 3, trusted = false, items = { ["16.0"] = { [[C:\A\T.xlam]] } }, same = same_file },
    refused("marked", [[C:\A\T.xlam]]) },
  { "runs", "marked, in a Trusted Location of this version", { version = "16.0", file = [[C:\A\T.xlam]],
    policies = {}, zone = 3, threshold = 3, trusted = true, items = {}, same = same_file }, nil },
  { "runs", "disabled by this version", { version = "16.0", file = [[C:\A\T.xlam]], policies = {}, threshold = 3,
    items = { ["16.0"] = { [[c:\a\t.xlam]] } }, same = same_file }, refused("disabled", [[C:\A\T.xlam]]) },
  { "runs", "disabled by another version only", { version = "16.0", file = [[C:\A\T.xlam]], policies = {},
    threshold = 3, items = { ["15.0"] = { [[C:\A\T.xlam]] } }, same = same_file }, nil },

  -- One title over several files, for status: the entry that Excel would
  -- open is the first that is on whose file is there; Excel's answer where
  -- none is on; refused where each that is on has its file gone.
  { "opened", "listed once: as ever, its file not asked", { title = "T", entries = { { on = true } } }, { use = 1 } },
  { "opened", "the older entry off, the newer on", { title = "T", entries = {
    { on = false, file = [[C:\v1\Fab.xlam]], there = true }, { on = true, file = [[C:\v2\Fab.xlam]], there = true } } },
    { use = 2 } },
  { "opened", "both on, the first's file gone", { title = "T", entries = {
    { on = true, file = [[C:\v1\Fab.xlam]], there = false }, { on = true, file = [[C:\v2\Fab.xlam]], there = true } } },
    { use = 2 } },
  { "opened", "both on and there: the first, which Excel opens first", { title = "T", entries = {
    { on = true, file = [[C:\v1\Fab.xlam]], there = true }, { on = true, file = [[C:\v2\Fab.xlam]], there = true } } },
    { use = 1 } },
  { "opened", "none on: Excel's answer, off", { title = "T", entries = {
    { on = false, file = [[C:\v1\Fab.xlam]], there = true }, { on = false, file = [[C:\v2\Fab.xlam]], there = true } } },
    { use = 1 } },
  { "opened", "on only where the file is gone: refused naming those", { title = "T", entries = {
    { on = true, file = [[C:\v1\Fab.xlam]], there = false }, { on = false, file = [[C:\v2\Fab.xlam]], there = true },
    { on = true, file = [[C:\v3\Fab.xlam]], there = false } } },
    refused("files_gone", "T", [[C:\v1\Fab.xlam, C:\v3\Fab.xlam]]) },

  -- A failed put: the set-backs, each Excel to its own state, in order; then
  -- the refusal, the first set-back failure kept.
  { "failed", "the first fails: nothing to set back", { three, 1, "F" }, {} },
  { "failed", "the first fails: its own failure", { three, 1, "F", {} }, { failure = "F" } },
  { "failed", "the second fails: the first set back to its state", { three, 2, "F" },
    { { excel = 1, value = false } } },
  { "failed", "the third fails: the first two set back, each to its own state", { three, 3, "F" },
    { { excel = 1, value = false }, { excel = 2, value = true } } },
  { "failed", "the second fails and the first is set back", { three, 2, "F", { true } }, refused("set_back", "F") },
  { "failed", "the second fails and so does setting back the first", { three, 2, "F", { "B1" } },
    refused("not_set_back", "F", "B1") },
  { "failed", "the third fails, both set back", { three, 3, "F", { true, true } }, refused("set_back", "F") },
  { "failed", "the third fails, the first's set-back fails, the second's works", { three, 3, "F", { "B1", true } },
    refused("not_set_back", "F", "B1") },
  { "failed", "the third fails, the second's set-back fails", { three, 3, "F", { true, "B2" } },
    refused("not_set_back", "F", "B2") },
  { "failed", "the third fails, both set-backs fail: the first is told", { three, 3, "F", { "B1", "B2" } },
    refused("not_set_back", "F", "B1") },
  { "failed", "the third fails, both set back, the file listed by this run stays listed", { listed_three, 3, "F",
    { true, true } }, refused("set_back_listed", "F", [[C:\Add-ins\Tools.xlam]]) },
  { "failed", "the second fails, the first's set-back fails: the listing is not the news", { listed_three, 2, "F",
    { "B1" } }, refused("not_set_back", "F", "B1") },
  { "failed", "the first fails where this run listed it: nothing to set back", { listed_three, 1, "F", {} },
    { failure = "F" } },

  -- A start that failed: the process that COM had started was ended, or none was.
  { "started", "COM had started Excel's process: ended, and said", { failure = "F", ended = true },
    refused("start_ended", "F") },
  { "started", "no process was started", { failure = "F", ended = false }, { failure = "F" } },

  -- What the end of the started Excel says.
  { "quit", "closed by itself", { changing = true }, nil },
  { "quit", "not closed within the bound", { outcome = "not_closed", changing = true, close_seconds = 60 },
    refused("not_closed", 60) },
  { "quit", "Quit refused after the change: ended, the change may be lost", { outcome = "ended", failure = "Q",
    changing = true }, refused("quit_ended", "Q") },
  { "quit", "busy through Quit after the run failed before any change", { outcome = "busy", failure = "Q",
    first = "F", changing = false }, refused("quit_ended_unchanged", "F") },
  { "quit", "busy through Quit after the run failed in its change", { outcome = "busy", failure = "Q",
    first = "F", changing = true }, refused("quit_ended", "F") },
  { "quit", "the run's own failure comes first", { outcome = "ended", failure = "Q", first = "F",
    changing = true }, { failure = "F" } },
  { "quit", "died inside Quit", { outcome = "had_gone", failure = "Q", changing = true }, refused("quit_gone", "Q") },
  { "quit", "Quit failed, its process unknown", { outcome = "unknown", failure = "Q", changing = true },
    { failure = "Q" } },
}

local function show(value)
  if type(value) == "table" then
    local keys = {}
    for k in pairs(value) do
      keys[#keys + 1] = k
    end
    table.sort(keys, function(a, b)
      return tostring(a) < tostring(b)
    end)
    local parts = {}
    for _, k in ipairs(keys) do
      parts[#parts + 1] = tostring(k) .. "=" .. show(value[k])
    end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return type(value) == "string" and string.format("%q", value) or tostring(value)
end

local failures = 0
for _, row in ipairs(rows) do
  local rule, name, facts, expected = unpack(row, 1, 4)
  local args = (rule == "failed" or rule == "unopened") and facts or { facts }
  local ok, got = pcall(planner[rule], unpack(args, 1, 4))
  if not ok or show(got) ~= show(expected) then
    failures = failures + 1
    io.stderr:write(string.format("FAIL %s: %s\n  expected %s\n  got      %s\n", rule, name, show(expected),
      ok and show(got) or ("an error: " .. tostring(got))))
  end
end
print(string.format("%d rows, %d failed", #rows, failures))
os.exit(failures == 0 and 0 or 1)
