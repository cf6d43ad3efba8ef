# The fuzz targets in the main build: KEST_FUZZ (on, off, auto) builds fuzz/ with clang in
# <build>/fuzz, a project of its own since the main build's compiler is g++, and makes one test
# per target that runs its seed corpus once. "auto" builds them when clang is found, so the
# default build needs no clang.
set(KEST_FUZZ "auto" CACHE STRING "build the fuzz targets with clang's libFuzzer: on, off or auto")
set(KEST_FUZZ_CXX "" CACHE FILEPATH "the clang++ that builds the fuzz targets (found when empty)")
set(KEST_FUZZ_JOBS 2 CACHE STRING "compile jobs of the fuzz targets' build")
if(NOT KEST_FUZZ STREQUAL "off" AND NOT KEST_FUZZ_CXX)
  find_program(KEST_FUZZ_CXX_FOUND NAMES clang++-16 clang++)
  if(KEST_FUZZ_CXX_FOUND)
    set(KEST_FUZZ_CXX ${KEST_FUZZ_CXX_FOUND})
  endif()
endif()
if(KEST_FUZZ STREQUAL "on" AND NOT KEST_FUZZ_CXX)
  message(FATAL_ERROR "KEST_FUZZ is on but no clang++ was found (apt-get install clang-16 libclang-rt-16-dev)")
endif()
if(NOT KEST_FUZZ STREQUAL "off" AND KEST_FUZZ_CXX)
  include(ExternalProject)
  include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
  set(fuzz_dir ${PROJECT_BINARY_DIR}/fuzz)
  set(fuzz_binaries "")
  foreach(t ${KEST_FUZZ_TARGETS})
    list(APPEND fuzz_binaries ${fuzz_dir}/fuzz_${t})
  endforeach()
  ExternalProject_Add(kest_fuzz
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
    BINARY_DIR ${fuzz_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KEST_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${KEST_FUZZ_JOBS}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${fuzz_binaries}
    INSTALL_COMMAND ""
    )
  if(KEST_BUILD_TESTS)
    foreach(t ${KEST_FUZZ_TARGETS})
      # -runs=0: each file of the corpus once, no fuzzing; a crash or a broken promise fails it.
      add_test(NAME fuzz_${t} COMMAND ${fuzz_dir}/fuzz_${t} -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/${t})
      set_tests_properties(fuzz_${t} PROPERTIES LABELS fuzz TIMEOUT 300
        ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    endforeach()
  endif()
endif()
