The EXAMPLES of orv-mkfs(1), in a folder that holds shell.bin and the eight
components.

  $ cp -R "$ORV_EXAMPLE" demo && cd demo
  $ printf 'the intro' > intro.bin
  $ orv-mkfs demo.img intro.bin
  emu.bin emu bin
  emuslow.bin emuslow bin
  font.dat font dat
  mapper0.bin mapper0 bin
  mapper1.bin mapper1 bin
  mapper2.bin mapper2 bin
  mapper3.bin mapper3 bin
  mapper4.bin mapper4 bin
  intro.bin intro bin
