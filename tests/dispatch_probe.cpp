// What the binding learns of an interface (com/dispatch.cpp), on objects of
// this process's own: two interfaces that give one member name different
// DISPIDs are each called by their own, in either order and with objects of
// both alive at once; and once the last object has gone, the binding holds
// none of their type information, which it must give back while COM is
// still open. Prints each thing that went wrong, and fails if any did.
#include "dispatch.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

// An object with one read-only member, Count, under the DISPID of its
// interface, which it answers with that DISPID: a call by another
// interface's DISPID is refused, as COM refuses an unknown member.
class Counted final : public IDispatch {
public:
  Counted(ComPtr<ITypeInfo> info, DISPID id) : info_(std::move(info)), id_(id) { ++alive; }
  virtual ~Counted() { --alive; }
  // Objects not released yet.
  static inline int alive = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override {
    if (riid != IID_IUnknown && riid != IID_IDispatch) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IDispatch *>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0)
      delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **out) override { return info_.CopyTo(out); }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *names, UINT count, LCID, DISPID *ids) override {
    if (count != 1 || lstrcmpiW(names[0], L"Count") != 0)
      return DISP_E_UNKNOWNNAME;
    ids[0] = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *result, EXCEPINFO *,
                                   UINT *) override {
    if (id != id_)
      return DISP_E_MEMBERNOTFOUND;
    if (result) {
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = id_;
    }
    return S_OK;
  }

private:
  ComPtr<ITypeInfo> info_;
  DISPID id_;
  ULONG refs_ = 0; // the first owner's reference is its own
};

struct Face {
  const wchar_t *name;
  GUID iid;
  DISPID count;
  ComPtr<ITypeInfo> info;
};

// A dispinterface with the one property Count, under `face.count`.
HRESULT describe(ICreateTypeLib2 *lib, ITypeInfo *dispatch, Face &face) {
  ComPtr<ICreateTypeInfo> type;
  HREFTYPE base;
  HRESULT hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(face.name), TKIND_DISPATCH, &type);
  if (FAILED(hr) || FAILED(hr = type->SetGuid(face.iid)) ||
      FAILED(hr = type->AddRefTypeInfo(dispatch, &base)) || FAILED(hr = type->AddImplType(0, base)))
    return hr;
  FUNCDESC desc{};
  desc.memid = face.count;
  desc.funckind = FUNC_DISPATCH;
  desc.invkind = INVOKE_PROPERTYGET;
  desc.callconv = CC_STDCALL;
  desc.elemdescFunc.tdesc.vt = VT_I4;
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Count")};
  if (FAILED(hr = type->AddFuncDesc(0, &desc)) || FAILED(hr = type->SetFuncAndParamNames(0, names, 1)) ||
      FAILED(hr = type->LayOut()))
    return hr;
  return type.As(&face.info);
}

// How many references `info` has.
ULONG references(ITypeInfo *info) {
  info->AddRef();
  return info->Release();
}

std::string hex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

int failures = 0;

void fail(const std::string &what) {
  std::printf("%s\n", what.c_str());
  ++failures;
}

// Reads Count of an object of each face in `order` (indices into faces), as
// the binding's Lua side does: the member's kind, then its value. The
// objects are kept until all are read.
void read_counts(std::vector<Face> &faces, const std::vector<int> &order, const char *what) {
  std::vector<automation::ObjectPtr> objects;
  for (int n : order) {
    Face &face = faces[n];
    ComPtr<IDispatch> made(new Counted(face.info, face.count));
    automation::ObjectPtr object = dispatch::wrap(made);
    objects.push_back(object);
    if (object->member("Count") != automation::Member::property)
      fail(std::string(what) + ": Count of " + std::to_string(n) + " is not read as a property");
    automation::Result got = object->get("Count");
    const std::int32_t *value = std::get_if<std::int32_t>(&got.value);
    if (got.failed() || value == nullptr || *value != face.count)
      fail(std::string(what) + ": Count of interface " + std::to_string(n) +
           " was called by another DISPID (" + hex(got.hr) + ")");
  }
}

} // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    std::vector<Face> faces = {
        {L"Tally", {0x6b1c2a10, 0x3d4e, 0x4f51, {0x8a, 0x62, 0x17, 0x28, 0x39, 0x4a, 0x5b, 0x01}}, 0x76, {}},
        {L"Census", {0x6b1c2a10, 0x3d4e, 0x4f51, {0x8a, 0x62, 0x17, 0x28, 0x39, 0x4a, 0x5b, 0x02}}, 0x2b, {}},
    };
    ComPtr<ITypeLib> stdole;
    ComPtr<ITypeInfo> dispatch;
    ComPtr<ICreateTypeLib2> lib;
    HRESULT hr = LoadRegTypeLib(IID_StdOle, STDOLE2_MAJORVERNUM, STDOLE2_MINORVERNUM, STDOLE2_LCID, &stdole);
    if (SUCCEEDED(hr))
      hr = stdole->GetTypeInfoOfGuid(IID_IDispatch, &dispatch);
    if (SUCCEEDED(hr))
      hr = CreateTypeLib2(SYS_WIN32, const_cast<LPOLESTR>(L"dispatch_probe.tlb"), &lib);
    for (Face &face : faces)
      if (SUCCEEDED(hr))
        hr = describe(lib.Get(), dispatch.Get(), face);
    if (FAILED(hr)) {
      std::printf("no type information (0x%08lX)\n", static_cast<unsigned long>(hr));
      return 1;
    }
    std::vector<ULONG> before;
    for (Face &face : faces)
      before.push_back(references(face.info.Get()));
    read_counts(faces, {0, 1, 0, 1}, "the first interface first");
    read_counts(faces, {1, 0, 1}, "the second interface first");
    if (Counted::alive != 0)
      fail(std::to_string(Counted::alive) + " objects were never released");
    for (size_t n = 0; n < faces.size(); ++n)
      if (references(faces[n].info.Get()) != before[n])
        fail("with every object gone, the binding still holds the type information of interface " +
             std::to_string(n) + " (" + std::to_string(before[n]) + " references before, " +
             std::to_string(references(faces[n].info.Get())) + " after)");
  }
  CoUninitialize();
  return failures == 0 ? 0 : 1;
}
