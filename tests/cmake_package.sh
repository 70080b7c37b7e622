#!/bin/sh
# orv_add_image in a downstream project (example/cmake), with the Ninja and
# the Makefiles generators, against orv-mkfs installed in PREFIX and built
# in the same tree: the image is the one orv-mkfs makes by hand, a second
# build runs nothing, a changed file or component packs it again, a file
# orv-mkfs can't read fails the build with orv-mkfs's line and keeps the
# last image, and a wrong call stops the configuration.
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

fresh_game() {
    rm -rf "$game"
    cp -R "$source_dir/example" "$game"
    rm -rf "$game/cmake"
    (cd "$game" && "$prefix/bin/orv-mkfs" "$scratch/by-hand.img" hello.txt > /dev/null)
}

# Builds and prints what the build said; fails if the build did.
build() {
    cmake --build "$1" > "$scratch/log" 2>&1 || { cat "$scratch/log"; fail "$1: build failed"; }
    cat "$scratch/log"
}

packs() {
    build "$1" | grep -q "Packing" || fail "$1: $2 did not pack the image again"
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
    rmdir "$game/hello.txt"
    cp "$scratch/hello.txt" "$game/hello.txt"
    packs "$out" "putting hello.txt back"
}

for generator in Ninja "Unix Makefiles"; do
    check_project "$scratch/installed-$(echo "$generator" | tr ' ' -)" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$prefix"
done
check_project "$scratch/subdirectory" -G Ninja -DORV_MKFS_SOURCE="$source_dir"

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
# CMake folds a long message, so the folder is named short.
expect_error "game;OUTPUT;g.img;DIRECTORY;none;FILES;a.txt" "DIRECTORY none is not a folder"
echo "cmake_package: every check passed"
