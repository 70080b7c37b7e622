// orv-lsfs: lists, checks and extracts what an image holds.
#pragma once

// argv[1] is the image, argv[2] an optional entry number. Returns the exit
// status; a failure ends the process. Standard output is left to the caller
// to finish.
int run_lsfs(int argc, char* argv[]);
