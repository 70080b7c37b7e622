# orv_add_image(<target> OUTPUT <image> DIRECTORY <folder>
#               [FILES <file>...] [PLACED <name> <path>...]
#               [DEPENDS <target-or-file>...] [MAX_SIZE <size>] [ALL])
#
# Packs one image: runs orv-mkfs in <folder>, which holds shell.bin and the
# eight fixed components, with every <file> passed exactly as written, for
# the entry names come from that text. So each <file> is relative to
# <folder>: file(GLOB var RELATIVE <folder> ...) lists files that way.
# PLACED adds files from anywhere, each packed as if it were <name> in
# <folder> (a link to <path> under that name, in a folder of the build that
# holds links to the others too), after the FILES.
# <image> is taken relative to the current binary folder unless it is
# absolute, may hold $<CONFIG>, and its folder is made; <folder> is relative
# to the current source folder. DEPENDS names the targets that make a
# <file> (or other files to wait for), as a file made in another folder of
# the project needs. The image's absolute path is the target's property
# ORV_IMAGE_FILE.
#
# The image is a file that the build makes, as any add_custom_command
# OUTPUT is: a step may depend on it. It is packed again when the shell, a
# component, a file, the list of files or the orv-mkfs that packs is newer
# than the last pack, or when it is gone; a build with nothing to do runs
# nothing. It is written beside its final name and renamed over it, as the
# last act of the step whose output it is, only when orv-mkfs succeeds, so
# that a failed or stopped build keeps the last good image or the new one.
# <target> builds the image; with ALL, as part
# of every build.
#
# MAX_SIZE is the most bytes the image may hold, as orv-lsfs --max-size
# takes it (1048576, 1M or 1MiB, 1MB): an image over it fails the build,
# with what it is over by and the five largest files packed, and is not put
# in place, so that nothing that depends on it runs and the next build
# checks it again.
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

# Refuses what orv-mkfs would take but pack wrongly: each name must name an
# entry and lie in the folder it is packed in.
function(_orv_check_file call keyword file)
  if("${file}" STREQUAL "")
    message(FATAL_ERROR "${call}: ${keyword} holds an empty name")
  elseif(IS_ABSOLUTE "${file}")
    # orv-mkfs would store the whole path as the entry's name.
    message(FATAL_ERROR "${call}: ${keyword} entry ${file} is an absolute path; name it "
                        "relative to DIRECTORY, as file(GLOB var RELATIVE <folder> ...) gives it")
  elseif("${file}" MATCHES "^\\.\\.?[/\\\\]")
    # The name is the text before the first dot: here, none.
    message(FATAL_ERROR "${call}: ${keyword} entry ${file} begins with ${CMAKE_MATCH_0}, which "
                        "leaves its entry an empty name; name it inside DIRECTORY, relative to it")
  endif()
endfunction()

# One image, one call: two would pack it in turn, or at once. $<CONFIG>
# names each configuration's image, claimed one by one.
function(_orv_claim_image call target image)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(configs "${CMAKE_BUILD_TYPE}")
  if(multi_config)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  endif()
  set(paths "")
  foreach(config IN LISTS configs)
    string(REPLACE "$<CONFIG>" "${config}" path "${image}")
    list(APPEND paths "${path}")
  endforeach()
  if("${paths}" STREQUAL "")
    string(REPLACE "$<CONFIG>" "" paths "${image}")
  endif()
  list(REMOVE_DUPLICATES paths)
  foreach(path IN LISTS paths)
    _orv_path_key(key "${path}")
    get_property(owner GLOBAL PROPERTY "orv_add_image:${key}")
    if(NOT "${owner}" STREQUAL "")
      set(as "")
      if(NOT "${path}" STREQUAL "${image}")
        set(as " as ${path}")
      endif()
      message(FATAL_ERROR "${call}: OUTPUT ${image} is already the image of "
                          "orv_add_image(${owner})${as}; give each call an image of its own")
    endif()
    set_property(GLOBAL PROPERTY "orv_add_image:${key}" "${target}")
  endforeach()
endfunction()

# An image named as a target, its own or any other of the project, or one
# that the build tool keeps in each build folder: Ninja would take the two
# for one. Checked once the project is read, for targets defined later.
function(_orv_refuse_target_names call target from_top)
  get_filename_component(name "${from_top}" NAME)
  get_filename_component(in "${from_top}" DIRECTORY)
  # In the function, as a variable of the file would not reach a caller in
  # another folder.
  set(tool_targets all clean help install test package package_source edit_cache rebuild_cache
      list_install_components)
  if("${name}" IN_LIST tool_targets OR "${from_top}" MATCHES "(^|/)install/(local|strip)$")
    message(FATAL_ERROR "${call}: OUTPUT ${from_top} is the name of the build tool's target "
                        "${from_top}, which it can't tell from the image's file; give the image "
                        "another name")
  endif()
  if(NOT "${in}" STREQUAL "")
    return()
  endif()
  if("${from_top}" STREQUAL "${target}" OR TARGET "${from_top}")
    # Ninja knows the target and the file by that one name.
    message(FATAL_ERROR "${call}: OUTPUT ${from_top} is the name of the target ${from_top} too, "
                        "which the build tool can't tell from the image's file in the top build "
                        "folder; give one of them another name")
  endif()
  set_property(GLOBAL APPEND PROPERTY orv_add_image_top_names "${call}|${from_top}")
  get_property(deferred GLOBAL PROPERTY orv_add_image_deferred)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY orv_add_image_deferred TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _orv_refuse_later_targets)
  endif()
endfunction()

function(_orv_refuse_later_targets)
  get_property(named GLOBAL PROPERTY orv_add_image_top_names)
  foreach(entry IN LISTS named)
    string(FIND "${entry}" "|" bar REVERSE)
    string(SUBSTRING "${entry}" 0 ${bar} call)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 from_top)
    if(TARGET "${from_top}")
      message(FATAL_ERROR "${call}: OUTPUT ${from_top} is the name of the target ${from_top} too, "
                          "which the build tool can't tell from the image's file in the top build "
                          "folder; give one of them another name")
    endif()
  endforeach()
endfunction()

# <text> as a size in bytes, as orv-lsfs --max-size reads one, in <out>;
# empty, with why in <why>, where it is none.
function(_orv_parse_size out why text)
  set(${out} "" PARENT_SCOPE)
  if(NOT "${text}" MATCHES "^0*([0-9]+)(([KkMmGgTtPE])(iB|B)?)?$")
    set(${why} "is no size: a count of bytes, or with K, M, G or T for powers of 1024 (KiB, \
MiB ... too), KB, MB, GB or TB for powers of 1000" PARENT_SCOPE)
    return()
  endif()
  set(count "${CMAKE_MATCH_1}")
  string(TOUPPER "${CMAKE_MATCH_3}" letter)
  set(base 1024)
  if("${CMAKE_MATCH_4}" STREQUAL "B")
    set(base 1000)
  endif()
  set(unit 1)
  if(NOT "${letter}" STREQUAL "")
    string(FIND "KMGTPE" "${letter}" power)
    foreach(i RANGE ${power})
      math(EXPR unit "${unit} * ${base}")
    endforeach()
  endif()
  # CMake's integers end at 2^63 - 1.
  set(largest 9223372036854775807)
  string(LENGTH "${count}" digits)
  if(digits GREATER 19 OR (digits EQUAL 19 AND "${count}" STRGREATER "${largest}"))
    set(too_large TRUE)
  else()
    math(EXPR most "${largest} / ${unit}")
    string(LENGTH "${most}" most_digits)
    set(too_large FALSE)
    if(digits GREATER most_digits OR (digits EQUAL most_digits AND "${count}" STRGREATER "${most}"))
      set(too_large TRUE)
    endif()
  endif()
  if(too_large)
    set(${why} "is past the largest size a build can check, ${largest} bytes" PARENT_SCOPE)
    return()
  endif()
  math(EXPR bytes "${count} * ${unit}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# The arguments, each one a value where it must be.
macro(_orv_parse_arguments)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT;DIRECTORY;MAX_SIZE" "FILES;PLACED;DEPENDS")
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
  if("${arg_FILES}${arg_PLACED}" STREQUAL "")
    message(FATAL_ERROR "${call}: FILES names no file; an image holds at least one")
  endif()
  set(max_size "")
  if(DEFINED arg_MAX_SIZE)
    _orv_parse_size(max_size why "${arg_MAX_SIZE}")
    if("${max_size}" STREQUAL "")
      message(FATAL_ERROR "${call}: MAX_SIZE ${arg_MAX_SIZE} ${why}")
    endif()
  endif()
  list(LENGTH arg_PLACED placed_count)
  math(EXPR odd "${placed_count} % 2")
  if(odd)
    message(FATAL_ERROR "${call}: PLACED takes a name and a path for each file: "
                        "${arg_PLACED} holds one more")
  endif()
endmacro()

# Each input's absolute path, in `inputs`, and the PLACED names and paths
# in `placed_names` and `placed_paths`: none of them the image, no name
# given twice.
macro(_orv_collect_inputs)
  set(inputs "")
  set(placed_names "")
  set(placed_paths "")
  set(names "")
  foreach(file IN LISTS fixed_files arg_FILES)
    _orv_check_file("${call}" FILES "${file}")
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${folder}")
    if("${file}" MATCHES "\\$<")
      # A file that an expression may make nothing: then no input at all,
      # never the folder itself.
      set(path "$<$<NOT:$<STREQUAL:${file},>>:${folder}/${file}>")
    endif()
    _orv_take_input("${file}" "${path}")
    set(keyword "FILES entry")
    if("${file}" IN_LIST fixed_files)
      set(keyword "the fixed file")
    endif()
    _orv_check_later("${call}" "${keyword}" "${file}" "${path}")
  endforeach()
  set(at 0)
  while(at LESS placed_count)
    list(GET arg_PLACED ${at} name)
    math(EXPR at "${at} + 1")
    list(GET arg_PLACED ${at} path)
    math(EXPR at "${at} + 1")
    _orv_check_file("${call}" PLACED "${name}")
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    _orv_take_input("${name}" "${path}")
    _orv_check_later("${call}" "PLACED file" "${name}" "${path}")
    list(APPEND placed_names "${name}")
    list(APPEND placed_paths "${path}")
  endwhile()
endmacro()

# An input that is not there when the directory's CMakeLists.txt is read
# to its end, and that nothing of the build makes, would fail the build
# with a line of the build tool's that names an internal file: the call is
# refused instead. A file the build makes is GENERATED; one that a target
# of DEPENDS makes can't be told, and is taken on trust.
function(_orv_refuse_missing_inputs)
  get_property(inputs DIRECTORY PROPERTY orv_add_image_inputs)
  foreach(entry IN LISTS inputs)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 call)
    list(GET fields 1 keyword)
    list(GET fields 2 name)
    list(GET fields 3 path)
    get_source_file_property(generated "${path}" GENERATED)
    if(NOT EXISTS "${path}" AND NOT generated)
      string(CONCAT why "${call}: ${keyword} ${name} is not there (${path}), and nothing of the "
                    "build makes it; name a file that is, mark one that a step makes GENERATED, "
                    "or name the target that makes it in DEPENDS")
      message(FATAL_ERROR "${why}")
    endif()
  endforeach()
endfunction()

function(_orv_check_later call keyword name path)
  if("${arg_DEPENDS}" STREQUAL "" AND NOT "${path}" MATCHES "\\$<" AND NOT "${path}${name}" MATCHES "\\|")
    get_property(deferred DIRECTORY PROPERTY orv_add_image_inputs_deferred)
    if(NOT deferred)
      set_property(DIRECTORY PROPERTY orv_add_image_inputs_deferred TRUE)
      cmake_language(DEFER CALL _orv_refuse_missing_inputs)
    endif()
    set_property(DIRECTORY APPEND PROPERTY orv_add_image_inputs "${call}|${keyword}|${name}|${path}")
  endif()
endfunction()

# One input, under `name`, at `path`, added to `names` and `inputs`. A
# function, as a macro would read its arguments' text again: ${x} in a
# path is a part of its name.
function(_orv_take_input name path)
  _orv_path_key(key "${path}")
  if("${key}" STREQUAL "${image_key}")
    message(FATAL_ERROR "${call}: OUTPUT ${image} is the input ${name}; packing would "
                        "replace it")
  endif()
  # As the file system would find the name, with its "." and "" parts
  # dropped, and without case where it folds it.
  string(REGEX REPLACE "(^|/)(\\./)+" "\\1" plain "${name}")
  string(REGEX REPLACE "/+" "/" plain "${plain}")
  _orv_path_key(plain "${plain}")
  if("${plain}" IN_LIST names)
    message(FATAL_ERROR "${call}: two inputs are named ${name}; each file goes into the image "
                        "under a name of its own")
  endif()
  list(APPEND names "${plain}")
  list(APPEND inputs "${path}")
  set(names "${names}" PARENT_SCOPE)
  set(inputs "${inputs}" PARENT_SCOPE)
endfunction()

function(orv_add_image target)
  # What orv-mkfs reads from the folder besides the files it is given
  # (OrvFixedFiles.cmake): a property of all, as a variable of the file that
  # defines the function would not reach a caller in a parent folder.
  get_property(fixed_files GLOBAL PROPERTY ORV_FIXED_FILES)
  _orv_parse_arguments()
  get_filename_component(folder "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "${call}: DIRECTORY ${arg_DIRECTORY} is not a folder")
  endif()
  get_filename_component(image "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  if("${image}" MATCHES "#")
    message(FATAL_ERROR "${call}: OUTPUT ${image} holds a #, which CMake takes in no file that "
                        "a build makes; name the image without it")
  endif()
  file(RELATIVE_PATH from_top "${CMAKE_BINARY_DIR}" "${image}")
  if(NOT "${from_top}" MATCHES "^\\.\\./" AND NOT IS_ABSOLUTE "${from_top}")
    _orv_refuse_target_names("${call}" "${target}" "${from_top}")
  endif()
  _orv_claim_image("${call}" "${target}" "${image}")
  _orv_path_key(image_key "${image}")
  _orv_collect_inputs()
  _orv_add_commands()
endfunction()

# The targets of this build that make orv::orv-mkfs: none where it is
# installed.
function(_orv_tool_made_by out)
  get_target_property(built_by orv::orv-mkfs ORV_BUILT_BY)
  get_target_property(aliased orv::orv-mkfs ALIASED_TARGET)
  set(made_by "")
  foreach(tool_target IN ITEMS "${built_by}" "${aliased}")
    if(tool_target)
      list(APPEND made_by "${tool_target}")
    endif()
  endforeach()
  set(${out} "${made_by}" PARENT_SCOPE)
endfunction()

# The bytes of an orv-mkfs that this build does not make, as they are at
# configure time: one installed over the last with an older time packs
# again once the project is configured again.
function(_orv_tool_identity out)
  _orv_tool_made_by(made_by)
  set(identity "")
  if("${made_by}" STREQUAL "")
    get_target_property(location orv::orv-mkfs LOCATION)
  endif()
  if("${made_by}" STREQUAL "" AND EXISTS "${location}")
    get_property(identity GLOBAL PROPERTY "orv_add_image_tool:${location}")
    if("${identity}" STREQUAL "")
      file(SHA256 "${location}" identity)
      set_property(GLOBAL PROPERTY "orv_add_image_tool:${location}" "${identity}")
    endif()
  endif()
  set(${out} "${identity}" PARENT_SCOPE)
endfunction()

# The image as the build's lines name it. CMake evaluates $<CONFIG> in a
# comment from 3.26 on; before, a multi-config generator names the
# configuration so, and any other expression would show as it is written.
function(_orv_image_named out image target multi_config)
  set(named "${image}")
  if(CMAKE_VERSION VERSION_LESS 3.26 AND "${image}" MATCHES "\\$<")
    if(multi_config)
      string(REPLACE "$<CONFIG>" "${CMAKE_CFG_INTDIR}" named "${image}")
    endif()
    if("${named}" MATCHES "\\$<")
      set(named "the image of ${target}")
    endif()
  endif()
  set(${out} "${named}" PARENT_SCOPE)
endfunction()

# What the build's steps need, in a file of their own: a command line that
# holds thousands of files is too long for sh. One per configuration, as
# the image and the tool may differ.
macro(_orv_describe)
  set(description "")
  _orv_set_line(description image "${image}")
  _orv_tool_identity(identity)
  _orv_set_line(description tool_identity "${identity}")
  _orv_set_line(description folder "${folder}")
  _orv_set_line(description base "${base}")
  _orv_set_line(description fixed ${fixed_files})
  _orv_set_line(description files ${arg_FILES})
  _orv_set_line(description placed_names ${placed_names})
  _orv_set_line(description placed_paths ${placed_paths})
  _orv_set_line(description call "${call}")
  _orv_set_line(description max_size "${max_size}")
  _orv_set_line(description max_size_given "${arg_MAX_SIZE}")
  file(GENERATE OUTPUT "${base}.cmake" CONTENT "${description}")
endmacro()

# The commands of orv_add_image, in its scope. Ninja and make delete the
# outputs of a command they stop where it changed them: so the command that
# packs has a stamp as its output, renamed into place last with a time from
# before the pack, and leaves the image beside its name; the image is the
# output of a second command that depends on the stamp and renames it into
# place as its last act, or packs an image that is not the one the last
# pack left (gone, or replaced by an older file). The image is then never
# older than the stamp, and the second runs only after a pack, or where it
# is gone.
macro(_orv_add_commands)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/orv_add_image/${target}")
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  # One image for every configuration is packed by one command: switching
  # configurations then packs nothing again.
  if(multi_config AND "${image}" MATCHES "\\$<")
    string(APPEND base "-$<CONFIG>")
  endif()
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OrvPackImage.cmake")
  _orv_describe()
  _orv_image_named(named "${image}" "${target}" "${multi_config}")
  set(place_comment "Putting ${named} in place")
  if(NOT "${max_size}" STREQUAL "")
    string(CONCAT place_comment "Checking ${named} against its budget of ${arg_MAX_SIZE} "
                  "and putting it in place")
  endif()
  # The tool on the command line, as each configuration may build its own.
  set(run "${CMAKE_COMMAND}" "-DORV_DESCRIPTION=${base}.cmake"
      "-DORV_TOOL=$<TARGET_FILE:orv::orv-mkfs>")
  add_custom_command(OUTPUT "${base}.packed"
    COMMAND ${run} -DORV_STEP=pack -P "${script}"
    DEPENDS ${inputs} orv::orv-mkfs "${base}.cmake" "${script}" ${arg_DEPENDS}
    WORKING_DIRECTORY "${folder}"
    COMMENT "Packing ${named}"
    VERBATIM)
  add_custom_command(OUTPUT "${image}"
    COMMAND ${run} -DORV_STEP=place -P "${script}"
    DEPENDS "${base}.packed"
    WORKING_DIRECTORY "${folder}"
    COMMENT "${place_comment}"
    VERBATIM)
  # Clean removes a .new that a failed pack left too.
  set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${image}.new")
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS "${image}")
  set_property(TARGET ${target} PROPERTY ORV_IMAGE_FILE "${image}")
  # Each step waits for the orv-mkfs it runs, which make sees only as a target.
  _orv_tool_made_by(made_by)
  foreach(tool_target IN LISTS made_by)
    add_dependencies(${target} ${tool_target})
  endforeach()
endmacro()

cmake_policy(POP)
