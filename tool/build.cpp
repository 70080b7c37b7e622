#include "tool/build.h"

#include "common/output.h"
#include "image/image.h"
#include "image/writer.h"

#include <vector>

static const char USAGE[] = "usage: orv-mkfs out-file file1 file2  ...";

namespace {

// A global, as the failure path's exit handler flushes what it holds.
image_stream image;

// Every file the build reads, which the image must not be.
std::vector<const char*> inputs(int argc, char* argv[]) {
    std::vector<const char*> paths = {SHELL_FILE};
    for (const builtin_component& component : builtin_components)
        paths.push_back(component.host_path);
    // argv + 2 skips the program and the image path; run_build's argc check keeps the range valid.
    paths.insert(paths.end(), argv + 2, argv + argc);
    return paths;
}

} // namespace

int run_build(int argc, char* argv[]) {
    if (argc < 3) {
        print_line(USAGE, false);
        return 1;
    }
    open_image(image, argv[1], inputs(argc, argv));
    append_raw_file(image, SHELL_FILE);
    for (const builtin_component& component : builtin_components)
        write_entry(image, component.host_path, component.name, component.type);
    for (int i = 2; i < argc; ++i) {
        argument_parts parts = split_argument(argv[i]);
        write_entry(image, argv[i], parts.name, parts.type);
    }
    write_end_record(image);
    close_image(image);
    return 0;
}
