# Writes a C++ source that pulls data files into the binary with .incbin
# (run in script mode by the build; the files are re-read whenever they change).
# Each file gets a section of its own, so that the linker can place them apart: the
# manifest is read at every start, the CA bundle seldom.
set(src "// Generated at build time; do not edit.\n#include <cstddef>\n")
foreach(pair "embeddedManifest=${MANIFEST}" "embeddedCaBundle=${CA_BUNDLE}")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  if(NOT EXISTS "${path}")
    set(path "/dev/null")
  endif()
  string(APPEND src
    "__asm__(\".section .rodata.${name},\\\"a\\\"\\n.global ${name}_data\\n.balign 16\\n${name}_data:\\n"
    ".incbin \\\"${path}\\\"\\n${name}_end:\\n.byte 0\\n.balign 8\\n.global ${name}_size\\n"
    "${name}_size:\\n.quad ${name}_end - ${name}_data\\n.text\\n\");\n")
endforeach()
file(WRITE ${OUT}.tmp "${src}")
file(RENAME ${OUT}.tmp ${OUT})
