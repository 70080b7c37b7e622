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
