# orv_add_image(<target> OUTPUT <image> DIRECTORY <folder> FILES <file>...
#               [DEPENDS <target-or-file>...] [ALL])
#
# Packs one image: runs orv-mkfs in <folder>, which holds shell.bin and the
# eight fixed components, with every <file> passed exactly as written, for
# the entry names come from that text. So each <file> is relative to
# <folder>: file(GLOB var RELATIVE <folder> ...) lists files that way.
# <image> is taken relative to the current binary folder unless it is
# absolute, and its folder is made; <folder> is relative to the current
# source folder. DEPENDS names the targets that make a <file> (or other
# files to wait for), as a file made in another folder of the project needs.
#
# The image is built again exactly when the shell, a component, a file,
# orv-mkfs itself or the image is changed or gone. It is written beside its
# final name and renamed over it only when orv-mkfs succeeds, so that a
# failed build keeps the last good image and the next build runs again.
# <target> builds the image; with ALL, as part of every build. Depend on
# <target>, not on the image's file.
#
# The same code serves an installed orv-mkfs (find_package) and one built
# in the same tree (add_subdirectory, FetchContent): both name the tool
# orv::orv-mkfs, which always runs on the build machine.

# <path> as a depfile holds it: in make's syntax, a space or a # escaped
# and a $ doubled.
function(_orv_make_path out path)
  string(REGEX REPLACE "([ #])" "\\\\\\1" path "${path}")
  string(REPLACE "$" "$$" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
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
  get_filename_component(image_folder "${image}" DIRECTORY)

  set(inputs "")
  foreach(file IN LISTS fixed_files arg_FILES)
    if("${file}" STREQUAL "")
      message(FATAL_ERROR "${call}: FILES holds an empty name")
    elseif(IS_ABSOLUTE "${file}")
      # orv-mkfs would store the whole path as the entry's name.
      message(FATAL_ERROR "${call}: FILES entry ${file} is an absolute path; name it relative "
                          "to DIRECTORY, as file(GLOB var RELATIVE <folder> ...) gives it")
    endif()
    # Only for the dependency: orv-mkfs is given the text as it stands.
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${folder}")
    list(APPEND inputs "${path}")
  endforeach()

  # The command's output is a stamp, and the image only an input that it
  # finds in its depfile: Ninja and make delete the output of a command they
  # stop, and after the rename that would be the new image. A missing image
  # still packs it again.
  set(work "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/orv_add_image")
  set(stamp "${work}/${target}.packed")
  _orv_make_path(stamp_rule "${stamp}")
  _orv_make_path(image_rule "${image}")
  file(WRITE "${work}/${target}.d.in" "${stamp_rule}: ${image_rule}\n")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${image_folder}"
    COMMAND orv::orv-mkfs "${image}.new" ${arg_FILES}
    COMMAND "${CMAKE_COMMAND}" -E rename "${image}.new" "${image}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${work}/${target}.d.in" "${work}/${target}.d"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${inputs} orv::orv-mkfs ${arg_DEPENDS}
    DEPFILE "${work}/${target}.d"
    WORKING_DIRECTORY "${folder}"
    COMMENT "Packing ${image}"
    VERBATIM)
  # Clean removes a .new that a failed pack left too. Not a byproduct: Ninja
  # would run a command again whose byproduct is gone, as the renamed one is.
  set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${image}" "${image}.new")
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS "${stamp}")
  get_target_property(built_by orv::orv-mkfs ORV_BUILT_BY)
  if(built_by)
    add_dependencies(${target} ${built_by})
  endif()
endfunction()
