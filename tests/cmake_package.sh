#!/bin/sh
# orv_add_image in a downstream project (example/cmake), with the Ninja and
# the Makefiles generators, against orv-mkfs installed in PREFIX and built
# in the same tree, natively and in a cross build: the image is the one
# orv-mkfs makes by hand, a second build runs nothing, a changed file or
# component packs it again, a file orv-mkfs can't read fails the build with
# orv-mkfs's line and keeps the last image, clean removes it, and a removed
# image is packed again. Then the calls that CMake's conditions or make trip
# over, a stopped build, and calls that stop the configuration.
#
#   tests/cmake_package.sh PREFIX SCRATCH
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
prefix=$1
scratch=$2
game=$scratch/game
mkdir -p "$scratch"

fail() {
    echo "cmake_package: $*" >&2
    exit 1
}

# The image of the game as it stands, packed by hand.
pack_by_hand() {
    (cd "$game" && "$prefix/bin/orv-mkfs" "$scratch/by-hand.img" hello.txt > /dev/null)
}

fresh_game() {
    rm -rf "$game"
    cp -R "$source_dir/example" "$game"
    rm -rf "$game/cmake"
    pack_by_hand
}

# A build folder's name for a generator: "Unix Makefiles" gives FOLDER-Unix-Makefiles.
folder_for() {
    echo "$1-$(echo "$2" | tr ' ' -)"
}

# Builds and prints what the build said; fails if the build did.
build() {
    cmake --build "$1" > "$scratch/log" 2>&1 || { cat "$scratch/log"; fail "$1: build failed"; }
    cat "$scratch/log"
}

packs() {
    build "$1" > "$scratch/packs.log"
    grep -q "Packing" "$scratch/packs.log" || fail "$1: $2 did not pack the image again"
    cmp "$1/game.img" "$scratch/by-hand.img" || fail "$1: image differs after $2"
}

check_project() {
    out=$1
    shift
    fresh_game
    rm -rf "$out"
    cmake -S "$source_dir/example/cmake" -B "$out" -DGAME_FOLDER="$game" "$@" > /dev/null
    packs "$out" "the first build"
    if build "$out" | grep -q "Packing"; then
        fail "$out: a second build packed the image again"
    fi
    case "$*" in
    *Ninja*) ninja -C "$out" -n | grep -q "no work to do" || fail "$out: ninja -n has work" ;;
    esac

    sleep 1
    touch "$game/hello.txt"
    packs "$out" "touching hello.txt"
    sleep 1
    touch "$game/mapper2.bin"
    packs "$out" "touching mapper2.bin"

    # orv-mkfs itself fails: its line shows, and the last image stays.
    mv "$game/hello.txt" "$scratch/hello.txt"
    mkdir "$game/hello.txt"
    if cmake --build "$out" > "$scratch/log" 2>&1; then
        fail "$out: a build with a folder for hello.txt succeeded"
    fi
    grep -q "^hello.txt: Is a directory$" "$scratch/log" || { cat "$scratch/log"; fail "$out: no line from orv-mkfs"; }
    cmp "$out/game.img" "$scratch/by-hand.img" || fail "$out: the failed build changed the image"
    test -e "$out/game.img.new" || fail "$out: the failed build left no game.img.new"
    cmake --build "$out" --target clean > /dev/null
    test ! -e "$out/game.img.new" || fail "$out: clean left game.img.new"
    test ! -e "$out/game.img" || fail "$out: clean left game.img"
    rmdir "$game/hello.txt"
    cp "$scratch/hello.txt" "$game/hello.txt"
    packs "$out" "putting hello.txt back"
    rm "$out/game.img"
    packs "$out" "removing the image"
}

for generator in Ninja "Unix Makefiles"; do
    check_project "$(folder_for "$scratch/installed" "$generator")" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$prefix"
done
check_project "$scratch/subdirectory" -G Ninja -DORV_MKFS_SOURCE="$source_dir"

# A cross build whose programs can't run here: the Windows build's
# toolchain file without its emulator. The image is still packed by an
# orv-mkfs for this machine: built here (in a subdirectory, with Ninja and
# make), named by ORV_MKFS_EXECUTABLE, or installed.
toolchain=$scratch/no-emulator.cmake
sed '/^# Headless/,$d' "$source_dir/cmake/mingw-w64.cmake" > "$toolchain"
if grep -q CROSSCOMPILING_EMULATOR "$toolchain"; then fail "$toolchain sets an emulator"; fi
cross=-DCMAKE_TOOLCHAIN_FILE=$toolchain
check_project "$scratch/cross-Ninja" -G Ninja -DORV_MKFS_SOURCE="$source_dir" "$cross"
check_project "$scratch/cross-make" -G "Unix Makefiles" -DORV_MKFS_SOURCE="$source_dir" "$cross"
check_project "$scratch/cross-named" -G Ninja -DORV_MKFS_SOURCE="$source_dir" "$cross" \
    -DORV_MKFS_EXECUTABLE="$prefix/bin/orv-mkfs"
test ! -e "$scratch/cross-named/orv-mkfs/host-orv-mkfs" || fail "cross-named: built an orv-mkfs"
check_project "$scratch/cross-installed" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$cross"

# Values CMake reads as false are names (a folder "off", an image "No", a
# file "0"); an image's folder is made, here or elsewhere, and its path may
# hold spaces and more than ASCII (it goes into a depfile); a file that a
# custom command of another folder makes is waited for with DEPENDS, which
# make needs. Then each image is the one made by hand.
calls=$scratch/calls
rm -rf "$calls"
mkdir -p "$calls/levels"
cp -R "$source_dir/example" "$calls/off"
rm -rf "$calls/off/cmake"
printf 'zero' > "$calls/off/0"
printf 'level one\n' > "$calls/levels/one.txt"
cat > "$calls/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(calls LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(false_names ALL OUTPUT No DIRECTORY off FILES 0)
# The README's form for a folder's files.
file(GLOB zero RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/off CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/off/0)
orv_add_image(new_folder ALL OUTPUT "out/a folder/g é.img" DIRECTORY off FILES ${zero})
orv_add_image(elsewhere ALL OUTPUT ${ELSEWHERE}/g.img DIRECTORY off FILES 0)
# The components and a file made by the build, in one folder of the build.
file(COPY off/ DESTINATION stage)
add_subdirectory(levels)
orv_add_image(generated ALL OUTPUT generated.img DIRECTORY ${CMAKE_BINARY_DIR}/stage
              FILES levels/one.dat DEPENDS levels)
EOF
cat > "$calls/levels/CMakeLists.txt" <<'EOF'
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stage/levels/one.dat
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/one.txt
          ${CMAKE_BINARY_DIR}/stage/levels/one.dat
  DEPENDS one.txt)
add_custom_target(levels DEPENDS ${CMAKE_BINARY_DIR}/stage/levels/one.dat)
EOF
(cd "$calls/off" && "$prefix/bin/orv-mkfs" "$scratch/zero.img" 0 > /dev/null)
mkdir -p "$calls/by-hand/levels"
cp "$calls"/off/*.bin "$calls/off/font.dat" "$calls/by-hand/"
cp "$calls/levels/one.txt" "$calls/by-hand/levels/one.dat"
(cd "$calls/by-hand" && "$prefix/bin/orv-mkfs" "$scratch/generated.img" levels/one.dat > /dev/null)
for generator in Ninja "Unix Makefiles"; do
    out=$(folder_for "$calls/build" "$generator")
    rm -rf "$calls/elsewhere"
    cmake -S "$calls" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
        -DELSEWHERE="$calls/elsewhere" > /dev/null
    build "$out" > /dev/null
    if build "$out" | grep -q "Packing"; then fail "$generator: a second build packed again"; fi
    rm "$out/out/a folder/g é.img"
    build "$out" | grep -q "Packing" || fail "$generator: a removed image was not packed again"
    for image in "$out/No" "$out/out/a folder/g é.img" "$calls/elsewhere/g.img"; do
        cmp "$image" "$scratch/zero.img" || fail "$generator: $image is not the image made by hand"
    done
    cmp "$out/generated.img" "$scratch/generated.img" || fail "$generator: generated.img differs"
done

# Ctrl-C (SIGINT to the whole process group) or SIGTERM to the build tool
# while the packing command stands between the rename and its end: the new
# image stays, and the next build finishes the job. The command is held
# there by a cmake that, after a rename, waits on a FIFO nobody writes.
signals=$scratch/signals
rm -rf "$signals"
mkdir -p "$signals"
mkfifo "$signals/renamed" "$signals/never"
cat > "$signals/cmake" <<EOF
#!/bin/sh
'$(command -v cmake)' "\$@" || exit
if [ -n "\${ORV_HOLD:-}" ] && [ "\$1 \$2" = "-E rename" ]; then
    echo > '$signals/renamed'
    read line < '$signals/never'
fi
EOF
chmod +x "$signals/cmake"
cat > "$signals/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(signals LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
block()
  set(CMAKE_COMMAND "$signals/cmake")
  orv_add_image(game ALL OUTPUT game.img DIRECTORY "$game" FILES hello.txt)
endblock()
EOF
for generator in Ninja "Unix Makefiles"; do
    out=$(folder_for "$signals/build" "$generator")
    fresh_game
    cmake -S "$signals" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
    packs "$out" "the first build"
    for signal in INT TERM; do
        echo "$signal $generator" >> "$game/hello.txt"
        pack_by_hand
        # In a group of its own, as at a terminal, and with SIGINT not
        # ignored, as sh leaves it for a command run with &.
        case $generator in
        Ninja) tool=ninja ;;
        *) tool=make ;;
        esac
        ORV_HOLD=1 setsid env --default-signal=INT $tool -C "$out" > "$scratch/log" 2>&1 &
        tool=$!
        read line < "$signals/renamed"
        case $signal in
        INT) /bin/kill -s INT -- "-$tool" ;;
        TERM) kill -TERM "$tool" ;;
        esac
        if wait "$tool" 2> /dev/null; then
            fail "$generator: the build ended well after SIG$signal"
        fi
        cmp "$out/game.img" "$scratch/by-hand.img" || fail "$generator: SIG$signal lost the new image"
        packs "$out" "SIG$signal"
        if build "$out" | grep -q "Packing"; then fail "$generator: packed twice after SIG$signal"; fi
    done
done

# A call that can't work stops the configuration with CMake's own error.
bad=$scratch/bad
mkdir -p "$bad"
cat > "$bad/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(bad LANGUAGES NONE)
find_package(orv-mkfs 0.1 REQUIRED)
orv_add_image(\${CALL})
EOF
expect_error() {
    if cmake -S "$bad" -B "$bad/build" -DCMAKE_PREFIX_PATH="$prefix" "-DCALL=$1" > "$scratch/log" 2>&1; then
        fail "configured with orv_add_image($1)"
    fi
    grep -q "$2" "$scratch/log" || { cat "$scratch/log"; fail "no '$2' for orv_add_image($1)"; }
    rm -rf "$bad/build"
}
expect_error "game;OUTPUT;g.img;DIRECTORY;$game" "orv_add_image(game): FILES names no file"
expect_error "game;OUTPUT;DIRECTORY;$game;FILES;a.txt" "orv_add_image(game): no value after OUTPUT"
expect_error "game;OUTPUT;g.img;DIRECTORY;$game;FILES;a.txt;DEPENDS" "no value after DEPENDS"
expect_error "game;OUTPUT;g.img;DIRECTORY;$game;FILES;a.txt;/x/b.bin" \
    "FILES entry /x/b.bin is an absolute path; name it"
# CMake folds a long message, so the folder is named short.
expect_error "game;OUTPUT;g.img;DIRECTORY;none;FILES;a.txt" "DIRECTORY none is not a folder"
echo "cmake_package: every check passed"
