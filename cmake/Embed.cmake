# vantrel_embed(<target> <symbol> <file>): links the bytes of <file> into
# <target> as `extern "C" const char <symbol>[]` ending at `<symbol>_end`
# (a NUL byte follows the data). The assembler's .incbin keeps builds fast
# however big the file is.
enable_language(ASM)
function(vantrel_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  file(CONFIGURE OUTPUT ${out} CONTENT
"  .section .rodata
  .global ${symbol}
  .type ${symbol}, @object
  .balign 16
${symbol}:
  .incbin \"${abs}\"
  .global ${symbol}_end
${symbol}_end:
  .byte 0
  .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${abs})
  target_sources(${target} PRIVATE ${out})
endfunction()
