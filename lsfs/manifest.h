// orv-lsfs --manifest and --check: each entry's SHA-256 under the path -x
// writes it to, in the form sha256sum prints and reads, so that the folder
// -x makes checks with sha256sum -c; and an image checked against such a
// list, as sha256sum -c checks files.
#pragma once

#include "common/fail.h"
#include "common/sha256.h"
#include "image/reader.h"
#include "unpack/select.h"

#include <string>
#include <string_view>

// One line as sha256sum writes it: "HASH  PATH", and where the path holds
// a backslash or a newline, a backslash first, with each written \\ and \n.
std::string manifest_line(const sha256_digest& digest, std::string_view path);

// A line for shell.bin (where no pattern or --exclude chooses) and for each
// entry chosen, in the image's order, once the whole image is checked.
// Returns 1 where a pattern matched nothing.
int print_manifest(image_reader& reader, const char* image_path, const entry_walk& start,
                   const unpack_options& options, failure& failed);

// How --check reads and says: the manifest's path ("-": standard input),
// and --quiet, which leaves out the lines that say OK.
struct check_options {
    const char* manifest = nullptr;
    bool quiet = false;
};

// Each entry chosen against the manifest's line for its path: "PATH: OK"
// or "PATH: FAILED", a line for an entry the manifest doesn't name and for
// a line that names no entry. Returns 0 where all match, 1 where any
// differs or is missing, 2 for trouble: a manifest that can't be read, a
// malformed line (named by its number), a damaged image.
int check_manifest(image_reader& reader, const char* image_path, const entry_walk& start,
                   const unpack_options& options, const check_options& check, failure& failed);
