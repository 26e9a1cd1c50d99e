# furlo_add_test(NAME name SOURCES ... LIBS ...)
# One GoogleTest executable per library; every TEST shows in ctest on its own.
function(furlo_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
    if(NOT FURLO_BUILD_TESTS)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/LeakSuppressions.cpp)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    gtest_discover_tests(${T_NAME}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "FURLO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
endfunction()
