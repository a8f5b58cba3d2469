# Windows x64 build, cross-compiled with cmake/mingw-w64-x86_64.cmake and tested under Wine.
set(ORT_WIN_ROOT ${CMAKE_SOURCE_DIR}/third_party/onnxruntime-win)
set(LUMARET_ORT_DLLS onnxruntime.dll DirectML.dll dxcompiler.dll dxil.dll)
if(NOT EXISTS ${ORT_ROOT}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "${ORT_ROOT}/include/onnxruntime_c_api.h is missing: run scripts/setup.sh first")
endif()
foreach(dll ${LUMARET_ORT_DLLS})
  if(NOT EXISTS ${ORT_WIN_ROOT}/${dll})
    message(FATAL_ERROR "${ORT_WIN_ROOT}/${dll} is missing: run scripts/setup.sh first")
  endif()
endforeach()

# The runtime's headers are written for MSVC and redefine MinGW's annotation macros:
# included as system headers, they stay quiet.
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE ${ORT_ROOT}/include)
# For programs that link the runtime itself: GNU ld reads the DLL's exports directly.
add_library(onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_WIN_ROOT}/onnxruntime.dll
  IMPORTED_IMPLIB ${ORT_WIN_ROOT}/onnxruntime.dll)
target_link_libraries(onnxruntime INTERFACE onnxruntime_headers)

# SDL's BMP loader links in surfaces, pixels and SDL's Windows core, whose COM and registry
# calls are stood in for (sdl_no_com.c) so the programs import only kernel32 and the C
# runtime; no window or input code comes along. In every program, ahead of the libraries.
add_library(lumaret_sdl_no_com OBJECT ${CMAKE_CURRENT_LIST_DIR}/sdl_no_com.c)
link_libraries(lumaret_sdl_no_com)
# stb is header-only: its Debian headers serve any target, but the host's include folder
# must stay out of a cross build, so they are copied into the build.
foreach(header stb_image.h stb_image_write.h)
  if(NOT EXISTS /usr/include/stb/${header})
    message(FATAL_ERROR "/usr/include/stb/${header} is missing: run scripts/setup.sh first")
  endif()
  configure_file(/usr/include/stb/${header} ${CMAKE_BINARY_DIR}/stb/include/stb/${header} COPYONLY)
endforeach()
target_include_directories(lumaret_codecs SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/stb/include)
# Correct rounding in place of the C runtime's (see mingw_round.c), in every program.
add_library(lumaret_mingw_round OBJECT ${CMAKE_CURRENT_LIST_DIR}/mingw_round.c)
add_link_options(-Wl,--wrap=round,--wrap=roundf,--wrap=lround,--wrap=lroundf,--wrap=llround,--wrap=llroundf)
link_libraries(lumaret_mingw_round)
# 64-bit file offsets for fseeko/ftello, as on Linux.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# Every program lands in bin/ beside the runtime DLLs, which Windows looks for in the
# program's own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
foreach(dll ${LUMARET_ORT_DLLS})
  configure_file(${ORT_WIN_ROOT}/${dll} ${CMAKE_BINARY_DIR}/bin/${dll} COPYONLY)
endforeach()

if(CMAKE_CROSSCOMPILING)
  # Tests and test discovery run the programs under Wine, in a prefix of this build.
  set(LUMARET_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh ${LUMARET_WINE_PREFIX})
  add_custom_target(wine_prefix ALL
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init
    COMMENT "Preparing the Wine prefix")
  # Wine shows the host's root as drive Z:, so a build path is a Windows path behind it.
  set(LUMARET_HOST_PATH_PREFIX "Z:")
endif()

# The server's manifest (long paths), embedded as its resource 1 of type RT_MANIFEST (24).
enable_language(RC)
set(LUMARET_MANIFEST_RC ${CMAKE_BINARY_DIR}/lumaret-mcp-manifest.rc)
file(CONFIGURE OUTPUT ${LUMARET_MANIFEST_RC} CONTENT "1 24 \"${CMAKE_CURRENT_LIST_DIR}/lumaret-mcp.manifest\"\n")

macro(lumaret_add_googletest)
  # Built from the sources Debian's libgtest-dev ships, with this toolchain.
  set(LUMARET_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${LUMARET_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources are missing: run scripts/setup.sh first")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${LUMARET_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()
