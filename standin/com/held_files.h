// The files of switched-on add-ins, held open as Excel holds them: a loaded
// .xlam is an open workbook and a loaded .xll a loaded DLL, so that while an
// add-in is on its file can be neither replaced nor deleted (error 32), and
// switching it off lets go of it.
#ifndef STANDIN_COM_HELD_FILES_H
#define STANDIN_COM_HELD_FILES_H

#include "handles.h"
#include "world.h"

#include <map>
#include <string>

namespace standin {

class HeldFiles {
public:
  // Opens the file of every switched-on add-in that is not held yet and
  // closes those of the add-ins switched off since; nothing unless the
  // world's Excel holds its files.
  void follow(const world::Excel &excel);

private:
  std::map<std::string, handles::FileHandle> held_; // by full name
};

} // namespace standin

#endif
