# velto_library(NAME DIR <folder>... [LIBS ...]): a static library of every .cpp file in the
# folders (files named *_main.cpp are program entry points and stay out).
function(velto_library name)
  cmake_parse_arguments(ARG "" "" "DIR;LIBS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIR})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# The libraries of this tree that exist so far (of those named, or of all), for tests,
# benchmarks and fuzzers.
function(velto_existing_libraries out)
  set(candidates ${ARGN})
  if(NOT candidates)
    set(candidates velto_platform velto_platform_fake velto_shared flowsieve_rules
        flowsieve_filter namesieve_dns namesieve_lists namesieve_proxy namesieve_platform)
  endif()
  set(result)
  foreach(lib ${candidates})
    if(TARGET ${lib})
      list(APPEND result ${lib})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
