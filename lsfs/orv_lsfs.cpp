// orv-lsfs: checks an image and lists it, writes one entry's data to
// standard output, or unpacks it into a folder (-x); run_lsfs does the work.
#include "common/file.h"
#include "common/output.h"
#include "lsfs/lsfs.h"

int main(int argc, char* argv[]) {
    // Nowhere to say why: a standard stream is closed and can't be filled.
    if (!reserve_standard_descriptors())
        return 1;
    treat_file_size_limit_as_error();
    argv = utf8_arguments(argc, argv);
    return run_lsfs(argc, argv);
}
