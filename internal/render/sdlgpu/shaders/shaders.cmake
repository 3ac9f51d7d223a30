# The seven GLSL shaders, compiled to SPIR-V at build time, checked with
# spirv-val and embedded into vt_sdlgpu as "shaders/<name>.spv"; where
# spirv-cross is installed, also turned into Metal Shading Language and
# embedded as "shaders/<name>.msl". There is no DXIL compiler in Debian 12, so
# no DXIL form is made.
find_program(GLSLANG_VALIDATOR glslangValidator)
find_program(SPIRV_VAL spirv-val)
find_program(SPIRV_CROSS spirv-cross)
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
  if(SPIRV_CROSS)
    # SDL's Metal binding puts uniform buffers before storage buffers at
    # [[buffer(n)]]: this SPIR-V moves the storage buffers one slot up (no
    # stage has more than one uniform block), and spirv-cross keeps the
    # bindings as written.
    set(mslspv ${shader_out}/${name}.msl.spv)
    set(msl ${shader_out}/${name}.msl)
    add_custom_command(OUTPUT ${msl}
      COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 --quiet --shift-ssbo-binding 1 -o ${mslspv} ${src}
      COMMAND ${SPIRV_VAL} --target-env vulkan1.0 ${mslspv}
      COMMAND ${SPIRV_CROSS} --msl --msl-version 20100 --msl-decoration-binding --output ${msl} ${mslspv}
      DEPENDS ${src}
      COMMENT "shader ${name} (MSL)"
      VERBATIM)
    list(APPEND shader_files ${msl})
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/embed_vt_shader_${sym}_msl.S
      PROPERTIES OBJECT_DEPENDS ${msl})
    vantrel_embed(vt_sdlgpu vt_shader_${sym}_msl ${msl})
  endif()
endforeach()
add_custom_target(sdlgpu_shaders DEPENDS ${shader_files})
add_dependencies(vt_sdlgpu sdlgpu_shaders)
if(SPIRV_CROSS)
  target_compile_definitions(vt_sdlgpu PRIVATE VANTREL_SHADERS_MSL=1)
  if(TARGET sdlgpu_test)
    target_compile_definitions(sdlgpu_test PRIVATE VANTREL_SHADERS_MSL=1)
  endif()
else()
  message(STATUS "spirv-cross not found: the shaders are embedded as SPIR-V only (install the Debian package spirv-cross)")
endif()
