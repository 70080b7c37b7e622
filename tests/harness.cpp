#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

std::string header(const std::string& name, const std::string& type, std::uint32_t size) {
    std::string h = "\x70\x41\x17\x04"s + name.substr(0, 31);
    h.resize(36, '\0');
    h += type.substr(0, 3);
    h.resize(40, '\0');
    return h + le32(size);
}

std::string entry(const std::string& name, const std::string& type, const std::string& data) {
    std::string padding((4 - data.size() % 4) % 4, '\0');
    return header(name, type, static_cast<std::uint32_t>(data.size())) + data + padding;
}

const std::string END_RECORD = "\x17\x04\x70\x41"s + std::string(40, '\0');

// Bytes that differ from one position to the next, so a misplaced block shows.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xFF);
    return data;
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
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

void write_fixed_files(const fs::path& dir, const std::vector<std::string>& without) {
    auto wanted = [&](const std::string& path) {
        return std::find(without.begin(), without.end(), path) == without.end();
    };
    if (wanted("shell.bin"))
        write_file(dir / "shell.bin", SHELL);
    for (const component& c : COMPONENTS)
        if (wanted(c.path))
            write_file(dir / c.path, c.data);
}

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "orv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directory(work());
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

run_result run_program(const char* program, const fs::path& dir,
                       const std::vector<std::string>& args, mode how,
                       std::uint64_t file_size_limit) {
    const fs::path out_path = dir.parent_path() / "stdout";
    const fs::path err_path = dir.parent_path() / "stderr";
    const bool combined = how == mode::combined_output;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (how == mode::image_to_pipe && mkfifo((dir / args.at(0)).c_str(), 0644) != 0)
        return {};

    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = combined ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (file_size_limit != 0) {
            const rlimit limit = {file_size_limit, file_size_limit};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    run_result result;
    if (how == mode::image_to_pipe)
        result.piped_image = read_file(dir / args.at(0));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    if (!combined)
        result.err = read_file(err_path);
    return result;
}
