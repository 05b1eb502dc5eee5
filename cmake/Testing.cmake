include(GoogleTest)

# tv_add_test(<name> SOURCES ... [LIBS ...] [GTEST] [THREADS] [TIMEOUT s] [ENV VAR=value ...])
#   GTEST   : a GoogleTest executable (each case becomes a CTest test); otherwise one CTest test
#             (Qt Test and plain executables, which exit non-zero on failure).
#   THREADS : the test exercises threads, so the ThreadSanitizer build runs it too; the TSan build
#             builds and runs no other test.
#   ENV     : extra environment for the test (generator expressions allowed).
# Every test runs with QT_QPA_PLATFORM=offscreen so that a Qt application needs no display.
function(tv_add_test name)
  cmake_parse_arguments(T "GTEST;THREADS" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(T_GTEST)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  if(TV_SANITIZE STREQUAL "thread" AND NOT T_THREADS)
    # The target stays defined (other folders may refer to it) but is neither built nor run.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(env "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1" ${T_ENV})
  if(T_GTEST)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# tv_add_fuzz_target(<name> SOURCES ... [LIBS ...]): a libFuzzer executable (clang only).
function(tv_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# tv_add_subfolders(): adds every subfolder of the calling folder that has a CMakeLists.txt, so a
# new component is just a new folder.
function(tv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
