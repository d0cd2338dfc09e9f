# Writes the list of the runtime's symbols that the bridge module uses, one
# KESTRIN_PHP_ENTRY(name) a line: the bridge's undefined dynamic symbols that the runtime
# library defines. The engine checks each in the runtime before it loads the bridge.
# Called with -DNM= -DMODULE= -DRUNTIME= -DOUTPUT=.
cmake_policy(VERSION 3.25)
foreach(var NM MODULE RUNTIME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "entry_points.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
                OUTPUT_VARIABLE imports RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${RUNTIME}
                OUTPUT_VARIABLE exports RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "${NM} failed on ${RUNTIME}")
endif()

string(REGEX MATCHALL "[^\n]+" export_lines "${exports}")
set(defined)
foreach(line IN LISTS export_lines)
  if(line MATCHES " ([A-Za-z_][A-Za-z0-9_]*)$")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()

string(REGEX MATCHALL "[^\n]+" import_lines "${imports}")
set(text "// Generated from ${MODULE}: the runtime's symbols that it uses.\n")
foreach(line IN LISTS import_lines)
  if(line MATCHES "^ *U ([A-Za-z_][A-Za-z0-9_]*)$" AND CMAKE_MATCH_1 IN_LIST defined)
    string(APPEND text "KESTRIN_PHP_ENTRY(${CMAKE_MATCH_1})\n")
  endif()
endforeach()

file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
