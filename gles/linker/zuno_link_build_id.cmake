# Writes the linker's build identifier header: an MD5 over the relative
# path and contents of every compiler and container-format source listed in
# LIST_FILE (relative to SOURCE_DIR), so binary caches written by a build
# whose compiler differs never match. Run at build time with cmake -P.
file(STRINGS ${LIST_FILE} files)
list(SORT files)
set(digest_input "")
foreach(f IN LISTS files)
    file(MD5 ${SOURCE_DIR}/${f} hash)
    string(APPEND digest_input "${f} ${hash}\n")
endforeach()
string(MD5 id "${digest_input}")
set(text "/* Generated at build time from the compiler's sources. */\n#define LINK_BUILD_ID \"${id}\"\n")
file(WRITE ${OUTPUT} "${text}")
