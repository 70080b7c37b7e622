// orv-lsfs IMAGE ENTRY...: each entry's data to standard output, named by
// its number or by the path that -x writes it to.
#pragma once

#include "common/fail.h"
#include "image/reader.h"
#include "unpack/select.h"

#include <vector>

// The failure where an operand is digits that name no number an entry can
// have (one too large for any).
failure refuse_bad_numbers(const std::vector<const char*>& wanted);

// Each entry's data to standard output in the order given, once the whole
// image is checked and every one is found; where one is not, a line for
// each and status 1, and nothing on standard output. Returns the status;
// what stopped it is in `failed`.
int extract_each(image_reader& reader, const char* image_path, const entry_walk& start,
                 const std::vector<const char*>& wanted, const size_budget& budget,
                 failure& failed);
