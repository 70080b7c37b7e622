The recipes of docs/builds.md, run as they stand, each in a copy of
example/, which holds them.

  $ cp -R "$ORV_EXAMPLE" make && cd make
  $ cat Makefile
  # Packs demo.img with make: from the shell, the components and the files
  # listed, again when any of them changes, and when the list does (a file
  # added or removed), as demo.files, the list, changes only then. The image
  # is packed beside its name and renamed once orv-mkfs succeeded, so that a
  # failed or stopped build keeps the last good one. Names with spaces don't
  # go through make's lists.
  FIXED := shell.bin emu.bin emuslow.bin font.dat mapper0.bin mapper1.bin \
           mapper2.bin mapper3.bin mapper4.bin
  FILES := intro.bin $(sort $(wildcard levels/*.dat))
  
  demo.img: $(FIXED) $(FILES) demo.files
  	orv-mkfs $@.new $(FILES) > /dev/null
  	mv $@.new $@
  
  demo.files: FORCE
  	@printf '%s\n' $(FILES) > $@.new
  	@if cmp -s $@.new $@; then rm $@.new; else mv $@.new $@; fi
  
  .PHONY: FORCE
  $ make
  orv-mkfs demo.img.new intro.bin levels/one.dat > /dev/null
  mv demo.img.new demo.img
  $ make
  $ rm levels/one.dat && make
  orv-mkfs demo.img.new intro.bin  > /dev/null
  mv demo.img.new demo.img
  $ orv-lsfs -H demo.img | tail -n 1
  9	843	9	bin	intro	intro.bin

Meson, in a fresh copy.

  $ cd .. && cp -R "$ORV_EXAMPLE" meson && cd meson
  $ cat meson.build
  # Packs demo.img with Meson: orv-mkfs runs in this folder, as the names of
  # the entries come from the paths it is given, and writes beside the
  # image's place in the build folder, which the image takes once orv-mkfs
  # succeeded.
  project('demo')
  
  fixed = files('shell.bin', 'emu.bin', 'emuslow.bin', 'font.dat', 'mapper0.bin',
                'mapper1.bin', 'mapper2.bin', 'mapper3.bin', 'mapper4.bin')
  packed = ['intro.bin', 'levels/one.dat']
  image = meson.current_build_dir() / 'demo.img'
  
  custom_target('demo.img',
    input: fixed + files(packed),
    output: 'demo.img',
    command: [find_program('sh'), '-c',
              'cd "$1" && shift && image=$1 && shift && "$0" "$image.new" "$@" > /dev/null && mv "$image.new" "$image"',
              find_program('orv-mkfs'), meson.current_source_dir(), image] + packed,
    build_by_default: true)
  $ meson setup build > /dev/null && meson compile -C build > /dev/null
  $ orv-lsfs -H build/demo.img | tail -n 1
  10	899	10	dat	levels/one	levels/one.dat

The CI script, in a fresh copy.

  $ cd .. && cp -R "$ORV_EXAMPLE" ci && cd ci
  $ cat pack-and-check.sh
  #!/bin/sh
  # Packs demo.img in a CI job: beside its final name, checked whole, against
  # the folder it was packed from and against its budget, and only then
  # renamed into place with a manifest of what it holds.
  set -eu
  image=${1:-demo.img}
  orv-mkfs "$image.new" intro.bin levels/one.dat > /dev/null
  orv-lsfs --max-size=64K "$image.new" > /dev/null
  orv-lsfs -d . "$image.new"
  orv-lsfs --manifest "$image.new" > "$image.sha256"
  mv "$image.new" "$image"
  $ sh pack-and-check.sh release.img
  $ orv-lsfs -c release.img.sha256 --quiet release.img
  $ head -c 70000 /dev/zero > intro.bin && sh pack-and-check.sh release.img
  release.img.new: 70987 bytes, 5451 over the budget of 65536 (64K)
    70000  intro.bin
       53  emuslow.bin
       53  mapper0.bin
       53  mapper1.bin
       53  mapper2.bin
  [1]
  $ orv-lsfs -c release.img.sha256 --quiet release.img
