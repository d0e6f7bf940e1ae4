# Helpers shared by every directory's CMakeLists.txt.

# kel_test(NAME name SOURCES ... LIBS ...)
# One GoogleTest program per directory (or per group of tests); every test case becomes a
# ctest test of its own, so ctest -j runs them in parallel.
# ENVIRONMENT: "NAME=value" settings every test case of the program runs with.
function(kel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT KEL_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE KEL_BIN_DIR="${KEL_BIN_DIR}"
                             KEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_ENVIRONMENT)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# kel_fuzz(NAME name SOURCES ... LIBS ...): a libFuzzer target, built only with KEL_FUZZ.
function(kel_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KEL_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()

# kel_bench(NAME name SOURCES ... LIBS ...): one benchmark program in <build>/bench, built only
# with KEL_BENCH.
function(kel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KEL_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kel_static(NAME name SOURCES ... LIBS ...): code that several deliverables carry, built once
# with hidden visibility and linked into each.
function(kel_static)
  cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${S_NAME} STATIC ${S_SOURCES})
  set_target_properties(${S_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${S_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${S_NAME} PUBLIC ${S_LIBS})
endfunction()

# kel_add_resources(TARGET target SCRIPT script.krc): compiles a resource script with kelrc at
# build time into a source of `target` (see platform/ui/resource/resource_table.h). A program
# that carries resources exports its directory, so that its own handle (0) finds them.
function(kel_add_resources)
  cmake_parse_arguments(R "" "TARGET;SCRIPT" "" ${ARGN})
  get_filename_component(script ${R_SCRIPT} ABSOLUTE)
  get_filename_component(stem ${R_SCRIPT} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}_${stem}_resources.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:kelrc> ${script} ${out} ${out}.d
    DEPENDS kelrc ${script}
    DEPFILE ${out}.d
    COMMENT "Compiling resources ${R_SCRIPT}"
    VERBATIM)
  target_sources(${R_TARGET} PRIVATE ${out})
  target_include_directories(${R_TARGET} PRIVATE ${CMAKE_SOURCE_DIR})
  get_target_property(type ${R_TARGET} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${R_TARGET} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()

# kel_resource_module(NAME name SCRIPT script.krc): a shared library of resources only
# (lib<name>.so, loaded by name as NAME.DLL).
function(kel_resource_module)
  cmake_parse_arguments(M "" "NAME;SCRIPT" "" ${ARGN})
  add_library(${M_NAME} SHARED)
  set_target_properties(${M_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  kel_add_resources(TARGET ${M_NAME} SCRIPT ${M_SCRIPT})
endfunction()

# Tests of windowed code: the leak checker leaves the font and text libraries' lifelong caches
# alone (testing/lsan_ui.supp) and keeps quiet about them, so a child's output stays its own.
set(KEL_UI_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/lsan_ui.supp:print_suppressions=0")
