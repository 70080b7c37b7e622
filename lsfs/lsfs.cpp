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
#include "lsfs/manifest.h"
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
failure image_to_read(const char* image_path, int& fd, const apart_maker& make_apart,
                      spooled_stream& spooled) {
    if (reads_at_any_offset(fd))
        return {};
    temporary_file copy = open_temporary(sys_temporary_folder().c_str(), "orv-lsfs");
    if (copy.error != 0)
        return temporary_folder_failure(copy.error);
    if (!copy.left_behind.empty())
        warn_with_reason(copy.left_behind, "a copy of the image, left behind: its name can't be "
                                           "removed: " +
                                               std::string(std::strerror(copy.left_error)));
    stream_failure failed;
    const bool spooled_whole = spool_stream(fd, copy.fd, make_apart, spooled, failed);
    const int error = sys_close_file(fd);
    fd = copy.fd;
    if (!spooled_whole)
        return failed.stream_error != 0 ? path_failure(image_path, failed.stream_error)
                                        : temporary_folder_failure(failed.spool_error);
    return error != 0 ? path_failure(image_path, error) : failure{};
}

// The image, open in `fd` (-1 where it could not be opened), one from a
// pipe kept in a temporary file (with large entries kept apart in
// `spooled`, where `make_apart` can), and its first header found.
failure open_image(const char* image_path, image_reader& into, entry_walk& start,
                   const apart_maker& make_apart, spooled_stream& spooled, int& fd) {
    const bool standard_input = std::strcmp(image_path, STANDARD_INPUT) == 0;
    opened_file image = standard_input ? opened_file{STDIN_FD, 0} : open_input(image_path);
    // Linux can't open /dev/stdin again where it is a socket: the
    // descriptor itself reads the same bytes.
    if (image.error == ENXIO && std::strcmp(image_path, "/dev/stdin") == 0)
        image = {STDIN_FD, 0};
    fd = image.fd;
    if (image.error != 0)
        return path_failure(image_path, image.error);
    if (failure failed = image_to_read(image_path, fd, make_apart, spooled))
        return failed;
    image_fault fault;
    if (!start_reading(into, fd, fault) ||
        !start_walk(into, start, builtin_leading_entries(), fault))
        return image_failure(into, image_path, fault);
    // What is written to standard output must not land in the image read:
    // one that is the same file is refused before the first byte goes out.
    // A terminal or /dev/null keeps nothing to damage.
    file_status status, out;
    if (sys_status_of(fd, status) == 0 && !status.character_device &&
        sys_status_of(STDOUT_FD, out) == 0 && same_file(status.identity, out.identity))
        return {image_path, std::string(SAME_AS_STANDARD_OUTPUT)};
    return {};
}

// An image open for reading, closed however the command ends.
struct open_image_file {
    int fd = -1;
    ~open_image_file() {
        if (fd >= 0)
            (void)sys_close_file(fd); // only read
    }
};

// -d: a folder is compared file by file, anything else as an image.
int compare(const lsfs_command& command, image_reader& reader, const char* image_path,
            const entry_walk& start, failure& failed) {
    file_status status;
    const bool standard_input = std::strcmp(command.compare_with, STANDARD_INPUT) == 0;
    const int error = standard_input ? ENOENT : sys_status_by_path(command.compare_with, status);
    if (error == 0 && status.directory)
        return compare_with_folder(reader, image_path, start, command.compare_with,
                                   command.unpacking, command.output, failed);
    const std::unique_ptr<image_reader> other(new image_reader);
    entry_walk other_start;
    spooled_stream spooled;
    open_image_file other_image;
    if ((failed =
             open_image(command.compare_with, *other, other_start, {}, spooled, other_image.fd)))
        return TROUBLE;
    return compare_images(*other, command.compare_with, other_start, reader, image_path, start,
                          command.unpacking, command.output, failed);
}

// An empty name names no file: said as GNU tools say it, quoted, rather
// than as a line that names nothing.
failure refuse_empty_names(const lsfs_command& command) {
    for (const char* name :
         {command.image, command.folder, command.compare_with, command.checking.manifest})
        if (name != nullptr && *name == '\0')
            return path_failure("''", ENOENT);
    return {};
}

// -x, and where a cluster gave its folder as one letter (-xf), where it
// went.
int unpack_and_say(const lsfs_command& command, image_reader& reader, const entry_walk& start,
                   spooled_stream& spooled, failure& failed) {
    const int status =
        unpack(command.image, reader, start, command.folder, failed, command.unpacking, &spooled);
    if (!failed && command.one_letter_value != nullptr)
        warn_with_reason("orv-lsfs", std::string(command.one_letter_value) +
                                         " unpacked into the folder " + command.folder +
                                         "; -x takes the folder, and the image needs no option");
    return status;
}

// The command, on the image open at `start`; what stopped it in `failed`.
int run_command(const lsfs_command& command, image_reader& reader, const entry_walk& start,
                spooled_stream& spooled, failure& failed) {
    const char* image_path = command.image;
    switch (command.what) {
    case lsfs_command::compare:
        return compare(command, reader, image_path, start, failed);
    case lsfs_command::unpack:
        return unpack_and_say(command, reader, start, spooled, failed);
    case lsfs_command::manifest:
        return print_manifest(reader, image_path, start, command.unpacking, failed);
    case lsfs_command::check:
        return check_manifest(reader, image_path, start, command.unpacking, command.checking,
                              failed);
    case lsfs_command::entry:
        return extract_each(reader, image_path, start, command.rest, command.unpacking.budget,
                            failed);
    default:
        return list_chosen(reader, image_path, start, command.unpacking, command.output, failed);
    }
}

// The command on its image, once its words are read.
int run_on_image(const lsfs_command& command, failure& failed) {
    if (command.what == lsfs_command::entry)
        if ((failed = refuse_bad_numbers(command.rest)))
            return EXIT_FAILURE;
    if ((failed = refuse_empty_names(command)))
        return EXIT_FAILURE;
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
    open_image_file image;
    if ((failed = open_image(command.image, *reader, start,
                             unpacking ? apart_files_for(command.folder) : apart_maker{}, spooled,
                             image.fd)))
        return EXIT_FAILURE;
    return run_command(command, *reader, start, spooled, failed);
}

// The run's status, once standard output is finished: a failure's, said,
// where one stopped it or where what was written there did not all go out.
int finish_run(failure failed, int status, int failure_status) {
    const failure output = finish_output();
    if (!failed)
        failed = output;
    if (!failed)
        return status;
    warn_with(failed);
    return failure_status;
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
        return finish_run({}, 0, EXIT_FAILURE);
    }
    failure failed;
    const int status = run_on_image(command, failed);
    // -d's and -c's 1 says that something differs, as cmp's does.
    const bool three = command.what == lsfs_command::compare || command.what == lsfs_command::check;
    return finish_run(failed, status, three ? TROUBLE : EXIT_FAILURE);
}
