# What makes the three Windows files a release: their identity (version
# resources, the exe's manifest, PE flags), builds that come out byte for byte
# the same from any folder at any time, and, with ADDIN_LOAD_RELEASE, the zip
# with its notices and SHA256SUMS. Included after the targets exist.
if(NOT WIN32)
  return()
endif()

option(ADDIN_LOAD_RELEASE "Pack the release zip and SHA256SUMS into dist/ of the build folder" OFF)
set(ADDIN_LOAD_ISSUES "the project's issue tracker, where this zip was published"
    CACHE STRING "Where the release's README.txt asks users to report problems")

# The copyright line is LICENSE's own; Lua's release and copyright are its
# lua.h's.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" addin_load_copyright REGEX "^Copyright ")
file(STRINGS "${lua_root}/src/lua.h" lua_defines REGEX "^#define LUA_(RELEASE|COPYRIGHT)[ \t]")
string(REGEX REPLACE ".*LUA_RELEASE[ \t]+\"([^\"]*)\".*" "\\1" lua_release "${lua_defines}")
string(REGEX REPLACE ".*LUA_COPYRIGHT[ \t]+\"([^\"]*)\".*" "\\1" lua_copyright "${lua_defines}")
string(REGEX REPLACE "^Lua " "" lua_version "${lua_release}")

# A VERSIONINFO resource for `target`, and whatever else its resource script
# takes (EXTRA).
function(add_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;DESCRIPTION;PRODUCT;COPYRIGHT;EXTRA" "")
  string(REPLACE "." ";" parts "${arg_VERSION}.0.0.0")
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," rc_numeric)
  set(rc_version "${arg_VERSION}")
  set(rc_description "${arg_DESCRIPTION}")
  set(rc_product "${arg_PRODUCT}")
  set(rc_copyright "${arg_COPYRIGHT}")
  set(rc_extra "${arg_EXTRA}")
  get_target_property(rc_internal ${target} OUTPUT_NAME)
  if(NOT rc_internal)
    set(rc_internal ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(rc_type VFT_APP)
    set(rc_filename "${rc_internal}.exe")
  else()
    set(rc_type VFT_DLL)
    set(rc_filename "${rc_internal}.dll")
  endif()
  set(script "${PROJECT_BINARY_DIR}/resources/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/release/version.rc.in" "${script}" @ONLY)
  target_sources(${target} PRIVATE "${script}")
endfunction()

add_version_resource(addin_load VERSION ${PROJECT_VERSION} PRODUCT addin_load
  DESCRIPTION "Installs or uninstalls an Excel add-in by name" COPYRIGHT "${addin_load_copyright}"
  # 1 is the manifest that CreateProcess reads, 24 its resource type (RT_MANIFEST).
  EXTRA "1 24 \"${PROJECT_SOURCE_DIR}/release/addin_load.manifest\"")
set_property(SOURCE "${PROJECT_BINARY_DIR}/resources/addin_load.rc" APPEND PROPERTY OBJECT_DEPENDS
             "${PROJECT_SOURCE_DIR}/release/addin_load.manifest")
add_version_resource(luacom VERSION ${PROJECT_VERSION} PRODUCT addin_load
  DESCRIPTION "COM automation binding for Lua, part of addin_load" COPYRIGHT "${addin_load_copyright}")
add_version_resource(lua VERSION ${lua_version} PRODUCT "${lua_release}"
  DESCRIPTION "${lua_release}, the Lua interpreter as a library" COPYRIGHT "${lua_copyright}")

foreach(target addin_load luacom lua)
  # No link time stamp and no build folder in the files, so that a build of
  # one commit is the same file from any folder at any time.
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  target_link_options(${target} PRIVATE LINKER:--no-insert-timestamp
                      # Loaded at a random address, with data never executable.
                      LINKER:--dynamicbase LINKER:--nxcompat
                      # What ships carries no symbols or debug sections.
                      $<$<CONFIG:Release,MinSizeRel>:-s>)
endforeach()
# Terminal Server need not give it the compatibility shims of old programs.
target_link_options(addin_load PRIVATE LINKER:--tsaware)

include("${PROJECT_SOURCE_DIR}/cmake/standin-kit.cmake")
if(NOT ADDIN_LOAD_RELEASE)
  return()
endif()

# Everything but the binaries is known at configure time. Windows users read
# the texts in Notepad: CR LF.
set(release_name "addin_load-${PROJECT_VERSION}-win32")
set(texts "${PROJECT_BINARY_DIR}/release-texts")
configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${texts}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file("${PROJECT_SOURCE_DIR}/release/README.txt.in" "${texts}/README.txt" @ONLY NEWLINE_STYLE CRLF)
# Lines of a substituted value keep their own endings.
file(READ "${lua_root}/COPYRIGHT" lua_notice)
string(STRIP "${lua_notice}" lua_notice)
string(REPLACE "\r\n" "\n" lua_notice "${lua_notice}")
string(REPLACE "\n" "\r\n" lua_notice "${lua_notice}")
configure_file("${PROJECT_SOURCE_DIR}/release/THIRD-PARTY-NOTICES.txt.in" "${texts}/THIRD-PARTY-NOTICES.txt"
               @ONLY NEWLINE_STYLE CRLF)

# Packed by a script of ours: CMake's zip writer stores each file's access and
# change times and local-time DOS times, so its zips differ from run to run.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(release_zip ALL
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/release/pack.py"
          --source "${PROJECT_SOURCE_DIR}" --out "${PROJECT_BINARY_DIR}/dist" --name "${release_name}"
          "bin/addin_load.exe=$<TARGET_FILE:addin_load>" "bin/lua51.dll=$<TARGET_FILE:lua>"
          "bin/luacom.dll=$<TARGET_FILE:luacom>" "LICENSE.txt=${texts}/LICENSE.txt"
          "THIRD-PARTY-NOTICES.txt=${texts}/THIRD-PARTY-NOTICES.txt" "README.txt=${texts}/README.txt"
  DEPENDS addin_load luacom lua
  COMMENT "Packing dist/${release_name}.zip and dist/SHA256SUMS"
  VERBATIM)
