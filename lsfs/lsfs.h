// orv-lsfs: lists, checks, extracts and unpacks what an image holds.
#pragma once

// Runs the command line that `orv-lsfs --help` describes. An image that
// can't be read at any offset (a pipe, a socket) is first read into a
// temporary file. Returns the exit status; a failure ends the process.
// Standard output is left to the caller to finish.
int run_lsfs(int argc, char* argv[]);
