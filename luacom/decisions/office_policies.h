// What an administrator's policy, or the user's own choice, lets Excel run:
// Office's security settings for one version, and the folders that Excel
// trusts. Pure: the registry is read through `Registry`, which each
// platform (and each test) provides.
#ifndef LUACOM_DECISIONS_OFFICE_POLICIES_H
#define LUACOM_DECISIONS_OFFICE_POLICIES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paths.h"

namespace decisions {

// One registry value as read: absent, a REG_DWORD, or text (REG_SZ, and a
// REG_EXPAND_SZ with its variables expanded).
struct RegistryValue {
  enum class Type { absent, number, text };
  Type type = Type::absent;
  std::uint32_t number = 0;
  std::wstring text;
};

// The user's hive (HKEY_CURRENT_USER), keys named below it.
class Registry {
public:
  virtual ~Registry() = default;
  virtual RegistryValue value(const std::wstring &key, const std::wstring &name) const = 0;
  virtual std::vector<std::wstring> subkeys(const std::wstring &key) const = 0;
};

// A value's number: a DWORD's own, or the decimal digits that a text value
// starts with (a policy writes its lists as REG_SZ "0"); none for an absent
// value or a text without digits.
std::optional<std::uint32_t> number_of(const RegistryValue &value);

// A setting that a policy and the user's own key may both give: the
// policy's where it gives a value, else the user's.
std::optional<std::uint32_t> effective(const RegistryValue &policy, const RegistryValue &user);

// What Office's settings for `version` ("16.0") say of an add-in whose
// file is `file` (C:\AddIns\Contoso.xlam; the managed list names it by its
// name, Contoso.xlam), each read from the policy key
// and, but for the managed list, which is a policy alone, from the user's
// own key where the policy sets no value.
struct OfficePolicies {
  bool all_addins_disabled = false;      // Excel\Security\DisableAllAddins = 1
  bool managed_disabled = false;         // Excel\Resiliency\AddinList\<file name> = 0
  bool signature_required = false;       // Excel\Security\RequireAddinSig = 1
  bool macro_signature_required = false; // Common\Security\requirealwaysonmacrosig = 1
};
OfficePolicies office_policies(const std::wstring &version, const std::wstring &file,
                               const Registry &registry);

struct TrustedLocation {
  std::wstring path;
  bool subfolders = false;
};

// Excel's own Trusted Locations: Office's Templates (beside its program
// folder), XLSTART, STARTUP and Library (in it), and the user's Templates
// and XLSTART under the roaming application data, each with its subfolders.
// An empty folder gives none of its own.
std::vector<TrustedLocation> default_trusted_locations(const std::wstring &excel_folder,
                                                       const std::wstring &roaming_folder);

// Whether a file, by the long form of its full path, lies in one of Excel's
// Trusted Locations for `version`: the defaults, or one listed under
// Excel\Security\Trusted Locations\<any subkey> (Path, AllowSubfolders), by
// policy or by the user. A location on a share (\\server\...) counts only
// where AllowNetworkLocations is set, by policy or else by the user.
bool in_trusted_location(const std::wstring &file, const std::wstring &version,
                         const std::vector<TrustedLocation> &defaults, const Registry &registry,
                         SameText same_text);

// Whether it lies in a Trusted Location of any Office version that the
// user's registry knows (a subkey of Software\Microsoft\Office or of its
// policy key), or in a default one: where it lies in none, no Excel of the
// user trusts it, whichever version runs.
bool in_any_trusted_location(const std::wstring &file, const std::vector<TrustedLocation> &defaults,
                             const Registry &registry, SameText same_text);

} // namespace decisions

#endif
