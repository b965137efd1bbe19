// The configuration reader: one engine that reads a JSON text into a record
// described by a field table.
//
// A record is read from a JSON object whose keys are its field names, or from
// a JSON array of its values in field order. In an object, keys that are not
// fields are skipped (their values must still be well-formed JSON, of any
// depth, and may repeat), a field given twice is an error, and after the
// whole object has been read the first missing required field in table order
// is named. In an array, elements after the end take their field's default,
// and a required field past the end is an "invalid length" error. null is
// accepted only by optional fields; integers are accepted by float fields;
// unsigned fields take integer literals only. After the record only JSON
// white space may follow. Every error is a JsonError whose message ends with
// " at line {L} column {C}" (line from 1, column in bytes).
//
// Defaults come from the record type's own member initialisers: the reader
// starts from a default-constructed record and writes only the fields given.
#pragma once

#include "json/records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace splat::json {

enum class Kind {
    Float,       // double, "f64" in messages
    Unsigned,    // std::uint64_t, "u64" in messages
    Boolean,     // bool
    Text,        // std::string
    TextList,    // std::vector<std::string>
    RecordList,  // std::vector<R> of another described record
};

enum class Presence {
    Required,   // no default: an object must name it, an array must reach it
    Defaulted,  // absent: the member keeps its initial value
    Optional,   // std::optional member; absent or null: none
};

struct RecordTable;

struct FieldEntry {
    std::string_view name;  // the JSON key
    Kind kind;
    Presence presence;
    const RecordTable* element;   // the element record of a RecordList
    void* (*slot)(void* record);  // the member (or its std::optional)
    void* (*append)(void* list);  // RecordList: appends a default element
};

struct RecordTable {
    std::string_view name;  // as in "struct Config"
    std::span<const FieldEntry> fields;
};

// Reads the whole text as one record into `record`, an object of the type the
// table describes (default-constructed by the caller). Throws JsonError.
void read_record(std::string_view text, const RecordTable& table, void* record);

template <class R>
R read_record_as(std::string_view text, const RecordTable& table) {
    R record{};
    read_record(text, table, &record);
    return record;
}

namespace detail {

template <class T>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

template <class T>
struct KindOf;
template <>
struct KindOf<double> {
    static constexpr Kind kind = Kind::Float;
};
template <>
struct KindOf<std::uint64_t> {
    static constexpr Kind kind = Kind::Unsigned;
};
template <>
struct KindOf<bool> {
    static constexpr Kind kind = Kind::Boolean;
};
template <>
struct KindOf<std::string> {
    static constexpr Kind kind = Kind::Text;
};
template <>
struct KindOf<std::vector<std::string>> {
    static constexpr Kind kind = Kind::TextList;
};
template <class E>
struct KindOf<std::vector<E>> {
    static constexpr Kind kind = Kind::RecordList;
};

template <class T>
struct Unwrap {
    using Type = T;
    static constexpr bool optional = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
    using Type = T;
    static constexpr bool optional = true;
};

}  // namespace detail

// A field entry for the member `Member`; its kind follows from the member's
// type. Optional fields are exactly the std::optional members.
template <auto Member, Presence P>
constexpr FieldEntry field(std::string_view name, const RecordTable* element = nullptr) {
    using M = detail::MemberOf<decltype(Member)>;
    using Record = typename M::Record;
    using Stored = typename M::Type;
    using Value = typename detail::Unwrap<Stored>::Type;
    constexpr Kind kind = detail::KindOf<Value>::kind;
    static_assert(detail::Unwrap<Stored>::optional == (P == Presence::Optional),
                  "an Optional field is a std::optional member");
    static_assert(P != Presence::Optional || kind == Kind::Float || kind == Kind::Text,
                  "only float and text fields can be optional");
    void* (*append)(void*) = nullptr;
    if constexpr (kind == Kind::RecordList) {
        append = [](void* list) -> void* { return &static_cast<Value*>(list)->emplace_back(); };
    }
    return FieldEntry{
        name,
        kind,
        P,
        element,
        [](void* record) -> void* { return &(static_cast<Record*>(record)->*Member); },
        append,
    };
}

}  // namespace splat::json
