// The image layout, every fact of it in this one place, and the fixed
// files every image starts with.
//
// An image is, front to back:
//   prefix      the bytes of the shell file, unchanged: no header, no length,
//               no fill. Nothing marks where it ends.
//   entries     one after another, nothing between them. An entry is a
//               44-byte header, exactly `size` bytes of data, then 0-3 zero
//               bytes of fill, so that 44 + size + fill is a multiple of 4.
//   end record  a header with END_MAGIC and 40 zero bytes; the last thing in
//               the file.
//
// entry_header, 44 bytes; integers are unsigned 32-bit little-endian:
//   offset  width  field  content
//        0      4  magic  ENTRY_MAGIC 0x04174170: 70 41 17 04
//        4     32  name   up to 31 bytes, then NUL to byte 35
//       36      4  type   up to 3 bytes, then NUL to byte 39
//       40      4  size   data bytes after the header
//
// - Bytes 35 and 39, the last of the name and type fields, are always NUL.
// - Names and types are stored byte for byte (no case folding, no
//   character-set conversion); longer ones keep their first 31 and 3 bytes.
// - Fill by size mod 4: 0, 1, 2, 3 give 0, 3, 2, 1 zero bytes.
// - The next header starts 44 + size + fill bytes after the current one.
//   Headers are 4-aligned counted from the first header, not from the start
//   of the file: the shell is not padded.
// - The end record is END_MAGIC 0x41700417 (the bytes 17 04 70 41,
//   ENTRY_MAGIC with its 16-bit halves swapped) and 40 zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::uint32_t ENTRY_MAGIC = 0x04174170;
constexpr std::uint32_t END_MAGIC = 0x41700417;

constexpr std::size_t MAGIC_OFFSET = 0;
constexpr std::size_t MAGIC_SIZE = 4;
constexpr std::size_t NAME_OFFSET = 4;
constexpr std::size_t NAME_FIELD_SIZE = 32;
constexpr std::size_t TYPE_OFFSET = 36;
constexpr std::size_t TYPE_FIELD_SIZE = 4;
constexpr std::size_t SIZE_OFFSET = 40;
constexpr std::size_t SIZE_FIELD_SIZE = 4;
constexpr std::size_t ENTRY_HEADER_SIZE = 44;
static_assert(MAGIC_OFFSET + MAGIC_SIZE == NAME_OFFSET);
static_assert(NAME_OFFSET + NAME_FIELD_SIZE == TYPE_OFFSET);
static_assert(TYPE_OFFSET + TYPE_FIELD_SIZE == SIZE_OFFSET);
static_assert(SIZE_OFFSET + SIZE_FIELD_SIZE == ENTRY_HEADER_SIZE);

// The longest name and type a header keeps: its field, less the NUL that
// always ends it.
constexpr std::size_t NAME_KEPT = NAME_FIELD_SIZE - 1;
constexpr std::size_t TYPE_KEPT = TYPE_FIELD_SIZE - 1;

// The largest input the size field can describe.
constexpr std::uint64_t MAX_ENTRY_SIZE = 0xFFFFFFFF;

// A file whose bytes are not as many as its header says.
constexpr std::string_view FILE_CHANGED_SIZE = "file changed size while it was read";
// The same, of a file whose size, as the file system gives it, is not what
// reading it gives: a device, or a file under /proc or /sys.
constexpr std::string_view SIZE_NOT_KNOWN =
    "not a regular file, and its size is not known before it is read";

// An image whose file is standard output would take the lines written
// there in among its bytes.
constexpr std::string_view SAME_AS_STANDARD_OUTPUT = "image is the same file as standard output";

struct entry_header {
    unsigned char bytes[ENTRY_HEADER_SIZE];
};
static_assert(sizeof(entry_header) == ENTRY_HEADER_SIZE);

void put_u32(unsigned char* out, std::uint32_t value);
std::uint32_t get_u32(const unsigned char* in);

// How a file's path, as orv-mkfs is given it, names its entry; NO_TYPE is
// the type of one without a '.'.
constexpr std::string_view NO_TYPE = "???";

struct argument_parts {
    std::string name;
    std::string type;
};

// The name is the text before the first '.', the type the text after the
// last one ("???" when there is no '.'); nothing else is changed.
argument_parts split_argument(std::string_view argument);

// The line each entry's file gets as it is packed or unpacked, "path name
// type", made in `line`.
void progress_line(std::string& line, std::string_view path, std::string_view name,
                   std::string_view type);

// Keeps at most the first 31 bytes of name and 3 bytes of type.
entry_header make_entry_header(std::string_view name, std::string_view type, std::uint32_t size);
entry_header make_end_record();

// A header as it is read, its fields decoded in this one place: the magic
// (ENTRY_MAGIC for an entry, END_MAGIC for the end record), the data's
// size, and where the name and type fields are in `bytes`.
struct header_read {
    std::uint32_t magic;
    std::uint32_t size;
    const unsigned char* name; // NAME_FIELD_SIZE bytes
    const unsigned char* type; // TYPE_FIELD_SIZE bytes
};
// From ENTRY_HEADER_SIZE bytes.
header_read read_header_fields(const unsigned char* bytes);

// ---- what every image holds first ----

// The shell, copied as the prefix, is read from the working directory, as
// the fixed components are: each is written, in this order, as an entry of
// this name and type, ahead of the files the command line names.
constexpr const char* SHELL_FILE = "shell.bin";

struct builtin_component {
    const char* host_path;
    const char* name;
    const char* type;
};

constexpr std::size_t BUILTIN_COMPONENT_COUNT = 8;

// clang-format off
inline constexpr builtin_component builtin_components[BUILTIN_COMPONENT_COUNT] = {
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

// Zero bytes that follow `size` data bytes.
std::size_t fill_length(std::uint64_t size);
// Header, data and fill: how far the next header is.
std::uint64_t entry_length(std::uint64_t size);
