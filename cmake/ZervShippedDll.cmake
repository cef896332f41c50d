# zerv_shipped_dll(<target>)
#   The link of a library we ship (the product and the companions that have code): everything static, so
#   that it imports system DLLs only, linked with the win32 thread model's runtime, and entered through
#   ZervDllEntry, which gives back what that runtime leaves behind at every unload
#   (src/dll/runtime_unload.cpp). Its objects are compiled as the rest of the build is: the product
#   makes no thread calls of its own, and one that needed the posix model would fail this link.
#
# The posix model's runtime (winpthreads) would give every load its own record of the calling thread,
# with an event, a duplicate of the thread handle and a TLS index that its unload never closes.
function(zerv_shipped_dll target)
  # The entry symbol carries the stdcall decoration on x86 only.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(entry ZervDllEntry)
  else()
    set(entry _ZervDllEntry@12)
  endif()
  set(wraps)
  foreach(symbol __gthr_win32_mutex_destroy __gthr_win32_recursive_mutex_destroy __gthr_win32_key_delete)
    list(APPEND wraps -Wl,--wrap=${symbol})
  endforeach()
  target_link_libraries(${target} PRIVATE zerv_runtime_unload)
  target_link_options(${target} PRIVATE ${ZERV_STATIC_LINK} -Wl,-e,${entry} ${wraps})
  set_target_properties(${target} PROPERTIES
    CXX_LINKER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/win32-thread-model.sh)
endfunction()
