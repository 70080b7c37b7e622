// How the orv-lsfs commands end at an image's fault: the process ends with
// the image's path and what is wrong. The library's callers get the same
// line as a value (fault_reason).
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
