# Writes the internal programs' GLSL ES sources into one include file:
# GLES_INTERNAL_SOURCE(kind, "text") per source, the kind taken from the
# two digits that end the file's name.
#   -DSOURCES=<files, ;-separated> -DOUTPUT=<include file>
set(text "/* Generated from gles/internal at build time. */\n")
foreach(source IN LISTS SOURCES)
    get_filename_component(name ${source} NAME_WE)
    string(REGEX MATCH "[0-9][0-9]$" kind ${name})
    math(EXPR kind "${kind}")
    file(READ ${source} body)
    string(APPEND text "GLES_INTERNAL_SOURCE(${kind}, R\"glsl(${body})glsl\")\n")
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
