# Writes a C++ source that compiles the bundle tree into the binary (run in script
# mode by the build): each file's bytes are pulled in with .incbin, and a table of
# relative paths, sorted bytewise, points at them.
#
#   cmake -DROOT=<bundle dir> -DOUT=<generated .cpp> -P embed_bundle.cmake
#
# Python's byte-code caches are build leftovers, not part of the tree.
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(FILTER files EXCLUDE REGEX "(^|/)__pycache__/|\\.pyc$")
list(SORT files)  # bytewise, the order the extraction walks in

set(src "// Generated at build time from the bundle tree; do not edit.\n")
string(APPEND src "#include \"bundle/tree.h\"\n\n")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${ROOT}/${rel}")
  # The path goes verbatim into an assembler string and a C++ literal.
  if(abs MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "bundle file name with a quote, backslash or newline: ${abs}")
  endif()
  file(SIZE "${abs}" size)
  set(sym "kelvraBundleFile${index}")
  string(APPEND src
    "__asm__(\".section .rodata\\n.global ${sym}\\n${sym}:\\n.incbin \\\"${abs}\\\"\\n.text\\n\");\n"
    "extern \"C\" const char ${sym}[];\n")
  string(APPEND table "    {\"${rel}\", {${sym}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  string(APPEND src "\nBundleTree embeddedBundle() { return {}; }\n")
else()
  string(APPEND src "\nnamespace {\nconstexpr BundleFile files[] = {\n${table}};\n}  // namespace\n\n")
  string(APPEND src "BundleTree embeddedBundle() { return files; }\n")
endif()

file(WRITE "${OUT}.tmp" "${src}")
file(RENAME "${OUT}.tmp" "${OUT}")
