# orv::orv-mkfs for a cross build: the same source built again for the
# build machine, in a build of its own with the host's default compiler, when
# an image first needs it.

set(ORV_HOST_CMAKE_ARGS "" CACHE STRING
    "Extra CMake arguments for the orv-mkfs that a cross build builds for the build machine (a compiler, a launcher, a toolset)")
set(host "${CMAKE_CURRENT_BINARY_DIR}/host-orv-mkfs")
set(host_tool "${host}/bin/orv-mkfs${CMAKE_HOST_EXECUTABLE_SUFFIX}")

# Run at every build that packs: the host build knows best what it needs
# to do, and a tool built again the same changes no image. A make run as
# $(MAKE) shares this one's job slots; Ninja's -j is passed on.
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
add_custom_target(orv-mkfs-host
  COMMAND ${script} -DORV_STEP=configure -P "${host_script}"
  COMMAND ${build_step}
  BYPRODUCTS "${host_tool}"
  COMMENT "Building orv-mkfs for the build machine"
  USES_TERMINAL
  VERBATIM)

add_executable(orv::orv-mkfs IMPORTED GLOBAL)
# orv_add_image waits for ORV_BUILT_BY, as make sees no file made in
# another folder.
set_target_properties(orv::orv-mkfs PROPERTIES IMPORTED_LOCATION "${host_tool}"
                                               ORV_BUILT_BY orv-mkfs-host)
