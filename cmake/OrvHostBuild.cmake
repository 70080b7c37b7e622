# Builds orv-mkfs for the build machine (OrvHostMkfs.cmake), at every build
# that packs in a cross build:
#   cmake -DORV_STEP=configure|build -DORV_SOURCE=<source> -DORV_HOST=<folder>
#         -DORV_GENERATOR=<generator> -DORV_MAKE_PROGRAM=<program>
#         -DORV_ARGS=<arguments> -P OrvHostBuild.cmake
# configure configures <folder> when it holds no generated build, or when
# <arguments> changed (then afresh); build builds orv-mkfs there in Release.
cmake_policy(VERSION 3.20...3.25)

# The cross build's compiler, flags and launchers, where the environment
# names them, are not the host's: the host build starts from its defaults
# and ORV_HOST_CMAKE_ARGS.
foreach(variable IN ITEMS CMAKE_TOOLCHAIN_FILE CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
                          CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
                          CMAKE_C_LINKER_LAUNCHER CMAKE_CXX_LINKER_LAUNCHER CMAKE_BUILD_TYPE
                          CMAKE_CONFIGURATION_TYPES CMAKE_GENERATOR_PLATFORM
                          CMAKE_GENERATOR_TOOLSET CMAKE_OSX_ARCHITECTURES)
  unset(ENV{${variable}})
endforeach()

# The -j of the Ninja that runs this, for the build inside to follow:
# Ninja shares no job slots with its commands. Read off its command line
# where the system shows it (Linux); else nothing.
function(_orv_ninja_jobs out)
  set(pid self)
  foreach(level RANGE 4)
    if(NOT EXISTS "/proc/${pid}/stat")
      break()
    endif()
    file(READ "/proc/${pid}/stat" stat)
    string(REGEX REPLACE ".*\\) . ([0-9]+) .*" "\\1" pid "${stat}")
    file(STRINGS "/proc/${pid}/comm" name)
    if(name MATCHES "^(ninja|ninja-build|samu)$")
      file(STRINGS "/proc/${pid}/cmdline" arguments)
      set(next FALSE)
      foreach(argument IN LISTS arguments)
        if(next AND argument MATCHES "^[0-9]+$")
          set(${out} "${argument}" PARENT_SCOPE)
        endif()
        set(next FALSE)
        if(argument MATCHES "^-[a-z]*j([0-9]*)$")
          set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
          if(CMAKE_MATCH_1 STREQUAL "")
            set(next TRUE)
          endif()
        endif()
      endforeach()
      break()
    endif()
  endforeach()
endfunction()

# Configured means generated: a configure that was killed, or a build file
# that was removed, is configured again.
function(_orv_configure)
  set(stamp "${ORV_HOST}/orv-configured")
  set(build_file CMakeCache.txt)
  if(ORV_GENERATOR MATCHES "Ninja")
    set(build_file build.ninja)
  elseif(ORV_GENERATOR MATCHES "Makefiles")
    set(build_file Makefile)
  endif()
  set(recorded "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" recorded)
  endif()
  if(recorded STREQUAL "${ORV_ARGS}\n" AND EXISTS "${ORV_HOST}/${build_file}")
    return()
  elseif(NOT recorded STREQUAL "")
    file(REMOVE_RECURSE "${ORV_HOST}")
  endif()
  file(REMOVE "${stamp}")
  # A multi-config generator puts the tool in bin/ too.
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${ORV_SOURCE}" -B "${ORV_HOST}"
                          -G "${ORV_GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${ORV_MAKE_PROGRAM}"
                          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
                          "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${ORV_HOST}/bin" ${ORV_ARGS}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Configuring orv-mkfs for the build machine in ${ORV_HOST} failed")
  endif()
  file(WRITE "${stamp}" "${ORV_ARGS}\n")
endfunction()

function(_orv_build)
  set(parallel "")
  if(ORV_GENERATOR MATCHES "Ninja")
    _orv_ninja_jobs(jobs)
    if(jobs GREATER 0)
      set(parallel --parallel ${jobs})
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${ORV_HOST}" --target orv-mkfs
                          --config Release ${parallel}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Building orv-mkfs for the build machine in ${ORV_HOST} failed")
  endif()
endfunction()

if(ORV_STEP STREQUAL "configure")
  _orv_configure()
elseif(ORV_STEP STREQUAL "build")
  _orv_build()
else()
  message(FATAL_ERROR "ORV_STEP is configure or build, not '${ORV_STEP}'")
endif()
