# velt_library(NAME [DIR dir] [DEPS ...])
# Builds src/DIR/*.cpp (DIR defaults to NAME) (recursively, leaving out the backend folder, linux/
# or windows/, of the other platform than the target) into a static library with a public include/
# folder. A library with public headers only is an interface library. A folder with neither declares nothing: the library comes
# into being with its first file, and dependents link it from then on.
function(velt_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    set(other_backend linux)
  else()
    set(other_backend windows)
  endif()
  # Matched below ${dir} only: the checkout's own path may hold either name.
  set(kept)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${dir} ${src})
    if(NOT rel MATCHES "(^|/)${other_backend}/")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(sources ${kept})
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/include/*.hpp)
  set(deps)
  foreach(dep ${ARG_DEPS})
    # A library of this project that has no files yet is not there to link.
    if(dep MATCHES "^velt-" AND NOT TARGET ${dep})
      continue()
    endif()
    list(APPEND deps ${dep})
  endforeach()
  set(public_include)
  if(EXISTS ${dir}/include)
    set(public_include ${dir}/include)
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name}
      PUBLIC ${public_include}
      PRIVATE ${dir})
    target_link_libraries(${name} PUBLIC ${deps})
  elseif(headers)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${public_include})
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
endfunction()

# velt_tests(DIR LIB [DEPS ...])
# Builds tests/DIR/*_test.cpp (recursively) into one GoogleTest program
# DIR-tests linked with LIB and registers every test case with CTest.
function(velt_tests dir lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(exe ${dir}-tests)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${lib} velt-testing ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/src/${dir})
  velt_test_path_definitions(${dir} "${sources}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# VELT_SOURCE_DIR and VELT_BINARY_DIR are given only to the test sources that
# use them (directly or through a local header), so that the compile commands
# of every other test file are the same in every checkout and ccache can
# share their results.
function(velt_test_path_definitions dir sources)
  file(GLOB_RECURSE headers ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.hpp)
  set(users)
  foreach(h ${headers})
    file(STRINGS ${h} hit REGEX "VELT_(SOURCE|BINARY)_DIR")
    if(hit)
      get_filename_component(name ${h} NAME)
      list(APPEND users ${name})
    endif()
  endforeach()
  foreach(src ${sources})
    file(STRINGS ${src} hit REGEX "VELT_(SOURCE|BINARY)_DIR")
    foreach(name ${users})
      file(STRINGS ${src} inc REGEX "#include \"${name}\"")
      if(inc)
        set(hit TRUE)
      endif()
    endforeach()
    if(hit)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS
        VELT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELT_BINARY_DIR="${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
  # A test that starts using the paths must reconfigure.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${headers})
endfunction()
