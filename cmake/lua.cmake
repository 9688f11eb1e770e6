# Lua 5.1 as the target `lua`: Debian's on Linux.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
  add_library(lua INTERFACE)
  target_link_libraries(lua INTERFACE PkgConfig::LUA51)
endif()
