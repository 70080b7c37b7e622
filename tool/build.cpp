#include "tool/build.h"

#include "common/fail.h"
#include "image/image.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sys/stat.h>

// clang-format off
const builtin_component builtin_components[8] = {
    {"emu.bin",     "emu",     "bin"},
    {"emuslow.bin", "emuslow", "bin"},
    {"font.dat",    "font",    "dat"},
    {"mapper0.bin", "mapper0", "bin"},
    {"mapper1.bin", "mapper1", "bin"},
    {"mapper2.bin", "mapper2", "bin"},
    {"mapper3.bin", "mapper3", "bin"},
    {"mapper4.bin", "mapper4", "bin"},
};
// clang-format on

static const char USAGE[] = "usage: orv-mkfs out-file file1 file2  ...\n";
static const char NO_TYPE[] = "???";

argument_parts split_argument(std::string_view argument) {
    std::size_t first = argument.find('.');
    if (first == std::string_view::npos)
        return {std::string(argument), NO_TYPE};
    std::size_t last = argument.rfind('.');
    return {std::string(argument.substr(0, first)), std::string(argument.substr(last + 1))};
}

namespace {

// Truncating the image must not destroy an input, whatever links lead to it.
// Only an image that exists already can be an input, so a fresh build pays
// nothing for the check.
void refuse_to_overwrite_inputs(int argc, char* argv[]) {
    const char* image_path = argv[1];
    struct stat image;
    if (stat(image_path, &image) != 0)
        return; // open_image reports whatever is wrong with the path
    auto is_image = [&](const char* path) {
        struct stat input;
        return stat(path, &input) == 0 && input.st_dev == image.st_dev &&
               input.st_ino == image.st_ino;
    };
    if (is_image(SHELL_FILE) ||
        std::any_of(std::begin(builtin_components), std::end(builtin_components),
                    [&](const builtin_component& c) { return is_image(c.host_path); }) ||
        std::any_of(argv + 2, argv + argc, is_image))
        fail_with_path(image_path, "image would overwrite an input file");
}

image_stream image;

} // namespace

int run_build(int argc, char* argv[]) {
    if (argc < 3) {
        std::fputs(USAGE, stdout);
        return 1;
    }
    refuse_to_overwrite_inputs(argc, argv);

    open_image(image, argv[1]);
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
