# Writes OUTPUT: the program SOURCE with the texts of the PRELUDE files
# (separated by |), in that order, after its leading #version and
# #extension lines. #line directives keep the compiler's messages at the
# lines of each file (string 0 the program, string n the nth prelude).
#   cmake -DSOURCE=... -DPRELUDE=a.glsl|b.glsl -DOUTPUT=... -P vkp_program_prelude.cmake
file(READ ${SOURCE} text)
string(REGEX MATCH "^(#(version|extension)[^\n]*\n)+" head "${text}")
if(NOT head)
    message(FATAL_ERROR "${SOURCE} does not start with its #version line")
endif()
string(LENGTH "${head}" head_length)
string(SUBSTRING "${text}" ${head_length} -1 body)
string(REGEX MATCHALL "\n" newlines "${head}")
list(LENGTH newlines head_lines)
math(EXPR next "${head_lines} + 1")
string(REPLACE "|" ";" preludes "${PRELUDE}")
set(pasted "")
set(number 0)
foreach(prelude IN LISTS preludes)
    math(EXPR number "${number} + 1")
    file(READ ${prelude} prelude_text)
    if(NOT prelude_text MATCHES "\n$")
        message(FATAL_ERROR "${prelude} does not end with a new line")
    endif()
    string(APPEND pasted "#line 1 ${number}\n${prelude_text}")
endforeach()
file(WRITE ${OUTPUT} "${head}${pasted}#line ${next} 0\n${body}")
