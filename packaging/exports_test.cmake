# Checks the shared library's dynamic symbols against the public headers:
# it exports nothing but names they declare, the only names an application
# can come to depend on, and it exports every function of the library that
# they declare, so that none is missing its VORLEX_EXPORT.
#
# cmake -DNM=... -DLIBRARY=libvorlex.so -DARCHIVE=libvorlex.a
#       -DHEADERS=header;... -P exports_test.cmake
#
# A symbol's name counts as declared when each of its parts after vorlex::
# (a class, then a function) is a name the headers declare.

cmake_minimum_required(VERSION 3.25)

# What the headers declare: functions, constructors included, and classes,
# outside comments.
set(declared)
foreach(header ${HEADERS})
  file(READ ${header} text)
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(" functions "${text}")
  string(REPLACE "(" "" functions "${functions}")
  string(REGEX MATCHALL "(class|struct) [A-Za-z_][A-Za-z0-9_]*" classes
         "${text}")
  string(REGEX REPLACE "(class|struct) " "" classes "${classes}")
  list(APPEND declared ${functions} ${classes})
endforeach()
list(REMOVE_DUPLICATES declared)

# The demangled names of the symbols `nm ARGS...` lists with one of the
# `types` (nm's letters), one a line.
function(symbols result types)
  execute_process(COMMAND ${NM} ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${errors}")
  endif()
  string(REGEX MATCHALL "\n[0-9a-f]* [${types}] [^\n]+" lines "\n${listing}")
  list(TRANSFORM lines REPLACE "^\n[0-9a-f]* . " "")
  set(${result} "${lines}" PARENT_SCOPE)
endfunction()

# Whether `symbol` is vorlex::PART::... with every PART declared.
function(is_declared result symbol)
  set(${result} FALSE PARENT_SCOPE)
  # The qualified name, without parameters and ABI tags.
  string(REGEX REPLACE "\\(.*" "" name "${symbol}")
  string(REGEX REPLACE "\\[abi:[^]]*\\]" "" name "${name}")
  if(NOT name MATCHES "^vorlex::(.+)$")
    return()
  endif()
  string(REPLACE "::" ";" parts "${CMAKE_MATCH_1}")
  foreach(part ${parts})
    string(REGEX REPLACE "^~" "" part "${part}")
    if(NOT part IN_LIST declared)
      return()
    endif()
  endforeach()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# Every symbol the shared library exports, data and functions alike.
symbols(exported "A-Za-z" -D --defined-only -C ${LIBRARY})
if(NOT exported)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
set(undeclared)
foreach(symbol ${exported})
  is_declared(ok "${symbol}")
  if(NOT ok)
    string(APPEND undeclared "\n  ${symbol}")
  endif()
endforeach()
if(undeclared)
  message(FATAL_ERROR "${LIBRARY} exports what include/vorlex/ does not "
                      "declare:${undeclared}")
endif()

# The archive holds the same objects, with every global function in sight:
# those the headers declare must leave the shared library too. Inline
# functions are weak (W) and are the application's own.
symbols(defined "T" --defined-only -C ${ARCHIVE})
set(unexported)
foreach(symbol ${defined})
  is_declared(public "${symbol}")
  if(public AND NOT symbol IN_LIST exported)
    string(APPEND unexported "\n  ${symbol}")
  endif()
endforeach()
if(unexported)
  message(FATAL_ERROR "include/vorlex/ declares what ${LIBRARY} does not "
                      "export (VORLEX_EXPORT missing?):${unexported}")
endif()

list(REMOVE_DUPLICATES exported)
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports ${count} names, all declared in "
               "include/vorlex/, and every function declared there")
