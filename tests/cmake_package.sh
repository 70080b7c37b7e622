#!/bin/sh
# orv_add_image in downstream projects as users have them, against orv-mkfs
# installed in PREFIX and built in the same tree:
# - example/cmake with Ninja and Makefiles, natively and in cross builds
#   (built for the build machine, named, installed, and with a launcher set):
#   the image as orv-mkfs makes it by hand, a step that copies it made in the
#   same build each time, a second build that runs nothing, a changed file
#   or component packed again, a file orv-mkfs can't read failing the build
#   and keeping the last image, clean, a removed image packed again, and
#   cmake --install of the image's property;
# - older cmake_minimum_required, paths with shell and make characters,
#   Ninja Multi-Config with an install per configuration, another orv-mkfs
#   installed over the old one with its time, 7,000 files under make,
#   PLACED files from the build folder;
# - the host build: a removed build file, the outer -j, the environment and
#   ORV_HOST_CMAKE_ARGS, a changed source;
# - values CMake reads as false, DEPENDS, an
#   image reached through a link onto an input;
# - builds stopped by SIGINT, SIGTERM and SIGKILL;
# - calls and settings refused at configure time.
#
#   tests/cmake_package.sh PREFIX SCRATCH
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
prefix=$1
scratch=$2
demo=$scratch/demo
mkdir -p "$scratch"
# Process groups started in the background, each ended with the test.
groups=""
end_groups() {
    for group in $groups; do /bin/kill -s KILL -- "-$group" 2> /dev/null || true; done
}
trap end_groups EXIT

fail() {
    echo "cmake_package: $*" >&2
    exit 1
}

# A line for each set-up as it starts, to see where a run is, or failed.
step() {
    echo "cmake_package: $*"
}

# Runs a command in a process group of its own, in the background; $last
# is its process and group.
start() {
    setsid "$@" &
    last=$!
    groups="$groups $last"
}

# Waits for a process that start started, for up to a minute, then ends
# its group; gives its status.
finish() {
    process=$1
    start sh -c "sleep 60; /bin/kill -s KILL -- -$process" 2> /dev/null
    status=0
    wait "$process" 2> /dev/null || status=$?
    /bin/kill -s KILL -- "-$last" "-$process" 2> /dev/null || true
    return $status
}

# Waits up to a minute for a file to hold a line that matches.
await() {
    tries=0
    until grep -q -- "$2" "$1" 2> /dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || fail "no '$2' in $1 after a minute"
        sleep 0.1
    done
}

# Whether FILE says TEXT, with its lines joined and spaces squeezed, as
# CMake folds a long message.
says() {
    tr -s '\n ' '  ' < "$1" | grep -q -F -- "$2"
}

# The image of FOLDER with FILES, packed by hand into IMAGE.
pack_by_hand() {
    folder=$1
    image=$2
    shift 2
    (cd "$folder" && "$prefix/bin/orv-mkfs" "$image" "$@" > /dev/null)
}

fresh_demo() {
    rm -rf "$demo"
    cp -R "$source_dir/example" "$demo"
    rm -rf "$demo/cmake"
    pack_by_hand "$demo" "$scratch/by-hand.img" hello.txt
}

# A build folder's name for a generator: "Unix Makefiles" gives FOLDER-Unix-Makefiles.
folder_for() {
    echo "$1-$(echo "$2" | tr ' ' -)"
}

# Builds and prints what the build said; fails if the build did. Runs
# under $build_with, where set.
build_with=""
build() {
    $build_with timeout 600 cmake --build "$@" > "$scratch/log" 2>&1 || {
        cat "$scratch/log" >&2
        fail "$1: build failed"
    }
    cat "$scratch/log"
}

packs() {
    build "$1" > "$scratch/packs.log"
    grep -q "Packing" "$scratch/packs.log" || fail "$1: $2 did not pack the image again"
    cmp "$1/demo.img" "$scratch/by-hand.img" || fail "$1: image differs after $2"
}

# A build with nothing to do runs nothing: no line of the image's steps,
# and Ninja's dry run has no work (but CMake's own check of globbed
# folders, where a project globs with CONFIGURE_DEPENDS).
packs_nothing() {
    if build "$@" | grep -E "Packing|Putting|Checking"; then fail "$1: a second build ran the image's steps"; fi
    if [ -e "$1/build.ninja" ]; then
        cmake --build "$@" -- -n > "$scratch/dry.log" 2>&1
        if grep -q "Re-checking globbed directories" "$scratch/dry.log"; then
            if grep -E "Packing|Putting|Checking" "$scratch/dry.log"; then fail "$1: ninja -n would pack"; fi
        else
            grep -qx "ninja: no work to do." "$scratch/dry.log" ||
                { cat "$scratch/dry.log"; fail "$1: ninja -n has work after a build"; }
        fi
    fi
}

# The step that copies the image ran in the same build as the pack.
bundled() {
    cmp "$1/bundle/demo.img" "$1/demo.img" || fail "$1: the copy of the image is not the image after $2"
}

# A copy of example/cmake whose cmake_minimum_required is VERSION.
example_project() {
    mkdir -p "$1"
    sed "s/^cmake_minimum_required(VERSION 3.25)$/cmake_minimum_required(VERSION $2)/" \
        "$source_dir/example/cmake/CMakeLists.txt" > "$1/CMakeLists.txt"
    grep -q "VERSION $2)" "$1/CMakeLists.txt" || fail "example/cmake names no minimum to replace"
}

check_project() {
    out=$1
    shift
    step "example/cmake in $out"
    fresh_demo
    rm -rf "$out"
    cmake -S "$source_dir/example/cmake" -B "$out" -DDEMO_FOLDER="$demo" "$@" > /dev/null
    packs "$out" "the first build"
    bundled "$out" "the first build"
    packs_nothing "$out"
    cmake --install "$out" --prefix "$out/installed" > /dev/null
    cmp "$out/installed/share/my-project/demo.img" "$scratch/by-hand.img" ||
        fail "$out: cmake --install did not install the image"

    sleep 1
    echo "changed" >> "$demo/hello.txt"
    pack_by_hand "$demo" "$scratch/by-hand.img" hello.txt
    packs "$out" "changing hello.txt"
    bundled "$out" "changing hello.txt"
    sleep 1
    touch "$demo/mapper2.bin"
    packs "$out" "touching mapper2.bin"

    # orv-mkfs itself fails: its line shows, and the last image stays.
    mv "$demo/hello.txt" "$scratch/hello.txt"
    mkdir "$demo/hello.txt"
    if $build_with timeout 600 cmake --build "$out" > "$scratch/log" 2>&1; then
        fail "$out: a build with a folder for hello.txt succeeded"
    fi
    grep -q "^hello.txt: Is a directory$" "$scratch/log" || { cat "$scratch/log"; fail "$out: no line from orv-mkfs"; }
    cmp "$out/demo.img" "$scratch/by-hand.img" || fail "$out: the failed build changed the image"
    test -e "$out/demo.img.new" || fail "$out: the failed build left no demo.img.new"
    cmake --build "$out" --target clean > /dev/null
    test ! -e "$out/demo.img.new" || fail "$out: clean left demo.img.new"
    test ! -e "$out/demo.img" || fail "$out: clean left demo.img"
    rmdir "$demo/hello.txt"
    cp "$scratch/hello.txt" "$demo/hello.txt"
    packs "$out" "putting hello.txt back"
    bundled "$out" "a build after clean"
    rm "$out/demo.img"
    packs "$out" "removing the image"
    bundled "$out" "removing the image"
    packs_nothing "$out"
    # Another file in its place, older than the last pack: make compares
    # the times, where Ninja's log keeps the image's own.
    if [ ! -e "$out/build.ninja" ]; then
        printf 'not the image' > "$out/demo.img"
        touch -d '2001-01-01' "$out/demo.img"
        packs "$out" "an older file in the image's place"
        packs_nothing "$out"
    fi
}

for generator in Ninja "Unix Makefiles"; do
    check_project "$(folder_for "$scratch/installed" "$generator")" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$prefix"
done
check_project "$scratch/subdirectory" -G Ninja -DORV_MKFS_SOURCE="$source_dir"

# Projects as they stand: older minimums, whose policies CMake sets OLD,
# each under Ninja; then an orv-mkfs installed over the one that packed,
# with its time, packs again once the project is configured again.
step "older cmake_minimum_required, and an orv-mkfs installed with an older time"
cp -R "$prefix" "$scratch/prefix-copy"
for minimum in 3.10 3.16 3.19 3.20; do
    example_project "$scratch/minimum-$minimum" "$minimum"
    out=$scratch/minimum-$minimum/build
    fresh_demo
    cmake -S "$scratch/minimum-$minimum" -B "$out" -G Ninja -DDEMO_FOLDER="$demo" \
        -DCMAKE_PREFIX_PATH="$scratch/prefix-copy" > /dev/null 2>&1
    packs "$out" "the first build"
    packs_nothing "$out"
done
tool=$scratch/prefix-copy/bin/orv-mkfs
cp "$tool" "$tool.other"
printf 'another build' >> "$tool.other"
touch -r "$tool" "$tool.other"
mv "$tool.other" "$tool"
packs_nothing "$out"
cmake "$out" > /dev/null
packs "$out" "configuring again after installing another orv-mkfs"
packs_nothing "$out"

# Paths with the characters that shells, make and depfiles treat apart, in
# the folder packed, the project's folder, the build folder and the images,
# as far as each generator takes them itself: CMake takes no # in a build
# folder or in a file the build makes, make no ? there and no ", ? or # in
# a project's folder or an image. Each generator packs once and then
# nothing.
step "paths with the characters that shells, make and depfiles treat apart"
chars="'\"&*?\$#\${x} é"
odd=$scratch/packed$chars
rm -rf "$odd"
cp -R "$source_dir/example" "$odd"
rm -rf "$odd/cmake"
pack_by_hand "$odd" "$scratch/by-hand.img" hello.txt
for generator in Ninja "Unix Makefiles" "Ninja Multi-Config"; do
    case $generator in
    "Unix Makefiles") taken=$(echo "$chars" | tr -d '"?#') ;;
    *) taken=$chars ;;
    esac
    project=$(folder_for "$scratch/Bob's files $taken" "$generator")
    named=$(echo "$taken" | tr -d '#')
    out=$(folder_for "$scratch/build$(echo "$taken" | tr -d '?#')" "$generator")
    images=$(folder_for "$scratch/images$named" "$generator")
    rm -rf "$project" "$out" "$images"
    mkdir -p "$project"
    cat > "$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(outside ALL OUTPUT "${IMAGES}/${CHARS}.img" DIRECTORY "${DEMO_FOLDER}"
              FILES hello.txt)
orv_add_image(relative ALL OUTPUT "o/a${CHARS}/demo.img" DIRECTORY "${DEMO_FOLDER}" FILES hello.txt)
EOF
    cmake -S "$project" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
        -DDEMO_FOLDER="$odd" -DCHARS="$named" -DIMAGES="$images" > /dev/null
    build "$out" > /dev/null
    packs_nothing "$out"
    for image in "$images/$named.img" "$out/o/a$named/demo.img"; do
        cmp "$image" "$scratch/by-hand.img" || fail "$generator: $image is not the image made by hand"
    done
done

# An image for each configuration of Ninja Multi-Config, each packed once,
# named in the line that packs it, and installed from its configuration.
step "Ninja Multi-Config, an image and an install per configuration"
multi=$scratch/multi
rm -rf "$multi"
mkdir -p "$multi"
cat > "$multi/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(demo ALL OUTPUT "\$<CONFIG>/demo.img" DIRECTORY "$demo" FILES hello.txt)
get_target_property(image demo ORV_IMAGE_FILE)
install(FILES "\${image}" DESTINATION share/my-project)
install(FILES "\$<GENEX_EVAL:\$<TARGET_PROPERTY:demo,ORV_IMAGE_FILE>>" DESTINATION share/genex)
orv_add_image(shared ALL OUTPUT shared.img DIRECTORY "$demo" FILES hello.txt)
EOF
fresh_demo
cmake -S "$multi" -B "$multi/build" -G "Ninja Multi-Config" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
for config in Debug Release; do
    build "$multi/build" --config $config > "$scratch/multi.log"
    grep -q "Packing $multi/build/$config/demo.img" "$scratch/multi.log" ||
        fail "multi: $config did not pack its image"
    # The image of every configuration is packed once, whichever comes first.
    if [ $config = Release ] && grep "Packing.*shared.img" "$scratch/multi.log"; then
        fail "multi: Release packed the image that Debug packed for both"
    fi
    packs_nothing "$multi/build" --config $config
    cmp "$multi/build/$config/demo.img" "$scratch/by-hand.img" || fail "multi: $config/demo.img differs"
done
packs_nothing "$multi/build" --config Debug
cmp "$multi/build/shared.img" "$scratch/by-hand.img" || fail "multi: shared.img differs"
# Release's own: the Debug image made to differ from it first.
printf 'Debug' >> "$multi/build/Debug/demo.img"
cmake --install "$multi/build" --config Release --prefix "$multi/installed" > /dev/null
cmp "$multi/installed/share/my-project/demo.img" "$scratch/by-hand.img" ||
    fail "multi: cmake --install --config Release did not install Release's image"
cmp "$multi/installed/share/genex/demo.img" "$scratch/by-hand.img" ||
    fail "multi: the property in a generator expression did not install Release's image"

# A file that an expression makes nothing in this configuration: no
# input, and a new file in the folder packs nothing again.
step "a file that a generator expression makes nothing"
cond=$scratch/conditional
rm -rf "$cond"
mkdir -p "$cond"
cat > "$cond/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(demo ALL OUTPUT demo.img DIRECTORY "$demo"
              FILES hello.txt "\$<\$<CONFIG:Debug>:notes.txt>")
EOF
fresh_demo
cmake -S "$cond" -B "$cond/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
packs "$cond/build" "the first build"
sleep 1
touch "$demo/new.txt"
packs_nothing "$cond/build"
rm "$demo/new.txt"

# More files than sh takes on one command line (128 KiB), under make.
step "7,000 files under make"
many=$scratch/many
rm -rf "$many"
cp -R "$source_dir/example" "$many"
mkdir "$many/files"
(cd "$many/files" && seq -f "a-file-with-a-long-name-%04g.dat" 7000 | xargs touch)
mkdir "$many/cmake/build"
cat > "$many/cmake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
file(GLOB files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/.. ${CMAKE_CURRENT_SOURCE_DIR}/../files/*)
orv_add_image(demo ALL OUTPUT demo.img DIRECTORY .. FILES ${files})
EOF
(cd "$many" && LC_ALL=C && "$prefix/bin/orv-mkfs" "$scratch/many.img" files/* > /dev/null)
cmake -S "$many/cmake" -B "$many/build" -G "Unix Makefiles" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
build "$many/build" > /dev/null
cmp "$many/build/demo.img" "$scratch/many.img" || fail "many: the image of 7,000 files differs"

step "cross builds: the host orv-mkfs built here, named, installed, and beside a launcher"
# A cross build whose programs can't run here: the Windows build's
# toolchain file without its launcher. The image is still packed by an
# orv-mkfs for this machine: built here (in a subdirectory, with Ninja and
# make), named by ORV_MKFS_EXECUTABLE, or installed; and built here too
# where the toolchain names a launcher, here one that always fails. The
# source is a copy, to be changed.
source=$scratch/source
rm -rf "$source"
mkdir -p "$source"
(cd "$source_dir" && tar -c --exclude=./build --exclude=./.git .) | (cd "$source" && tar -x)
toolchain=$scratch/mingw-w64-without-launcher.cmake
sed '/^# Headless/,$d' "$source_dir/cmake/mingw-w64.cmake" > "$toolchain"
if grep -q CROSSCOMPILING_EMULATOR "$toolchain"; then fail "$toolchain sets a launcher"; fi
cross=-DCMAKE_TOOLCHAIN_FILE=$toolchain
failing=$scratch/mingw-w64-failing-launcher.cmake
cp "$toolchain" "$failing"
echo "set(CMAKE_CROSSCOMPILING_EMULATOR /bin/false)" >> "$failing"

# The host build ignores the cross build's compiler, flags and launcher
# in the environment, takes ORV_HOST_CMAKE_ARGS (a launcher that notes
# each compile), and follows Ninja's -j, seen through a ninja that notes
# how it is run.
mkdir -p "$scratch/bin"
cat > "$scratch/bin/launcher" <<EOF
#!/bin/sh
echo "\$*" >> '$scratch/launched'
exec "\$@"
EOF
cat > "$scratch/bin/ninja" <<EOF
#!/bin/sh
echo "\$*" >> '$scratch/ninja-runs'
exec '$(command -v ninja)' "\$@"
EOF
chmod +x "$scratch/bin/launcher" "$scratch/bin/ninja"
rm -f "$scratch/launched" "$scratch/ninja-runs"
build_with="env CMAKE_TOOLCHAIN_FILE=$toolchain CC=/bin/false CXX=/bin/false CXXFLAGS=--no-such-flag
    LDFLAGS=--no-such-flag CMAKE_CXX_COMPILER_LAUNCHER=/bin/false"
check_project "$scratch/cross-Ninja" -G Ninja -DORV_MKFS_SOURCE="$source" "$cross" \
    -DCMAKE_MAKE_PROGRAM="$scratch/bin/ninja" \
    -DORV_HOST_CMAKE_ARGS="-DCMAKE_CXX_COMPILER_LAUNCHER=$scratch/bin/launcher;-DCMAKE_CXX_FLAGS=-DORV_HOST_MARK"
build_with=""
grep "orv_mkfs.cpp" "$scratch/launched" | grep -q -- "-DORV_HOST_MARK" ||
    fail "cross-Ninja: ORV_HOST_CMAKE_ARGS did not reach the host build"
# Other ORV_HOST_CMAKE_ARGS configure the host build again, and build it
# with them.
: > "$scratch/launched"
cmake "$scratch/cross-Ninja" \
    -DORV_HOST_CMAKE_ARGS="-DCMAKE_CXX_COMPILER_LAUNCHER=$scratch/bin/launcher;-DCMAKE_CXX_FLAGS=-DORV_HOST_MARK_TWO" \
    > /dev/null
build "$scratch/cross-Ninja" > /dev/null
grep "orv_mkfs.cpp" "$scratch/launched" | grep -q -- "-DORV_HOST_MARK_TWO" ||
    fail "cross-Ninja: changed ORV_HOST_CMAKE_ARGS did not configure the host build again"
host=$scratch/cross-Ninja/orv-mkfs/host-orv-mkfs
: > "$scratch/ninja-runs"
echo "// changed for -j 1" >> "$source/common/fail.cpp"
build "$scratch/cross-Ninja" -j 1 > /dev/null
grep -qx -- "-j 1 orv-mkfs" "$scratch/ninja-runs" || { cat "$scratch/ninja-runs"; fail "cross-Ninja: the host build did not follow -j 1"; }
# A changed source builds the host orv-mkfs again; a removed build file
# (as a configure killed before it wrote one leaves) is made again.
touch -r "$host/bin/orv-mkfs" "$scratch/host-built"
sleep 1
echo "// changed" >> "$source/common/fail.cpp"
build "$scratch/cross-Ninja" > /dev/null
test "$host/bin/orv-mkfs" -nt "$scratch/host-built" || fail "cross-Ninja: a changed source did not build orv-mkfs again"
rm "$host/build.ninja"
rm "$scratch/cross-Ninja/demo.img"
packs "$scratch/cross-Ninja" "removing the host build's build.ninja"

check_project "$scratch/cross-make" -G "Unix Makefiles" -DORV_MKFS_SOURCE="$source" "$cross"
# make's host build shares the outer make's job slots.
echo "// changed again" >> "$source/common/fail.cpp"
build "$scratch/cross-make" -j 4 > "$scratch/jobs.log"
grep -q "Building CXX object CMakeFiles/orvfs_core.dir/common/fail.cpp.o" "$scratch/jobs.log" ||
    fail "cross-make: a changed source did not build orv-mkfs again"
if grep "jobserver unavailable" "$scratch/jobs.log"; then fail "cross-make: the host build ran alone"; fi
check_project "$scratch/cross-named" -G Ninja -DORV_MKFS_SOURCE="$source" "$cross" \
    -DORV_MKFS_EXECUTABLE="$prefix/bin/orv-mkfs"
test ! -e "$scratch/cross-named/orv-mkfs/host-orv-mkfs" || fail "cross-named: built an orv-mkfs"
check_project "$scratch/cross-installed" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$cross"
check_project "$scratch/cross-launcher" -G Ninja -DORV_MKFS_SOURCE="$source" \
    -DCMAKE_TOOLCHAIN_FILE="$failing"

step "values read as false, DEPENDS, a generated file"
# Values CMake reads as false are names (a folder "off", an image "No", a
# file "0"); a name that begins with a dot is a file; an image's folder is
# made, here or elsewhere; a file
# that a custom command of another folder makes is waited for with
# DEPENDS, which make needs. Then each image is the one made by hand, and
# the generated one is installed through its property.
calls=$scratch/calls
rm -rf "$calls"
mkdir -p "$calls/levels"
cp -R "$source_dir/example" "$calls/off"
rm -rf "$calls/off/cmake" "$calls/off/levels"
printf 'zero' > "$calls/off/0"
printf 'dot' > "$calls/off/.profile"
printf 'level one\n' > "$calls/levels/one.txt"
cat > "$calls/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(calls LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(false_names ALL OUTPUT No DIRECTORY off FILES 0 .profile)
# The README's form for a folder's files.
file(GLOB zero RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/off CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/off/0)
orv_add_image(new_folder ALL OUTPUT "out/a folder/g é.img" DIRECTORY off FILES ${zero} .profile)
orv_add_image(elsewhere ALL OUTPUT ${ELSEWHERE}/g.img DIRECTORY off FILES 0 .profile)
# The components and a file made by the build, in one folder of the build.
file(COPY off/ DESTINATION stage)
add_subdirectory(levels)
orv_add_image(generated ALL OUTPUT generated.img DIRECTORY ${CMAKE_BINARY_DIR}/stage
              FILES levels/one.dat DEPENDS levels)
get_target_property(generated_image generated ORV_IMAGE_FILE)
install(FILES ${generated_image} DESTINATION share/my-project)
EOF
cat > "$calls/levels/CMakeLists.txt" <<'EOF'
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stage/levels/one.dat
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/one.txt
          ${CMAKE_BINARY_DIR}/stage/levels/one.dat
  DEPENDS one.txt)
add_custom_target(levels DEPENDS ${CMAKE_BINARY_DIR}/stage/levels/one.dat)
EOF
pack_by_hand "$calls/off" "$scratch/zero.img" 0 .profile
mkdir -p "$calls/by-hand/levels"
cp "$calls"/off/*.bin "$calls/off/font.dat" "$calls/by-hand/"
cp "$calls/levels/one.txt" "$calls/by-hand/levels/one.dat"
pack_by_hand "$calls/by-hand" "$scratch/generated.img" levels/one.dat
for generator in Ninja "Unix Makefiles"; do
    out=$(folder_for "$calls/build" "$generator")
    rm -rf "$calls/elsewhere"
    cmake -S "$calls" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
        -DELSEWHERE="$calls/elsewhere" > /dev/null
    build "$out" > /dev/null
    packs_nothing "$out"
    rm "$out/out/a folder/g é.img"
    build "$out" | grep -q "Packing" || fail "$generator: a removed image was not packed again"
    for image in "$out/No" "$out/out/a folder/g é.img" "$calls/elsewhere/g.img"; do
        cmp "$image" "$scratch/zero.img" || fail "$generator: $image is not the image made by hand"
    done
    cmp "$out/generated.img" "$scratch/generated.img" || fail "$generator: generated.img differs"
    cmake --install "$out" --prefix "$out/installed" > /dev/null
    cmp "$out/installed/share/my-project/generated.img" "$scratch/generated.img" ||
        fail "$generator: the image's property did not install it"
done

# Files PLACED from elsewhere under the names they are packed as, one
# made by the build: the image is the one that orv-mkfs makes in a folder
# holding them all, and a changed file packs it again.
step "PLACED files from the source and the build folder"
placed=$scratch/placed
rm -rf "$placed"
mkdir -p "$placed/elsewhere" "$placed/by-hand/levels"
fresh_demo
printf 'two\n' > "$placed/two.src"
printf 'extra' > "$placed/elsewhere/x.bin"
cat > "$placed/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
add_custom_command(OUTPUT two.dat COMMAND \${CMAKE_COMMAND} -E copy "$placed/two.src" two.dat
                   DEPENDS "$placed/two.src")
orv_add_image(demo ALL OUTPUT demo.img DIRECTORY "$demo" FILES hello.txt
              PLACED levels/two.dat \${CMAKE_CURRENT_BINARY_DIR}/two.dat x.bin elsewhere/x.bin)
EOF
cp "$demo"/*.bin "$demo"/*.dat "$demo/hello.txt" "$placed/by-hand/"
for generator in Ninja "Unix Makefiles"; do
    out=$(folder_for "$placed/build" "$generator")
    printf 'two\n' > "$placed/two.src"
    cp "$placed/two.src" "$placed/by-hand/levels/two.dat"
    cp "$placed/elsewhere/x.bin" "$placed/by-hand/x.bin"
    pack_by_hand "$placed/by-hand" "$scratch/by-hand.img" hello.txt levels/two.dat x.bin
    cmake -S "$placed" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
    packs "$out" "the first build"
    packs_nothing "$out"
    sleep 1
    printf 'three\n' > "$placed/two.src"
    cp "$placed/two.src" "$placed/by-hand/levels/two.dat"
    pack_by_hand "$placed/by-hand" "$scratch/by-hand.img" hello.txt levels/two.dat x.bin
    packs "$out" "changing the file that two.dat is made of"
    packs_nothing "$out"
done

# An image whose folder is a link onto DIRECTORY, so that it names an
# input only through the link: the build fails before orv-mkfs runs, and
# the input stays.
linked=$scratch/linked
rm -rf "$linked"
mkdir -p "$linked/build"
fresh_demo
ln -s "$demo" "$linked/build/link"
cat > "$linked/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(demo ALL OUTPUT link/hello.txt DIRECTORY "$demo" FILES hello.txt)
EOF
cmake -S "$linked" -B "$linked/build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
if cmake --build "$linked/build" > "$scratch/log" 2>&1; then
    fail "linked: packing over an input succeeded"
fi
says "$scratch/log" "the image $linked/build/link/hello.txt is the input hello.txt" ||
    { cat "$scratch/log"; fail "linked: no line naming the input"; }
cmp "$demo/hello.txt" "$source_dir/example/hello.txt" || fail "linked: hello.txt was changed"

step "builds stopped by SIGINT, SIGTERM and SIGKILL"
# Ctrl-C (SIGINT to the whole process group) or SIGTERM to the build tool
# while the packing command stands after the pack, or before the step that
# puts the new image in place: the last image stays, and the next build
# finishes the job. The commands are held there by a cmake that waits on a
# FIFO nobody writes.
signals=$scratch/signals
rm -rf "$signals"
mkdir -p "$signals"
mkfifo "$signals/packed" "$signals/never"
cat > "$signals/cmake" <<EOF
#!/bin/sh
case "\${ORV_HOLD:-} \$*" in
place*-DORV_STEP=place*)
    echo > '$signals/packed'
    read line < '$signals/never' ;;
esac
'$(command -v cmake)' "\$@" || exit
case "\${ORV_HOLD:-} \$*" in
pack*-DORV_STEP=pack*)
    echo > '$signals/packed'
    read line < '$signals/never' ;;
esac
EOF
chmod +x "$signals/cmake"
cat > "$signals/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(my-project LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
block()
  set(CMAKE_COMMAND "$signals/cmake")
  orv_add_image(demo ALL OUTPUT demo.img DIRECTORY "$demo" FILES hello.txt)
endblock()
EOF
for generator in Ninja "Unix Makefiles"; do
    out=$(folder_for "$signals/build" "$generator")
    fresh_demo
    cmake -S "$signals" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
    packs "$out" "the first build"
    for hold_signal in pack-INT pack-TERM place-INT place-TERM; do
        hold=${hold_signal%-*}
        signal=${hold_signal#*-}
        cp "$out/demo.img" "$scratch/last.img"
        echo "$signal $generator" >> "$demo/hello.txt"
        pack_by_hand "$demo" "$scratch/by-hand.img" hello.txt
        # As at a terminal, and with SIGINT not ignored, as sh leaves it
        # for a command run with &.
        case $generator in
        Ninja) tool=ninja ;;
        *) tool=make ;;
        esac
        start env --default-signal=INT ORV_HOLD=$hold $tool -C "$out" > "$scratch/log" 2>&1
        timeout 60 sh -c "read line < '$signals/packed'" || fail "$generator: the pack never ended"
        case $signal in
        INT) /bin/kill -s INT -- "-$last" ;;
        TERM) kill -TERM "$last" ;;
        esac
        if finish "$last"; then
            fail "$generator: the build ended well after SIG$signal"
        fi
        cmp "$out/demo.img" "$scratch/last.img" || fail "$generator: SIG$signal at the $hold lost the last image"
        build "$out" > /dev/null
        cmp "$out/demo.img" "$scratch/by-hand.img" || fail "$generator: the build after SIG$signal did not put the new image in place"
        packs_nothing "$out"
    done
done

# SIGKILL to make alone leaves its sub-makes packing; a build started at
# once waits for that pack (make shows its line at once, where Ninja keeps
# it to the end), then packs, and succeeds. The old pack is held by a FIFO
# for shell.bin, which orv-mkfs reads after it made demo.img.new.
out=$signals/build-Unix-Makefiles
fresh_demo
build "$out" > /dev/null
mv "$demo/shell.bin" "$scratch/shell.bin"
mkfifo "$demo/shell.bin"
start make -C "$out" > "$scratch/killed.log" 2>&1
killed=$last
tries=0
until test -e "$out/demo.img.new"; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || fail "SIGKILL: orv-mkfs did not start"
    sleep 0.1
done
kill -KILL "$killed"
start cmake --build "$out" > "$scratch/again.log" 2>&1
again=$last
await "$scratch/again.log" "Waiting for another pack of $out/demo.img"
for pack in old new; do
    timeout 60 sh -c "cat '$scratch/shell.bin' > '$demo/shell.bin'" || fail "SIGKILL: no $pack pack read shell.bin"
done
finish "$again" || { cat "$scratch/again.log"; fail "SIGKILL: the build started at once failed"; }
finish "$killed" || true
rm "$demo/shell.bin"
mv "$scratch/shell.bin" "$demo/shell.bin"
cmp "$out/demo.img" "$scratch/by-hand.img" || fail "SIGKILL: the image differs"

# A call or a setting that can't work stops the configuration with a line
# that says why.
# MAX_SIZE: an image over it fails every build until it fits, and the step
# that depends on it never runs on it; one that fits is built and then
# nothing runs, under each generator.
step "MAX_SIZE: over, fits, over again"
fits=$(wc -c < "$scratch/by-hand.img")
over=$((fits - 1))
budget_project=$scratch/budget-project
mkdir -p "$budget_project"
cat > "$budget_project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(budget LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(demo OUTPUT demo.img DIRECTORY "${DEMO_FOLDER}" FILES hello.txt MAX_SIZE "${BUDGET}")
add_custom_command(OUTPUT copy.img
  COMMAND "${CMAKE_COMMAND}" -E copy demo.img copy.img
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/demo.img" demo
  VERBATIM)
add_custom_target(consumer ALL DEPENDS copy.img)
EOF
# A build that must fail over the budget: its lines, and no copy made of
# an image over it.
fails_over() {
    if timeout 600 cmake --build "$1" > "$scratch/log" 2>&1; then
        cat "$scratch/log"
        fail "$1: a build over the budget succeeded ($2)"
    fi
    grep -q "^$1/demo.img: $3 bytes, $4 over the budget of $5 ($6)$" "$scratch/log" ||
        { cat "$scratch/log"; fail "$1: no line for the image over its budget ($2)"; }
    grep -q "^  *[0-9]*  hello.txt$" "$scratch/log" ||
        { cat "$scratch/log"; fail "$1: no line for the largest entry ($2)"; }
    says "$scratch/log" "orv_add_image(demo): the image is over its budget (MAX_SIZE $5); it was not put in place" ||
        { cat "$scratch/log"; fail "$1: the failure names no call ($2)"; }
}
for generator in Ninja "Unix Makefiles" "Ninja Multi-Config"; do
    fresh_demo
    out=$(folder_for "$scratch/budget" "$generator")
    rm -rf "$out"
    cmake -S "$budget_project" -B "$out" -G "$generator" -DDEMO_FOLDER="$demo" \
        -DCMAKE_PREFIX_PATH="$prefix" -DBUDGET="$over" > /dev/null
    fails_over "$out" "the first build" "$fits" 1 "$over" "$over"
    grep -q "Checking .*demo.img against its budget of $over and putting it in place" "$scratch/log" ||
        { cat "$scratch/log"; fail "$out: the step's label says nothing of the budget"; }
    test ! -e "$out/demo.img" || fail "$out: an image over its budget was put in place"
    test ! -e "$out/copy.img" || fail "$out: the step that depends on the image ran"
    fails_over "$out" "a second build" "$fits" 1 "$over" "$over"
    cmake "$out" -DBUDGET="$fits" > /dev/null
    build "$out" > /dev/null
    cmp "$out/demo.img" "$scratch/by-hand.img" || fail "$out: the image that fits differs"
    cmp "$out/copy.img" "$scratch/by-hand.img" || fail "$out: the step that depends on it did not run"
    packs_nothing "$out"
    # Grown past it: the last image stays where it was, and so does its copy.
    sleep 1
    head -c 2000 /dev/zero >> "$demo/hello.txt"
    grown=$((fits + 2000))
    fails_over "$out" "a file grown past the budget" "$grown" 2000 "$fits" "$(numfmt --to=iec --round=up "$fits")"
    cmp "$out/copy.img" "$scratch/by-hand.img" || fail "$out: the step that depends on it ran"
    fails_over "$out" "the next build" "$grown" 2000 "$fits" "$(numfmt --to=iec --round=up "$fits")"
    cp "$source_dir/example/hello.txt" "$demo/hello.txt"
    build "$out" > /dev/null
    cmp "$out/demo.img" "$scratch/by-hand.img" || fail "$out: the image that fits again differs"
    packs_nothing "$out"
done

step "calls and settings refused at configure time"
bad=$scratch/bad
mkdir -p "$bad"
cat > "$bad/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(bad LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(\${CALL})
if(DEFINED CALL2)
  orv_add_image(\${CALL2})
endif()
EOF
# expect_error SOURCE TEXT CMAKE-ARGUMENT...
expect_error() {
    project=$1
    text=$2
    shift 2
    rm -rf "$scratch/bad-build"
    if cmake -S "$project" -B "$scratch/bad-build" "$@" > "$scratch/log" 2>&1; then
        fail "configured with $*"
    fi
    says "$scratch/log" "$text" ||
        { cat "$scratch/log"; fail "no '$text' for $*"; }
}
call() {
    expect_error "$bad" "$1" -DCMAKE_PREFIX_PATH="$prefix" "-DCALL=$2" ${3:+"-DCALL2=$3"}
}
call "orv_add_image(demo): FILES names no file" "demo;OUTPUT;g.img;DIRECTORY;$demo"
call "orv_add_image(demo): no value after OUTPUT" "demo;OUTPUT;DIRECTORY;$demo;FILES;a.txt"
call "no value after DEPENDS" "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;a.txt;DEPENDS"
call "FILES entry /x/b.bin is an absolute path; name it" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;a.txt;/x/b.bin"
call "FILES entry ./hello.txt begins with ./, which leaves its entry an empty name" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;./hello.txt"
call "FILES entry ../assets/intro.bin begins with ../, which leaves its entry an empty name" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;../assets/intro.bin"
call "DIRECTORY none is not a folder" "demo;OUTPUT;g.img;DIRECTORY;none;FILES;a.txt"
call "orv_add_image(demo): FILES entry nosuch.bin is not there ($demo/nosuch.bin), and nothing of the build makes it" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt;nosuch.bin"
call "orv_add_image(demo): PLACED file x.bin is not there ($scratch/nosuch.bin), and nothing of the build makes it" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt;PLACED;x.bin;$scratch/nosuch.bin"
rm -rf "$scratch/no-shell" && cp -R "$demo" "$scratch/no-shell" && rm "$scratch/no-shell/shell.bin"
call "orv_add_image(demo): the fixed file shell.bin is not there ($scratch/no-shell/shell.bin)" \
    "demo;OUTPUT;g.img;DIRECTORY;$scratch/no-shell;FILES;hello.txt"
# A file that a step of this folder makes, declared after the call, or one
# that a target of DEPENDS makes, configures.
mkdir -p "$scratch/made-here"
cat > "$scratch/made-here/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(made LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(made ALL OUTPUT made.img DIRECTORY "$demo" FILES hello.txt made.txt)
add_custom_command(OUTPUT "$demo/made.txt" COMMAND \${CMAKE_COMMAND} -E touch "$demo/made.txt")
orv_add_image(depends ALL OUTPUT depends.img DIRECTORY "$demo" FILES hello.txt
              PLACED later.txt "\${CMAKE_BINARY_DIR}/later.txt" DEPENDS later)
add_custom_target(later COMMAND \${CMAKE_COMMAND} -E touch "\${CMAKE_BINARY_DIR}/later.txt")
EOF
rm -rf "$scratch/made-build"
cmake -S "$scratch/made-here" -B "$scratch/made-build" -DCMAKE_PREFIX_PATH="$prefix" \
    > "$scratch/log" 2>&1 || { cat "$scratch/log"; fail "a file the build makes was refused"; }
call "orv_add_image(demo): MAX_SIZE 1Q is no size: a count of bytes, or with K, M, G or T" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt;MAX_SIZE;1Q"
call "orv_add_image(demo): MAX_SIZE 9E is past the largest size a build can check" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt;MAX_SIZE;9E"
call "orv_add_image(demo): no value after MAX_SIZE" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt;MAX_SIZE"
call "orv_add_image(demo): OUTPUT $demo/hello.txt is the input hello.txt; packing would replace it" \
    "demo;OUTPUT;$demo/hello.txt;DIRECTORY;$demo;FILES;hello.txt"
call "orv_add_image(second): OUTPUT $scratch/bad-build/g.img is already the image of orv_add_image(first)" \
    "first;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt" \
    "second;OUTPUT;$scratch/bad-build/g.img;DIRECTORY;$demo;FILES;hello.txt"
call "orv_add_image(demo): two inputs are named hello.txt; each file goes into the image under a name of its own" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt;PLACED;hello.txt;$scratch/x.bin"
call "orv_add_image(demo): two inputs are named levels//one.dat" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;FILES;levels/one.dat;levels//one.dat"
call "orv_add_image(same): OUTPUT same is the name of the target same too" \
    "same;OUTPUT;same;DIRECTORY;$demo;FILES;hello.txt"
call "OUTPUT $scratch/bad-build/a#b.img holds a #, which CMake takes in no file that a build makes" \
    "demo;OUTPUT;a#b.img;DIRECTORY;$demo;FILES;hello.txt"
call "PLACED takes a name and a path for each file" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;PLACED;a.txt"
call "PLACED entry /x/a.txt is an absolute path" \
    "demo;OUTPUT;g.img;DIRECTORY;$demo;PLACED;/x/a.txt;$scratch/x.bin"
call "orv_add_image(demo): OUTPUT all is the name of the build tool's target all" \
    "demo;OUTPUT;all;DIRECTORY;$demo;FILES;hello.txt"
call "orv_add_image(demo): OUTPUT install/local is the name of the build tool's target install/local" \
    "demo;OUTPUT;install/local;DIRECTORY;$demo;FILES;hello.txt"
call "orv_add_image(second): OUTPUT first is the name of the target first too" \
    "first;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt" \
    "second;OUTPUT;first;DIRECTORY;$demo;FILES;hello.txt"
call "orv_add_image(first): OUTPUT second is the name of the target second too" \
    "first;OUTPUT;second;DIRECTORY;$demo;FILES;hello.txt" \
    "second;OUTPUT;g.img;DIRECTORY;$demo;FILES;hello.txt"
expect_error "$bad" "orv_add_image(second): OUTPUT $scratch/bad-build/Debug/x.img is already the image of orv_add_image(first)" \
    -G "Ninja Multi-Config" -DCMAKE_PREFIX_PATH="$prefix" \
    "-DCALL=first;OUTPUT;\$<CONFIG>/x.img;DIRECTORY;$demo;FILES;hello.txt" \
    "-DCALL2=second;OUTPUT;Debug/x.img;DIRECTORY;$demo;FILES;hello.txt"
# ORV_MKFS_EXECUTABLE as the package is found, as where it is built here.
expect_error "$source_dir/example/cmake" "ORV_MKFS_EXECUTABLE /nonexistent does not exist" \
    -DCMAKE_PREFIX_PATH="$prefix" -DORV_MKFS_EXECUTABLE=/nonexistent
# A relative ORV_MKFS_EXECUTABLE is taken from where cmake runs.
(cd "$scratch" && expect_error "$source_dir/example/cmake" \
    "ORV_MKFS_EXECUTABLE $scratch/orv-mkfs does not exist" \
    -DORV_MKFS_SOURCE="$source_dir" -DORV_MKFS_EXECUTABLE=orv-mkfs)
expect_error "$source_dir/example/cmake" \
    "ORV_MKFS_EXECUTABLE /bin/true can't run on this machine as orv-mkfs: run alone, it ended with status 0" \
    -DORV_MKFS_SOURCE="$source_dir" -DORV_MKFS_EXECUTABLE=/bin/true
# A package whose orv-mkfs is a program for another system.
rm -rf "$scratch/foreign"
cp -R "$prefix" "$scratch/foreign"
printf 'MZ\220\0\3\0\0\0' > "$scratch/foreign/bin/orv-mkfs"
expect_error "$source_dir/example/cmake" \
    "whose $scratch/foreign/bin/orv-mkfs can't run on this machine as orv-mkfs" \
    -DCMAKE_PREFIX_PATH="$scratch/foreign"
# A program of another project that links the library: it lists a sound
# image, reads an entry, gets a damaged image's fault back as a value, and
# goes on.
step "a program that links orv::image"
reader=$scratch/reader
rm -rf "$reader"
mkdir -p "$reader"
cat > "$reader/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(reader LANGUAGES CXX)
find_package(orv-mkfs 0.1 REQUIRED)
add_executable(reader reader.cpp)
target_link_libraries(reader PRIVATE orv::image)
EOF
cat > "$reader/reader.cpp" <<'EOF'
#include <orv/image_file.h>

#include <iostream>

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        orv::image_handle image;
        std::vector<orv::image_entry_info> entries;
        orv::failure failed = orv::open_image_file(argv[i], image);
        if (!failed)
            failed = orv::list_image_entries(*image, entries);
        if (failed) {
            std::cout << "failed: " << failed.line << "\n";
            continue;
        }
        for (const orv::image_entry_info& entry : entries)
            std::cout << entry.number << " " << entry.size << " " << entry.path << "\n";
        std::string bytes;
        if (!orv::read_image_entry(*image, entries.back(), bytes))
            std::cout << bytes;
    }
    return 0;
}
EOF
fresh_demo
cmake -S "$reader" -B "$reader/build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
build "$reader/build" > /dev/null
head -c 100 "$scratch/by-hand.img" > "$reader/damaged.img"
(cd "$reader" && build/reader "$scratch/by-hand.img" damaged.img) > "$reader/out" ||
    fail "reader: the program failed"
{
    "$prefix/bin/orv-lsfs" -H "$scratch/by-hand.img" | cut -f 1,3,6 | tr '\t' ' '
    cat "$demo/hello.txt"
    printf 'failed: '
    (cd "$reader" && "$prefix/bin/orv-lsfs" damaged.img 2>&1 || true)
} > "$reader/expected"
cmp "$reader/out" "$reader/expected" || { diff "$reader/out" "$reader/expected"; fail "reader: not what orv-lsfs says"; }

# An ORV_MKFS_EXECUTABLE that runs is the one that packs, with
# find_package as with orv-mkfs built here.
step "ORV_MKFS_EXECUTABLE with find_package"
named=$scratch/named
rm -rf "$named"
mkdir -p "$named"
cat > "$named/orv-mkfs" <<EOF
#!/bin/sh
[ \$# -eq 0 ] || touch '$named/ran'
exec '$prefix/bin/orv-mkfs' "\$@"
EOF
chmod +x "$named/orv-mkfs"
fresh_demo
cmake -S "$source_dir/example/cmake" -B "$named/build" -DDEMO_FOLDER="$demo" \
    -DCMAKE_PREFIX_PATH="$prefix" -DORV_MKFS_EXECUTABLE="$named/orv-mkfs" > /dev/null
packs "$named/build" "the first build"
test -e "$named/ran" || fail "named: the package's orv-mkfs packed, not ORV_MKFS_EXECUTABLE"

# Nothing the test started outlives it.
end_groups
sleep 0.5
if pgrep -f -- "$signals/" > /dev/null; then fail "processes of the stopped builds are still running"; fi
echo "cmake_package: every check passed"
