// Whether the two stand-ins tell a client the same kind of each of Excel's
// members. The Linux stand-in answers from its table entry; the COM
// stand-in through the type library that it builds, as the binding reads
// it, both by the member's id (ITypeInfo2) and by its name (ITypeComp), in
// the small library and in the Excel-sized one. Prints each member whose
// kinds differ, and fails if any does.
#include "excel_members.h"
#include "member_kind.h"
#include "type_information.h"

#include <cstdio>

namespace {

using automation::Member;
using Microsoft::WRL::ComPtr;

const char *kind_name(Member kind) {
  return kind == Member::callable ? "called" : kind == Member::property ? "read" : "unknown";
}

Member linux_kind(const world::Member &member) {
  return member.called() ? Member::callable : Member::property;
}

// The members of one interface whose kinds differ, looked up by id or by name.
int differences(const world::Interface &table, ITypeInfo *info, bool by_id, const char *library) {
  ComPtr<ITypeInfo2> info2;
  if (by_id && FAILED(info->QueryInterface(IID_PPV_ARGS(&info2)))) {
    std::printf("%s: %s offers no ITypeInfo2\n", library, table.name.c_str());
    return 1;
  }
  member_kind::Kinds kinds;
  int differ = 0;
  for (const world::Member &member : table.members) {
    Member com = kinds.find(info, info2.Get(), member.dispid, member.name);
    if (com != linux_kind(member)) {
      std::printf("%s, by %s: %s.%s is %s on Linux, %s under COM\n", library, by_id ? "id" : "name",
                  table.name.c_str(), member.name.c_str(), kind_name(linux_kind(member)), kind_name(com));
      ++differ;
    }
  }
  return differ;
}

int library_differences(bool excel_sized) {
  const char *library = excel_sized ? "Excel-sized library" : "small library";
  HRESULT hr = standin::build_type_information(excel_sized);
  if (FAILED(hr)) {
    std::printf("%s: not built (0x%08lX)\n", library, static_cast<unsigned long>(hr));
    return 1;
  }
  int differ = 0;
  for (world::ExcelObject object : world::excel_objects) {
    ITypeInfo *info = standin::interface_for(object).info.Get();
    for (bool by_id : {true, false})
      differ += differences(world::interface_of(object), info, by_id, library);
  }
  return differ;
}

} // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The small library first: the Excel-sized one grows the same interfaces.
  int differ = library_differences(false) + library_differences(true);
  CoUninitialize();
  return differ == 0 ? 0 : 1;
}
