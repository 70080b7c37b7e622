// orv-mkfs's images read by another program: an image opened from a path
// or a descriptor, checked whole, its entries listed with the path that
// orv-lsfs -x writes each to, and an entry's bytes read. Every failure comes
// back as a value holding the line orv-lsfs would print for it; nothing
// ends the process and nothing is kept between calls but in the image's
// own handle. The one header of the library target orv::image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// Empty where all went well; else the line, as "IMAGE: what is wrong".
struct failure {
    std::string line;
    explicit operator bool() const { return !line.empty(); }
};

struct image_entry_info {
    std::uint64_t number = 0; // 1 for the first entry after the shell
    std::uint64_t offset = 0; // of its header in the image
    std::uint32_t size = 0;   // of its data
    std::string name;
    std::string type;
    std::string path; // where orv-lsfs -x writes it, inside the folder
};

struct image_file;
struct image_file_closer {
    void operator()(image_file* image) const;
};
// An open image; closed, with the descriptor that open_image_file opened,
// when it is let go.
using image_handle = std::unique_ptr<image_file, image_file_closer>;

// Opens the image at `path` and finds its first entry.
failure open_image_file(const char* path, image_handle& image);
// The same on a descriptor that can be read at any offset, which stays the
// caller's; `name` is the image's in the failure lines.
failure open_image_descriptor(int fd, const char* name, image_handle& image);

// Checks every byte outside the entries' data, as orv-lsfs does before it
// lists, and gives every entry in the image's order.
failure list_image_entries(image_file& image, std::vector<image_entry_info>& entries);

// The shell's bytes: everything before the first entry.
failure read_image_shell(image_file& image, std::string& bytes);
// The data of an entry that list_image_entries gave.
failure read_image_entry(image_file& image, const image_entry_info& entry, std::string& bytes);

} // namespace orv
