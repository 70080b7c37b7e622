The examples of README.md, after the quick start, run as they stand. They
start in the source folder, which holds example/.

The usage of each tool: orv-mkfs's with no arguments, orv-lsfs's help.

  $ orv-mkfs
  usage: orv-mkfs out-file file1 file2  ...
  [1]
  $ orv-lsfs --help
  usage: orv-lsfs [--max-size=size] [--] image [entry-number | path]...
         orv-lsfs -l [-h] [--sha256] [--json] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -H [--sha256] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -x folder [--overwrite] [-v] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -d {folder | other} [-H | --json] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs --manifest [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -c manifest [--quiet] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs --help | --version
  Checks an image and lists its entries, or writes the data of each entry
  named to standard output in turn: by number N (1 is the first after the
  shell), or by the path that -x writes it to (./123 for an entry called 123).
  -l lists only the entries whose path matches a pattern (* matches / too).
  -H lists for scripts: no heading or summary, one line per entry with
  its number, offset, size, type, name and path separated by tabs.
  -h (--human-readable) shows a listing's sizes as ls -lh does (1.0K, 23M).
  --sha256 adds each entry's SHA-256 to -l and -H, after the size, and the
  shell's to -l's summary. --json lists for programs, as one JSON document
  (with -l, and of -d's differences).
  --manifest prints a line per entry as sha256sum does (HASH  PATH, the path
  that -x writes) and one for shell.bin, with which sha256sum -c checks the
  folder -x made. -c MANIFEST (--check) checks the image against one: PATH:
  OK or FAILED, and a line for each path only one of them holds; --quiet
  leaves out the OKs; status 0 all match, 1 some differ, 2 trouble.
  -d compares the image with the folder it was packed from, or with another
  image: a line per difference (of two images, with what each entry and the
  image grew by); status 0 the same, 1 some differ, 2 trouble.
  -x unpacks the entries into the folder, made with its parents where
  need be; a file already there that holds other bytes is kept, with a line
  and status 1, and with --overwrite replaced. With every entry come
  shell.bin and a rebuild.sh that packs the same image again. It prints each
  file's path, name and type, as orv-mkfs does (-v, --verbose, as tar has it,
  too).
  --exclude=PATTERN, as often as needed, leaves out the entries whose path
  matches it, with -l, -H, -x, -d, --manifest and -c.
  --max-size=SIZE, with any form, refuses an image larger than SIZE bytes
  before anything goes out: a line that says by how much and the five
  largest entries, status 1 (2 with -d); -l's summary then says how much is
  used and free. SIZE is a count of bytes, or with K, M, G or T for powers
  of 1024 (KiB, MiB ... too), KB, MB, GB or TB for powers of 1000.
  An image named - is standard input (./- names a file called -).
  Options go anywhere, long ones by any prefix that names one alone; --
  ends them, so that an image called -x can be named.
  $ cp -R "$ORV_EXAMPLE" example

Packing your own files, in a copy of example/.

  $ cp -R example my-project
  $ cd my-project
  $ orv-mkfs demo.img intro.bin levels/one.dat
  emu.bin emu bin
  emuslow.bin emuslow bin
  font.dat font dat
  mapper0.bin mapper0 bin
  mapper1.bin mapper1 bin
  mapper2.bin mapper2 bin
  mapper3.bin mapper3 bin
  mapper4.bin mapper4 bin
  intro.bin intro bin
  levels/one.dat levels/one dat

What the advice on xargs says: -x alone splits a long list into runs that
each write the image afresh; with a count larger than the list it fails.

  $ mkdir many && for i in $(seq 10000 17999); do : > many/file_number_$i.bin; done
  $ printf '%s\n' many/* | xargs -x orv-mkfs split.img > /dev/null
  $ test "$(orv-lsfs -H split.img | wc -l)" -lt 8008 && echo "only the last run's part"
  only the last run's part
  $ printf '%s\n' many/* | xargs -x -n 1000000 orv-mkfs whole.img > /dev/null
  xargs: argument list too long
  [1]
  $ test ! -e whole.img
  $ rm -r many split.img

Looking inside an image.

  $ orv-lsfs demo.img
  entry  offset  size  type  name        path
      1      51    49  bin   emu         emu.bin
      2     147    53  bin   emuslow     emuslow.bin
      3     247    50  dat   font        font.dat
      4     343    53  bin   mapper0     mapper0.bin
      5     443    53  bin   mapper1     mapper1.bin
      6     543    53  bin   mapper2     mapper2.bin
      7     643    53  bin   mapper3     mapper3.bin
      8     743    53  bin   mapper4     mapper4.bin
      9     843     9  bin   intro       intro.bin
     10     899    10  dat   levels/one  levels/one.dat
  10 entries, prefix 51 bytes, image 999 bytes
  $ orv-lsfs demo.img 9 > intro.copy
  $ cmp intro.copy intro.bin
  $ orv-lsfs demo.img levels/one.dat > one.copy
  $ cmp one.copy levels/one.dat
  $ orv-lsfs -x unpacked demo.img > /dev/null
  $ sh unpacked/rebuild.sh again.img > /dev/null && cmp again.img demo.img
  $ rm -r unpacked again.img

The commands the text names, each in a folder of its own so that demo.img
stays as the examples above left it: a shell glob in place of xargs, and
the two ways of writing into the image read that the tools refuse.

  $ mkdir glob && cp -R levels *.bin *.dat glob/ && cd glob
  $ orv-mkfs demo.img levels/*
  emu.bin emu bin
  emuslow.bin emuslow bin
  font.dat font dat
  mapper0.bin mapper0 bin
  mapper1.bin mapper1 bin
  mapper2.bin mapper2 bin
  mapper3.bin mapper3 bin
  mapper4.bin mapper4 bin
  levels/one.dat levels/one dat
  $ cd .. && mkdir scratch && cp demo.img scratch/ && cd scratch
  $ orv-lsfs demo.img 9 >> demo.img
  demo.img: image is the same file as standard output
  [1]
  $ cmp demo.img ../demo.img && echo unchanged
  unchanged
  $ orv-mkfs demo.img x.bin > demo.img
  demo.img: image is the same file as standard output
  [1]
