# The account flows behind the account RPC methods.
target_sources(velmor_apisvr PRIVATE
  account_methods.cc
  account_records.cc
  account_flow_util.cc
  account_register_flows.cc
  account_login_flows.cc
  account_change_flows.cc)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/account_flows_test.cc)
  velmor_test(apisvr_accounts_test
    account_flows_test.cc
    LIBS velmor_apisvr velmor_db velmor_log)
endif()
