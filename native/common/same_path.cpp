#include "common/same_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace splat {
namespace {

// The kernel follows at most this many links in one lookup; past that it
// gives up with ELOOP, and so does the walk below.
constexpr int max_link_hops = 40;

// Link texts longer than this are not read (the kernel keeps them below
// PATH_MAX, 4096 bytes, anyway).
constexpr std::size_t max_link_text = 65536;

std::optional<PathKey> identity_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    PathKey key;
    key.exists = true;
    key.device = st.st_dev;
    key.inode = st.st_ino;
    return key;
}

std::optional<std::string> working_directory() {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() >= max_link_text) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    return buffer;
}

// The text of the link at path, or nothing when it cannot be read.
std::optional<std::string> link_text(const std::string& path, std::size_t size_hint) {
    std::string buffer(size_hint + 1 > 256 ? size_hint + 1 : 256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        // Possibly cut: read again with more room.
        if (buffer.size() >= max_link_text) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// at is an absolute path, "/" or without a trailing separator.
void push_part(std::string& at, std::string_view part) {
    if (at.size() > 1) at += '/';
    at += part;
}

void pop_part(std::string& at) {
    const std::size_t slash = at.rfind('/');
    at.resize(slash == 0 ? 1 : slash);
}

// Walks path from the directory at (absolute, with every link in it
// resolved) and leaves in at the path it leads to, as `realpath -m` does:
// "." and empty parts are skipped; ".." goes to the parent of what at names
// by then (for a missing part, the folder it would lie in); a link met at
// any depth is replaced by its target, a relative one read from the folder
// the link lies in; a part that is missing or cannot be examined is taken
// as it is spelled. A part whose lookup follows more than max_link_hops
// links (a loop, say) stands for itself: the outermost walk takes that part
// as spelled, nested walks return false to pass that on.
bool walk(std::string& at, std::string_view path, int& hops, bool outermost) {
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            pop_part(at);
            continue;
        }
        std::string next = at;
        push_part(next, part);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at = std::move(next);
            continue;
        }
        const std::optional<std::string> target =
            ++hops > max_link_hops ? std::nullopt
                                   : link_text(next, static_cast<std::size_t>(st.st_size));
        std::string through = target && !target->empty() && target->front() == '/' ? "/" : at;
        if (target && !target->empty() && walk(through, *target, hops, false)) {
            at = std::move(through);
        } else if (hops > max_link_hops && !outermost) {
            return false;
        } else {
            // A loop, a chain too long, or a link that cannot be read: the
            // lookup of this part fails, so it stands for itself.
            at = std::move(next);
        }
    }
    return true;
}

}  // namespace

PathKey path_key(std::string_view path) {
    PathKey key;
    const std::string text(path);
    if (text.empty() || text.find('\0') != std::string::npos) {
        key.resolved = text;
        return key;
    }
    if (std::optional<PathKey> existing = identity_of(text)) return *existing;

    std::string at = "/";
    if (text.front() != '/') {
        std::optional<std::string> cwd = working_directory();
        if (!cwd || cwd->empty() || cwd->front() != '/') {
            key.resolved = text;
            return key;
        }
        at = std::move(*cwd);
        while (at.size() > 1 && at.back() == '/') at.pop_back();
    }
    int hops = 0;
    walk(at, text, hops, true);
    // A ".." after a missing part can lead back to a target that exists;
    // it is then the same file as any other path to that target.
    if (std::optional<PathKey> existing = identity_of(at)) return *existing;
    key.resolved = std::move(at);
    return key;
}

bool same_target(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

bool same_open_file(int fd_a, int fd_b) noexcept {
    struct stat a, b;
    if (::fstat(fd_a, &a) != 0 || ::fstat(fd_b, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace splat
