# The build's side of orv_add_image (OrvAddImage.cmake), run as
#   cmake -DORV_DESCRIPTION=<file> -DORV_STEP=pack|place -P OrvPackImage.cmake
# where <file> sets orv_image, orv_folder, orv_base, orv_fixed, orv_files,
# orv_placed_names, orv_placed_paths, orv_call and orv_max_size (bytes, with
# orv_max_size_given as written; empty where there is no budget), and
# ORV_TOOL names the orv-mkfs.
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

# <bytes> as ls -lh and du -h show a size: powers of 1024, rounded up, one
# decimal below 10 (1023, 1.0K, 1.1K, 10K, 23M); as orv-lsfs shows it.
function(_orv_human_size out bytes)
  if(bytes LESS 1024)
    set(${out} "${bytes}" PARENT_SCOPE)
    return()
  endif()
  set(units K M G T P E)
  set(power 0)
  set(unit 1024)
  math(EXPR whole "${bytes} / ${unit}")
  while(whole GREATER_EQUAL 1024 AND power LESS 5)
    math(EXPR power "${power} + 1")
    math(EXPR unit "${unit} * 1024")
    math(EXPR whole "${bytes} / ${unit}")
  endwhile()
  math(EXPR rest "${bytes} % ${unit}")
  list(GET units ${power} letter)
  if(whole LESS 10)
    # Tenths rounded up, through half the unit: rest * 10 could pass 2^63.
    math(EXPR half "${unit} / 2")
    math(EXPR tenths "${whole} * 10 + (${rest} * 5 + ${half} - 1) / ${half}")
    if(tenths LESS 100)
      math(EXPR integral "${tenths} / 10")
      math(EXPR decimal "${tenths} % 10")
      set(${out} "${integral}.${decimal}${letter}" PARENT_SCOPE)
    else()
      set(${out} "10${letter}" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(rest GREATER 0)
    math(EXPR whole "${whole} + 1")
  endif()
  if(whole GREATER_EQUAL 1024 AND power LESS 5)
    math(EXPR power "${power} + 1")
    list(GET units ${power} letter)
    set(${out} "1.0${letter}" PARENT_SCOPE)
  else()
    set(${out} "${whole}${letter}" PARENT_SCOPE)
  endif()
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

# The five largest of the files packed, largest first (of those as large,
# the first packed), each as orv-lsfs names an entry over a budget.
function(_orv_largest_lines out)
  set(sizes "")
  set(index 1000000000)
  foreach(name path IN ZIP_LISTS orv_packed_names orv_packed_paths)
    file(SIZE "${path}" size)
    string(LENGTH "${size}" length)
    math(EXPR zeros "20 - ${length}")
    string(REPEAT "0" ${zeros} pad)
    math(EXPR index "${index} - 1")
    list(APPEND sizes "${pad}${size}|${index}|${name}")
  endforeach()
  list(SORT sizes ORDER DESCENDING)
  list(SUBLIST sizes 0 5 sizes)
  set(lines "")
  set(width 0)
  foreach(entry IN LISTS sizes)
    string(REGEX REPLACE "^0*([0-9]+)\\|.*" "\\1" size "${entry}")
    string(LENGTH "${size}" length)
    if(width EQUAL 0)
      set(width ${length})
    endif()
    string(REGEX REPLACE "^[0-9]+\\|[0-9]+\\|" "" name "${entry}")
    math(EXPR spaces "${width} - ${length}")
    string(REPEAT " " ${spaces} pad)
    list(APPEND lines "  ${pad}${size}  ${name}")
  endforeach()
  list(JOIN lines "\n" lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# An image over its budget is not put in place: the line orv-lsfs says, the
# largest files packed, and a failure that names the call. The step's
# output stays older than the pack, so the next build checks it again.
function(_orv_check_budget)
  if("${orv_max_size}" STREQUAL "")
    return()
  endif()
  file(SIZE "${orv_image}.new" size)
  math(EXPR over "${size} - ${orv_max_size}")
  if(over LESS_EQUAL 0)
    return()
  endif()
  _orv_human_size(human "${orv_max_size}")
  set(orv_packed_names ${orv_fixed} ${orv_files} ${orv_placed_names})
  set(orv_packed_paths "")
  foreach(file IN LISTS orv_fixed orv_files)
    list(APPEND orv_packed_paths "${orv_folder}/${file}")
  endforeach()
  list(APPEND orv_packed_paths ${orv_placed_paths})
  _orv_largest_lines(largest)
  message(NOTICE "${orv_image}: ${size} bytes, ${over} over the budget of ${orv_max_size} "
                 "(${human})")
  message(NOTICE "${largest}")
  message(FATAL_ERROR "${orv_call}: the image is over its budget (MAX_SIZE ${orv_max_size_given}); "
                      "it was not put in place")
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
  _orv_check_budget()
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
