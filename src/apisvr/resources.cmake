target_sources(velmor_apisvr PRIVATE resource_methods.cc)
