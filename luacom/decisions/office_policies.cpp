/*
 * Tells from registry values whether Office's policies hold an add-in back and whether its file
 * lies in a trusted location. All values come through the Registry that is passed in; number_of
 * turns one into a number, and effective puts the policy before the user's own setting. Trusted
 * locations are gathered from the defaults and both roots, and within checks the file's folder
 * against them. in_any_trusted_location repeats this over the version keys until one matches.
 */
#include "office_policies.h"

namespace decisions {
namespace {

// Both roots end in a backslash, as the version is appended directly; in_any_trusted_location
// takes it off to list the versions.
const std::wstring policies = L"Software\\Policies\\Microsoft\\Office\\";
const std::wstring users = L"Software\\Microsoft\\Office\\";

// Only 1 is on; a missing value or another number is off.
bool is_on(const std::optional<std::uint32_t> &value) { return value && *value == 1; }

bool is_share(const std::wstring &path) {
  return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

// The folder without the separators that end it.
std::wstring folder(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/'))
    path.pop_back();
  return path;
}

// The parent of a folder; empty where it has none.
std::wstring parent(const std::wstring &path) {
  std::wstring trimmed = folder(path);
  std::size_t end = trimmed.find_last_of(L"\\/");
  // C:\Add\a.xll gives C:\Add, while \a.xll gives nothing, its only separator being the first
  // character.
  return end == std::wstring::npos || end == 0 ? std::wstring() : trimmed.substr(0, end);
}

bool within(const std::wstring &file, const TrustedLocation &location, SameText same_text) {
  std::wstring place = plain_path(folder(location.path));
  std::wstring in = parent(plain_path(file));
  if (place.empty() || in.empty())
    return false;
  if (same_text(in, place))
    return true;
  // With the place C:\Add, a file in C:\Add\Sub passes, as position 6 holds a backslash; one in
  // C:\Addins does not, as it holds an i there. The prefix alone would match both.
  if (!location.subfolders || in.size() <= place.size() + 1 || in[place.size()] != L'\\')
    return false;
  return same_text(in.substr(0, place.size()), place);
}

// The locations that one key lists, each a subkey with a Path.
std::vector<TrustedLocation> listed(const std::wstring &key, const Registry &registry) {
  std::vector<TrustedLocation> locations;
  for (const std::wstring &name : registry.subkeys(key)) {
    RegistryValue path = registry.value(key + L"\\" + name, L"Path");
    if (path.type != RegistryValue::Type::text || path.text.empty())
      continue;
    locations.push_back(
        {path.text, is_on(number_of(registry.value(key + L"\\" + name, L"AllowSubfolders")))});
  }
  return locations;
}

// A hive with nothing in it: the defaults alone.
class Empty : public Registry {
public:
  RegistryValue value(const std::wstring &, const std::wstring &) const override { return {}; }
  std::vector<std::wstring> subkeys(const std::wstring &) const override { return {}; }
};

} // namespace

std::optional<std::uint32_t> number_of(const RegistryValue &value) {
  switch (value.type) {
  case RegistryValue::Type::number:
    return value.number;
  case RegistryValue::Type::text: {
    // A text of 12 with blanks before it or words after it gives 12; -1 gives no number, as it
    // does not start with a digit.
    std::size_t at = value.text.find_first_not_of(L" \t");
    if (at == std::wstring::npos || value.text[at] < L'0' || value.text[at] > L'9')
      return std::nullopt;
    // Counted in 64 bits and held at the largest 32-bit value, so a long run of digits cannot wrap
    // round to a small number such as 1.
    std::uint64_t number = 0;
    for (; at < value.text.size() && value.text[at] >= L'0' && value.text[at] <= L'9'; ++at)
      number =
          std::min<std::uint64_t>(number * 10 + static_cast<unsigned>(value.text[at] - L'0'), 0xFFFFFFFFu);
    return static_cast<std::uint32_t>(number);
  }
  default:
    return std::nullopt;
  }
}

std::optional<std::uint32_t> effective(const RegistryValue &policy, const RegistryValue &user) {
  std::optional<std::uint32_t> set = number_of(policy);
  // A policy of 0 still wins: the test is whether a number is there, not what it is.
  return set ? set : number_of(user);
}

OfficePolicies office_policies(const std::wstring &version, const std::wstring &file,
                               const Registry &registry) {
  const std::size_t folder_end = file.find_last_of(L"\\/");
  const std::wstring file_name = folder_end == std::wstring::npos ? file : file.substr(folder_end + 1);
  auto setting = [&](const std::wstring &key, const wchar_t *name) {
    return is_on(effective(registry.value(policies + version + key, name),
                           registry.value(users + version + key, name)));
  };
  OfficePolicies found;
  found.all_addins_disabled = setting(L"\\Excel\\Security", L"DisableAllAddins");
  found.signature_required = setting(L"\\Excel\\Security", L"RequireAddinSig");
  found.macro_signature_required = setting(L"\\Common\\Security", L"requirealwaysonmacrosig");
  // The list is keyed by the add-in's bare file name, and only the policy root is read.
  std::optional<std::uint32_t> managed =
      file_name.empty()
          ? std::nullopt
          : number_of(registry.value(policies + version + L"\\Excel\\Resiliency\\AddinList", file_name));
  // Only a listed 0 disables; an add-in without an entry is not held back here.
  found.managed_disabled = managed && *managed == 0;
  return found;
}

std::vector<TrustedLocation> default_trusted_locations(const std::wstring &excel_folder,
                                                       const std::wstring &roaming_folder) {
  std::vector<TrustedLocation> locations;
  if (!excel_folder.empty()) {
    std::wstring office = folder(excel_folder);
    // For C:\Office\Office16 this adds C:\Office\Templates; without the test, a folder that has no
    // parent would add \Templates.
    if (!parent(office).empty())
      locations.push_back({parent(office) + L"\\Templates", true});
    for (const wchar_t *name : {L"\\XLSTART", L"\\STARTUP", L"\\Library"})
      locations.push_back({office + name, true});
  }
  if (!roaming_folder.empty()) {
    std::wstring roaming = folder(roaming_folder);
    locations.push_back({roaming + L"\\Microsoft\\Templates", true});
    locations.push_back({roaming + L"\\Microsoft\\Excel\\XLSTART", true});
  }
  return locations;
}

bool in_trusted_location(const std::wstring &file, const std::wstring &version,
                         const std::vector<TrustedLocation> &defaults, const Registry &registry,
                         SameText same_text) {
  const std::wstring key = L"\\Excel\\Security\\Trusted Locations";
  bool network = is_on(effective(registry.value(policies + version + key, L"AllowNetworkLocations"),
                                 registry.value(users + version + key, L"AllowNetworkLocations")));
  std::vector<TrustedLocation> locations = defaults;
  // The lists add up: a policy's locations do not replace the user's.
  for (const std::wstring &root : {policies, users})
    for (const TrustedLocation &location : listed(root + version + key, registry))
      locations.push_back(location);
  // A share, told by the form of its path alone, counts only where network locations are allowed,
  // even if it is a default.
  for (const TrustedLocation &location : locations)
    if ((network || !is_share(plain_path(location.path))) && within(file, location, same_text))
      return true;
  return false;
}

bool in_any_trusted_location(const std::wstring &file, const std::vector<TrustedLocation> &defaults,
                             const Registry &registry, SameText same_text) {
  // The defaults do not depend on the version, so one test against the empty hive does for them.
  if (in_trusted_location(file, L"", defaults, Empty(), same_text))
    return true;
  // Each version is judged by its own lists and its own AllowNetworkLocations, without the
  // defaults already tested.
  for (const std::wstring &root : {policies, users})
    for (const std::wstring &version : registry.subkeys(root.substr(0, root.size() - 1)))
      if (in_trusted_location(file, version, {}, registry, same_text))
        return true;
  return false;
}

} // namespace decisions
