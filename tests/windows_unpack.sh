#!/bin/sh
# The Windows build under wine: the example unpacks and its rebuild.sh packs
# it again byte for byte, printing the same lines; names Windows can't hold
# as files go to safe paths, each with a line, and open no device; names
# that differ only in case are told apart.
# usage: windows_unpack.sh BUILD-FOLDER EXAMPLE-IMAGE
set -eu
build=$1
image=$2
work=$build/unpack-test
rm -rf "$work"
mkdir -p "$work/bin"
ln -s "$build/orv-mkfs-wine" "$work/bin/orv-mkfs"
cd "$work"

"$build/orv-lsfs-wine" -x un "$image" >unpacked.txt
PATH=$work/bin:$PATH sh un/rebuild.sh re.img >rebuilt.txt
cmp "$image" re.img
cmp unpacked.txt rebuilt.txt
grep -qx 'hello.txt hello txt' unpacked.txt

# The example's first eight entries end at byte 843; then CON.bin, "file.",
# two names that differ only in the case of a letter beyond ASCII (É, é),
# and the end record.
zeros() { head -c "$1" /dev/zero; }
{
    head -c 843 "$image"
    printf 'pA\027\004CON' && zeros 29 && printf 'bin\000\001\000\000\000c\000\000\000'
    printf 'pA\027\004file' && zeros 28 && zeros 4 && printf '\001\000\000\000f\000\000\000'
    printf 'pA\027\004\303\211' && zeros 30 && printf 'bin\000\001\000\000\000E\000\000\000'
    printf 'pA\027\004\303\251' && zeros 30 && printf 'bin\000\001\000\000\000e\000\000\000'
    printf '\027\004pA' && zeros 40
} >hostile.img
"$build/orv-lsfs-wine" -x un2 hostile.img >hostile.txt 2>hostile.err
test "$(tail -n 4 hostile.txt)" = "$(printf '_CON.bin CON bin\nfile._ file \n\303\211.bin \303\211 bin\n\303\251.1.bin \303\251 bin')"
test "$(cat un2/é.1.bin)" = e
test "$(cat hostile.err)" = "$(printf '%s\n' \
    "hostile.img: entry 9 (CON bin) is written as _CON.bin: Windows can't hold its name as a file" \
    "hostile.img: entry 10 (file ) is written as file._: Windows can't hold its name as a file" \
    "hostile.img: no rebuild.sh: entry 9 (CON bin) can't be packed again under that name and type")"
test "$(cat un2/_CON.bin)" = c
test "$(cat un2/file._)" = f
test ! -e un2/rebuild.sh
echo "unpacked, rebuilt and compared; CON.bin and file. went to safe paths, é.bin to é.1.bin"
