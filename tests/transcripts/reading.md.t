The examples of docs/reading.md, run as they stand, in a copy of example/
with demo.img packed as the README packs it.

  $ cp -R "$ORV_EXAMPLE" my-project && cd my-project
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

Does it fit: a budget, and sizes people read.

  $ orv-lsfs -lh --max-size=1K demo.img 'levels/*'
  entry  offset  size  type  name        path
     10     899    10  dat   levels/one  levels/one.dat
  1 of 10 entries, prefix 51, image 999 of 1.0K (97.6%), 25 free
  $ orv-lsfs --max-size=900 demo.img
  demo.img: 999 bytes, 99 over the budget of 900 (900)
    53  emuslow.bin
    53  mapper0.bin
    53  mapper1.bin
    53  mapper2.bin
    53  mapper3.bin
  [1]

What is inside, proven: a manifest, checked by sha256sum on the folder -x
makes and by orv-lsfs on the image, and a listing for programs.

  $ orv-lsfs --manifest demo.img > demo.sha256
  $ orv-lsfs -x proven demo.img > /dev/null
  $ (cd proven && sha256sum -c --quiet ../demo.sha256)
  $ orv-lsfs -c demo.sha256 --quiet demo.img
  $ orv-lsfs --json demo.img 'levels/*'
  {"image": "demo.img", "prefix": 51, "size": 999, "entries": [
  {"number": 10, "offset": 899, "size": 10, "name": "levels/one", "type": "dat", "path": "levels/one.dat"}
  ]}
  $ rm -r proven demo.sha256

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

  $ orv-lsfs -x some demo.img 'levels/*' 'intro*'
  intro.bin intro bin
  levels/one.dat levels/one dat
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
  image: 999 bytes in demo.img, 1051 in new.img (+52, +5.2%)
  [1]
