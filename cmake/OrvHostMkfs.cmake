# orv::orv-mkfs for a cross build: the same source built again for the
# build machine, in a build of its own with the host's default compiler, when
# an image first needs it.

set(ORV_HOST_CMAKE_ARGS "" CACHE STRING
    "Extra CMake arguments for the orv-mkfs that a cross build builds for the build machine (a compiler, a launcher, a toolset)")
set(host "${CMAKE_CURRENT_BINARY_DIR}/host-orv-mkfs")
set(host_tool "${host}/bin/orv-mkfs${CMAKE_HOST_EXECUTABLE_SUFFIX}")

# Runs where a source of orv-mkfs, a CMake file of its build or
# ORV_HOST_CMAKE_ARGS changed; the host build then does what it needs, and
# a tool built again the same changes no image. A make run as $(MAKE) shares
# this one's job slots; Ninja's -j is passed on.
string(REPLACE ";" "$<SEMICOLON>" args "${ORV_HOST_CMAKE_ARGS}")
set(script "${CMAKE_COMMAND}" "-DORV_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}" "-DORV_HOST=${host}"
    "-DORV_GENERATOR=${CMAKE_GENERATOR}" "-DORV_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
    "-DORV_ARGS=${args}")
set(host_script "${CMAKE_CURRENT_SOURCE_DIR}/cmake/OrvHostBuild.cmake")
if(CMAKE_GENERATOR MATCHES "^(Unix|MinGW|MSYS) Makefiles$")
  set(build_step "$(MAKE)" -C "${host}" orv-mkfs)
else()
  set(build_step ${script} -DORV_STEP=build -P "${host_script}")
endif()
# Without CONFIGURE_DEPENDS, whose check would run at every build: a new
# source comes with a change to CMakeLists.txt, which configures again.
file(GLOB_RECURSE host_sources
     LIST_DIRECTORIES false
     "${CMAKE_CURRENT_SOURCE_DIR}/common/*" "${CMAKE_CURRENT_SOURCE_DIR}/image/*"
     "${CMAKE_CURRENT_SOURCE_DIR}/tool/*" "${CMAKE_CURRENT_SOURCE_DIR}/unpack/*"
     "${CMAKE_CURRENT_SOURCE_DIR}/lsfs/*" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/*")
# Written only where the arguments changed, for make, which keeps no record
# of a command's text.
file(CONFIGURE OUTPUT "${host}-arguments.txt" CONTENT "${ORV_HOST_CMAKE_ARGS}\n")
add_custom_command(OUTPUT "${host}-built"
  COMMAND ${script} -DORV_STEP=configure -P "${host_script}"
  COMMAND ${build_step}
  COMMAND "${CMAKE_COMMAND}" -E touch "${host}-built"
  BYPRODUCTS "${host_tool}"
  DEPENDS ${host_sources} "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt" "${host}-arguments.txt"
  COMMENT "Building orv-mkfs for the build machine"
  USES_TERMINAL
  VERBATIM)
add_custom_target(orv-mkfs-host DEPENDS "${host}-built")

add_executable(orv::orv-mkfs IMPORTED GLOBAL)
# orv_add_image waits for ORV_BUILT_BY, as make sees no file made in
# another folder.
set_target_properties(orv::orv-mkfs PROPERTIES IMPORTED_LOCATION "${host_tool}"
                                               ORV_BUILT_BY orv-mkfs-host)
