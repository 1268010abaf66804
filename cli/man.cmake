# Builds the man page vork.1 from the tool's own help texts, so the two
# cannot drift apart: help2man reads `vork --help` and `vork --version`; every
# command's --help becomes a subsection of COMMANDS, and vork.h2m adds the
# sections no --help holds.
#   cmake -DVORK=... -DHELP2MAN=... -DINCLUDE=vork.h2m -DWORK=dir -DOUT=vork.1 -P man.cmake
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${VORK} help --commands OUTPUT_VARIABLE names RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "vork help --commands failed")
endif()
string(REPLACE "\n" ";" names "${names}")
set(section "[COMMANDS]\n")
foreach(name IN LISTS names)
  if(name STREQUAL "" OR name STREQUAL "help")
    continue()
  endif()
  execute_process(COMMAND ${VORK} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "vork ${name} --help failed")
  endif()
  # roff: a backslash is written \e, a line may not start with a dot.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "${text}")
  string(APPEND section ".SS ${name}\n.nf\n${text}.fi\n")
endforeach()
file(WRITE ${WORK}/commands.h2m "${section}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section 1
          --name "the files of a handheld terminal over a serial line"
          --include ${WORK}/commands.h2m --include ${INCLUDE} --output ${OUT} ${VORK}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man failed")
endif()
