// orv-mkfs out-file file1 file2 ...: packs the shell, the fixed components and
// the given files into one image.
#include "common/fail.h"
#include "common/file.h"
#include "common/output.h"
#include "tool/build.h"

int main(int argc, char* argv[]) {
    // Nowhere to say why: a standard stream is closed and can't be filled.
    if (!reserve_standard_descriptors())
        return 1;
    // The image is finished even when nobody reads the progress lines.
    treat_closed_pipe_as_error();
    treat_file_size_limit_as_error();
    argv = utf8_arguments(argc, argv);
    int status = run_build(argc, argv);
    // Only now: a report that failed must not stop the image being finished.
    if (const failure failed = finish_output()) {
        warn_with(failed);
        return 1;
    }
    return status;
}
