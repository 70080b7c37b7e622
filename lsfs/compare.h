// orv-lsfs -d: an image compared with the folder it was packed from (or
// that -x made of it), or with another image, in the image's order.
#pragma once

#include "common/fail.h"
#include "image/reader.h"
#include "lsfs/listing.h"
#include "unpack/select.h"

// The statuses of -d, as cmp and diff give them.
constexpr int SAME = 0;
constexpr int DIFFERENT = 1;
constexpr int TROUBLE = 2;

// One line per difference on standard output (tab-separated fields, the
// kind first, for scripts); a file that can't be read gets a line
// on standard error. Returns SAME, DIFFERENT or TROUBLE; TROUBLE with
// `failed` where the image is damaged or changed, which stops the compare.
int compare_with_folder(image_reader& reader, const char* image_path, const entry_walk& start,
                        const char* folder, const unpack_options& options,
                        const listing_options& listing, failure& failed);

// The same for two images, the entries matched by the path -x writes each
// to: what only one holds, what differs, and where the orders of those
// both hold part; where patterns choose, of the entries they choose in
// either.
int compare_images(image_reader& other, const char* other_path, const entry_walk& other_start,
                   image_reader& reader, const char* image_path, const entry_walk& start,
                   const unpack_options& options, const listing_options& listing, failure& failed);
