// orv-lsfs: lists, checks and extracts what an image holds.
#pragma once

// `orv-lsfs [-H] [--] image [entry-number]`, `--help` or `--version`.
// Returns the exit status; a failure ends the process. Standard output is
// left to the caller to finish.
int run_lsfs(int argc, char* argv[]);
