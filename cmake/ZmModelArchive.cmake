# Model files built from the trained networks in ZM_NETWORKS_DIR.
#
# Every archive lands in ZM_MODEL_ARCHIVES_DIR (<build>/models), the directory
# the tests, the demo and an installation point `models_path` at; the target
# `zm_model_archives` (part of ALL) builds them all.
#
# zm_model_archive(<file name>
#                  PARAM <parameter text> BIN <weights>
#                  [STEPS <step>...])
#
# Packs <file name> ("*.zomerlin.enc") with zm-model-pack under the build's
# model key (zm_model_pack_command): entry "model.zm" holds the weights,
# "params.zm" the parameter text, after zm-param-adapt has applied the STEPS
# (see tools/zm-param-adapt/zm_param_adapt.cpp for their meaning; none: the
# network is packed as it is). PARAM and BIN are read
# where they lie (relative paths: under ZM_NETWORKS_DIR); nothing is copied
# into the source tree. The adapted files are kept under
# <build>/model-archives/work for inspection.
set(ZM_MODEL_ARCHIVES_DIR "${CMAKE_BINARY_DIR}/models" CACHE INTERNAL
    "Directory of the model files packed by the build")
if(NOT TARGET zm_model_archives)
  add_custom_target(zm_model_archives ALL)
endif()

# zm_model_pack_command(<variable>)
#
# Sets <variable> to the command (a list) that packs the build's model files:
# zm-model-pack with ZM_MODEL_KEY taken out of its environment, so that it
# writes under the key built into it (ZM_MODEL_KEY_DEFAULT), the one the
# library reads without the variable, whatever the shell running the build
# holds (a user may set ZM_MODEL_KEY for their own model files). A change of
# ZM_MODEL_KEY_DEFAULT rebuilds the tool, and so repacks every file.
function(zm_model_pack_command variable)
  set(${variable} "${CMAKE_COMMAND}" -E env --unset=ZM_MODEL_KEY "$<TARGET_FILE:zm-model-pack>" PARENT_SCOPE)
endfunction()

function(zm_model_archive file_name)
  cmake_parse_arguments(ARG "" "PARAM;BIN" "STEPS" ${ARGN})
  if(NOT ARG_PARAM OR NOT ARG_BIN)
    message(FATAL_ERROR "zm_model_archive(${file_name}): PARAM and BIN are required")
  endif()
  foreach(kind PARAM BIN)
    if(NOT IS_ABSOLUTE "${ARG_${kind}}")
      set(ARG_${kind} "${ZM_NETWORKS_DIR}/${ARG_${kind}}")
    endif()
    if(NOT EXISTS "${ARG_${kind}}")
      message(FATAL_ERROR
        "Network file ${ARG_${kind}} is missing. Set ZM_NETWORKS_DIR (now ${ZM_NETWORKS_DIR}) "
        "to the directory holding the ncnn networks.")
    endif()
  endforeach()
  string(REGEX REPLACE "\\.zomerlin\\.enc$" "" stem "${file_name}")
  set(work "${CMAKE_BINARY_DIR}/model-archives/work")
  set(archive "${ZM_MODEL_ARCHIVES_DIR}/${file_name}")
  zm_model_pack_command(pack)
  add_custom_command(OUTPUT "${archive}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${work}" "${ZM_MODEL_ARCHIVES_DIR}"
    COMMAND zm-param-adapt "${ARG_PARAM}" "${ARG_BIN}" "${work}/${stem}.param" "${work}/${stem}.bin" ${ARG_STEPS}
    COMMAND ${pack} "${archive}" "model.zm=${work}/${stem}.bin" "params.zm=${work}/${stem}.param"
    DEPENDS zm-param-adapt zm-model-pack "${ARG_PARAM}" "${ARG_BIN}" "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Packing model file ${file_name}"
    VERBATIM)
  add_custom_target(zm_model_archive_${stem} DEPENDS "${archive}")
  add_dependencies(zm_model_archives zm_model_archive_${stem})
  # Listed for the installation's check that everything it copies is built.
  set_property(GLOBAL APPEND PROPERTY ZM_MODEL_ARCHIVE_FILES "${archive}")
endfunction()
