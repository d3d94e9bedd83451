# Account services: verification codes, guessing limits, tokens, password
# digests, default users and the lookups that wait for replication.
pkg_check_modules(LIBJWT REQUIRED IMPORTED_TARGET GLOBAL libjwt)
target_sources(velmor_biz PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/accounts.cc
  ${CMAKE_CURRENT_LIST_DIR}/account_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/password.cc
  ${CMAKE_CURRENT_LIST_DIR}/user_token.cc)
target_link_libraries(velmor_biz PRIVATE PkgConfig::LIBJWT velmor_db velmor_env)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/accounts_test.cc)
  velmor_test(biz_accounts_test
    ${CMAKE_CURRENT_LIST_DIR}/accounts_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/account_service_test.cc
    LIBS velmor_biz velmor_db velmor_log PkgConfig::LIBJWT OpenSSL::Crypto)
endif()
