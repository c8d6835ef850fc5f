// Native stand-in of the Windows file calls, on POSIX.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "host/base/atomic_file.h"

namespace quillspring {
namespace {

// Stores the code only when the caller asked for one, and turns 0 into EIO so a failure never
// reports 0. It returns false so callers can return its result directly.
bool Fail(unsigned long* error_code, int err) {
    if (error_code) *error_code = static_cast<unsigned long>(err ? err : EIO);
    return false;
}

// Closes the descriptor when it leaves scope. -1 means no descriptor, so a failed open needs no
// close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

bool ReplaceFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           unsigned long* error_code) {
    const std::string target = path.string();
    // The temporary sits in the target's own directory, so the rename stays on one file system.
    // For example, "settings.json" is written first as "settings.json.tmp".
    const std::string tmp = target + ".tmp";
    int err = 0;
    {
        // O_TRUNC discards what an interrupted earlier save left behind. 0600 limits a newly
        // created file to its owner.
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (f.fd < 0) return Fail(error_code, errno);
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop resumes at done. EINTR retries, and a
        // zero-byte write is recorded as EIO so the loop cannot spin forever.
        while (done < bytes.size() && err == 0) {
            ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                err = n < 0 ? errno : EIO;
            else
                done += static_cast<size_t>(n);
        }
        // The bytes reach storage before the rename gives them the target's name. The closing
        // brace then closes the descriptor before the rename.
        if (err == 0 && ::fsync(f.fd) != 0) err = errno;
    }
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    // Every failure after the open removes the temporary, which leaves the target untouched.
    if (err != 0) {
        ::unlink(tmp.c_str());
        return Fail(error_code, err);
    }
    return true;
}

FileReadResult ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                             size_t max_bytes, unsigned long* error_code) {
    // Cleared first, so every failure return leaves out empty.
    out.clear();
    Fd f{::open(path.string().c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        int err = errno;
        if (error_code) *error_code = static_cast<unsigned long>(err);
        // Only a missing file or a missing folder on the path counts as NotFound. Permission and
        // other errors are Failed.
        return (err == ENOENT || err == ENOTDIR) ? FileReadResult::NotFound
                                                 : FileReadResult::Failed;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        Fail(error_code, errno);
        return FileReadResult::Failed;
    }
    if (S_ISDIR(st.st_mode)) {
        Fail(error_code, EISDIR);
        return FileReadResult::Failed;
    }
    // With max_bytes 100, a 101-byte file is rejected and a 100-byte file passes.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
        Fail(error_code, EFBIG);
        return FileReadResult::Failed;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(f.fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Fail(error_code, errno);
            out.clear();
            return FileReadResult::Failed;
        }
        // Reaching end of file before the stat size means the file shrank. The resize below trims
        // out to the bytes actually read.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return FileReadResult::Ok;
}

} // namespace quillspring
