// orv-lsfs image [entry-number]: lists and checks an image, or writes one
// entry's data to standard output.
#include "common/file.h"
#include "common/output.h"
#include "tool/lsfs.h"

int main(int argc, char* argv[]) {
    reserve_standard_descriptors();
    argv = utf8_arguments(argc, argv);
    int status = run_lsfs(argc, argv);
    finish_output();
    return status;
}
