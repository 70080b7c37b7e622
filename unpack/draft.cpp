/*
 * Keeps a half-written file away from the name it is meant for. start_draft opens the draft,
 * unnamed or under a spare name; put_draft links it if it is still unnamed, closes it and renames
 * it over the target. The draft_file's destructor closes or removes what it still holds, through a
 * folder descriptor it does not own and which must outlive it.
 */
#include "unpack/draft.h"

#include "common/file.h"
#include "common/system.h"

#include <cerrno>
#include <utility>

namespace {

// `take(name)` on each draft name from the first, past those taken
// (EEXIST); the name it took in `name`, or its error.
template <typename taker> int take_free_name(const taker& take, std::string& name) {
    for (unsigned long n = 1;; ++n) {
        std::string tried = ".orv-lsfs-" + std::to_string(n) + ".new";
        const int error = take(tried.c_str());
        if (error == EEXIST)
            continue;
        if (error == 0)
            name = std::move(tried);
        return error;
    }
}

} // namespace

draft_file::draft_file(draft_file&& other) noexcept {
    *this = std::move(other);
}

draft_file& draft_file::operator=(draft_file&& other) noexcept {
    // Swapping hands the old draft to `other`, so `draft = {}` in start_draft cleans up an earlier
    // draft as the temporary dies.
    std::swap(folder, other.folder);
    std::swap(fd, other.fd);
    std::swap(name, other.name);
    return *this;
}

draft_file::~draft_file() {
    // The failure that left it is what is said.
    if (fd >= 0)
        (void)sys_close_file(fd);
    if (!name.empty())
        (void)sys_remove_at(folder, name.c_str());
}

int start_draft(int folder, draft_file& draft) {
    draft = {};
    draft.folder = folder;
    opened_file made = open_unnamed_at(folder);
    if (made.error == 0) {
        draft.fd = made.fd;
        return 0;
    }
    if (made.error != EOPNOTSUPP)
        return made.error;
    return take_free_name(
        [&](const char* name) {
            made = create_new_at(folder, name);
            draft.fd = made.fd;
            return made.error;
        },
        draft.name);
}

int name_draft(int folder, int fd, std::string& name) {
    return take_free_name([&](const char* tried) { return sys_link_unnamed(fd, folder, tried); },
                          name);
}

int put_draft(draft_file& draft, const char* name) {
    // Linking an unnamed file needs its open descriptor, so it comes before the close.
    int error = draft.name.empty() ? name_draft(draft.folder, draft.fd, draft.name) : 0;
    const int closed = draft.fd >= 0 ? sys_close_file(draft.fd) : 0;
    draft.fd = -1;
    // The first error is kept, and a failed close stops the rename, so the old file stays.
    error = error != 0 ? error : closed;
    if (error == 0)
        error = sys_rename_at(draft.folder, draft.name.c_str(), name);
    if (error == 0)
        draft.name.clear();
    return error;
}
