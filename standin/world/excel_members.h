// Excel's objects as both stand-ins serve them: each object's members under
// Excel's documented DISPIDs, their kinds, what they hand back and the
// parameters they take. The Linux stand-in answers its clients' questions
// about members from here, and the COM stand-in builds its type library
// from here; neither keeps a list of its own. Portable: nothing of COM.
#ifndef STANDIN_WORLD_EXCEL_MEMBERS_H
#define STANDIN_WORLD_EXCEL_MEMBERS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace world {

// Excel's documented DISPIDs of the members the stand-ins serve: clients
// compiled against Excel's library call by these.
namespace dispid {
inline constexpr std::int32_t item = 0; // DISPID_VALUE, the default member
// Workbooks, as Excel serves it: Item under a DISPID of its own, and the
// default member (Workbooks(n)) as _Default.
inline constexpr std::int32_t workbooks_item = 0xaa;
inline constexpr std::int32_t count = 0x76;
inline constexpr std::int32_t name = 0x6e;
inline constexpr std::int32_t application = 0x94;
inline constexpr std::int32_t add = 0xb5;
inline constexpr std::int32_t title = 0xc7;
inline constexpr std::int32_t close = 0x115;
inline constexpr std::int32_t full_name = 0x121;
inline constexpr std::int32_t path = 0x123;
inline constexpr std::int32_t quit = 0x12e;
inline constexpr std::int32_t version = 0x188;
inline constexpr std::int32_t addins = 0x225;
inline constexpr std::int32_t installed = 0x226;
inline constexpr std::int32_t workbooks = 0x23c;
inline constexpr std::int32_t hwnd = 0x785;
// Excel 2010's IsOpen, whose DISPID its documentation does not give: the
// stand-ins' own, as clients reach it by name.
inline constexpr std::int32_t is_open = 0xa3d;
} // namespace dispid

// Excel's objects that the stand-ins serve, each with an interface of its own.
enum class ExcelObject { application, addins, addin, workbooks, workbook };
inline constexpr ExcelObject excel_objects[] = {ExcelObject::application, ExcelObject::addins,
                                                ExcelObject::addin, ExcelObject::workbooks,
                                                ExcelObject::workbook};

// A property read only, one read and assigned, or a method.
enum class MemberKind { get, get_put, method };

// The value a property gives or a method returns; none: a method without a
// result.
enum class ValueType { none, object, text, integer, boolean };

struct Param {
  std::string name;
  bool optional = false;
};

struct Member {
  std::string name; // as Excel spells it
  std::int32_t dispid;
  MemberKind kind;
  ValueType type;
  std::vector<Param> params = {};
  // The object it hands back, as Excel's library names its interface
  // (AddIns.Item: AddIn); none where Excel declares a plain IDispatch.
  std::optional<ExcelObject> returns = std::nullopt;

  // A client calls a method, or a property that takes arguments, and reads
  // any other property: what a client's type library reader makes of it.
  bool called() const { return kind == MemberKind::method || !params.empty(); }
};

struct Interface {
  std::string name; // as Excel's library names it
  std::vector<Member> members;

  // Ignoring letter case, as COM's member names go; null for none.
  const Member *find(const std::string &name) const;
  const Member *find(std::int32_t dispid) const;
};

const Interface &interface_of(ExcelObject object);

} // namespace world

#endif
