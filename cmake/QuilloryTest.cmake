# quillory_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [QT] [GTEST] [OWN_DISPLAY])
# One executable per unit under test, registered with CTest under its own name.
# QT tests use Qt Test's main; GTEST tests link GoogleTest's main.
# LABELS: "display" (needs an X server), "keychain" (needs a D-Bus session with an unlocked keyring),
# "server" (starts quillory-server). scripts/test.sh provides all three.
# OWN_DISPLAY: the test runs on an X server of its own (it presses keys through the X server, which
# must not land in another test's window).
function(quillory_add_test)
    cmake_parse_arguments(T "QT;GTEST;OWN_DISPLAY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(T_GTEST)
        find_package(GTest REQUIRED)
        target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main GTest::gmock)
    endif()
    if(T_QT)
        target_link_libraries(${T_NAME} PRIVATE Qt6::Test)
    endif()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
    if(T_OWN_DISPLAY)
        add_test(NAME ${T_NAME}
                 COMMAND ${CMAKE_SOURCE_DIR}/tests/support/own-display.sh $<TARGET_FILE:${T_NAME}>)
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    endif()
    set(env "QUILLORY_BIN_DIR=${QUILLORY_BIN_DIR}" "QUILLORY_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_ENV})
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}")
    if(T_LABELS)
        set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
