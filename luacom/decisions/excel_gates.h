// What keeps Excel from loading an add-in that it lists as switched on, read
// from what the system keeps: the mark of the web on a downloaded file, and
// the add-ins that Excel itself has disabled after they failed.
#ifndef LUACOM_DECISIONS_EXCEL_GATES_H
#define LUACOM_DECISIONS_EXCEL_GATES_H

#include <string>
#include <vector>

namespace decisions {

// The ZoneId of a file's Zone.Identifier stream (its bytes: ANSI text, or
// UTF-8 or UTF-16LE after a byte-order mark), as
//   [ZoneTransfer]
//   ZoneId=3
// holds it, read as Windows' GetPrivateProfileIntW reads it (the simulation
// reads it here; Windows asks that function itself): 3 is the Internet, 4
// Restricted; -1 where the stream holds none.
int zone_id(const std::string &stream);

// Windows reads a file's zone in two ways, by its location and by its
// stream, and the one that trusts the file less decides: the higher of two
// zones, -1 standing for none.
int higher_zone(int a, int b);

// The zone from which Excel blocks a file's code: the Internet, and beyond.
inline constexpr int internet_zone = 3;

// The paths that one of Excel's Disabled Items values holds (its REG_BINARY
// bytes, UTF-16LE text after a short header of small numbers): the texts of
// the value that are absolute paths, a drive's, a share's or a root's.
std::vector<std::wstring> disabled_item_paths(const std::string &value);

} // namespace decisions

#endif
