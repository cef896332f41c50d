# zerv_tool(<target> <description>): what every command-line tool of the project shares: CLI11 and
# nlohmann-json, the shared command-line helpers, its version, and on Windows a VERSIONINFO resource
# that --version reads back.
function(zerv_tool target description)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/common)
  target_compile_definitions(${target} PRIVATE ZERV_TOOL_VERSION="${PROJECT_VERSION}")
  if(WIN32)
    target_link_libraries(${target} PRIVATE zerv_header_only version)
    set(ZERV_TOOL_NAME ${target})
    set(ZERV_TOOL_DESCRIPTION ${description})
    configure_file(${PROJECT_SOURCE_DIR}/tools/common/tool_version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  endif()
endfunction()
