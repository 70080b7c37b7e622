The examples of README.md, after the quick start, run as they stand. They
start in the source folder, which holds example/.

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

Unpacking and packing again.

  $ orv-lsfs -x unpacked demo.img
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
  $ cp notes.txt unpacked/
  $ echo "    'notes.txt' \\" >> unpacked/rebuild.sh
  $ sh unpacked/rebuild.sh new.img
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
  notes.txt notes txt
  $ orv-lsfs -H new.img | tail -n 1
  11	955	6	txt	notes	notes.txt

Some entries, into a folder that holds files.

  $ orv-lsfs -l demo.img 'levels/*'
  entry  offset  size  type  name        path
     10     899    10  dat   levels/one  levels/one.dat
  1 of 10 entries, prefix 51 bytes, image 999 bytes
  $ mkdir project && echo mine > project/intro.bin
  $ orv-lsfs -x project demo.img --exclude='mapper*'
  emu.bin emu bin
  emuslow.bin emuslow bin
  font.dat font dat
  project/intro.bin: is already there; kept (--overwrite replaces it)
  levels/one.dat levels/one dat
  [1]
  $ cat project/intro.bin
  mine

Comparing.

  $ orv-lsfs -d . demo.img
  $ echo changed > levels/one.dat
  $ orv-lsfs -d . demo.img
  levels/one.dat: sizes differ: 10 bytes in the image, 8 in the folder
  [1]
  $ orv-lsfs -d demo.img new.img
  notes.txt: only in new.img
  [1]
