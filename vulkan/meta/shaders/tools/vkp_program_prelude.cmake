# Writes OUTPUT: the program SOURCE with the text of PRELUDE after its
# leading #version and #extension lines. #line directives keep the
# compiler's messages at the lines of the two files (string 1 the
# prelude, string 0 the program).
#   cmake -DSOURCE=... -DPRELUDE=... -DOUTPUT=... -P vkp_program_prelude.cmake
file(READ ${SOURCE} text)
file(READ ${PRELUDE} prelude)
string(REGEX MATCH "^(#(version|extension)[^\n]*\n)+" head "${text}")
if(NOT head)
    message(FATAL_ERROR "${SOURCE} does not start with its #version line")
endif()
string(LENGTH "${head}" head_length)
string(SUBSTRING "${text}" ${head_length} -1 body)
string(REGEX MATCHALL "\n" newlines "${head}")
list(LENGTH newlines head_lines)
math(EXPR next "${head_lines} + 1")
file(WRITE ${OUTPUT} "${head}#line 1 1\n${prelude}#line ${next} 0\n${body}")
