// orv-mkfs out-file file1 file2 ...: packs the shell, the fixed components and
// the given files into one image.
#include "tool/build.h"

int main(int argc, char* argv[]) {
    return run_build(argc, argv);
}
