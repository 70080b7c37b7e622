# orv::orv-mkfs for a cross build whose programs can't run on the build
# machine: the same source built again for the build machine, in a build of
# its own with the host's default compiler, when an image first needs it.

set(host "${CMAKE_CURRENT_BINARY_DIR}/host-orv-mkfs")
set(host_tool "${host}/bin/orv-mkfs${CMAKE_HOST_EXECUTABLE_SUFFIX}")
set(patterns "")
foreach(folder common image tool lsfs unpack)
  list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp"
                       "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h")
endforeach()
# Without CONFIGURE_DEPENDS, whose check would run at every build: a new
# source comes with a change to CMakeLists.txt, which globs again.
file(GLOB host_sources ${patterns})

# The cross build's compiler and flags, where the environment names them,
# are not the host's. A multi-config generator puts the tool in bin/ too.
add_custom_command(OUTPUT "${host}/CMakeCache.txt"
  COMMAND "${CMAKE_COMMAND}" -E env --unset=CMAKE_TOOLCHAIN_FILE --unset=CC --unset=CXX
          --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
          "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_SOURCE_DIR}" -B "${host}"
          -G "${CMAKE_GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
          "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${host}/bin"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt"
  COMMENT "Configuring orv-mkfs for the build machine"
  VERBATIM)
add_custom_command(OUTPUT "${host}/orv-mkfs.built"
  COMMAND "${CMAKE_COMMAND}" --build "${host}" --target orv-mkfs --config Release
  COMMAND "${CMAKE_COMMAND}" -E touch "${host}/orv-mkfs.built"
  BYPRODUCTS "${host_tool}"
  DEPENDS "${host}/CMakeCache.txt" ${host_sources}
  COMMENT "Building orv-mkfs for the build machine"
  VERBATIM)
add_custom_target(orv-mkfs-host DEPENDS "${host}/orv-mkfs.built")

add_executable(orv::orv-mkfs IMPORTED GLOBAL)
# orv_add_image waits for ORV_BUILT_BY, as make sees no file made in
# another folder.
set_target_properties(orv::orv-mkfs PROPERTIES IMPORTED_LOCATION "${host_tool}"
                                               ORV_BUILT_BY orv-mkfs-host)
