# Resource services: saving, finding, sizes, content release, ownership,
# the per-digest guard and the local file search.
target_sources(velmor_biz PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/find_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_guard.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_owner.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_service.cc)

velmor_test(biz_resource_test
  ${CMAKE_CURRENT_LIST_DIR}/resource_service_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_owner_test.cc
  LIBS velmor_biz)
