# xmlrpc-c ships no pkg-config file; its own config tool gives the flags.
find_program(XMLRPC_C_CONFIG xmlrpc-c-config REQUIRED)

function(hartgw_xmlrpc_target name features)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} ${features} --cflags
                  OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} ${features} --libs
                  OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_compile_options(${name} INTERFACE ${cflags})
  target_link_libraries(${name} INTERFACE ${libs})
endfunction()

hartgw_xmlrpc_target(xmlrpc::client "client")
hartgw_xmlrpc_target(xmlrpc::server "server-util")
