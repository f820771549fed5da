# quorix_module(a/b/c [DEPS target...] [SOURCES extra.cc...] [TEST_DEPS target...]
#               [TEST_LABELS label...] [NO_TEST])
#
# Declares the module quorix.a.b.c: the shared library quorix_a_b_c built from
# quorix/a/b/c.cc (plus SOURCES), linking DEPS publicly. When quorix/a/b/c_test.cc
# exists, it becomes the test executable quorix_a_b_c_test, registered with CTest and
# carrying TEST_LABELS.
function(quorix_module path)
  cmake_parse_arguments(QM "NO_TEST" "" "DEPS;SOURCES;TEST_DEPS;TEST_LABELS;TEST_SOURCES" ${ARGN})
  string(REPLACE "/" "_" flat "${path}")
  set(target quorix_${flat})
  set(src ${PROJECT_SOURCE_DIR}/quorix/${path}.cc)
  add_library(${target} SHARED ${src} ${QM_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${QM_DEPS})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  set(test_src ${PROJECT_SOURCE_DIR}/quorix/${path}_test.cc)
  if(QUORIX_BUILD_TESTS AND EXISTS ${test_src} AND NOT QM_NO_TEST)
    add_executable(${target}_test ${test_src} ${QM_TEST_SOURCES})
    target_link_libraries(${target}_test PRIVATE ${target} ${QM_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_test PRIVATE -Wall -Wextra)
    add_test(NAME ${target}_test COMMAND ${target}_test
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}_test PROPERTIES
      ENVIRONMENT "QUORIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORIX_BINARY_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 600)
    if(QM_TEST_LABELS)
      set_tests_properties(${target}_test PROPERTIES LABELS "${QM_TEST_LABELS}")
    endif()
  endif()
endfunction()

# Adds every direct child folder of the current folder that has a CMakeLists.txt,
# so that a package's modules are picked up without editing its parent.
function(quorix_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
