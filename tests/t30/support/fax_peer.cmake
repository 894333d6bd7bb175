# An independent fax machine on spandsp (fax_state over G.711 RTP, t38_terminal over UDPTL) for
# the fax black-box tests and the fax call bench, which include this where they build it. It
# reads and rewrites the T.38 packets it spoils with the engine's T.38 coder, built in.
pkg_check_modules(FAX_PEER_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
add_executable(fax_peer ${CMAKE_SOURCE_DIR}/tests/t30/support/fax_peer.cpp ${CMAKE_SOURCE_DIR}/media/t38_codec.cpp)
target_link_libraries(fax_peer PRIVATE tarvik_faxdoc PkgConfig::SPANDSP PkgConfig::FAX_PEER_TIFF)
target_include_directories(fax_peer PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(fax_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
