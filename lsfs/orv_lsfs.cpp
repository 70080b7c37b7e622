// orv-lsfs image [entry-number | path]: lists and checks an image, or writes one
// entry's data to standard output.
#include "common/file.h"
#include "common/output.h"
#include "lsfs/lsfs.h"

int main(int argc, char* argv[]) {
    // Nowhere to say why: a standard stream is closed and can't be filled.
    if (!reserve_standard_descriptors())
        return 1;
    treat_file_size_limit_as_error();
    argv = utf8_arguments(argc, argv);
    int status = run_lsfs(argc, argv);
    finish_output();
    return status;
}
