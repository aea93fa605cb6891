# cmake -DIN=<file> -DOUT=<file.inc> -P embed.cmake
# Writes the bytes of IN as the initialiser list of an unsigned char array, so the program
# carries the file without reading it at run time.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n${bytes}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
