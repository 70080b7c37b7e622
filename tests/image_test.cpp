/*
 * Checks the 44-byte entry header, the end record and the fill length against values worked out by
 * hand. bytes_of flattens the record the library made, and expected lays out the same record from
 * its parts. Comparing whole vectors covers the zero padding as well as the fields.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytes_of(const entry_header& header) {
    return {header.bytes, header.bytes + ENTRY_HEADER_SIZE};
}

// 44 bytes: magic, then name, type and size placed by hand.
std::vector<unsigned char> expected(std::vector<unsigned char> magic, std::string name,
                                    std::string type, std::vector<unsigned char> size) {
    // Starting from zeros, short fields come out padded. The copies are not cut to size: a name
    // over 32 bytes would run into the type at 36, so callers pass text already shortened.
    std::vector<unsigned char> out(44, 0);
    std::copy(magic.begin(), magic.end(), out.begin());
    std::copy(name.begin(), name.end(), out.begin() + 4);
    std::copy(type.begin(), type.end(), out.begin() + 36);
    std::copy(size.begin(), size.end(), out.begin() + 40);
    return out;
}

const std::vector<unsigned char> ENTRY = {0x70, 0x41, 0x17, 0x04};

TEST(EntryHeader, PlacesEveryFieldLittleEndian) {
    EXPECT_EQ(bytes_of(make_entry_header("emu", "bin", 0x01020304)),
              expected(ENTRY, "emu", "bin", {0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(bytes_of(make_entry_header("", "", 0)), expected(ENTRY, "", "", {0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(make_entry_header("x", "y", 0xFFFFFFFF)),
              expected(ENTRY, "x", "y", {0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(EntryHeader, KeepsThirtyOneNameBytesAndThreeTypeBytes) {
    const std::string n31(31, 'n');
    EXPECT_EQ(bytes_of(make_entry_header(n31, "bin", 1)),
              expected(ENTRY, n31, "bin", {1, 0, 0, 0}));
    EXPECT_EQ(bytes_of(make_entry_header(n31 + "X", "binX", 1)),
              expected(ENTRY, n31, "bin", {1, 0, 0, 0}));
    EXPECT_EQ(bytes_of(make_entry_header(std::string(40, 'n'), "profile", 1)),
              expected(ENTRY, n31, "pro", {1, 0, 0, 0}));
    // Truncation counts bytes, so a multi-byte character may be cut in two.
    std::string accents;
    // Sixteen two-byte characters make 32 bytes, so the cut at 31 keeps only the first byte of the
    // last one.
    for (int i = 0; i < 16; ++i)
        accents += "\xC3\xA9";
    EXPECT_EQ(bytes_of(make_entry_header(accents, "\xC3\xA9\xC3\xA9", 1)),
              expected(ENTRY, accents.substr(0, 31), "\xC3\xA9\xC3", {1, 0, 0, 0}));
}

TEST(EntryHeader, EndRecordIsSwappedMagicAndZeros) {
    EXPECT_EQ(bytes_of(make_end_record()), expected({0x17, 0x04, 0x70, 0x41}, "", "", {}));
}

TEST(EntryHeader, FillMakesEntriesAMultipleOfFour) {
    // 0xFFFFFFFF leaves remainder 3 and needs 1 byte; 0x100000002, past 32 bits, leaves 2 and
    // needs 2.
    const std::pair<std::uint64_t, std::size_t> rows[] = {
        {0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 3}, {0xFFFFFFFF, 1}, {0x100000002, 2},
    };
    for (const auto& [size, fill] : rows)
        EXPECT_EQ(fill_length(size), fill) << "size " << size;
}

} // namespace
