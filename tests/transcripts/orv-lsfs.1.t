The EXAMPLES of orv-lsfs(1), on the example's image.

  $ cp -R "$ORV_EXAMPLE" work && cd work

The forms that --help prints first are the page's SYNOPSIS.

  $ orv-lsfs --help | head -n 8
  usage: orv-lsfs [--max-size=size] [--] image [entry-number | path]...
         orv-lsfs -l [-h] [--sha256] [--json] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -H [--sha256] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -x folder [--overwrite] [-v] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -d {folder | other} [-H | --json] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs --manifest [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs -c manifest [--quiet] [--max-size=size] [--exclude=pattern]... [--] image [pattern...]
         orv-lsfs --help | --version

The examples.

  $ orv-mkfs demo.img hello.txt > /dev/null
  $ printf 'notes\n' > notes.txt
  $ orv-lsfs demo.img
  entry  offset  size  type  name     path
      1      51    49  bin   emu      emu.bin
      2     147    53  bin   emuslow  emuslow.bin
      3     247    50  dat   font     font.dat
      4     343    53  bin   mapper0  mapper0.bin
      5     443    53  bin   mapper1  mapper1.bin
      6     543    53  bin   mapper2  mapper2.bin
      7     643    53  bin   mapper3  mapper3.bin
      8     743    53  bin   mapper4  mapper4.bin
      9     843    87  txt   hello    hello.txt
  9 entries, prefix 51 bytes, image 1019 bytes
  $ orv-lsfs demo.img 9 > hello.txt
  $ cmp hello.txt "$ORV_EXAMPLE/hello.txt"
  $ orv-lsfs demo.img hello.txt > hello.copy
  $ cmp hello.copy "$ORV_EXAMPLE/hello.txt"
  $ orv-lsfs -x demo demo.img
  emu.bin emu bin
  emuslow.bin emuslow bin
  font.dat font dat
  mapper0.bin mapper0 bin
  mapper1.bin mapper1 bin
  mapper2.bin mapper2 bin
  mapper3.bin mapper3 bin
  mapper4.bin mapper4 bin
  hello.txt hello txt
  $ cp notes.txt demo/
  $ echo "    'notes.txt' \\" >> demo/rebuild.sh
  $ sh demo/rebuild.sh new.img
  emu.bin emu bin
  emuslow.bin emuslow bin
  font.dat font dat
  mapper0.bin mapper0 bin
  mapper1.bin mapper1 bin
  mapper2.bin mapper2 bin
  mapper3.bin mapper3 bin
  mapper4.bin mapper4 bin
  hello.txt hello txt
  notes.txt notes txt
  $ orv-lsfs -H new.img | tail -n 1
  10	975	6	txt	notes	notes.txt
  $ orv-lsfs -d demo demo.img
  $ orv-lsfs -d demo.img new.img
  notes.txt: only in new.img
  image: 1019 bytes in demo.img, 1071 in new.img (+52, +5.1%)
  [1]

A budget, and sizes people read.

  $ orv-lsfs -h --max-size=2K demo.img hello.txt -l
  entry  offset  size  type  name     path
      9     843    87  txt   hello    hello.txt
  1 of 9 entries, prefix 51, image 1019 of 2.0K (49.8%), 1.1K free
  $ orv-lsfs --max-size=1000 demo.img
  demo.img: 1019 bytes, 19 over the budget of 1000 (1000)
    87  hello.txt
    53  emuslow.bin
    53  mapper0.bin
    53  mapper1.bin
    53  mapper2.bin
  [1]

A manifest, checked on the unpacked folder and against the image.

  $ orv-lsfs --manifest demo.img > demo.sha256
  $ (cd demo && sha256sum -c --quiet ../demo.sha256)
  $ printf 'changed' > changed.txt && orv-mkfs other.img changed.txt > /dev/null
  $ orv-lsfs -c demo.sha256 --quiet other.img
  changed.txt: not in the manifest
  hello.txt: not in the image
  orv-lsfs: WARNING: 1 entry is not in the manifest
  orv-lsfs: WARNING: 1 listed file is not in the image
  [1]
