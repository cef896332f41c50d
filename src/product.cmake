# ZERVGATH.DLL. The gatherer code is a static library too, so that tests can build instances of their
# own; the DLL adds the static objects of a load and the entry points.
file(GLOB ZERV_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/text/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sinf/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gatherers/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gatherer/gatherer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gatherer/registry.cpp)
add_library(zerv_gath_core STATIC ${ZERV_CORE_SOURCES})
target_include_directories(zerv_gath_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(zerv_gath_core PRIVATE ${ZERV_WARNINGS})
target_link_libraries(zerv_gath_core PUBLIC gdi32 advapi32)
if(TARGET zerv_dmi)
  target_link_libraries(zerv_gath_core PUBLIC zerv_dmi)
endif()

add_library(zervgath SHARED
  gatherer/exports.cpp
  gatherer/library_objects.cpp
  zervgath.def
  zervgath.rc)
target_compile_options(zervgath PRIVATE ${ZERV_WARNINGS})
target_link_libraries(zervgath PRIVATE zerv_gath_core)
target_link_options(zervgath PRIVATE ${ZERV_STATIC_LINK} -Wl,--enable-stdcall-fixup)
set_target_properties(zervgath PROPERTIES
  PREFIX "" OUTPUT_NAME ZERVGATH SUFFIX ".DLL"
  RUNTIME_OUTPUT_DIRECTORY ${ZERV_DIST_DIR})
