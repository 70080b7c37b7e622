# The build's side of orv_add_image (OrvAddImage.cmake), run as
#   cmake -DORV_DESCRIPTION=<file> -DORV_STEP=pack|check -P OrvPackImage.cmake
# where <file> sets orv_image, orv_tool, orv_folder, orv_base, orv_fixed,
# orv_files, orv_placed_names and orv_placed_paths. pack runs orv-mkfs into
# <image>.new, renames it over <image> once it succeeded, records the image
# in <base>.record, and puts the stamp <base>.packed in place last, with a
# time from before the pack. check packs again only where the image is not
# the one the last pack recorded. OrvAddImage.cmake includes it too, for
# the functions alone.
cmake_policy(VERSION 3.20...3.25)

# <path> as a key that names one file here: Windows and macOS compare names
# without case.
function(_orv_path_key out path)
  if(CMAKE_HOST_WIN32 OR CMAKE_HOST_APPLE)
    string(TOLOWER "${path}" path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The image as a pack leaves it: its size and time.
function(_orv_image_state out)
  set(state missing)
  if(EXISTS "${orv_image}" AND NOT IS_DIRECTORY "${orv_image}")
    file(SIZE "${orv_image}" size)
    file(TIMESTAMP "${orv_image}" time "%s" UTC)
    set(state "${size} bytes, ${time}")
  endif()
  set(${out} "image ${state}\n" PARENT_SCOPE)
endfunction()

# The rename would put the image where an input is, through links too.
function(_orv_refuse_an_input)
  file(REAL_PATH "${orv_image}" image)
  _orv_path_key(image "${image}")
  foreach(file IN LISTS orv_fixed orv_files orv_placed_paths)
    file(REAL_PATH "${file}" input BASE_DIRECTORY "${orv_folder}")
    _orv_path_key(input "${input}")
    if(input STREQUAL image)
      message(FATAL_ERROR "orv_add_image: the image ${orv_image} is the input ${file} of "
                          "${orv_folder}; nothing was packed and the input is as it was")
    endif()
  endforeach()
endfunction()

# A link to `path` at `name` in the folder, made with its folders; a copy
# where the system makes no link (Windows without the right).
function(_orv_link path name)
  get_filename_component(parent "${orv_stage}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(CMAKE_HOST_WIN32)
    file(CREATE_LINK "${path}" "${orv_stage}/${name}" COPY_ON_ERROR)
  else()
    file(CREATE_LINK "${path}" "${orv_stage}/${name}" SYMBOLIC COPY_ON_ERROR)
  endif()
endfunction()

# Where orv-mkfs runs: the folder itself, or, where files are PLACED from
# elsewhere, a folder of links to every input under its name.
function(_orv_stage out)
  if("${orv_placed_names}" STREQUAL "")
    set(${out} "${orv_folder}" PARENT_SCOPE)
    return()
  endif()
  set(orv_stage "${orv_base}.stage")
  file(REMOVE_RECURSE "${orv_stage}")
  foreach(file IN LISTS orv_fixed orv_files)
    _orv_link("${orv_folder}/${file}" "${file}")
  endforeach()
  foreach(name path IN ZIP_LISTS orv_placed_names orv_placed_paths)
    _orv_link("${path}" "${name}")
  endforeach()
  set(${out} "${orv_stage}" PARENT_SCOPE)
endfunction()

function(_orv_pack)
  # A pack left running by a build that was killed would write the same
  # .new: wait for it.
  file(LOCK "${orv_base}.lock" GUARD PROCESS RESULT_VARIABLE busy TIMEOUT 0)
  if(busy)
    message(STATUS "Waiting for another pack of ${orv_image} to end")
    file(LOCK "${orv_base}.lock" GUARD PROCESS)
  endif()
  # Made before the image, so that its time is never after the image's.
  file(WRITE "${orv_base}.packed.new" "")
  _orv_refuse_an_input()
  get_filename_component(folder "${orv_image}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  _orv_stage(stage)
  execute_process(COMMAND "${orv_tool}" "${orv_image}.new" ${orv_files} ${orv_placed_names}
                  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "orv-mkfs failed (${result}): ${orv_image} is as it was")
  endif()
  file(RENAME "${orv_image}.new" "${orv_image}")
  _orv_image_state(state)
  file(WRITE "${orv_base}.record" "${state}")
  file(RENAME "${orv_base}.packed.new" "${orv_base}.packed")
endfunction()

if(NOT DEFINED ORV_STEP)
  return()
endif()
include("${ORV_DESCRIPTION}")
if(ORV_STEP STREQUAL "pack")
  _orv_pack()
elseif(ORV_STEP STREQUAL "check")
  _orv_image_state(state)
  set(recorded "")
  if(EXISTS "${orv_base}.record")
    file(READ "${orv_base}.record" recorded)
  endif()
  if(NOT state STREQUAL recorded)
    message("Packing ${orv_image}, which is not the image the last pack left")
    _orv_pack()
  endif()
else()
  message(FATAL_ERROR "ORV_STEP is pack or check, not '${ORV_STEP}'")
endif()
