# The release's tests, for the cross build: what the shipped files carry,
# planted DLLs, two release builds that must come out the same, and signing.

# python3-pefile is Debian's: a Python installed elsewhere may not see it.
set(PE_PYTHON "")
foreach(candidate "${test_python}" /usr/bin/python3)
  execute_process(COMMAND "${candidate}" -c "import pefile" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing EQUAL 0)
    set(PE_PYTHON "${candidate}")
    break()
  endif()
endforeach()
if(NOT PE_PYTHON)
  message(FATAL_ERROR "No Python with the pefile module: run scripts/install-deps.sh windows")
endif()

set(pe_python ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR} ${PE_PYTHON})
set(installed_bin ${CMAKE_BINARY_DIR}/test-install/bin)

add_test(NAME release/pe_identity
         COMMAND ${pe_python} ${CMAKE_CURRENT_SOURCE_DIR}/pe_test.py --bin ${installed_bin}
                 --version ${PROJECT_VERSION} --license ${PROJECT_SOURCE_DIR}/LICENSE
                 --lua-h ${lua_root}/src/lua.h --company ${ADDIN_LOAD_COMPANY})
set_tests_properties(release/pe_identity PROPERTIES FIXTURES_REQUIRED installed TIMEOUT 120)

add_library(planted SHARED planted.cpp)
target_link_libraries(planted PRIVATE project_settings)
set_target_properties(planted PROPERTIES PREFIX "")
add_test(NAME release/planted_dlls
         COMMAND ${python} ${CMAKE_CURRENT_SOURCE_DIR}/planted_dll_test.py --bin ${installed_bin}
                 --server $<TARGET_FILE:excel_standin> --planted $<TARGET_FILE:planted>)
set_tests_properties(release/planted_dlls PROPERTIES FIXTURES_REQUIRED installed TIMEOUT 300)

# Two full release builds in all, each from a fresh clone of the committed
# HEAD. The fixture builds the first clone unsigned and saves its dist/;
# release/reproducible builds the second clone, in another folder at another
# depth, and compares the two; the signing tests go on in the first clone,
# configured as a vendor would, where each workflow run rebuilds only what
# changed. The first clone takes one test at a time (RESOURCE_LOCK).
set(release_clones ${CMAKE_BINARY_DIR}/release-clones)
set(release_options --source ${PROJECT_SOURCE_DIR} --cmake ${CMAKE_COMMAND} --lua-tarball ${LUA51_TARBALL}
                    --work ${release_clones})
add_test(NAME release/build
         COMMAND ${yielding} ${pe_python} ${CMAKE_CURRENT_SOURCE_DIR}/release_test.py --first-build ${release_options})
# First among the tests that others wait for (COST): the longest release test
# waits for it.
set_tests_properties(release/build PROPERTIES FIXTURES_SETUP release_built LABELS yields TIMEOUT 900 COST 300)

add_test(NAME release/reproducible
         COMMAND ${yielding} ${pe_python} ${CMAKE_CURRENT_SOURCE_DIR}/release_test.py ${release_options}
                 --version ${PROJECT_VERSION} --server $<TARGET_FILE:excel_standin> --lua-h ${lua_root}/src/lua.h)
# Started as soon as the fixture is done (COST): a niced build that takes
# the CPU the Wine cases leave, instead of a lone build at the end.
set_tests_properties(release/reproducible PROPERTIES FIXTURES_REQUIRED release_built LABELS yields TIMEOUT 900
                                                      COST 150)

# The release signed with throwaway certificates and a local time-stamp
# server, and refused on bad signing input.
foreach(case signed refused)
  add_test(NAME release/signing/${case}
           COMMAND ${yielding} ${pe_python} ${CMAKE_CURRENT_SOURCE_DIR}/release_signing_test.py ${case}
                   ${release_options} --version ${PROJECT_VERSION} --server $<TARGET_FILE:excel_standin>)
  set_tests_properties(release/signing/${case} PROPERTIES FIXTURES_REQUIRED release_built LABELS yields
                                                          RESOURCE_LOCK release_first_clone TIMEOUT 600 COST 90)
endforeach()

# The NSIS and MSI recipes signed with the same variables, installed under
# Wine (setup programs need a display there: an X server per test).
find_program(XVFB_RUN xvfb-run REQUIRED)
set(display 80)
foreach(engine nsis msi)
  math(EXPR display "${display} + 1")
  add_test(NAME release/signing/${engine}
           COMMAND ${yielding} ${XVFB_RUN} -a -n ${display} ${pe_python}
                   ${CMAKE_CURRENT_SOURCE_DIR}/release_installers_test.py --engine ${engine} --bin ${installed_bin}
                   --server $<TARGET_FILE:excel_standin>)
  set_tests_properties(release/signing/${engine} PROPERTIES FIXTURES_REQUIRED installed TIMEOUT 600 COST 60)
endforeach()
