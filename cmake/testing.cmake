# Every test binary runs inside the sandbox: private mount, network, IPC and PID
# namespaces with the service's own directories on tmpfs and stand-in commands.
# Each test case gets a sandbox of its own, so cases can run in parallel.
set(HARTGW_SANDBOX "${CMAKE_SOURCE_DIR}/scripts/sandbox" CACHE FILEPATH "Sandbox wrapper for tests")

# hartgw_test(NAME name SOURCES ... LIBS ... [SERIAL])
function(hartgw_test)
  cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # GCC 12 reports maybe-uninitialized and array-bounds inside std::regex,
  # std::function and std::vector when optimising test code; the reports are
  # about the standard library's own inlined code (known false positives); an
  # allocation counter that replaces operator new with malloc trips
  # mismatched-new-delete the same way.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${T_NAME} PRIVATE -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-mismatched-new-delete)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # A cross build runs its tests under the target's emulator inside the sandbox.
  set(emulator "${HARTGW_SANDBOX};--build;${CMAKE_BINARY_DIR};--")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  # Tests that start other programs of the build (the stand-in manager and
  # supervisor, the service) are end-to-end tests; the others are unit tests.
  set(label unit)
  foreach(lib ${T_LIBS})
    if(lib MATCHES "^(nmsim_process|kvbsim_process|daemon_support|wihart_test_support|wihart_group_support)$")
      set(label end-to-end)
    endif()
  endforeach()
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${label} ENVIRONMENT "HARTGW_BUILD_DIR=${CMAKE_BINARY_DIR};HARTGW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
