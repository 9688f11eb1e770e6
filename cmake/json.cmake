# nlohmann/json (header only) as the target `json`, for reading world files.
# A cross build cannot search the host's include folder, so it takes the
# header from the host's package by its path.
find_package(nlohmann_json 3 QUIET)
add_library(json INTERFACE)
if(nlohmann_json_FOUND)
  target_link_libraries(json INTERFACE nlohmann_json::nlohmann_json)
else()
  find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(json_staged "${CMAKE_BINARY_DIR}/json-include/nlohmann")
  file(COPY "${NLOHMANN_JSON_INCLUDE}/nlohmann/" DESTINATION "${json_staged}")
  target_include_directories(json SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/json-include")
endif()
