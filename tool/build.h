// The build sequence of orv-mkfs: what goes into every image, and in which
// order.
#pragma once

#include <string>
#include <string_view>

// argv[1] is the image, argv[2...] the inputs. Returns the exit status; a
// failure ends the process. Standard output is left to the caller to finish.
int run_build(int argc, char* argv[]);
