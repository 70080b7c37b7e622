#include "unpack/draft.h"

#include "common/file.h"
#include "common/system.h"

#include <cerrno>

namespace {

std::string numbered_draft(unsigned long n) {
    return ".orv-lsfs-" + std::to_string(n) + ".new";
}

} // namespace

int start_draft(int folder, draft_file& draft) {
    draft = {};
    opened_file made = open_unnamed_at(folder);
    if (made.error == 0) {
        draft.fd = made.fd;
        return 0;
    }
    if (made.error != EOPNOTSUPP)
        return made.error;
    for (unsigned long n = 1;; ++n) {
        std::string name = numbered_draft(n);
        made = create_new_at(folder, name.c_str());
        if (made.error == EEXIST)
            continue;
        if (made.error == 0) {
            draft.fd = made.fd;
            draft.name = std::move(name);
        }
        return made.error;
    }
}

int name_draft(int folder, int fd, std::string& name) {
    for (unsigned long n = 1;; ++n) {
        std::string tried = numbered_draft(n);
        const int error = sys_link_unnamed(fd, folder, tried.c_str());
        if (error == EEXIST)
            continue;
        if (error == 0)
            name = std::move(tried);
        return error;
    }
}

int put_draft(int folder, draft_file& draft, const char* name) {
    int error = draft.name.empty() ? name_draft(folder, draft.fd, draft.name) : 0;
    const int closed = draft.fd >= 0 ? sys_close_file(draft.fd) : 0;
    draft.fd = -1;
    error = error != 0 ? error : closed;
    if (error == 0)
        error = sys_rename_at(folder, draft.name.c_str(), name);
    if (error == 0)
        draft.name.clear();
    return error;
}

void drop_draft(int folder, const draft_file& draft) {
    if (!draft.name.empty())
        (void)sys_remove_at(folder, draft.name.c_str()); // the run's own; its failure is said
}
