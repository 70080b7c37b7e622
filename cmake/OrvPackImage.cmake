# The build's side of orv_add_image (OrvAddImage.cmake), run as
#   cmake -DORV_DESCRIPTION=<file> -DORV_STEP=check|pack -P OrvPackImage.cmake
# where <file> sets orv_image, orv_tool, orv_folder, orv_base, orv_fixed and
# orv_files. check runs at every build: where the image or the orv-mkfs that
# packs is not what the last pack recorded in <base>.packed, it rewrites
# <base>.changed, on which the pack depends. pack runs orv-mkfs into
# <image>.new, renames it over <image> once it succeeded, and records both.
# OrvAddImage.cmake includes it too, for the functions alone.
cmake_policy(VERSION 3.20...3.25)

# <path> as a key that names one file here: Windows and macOS compare names
# without case.
function(_orv_path_key out path)
  if(CMAKE_HOST_WIN32 OR CMAKE_HOST_APPLE)
    string(TOLOWER "${path}" path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# What a pack records: the tool's bytes, for one installed over it may keep
# its time, and the image's size and time.
function(_orv_state out)
  set(tool missing)
  if(EXISTS "${orv_tool}")
    file(SHA256 "${orv_tool}" tool)
  endif()
  set(image missing)
  if(EXISTS "${orv_image}" AND NOT IS_DIRECTORY "${orv_image}")
    file(SIZE "${orv_image}" size)
    file(TIMESTAMP "${orv_image}" time "%s" UTC)
    set(image "${size} bytes, ${time}")
  endif()
  set(${out} "orv-mkfs ${tool}\nimage ${image}\n" PARENT_SCOPE)
endfunction()

# The rename would put the image where an input is, through links too.
function(_orv_refuse_an_input)
  file(REAL_PATH "${orv_image}" image)
  _orv_path_key(image "${image}")
  foreach(file IN LISTS orv_fixed orv_files)
    file(REAL_PATH "${file}" input BASE_DIRECTORY "${orv_folder}")
    _orv_path_key(input "${input}")
    if(input STREQUAL image)
      message(FATAL_ERROR "orv_add_image: the image ${orv_image} is the input ${file} of "
                          "${orv_folder}; nothing was packed and the input is as it was")
    endif()
  endforeach()
endfunction()

function(_orv_pack)
  # A pack left running by a build that was killed would write the same
  # .new: wait for it.
  file(LOCK "${orv_base}.lock" GUARD PROCESS RESULT_VARIABLE busy TIMEOUT 0)
  if(busy)
    message(STATUS "Waiting for another pack of ${orv_image} to end")
    file(LOCK "${orv_base}.lock" GUARD PROCESS)
  endif()
  _orv_refuse_an_input()
  get_filename_component(folder "${orv_image}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${orv_tool}" "${orv_image}.new" ${orv_files}
                  WORKING_DIRECTORY "${orv_folder}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "orv-mkfs failed (${result}): ${orv_image} is as it was")
  endif()
  file(RENAME "${orv_image}.new" "${orv_image}")
  _orv_state(state)
  file(WRITE "${orv_base}.packed" "${state}")
endfunction()

if(NOT DEFINED ORV_STEP)
  return()
endif()
include("${ORV_DESCRIPTION}")
if(ORV_STEP STREQUAL "check")
  _orv_state(state)
  set(recorded "")
  if(EXISTS "${orv_base}.packed")
    file(READ "${orv_base}.packed" recorded)
  endif()
  if(NOT state STREQUAL recorded OR NOT EXISTS "${orv_base}.changed")
    file(WRITE "${orv_base}.changed" "${state}")
  endif()
elseif(ORV_STEP STREQUAL "pack")
  _orv_pack()
else()
  message(FATAL_ERROR "ORV_STEP is check or pack, not '${ORV_STEP}'")
endif()
