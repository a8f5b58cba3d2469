# The codec libraries, static on both platforms: scripts/setup.sh builds them from Debian's
# sources with the same options into third_party/linux and third_party/mingw. Linked
# statically, every allocation they make goes through the program's own malloc and free.
# zlib is Debian's static libz.a (zlib1g-dev, and libz-mingw-w64-dev of the same release).
if(WIN32)
  set(LUMARET_CODEC_PREFIX ${CMAKE_SOURCE_DIR}/third_party/mingw)
else()
  set(LUMARET_CODEC_PREFIX ${CMAKE_SOURCE_DIR}/third_party/linux)
endif()
set(LUMARET_CODEC_FILES)
# Each library ahead of those it calls.
foreach(lib libtiff.a libwebp.a libpng16.a libjpeg.a libzstd.a liblzma.a libSDL2.a)
  set(file ${LUMARET_CODEC_PREFIX}/lib/${lib})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/setup.sh first")
  endif()
  list(APPEND LUMARET_CODEC_FILES ${file})
endforeach()
find_library(LUMARET_ZLIB NAMES libz.a REQUIRED)

add_library(lumaret_codecs INTERFACE)
# Searched before the system's folders: a codec -dev package on the machine is never used.
target_include_directories(lumaret_codecs SYSTEM BEFORE INTERFACE
  ${LUMARET_CODEC_PREFIX}/include ${LUMARET_CODEC_PREFIX}/include/SDL2)
# SDL serves its BMP loader only; the server is a console program with its own main.
target_compile_definitions(lumaret_codecs INTERFACE SDL_MAIN_HANDLED)
target_link_libraries(lumaret_codecs INTERFACE ${LUMARET_CODEC_FILES} ${LUMARET_ZLIB} Threads::Threads)
if(NOT WIN32)
  target_link_libraries(lumaret_codecs INTERFACE m)
endif()
