# tv_embed_fault_options(<target> <options.ini>)
#   After <target> links, faultlog-embed writes the crash reporter's options from <options.ini>
#   (relative to the calling folder) and the program's debug information into the target's file.
#   Editing the options file relinks the target, so the step runs again.
function(tv_embed_fault_options target options)
  get_filename_component(ini "${options}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:faultlog-embed> $<TARGET_FILE:${target}> --options ${ini}
    COMMENT "Embedding crash reporter options into ${target}"
    VERBATIM)
  add_dependencies(${target} faultlog-embed)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ini})
endfunction()
