# orv_add_image(<target> OUTPUT <image> DIRECTORY <folder> FILES <file>... [ALL])
#
# Packs one image: runs orv-mkfs in <folder>, which holds shell.bin and the
# eight fixed components, with every <file> passed exactly as written, for
# the entry names come from that text. <image> is taken relative to the
# current binary folder unless it is absolute, <folder> relative to the
# current source folder. The image is built again exactly when the shell, a
# component, a file or orv-mkfs itself changes. It is written beside its
# final name and renamed over it only when orv-mkfs succeeds, so that a
# failed build keeps the last good image and the next build runs again.
# <target> builds the image; with ALL, as part of every build.
#
# The same code serves an installed orv-mkfs (find_package) and one built
# in the same tree (add_subdirectory, FetchContent): both name the tool
# orv::orv-mkfs.

function(orv_add_image target)
  # What orv-mkfs reads from the folder besides the files it is given. Set
  # here, as a variable of the file that defines the function would not
  # reach a caller in a parent folder.
  set(fixed_files shell.bin emu.bin emuslow.bin font.dat mapper0.bin mapper1.bin mapper2.bin
      mapper3.bin mapper4.bin)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT;DIRECTORY" "FILES")
  set(call "orv_add_image(${target})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${call}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT)
    message(FATAL_ERROR "${call}: OUTPUT names no image")
  endif()
  if(NOT arg_DIRECTORY)
    message(FATAL_ERROR "${call}: DIRECTORY names no folder")
  endif()
  if(NOT arg_FILES)
    message(FATAL_ERROR "${call}: FILES names no file; an image holds at least one")
  endif()
  get_filename_component(folder "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "${call}: DIRECTORY ${arg_DIRECTORY} is not a folder")
  endif()
  get_filename_component(image "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  set(inputs "")
  foreach(file IN LISTS fixed_files arg_FILES)
    # Only for the dependency: orv-mkfs is given the text as it stands.
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${folder}")
    list(APPEND inputs "${path}")
  endforeach()
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_command(OUTPUT "${image}"
    COMMAND orv::orv-mkfs "${image}.new" ${arg_FILES}
    COMMAND "${CMAKE_COMMAND}" -E rename "${image}.new" "${image}"
    DEPENDS ${inputs} orv::orv-mkfs
    WORKING_DIRECTORY "${folder}"
    COMMENT "Packing ${image}"
    VERBATIM)
  add_custom_target(${target} ${all} DEPENDS "${image}")
endfunction()
