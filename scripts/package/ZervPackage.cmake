# What a Windows machine gets, and the ZIP it comes in (make package; CPack's ZIP generator).
#
# `cmake --install` lays out one build as the machine holds it: the library, its companions, the driver
# with its service tool and the host simulator in the host's plug-in folder (the install prefix), the
# bag reader in tools\. gathhost.exe stays beside the library: it loads it from its own directory, as the
# host does, and the companions are found there because the library loads them by bare name. The ZIP
# holds that layout with the administrator's README.txt, the licence and the install and uninstall
# scripts; a SHA-256 file lies beside it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZERV_PACKAGE_ARCH win64)
  set(ZERV_PACKAGE_BITS 64)
  set(ZERV_PACKAGE_MACHINE x64)
  set(ZERV_PACKAGE_DEFAULT_FOLDER "%ProgramFiles%\\Varnox\\Tesmar\\Plugins")
else()
  set(ZERV_PACKAGE_ARCH win32)
  set(ZERV_PACKAGE_BITS 32)
  set(ZERV_PACKAGE_MACHINE x86)
  set(ZERV_PACKAGE_DEFAULT_FOLDER "%ProgramFiles(x86)%\\Varnox\\Tesmar\\Plugins on 64-bit Windows,\n               %ProgramFiles%\\Varnox\\Tesmar\\Plugins on 32-bit Windows")
endif()

# The plug-in folder's files, then the tools'. The scripts take the same list: what install.cmd copies
# is what uninstall.cmd removes.
set(ZERV_PACKAGE_PLUGIN_TARGETS zervgath zervsinf zervhost zervtext zervdrv driver_service gathhost)
set(ZERV_PACKAGE_TOOL_TARGETS bagtool)
set(ZERV_PACKAGE_FILES "ZERVGATH.DLL ZERVSINF.DLL ZERVHOST.DLL ZERVTEXT.DLL zervdrv.sys driver_service.exe gathhost.exe tools\\bagtool.exe")

# Stripped on install (CPack strips too): the build's debug information stays in build/*/dist. Import
# libraries are of no use on the machine and go only to a component that nothing installs by default.
install(TARGETS ${ZERV_PACKAGE_PLUGIN_TARGETS}
  RUNTIME DESTINATION . COMPONENT Plugin
  ARCHIVE DESTINATION lib COMPONENT Development EXCLUDE_FROM_ALL)
install(TARGETS ${ZERV_PACKAGE_TOOL_TARGETS} RUNTIME DESTINATION tools COMPONENT Plugin)

# The scripts and texts are for cmd.exe and Notepad: CRLF line ends (cmd misreads labels in LF-only
# batch files).
set(ZERV_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package-files)
foreach(file install.cmd uninstall.cmd README.txt)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file}.in ${ZERV_PACKAGE_STAGE}/${file} @ONLY NEWLINE_STYLE CRLF)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${ZERV_PACKAGE_STAGE}/LICENSE.txt COPYONLY)
install(FILES ${ZERV_PACKAGE_STAGE}/README.txt ${ZERV_PACKAGE_STAGE}/LICENSE.txt
  ${ZERV_PACKAGE_STAGE}/install.cmd ${ZERV_PACKAGE_STAGE}/uninstall.cmd
  DESTINATION . COMPONENT Package)

set(CPACK_GENERATOR ZIP)
set(CPACK_SOURCE_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zervgath)
set(CPACK_PACKAGE_VENDOR Varnox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME ${ZERV_PACKAGE_ARCH})
set(CPACK_PACKAGE_FILE_NAME zervgath-${PROJECT_VERSION}-${ZERV_PACKAGE_ARCH})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Plugin Package)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
