// orv-lsfs --manifest, -c and the digests of the listings, end to end,
// against digests that sha256sum and Python's hashlib make: the manifest
// checked by sha256sum -c on the folder -x made, an image checked against a
// manifest with every kind of damage, and JSON read by a real parser.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// SHELL, the fixed entries, a.bin at A and bb.dat after it.
const std::string START = SHELL + fixed_entries();
const std::string GOOD = START + entry("a", "bin", "x") + entry("bb", "dat", "yyyy") + END_RECORD;
constexpr std::size_t A = 397;

// sha256sum run in `dir` on `files`, as the independent digest.
std::string sha256sum(const fs::path& dir, const std::vector<std::string>& files) {
    run_result summed = run_program("/usr/bin/sha256sum", dir, files);
    EXPECT_EQ(summed.status, 0) << summed.err;
    return summed.out;
}

std::vector<std::string> fixed_paths() {
    std::vector<std::string> paths = {"shell.bin"};
    for (const component& c : COMPONENTS)
        paths.push_back(c.path);
    return paths;
}

// Names as hostile as a file system takes them: a space, a backslash, a
// newline, a byte that is no UTF-8; the manifest is sha256sum's own, and
// sha256sum -c passes it on the folder -x made.
TEST(OrvLsfsManifest, IsSha256sumsOwnAndChecksOnTheUnpackedFolder) {
    SKIP_ON_WINDOWS(WINDOWS_NAMES);
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::vector<std::pair<std::string, std::string>> names = {{"a b", "a space"},
                                                                    {"back\\slash", "a backslash"},
                                                                    {"new\nline", "a newline"},
                                                                    {"caf\xff", "not UTF-8"},
                                                                    {"sub/deep", "in a folder"}};
    std::string image = START;
    std::vector<std::string> paths = fixed_paths();
    for (const auto& [name, data] : names) {
        image += entry(name, "txt", data);
        paths.push_back(name + ".txt");
    }
    write_file(dir / "h.img", image + END_RECORD);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "u", "h.img"}).status, 0);
    run_result manifest = run_program(ORV_LSFS_PATH, dir, {"--manifest", "h.img"});
    EXPECT_EQ(manifest.err, "");
    EXPECT_EQ(manifest.status, 0);
    EXPECT_EQ(manifest.out, sha256sum(dir / "u", paths));
    write_file(dir / "h.sha256", manifest.out);
    run_result checked = run_program("/usr/bin/sha256sum", dir / "u", {"-c", "../h.sha256"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.err, "");
    // And the image against it, as -c reads it.
    run_result again = run_program(ORV_LSFS_PATH, dir, {"-c", "h.sha256", "--quiet", "h.img"});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
}

// The listings' digests are sha256sum's of the files -x writes, the shell's
// in -l's summary.
TEST(OrvLsfsManifest, TheListingsDigestsAreSha256sums) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "g.img", GOOD);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "u", "g.img"}).status, 0);
    const std::string shell = sha256sum(dir / "u", {"shell.bin"}).substr(0, 64);
    const std::string a = sha256sum(dir / "u", {"a.bin"}).substr(0, 64);
    const std::string bb = sha256sum(dir / "u", {"bb.dat"}).substr(0, 64);
    run_result listed = run_program(ORV_LSFS_PATH, dir, {"-H", "--sha256", "g.img", "a.bin"});
    EXPECT_EQ(listed.out, "9\t397\t1\t" + a + "\tbin\ta\ta.bin\n");
    run_result people = run_program(ORV_LSFS_PATH, dir, {"-l", "--sha256", "g.img", "bb.dat"});
    EXPECT_EQ(people.out, "entry  offset  size  sha256" + std::string(58, ' ') +
                              "  type  name     path\n"
                              "   10     445     4  " +
                              bb +
                              "  dat   bb       bb.dat\n"
                              "1 of 10 entries, prefix 5 bytes, image 537 bytes, shell sha256 " +
                              shell + "\n");
    EXPECT_EQ(people.status, 0);
}

// ---- -c: an image against a manifest ----

std::string with_byte(std::string image, std::size_t offset, char byte) {
    image[offset] = byte;
    return image;
}

// "PATH: VERDICT" for each of GOOD's paths in the image's order, OK but
// where `verdicts` says otherwise ("" leaves the path out).
std::string verdicts(const std::vector<std::pair<std::string, std::string>>& otherwise = {}) {
    std::vector<std::string> paths = fixed_paths();
    paths.push_back("a.bin");
    paths.push_back("bb.dat");
    std::string out;
    for (const std::string& path : paths) {
        std::string verdict = "OK";
        for (const auto& [which, said] : otherwise)
            verdict = which == path ? said : verdict;
        out += verdict.empty() ? "" : path + ": " + verdict + "\n";
    }
    return out;
}

const std::string ONE_FAILED = "orv-lsfs: WARNING: 1 computed checksum did NOT match\n";
const std::string ONE_UNLISTED = "orv-lsfs: WARNING: 1 entry is not in the manifest\n";
const std::string ONE_ABSENT = "orv-lsfs: WARNING: 1 listed file is not in the image\n";

struct check_row {
    const char* name;
    std::string image;                                       // as g.img
    std::function<std::string(const std::string&)> manifest; // from GOOD's
    std::vector<std::string> args;                           // after -c m.sha256 g.img
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const check_row& row, std::ostream* os) {
    *os << row.name;
}

std::string as_it_is(const std::string& manifest) {
    return manifest;
}

const check_row CHECK_ROWS[] = {
    {"the_image_as_it_was", GOOD, as_it_is, {}, verdicts(), "", 0},
    {"quiet", GOOD, as_it_is, {"--quiet"}, "", "", 0},
    {"a_byte_of_data",
     with_byte(GOOD, A + 44, 'z'),
     as_it_is,
     {},
     verdicts({{"a.bin", "FAILED"}}),
     ONE_FAILED,
     1},
    {"a_byte_of_data_quietly",
     with_byte(GOOD, A + 44, 'z'),
     as_it_is,
     {"--quiet"},
     "a.bin: FAILED\n",
     ONE_FAILED,
     1},
    {"a_byte_of_the_shell",
     with_byte(GOOD, 0, 'z'),
     as_it_is,
     {},
     verdicts({{"shell.bin", "FAILED"}}),
     ONE_FAILED,
     1},
    // A name or a type that changed is another path: one the manifest
    // doesn't name, and one it names that no entry has.
    {"a_byte_of_a_name",
     with_byte(GOOD, A + 4, 'c'),
     as_it_is,
     {},
     verdicts({{"a.bin", ""}, {"bb.dat", ""}}) + "c.bin: not in the manifest\nbb.dat: OK\n"
                                                 "a.bin: not in the image\n",
     ONE_UNLISTED + ONE_ABSENT,
     1},
    {"a_byte_of_a_type",
     with_byte(GOOD, A + 38, 'm'),
     as_it_is,
     {},
     verdicts({{"a.bin", ""}, {"bb.dat", ""}}) + "a.bim: not in the manifest\nbb.dat: OK\n"
                                                 "a.bin: not in the image\n",
     ONE_UNLISTED + ONE_ABSENT,
     1},
    {"an_entry_added",
     START + entry("a", "bin", "x") + entry("bb", "dat", "yyyy") + entry("z", "txt", "z") +
         END_RECORD,
     as_it_is,
     {},
     verdicts() + "z.txt: not in the manifest\n",
     ONE_UNLISTED,
     1},
    {"an_entry_gone",
     START + entry("a", "bin", "x") + END_RECORD,
     as_it_is,
     {},
     verdicts({{"bb.dat", ""}}) + "bb.dat: not in the image\n",
     ONE_ABSENT,
     1},
    {"some_entries",
     with_byte(GOOD, A + 44, 'z'),
     as_it_is,
     {"*.dat"},
     "font.dat: OK\nbb.dat: OK\n",
     "",
     0},
    {"a_damaged_image",
     with_byte(GOOD, A + 46, '\x01'),
     as_it_is,
     {},
     "",
     "g.img: offset " + std::to_string(A + 46) + ": entry 9: non-zero fill byte\n",
     2},
    {"a_malformed_line",
     GOOD,
     [](const std::string& m) { return m + "not a digest  x.bin\n"; },
     {},
     "",
     "m.sha256: line 12: not a line that sha256sum writes (HASH  PATH)\n",
     2},
    {"a_path_named_twice",
     GOOD,
     [](const std::string& m) { return m + m.substr(m.find("\n") + 1, m.find("\n") + 1); },
     {},
     "",
     "m.sha256: line 12: names emu.bin as line 2 does\n",
     2},
    {"an_upper_case_digest_and_a_binary_mark",
     GOOD,
     [](const std::string& m) {
         std::string upper = m;
         for (std::size_t line = 0; line < upper.size(); line = upper.find('\n', line) + 1)
             for (std::size_t i = line; i < line + 64; ++i)
                 upper[i] = upper[i] >= 'a' ? static_cast<char>(upper[i] - 'a' + 'A') : upper[i];
         return upper.replace(upper.find("  a.bin"), 2, " *");
     },
     {},
     verdicts(),
     "",
     0},
};

class OrvLsfsCheck : public testing::TestWithParam<check_row> {};

TEST_P(OrvLsfsCheck, SaysWhatSha256sumSays) {
    const check_row& row = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "good.img", GOOD);
    run_result made = run_program(ORV_LSFS_PATH, dir, {"--manifest", "good.img"});
    ASSERT_EQ(made.status, 0);
    write_file(dir / "m.sha256", row.manifest(made.out));
    write_file(dir / "g.img", row.image);
    std::vector<std::string> args = {"-c", "m.sha256", "g.img"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    run_result checked = run_program(ORV_LSFS_PATH, dir, args);
    EXPECT_EQ(checked.out, row.out);
    EXPECT_EQ(checked.err, row.err);
    EXPECT_EQ(checked.status, row.status);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrvLsfsCheck, testing::ValuesIn(CHECK_ROWS), row_name());

// The manifest from standard input, and one that can't be read.
TEST(OrvLsfsCheck, AManifestFromStandardInputOrNone) {
    SKIP_ON_WINDOWS(WINDOWS_DIRECTORY);
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "g.img", GOOD);
    run_result made = run_program(ORV_LSFS_PATH, dir, {"--manifest", "g.img"});
    write_file(dir / "m.sha256", made.out);
    run_result piped =
        run_program("/bin/sh", dir, {"-c", "\"$0\" -c - g.img --quiet < m.sha256", ORV_LSFS_PATH});
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.status, 0);
    fs::create_directory(dir / "folder");
    run_result folder = run_program(ORV_LSFS_PATH, dir, {"-c", "folder", "g.img"});
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(folder.err, "folder: Is a directory\n");
    EXPECT_EQ(folder.status, 2);
    run_result none = run_program(ORV_LSFS_PATH, dir, {"--check=none", "g.img"});
    EXPECT_EQ(none.err, "none: No such file or directory\n");
    EXPECT_EQ(none.status, 2);
}

// ---- --json, read by a real parser ----

// Python's json and hashlib read the listing of an image with hostile
// names: every entry's fields, its exact name and type bytes (from the hex
// beside a name that is no UTF-8) against the image's own header, and its
// digest against the image's bytes. Prints "ok N" for N entries.
constexpr const char* READ_JSON = R"(
import hashlib, json, sys
listing = json.load(open(sys.argv[1], encoding="utf-8"))
image = open(sys.argv[2], "rb").read()
def exact(entry, key):
    return bytes.fromhex(entry[key + "_hex"]) if key + "_hex" in entry else entry[key].encode()
assert listing["size"] == len(image)
assert listing["shell_sha256"] == hashlib.sha256(image[:listing["prefix"]]).hexdigest()
for entry in listing["entries"]:
    at = entry["offset"]
    assert exact(entry, "name") == image[at + 4:at + 36].split(b"\0")[0], entry
    assert exact(entry, "type") == image[at + 36:at + 40].split(b"\0")[0], entry
    data = image[at + 44:at + 44 + entry["size"]]
    assert entry["sha256"] == hashlib.sha256(data).hexdigest(), entry
print("ok", len(listing["entries"]))
)";

TEST(OrvLsfsJson, AListingWithHostileNamesParses) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string image = START + entry("q\"uote\\back", "txt", "1") +
                              entry("tab\tnew\nline", "bin", "22") +
                              entry("caf\xc3\xa9 \xff\xfe", "d\x01t", "333") +
                              entry("\xe2\x80\xae"
                                    "rtl",
                                    "txt", pattern(70000)) +
                              END_RECORD;
    write_file(dir / "h.img", image);
    run_result listed = run_program(ORV_LSFS_PATH, dir, {"--json", "--sha256", "h.img"});
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
    write_file(dir / "h.json", listed.out);
    write_file(dir / "read.py", READ_JSON);
    run_result read = run_program("/usr/bin/python3", dir, {"read.py", "h.json", "h.img"});
    EXPECT_EQ(read.out, "ok 12\n");
    EXPECT_EQ(read.err, "");
}

// -d --json: the differences, each with its kind, path and figures.
TEST(OrvLsfsJson, DifferencesParse) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "a.img", GOOD);
    write_file(dir / "b.img", START + entry("bb", "dat", "yyyyy") + entry("a", "bin", "x") +
                                  entry("c\xff", "bin", "") + END_RECORD);
    run_result compared = run_program(ORV_LSFS_PATH, dir, {"-d", "a.img", "b.img", "--json"});
    EXPECT_EQ(compared.status, 1);
    write_file(dir / "d.json", compared.out);
    write_file(dir / "read.py", R"(
import json, sys
for d in json.load(open(sys.argv[1], encoding="utf-8"))["differences"]:
    print(d["kind"], d.get("path_hex", d["path"]), d["figures"], d.get("other_path", ""))
)");
    run_result read = run_program("/usr/bin/python3", dir, {"read.py", "d.json"});
    EXPECT_EQ(read.out, "size bb.dat [4, 5] \n"
                        "only-in-image 63ff2e62696e [] \n"
                        "order bb.dat [9, 9] a.bin\n"
                        "image image [537, 585] \n");
    EXPECT_EQ(read.err, "");
    // Where nothing differs, an empty array.
    run_result same = run_program(ORV_LSFS_PATH, dir, {"-d", "a.img", "a.img", "--json"});
    EXPECT_EQ(same.out, "{\"differences\": [\n]}\n");
    EXPECT_EQ(same.status, 0);
}

} // namespace
