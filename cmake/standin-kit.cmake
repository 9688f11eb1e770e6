# The stand-in Excel as a kit of its own, addin_load-<version>-standin-win32.zip:
# the 32-bit stand-in, scripts that register it for the current user and take
# it away again, a world and a README, for a vendor to test an installer on a
# Windows machine without Office. It is never part of the tool's own zip.
# Every Windows build packs it into standin-kit/ (the tests unpack it); the
# release packs it into dist/ beside the tool's zip, after that zip.
if(NOT WIN32 OR NOT TARGET excel_standin)
  return()
endif()

set(kit_name "addin_load-${PROJECT_VERSION}-standin-win32")
set(kit_source "${PROJECT_SOURCE_DIR}/standin/kit")
configure_file("${kit_source}/README.txt.in" "${PROJECT_BINARY_DIR}/standin-kit-texts/README.txt" @ONLY
               NEWLINE_STYLE CRLF)
configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_BINARY_DIR}/standin-kit-texts/LICENSE.txt" COPYONLY)

# Built as reproducibly as the tool: no build folder, no time stamp.
foreach(target excel_standin standin_world)
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
endforeach()
target_link_options(excel_standin PRIVATE LINKER:--no-insert-timestamp LINKER:--dynamicbase LINKER:--nxcompat
                    $<$<CONFIG:Release,MinSizeRel>:-s>)

if(ADDIN_LOAD_RELEASE)
  set(kit_out "${PROJECT_BINARY_DIR}/dist")
else()
  set(kit_out "${PROJECT_BINARY_DIR}/standin-kit")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(standin_kit ALL
  COMMAND Python3::Interpreter "${kit_source}/pack.py" --source "${PROJECT_SOURCE_DIR}" --out "${kit_out}"
          --name "${kit_name}"
          "excel_standin.exe=$<TARGET_FILE:excel_standin>" "register.cmd=${kit_source}/register.cmd"
          "unregister.cmd=${kit_source}/unregister.cmd" "world/world.json=${kit_source}/world.json"
          "README.txt=${PROJECT_BINARY_DIR}/standin-kit-texts/README.txt"
          "LICENSE.txt=${PROJECT_BINARY_DIR}/standin-kit-texts/LICENSE.txt"
  DEPENDS excel_standin "${kit_source}/pack.py" "${kit_source}/register.cmd" "${kit_source}/unregister.cmd"
          "${kit_source}/world.json"
  COMMENT "Packing ${kit_name}.zip"
  VERBATIM)
if(ADDIN_LOAD_RELEASE)
  # The tool's zip (release.cmake, after this) starts dist/ afresh: the kit
  # comes after it.
  add_dependencies(standin_kit release_zip)
endif()
