// orv-lsfs: lists, checks, extracts and unpacks what an image holds.
#pragma once

// `orv-lsfs [--] image [entry-number | path]`, `orv-lsfs -H [--] image`,
// `orv-lsfs -x folder [--] image [pattern...]`, `--help` or `--version`. An
// image that can't be read at any offset (a pipe, a socket) is first read
// into a temporary file. Returns the exit status; a failure ends the
// process. Standard output is left to the caller to finish.
int run_lsfs(int argc, char* argv[]);
