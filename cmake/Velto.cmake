# velto_library(NAME DIR <folder>... [EXCLUDE <file>...] [LIBS ...]): a static library of every
# .cpp file in the folders but the excluded ones (paths relative to the calling folder; files named
# *_main.cpp are program entry points and stay out).
function(velto_library name)
  cmake_parse_arguments(ARG "" "" "DIR;EXCLUDE;LIBS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIR})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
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
        flowsieve_prompt_files flowsieve_filter namesieve_dns namesieve_lists namesieve_proxy
        namesieve_platform velto_companion velto_linux_core velto_linux_identity
        velto_linux_filter velto_linux_dns velto_linux_companion)
  endif()
  set(result)
  foreach(lib ${candidates})
    if(TARGET ${lib})
      list(APPEND result ${lib})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The libraries a source file needs, read off its own includes of this tree's headers (their
# dependencies come along through the libraries' links). Keeps each benchmark and fuzzer from
# building libraries it does not use.
function(velto_libraries_for_source out source)
  file(STRINGS ${source} includes REGEX "^#include \"")
  set(result)
  foreach(line ${includes})
    if(line MATCHES "\"platform/fake/")
      list(APPEND result velto_platform_fake)
    elseif(line MATCHES "\"platform/linux/(core|identity|filter|dns|companion)/")
      list(APPEND result velto_linux_${CMAKE_MATCH_1})
    elseif(line MATCHES "\"platform/")
      list(APPEND result velto_platform)
    elseif(line MATCHES "\"shared/")
      list(APPEND result velto_shared)
    elseif(line MATCHES "\"flowsieve/rules/")
      list(APPEND result flowsieve_rules)
    elseif(line MATCHES "\"flowsieve/(decisions|prompting)/")
      list(APPEND result flowsieve_filter)
    elseif(line MATCHES "\"companion/")
      list(APPEND result velto_companion)
    elseif(line MATCHES "\"namesieve/(dns|lists|proxy|platform)/")
      list(APPEND result namesieve_${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  velto_existing_libraries(libs ${result})
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
