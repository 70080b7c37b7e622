#include "tool/build.h"

#include "common/fail.h"
#include "image/image.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

const builtin_component builtin_components[8] = {
    {"emu.bin", "emu", "bin"},         {"emuslow.bin", "emuslow", "bin"},
    {"font.dat", "font", "dat"},       {"mapper0.bin", "mapper0", "bin"},
    {"mapper1.bin", "mapper1", "bin"}, {"mapper2.bin", "mapper2", "bin"},
    {"mapper3.bin", "mapper3", "bin"}, {"mapper4.bin", "mapper4", "bin"},
};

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

bool same_file(const struct stat& a, const char* path) {
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Truncating the image must not destroy an input, whatever links lead to it.
// Only an image that exists already can be an input, so a fresh build pays
// nothing for the check.
void refuse_to_overwrite_inputs(int argc, char* argv[]) {
    const char* image_path = argv[1];
    struct stat image;
    if (stat(image_path, &image) != 0)
        return; // open_image reports whatever is wrong with the path
    bool clash = same_file(image, SHELL_FILE);
    for (const builtin_component& component : builtin_components)
        clash = clash || same_file(image, component.host_path);
    for (int i = 2; i < argc && !clash; ++i)
        clash = same_file(image, argv[i]);
    if (clash)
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
