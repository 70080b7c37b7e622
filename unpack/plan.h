// What one walk of an image gives every command: each entry's offset,
// size, name and type, the path that -x writes it to and the name that
// rebuild.sh gives it, and why the script can't be written, if it can't.
#pragma once

#include "common/fail.h"
#include "image/reader.h"
#include "image/stream.h"
#include "unpack/paths.h"
#include "unpack/select.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One entry's file: where its data is, and where it goes.
struct planned_file {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t text_at = 0;     // its name and type in `image_plan::texts`, each NUL-ended
    std::uint32_t path_at = 0;     // in `image_plan::paths`, NUL-ended
    std::uint32_t argument_at = 0; // the script's name for it, there too
    int apart = -1;                // a file that holds its data, kept apart from the image
    bool wanted = true;            // unpacked: the patterns, if any, take its path
    // What had to change to keep it inside the folder as a plain file.
    bool absolute = false;
    bool dots = false;
    bool renamed = false;
};
static_assert(sizeof(planned_file) <= 32, "a planned file fits 32 bytes");

// Kept compact, as an image may hold a great many entries.
struct image_plan {
    std::uint64_t prefix = 0;
    std::uint64_t length = 0; // of the image
    std::vector<planned_file> files;
    std::string texts;
    std::string paths;
    std::string no_script; // why no rebuild.sh can be written, if it can't
};

// An entry as the plan holds it.
struct entry_text {
    std::uint64_t number;
    std::string_view name;
    std::string_view type;
};

entry_text text_of(const image_plan& plan, std::size_t i);
const char* path_of(const image_plan& plan, std::size_t i);
const char* argument_of(const image_plan& plan, std::size_t i);

// Where the entry's header is in the image.
inline std::uint64_t header_of(const planned_file& file) {
    return file.offset - ENTRY_HEADER_SIZE;
}

// One walk, which checks the whole image, gives every entry; each is then
// placed as this system's folders take it. False with `fault` where the
// image is damaged or changed meanwhile.
bool plan_entries(image_reader& reader, const entry_walk& start, image_plan& plan,
                  image_fault& fault);

// Gives each entry whose data the stream kept apart that file. Where one
// fits no entry, which the walk that kept them rules out, all go back into
// the image's copy, as it must then be read whole.
failure take_kept_apart(image_plan& plan, image_reader& reader, spooled_stream& spooled);

// The image's size against the budget: where it is over, a failure that
// says by how much, with the five largest entries after it, so that what
// to cut is in sight.
failure check_budget(const image_plan& plan, const char* image_path, const size_budget& budget);

// The plan, with the image's fault as orv-lsfs says it, and then the image
// against the budget: what every command does before its first line.
failure plan_checked(image_reader& reader, const char* image_path, const entry_walk& start,
                     const size_budget& budget, image_plan& plan);

// The entries that the patterns and excludes take, by their paths.
void choose_files(image_plan& plan, selection& chosen);
// A line for each entry taken whose path had to change.
void note_placements(const image_plan& plan, const char* image_path);

// The entries, by number from 1, that `orv-lsfs -x` writes to `path` (as
// parts_inside finds it, so e/f.txt and ./e/f.txt are e//f.txt): the one
// it writes there, or, where several share the name and type that `path`
// gives and are told apart by number, all of them.
std::vector<std::uint64_t> entries_unpacked_to(const image_plan& plan, std::string_view path);
