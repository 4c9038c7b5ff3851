# Configures the source tree afresh under several ZELTAR_TEST_TIMEOUT_FACTOR values and checks that
# a functional test's CTest limit is its base times the factor, rounded up.
# Run by CTest as: cmake -DCTEST=<ctest> -DSOURCE_DIR=<src> -DWORK_DIR=<scratch> -P check_timeout_factor.cmake
set(base 300)
foreach(case "4;1200" "1.25;375" "0.333;100" "1;300")
  list(GET case 0 factor)
  list(GET case 1 expected)
  set(tree ${WORK_DIR}/factor-${factor})
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ZELTAR_TEST_TIMEOUT_FACTOR=${factor}
                          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja -DZELTAR_BUILD_GUI=OFF
                          -DZELTAR_BUILD_BENCH=OFF -DZELTAR_TEST_TIME_LIMIT_FACTOR=1
                  OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring under factor ${factor} failed:\n${configure_output}")
  endif()
  execute_process(COMMAND ${CTEST} --test-dir ${tree} --show-only=json-v1 -R "^functional\\.rpc_help$"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest --show-only failed under factor ${factor}: ${status}")
  endif()
  string(JSON properties GET "${listing}" tests 0 properties)
  string(JSON property_count LENGTH "${properties}")
  set(limit "")
  math(EXPR last_property "${property_count} - 1")
  foreach(j RANGE ${last_property})
    string(JSON property_name GET "${properties}" ${j} name)
    if(property_name STREQUAL "TIMEOUT")
      string(JSON limit GET "${properties}" ${j} value)
    endif()
  endforeach()
  if(NOT limit EQUAL expected)
    message(FATAL_ERROR "under factor ${factor} functional.rpc_help has limit '${limit}', expected ${expected} (${base} s base)")
  endif()
  message(STATUS "factor ${factor}: ${limit} s")
  file(REMOVE_RECURSE ${tree})
endforeach()
