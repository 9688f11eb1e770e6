// A member's kind (a property to read, or something to call) from an
// object's type information, by the cheapest look-up that can tell.
#ifndef LUACOM_COM_MEMBER_KIND_H
#define LUACOM_COM_MEMBER_KIND_H

#include "automation.h"

#include <windows.h>

#include <oaidl.h>

#include <map>
#include <string>

namespace member_kind {

// The functions read in order, as far as the member, what was read kept for
// the next look-up; past the last function, the variables and the inherited
// interfaces.
class Walk {
public:
  automation::Member until(ITypeInfo *info, DISPID id);

private:
  std::map<DISPID, automation::Member> read_;
  bool counted_ = false;
  UINT funcs_ = 0;
  UINT next_ = 0;
  bool done_ = false;
};

// What is learnt of one object's members, each answer kept for good: every
// look-up may be a call into the server.
class Kinds {
public:
  // `info2`, where the type information offers it, finds a member by its id;
  // else ITypeComp binds its name; else the functions are walked.
  automation::Member find(ITypeInfo *info, ITypeInfo2 *info2, DISPID id, const std::string &name);

private:
  std::map<DISPID, automation::Member> known_;
  Walk walk_;
};

} // namespace member_kind

#endif
