// A file written whole before it takes its name, so that whatever stops a
// run leaves the old file or the new one: where the system can, a file
// with no name at all until it is whole, which nothing is left of after a
// kill; elsewhere one under a name of this tool's, ".orv-lsfs-N.new",
// taken only where nothing has it. A run never removes a name it did not
// make.
#pragma once

#include <string>

// A draft of the run's: closed, and its name (where it has one) removed,
// unless it took its file's name, however the run ends.
struct draft_file {
    int folder = -1;
    int fd = -1;
    std::string name; // empty while it has none

    draft_file() = default;
    draft_file(draft_file&& other) noexcept;
    draft_file& operator=(draft_file&& other) noexcept;
    ~draft_file();
};

// A draft in the folder, or the error that kept it from being made.
int start_draft(int folder, draft_file& draft);

// Gives `fd` (a file with no name, or a draft) a draft's name in the
// folder: the first one free.
int name_draft(int folder, int fd, std::string& name);

// Closes the draft (where it is open) and gives it the name `name` in its
// folder, replacing what is there.
int put_draft(draft_file& draft, const char* name);
