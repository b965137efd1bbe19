// Whether two output paths name the same file or directory, however they are
// spelled: relative or absolute, with "." or ".." parts, through symbolic
// links (also links to a target that does not exist yet), or as hard links
// to one file.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace splat {

// What an output path names. Paths with equal keys name one target.
struct PathKey {
    // Device and inode of the target when it exists (then the text is empty).
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Otherwise the absolute path that the path leads to, resolved as
    // `realpath -m` resolves it: every symbolic link followed, the last part
    // included, whether or not its target exists, "." and ".." folded away,
    // without a trailing separator. A link that cannot be followed (a loop
    // of links, or a chain longer than the kernel follows) stands for itself.
    std::string resolved;

    bool operator==(const PathKey&) const = default;
};

// The key of a path. Paths that the system resolves to one target get one
// key, also when one of them gets there only once missing folders are made
// ("new/../out.bin" and an existing "out.bin"); one exception: a target not
// there yet, reached through two mounts of one folder, gets two keys. Never
// throws for a path that cannot be resolved (an empty one, one with a NUL
// byte, or a relative one when the working directory is gone): it then
// falls back to the text itself, so the tool reports whatever is wrong with
// it when it opens it.
PathKey path_key(std::string_view path);

// True when both paths name the same target.
bool same_target(std::string_view a, std::string_view b);

// True when two open files are one file (one device and inode): what no
// path can tell before the file exists, as for a file made through one of
// two mounts of one folder.
bool same_open_file(int fd_a, int fd_b) noexcept;

}  // namespace splat
