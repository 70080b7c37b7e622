#include "tool/lsfs.h"

#include "common/fail.h"
#include "image/reader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char USAGE[] = "usage: orv-lsfs image [entry-number]\n";

image_reader reader;

[[noreturn]] void fail_with_fault(const char* image_path, const image_fault& fault) {
    if (fault.system)
        fail_with_path(image_path, fault.what.c_str());
    std::string what = "offset " + std::to_string(fault.offset) + ": " + fault.what;
    fail_with_path(image_path, what.c_str());
}

// Digits only, from 1 up; no sign, no blanks.
bool parse_entry_number(const char* text, std::uint64_t& number) {
    number = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*text - '0');
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    return number != 0;
}

// Calls `visit` with each entry in image order until it returns false.
template <typename on_entry>
void each_entry(const char* image_path, const image_summary& summary, on_entry visit) {
    image_fault fault;
    image_entry entry;
    std::uint64_t at = summary.first_header;
    for (std::uint64_t i = 0; i < summary.entries; ++i, at = next_header(entry)) {
        if (!read_entry(reader, at, entry, fault))
            fail_with_fault(image_path, fault);
        if (!visit(entry))
            return;
    }
}

int digits(std::uint64_t value) {
    return static_cast<int>(std::to_string(value).size());
}

void list(const char* image_path, const image_summary& summary) {
    // Offsets and sizes never exceed the image's length; types are aligned
    // to the widest one as shown.
    const int number_width = digits(reader.length);
    const int offset_width = std::max(number_width, 6);
    const int size_width = std::max(number_width, 4);
    int type_width = 4;
    each_entry(image_path, summary, [&](const image_entry& entry) {
        type_width = std::max(type_width, static_cast<int>(escape_text(entry.type).size()));
        return true;
    });

    std::printf("%*s  %*s  %-*s  %s\n", offset_width, "offset", size_width, "size", type_width,
                "type", "name");
    each_entry(image_path, summary, [&](const image_entry& entry) {
        std::printf("%*" PRIu64 "  %*" PRIu32 "  %-*s  %s\n", offset_width, entry.offset,
                    size_width, entry.size, type_width, escape_text(entry.type).c_str(),
                    escape_text(entry.name).c_str());
        return true;
    });
    std::printf("%" PRIu64 " entries, prefix %" PRIu64 " bytes, image %" PRIu64 " bytes\n",
                summary.entries, summary.first_header, reader.length);
}

void write_out(const unsigned char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail_with_path("standard output");
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void extract(const char* image_path, const image_summary& summary, std::uint64_t number) {
    if (number > summary.entries) {
        std::string what = "no entry " + std::to_string(number) + ": the image holds " +
                           std::to_string(summary.entries) + " entries";
        fail_with_path(image_path, what.c_str());
    }
    image_entry entry;
    std::uint64_t seen = 0;
    each_entry(image_path, summary, [&](const image_entry& e) {
        entry = e;
        return ++seen < number;
    });
    image_fault fault;
    std::uint64_t offset = entry.offset + ENTRY_HEADER_SIZE;
    for (std::uint64_t left = entry.size; left > 0;) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof reader.block));
        if (!read_image_bytes(reader, offset, reader.block, n, fault))
            fail_with_fault(image_path, fault);
        write_out(reader.block, n);
        offset += n;
        left -= n;
    }
}

} // namespace

std::string escape_text(std::string_view text) {
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char byte : text) {
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown.push_back(static_cast<char>(byte));
        } else {
            shown += "\\x";
            shown.push_back(HEX[byte >> 4]);
            shown.push_back(HEX[byte & 0xF]);
        }
    }
    return shown;
}

int run_lsfs(int argc, char* argv[]) {
    if (argc < 2 || argc > 3) {
        std::fputs(USAGE, stdout);
        return 1;
    }
    const char* image_path = argv[1];
    std::uint64_t number = 0;
    if (argc == 3 && !parse_entry_number(argv[2], number))
        fail_with_path(argv[2], "not an entry number");

    int fd = open(image_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail_with_path(image_path);
    image_fault fault;
    image_summary summary;
    if (!start_reading(reader, fd, fault) || !check_image(reader, summary, fault))
        fail_with_fault(image_path, fault);

    if (argc == 3)
        extract(image_path, summary, number);
    else
        list(image_path, summary);
    if (std::fflush(stdout) != 0)
        fail_with_path("standard output");
    close(fd);
    return 0;
}
