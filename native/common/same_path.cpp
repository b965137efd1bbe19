#include "common/same_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace splat {

PathKey path_key(std::string_view path) {
    PathKey key;
    const std::string text(path);
    if (text.find('\0') != std::string::npos) {
        key.resolved = text;
        return key;
    }
    struct stat st;
    if (!text.empty() && ::stat(text.c_str(), &st) == 0) {
        key.exists = true;
        key.device = st.st_dev;
        key.inode = st.st_ino;
        return key;
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(text, error);
    if (error) {
        key.resolved = text;
        return key;
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    // A trailing separator names the same directory as its absence.
    std::string out = (error ? absolute.lexically_normal() : resolved.lexically_normal()).string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    key.resolved = out;
    return key;
}

bool same_target(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

}  // namespace splat
