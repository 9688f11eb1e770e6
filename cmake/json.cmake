# nlohmann/json (header only) as the target `json`, for reading world files.
find_package(nlohmann_json 3 REQUIRED)
add_library(json INTERFACE)
target_link_libraries(json INTERFACE nlohmann_json::nlohmann_json)
