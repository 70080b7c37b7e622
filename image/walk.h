// An image's fault as orv-lsfs says it: the image's path and what is wrong,
// handed back as a failure.
#pragma once

#include "common/fail.h"
#include "image/reader.h"

// The failure for an image's fault: the image's path and what is wrong.
inline failure image_failure(image_reader& reader, const char* image_path, image_fault fault) {
    return {image_path, fault_reason(reader, std::move(fault))};
}

// The failure where the image changed since reading started, else none.
inline failure changed_failure(image_reader& reader, const char* image_path) {
    image_fault fault;
    if (unchanged_since_start(reader, fault))
        return {};
    return image_failure(reader, image_path, fault);
}
