The examples of docs/cmake.md are CMake code, and the shell's only line
there is `cmake build`: tests/cmake_package.sh builds projects that use
them, under each generator, from the installed package and the source tree.
