# The seven GLSL shaders, compiled to SPIR-V at build time, checked with
# spirv-val and embedded into vt_sdlgpu as "shaders/<name>.spv".
find_program(GLSLANG_VALIDATOR glslangValidator)
find_program(SPIRV_VAL spirv-val)
if(NOT GLSLANG_VALIDATOR)
  message(FATAL_ERROR "glslangValidator not found: install the Debian package glslang-tools")
endif()
if(NOT SPIRV_VAL)
  message(FATAL_ERROR "spirv-val not found: install the Debian package spirv-tools")
endif()

set(shader_names blur.frag composite.frag fullscreen.vert glyph.frag glyph.vert shape.frag shape.vert)
set(shader_out ${CMAKE_CURRENT_BINARY_DIR}/shaders)
file(MAKE_DIRECTORY ${shader_out})
set(shader_files)
foreach(name IN LISTS shader_names)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/shaders/${name})
  set(spv ${shader_out}/${name}.spv)
  add_custom_command(OUTPUT ${spv}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 --quiet -o ${spv} ${src}
    COMMAND ${SPIRV_VAL} --target-env vulkan1.0 ${spv}
    DEPENDS ${src}
    COMMENT "shader ${name}"
    VERBATIM)
  list(APPEND shader_files ${spv})
  string(REPLACE "." "_" sym ${name})
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/embed_vt_shader_${sym}.S
    PROPERTIES OBJECT_DEPENDS ${spv})
  vantrel_embed(vt_sdlgpu vt_shader_${sym} ${spv})
endforeach()
add_custom_target(sdlgpu_shaders DEPENDS ${shader_files})
add_dependencies(vt_sdlgpu sdlgpu_shaders)
