target_sources(velmor_apisvr PRIVATE account_methods.cc)
