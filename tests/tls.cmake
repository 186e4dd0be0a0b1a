# TLS connections: the handshake, its refusals and bounds, resumption and
# the stream, against nginx and the kit's TLS test server.
tavrix_add_test(tls_stream_test ${CMAKE_CURRENT_LIST_DIR}/tls_stream_test.cpp)
