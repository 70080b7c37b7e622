// orv-lsfs IMAGE, -l and -H: a listing of the entries, for people or for
// scripts, after one walk that checks the whole image.
#pragma once

#include "common/fail.h"
#include "image/reader.h"
#include "unpack/select.h"

// How the listings and -d's lines are written.
struct listing_options {
    bool for_scripts = false; // -H
    bool human = false;       // -h: sizes as ls -lh shows them
    bool sha256 = false;      // --sha256: each entry's digest, and the shell's
    bool json = false;        // --json: one document for programs
};

// A listing of the entries whose path the patterns choose, of every entry
// where there are none; the whole image is checked first, and a fault is
// handed back in `failed`, nothing listed. Returns 1 where a pattern matched
// nothing, after a line that says so.
int list_chosen(image_reader& reader, const char* image_path, const entry_walk& start,
                const unpack_options& options, const listing_options& listing, failure& failed);
