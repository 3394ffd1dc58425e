# Writes the C program between the "host loop" markers of docs/embedding.md to OUT, so the
# example in the documentation is the program the test compiles.
#   cmake -DIN=docs/embedding.md -DOUT=host_loop.c -P extract_example.cmake
file(READ ${IN} text)
set(begin "<!-- host loop: begin -->")
set(end "<!-- host loop: end -->")
string(FIND "${text}" "${begin}" from)
string(FIND "${text}" "${end}" to)
if(from EQUAL -1 OR to EQUAL -1 OR to LESS from)
  message(FATAL_ERROR "${IN}: no host loop between '${begin}' and '${end}'")
endif()
string(LENGTH "${begin}" skip)
math(EXPR from "${from} + ${skip}")
math(EXPR length "${to} - ${from}")
string(SUBSTRING "${text}" ${from} ${length} block)
# Only the fenced code itself.
string(REGEX REPLACE "^[ \t\r\n]*```c\r?\n" "" block "${block}")
string(REGEX REPLACE "```[ \t\r\n]*$" "" block "${block}")
file(WRITE ${OUT} "${block}")
