# The resource flows with their RPC methods, and the file routes' flows.
target_sources(velmor_apisvr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_download.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_upload.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_change.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_flow.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_methods.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_mkdir.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_paste.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_query.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_upload.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_wire.cc)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/resource_flows_test.cc)
  velmor_test(apisvr_resource_test
    ${CMAKE_CURRENT_LIST_DIR}/resource_flows_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/file_flows_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/http/test_support.cc
    LIBS velmor_apisvr)
endif()

# The file bodies sent by the connection (sendfile, large TLS reads).
velmor_test(http_sendfile_test
  ${CMAKE_CURRENT_LIST_DIR}/http/sendfile_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/http/test_support.cc
  LIBS velmor_http)
