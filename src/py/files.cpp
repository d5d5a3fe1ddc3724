// c_save_file and c_load_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "py/c_functions.hpp"

namespace vesk::adapt {

namespace {

// The operating system takes the path up to its first NUL byte, which
// would name another file: such paths are refused.
void refuse_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("path holds a NUL byte");
}

// A write to a pipe that nobody drains, or a read from a stalled network
// file system, can wait for ever. A signal that arrives meanwhile ends the
// system call early, with EINTR or, after some bytes, with a short count;
// either way the Python handlers run before the next call, and an
// exception they raise (KeyboardInterrupt) ends the transfer. Otherwise it
// goes on.
void interrupted() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Closes the descriptor when the call ends, on every path.
class fd_closer {
public:
    explicit fd_closer(int fd) : fd_(fd) {}
    ~fd_closer() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    // Closes now; false when closing reports an error.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

void c_save_file(std::string path, py::bytes data) {
    refuse_nul(path);
    // A bytes object never changes, so its own storage is written directly.
    const std::string_view bytes(data);
    // Not blocking, so that a pipe without reader is refused at once instead
    // of waiting for one; writes then block as usual.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) throw std::runtime_error("Could not open file for writing.");
    fd_closer closer(fd);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        throw std::runtime_error("Could not open file for writing.");
    // One write of all bytes; the system may take them in several pieces.
    const char* p = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t r = ::write(fd, p, left);
        if (r < 0 && errno == EINTR) {
            interrupted();
            continue;
        }
        if (r <= 0) {
            ok = false;
            break;
        }
        p += r;
        left -= static_cast<size_t>(r);
        if (left > 0) interrupted();
    }
    // Errors of delayed writes (a full disk over NFS) surface at close.
    ok = closer.close() && ok;
    if (!ok) throw std::runtime_error("File write error.");
}

py::bytes c_load_file(std::string path) {
    refuse_nul(path);
    // Not blocking, so that opening a pipe without writer returns at once
    // and is refused below; reads of regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("Could not open file for reading.");
    fd_closer closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Could not open file for reading.");
    // The size is the end position of the file as just opened. Files that
    // cannot be positioned at their end (most of /proc reports a size of 0
    // and refuses) are refused rather than read as empty.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("Could not open file for reading.");
    const size_t size = static_cast<size_t>(end);
    auto out = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!out) throw py::error_already_set();
    // A fresh bytes object is filled in place before anyone else sees it.
    char* p = PyBytes_AS_STRING(out.ptr());
    size_t got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd, p + got, size - got);
        if (r < 0 && errno == EINTR) {
            interrupted();
            continue;
        }
        if (r <= 0) throw std::runtime_error("File read error.");
        got += static_cast<size_t>(r);
        if (got < size) interrupted();
    }
    return out;
}

}  // namespace vesk::adapt
