#include "lsfs/lsfs.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/output.h"
#include "image/image.h"
#include "image/reader.h"
#include "image/stream.h"
#include "image/walk.h"
#include "lsfs/command.h"
#include "lsfs/compare.h"
#include "lsfs/extract.h"
#include "lsfs/listing.h"
#include "unpack/unpack.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char VERSION[] = "orv-lsfs " ORV_VERSION;

// As GNU tools have it, for every command, -d's too.
constexpr int USAGE_MISTAKE = 2;

// Whether the reader can read the file at any offset, as it must: a pipe, a
// socket or a terminal can't be.
bool reads_at_any_offset(int fd) {
    file_status status;
    std::uint64_t length = 0;
    if (sys_status_of(fd, status) != 0 || status.directory)
        return true; // for the reader to say what is wrong
    const bool a_stream = !status.regular && !status.block_device && !status.character_device;
    return !a_stream && sys_seek_length(fd, length) != ESPIPE;
}

// An image that can't be read at any offset is read once, in pieces, into a
// temporary file that nothing is left of, and read from there: the file
// replaces `fd`. Where `make_apart` can, large entries' data is kept apart
// on the way, in `spooled`.
int image_to_read(const char* image_path, int fd, const apart_maker& make_apart,
                  spooled_stream& spooled) {
    if (reads_at_any_offset(fd))
        return fd;
    temporary_file copy = open_temporary(sys_temporary_folder().c_str(), "orv-lsfs");
    if (copy.error != 0)
        fail_in_temporary_folder(copy.error);
    if (!copy.left_behind.empty())
        warn_with_reason(copy.left_behind, "a copy of the image, left behind: its name can't be "
                                           "removed: " +
                                               std::string(std::strerror(copy.left_error)));
    stream_failure failure;
    if (!spool_stream(fd, copy.fd, make_apart, spooled, failure)) {
        if (failure.stream_error != 0)
            fail_with_path(image_path, failure.stream_error);
        fail_in_temporary_folder(failure.spool_error);
    }
    if (int error = sys_close_file(fd))
        fail_with_path(image_path, error);
    return copy.fd;
}

// Opens the image, keeps one from a pipe in a temporary file (with large
// entries kept apart in `spooled`, where `make_apart` can), and finds its
// first header; returns the descriptor it is read through.
int open_image(const char* image_path, image_reader& into, entry_walk& start,
               const apart_maker& make_apart, spooled_stream& spooled) {
    const bool standard_input = std::strcmp(image_path, STANDARD_INPUT) == 0;
    opened_file image = standard_input ? opened_file{STDIN_FD, 0} : open_input(image_path);
    // Linux can't open /dev/stdin again where it is a socket: the
    // descriptor itself reads the same bytes.
    if (image.error == ENXIO && std::strcmp(image_path, "/dev/stdin") == 0)
        image = {STDIN_FD, 0};
    if (image.error != 0)
        fail_with_path(image_path, image.error);
    image.fd = image_to_read(image_path, image.fd, make_apart, spooled);
    image_fault fault;
    if (!start_reading(into, image.fd, fault) ||
        !start_walk(into, start, builtin_leading_entries(), fault))
        fail_with_fault(into, image_path, fault);
    return image.fd;
}

// What is written to standard output must not land in the image read: one
// that is the same file is refused before the first byte goes out. A
// terminal or /dev/null keeps nothing to damage.
void refuse_standard_output(const char* image_path, int fd) {
    file_status image, out;
    if (sys_status_of(fd, image) == 0 && !image.character_device &&
        sys_status_of(STDOUT_FD, out) == 0 && same_file(image.identity, out.identity))
        fail_with_reason(image_path, SAME_AS_STANDARD_OUTPUT);
}

// -d: a folder is compared file by file, anything else as an image.
int compare(const lsfs_command& command, image_reader& reader, const char* image_path,
            const entry_walk& start, failure& failed) {
    file_status status;
    const bool standard_input = std::strcmp(command.compare_with, STANDARD_INPUT) == 0;
    const int error = standard_input ? ENOENT : sys_status_by_path(command.compare_with, status);
    if (error == 0 && status.directory)
        return compare_with_folder(reader, image_path, start, command.compare_with,
                                   command.unpacking, command.for_scripts, failed);
    const std::unique_ptr<image_reader> other(new image_reader);
    entry_walk other_start;
    spooled_stream spooled;
    const int other_fd = open_image(command.compare_with, *other, other_start, {}, spooled);
    refuse_standard_output(command.compare_with, other_fd);
    const int result = compare_images(*other, command.compare_with, other_start, reader, image_path,
                                      start, command.unpacking, command.for_scripts, failed);
    (void)sys_close_file(other_fd); // only read
    return result;
}

// An empty name names no file: said as GNU tools say it, quoted, rather
// than as a line that names nothing.
void refuse_empty_names(const lsfs_command& command) {
    for (const char* name : {command.image, command.folder, command.compare_with})
        if (name != nullptr && *name == '\0')
            fail_with_path("''", ENOENT);
}

// The command, on the image open at `start`; what stopped it in `failed`.
int run_command(const lsfs_command& command, image_reader& reader, const entry_walk& start,
                spooled_stream& spooled, failure& failed) {
    const char* image_path = command.image;
    switch (command.what) {
    case lsfs_command::compare:
        return compare(command, reader, image_path, start, failed);
    case lsfs_command::unpack:
        return unpack(image_path, reader, start, command.folder, command.unpacking, &spooled);
    case lsfs_command::entry:
        return extract_each(reader, image_path, start, command.rest, failed);
    default:
        return list_chosen(reader, image_path, start, command.unpacking, command.for_scripts,
                           failed);
    }
}

} // namespace

int run_lsfs(int argc, char* argv[]) {
    lsfs_command command;
    std::string mistake;
    if (!read_command(argc, argv, command, mistake)) {
        warn_with_reason("orv-lsfs", mistake);
        warn_with_reason("", "Try 'orv-lsfs --help' for more information.");
        return USAGE_MISTAKE;
    }
    if (command.what == lsfs_command::help || command.what == lsfs_command::version) {
        print_line(command.what == lsfs_command::help ? HELP : VERSION, false);
        return 0;
    }
    if (command.what == lsfs_command::compare)
        set_failure_status(TROUBLE);
    if (command.what == lsfs_command::entry)
        if (const failure bad = refuse_bad_numbers(command.rest))
            fail_with(bad);
    refuse_empty_names(command);
    // Its lines are progress, as orv-mkfs's are: a reader that has gone
    // stops none of the unpack, and is said at the end.
    if (command.what == lsfs_command::unpack)
        treat_closed_pipe_as_error();
    // Its buffers are too large for a stack, and left unfilled (make_unique
    // would zero them all, and the memory they take with it).
    const std::unique_ptr<image_reader> reader(new image_reader);
    entry_walk start;
    spooled_stream spooled;
    const bool unpacking = command.what == lsfs_command::unpack;
    const int image_fd =
        open_image(command.image, *reader, start,
                   unpacking ? apart_files_for(command.folder) : apart_maker{}, spooled);
    refuse_standard_output(command.image, image_fd);
    failure failed;
    const int status = run_command(command, *reader, start, spooled, failed);
    (void)sys_close_file(image_fd); // only read
    if (failed)
        fail_with(failed);
    return status;
}
