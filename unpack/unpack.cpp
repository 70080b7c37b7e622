// orv-lsfs -x: the image is checked whole and every path planned before the
// folder is made or the first byte written. Each file is then created
// exclusively in a folder held open, never through a link, so that nothing
// planted in the folder meanwhile can send a byte outside it.
#include "unpack/unpack.h"

#include "common/file.h"
#include "image/image.h"
#include "image/walk.h"
#include "unpack/folder.h"
#include "unpack/plan.h"
#include "unpack/script.h"
#include "unpack/write.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// Everything decided before the first write: the folder made or what it
// holds looked at, and the image's own file refused as an output.
failure look_at_folder(unpack_run& run, const image_plan& plan, bool every) {
    folder_cursor& cursor = run.folder;
    file_status image;
    if (sys_status_of(run.reader.fd, image) == 0)
        run.image = image.identity;
    if (cursor.root < 0 && ends_in_parent(cursor.root_path, run.rules)) {
        if (failure failed = make_parents(cursor.root_path, run.rules))
            return failed;
        const std::string& path = cursor.root_path;
        if (failure failed = open_existing_folder(path.c_str(), path, cursor.root))
            return failed;
    }
    cursor.fd = cursor.root;
    if (cursor.root < 0) {
        const failure failed = make_new_folder(cursor.root_path, run.rules, cursor.root);
        cursor.fd = cursor.root;
        return failed;
    }
    if (failure failed = find_script(cursor, run.rules, run.script.found))
        return failed;
    return refuse_writing_over_image(run, plan, every);
}

// Then rebuild.sh made the script that fails where the script will be
// written (before any entry, so that none can take its place where the
// file system folds names in ways the plan does not know); `script` says
// whether it will.
failure prepare_folder(unpack_run& run, const image_plan& plan, bool every, bool& script) {
    script = false;
    if (failure failed = look_at_folder(run, plan, every))
        return failed;
    script_found& found = run.script.found;
    run.script.unfinished = found.reading == script_reading::unfinished;
    // The script as this run would write it stays, until a file it packs
    // (any file the run writes) is to be written.
    const bool same = every && plan.no_script.empty() && found.reading == script_reading::files &&
                      found.text == script_text(plan);
    found.text = {};
    script = every && plan.no_script.empty() &&
             (found.kind == name_kind::none || run.script.unfinished || same ||
              (found.kind == name_kind::file && run.overwrite));
    if (script && !same)
        return put_unfinished_script(run.folder, run.script);
    return {};
}

// The folder's files, once the folder is ready.
failure write_all_files(unpack_run& run, image_plan& plan, bool every, bool script) {
    if (every)
        if (failure failed = write_file(run, SHELL_FILE, {0, plan.prefix, -1}, {}))
            return failed;
    if (failure failed = write_entries(run, plan))
        return failed;
    if (failure failed = changed_failure(run.reader, run.image_path))
        return failed;
    return finish_script(run.folder, run.script, run.image_path, plan, every, script);
}

} // namespace

// Entries from this size on are kept apart: smaller ones cost about as
// much to copy as to name.
constexpr std::uint32_t KEPT_APART_MIN = 1 << 20;

apart_maker apart_files_for(const char* folder) {
    // The first call finds the folder, or its nearest parent that is there;
    // where that gives no file, none is asked for again.
    struct place {
        std::string near;
        bool known = false;
        bool none = false;
        std::uint64_t left = 0; // files it may still open
    };
    auto where = std::make_shared<place>();
    where->near = folder;
    // Most descriptors stay for the unpack itself, under a low limit too.
    where->left = std::min<std::uint64_t>(MAX_KEPT_APART, sys_open_files_limit() / 8);
    return [where](std::uint32_t size) {
        while (size >= KEPT_APART_MIN && where->left > 0 && !where->none) {
            std::string& near = where->near;
            opened_file made = open_unnamed(near.empty() ? "." : near.c_str());
            if (made.error == 0) {
                where->known = true;
                --where->left;
                return made.fd;
            }
            where->none = where->known || made.error != ENOENT || near.empty() || near == "/";
            const std::size_t cut = near.find_last_of('/', near.find_last_not_of('/'));
            near = cut == std::string::npos ? "" : cut == 0 ? "/" : near.substr(0, cut);
        }
        return -1;
    };
}

// The files kept apart that no entry's file took, let go however the
// unpack ends.
struct apart_files {
    image_plan& plan;
    ~apart_files() {
        for (planned_file& file : plan.files)
            if (file.apart >= 0)
                (void)sys_close_file(file.apart); // only its entry's file needs it
    }
};

// The plan, and the files kept apart handed to their entries.
failure plan_unpack(image_reader& reader, const char* image_path, const entry_walk& start,
                    const size_budget& budget, spooled_stream* spooled, image_plan& plan) {
    if (failure failed = plan_checked(reader, image_path, start, budget, plan))
        return failed;
    return spooled != nullptr ? take_kept_apart(plan, reader, *spooled) : failure{};
}

int unpack(const char* image_path, image_reader& reader, const entry_walk& start,
           const char* folder, failure& failed, const unpack_options& options,
           spooled_stream* spooled) {
    const path_rules rules = host_rules();
    image_plan plan;
    const apart_files kept_apart{plan};
    if ((failed = plan_unpack(reader, image_path, start, options.budget, spooled, plan)))
        return EXIT_FAILURE;
    unpack_run run{reader, image_path, rules, options.overwrite};
    run.folder.root_path = plain_folder(folder, rules);
    if ((failed = open_existing_folder(folder, run.folder.root_path, run.folder.root)))
        return EXIT_FAILURE;
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    note_placements(plan, image_path);
    const auto wanted = [](const planned_file& file) { return file.wanted; };
    // Packed again, some of the entries would make another image.
    const bool every = std::all_of(plan.files.begin(), plan.files.end(), wanted);
    if (!std::any_of(plan.files.begin(), plan.files.end(), wanted))
        return report_unmatched(image_path, chosen);
    bool script = false;
    if ((failed = prepare_folder(run, plan, every, script)) ||
        (failed = write_all_files(run, plan, every, script)))
        return EXIT_FAILURE;
    close_folders(run.folder);
    const int unmatched = report_unmatched(image_path, chosen);
    return run.folder.kept ? 1 : unmatched;
}
