// Whether two output paths name the same file or directory, however they are
// spelled: relative or absolute, with "." or ".." parts, through symbolic
// links, or as hard links to one file.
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
    // Otherwise the absolute path with every existing part resolved and "."
    // and ".." folded away.
    std::string resolved;

    bool operator==(const PathKey&) const = default;
};

// The key of a path. Never throws for a path that cannot be resolved (one
// with a NUL byte, say): it then falls back to the text itself, so the tool
// reports whatever is wrong with it when it opens the path.
PathKey path_key(std::string_view path);

// True when both paths name the same target.
bool same_target(std::string_view a, std::string_view b);

}  // namespace splat
