/*
 * Writes a split_ply configuration as indented JSON. ObjectWriter opens an object when it is
 * constructed. Each member after the first is prefixed with a comma, and each member starts on a
 * new line indented to its depth. The writer must be closed once after the last member.
 * config_to_json drives one writer for the top level and hands each patch to append_patch, one
 * level deeper. Non-finite numbers are written as null.
 */
#include "json/records.hpp"

#include "json/text.hpp"

#include <cmath>

namespace splat::json {

namespace {

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
}

void append_value(std::string& out, double value) {
    if (std::isfinite(value)) {
        append_number(out, value);
    } else {
        out += "null";
    }
}

void append_value(std::string& out, const std::string& value) { append_json_string(out, value); }

// Writes the members of one object; `depth` is the depth of its members.
class ObjectWriter {
public:
    ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }

    template <class T>
    void member(std::string_view name, const T& value) {
        key(name);
        append_value(out_, value);
    }

    // Starts a member; its value is written next by the caller.
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        newline(out_, depth_);
        append_json_string(out_, name);
        out_ += ": ";
    }

    void close() {
        // The closing brace sits one level out from the members; a patch whose members are at
        // depth 3 closes at four spaces.
        newline(out_, depth_ - 1);
        out_ += '}';
    }

private:
    std::string& out_;
    int depth_;
    bool first_ = true;
};

void append_patch(std::string& out, const PatchRecord& patch, int depth) {
    ObjectWriter w(out, depth + 1);
    w.member("min_x", patch.min_x);
    w.member("min_y", patch.min_y);
    w.member("max_x", patch.max_x);
    w.member("max_y", patch.max_y);
    w.member("output_file", patch.output_file);
    w.close();
}

}  // namespace

std::string config_to_json(const ConfigRecord& config) {
    std::string out;
    ObjectWriter w(out, 1);
    w.member("input_file", config.input_file);
    w.member("sample_percentage", config.sample_percentage);
    w.member("minZ", config.min_z);
    w.member("maxZ", config.max_z);
    w.key("patches");
    out += '[';
    // An empty list stays "[]" with no line break inside.
    if (!config.patches.empty()) {
        bool first = true;
        for (const PatchRecord& patch : config.patches) {
            if (!first) out += ',';
            first = false;
            // Each patch starts on its own line at depth 2, four spaces. Its members go to depth
            // 3, six spaces, and its brace comes back to depth 2.
            newline(out, 2);
            append_patch(out, patch, 2);
        }
        newline(out, 1);
    }
    out += ']';
    w.close();
    return out;
}

}  // namespace splat::json
