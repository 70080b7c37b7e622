// orv-lsfs image [entry-number]: lists and checks an image, or writes one
// entry's data to standard output.
#include "tool/lsfs.h"

int main(int argc, char* argv[]) {
    return run_lsfs(argc, argv);
}
