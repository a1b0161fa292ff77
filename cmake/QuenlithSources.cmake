# quenlith_sources() adds the calling folder's ENGINE_SOURCES and UI_SOURCES to the
# engine and UI libraries. Files ending in _sse.cpp hold the vector kernels and are the
# only ones compiled with vector flags; files ending in _avx2.cpp hold the AVX2 twins, chosen
# at run time (UseAVX2), and are the only ones compiled with -mavx2.
function(quenlith_sources)
  foreach(kind ENGINE UI)
    set(absolute "")
    foreach(f IN LISTS ${kind}_SOURCES)
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      list(APPEND absolute ${path})
      if(f MATCHES "_sse\\.cpp$")
        set_source_files_properties(${path} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS "-msse2")
      elseif(f MATCHES "_avx2\\.cpp$")
        set_source_files_properties(${path} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS "-mavx2")
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY QUENLITH_${kind}_SOURCES ${absolute})
  endforeach()
endfunction()
