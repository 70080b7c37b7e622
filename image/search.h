// What the search for the first header (search.cpp) and the walk
// (reader.cpp) share: small reads of the image, and faults that say where.
// For the files of image/ alone.
#pragma once

#include "image/reader.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Offset of the end record, where every walk must finish.
std::uint64_t end_record_offset(const image_reader& reader);

// Reads a header or fill: bytes near others that are needed (`dense`)
// through the window, a header far from them through the small far buffer.
bool read_small(image_reader& reader, std::uint64_t offset, unsigned char* out, std::size_t length,
                bool dense, image_fault& fault);

// Each sets the fault and returns false.
bool system_fault(image_fault& fault, int error);
bool plain_fault(image_fault& fault, const std::string& what);
bool fault_at(image_fault& fault, std::uint64_t offset, const std::string& what);

std::string entry_fault(std::uint64_t number, const std::string& what);

// The first header, where `leading` starts (see start_walk). False where
// there is none, with the fault that says why, or where the file can't be
// read.
bool find_start(image_reader& reader, const leading_entries& leading, std::uint64_t& first,
                image_fault& fault);
