# Lua 5.1 as the target `lua`: Debian's on Linux; on Windows lua51.dll, built
# from the official 5.1.5 source tarball, checked by its hash.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
  add_library(lua INTERFACE)
  target_link_libraries(lua INTERFACE PkgConfig::LUA51)
  return()
endif()

set(LUA51_SHA256 2640fc56a795f29d28ef15e13c34a47e223960b0240e8cb0a82d9b0738695333)
set(LUA51_TARBALL "${CMAKE_SOURCE_DIR}/third_party/lua-5.1.5.tar.gz"
    CACHE FILEPATH "The Lua 5.1.5 source tarball (Debian's lua5.1_5.1.5.orig.tar.gz is the same file)")
set(LUA51_URL "https://www.lua.org/ftp/lua-5.1.5.tar.gz")
option(LUA51_DOWNLOAD "Download the Lua tarball from its official URL when it is missing" OFF)

if(NOT EXISTS "${LUA51_TARBALL}")
  if(NOT LUA51_DOWNLOAD)
    message(FATAL_ERROR "No Lua source tarball at ${LUA51_TARBALL}: run scripts/install-deps.sh windows, "
                        "set LUA51_TARBALL, or set LUA51_DOWNLOAD=ON where ${LUA51_URL} can be reached")
  endif()
  file(DOWNLOAD "${LUA51_URL}" "${LUA51_TARBALL}" EXPECTED_HASH SHA256=${LUA51_SHA256} STATUS status)
endif()
file(SHA256 "${LUA51_TARBALL}" actual)
if(NOT actual STREQUAL LUA51_SHA256)
  message(FATAL_ERROR "${LUA51_TARBALL} has SHA-256 ${actual}, expected ${LUA51_SHA256}")
endif()

set(lua_root "${CMAKE_BINARY_DIR}/lua-5.1.5")
if(NOT EXISTS "${lua_root}/src/lua.h")
  file(ARCHIVE_EXTRACT INPUT "${LUA51_TARBALL}" DESTINATION "${CMAKE_BINARY_DIR}")
endif()

file(GLOB lua_sources "${lua_root}/src/*.c")
list(FILTER lua_sources EXCLUDE REGEX "/(lua|luac|print)\\.c$")
add_library(lua SHARED ${lua_sources})
set_target_properties(lua PROPERTIES OUTPUT_NAME lua51 PREFIX "" C_VISIBILITY_PRESET default)
target_compile_definitions(lua PUBLIC LUA_BUILD_AS_DLL)
target_include_directories(lua SYSTEM PUBLIC "${lua_root}/src")
if(NOT MSVC)
  # Lua's own code, compiled as its makefile does; our warning flags are not for it.
  target_compile_options(lua PRIVATE -w)
endif()
