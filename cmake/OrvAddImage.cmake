# orv_add_image(<target> OUTPUT <image> DIRECTORY <folder> FILES <file>...
#               [DEPENDS <target-or-file>...] [ALL])
#
# Packs one image: runs orv-mkfs in <folder>, which holds shell.bin and the
# eight fixed components, with every <file> passed exactly as written, for
# the entry names come from that text. So each <file> is relative to
# <folder>: file(GLOB var RELATIVE <folder> ...) lists files that way.
# <image> is taken relative to the current binary folder unless it is
# absolute, may hold $<CONFIG>, and its folder is made; <folder> is relative
# to the current source folder. DEPENDS names the targets that make a
# <file> (or other files to wait for), as a file made in another folder of
# the project needs. The image's absolute path is the target's property
# ORV_IMAGE_FILE.
#
# The image is built again exactly when the shell, a component, a file or
# the list of files changed, when the orv-mkfs that packs is another
# program, or when the image is gone or has another size or time than the
# last pack left. It is written beside its final name and renamed over it
# only when orv-mkfs succeeds, so that a failed build keeps the last good
# image and the next build runs again. <target> builds the image; with ALL,
# as part of every build. Depend on <target>, not on the image's file.
#
# The same code serves an installed orv-mkfs (find_package) and one built
# in the same tree (add_subdirectory, FetchContent): both name the tool
# orv::orv-mkfs, which always runs on the build machine.

# The caller's policies, as old as they may be, are not this file's.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20...3.25)
include("${CMAKE_CURRENT_LIST_DIR}/OrvPackImage.cmake")

# set(orv_<name> <value>...) as a line of CMake, each value as a bracket
# argument, which holds any text as it stands.
function(_orv_set_line out name)
  set(line "set(orv_${name}")
  foreach(value IN LISTS ARGN)
    set(equals "")
    while(TRUE)
      string(LENGTH "${value}" length)
      string(FIND "${value}]${equals}]" "]${equals}]" found)
      if(found EQUAL length)
        break()
      endif()
      string(APPEND equals "=")
    endwhile()
    string(APPEND line "\n  [${equals}[${value}]${equals}]")
  endforeach()
  set(${out} "${${out}}${line})\n" PARENT_SCOPE)
endfunction()

# Refuses what orv-mkfs would take but pack wrongly: each file must name an
# entry and lie in <folder>.
function(_orv_check_file call file)
  if("${file}" STREQUAL "")
    message(FATAL_ERROR "${call}: FILES holds an empty name")
  elseif(IS_ABSOLUTE "${file}")
    # orv-mkfs would store the whole path as the entry's name.
    message(FATAL_ERROR "${call}: FILES entry ${file} is an absolute path; name it relative "
                        "to DIRECTORY, as file(GLOB var RELATIVE <folder> ...) gives it")
  elseif("${file}" MATCHES "^\\.\\.?[/\\\\]")
    # The name is the text before the first dot: here, none.
    message(FATAL_ERROR "${call}: FILES entry ${file} begins with ${CMAKE_MATCH_0}, which leaves "
                        "its entry an empty name; name it inside DIRECTORY, relative to it")
  endif()
endfunction()

# One image, one call: two would pack it in turn, or at once.
function(_orv_claim_image call target image)
  _orv_path_key(key "${image}")
  get_property(owner GLOBAL PROPERTY "orv_add_image:${key}")
  if(NOT "${owner}" STREQUAL "")
    message(FATAL_ERROR "${call}: OUTPUT ${image} is already the image of "
                        "orv_add_image(${owner}); give each call an image of its own")
  endif()
  set_property(GLOBAL PROPERTY "orv_add_image:${key}" "${target}")
endfunction()

function(orv_add_image target)
  # What orv-mkfs reads from the folder besides the files it is given. Set
  # here, as a variable of the file that defines the function would not
  # reach a caller in a parent folder.
  set(fixed_files shell.bin emu.bin emuslow.bin font.dat mapper0.bin mapper1.bin mapper2.bin
      mapper3.bin mapper4.bin)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT;DIRECTORY" "FILES;DEPENDS")
  set(call "orv_add_image(${target})")
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${call}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED arg_KEYWORDS_MISSING_VALUES)
    list(JOIN arg_KEYWORDS_MISSING_VALUES ", " keywords)
    message(FATAL_ERROR "${call}: no value after ${keywords}")
  endif()
  # Compared with "", never read as a condition: OFF, No and 0 are names.
  if("${arg_OUTPUT}" STREQUAL "")
    message(FATAL_ERROR "${call}: OUTPUT names no image")
  endif()
  if("${arg_DIRECTORY}" STREQUAL "")
    message(FATAL_ERROR "${call}: DIRECTORY names no folder")
  endif()
  if("${arg_FILES}" STREQUAL "")
    message(FATAL_ERROR "${call}: FILES names no file; an image holds at least one")
  endif()
  get_filename_component(folder "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "${call}: DIRECTORY ${arg_DIRECTORY} is not a folder")
  endif()
  get_filename_component(image "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  _orv_claim_image("${call}" "${target}" "${image}")
  _orv_path_key(image_key "${image}")

  set(inputs "")
  foreach(file IN LISTS fixed_files arg_FILES)
    _orv_check_file("${call}" "${file}")
    # Only for the dependency: orv-mkfs is given the text as it stands.
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${folder}")
    _orv_path_key(key "${path}")
    if("${key}" STREQUAL "${image_key}")
      message(FATAL_ERROR "${call}: OUTPUT ${image} is the input ${file}; packing would "
                          "replace it")
    endif()
    list(APPEND inputs "${path}")
  endforeach()
  _orv_add_commands()
endfunction()

# The commands of orv_add_image, in its scope. The image is in no command's
# outputs, for Ninja and make delete the output of a command they stop, and
# after the rename that would be the new image; and in no depfile, which
# can't hold every path. Instead the packing command's output is a stamp
# that records the image and the orv-mkfs it packed with, and a step that
# runs at every build compares them with what is there now: where they
# differ, it rewrites a file the packing command depends on.
macro(_orv_add_commands)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/orv_add_image/${target}")
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    string(APPEND base "-$<CONFIG>")
  endif()
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OrvPackImage.cmake")
  # What the script needs, in a file of its own: a command line that holds
  # thousands of files is too long for sh. One per configuration, as the
  # image and the tool may differ.
  set(description "")
  _orv_set_line(description image "${image}")
  _orv_set_line(description tool "$<TARGET_FILE:orv::orv-mkfs>")
  _orv_set_line(description folder "${folder}")
  _orv_set_line(description base "${base}")
  _orv_set_line(description fixed ${fixed_files})
  _orv_set_line(description files ${arg_FILES})
  file(GENERATE OUTPUT "${base}.cmake" CONTENT "${description}")
  add_custom_target(${target}_orv_check
    COMMAND "${CMAKE_COMMAND}" "-DORV_DESCRIPTION=${base}.cmake" -DORV_STEP=check -P "${script}"
    BYPRODUCTS "${base}.changed"
    COMMENT "Checking whether ${image} is up to date"
    VERBATIM)
  add_custom_command(OUTPUT "${base}.packed"
    COMMAND "${CMAKE_COMMAND}" "-DORV_DESCRIPTION=${base}.cmake" -DORV_STEP=pack -P "${script}"
    DEPENDS ${inputs} orv::orv-mkfs "${base}.cmake" "${base}.changed" "${script}" ${arg_DEPENDS}
    WORKING_DIRECTORY "${folder}"
    COMMENT "Packing ${image}"
    VERBATIM)
  # Clean removes a .new that a failed pack left too.
  set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${image}" "${image}.new")
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS "${base}.packed")
  set_property(TARGET ${target} PROPERTY ORV_IMAGE_FILE "${image}")
  add_dependencies(${target} ${target}_orv_check)
  # Each step waits for the orv-mkfs it runs, which make sees only as a target.
  get_target_property(built_by orv::orv-mkfs ORV_BUILT_BY)
  get_target_property(aliased orv::orv-mkfs ALIASED_TARGET)
  foreach(tool_target IN ITEMS "${built_by}" "${aliased}")
    if(tool_target)
      add_dependencies(${target}_orv_check ${tool_target})
      add_dependencies(${target} ${tool_target})
    endif()
  endforeach()
endmacro()

cmake_policy(POP)
