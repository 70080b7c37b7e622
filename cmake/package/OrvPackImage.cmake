# The build's side of orv_add_image (OrvAddImage.cmake), run as
#   cmake -DORV_DESCRIPTION=<file> -DORV_STEP=pack|place -P OrvPackImage.cmake
# where <file> sets orv_image, orv_folder, orv_base, orv_fixed, orv_files,
# orv_placed_names and orv_placed_paths, and ORV_TOOL names the orv-mkfs.
# pack runs orv-mkfs into <image>.new, records it in <base>.next once it
# succeeded, and puts the stamp <base>.packed in place last, with a time
# from before the pack.
# place renames that <image>.new over <image> as its last act, having
# recorded the image in <base>.record, or packs again where the image is
# not the one the last pack recorded. OrvAddImage.cmake includes it too,
# for the functions alone.
cmake_policy(VERSION 3.20...3.25)

# <path> as a key that names one file here: Windows and macOS compare names
# without case.
function(_orv_path_key out path)
  if(CMAKE_HOST_WIN32 OR CMAKE_HOST_APPLE)
    string(TOLOWER "${path}" path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# A file as a pack leaves it: its size and time, which a rename keeps.
function(_orv_image_state out file)
  set(state missing)
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(SIZE "${file}" size)
    file(TIMESTAMP "${file}" time "%s" UTC)
    set(state "${size} bytes, ${time}")
  endif()
  set(${out} "image ${state}\n" PARENT_SCOPE)
endfunction()

function(_orv_read out file)
  set(text "")
  if(EXISTS "${file}")
    file(READ "${file}" text)
  endif()
  set(${out} "${text}" PARENT_SCOPE)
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

# A pack or a placing left running by a build that was killed would write
# or move the same .new: wait for it; held until this process ends.
function(_orv_lock)
  file(LOCK "${orv_base}.lock" GUARD PROCESS RESULT_VARIABLE busy TIMEOUT 0)
  if(busy)
    message(STATUS "Waiting for another pack of ${orv_image} to end")
    file(LOCK "${orv_base}.lock" GUARD PROCESS)
  endif()
endfunction()

function(_orv_pack)
  # Made before the image, so that its time is never after the image's.
  file(WRITE "${orv_base}.packed.new" "")
  _orv_refuse_an_input()
  get_filename_component(folder "${orv_image}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  _orv_stage(stage)
  execute_process(COMMAND "${ORV_TOOL}" "${orv_image}.new" ${orv_files} ${orv_placed_names}
                  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "orv-mkfs failed (${result}): ${orv_image} is as it was")
  endif()
  _orv_image_state(state "${orv_image}.new")
  file(WRITE "${orv_base}.next" "${state}")
  file(RENAME "${orv_base}.packed.new" "${orv_base}.packed")
endfunction()

# The image the last pack made, put in place by the step whose output it
# is: a build tool removes the output of a step it stops where the step
# changed it, so the rename is the step's last act, and until then the
# last image stays as it was. Where the image is not the one the last pack
# left and none waits, it is packed again.
function(_orv_place)
  _orv_lock()
  _orv_image_state(waiting "${orv_image}.new")
  _orv_read(next "${orv_base}.next")
  if(NOT waiting STREQUAL next OR waiting STREQUAL "image missing\n")
    _orv_image_state(state "${orv_image}")
    _orv_read(recorded "${orv_base}.record")
    if(state STREQUAL recorded)
      return()
    endif()
    message("Packing ${orv_image}, which is not the image the last pack left")
    _orv_pack()
    _orv_image_state(waiting "${orv_image}.new")
  endif()
  file(WRITE "${orv_base}.record" "${waiting}")
  file(RENAME "${orv_image}.new" "${orv_image}")
endfunction()

if(NOT DEFINED ORV_STEP)
  return()
endif()
include("${ORV_DESCRIPTION}")
if(ORV_STEP STREQUAL "pack")
  _orv_lock()
  _orv_pack()
elseif(ORV_STEP STREQUAL "place")
  _orv_place()
else()
  message(FATAL_ERROR "ORV_STEP is pack or place, not '${ORV_STEP}'")
endif()
