// The system calls of system.h on Windows, through the C runtime's wide,
// 64-bit calls.
// Paths arrive as UTF-8 and are widened here, so that any name the file
// system holds can be named; every file is opened in binary mode, as images
// and inputs are bytes.
#include "common/system.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <windows.h>

#include <shellapi.h>

namespace {

std::wstring widen(const char* path) {
    int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), length);
    wide.pop_back();
    return wide;
}

std::string narrow(const wchar_t* text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

// The volume serial number and file index, which tell hard links and two
// names of one file apart from two files.
bool identity_of(HANDLE handle, file_identity& identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    identity = {info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

// The runtime counts bytes in an unsigned int; a larger request is made in
// parts by the callers' loops.
unsigned int runtime_count(std::size_t length) {
    return length > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(length);
}

void status_from(const struct _stat64& from, file_status& status) {
    status.size = static_cast<std::uint64_t>(from.st_size);
    status.regular = (from.st_mode & _S_IFMT) == _S_IFREG;
    status.directory = (from.st_mode & _S_IFMT) == _S_IFDIR;
    status.character_device = (from.st_mode & _S_IFMT) == _S_IFCHR;
    status.change_time = static_cast<std::int64_t>(from.st_mtime) * 1000000000;
}

opened_file opened(int fd) {
    return {fd, fd < 0 ? errno : 0};
}

moved_bytes moved(int n) {
    return n < 0 ? moved_bytes{0, errno} : moved_bytes{static_cast<std::size_t>(n), 0};
}

int error_of(int result) {
    return result == 0 ? 0 : errno;
}

// The runtime's error number for the last failed call of the Windows API.
int last_error() {
    switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_NAME:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

opened_file opened_handle(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE)
        return {-1, last_error()};
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        CloseHandle(handle);
        return {-1, EMFILE};
    }
    _setmode(fd, _O_BINARY);
    return {fd, 0};
}

// The folder's whole path, as \\?\C:\..., with `name` added: what is made
// in it is named from the folder it holds open, which no one can rename or
// remove meanwhile.
bool path_in(int folder, const char* name, std::wstring& path) {
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(folder));
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (length == 0)
        return false;
    path.assign(length, L'\0');
    length = GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= path.size())
        return false;
    path.resize(length);
    path += L'\\';
    path += widen(name);
    return true;
}

// Held open without FILE_SHARE_DELETE, so that the folder stays where it is.
opened_file open_folder_wide(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {-1, last_error()};
    BY_HANDLE_FILE_INFORMATION info;
    int error = 0;
    if (!GetFileInformationByHandle(handle, &info))
        error = last_error();
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        error = ELOOP;
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        error = ENOTDIR;
    if (error != 0) {
        CloseHandle(handle);
        return {-1, error};
    }
    return opened_handle(handle, _O_RDONLY);
}

} // namespace

char** utf8_arguments(int argc, char** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc)
        return argv;
    for (int i = 0; i < count; ++i)
        texts.push_back(narrow(wide[i]));
    LocalFree(wide);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

bool reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) == -1 && _wopen(L"NUL", _O_RDONLY | _O_BINARY) != fd)
            return false;
        _setmode(fd, _O_BINARY);
    }
    // Names are UTF-8 bytes; a console shows them as such.
    if (_isatty(1) || _isatty(2))
        SetConsoleOutputCP(CP_UTF8);
    return true;
}

// CreateProcess takes a command line of at most 32767 UTF-16 units, and
// UTF-8 never has fewer bytes than that has units; the environment goes
// apart from it.
argument_limits sys_argument_limits_now() {
    constexpr std::uint64_t COMMAND_LINE_MAX = 32767;
    return {COMMAND_LINE_MAX};
}

bool sys_is_terminal(int fd) {
    return _isatty(fd) != 0;
}

// Without LCMAP_LINGUISTIC_CASING, the casing the file system uses.
std::string sys_upper_case_name(const std::string& name) {
    std::wstring wide = widen(name.c_str());
    std::wstring upper(wide.size(), L'\0');
    const int length = static_cast<int>(wide.size());
    if (length == 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), length,
                                     upper.data(), length, nullptr, nullptr, 0) != length)
        return name;
    return narrow(upper.c_str());
}

opened_file sys_open_input(const char* path) {
    return opened(_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
}

// No FIFO waits for a writer here.
opened_file sys_open_input_without_waiting(const char* path) {
    return sys_open_input(path);
}

opened_file sys_open_existing(const char* path) {
    return opened(_wopen(widen(path).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT));
}

opened_file sys_create_new(const char* path) {
    return opened(_wopen(widen(path).c_str(),
                         _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE));
}

// Links are not read here: an image named by a dangling one is not created.
int sys_read_link(const char*, std::string&) {
    return EINVAL;
}

moved_bytes sys_read_some(int fd, void* buffer, std::size_t length) {
    return moved(_read(fd, buffer, runtime_count(length)));
}

moved_bytes sys_read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0)
        return {0, errno};
    return sys_read_some(fd, buffer, length);
}

moved_bytes sys_write(int fd, const void* data, std::size_t length) {
    return moved(_write(fd, data, runtime_count(length)));
}

moved_bytes sys_write_at(int fd, std::uint64_t offset, const void* data, std::size_t length) {
    __int64 position = _telli64(fd);
    if (position < 0 || _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0)
        return {0, errno};
    moved_bytes n = sys_write(fd, data, length);
    if (_lseeki64(fd, position, SEEK_SET) < 0 && n.error == 0)
        return {n.count, errno};
    return n;
}

int sys_close_file(int fd) {
    return error_of(_close(fd));
}

int sys_remove_file(const char* path) {
    return error_of(_wunlink(widen(path).c_str()));
}

int sys_status_by_path(const char* path, file_status& status) {
    const std::wstring wide = widen(path);
    struct _stat64 from;
    if (_wstat64(wide.c_str(), &from) != 0)
        return errno;
    status_from(from, status);
    // Opened for its attributes only, and shared every way, so that no
    // other program is kept from the file meanwhile.
    HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        identity_of(handle, status.identity);
        CloseHandle(handle);
    }
    return 0;
}

int sys_status_of(int fd, file_status& status) {
    struct _stat64 from;
    if (_fstat64(fd, &from) != 0)
        return errno;
    status_from(from, status);
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle != INVALID_HANDLE_VALUE && !identity_of(handle, status.identity))
        status.identity = {};
    // The C runtime gives whole seconds of the last write; the handle gives
    // the last change, to 100 ns.
    FILE_BASIC_INFO basic;
    if (handle != INVALID_HANDLE_VALUE &&
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        status.change_time = static_cast<std::int64_t>(basic.ChangeTime.QuadPart) * 100;
    return 0;
}

int sys_seek_length(int fd, std::uint64_t& length) {
    __int64 end = _lseeki64(fd, 0, SEEK_END);
    if (end < 0)
        return errno;
    length = static_cast<std::uint64_t>(end);
    return 0;
}

// _chsize_s grows a file by writing zeros into it; SetEndOfFile grows it as
// ftruncate does, without writing. The descriptor's position is kept.
int sys_cut_file(int fd, std::uint64_t length) {
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return EBADF;
    LARGE_INTEGER zero{}, at{}, end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(handle, zero, &at, FILE_CURRENT) ||
        !SetFilePointerEx(handle, end, nullptr, FILE_BEGIN))
        return last_error();
    const int error = SetEndOfFile(handle) ? 0 : last_error();
    SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
    return error;
}

temporary_file sys_open_temporary(const char* folder, const char* name_start) {
    std::wstring base = widen(folder);
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/')
        base += L'\\';
    // A name of its own: this process's, and a count that moves on where
    // one is taken.
    const std::wstring own =
        base + widen(name_start) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring name = own + std::to_wstring(attempt) + L".tmp";
        int fd = _wopen(name.c_str(),
                        _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_SHORT_LIVED,
                        _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) {
            temporary_file made;
            made.fd = fd;
            made.error = fd >= 0 ? 0 : errno;
            return made;
        }
    }
    temporary_file none;
    none.error = EEXIST;
    return none;
}

std::string sys_temporary_folder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    return length == 0 || length > MAX_PATH ? std::string(".") : narrow(folder);
}

int sys_make_folder(const char* path) {
    return error_of(_wmkdir(widen(path).c_str()));
}

opened_file sys_open_folder(const char* path) {
    return open_folder_wide(widen(path));
}

int sys_folder_is_empty(int folder, bool& empty) {
    std::wstring pattern;
    if (!path_in(folder, "*", pattern))
        return last_error();
    WIN32_FIND_DATAW item;
    HANDLE search = FindFirstFileW(pattern.c_str(), &item);
    if (search == INVALID_HANDLE_VALUE)
        return last_error();
    empty = true;
    do {
        if (std::wcscmp(item.cFileName, L".") != 0 && std::wcscmp(item.cFileName, L"..") != 0)
            empty = false;
    } while (empty && FindNextFileW(search, &item));
    FindClose(search);
    return 0;
}

int sys_make_folder_at(int folder, const char* name) {
    std::wstring path;
    if (!path_in(folder, name, path))
        return last_error();
    return CreateDirectoryW(path.c_str(), nullptr) ? 0 : last_error();
}

opened_file sys_open_folder_at(int folder, const char* name) {
    std::wstring path;
    if (!path_in(folder, name, path))
        return {-1, last_error()};
    return open_folder_wide(path);
}

opened_file sys_create_new_at(int folder, const char* name) {
    std::wstring path;
    if (!path_in(folder, name, path))
        return {-1, last_error()};
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return opened_handle(handle, _O_WRONLY);
}

// A reparse point is opened as itself, and refused.
opened_file sys_open_input_at(int folder, const char* name) {
    std::wstring path;
    if (!path_in(folder, name, path))
        return {-1, last_error()};
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {-1, last_error()};
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(handle);
        return {-1, ELOOP};
    }
    return opened_handle(handle, _O_RDONLY);
}

std::uint64_t sys_open_files_limit() {
    return static_cast<std::uint64_t>(_getmaxstdio());
}

opened_file sys_open_unnamed(const char*) {
    return {-1, EOPNOTSUPP};
}

opened_file sys_open_unnamed_at(int) {
    return {-1, EOPNOTSUPP};
}

int sys_link_unnamed(int, int, const char*) {
    return EOPNOTSUPP;
}

// A reparse point at `to` is replaced, not followed.
int sys_rename_at(int folder, const char* from, const char* to) {
    std::wstring old_path;
    std::wstring new_path;
    if (!path_in(folder, from, old_path) || !path_in(folder, to, new_path))
        return last_error();
    return MoveFileExW(old_path.c_str(), new_path.c_str(), MOVEFILE_REPLACE_EXISTING)
               ? 0
               : last_error();
}

int sys_remove_at(int folder, const char* name) {
    std::wstring path;
    if (!path_in(folder, name, path))
        return last_error();
    return DeleteFileW(path.c_str()) ? 0 : last_error();
}

int sys_list_folder(const char* path, std::vector<std::string>& names) {
    WIN32_FIND_DATAW item;
    HANDLE search = FindFirstFileW((widen(path) + L"\\*").c_str(), &item);
    if (search == INVALID_HANDLE_VALUE)
        return last_error();
    do {
        const std::string name = narrow(item.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(search, &item));
    const int error = GetLastError() == ERROR_NO_MORE_FILES ? 0 : last_error();
    FindClose(search);
    return error;
}

// A reparse point (a link or a junction) is a link.
int sys_kind_at(int folder, const char* name, name_kind& kind) {
    std::wstring path;
    kind = name_kind::none;
    if (!path_in(folder, name, path))
        return last_error();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : last_error();
    }
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? name_kind::link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? name_kind::folder
                                                       : name_kind::file;
    return 0;
}
