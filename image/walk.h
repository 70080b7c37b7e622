// The walk over an image's entries as the orv-lsfs commands use it: any
// fault ends the process with the image's path and what is wrong.
#pragma once

#include "common/fail.h"
#include "image/reader.h"

[[noreturn]] inline void fail_with_fault(image_reader& reader, const char* image_path,
                                         image_fault fault) {
    fail_with_reason(image_path, fault_reason(reader, std::move(fault)));
}

// Ends the process where the image changed since reading started.
inline void fail_if_changed(image_reader& reader, const char* image_path) {
    image_fault fault;
    if (!unchanged_since_start(reader, fault))
        fail_with_fault(reader, image_path, fault);
}

// Walks from `walk` to the end record, calling `visit` with each entry; a
// walk of an image written to meanwhile fails at its end.
template <typename on_entry>
void walk_all(image_reader& reader, const char* image_path, entry_walk& walk, on_entry visit) {
    image_fault fault;
    image_entry entry;
    walk_step step;
    while ((step = next_entry(reader, walk, entry, fault)) == walk_step::entry)
        visit(entry);
    if (step == walk_step::fault)
        fail_with_fault(reader, image_path, fault);
    fail_if_changed(reader, image_path);
}
