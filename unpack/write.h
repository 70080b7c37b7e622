// Each entry's file, written into the folder: created exclusively in the
// folder that holds it, never through a link; a file already there that
// holds the entry's bytes left as it is, one that holds others kept or,
// with --overwrite, replaced by a draft renamed over it; the data kept
// apart from a piped image given its entry's name. A failure is handed
// back, and a draft that was to replace a file is gone with it.
#pragma once

#include "common/system.h"
#include "image/difference.h"
#include "image/reader.h"
#include "unpack/folder.h"
#include "unpack/plan.h"
#include "unpack/script.h"

#include <cstdint>
#include <memory>
#include <string>

// One unpack as it writes: the folder, rebuild.sh, and the image.
struct unpack_run {
    image_reader& reader;
    const char* image_path;
    const path_rules& rules;
    bool overwrite = false;
    folder_cursor folder = {};
    script_state script = {};
    file_identity image = {}; // never written over
    // Where a file already there is compared with its entry, made at the
    // first.
    std::unique_ptr<difference_room> compared = nullptr;
};

// The image's bytes that a file holds: `size` of them from `offset`, or
// those of the file kept apart where `apart` is one.
struct file_data {
    std::uint64_t offset;
    std::uint64_t size;
    int apart;
};

// Writes the file at `path`, printing `line` (where there is one) once it
// is made, or where the file there holds the entry's bytes already.
failure write_file(unpack_run& run, const char* path, const file_data& data,
                   const std::string& line);

// Writes each entry wanted, with its line, up to the first failure; a
// file kept apart is let go once its entry is written.
failure write_entries(unpack_run& run, image_plan& plan);

// No file that the run writes or replaces (`every`: the shell and the
// script too) may be the image it reads: where one is, nothing is written.
failure refuse_writing_over_image(const unpack_run& run, const image_plan& plan, bool every);
