// The one table of Excel's members that both stand-ins serve.
#include "excel_members.h"
#include "letter_case.h"

#include <array>

namespace world {
namespace {

using Kind = MemberKind;
using Type = ValueType;

// In the order of ExcelObject, by which they are found.
std::array<Interface, std::size(excel_objects)> make_interfaces() {
  // Each entry's place must match its enumerator's value: application is 0 and workbook 4, so an
  // entry moved here would make interface_of answer with another object's members. A member that
  // leaves out its last two fields takes no parameters and declares no returned object.
  return {{
      {"_Application",
       {{"Application", dispid::application, Kind::get, Type::object, {}, ExcelObject::application},
        {"AddIns", dispid::addins, Kind::get, Type::object, {}, ExcelObject::addins},
        {"Quit", dispid::quit, Kind::method, Type::none},
        {"Hwnd", dispid::hwnd, Kind::get, Type::integer},
        {"Version", dispid::version, Kind::get, Type::text},
        {"Workbooks", dispid::workbooks, Kind::get, Type::object, {}, ExcelObject::workbooks}}},
      {"AddIns",
       {{"Item", dispid::item, Kind::get, Type::object, {{"Index"}}, ExcelObject::addin},
        {"Count", dispid::count, Kind::get, Type::integer},
        {"Add",
         dispid::add,
         Kind::method,
         Type::object,
         {{"Filename"}, {"CopyFile", true}},
         ExcelObject::addin}}},
      {"AddIn",
       {{"Installed", dispid::installed, Kind::get_put, Type::boolean},
        {"Title", dispid::title, Kind::get, Type::text},
        {"Name", dispid::name, Kind::get, Type::text},
        {"FullName", dispid::full_name, Kind::get, Type::text},
        {"Path", dispid::path, Kind::get, Type::text},
        {"IsOpen", dispid::is_open, Kind::get, Type::boolean}}},
      {"Workbooks",
       {{"Item", dispid::workbooks_item, Kind::get, Type::object, {{"Index"}}, ExcelObject::workbook},
        {"_Default", dispid::item, Kind::get, Type::object, {{"Index"}}, ExcelObject::workbook},
        {"Add", dispid::add, Kind::method, Type::object, {{"Template", true}}, ExcelObject::workbook},
        {"Count", dispid::count, Kind::get, Type::integer}}},
      {"Workbook",
       {{"Close", dispid::close, Kind::method, Type::none, {{"SaveChanges", true}}},
        {"Application", dispid::application, Kind::get, Type::object, {}, ExcelObject::application}}},
  }};
}

} // namespace

const Interface &interface_of(ExcelObject object) {
  // Built at the first call and kept until the program ends, so the references given out here, and
  // the pointers that find takes from them, stay good.
  static const auto interfaces = make_interfaces();
  return interfaces[static_cast<size_t>(object)];
}

// The pointer leads into this interface's own members, so it lasts as long as they do. The first
// match wins.
const Member *Interface::find(const std::string &wanted) const {
  for (const Member &member : members)
    if (same_ignoring_case(member.name, wanted))
      return &member;
  return nullptr;
}

// What an id means depends on the interface: 0 finds Item in AddIns but _Default in Workbooks,
// whose Item answers to 0xaa.
const Member *Interface::find(std::int32_t wanted) const {
  for (const Member &member : members)
    if (member.dispid == wanted)
      return &member;
  return nullptr;
}

} // namespace world
