/*
 * Puts a handle around the image reader and turns its faults into failure lines. Opening starts
 * the reader and finds the first entry, and the handle keeps both; listing plans the entries from
 * that saved start, and the two read calls each fetch one stretch of bytes. Only a descriptor
 * opened here by path is closed with the handle.
 */
#include "unpack/image_file.h"

#include "common/file.h"
#include "image/image.h"
#include "image/reader.h"
#include "unpack/plan.h"

#include <cerrno>
#include <cstring>

struct orv::image_file {
    image_reader reader;
    entry_walk start;
    std::string name;
    bool owns = false; // the descriptor was opened here
};

namespace {

orv::failure failed(const std::string& name, const std::string& reason) {
    return {name + ": " + reason};
}

orv::failure faulted(orv::image_file& image, image_fault fault) {
    return failed(image.name, fault_reason(image.reader, std::move(fault)));
}

// `size` bytes from `offset`, read into `bytes` at once.
orv::failure read_stretch(orv::image_file& image, std::uint64_t offset, std::uint64_t size,
                          std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(size));
    image_fault fault;
    // The image is checked for change after the read, so bytes that may have altered meanwhile are
    // dropped, and `bytes` is left empty on either fault.
    if (!read_image_bytes(image.reader, offset, reinterpret_cast<unsigned char*>(&bytes[0]),
                          bytes.size(), fault) ||
        !unchanged_since_start(image.reader, fault)) {
        bytes.clear();
        return faulted(image, fault);
    }
    return {};
}

} // namespace

void orv::image_file_closer::operator()(image_file* image) const {
    if (image->owns)
        (void)sys_close_file(image->reader.fd); // only read
    delete image;
}

orv::failure orv::open_image_descriptor(int fd, const char* name, image_handle& image) {
    // Built in a handle of its own, so on a fault the caller's `image` stays as it was and `fd`
    // stays open.
    image_handle opened(new image_file);
    opened->name = name;
    image_fault fault;
    if (!start_reading(opened->reader, fd, fault) ||
        !start_walk(opened->reader, opened->start, builtin_leading_entries(), fault))
        return faulted(*opened, fault);
    image = std::move(opened);
    return {};
}

orv::failure orv::open_image_file(const char* path, image_handle& image) {
    const opened_file in = open_input(path);
    if (in.error != 0)
        return failed(path, std::strerror(in.error));
    failure opened = open_image_descriptor(in.fd, path, image);
    // The handle never came to own the descriptor, so it is closed here.
    if (opened) {
        (void)sys_close_file(in.fd); // only read, and what failed is said
        return opened;
    }
    // Set only once the opening has worked; from here the closer closes the descriptor.
    image->owns = true;
    return {};
}

orv::failure orv::list_image_entries(image_file& image, std::vector<image_entry_info>& entries) {
    entries.clear();
    image_plan plan;
    image_fault fault;
    if (!plan_entries(image.reader, image.start, plan, fault))
        return faulted(image, fault);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const entry_text text = text_of(plan, i);
        // The texts are copied into strings, as the plan they come from ends with this call.
        entries.push_back({text.number, header_of(plan.files[i]), plan.files[i].size,
                           std::string(text.name), std::string(text.type), path_of(plan, i)});
    }
    return {};
}

orv::failure orv::read_image_shell(image_file& image, std::string& bytes) {
    // The first header's offset is also the shell's size, since the shell starts at 0.
    return read_stretch(image, 0, image.start.first_header, bytes);
}

orv::failure orv::read_image_entry(image_file& image, const image_entry_info& entry,
                                   std::string& bytes) {
    if (entry.offset + ENTRY_HEADER_SIZE + entry.size > image.reader.length)
        return failed(image.name, "no entry at offset " + std::to_string(entry.offset));
    // An entry's offset is its header's, so the data starts one header further on.
    return read_stretch(image, entry.offset + ENTRY_HEADER_SIZE, entry.size, bytes);
}
