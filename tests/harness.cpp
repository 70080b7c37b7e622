/*
 * Builds expected image bytes by hand, writes the files tests need, and runs a built tool in a
 * forked child to collect its output and status. run_program opens any FIFO, terminal or pipe and
 * prepares the arguments before the fork. start_child then redirects the streams, applies the
 * limit and execs, while the parent drains the watched descriptor in wait_reading. Streams sent to
 * the capture files are read back once the child has ended, and a setup that fails leaves the
 * status at -1.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h>
#define ORV_HAVE_PTY 1
#endif
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::string_literals;

std::string le32(std::uint32_t v) {
    // Lowest byte first: 0x01020304 becomes 04 03 02 01. The last shift leaves only eight bits, so
    // it needs no mask.
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

std::string header(const std::string& name, const std::string& type, std::uint32_t size) {
    std::string h = "\x70\x41\x17\x04"s + name.substr(0, 31);
    // After 4 magic bytes a 31-byte name ends at offset 35, so at least one zero follows it before
    // the type at 36.
    h.resize(36, '\0');
    h += type.substr(0, 3);
    // The type fills offsets 36 to 38 at most and 39 stays zero; the size then ends the header at
    // 44 bytes.
    h.resize(40, '\0');
    return h + le32(size);
}

std::string entry(const std::string& name, const std::string& type, const std::string& data) {
    // The outer remainder turns a fill of 4 into 0: 5 bytes of data get 3 zeros, 8 bytes get none.
    std::string padding((4 - data.size() % 4) % 4, '\0');
    return header(name, type, static_cast<std::uint32_t>(data.size())) + data + padding;
}

const std::string END_RECORD = "\x17\x04\x70\x41"s + std::string(40, '\0');

// Bytes that differ from one position to the next, so a misplaced block shows.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts it, so position 256 holds 1
    // where position 0 holds 0.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xFF);
    return data;
}

// A failed ASSERT returns from this function only: the test is marked failed, but the caller
// carries on.
void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

void rewrite_file(const fs::path& path, const std::string& data, std::int64_t since) {
    // File times can move in coarse ticks, so a write soon after the last may keep the same change
    // time. Pausing 100 microseconds between tries gives the clock about a second in all to move
    // on.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        write_file(path, data);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // `since` is in nanoseconds since the epoch, so seconds and nanoseconds are joined before
        // comparing.
        if (status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec != since)
            return;
        usleep(100);
    }
    FAIL() << path << ": change time does not move";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    // An empty file, or one that can't be opened, gives an empty string, not a failure.
    data << in.rdbuf();
    return data.str();
}

const std::string SHELL = "SHELL";
const component COMPONENTS[8] = {
    {"emu.bin", "emu", "bin", "e"},
    {"emuslow.bin", "emuslow", "bin", "es"},
    {"font.dat", "font", "dat", "fnt"},
    {"mapper0.bin", "mapper0", "bin", "map0"},
    {"mapper1.bin", "mapper1", "bin", "map1!"},
    {"mapper2.bin", "mapper2", "bin", ""},
    {"mapper3.bin", "mapper3", "bin", "mapper3"},
    {"mapper4.bin", "mapper4", "bin", "mapper_4"},
};

std::string fixed_lines() {
    std::string lines;
    for (const component& c : COMPONENTS)
        lines += std::string(c.path) + " " + c.name + " " + c.type + "\n";
    return lines;
}

std::string fixed_entries() {
    std::string entries;
    for (const component& c : COMPONENTS)
        entries += entry(c.name, c.type, c.data);
    return entries;
}

void write_fixed_files(const fs::path& dir, const std::vector<std::string>& without) {
    // Names in `without` must match the whole file name, such as "font.dat"; "font" would leave
    // nothing out.
    auto wanted = [&](const std::string& path) {
        return std::find(without.begin(), without.end(), path) == without.end();
    };
    if (wanted("shell.bin"))
        write_file(dir / "shell.bin", SHELL);
    for (const component& c : COMPONENTS)
        if (wanted(c.path))
            write_file(dir / c.path, c.data);
}

temp_dir::temp_dir(const fs::path& under) {
    std::string pattern = (under / "orv-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change, and root_
    // is taken from it afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // One level below root_, so that the stdout and stderr files run_program puts in the parent of
    // its `dir` are removed with the rest.
    fs::create_directory(work());
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    fs::remove_all(root_, ignored);
}

fs::path death_test_path(const std::string& name) {
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    // With parent process 1234, both sides get orv-reservation-1234 for "reservation": the parent
    // from getpid, the re-run child from getppid.
    const auto parent = child ? getppid() : getpid();
    return fs::temp_directory_path() / ("orv-" + name + "-" + std::to_string(parent));
}

bool testing_under_a_launcher() {
    return *ORV_LAUNCHER != '\0';
}

bool testing_windows_build() {
    return std::getenv("ORV_TEST_MKFS") != nullptr || std::getenv("ORV_TEST_LSFS") != nullptr;
}

namespace {

// Points the child's standard streams where `how` wants them; false if it
// can't. `stream` is the terminal or the pipe that the modes with one use.
bool set_up_streams(mode how, const char* image, const char* out_path, const char* err_path,
                    int stream) {
    if (how == mode::terminal)
        return dup2(stream, 1) >= 0 && dup2(stream, 2) >= 0;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    // A pipe given as `stream` takes precedence, so out_path is not created in the pipe modes. An
    // image opened here is truncated before the tool starts, as a shell's redirection would do.
    int out = stream >= 0 ? stream
              : how == mode::stdout_full
                  ? open("/dev/full", O_WRONLY)
                  : open(how == mode::stdout_to_image ? image : out_path, flags, 0644);
    // Combined output shares one descriptor and so one file offset; opening the file twice would
    // let the streams overwrite each other.
    int err = how == mode::combined_output
                  ? out
                  : open(how == mode::stderr_to_image ? image : err_path, flags, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        return false;
    // If the parent had a standard stream closed, open may have returned 0, 1 or 2, which must
    // stay open after dup2.
    if (out > 2)
        close(out);
    if (err > 2 && err != out)
        close(err);
    // Closed only after both opens, as a later open could take the freed number 1 and become
    // stdout again.
    if (how == mode::stdout_closed || how == mode::stdout_closed_without_dev)
        close(1);
    if (how == mode::stderr_closed || how == mode::stderr_closed_without_dev)
        close(2);
    return true;
}

// In a mount namespace of this process's own, which nothing outside sees,
// /dev becomes an empty tmpfs. Makes no allocation: it runs after a fork.
bool empty_dev() {
#ifdef __linux__
    // Without the privilege for a mount namespace alone, a new user namespace grants it within
    // itself.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    // Mounts are made private first, or the tmpfs over /dev could propagate to the namespace this
    // one was copied from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
#else
    return false;
#endif
}

// Runs in the child of a fork, where another thread of the tests may have
// held a lock: nothing here allocates.
[[noreturn]] void start_child(char* const argv[], const fs::path& dir, mode how,
                              std::uint64_t file_size_limit, const fs::path& out_path,
                              const fs::path& err_path, int stream) {
    const bool without_dev =
        how == mode::stdout_closed_without_dev || how == mode::stderr_closed_without_dev;
    // chdir comes before the streams are opened, so an image named by a relative argument is found
    // in `dir`. Any failure leaves through _exit, which skips the exit handlers and buffered
    // output inherited from the test process.
    if ((without_dev && !empty_dev()) || chdir(dir.c_str()) != 0 ||
        !set_up_streams(how, argv[1] != nullptr ? argv[1] : "", out_path.c_str(), err_path.c_str(),
                        stream))
        _exit(127);
    if (file_size_limit != NO_FILE_SIZE_LIMIT) {
        const rlimit limit = {file_size_limit, file_size_limit};
        // An ignored signal stays ignored across exec. Restoring the default here, and for SIGPIPE
        // below, leaves the tool's reaction to its own code rather than to the test runner's
        // settings.
        signal(SIGXFSZ, SIG_DFL);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
    }
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv);
    _exit(127);
}

// Appends what `fd` holds now; false once it has nothing more to give.
bool read_available(int fd, std::string& into, const image_watch& watch) {
    char buffer[65536];
    // `fd` must be non-blocking: EAGAIN ends the loop with true, while end of file or another
    // error gives false.
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            if (watch)
                watch(into.size());
        } else
            return n < 0 && errno == EAGAIN;
    }
}

// Waits for the child, reading `fd` (a FIFO or a terminal, or -1) as it
// goes; kills a child that runs too long.
int wait_reading(pid_t pid, int fd, std::string& into, const image_watch& watch) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(RUN_TIMEOUT_SECONDS);
    for (;;) {
        int status = 0;
        // Checked before reading, so that once the child is seen to have ended, the read below
        // finds everything it wrote.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (fd >= 0)
            read_available(fd, into, watch);
        if (done == pid) {
            if (fd >= 0)
                read_available(fd, into, watch);
            // A child ended by signal 9 gives 137, as in a shell.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG so that the killed child is reaped and leaves no zombie.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program ran past " << RUN_TIMEOUT_SECONDS << " s";
            return -1;
        }
        pollfd ready = {fd, POLLIN, 0};
        // Arriving data ends the poll early; with no descriptor, or nothing ready, the short sleep
        // keeps the loop from spinning.
        if (fd < 0 || poll(&ready, 1, 20) <= 0)
            usleep(2000);
    }
}

// A pseudo-terminal that passes bytes as they are, without turning a
// newline into CR LF.
bool open_raw_terminal([[maybe_unused]] int& master, [[maybe_unused]] int& slave) {
#ifdef ORV_HAVE_PTY
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return false;
    // Only the reading side is non-blocking; the tool's side keeps ordinary blocking writes.
    fcntl(master, F_SETFL, O_NONBLOCK);
    return true;
#else
    return false;
#endif
}

// The built tools, or what ORV_TEST_MKFS and ORV_TEST_LSFS name instead (a
// script that runs a Windows build under wine).
const char* tool_under_test(const char* program) {
    const char* other = nullptr;
    if (std::string(program) == ORV_MKFS_PATH)
        other = std::getenv("ORV_TEST_MKFS");
    else if (std::string(program) == ORV_LSFS_PATH)
        other = std::getenv("ORV_TEST_LSFS");
    return other != nullptr ? other : program;
}

// Made before the fork, as the child may not allocate.
std::vector<char*> argv_of(const char* program, const std::vector<std::string>& args) {
    // The pointers borrow from `program` and `args`, which must outlive the vector. execv needs
    // the null at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

bool terminal_available() {
#ifdef ORV_HAVE_PTY
    return true;
#else
    return false;
#endif
}

bool can_empty_dev() {
    // Tried in a child because unshare changes the calling process, and the tests must keep their
    // own /dev.
    pid_t pid = fork();
    if (pid == 0)
        _exit(empty_dev() && open("/dev/null", O_RDONLY) < 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

run_result run_program(const char* program, const fs::path& dir,
                       const std::vector<std::string>& args, mode how,
                       std::uint64_t file_size_limit, const image_watch& watch) {
    const fs::path out_path = dir.parent_path() / "stdout";
    const fs::path err_path = dir.parent_path() / "stderr";
    run_result result;
    // `watched` is the end the parent reads and `stream` the end the child writes to; -1 means the
    // mode has none.
    int watched = -1;
    int stream = -1;
    if (how == mode::image_to_pipe) {
        const fs::path fifo = dir / args.at(0);
        // The reader is opened before the fork, and without blocking, since no writer exists yet;
        // the tool's own open then finds a reader waiting.
        if (mkfifo(fifo.c_str(), 0644) != 0 ||
            (watched = open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) < 0)
            return result;
    }
    if (how == mode::terminal && !open_raw_terminal(watched, stream))
        return result;
    if (how == mode::stdout_to_pipe || how == mode::stdout_broken) {
        int ends[2];
        if (pipe(ends) != 0)
            return result;
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        watched = ends[0];
        stream = ends[1];
        // With the only read end closed before the fork, the tool's first write to stdout meets a
        // broken pipe.
        if (how == mode::stdout_broken) {
            close(watched);
            watched = -1;
        }
    }

    std::vector<char*> argv = argv_of(tool_under_test(program), args);
    // A run that never gets as far as its own output must not show the last one's.
    fs::remove(out_path);
    fs::remove(err_path);

    pid_t pid = fork();
    if (pid == 0)
        start_child(argv.data(), dir, how, file_size_limit, out_path, err_path, stream);
    // The parent's copy must go, or the reading end would never see the end of the output.
    if (stream >= 0)
        close(stream);
    std::string& watched_into = how == mode::image_to_pipe ? result.piped_image : result.out;
    result.status = pid < 0 ? -1 : wait_reading(pid, watched, watched_into, watch);
    if (watched >= 0)
        close(watched);
    // Pipe and terminal modes create no such file, so the output gathered while waiting is kept.
    if (fs::exists(out_path))
        result.out = read_file(out_path);
    if (fs::exists(err_path))
        result.err = read_file(err_path);
    return result;
}
