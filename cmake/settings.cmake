# Build settings that our own targets take by linking `project_settings`:
# the language level, warnings and, where asked for, the sanitizers. Lua's
# own sources and the test tools of other projects are not built with them.
option(ADDIN_LOAD_WERROR "Treat warnings as errors" OFF)
option(ADDIN_LOAD_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(project_settings INTERFACE)
target_compile_features(project_settings INTERFACE cxx_std_17)
if(MSVC)
  target_compile_options(project_settings INTERFACE /W4 $<$<BOOL:${ADDIN_LOAD_WERROR}>:/WX>)
else()
  target_compile_options(project_settings INTERFACE -Wall -Wextra -Wpedantic
                                                    $<$<BOOL:${ADDIN_LOAD_WERROR}>:-Werror>)
endif()
if(ADDIN_LOAD_SANITIZE)
  target_compile_options(project_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=all)
  target_link_options(project_settings INTERFACE -fsanitize=address,undefined)
endif()

# Loading libstdc++.so costs a Linux run more than all of its own work (most
# instructions went to the dynamic linker's relocations), so the host and the
# binding library each take the C++ runtime in and drop what they do not use:
# one of them still linking it dynamically brings the whole cost back.
function(trim_cxx_runtime target)
  if(NOT WIN32 AND NOT ADDIN_LOAD_SANITIZE)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL
                                            -Wl,--gc-sections)
    endif()
  endif()
endfunction()
