# What makes the three Windows files a release: their identity (version
# resources, the exe's manifest, PE flags), builds that come out byte for byte
# the same from any folder at any time, and, with ADDIN_LOAD_RELEASE, the zip
# with its notices, the SBOM and SHA256SUMS, signed when the environment gives
# a certificate (release/sign.py). Included after the targets exist.
if(NOT WIN32)
  return()
endif()

option(ADDIN_LOAD_RELEASE "Pack the release zip and SHA256SUMS into dist/ of the build folder" OFF)
set(ADDIN_LOAD_ISSUES "" CACHE STRING
    "Where the release's README.txt asks users to report problems (empty: where the zip was published)")
set(ADDIN_LOAD_COMPANY "the addin_load project"
    CACHE STRING "Who publishes the release: CompanyName of the version resources, the SBOM's supplier")
set(ADDIN_LOAD_URL "" CACHE STRING "The product's web address, carried in Authenticode signatures (empty: none)")
set(ADDIN_LOAD_DOWNLOAD_URL "" CACHE STRING
    "The https:// folder where every release's files are published: with it, dist/ also gets winget, Scoop and \
Chocolatey manifests for the zip (empty: none)")
set(ADDIN_LOAD_WINGET_ID "addin_load.addin_load" CACHE STRING
    "The winget package's identifier, Publisher.Package (a vendor's build names its own)")
# Package managers fetch over https only; a wrong address is better caught
# before the build than in a fleet's failed installs.
if(ADDIN_LOAD_DOWNLOAD_URL AND NOT ADDIN_LOAD_DOWNLOAD_URL MATCHES "^https://[^/]")
  message(FATAL_ERROR "ADDIN_LOAD_DOWNLOAD_URL must be an https:// address: ${ADDIN_LOAD_DOWNLOAD_URL}")
endif()

# The copyright line is LICENSE's own; Lua's release and copyright are its
# lua.h's.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" addin_load_copyright REGEX "^Copyright ")
file(STRINGS "${lua_root}/src/lua.h" lua_defines REGEX "^#define LUA_(RELEASE|COPYRIGHT)[ \t]")
string(REGEX REPLACE ".*LUA_RELEASE[ \t]+\"([^\"]*)\".*" "\\1" lua_release "${lua_defines}")
string(REGEX REPLACE ".*LUA_COPYRIGHT[ \t]+\"([^\"]*)\".*" "\\1" lua_copyright "${lua_defines}")
string(REGEX REPLACE "^Lua " "" lua_version "${lua_release}")
# "Copyright (C) 1994-2012 Lua.org, PUC-Rio" names who makes Lua.
string(REGEX REPLACE "^Copyright \\(C\\) [0-9-]+ " "" lua_company "${lua_copyright}")

# A VERSIONINFO resource for `target`, and whatever else its resource script
# takes (EXTRA).
function(add_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;DESCRIPTION;PRODUCT;COMPANY;COPYRIGHT;EXTRA" "")
  # Four parts, as Windows shows and compares versions: 1.0 is 1.0.0.0.
  string(REPLACE "." ";" parts "${arg_VERSION}.0.0.0")
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," rc_numeric)
  list(JOIN parts "." rc_version)
  set(rc_company "${arg_COMPANY}")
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

add_version_resource(addin_load VERSION ${PROJECT_VERSION} PRODUCT addin_load COMPANY "${ADDIN_LOAD_COMPANY}"
  DESCRIPTION "Installs or uninstalls an Excel add-in by name" COPYRIGHT "${addin_load_copyright}"
  # 1 is the manifest that CreateProcess reads, 24 its resource type (RT_MANIFEST).
  EXTRA "1 24 \"${PROJECT_SOURCE_DIR}/release/addin_load.manifest\"")
set_property(SOURCE "${PROJECT_BINARY_DIR}/resources/addin_load.rc" APPEND PROPERTY OBJECT_DEPENDS
             "${PROJECT_SOURCE_DIR}/release/addin_load.manifest")
add_version_resource(luacom VERSION ${PROJECT_VERSION} PRODUCT addin_load COMPANY "${ADDIN_LOAD_COMPANY}"
  DESCRIPTION "COM automation binding for Lua, part of addin_load" COPYRIGHT "${addin_load_copyright}")
add_version_resource(lua VERSION ${lua_version} PRODUCT "${lua_release}" COMPANY "${lua_company}"
  DESCRIPTION "${lua_release}, the Lua interpreter as a library" COPYRIGHT "${lua_copyright}")

target_compile_options(host PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                   "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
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

# What ships waits by the real bounds only.
if(ADDIN_LOAD_TEST_BOUNDS)
  message(FATAL_ERROR "ADDIN_LOAD_TEST_BOUNDS lets tests shorten the tool's bounds: a release cannot carry it")
endif()

if(NOT MINGW OR NOT CMAKE_HOST_UNIX)
  message(FATAL_ERROR "The release is made with Debian's mingw-w64 (cmake --workflow --preset release): its "
                      "notices are read from the toolchain's Debian packages")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(OSSLSIGNCODE osslsigncode DOC "Signs the release when ADDIN_LOAD_SIGN_PKCS12 is set")
if(NOT OSSLSIGNCODE)
  set(OSSLSIGNCODE osslsigncode)
endif()

# Everything but the binaries and the runtime's notices is known at configure
# time. Windows users read the texts in Notepad: CR LF.
set(release_name "addin_load-${PROJECT_VERSION}-win32")
set(texts "${PROJECT_BINARY_DIR}/release-texts")
if(ADDIN_LOAD_ISSUES)
  set(report_at "Report problems at ${ADDIN_LOAD_ISSUES}.")
else()
  set(report_at "Report problems at the project's issue tracker, where this zip was published.")
endif()
configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${texts}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file("${PROJECT_SOURCE_DIR}/release/README.txt.in" "${texts}/README.txt" @ONLY NEWLINE_STYLE CRLF)
# Lines of a substituted value keep their own endings.
file(READ "${lua_root}/COPYRIGHT" lua_notice)
string(STRIP "${lua_notice}" lua_notice)
string(REPLACE "\r\n" "\n" lua_notice "${lua_notice}")
string(REPLACE "\n" "\r\n" lua_notice "${lua_notice}")
configure_file("${PROJECT_SOURCE_DIR}/release/THIRD-PARTY-NOTICES.txt.in" "${texts}/lua-notice.txt"
               @ONLY NEWLINE_STYLE CRLF)

# The runtime code that the linker takes from mingw-w64 and GCC is what each
# binary's link map names; a map changes nothing in the binary.
set(maps "")
foreach(target addin_load luacom lua)
  set(map "${PROJECT_BINARY_DIR}/link-maps/${target}.map")
  target_link_options(${target} PRIVATE "LINKER:-Map=${map}")
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${map}")
  list(APPEND maps "${map}")
endforeach()
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/link-maps")
add_custom_command(
  OUTPUT "${texts}/THIRD-PARTY-NOTICES.txt" "${texts}/toolchain.json"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/release/notices.py" --head "${texts}/lua-notice.txt"
          --out "${texts}/THIRD-PARTY-NOTICES.txt" --facts "${texts}/toolchain.json" --objdump "${CMAKE_OBJDUMP}"
          ${maps}
  DEPENDS addin_load luacom lua "${texts}/lua-notice.txt" "${PROJECT_SOURCE_DIR}/release/notices.py"
  COMMENT "Reading the linked runtimes' notices from their Debian packages"
  VERBATIM)

# What the zip holds besides the binaries and texts: the administrator's guide,
# the signing script that its signing example runs, and the recipes with the
# demo add-in, as the tree has them (paths and all, so that the guide's and the
# recipes' references hold), without what npm put there.
file(GLOB_RECURSE examples RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/*")
list(FILTER examples EXCLUDE REGEX "/node_modules/")
list(SORT examples)
set(documents "")
foreach(file docs/admin-guide.md release/sign.py ${examples})
  list(APPEND documents "${file}=${PROJECT_SOURCE_DIR}/${file}")
endforeach()

# Packed by a script of ours: CMake's zip writer stores each file's access and
# change times and local-time DOS times, so its zips differ from run to run.
# It signs (when the environment asks), packs, writes the SBOM and SHA256SUMS
# on every build, since the signing variables are read as it runs.
add_custom_target(release_zip ALL
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/release/pack.py"
          --source "${PROJECT_SOURCE_DIR}" --out "${PROJECT_BINARY_DIR}/dist" --stage "${PROJECT_BINARY_DIR}/release-stage"
          --name "${release_name}" --version "${PROJECT_VERSION}" --facts "${texts}/toolchain.json"
          --lua-tarball "${LUA51_TARBALL}" --lua-version "${lua_version}" --lua-url "${LUA51_URL}"
          --lua-copyright "${lua_copyright}" --company "${ADDIN_LOAD_COMPANY}" "--sign-url=${ADDIN_LOAD_URL}"
          --osslsigncode "${OSSLSIGNCODE}" "--download-url=${ADDIN_LOAD_DOWNLOAD_URL}" "--homepage=${ADDIN_LOAD_URL}"
          "--winget-id=${ADDIN_LOAD_WINGET_ID}"
          "bin/addin_load.exe=$<TARGET_FILE:addin_load>" "bin/lua51.dll=$<TARGET_FILE:lua>"
          "bin/luacom.dll=$<TARGET_FILE:luacom>" "LICENSE.txt=${texts}/LICENSE.txt"
          "THIRD-PARTY-NOTICES.txt=${texts}/THIRD-PARTY-NOTICES.txt" "README.txt=${texts}/README.txt"
          ${documents}
          --publish "$<TARGET_PROPERTY:release_zip,RELEASE_PUBLISHED>"
  DEPENDS addin_load luacom lua "${texts}/THIRD-PARTY-NOTICES.txt" "${texts}/toolchain.json"
  COMMENT "Packing dist/: ${release_name}.zip, its SBOM and SHA256SUMS"
  COMMAND_EXPAND_LISTS
  VERBATIM)

# The files published beside the zip and the SBOM, each made by a target of
# its own: SHA256SUMS lists them and the SBOM names each with its digests.
#   release_publish(<file> <target that makes it>)
function(release_publish file target)
  set_property(TARGET release_zip APPEND PROPERTY RELEASE_PUBLISHED "${file}")
  add_dependencies(release_zip ${target})
endfunction()

if(TARGET standin_kit)
  release_publish("${standin_kit_zip}" standin_kit)
endif()
