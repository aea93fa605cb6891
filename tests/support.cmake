# Libraries the tests and the benchmarks share: temporary directories and child processes,
# the fake mail-server CLI, and test certificates.
add_library(test_support STATIC ${PROJECT_SOURCE_DIR}/tests/test_support.cpp)
target_include_directories(test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_support PUBLIC q_error)
target_compile_definitions(test_support PRIVATE QUILLON_BINARY_PATH="$<TARGET_FILE:quillon>")

add_library(fake_cgp STATIC ${PROJECT_SOURCE_DIR}/tests/fakes/fake_cgp.cpp)
target_include_directories(fake_cgp PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fake_cgp PUBLIC q_cgp_parser Boost::headers Boost::json Threads::Threads)

add_library(cert_factory STATIC ${PROJECT_SOURCE_DIR}/tests/cert_factory.cpp)
target_include_directories(cert_factory PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(cert_factory PUBLIC q_base64 OpenSSL::Crypto)
