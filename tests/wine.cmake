# The Windows build under Wine, against what `cmake --install` puts in bin/.
# Fixtures install it and boot the Wine prefixes, with the stand-in Excel
# registered in each; every case holds one prefix for itself, the one that
# CTest allots it from the `wine_prefix` resources of wine-prefixes.json
# (which the windows test preset names), so cases run side by side.

# Hands the tool a command line exactly as UTF-16.
add_executable(spawn spawn.cpp)
target_link_libraries(spawn PRIVATE com_handles project_settings)
if(MINGW)
  target_link_options(spawn PRIVATE -municode)
endif()

# The binding's reading of the run's account, on its own.
add_executable(account_probe account_probe.cpp ${PROJECT_SOURCE_DIR}/luacom/com/account.cpp
                             ${PROJECT_SOURCE_DIR}/luacom/accounts.cpp)
target_link_libraries(account_probe PRIVATE automation com_handles project_settings advapi32)

# The kinds of Excel's members as the COM stand-in's type library tells the
# binding, against the Linux stand-in's.
add_executable(member_kinds_probe member_kinds_probe.cpp ${PROJECT_SOURCE_DIR}/standin/com/type_information.cpp
                                  ${PROJECT_SOURCE_DIR}/luacom/com/member_kind.cpp)
target_include_directories(member_kinds_probe PRIVATE ${PROJECT_SOURCE_DIR}/standin/com
                                                      ${PROJECT_SOURCE_DIR}/luacom/com)
target_link_libraries(member_kinds_probe PRIVATE automation standin_world com_handles project_settings ole32
                                                 oleaut32 uuid)

# The binding's knowledge of interfaces (com/dispatch.cpp) on objects of the
# probe's own.
set(com ${PROJECT_SOURCE_DIR}/luacom/com)
add_executable(
  dispatch_probe
  dispatch_probe.cpp
  ${com}/dispatch.cpp
  ${com}/member_kind.cpp
  ${com}/type_library.cpp
  ${com}/variant.cpp
  ${com}/registry.cpp
  ${com}/registered_server.cpp
  ${com}/image_bits.cpp
  ${PROJECT_SOURCE_DIR}/luacom/server_image.cpp)
target_include_directories(dispatch_probe PRIVATE ${com})
target_link_libraries(dispatch_probe PRIVATE automation com_handles text project_settings ole32 oleaut32 uuid
                                             advapi32)

set(staged ${CMAKE_BINARY_DIR}/test-install)
add_test(NAME wine/install COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${staged})
set_tests_properties(wine/install PROPERTIES FIXTURES_SETUP installed)

# Lua's own interpreter over the tool's lua51.dll, which loads the binding by
# `require "luacom"`: Wine's own automation servers driven from Lua and from
# VBScript answer alike, on the X display that CTest allots.
add_executable(lua_interpreter ${lua_root}/src/lua.c)
target_link_libraries(lua_interpreter PRIVATE lua)
set_target_properties(lua_interpreter PROPERTIES OUTPUT_NAME lua)
target_compile_options(lua_interpreter PRIVATE -w) # Lua's own code, as lua51.dll is built
add_test(NAME wine/wine-servers
         COMMAND ${python} ${CMAKE_CURRENT_SOURCE_DIR}/wine_servers_wine.py --bin ${staged}/bin
                 --lua $<TARGET_FILE:lua_interpreter> --server $<TARGET_FILE:excel_standin>)
set_tests_properties(wine/wine-servers PROPERTIES FIXTURES_REQUIRED installed RESOURCE_GROUPS display:1
                                                  TIMEOUT 300)

set(run_wine ${python} ${CMAKE_CURRENT_SOURCE_DIR}/run_wine.py
    --prefixes ${CMAKE_BINARY_DIR}/wine-prefixes --resources ${CMAKE_CURRENT_SOURCE_DIR}/wine-prefixes.json
    --bin ${staged}/bin --server $<TARGET_FILE:excel_standin> --spawn $<TARGET_FILE:spawn>
    --account-probe $<TARGET_FILE:account_probe> --kinds-probe $<TARGET_FILE:member_kinds_probe>
    --dispatch-probe $<TARGET_FILE:dispatch_probe>)
add_test(NAME wine/prefixes/boot COMMAND ${run_wine} --boot)
add_test(NAME wine/prefixes/close COMMAND ${run_wine} --close)
set_tests_properties(wine/prefixes/boot PROPERTIES FIXTURES_SETUP wine_prefixes TIMEOUT 600)
set_tests_properties(wine/prefixes/close PROPERTIES FIXTURES_CLEANUP wine_prefixes TIMEOUT 120)

list_cases(run_wine.py cases)
list_cases(run_wine.py waiting --list-waiting)
foreach(case IN LISTS cases)
  add_test(NAME wine/${case} COMMAND ${run_wine} ${case})
  set_tests_properties(wine/${case} PROPERTIES FIXTURES_REQUIRED "installed;wine_prefixes"
                                               RESOURCE_GROUPS wine_prefix:1 TIMEOUT 300)
  if(case IN_LIST waiting)
    # Started first (COST), so that their waits overlap the working cases.
    set_tests_properties(wine/${case} PROPERTIES LABELS waits COST 1000)
  elseif(case MATCHES "^windows/")
    # Ahead of the table's short cases: some of these take half a minute,
    # which would otherwise be all that is left running at the end.
    set_tests_properties(wine/${case} PROPERTIES COST 30)
  endif()
endforeach()
