# The stand-in Excel as a kit of its own, addin_load-<version>-standin-win32.zip:
# the 32-bit stand-in and the 64-bit one, scripts that register it for the current user and take
# it away again, worlds and a README, for a vendor to test an installer on a
# Windows machine without Office. It is never part of the tool's own zip.
# Every Windows build packs it into standin-kit/ (the tests unpack it); the
# release publishes it from there beside the tool's zip (release_publish).
if(NOT WIN32 OR NOT TARGET excel_standin)
  return()
endif()

set(kit_name "addin_load-${PROJECT_VERSION}-standin-win32")
set(kit_source "${PROJECT_SOURCE_DIR}/standin/kit")
configure_file("${kit_source}/README.txt.in" "${PROJECT_BINARY_DIR}/standin-kit-texts/README.txt" @ONLY
               NEWLINE_STYLE CRLF)
configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_BINARY_DIR}/standin-kit-texts/LICENSE.txt" COPYONLY)
# The world keys' reference, from docs/testing.md (which neither zip holds):
# its stand-in section, from "A world is a JSON file." to the next section.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/testing.md")
file(READ "${PROJECT_SOURCE_DIR}/docs/testing.md" testing_doc)
string(FIND "${testing_doc}" "A world is a JSON file." world_keys_start)
if(world_keys_start LESS 0)
  message(FATAL_ERROR "docs/testing.md no longer describes the world's keys")
endif()
string(SUBSTRING "${testing_doc}" ${world_keys_start} -1 world_keys)
string(FIND "${world_keys}" "\n## " world_keys_end)
string(SUBSTRING "${world_keys}" 0 ${world_keys_end} world_keys)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/standin-kit-texts/WORLD-KEYS.txt"
     CONTENT "The stand-in's world.json, key by key (from the project's docs/testing.md)\n\n${world_keys}\n"
     NEWLINE_STYLE CRLF)
# The 64-bit stand-in, where this build has one.
set(kit_x64_member)
set(kit_x64_depends)
if(TARGET excel_standin_x64)
  set(kit_x64_member "x64/excel_standin.exe=${CMAKE_BINARY_DIR}/standin-x64/standin/excel_standin.exe")
  set(kit_x64_depends standin_x64 "${CMAKE_BINARY_DIR}/standin-x64/standin/excel_standin.exe")
endif()

# Built as reproducibly as the tool: no build folder, no time stamp.
foreach(target excel_standin standin_world)
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
endforeach()
target_link_options(excel_standin PRIVATE LINKER:--no-insert-timestamp LINKER:--dynamicbase LINKER:--nxcompat
                    $<$<CONFIG:Release,MinSizeRel>:-s>)

set(kit_out "${PROJECT_BINARY_DIR}/standin-kit")
set(standin_kit_zip "${kit_out}/${kit_name}.zip")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Packed again only when one of its members has changed.
add_custom_command(
  OUTPUT "${standin_kit_zip}"
  COMMAND Python3::Interpreter "${kit_source}/pack.py" --source "${PROJECT_SOURCE_DIR}" --out "${kit_out}"
          --name "${kit_name}"
          "excel_standin.exe=$<TARGET_FILE:excel_standin>" ${kit_x64_member} "register.cmd=${kit_source}/register.cmd"
          "unregister.cmd=${kit_source}/unregister.cmd" "world/world.json=${kit_source}/world.json"
          "worlds/refusing.json=${kit_source}/worlds/refusing.json" "worlds/busy.json=${kit_source}/worlds/busy.json"
          "worlds/policy.json=${kit_source}/worlds/policy.json"
          "README.txt=${PROJECT_BINARY_DIR}/standin-kit-texts/README.txt"
          "WORLD-KEYS.txt=${PROJECT_BINARY_DIR}/standin-kit-texts/WORLD-KEYS.txt"
          "LICENSE.txt=${PROJECT_BINARY_DIR}/standin-kit-texts/LICENSE.txt"
  DEPENDS excel_standin ${kit_x64_depends} "${kit_source}/pack.py" "${kit_source}/register.cmd" "${kit_source}/unregister.cmd"
          "${kit_source}/world.json" "${kit_source}/worlds/refusing.json" "${kit_source}/worlds/busy.json"
          "${kit_source}/worlds/policy.json" "${PROJECT_BINARY_DIR}/standin-kit-texts/README.txt"
          "${PROJECT_BINARY_DIR}/standin-kit-texts/WORLD-KEYS.txt"
          "${PROJECT_BINARY_DIR}/standin-kit-texts/LICENSE.txt"
  COMMENT "Packing ${kit_name}.zip"
  VERBATIM)
add_custom_target(standin_kit ALL DEPENDS "${standin_kit_zip}")
