/*
 * Prints the SHA-256 lines of an image's entries, and checks an image against such lines. Both
 * ways make a plan of the image, mark the files the patterns choose, then digest stretches of it
 * in plan order, the leading one under SHELL_FILE first where every entry is taken. A check parses
 * the manifest before that into a map by path; entries mark the lines they take, and lines left
 * unmarked are reported last. Verdicts are counted, while a `failure` stops the run at once.
 */
#include "lsfs/manifest.h"

#include "common/file.h"
#include "common/output.h"
#include "common/text.h"
#include "image/digest.h"
#include "image/image.h"
#include "image/walk.h"
#include "lsfs/compare.h"
#include "unpack/plan.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace {

// A path as sha256sum writes it after a digest: `escaped` where it holds a
// backslash or a newline, each then written \\ and \n.
std::string sha256sum_name(std::string_view path, bool& escaped) {
    // The flag is handed back, not written here: the mark belongs at the very start of the output
    // line, before the digest or the verdict's path, so each caller adds it.
    escaped = path.find_first_of("\\\n") != std::string_view::npos;
    if (!escaped)
        return std::string(path);
    std::string name;
    for (char c : path)
        name += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return name;
}

// A line of the manifest: the digest it gives, where it is, and whether an
// entry took it.
struct listed_file {
    sha256_digest digest;
    std::size_t line;
    // Set even where the digest then differs, so that a FAILED path isn't also reported as not in
    // the image.
    bool taken = false;
};

// The map finds an entry's line; the vector keeps the order the map loses. Each path in `paths` is
// a key of `by_path`, which the check's last loop relies on.
struct manifest {
    std::unordered_map<std::string, listed_file> by_path;
    std::vector<std::string> paths; // in the manifest's order
};

// The digit's value, of either case, so 'b' and 'B' both give 11; -1 for any other character.
int hex_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// The path of a line's name as sha256sum reads it back; false where an
// escape is none it writes.
bool unescaped(std::string_view name, std::string& path) {
    // Appends to `path`, which the caller must have emptied.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            path.push_back(name[i]);
            continue;
        }
        // Steps onto the character after the backslash; the bounds test must come first, as a name
        // may end in a lone backslash.
        if (++i == name.size() || (name[i] != '\\' && name[i] != 'n'))
            return false;
        path.push_back(name[i] == 'n' ? '\n' : '\\');
    }
    return true;
}

// One line, "HASH  PATH" or "HASH *PATH" with a backslash first where the
// path is escaped; false where it is none.
bool read_line(std::string_view line, sha256_digest& digest, std::string& path) {
    const bool escaped = !line.empty() && line[0] == '\\';
    line.remove_prefix(escaped ? 1 : 0);
    const std::size_t hex = 2 * digest.size();
    // For a 32-byte digest, 64 hex digits, two separators and at least one character of path: 67
    // at the least. The length is tested first, so every index below stays inside the line.
    if (line.size() < hex + 3 || line[hex] != ' ' || (line[hex + 1] != ' ' && line[hex + 1] != '*'))
        return false;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(line[2 * i]), low = hex_value(line[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "a7" gives 10 * 16 + 7 = 167.
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    const std::string_view name = line.substr(hex + 2);
    path.clear();
    // Without the leading backslash, any backslash in the name stands for itself.
    if (!escaped)
        path.assign(name);
    return !escaped || unescaped(name, path);
}

// Stops at the first bad line. An empty text is no failure: it lists nothing. A blank line is too
// short to parse, and so is refused.
failure read_manifest(const char* manifest_path, const std::string& text, manifest& listed) {
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline; `at` then passes the end of the text, which ends the
        // loop.
        end = end == std::string::npos ? text.size() : end;
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        sha256_digest digest;
        std::string path;
        const std::string where = "line " + std::to_string(number + 1) + ": ";
        if (!read_line(line, digest, path))
            return {manifest_path, where + "not a line that sha256sum writes (HASH  PATH)"};
        // The key is the path with its escapes undone, so two spellings of one path collide.
        // emplace leaves the earlier line in place, and its number goes into the message.
        const auto made = listed.by_path.emplace(path, listed_file{digest, number + 1});
        if (!made.second)
            return {manifest_path, where + "names " + escape_text(path) + " as line " +
                                       std::to_string(made.first->second.line) + " does"};
        listed.paths.push_back(path);
    }
    return {};
}

// The manifest's text: a file's, or standard input's.
failure read_manifest_text(const char* manifest_path, std::string& text) {
    const bool standard_input = std::string_view(manifest_path) == "-";
    const opened_file in = standard_input ? opened_file{STDIN_FD, 0} : open_input(manifest_path);
    if (in.error != 0)
        return path_failure(manifest_path, in.error);
    std::vector<char> piece(READ_WINDOW_SIZE);
    int error = 0;
    for (;;) {
        const moved_bytes got = read_some(in.fd, piece.data(), piece.size());
        error = got.error;
        // A count of zero is the end of the input. An error leaves the loop too, so that the file
        // is closed before the error is reported.
        if (error != 0 || got.count == 0)
            break;
        text.append(piece.data(), got.count);
    }
    if (!standard_input)
        (void)sys_close_file(in.fd); // only read
    return error != 0 ? path_failure(manifest_path, error) : failure{};
}

// What a check says of one path, as sha256sum -c says it.
void say_verdict(std::string_view path, const char* verdict) {
    bool escaped = false;
    const std::string name = sha256sum_name(path, escaped);
    print_line((escaped ? "\\" : "") + name + ": " + verdict, true);
}

// What one check carries from entry to entry: the parsed lines, a reused digest context and the
// three counts that decide the exit status. `check` is a reference and must outlive the run.
struct check_run {
    const check_options& check;
    manifest listed;
    sha256_context context;
    std::size_t failed = 0, unlisted = 0, absent = 0;
};

// One stretch of the image against the manifest's line for its path.
failure check_one(check_run& run, image_reader& reader, const char* image_path,
                  std::string_view path, std::uint64_t offset, std::uint64_t size) {
    const auto found = run.listed.by_path.find(std::string(path));
    if (found == run.listed.by_path.end()) {
        // Counted and said without reading the entry's data, as there is no digest to compare it
        // with.
        ++run.unlisted;
        say_verdict(path, "not in the manifest");
        return {};
    }
    found->second.taken = true;
    sha256_digest digest;
    if (failure failed = digest_stretch(reader, image_path, offset, size, run.context, digest))
        return failed;
    const bool same = digest == found->second.digest;
    run.failed += same ? 0 : 1;
    // --quiet drops only the OK lines. A mismatch is no `failure`: the run goes on to the next
    // entry.
    if (!same || !run.check.quiet)
        say_verdict(path, same ? "OK" : "FAILED");
    return {};
}

// "WARNING: 1 computed checksum did NOT match", as sha256sum -c ends.
void warn_count(std::size_t count, const char* one, const char* many) {
    if (count != 0)
        warn_with_reason("orv-lsfs",
                         "WARNING: " + std::to_string(count) + " " + (count == 1 ? one : many));
}

} // namespace

// The path a\b gives \HASH  a\\b: one backslash ahead of the digest, and the one in the name
// doubled.
std::string manifest_line(const sha256_digest& digest, std::string_view path) {
    bool escaped = false;
    const std::string name = sha256sum_name(path, escaped);
    return (escaped ? "\\" : "") + sha256_hex(digest) + "  " + name;
}

int print_manifest(image_reader& reader, const char* image_path, const entry_walk& start,
                   const unpack_options& options, failure& failed) {
    image_plan plan;
    if ((failed = plan_checked(reader, image_path, start, options.budget, plan)))
        return EXIT_FAILURE;
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    sha256_context context;
    sha256_digest digest;
    const bool every = takes_every_entry(options);
    // The stretch before the entries, from offset 0 and `plan.prefix` bytes long. `digest` is
    // filled here only where `every` holds, hence the same test before printing it.
    if (every && (failed = digest_stretch(reader, image_path, 0, plan.prefix, context, digest)))
        return EXIT_FAILURE;
    if (every)
        print_line(manifest_line(digest, SHELL_FILE), true);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const planned_file& file = plan.files[i];
        if (!file.wanted)
            continue;
        // Lines go out as they are made, so a failure here can follow lines already printed; only
        // the exit status tells that the list is cut short.
        if ((failed = digest_stretch(reader, image_path, file.offset, file.size, context, digest)))
            return EXIT_FAILURE;
        print_line(manifest_line(digest, path_of(plan, i)), true);
    }
    // Asked after the last digest, since an earlier answer could not cover the reads that follow
    // it.
    if ((failed = changed_failure(reader, image_path)))
        return EXIT_FAILURE;
    return report_unmatched(image_path, chosen);
}

int check_manifest(image_reader& reader, const char* image_path, const entry_walk& start,
                   const unpack_options& options, const check_options& check, failure& failed) {
    check_run run{check, {}, {}};
    std::string text;
    image_plan plan;
    // The manifest is read and parsed first, so a malformed one ends the run before the image is
    // planned.
    if ((failed = read_manifest_text(check.manifest, text)) ||
        (failed = read_manifest(check.manifest, text, run.listed)) ||
        (failed = plan_checked(reader, image_path, start, options.budget, plan)))
        return TROUBLE;
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    const bool every = takes_every_entry(options);
    if (every && (failed = check_one(run, reader, image_path, SHELL_FILE, 0, plan.prefix)))
        return TROUBLE;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const planned_file& file = plan.files[i];
        if (file.wanted &&
            (failed = check_one(run, reader, image_path, path_of(plan, i), file.offset, file.size)))
            return TROUBLE;
    }
    // Lines the patterns take that no entry took; with patterns, never the
    // shell's.
    selection lines = start_selection(options);
    // `lines` is separate from `chosen`, so that matching manifest lines leaves alone what
    // report_unmatched is later told about the entries.
    for (const std::string& path : run.listed.paths) {
        const bool shell = path == SHELL_FILE;
        // With no patterns, every line not taken is absent. With patterns, a line they don't
        // choose is passed over, since its entry was never looked for.
        if (!run.listed.by_path.at(path).taken && (every || (!shell && is_chosen(lines, path)))) {
            ++run.absent;
            say_verdict(path, "not in the image");
        }
    }
    warn_count(run.failed, "computed checksum did NOT match", "computed checksums did NOT match");
    warn_count(run.unlisted, "entry is not in the manifest", "entries are not in the manifest");
    warn_count(run.absent, "listed file is not in the image", "listed files are not in the image");
    if ((failed = changed_failure(reader, image_path)))
        return TROUBLE;
    // Not passed on as it is, unlike in print_manifest: 1 here would mean that something differs.
    if (report_unmatched(image_path, chosen) != 0)
        return TROUBLE;
    // One unlisted entry is enough for DIFFERENT, even where every digest compared was the same.
    return run.failed + run.unlisted + run.absent == 0 ? SAME : DIFFERENT;
}
