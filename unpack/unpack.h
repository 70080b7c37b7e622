// orv-lsfs -x: an image unpacked into a folder, each entry as a file whose
// path gives back the entry's name and type under orv-mkfs's rule, and a
// script that packs the same image again from those files.
#pragma once

#include "common/fail.h"
#include "image/reader.h"
#include "image/stream.h"
#include "unpack/select.h"

// Where a piped image's entries of 1 MiB or more are kept apart while it is read: files
// with no name in the folder's file system (the folder's, else that of its
// nearest parent there is), each of which can become its entry's file. An
// empty maker where the system has none.
apart_maker apart_files_for(const char* folder);

// Unpacks the image that `start` walks into `folder`, made with its parents
// where it does not exist: the entries chosen, a file that is already there
// kept with a line (replaced, with --overwrite), never through a link.
// shell.bin and rebuild.sh come with every entry alone. Returns 1 where a
// file was kept or a pattern matched nothing, after a line that says so,
// else 0; 1 and `failed` where a failure stopped it, with what it left as
// a kill would have left it. An entry whose data `spooled` kept apart gets
// that file.
int unpack(const char* image_path, image_reader& reader, const entry_walk& start,
           const char* folder, failure& failed, const unpack_options& options = {},
           spooled_stream* spooled = nullptr);
