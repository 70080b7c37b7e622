// The library's reading of an image: entries as orv-lsfs lists them, their
// bytes, and every failure a value with the line orv-lsfs prints, after
// which the program goes on.
#include "unpack/image_file.h"

#include "common/system.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string SOUND_DATA = pattern(70000);

std::string sound_image() {
    return SHELL + fixed_entries() + entry("a", "bin", "x") +
           entry("levels/../up", "dat", SOUND_DATA) + END_RECORD;
}

TEST(ImageFile, ListsAndReadsAsOrvLsfsDoes) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "sound.img", sound_image());
    orv::image_handle image;
    ASSERT_FALSE(orv::open_image_file((dir / "sound.img").c_str(), image));
    std::vector<orv::image_entry_info> entries;
    ASSERT_FALSE(orv::list_image_entries(*image, entries)) << "a sound image";
    ASSERT_EQ(entries.size(), 10u);
    // The fixed components, then what a listing of the image says of the rest.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(entries[i].number, i + 1);
        EXPECT_EQ(entries[i].name, COMPONENTS[i].name);
        EXPECT_EQ(entries[i].path, COMPONENTS[i].path);
    }
    run_result listed = run_program(ORV_LSFS_PATH, dir, {"-H", "sound.img"});
    std::string lines;
    for (const orv::image_entry_info& e : entries)
        lines += std::to_string(e.number) + "\t" + std::to_string(e.offset) + "\t" +
                 std::to_string(e.size) + "\t" + e.type + "\t" + e.name + "\t" + e.path + "\n";
    EXPECT_EQ(lines, listed.out);
    std::string bytes;
    ASSERT_FALSE(orv::read_image_entry(*image, entries[9], bytes));
    EXPECT_TRUE(bytes == SOUND_DATA);
    ASSERT_FALSE(orv::read_image_entry(*image, entries[8], bytes));
    EXPECT_EQ(bytes, "x");
    ASSERT_FALSE(orv::read_image_shell(*image, bytes));
    EXPECT_EQ(bytes, SHELL);
}

// Each damage gives the line orv-lsfs gives, and the program goes on to
// read a sound image after it.
TEST(ImageFile, AFailureIsAValueWithOrvLsfssLine) {
    temp_dir temp;
    const fs::path dir = temp.work();
    std::string bad_fill = sound_image();
    bad_fill[SHELL.size() + fixed_entries().size() + 45] = 'z';
    const struct {
        const char* name;
        std::string image;
    } rows[] = {
        {"no_end_record", sound_image().substr(0, sound_image().size() - 1)},
        {"a_fill_byte", bad_fill},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir / "bad.img", row.image);
        const run_result listed = run_program(ORV_LSFS_PATH, dir, {"bad.img"});
        ASSERT_EQ(listed.status, 1);
        working_in here(dir);
        orv::image_handle image;
        orv::failure failed = orv::open_image_file("bad.img", image);
        std::vector<orv::image_entry_info> entries;
        if (!failed)
            failed = orv::list_image_entries(*image, entries);
        EXPECT_EQ(failed.line + "\n", listed.err);
    }
    // The system's own words, for a folder and a file that isn't there.
    fs::create_directory(dir / "folder.img");
    const run_result folder = run_program(ORV_LSFS_PATH, dir, {"folder.img"});
    orv::image_handle image;
    {
        working_in here(dir);
        EXPECT_EQ(orv::open_image_file("folder.img", image).line + "\n", folder.err);
    }
    EXPECT_EQ(orv::open_image_file((dir / "gone.img").c_str(), image).line,
              (dir / "gone.img").string() + ": No such file or directory");
    write_file(dir / "sound.img", sound_image());
    std::vector<orv::image_entry_info> entries;
    ASSERT_FALSE(orv::open_image_file((dir / "sound.img").c_str(), image));
    EXPECT_FALSE(orv::list_image_entries(*image, entries));
    EXPECT_EQ(entries.size(), 10u);
}

// On a descriptor of the caller's, which stays open when the image is let
// go; an image written to meanwhile says so.
TEST(ImageFile, ADescriptorStaysTheCallers) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "sound.img", sound_image());
    const int fd = open((dir / "sound.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        orv::image_handle image;
        ASSERT_FALSE(orv::open_image_descriptor(fd, "sound.img", image));
        std::vector<orv::image_entry_info> entries;
        ASSERT_FALSE(orv::list_image_entries(*image, entries));
        file_status before;
        ASSERT_EQ(sys_status_by_path((dir / "sound.img").c_str(), before), 0);
        rewrite_file(dir / "sound.img", sound_image(), before.change_time);
        std::string bytes;
        EXPECT_EQ(orv::read_image_entry(*image, entries[9], bytes).line,
                  "sound.img: file changed while it was read");
    }
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, 0), 1) << "the descriptor was closed";
    close(fd);
}

} // namespace
