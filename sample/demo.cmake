# The demo's story: a copy of notes.txt as it is, encoded by Vorlex.exe,
# read back by vorlex cat without being touched, and decoded again.
# Run by the demo target with TOOL, COMMAND, SAMPLE and FILE set.
function(show title)
  message("--- ${title}")
  file(READ ${FILE} content)
  message("${content}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${status}")
  endif()
endfunction()

file(COPY_FILE ${SAMPLE} ${FILE})
show("notes.txt, plain:")
run(${TOOL} ${FILE})
show("Vorlex.exe notes.txt: encoded (the plain text is now notes.txt.bak)")
message("--- vorlex cat notes.txt: the plain text, the file untouched")
run(${COMMAND} cat ${FILE})
run(${TOOL} ${FILE})
show("Vorlex.exe notes.txt again: decoded, with the header line in front")
