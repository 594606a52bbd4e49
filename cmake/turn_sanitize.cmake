# The relay's unit tests (and a short churn of allocations racing their deletion) built
# with ASan and UBSan. Included by CMakeLists.txt when KELVRA_SANITIZE is on, in place
# of everything else: only the code those tests reach is compiled.
find_package(GTest REQUIRED)
set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# -O1 with line tables only: 0.6 of the compile time of -O2 -g, and still every
# report names its file and line.
set(SANITIZE_COMPILE_FLAGS ${SANITIZE_FLAGS} -O1 -g1)
set(TURN_SANITIZED_TESTS
  tests/unit/stun_test.cpp
  tests/unit/turn_allocation_test.cpp
  tests/unit/turn_attributes_test.cpp
  tests/unit/turn_churn_test.cpp
  tests/unit/turn_logger_test.cpp
  tests/unit/turn_nonce_test.cpp
  tests/unit/turn_peer_policy_test.cpp
  tests/unit/turn_quota_test.cpp
  tests/unit/turn_relay_test.cpp
  tests/unit/turn_server_test.cpp
  tests/unit/turn_stream_session_test.cpp)
# What those tests reach, and no more: the sanitizers make every file dear to compile.
set(TURN_SANITIZED_SOURCES ${TURN_PROTO_SOURCES} ${TURN_ENGINE_SOURCES} ${TURN_SOURCES})
list(FILTER TURN_SANITIZED_SOURCES EXCLUDE REGEX "/(autostart|commands|credential_commands|options)\\.cpp$")
set(SANITIZED_SOURCES ${TURN_SANITIZED_SOURCES} ${TURN_SANITIZED_TESTS}
  src/common/crypto.cpp
  src/common/dirs.cpp
  src/common/dirs_generic.cpp
  src/common/dirs_linux.cpp
  src/common/fs.cpp
  src/common/group_signal_witness_generic.cpp
  src/common/group_signal_witness_linux.cpp
  src/common/hostport.cpp
  src/common/memory_generic.cpp
  src/common/memory_linux.cpp
  src/common/platform.cpp
  src/common/signal_context.cpp
  src/common/signal_context_generic.cpp
  src/common/signal_context_linux.cpp
  src/common/text.cpp
  src/common/tls_trust.cpp
  src/common/wake_pipe.cpp
  src/common/wake_pipe_generic.cpp
  src/common/wake_pipe_linux.cpp
  ${EMBED_DIR}/embedded_data.cpp)
select_platform_sources(SANITIZED_SOURCES)
set_source_files_properties(${EMBED_DIR}/embedded_data.cpp PROPERTIES OBJECT_DEPENDS "${EMBED_INPUTS}")
add_executable(turn_sanitized_tests ${SANITIZED_SOURCES})
target_include_directories(turn_sanitized_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/unit)
target_compile_definitions(turn_sanitized_tests PRIVATE BOOST_ASIO_NO_DEPRECATED
                           KELVRA_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/unit/data"
                           KELVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(turn_sanitized_tests PRIVATE ${SANITIZE_COMPILE_FLAGS})
target_link_options(turn_sanitized_tests PRIVATE ${SANITIZE_FLAGS})
target_link_libraries(turn_sanitized_tests PRIVATE GTest::gtest GTest::gtest_main ssl crypto z dl
                      Threads::Threads)
