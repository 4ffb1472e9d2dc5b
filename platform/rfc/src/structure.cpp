/*
 * Keeps a process-wide registry of structure layouts, in which each field has a type, length,
 * decimals and byte offset, and hands out handles by index from RFC_FIRST_STRUCTURE_HANDLE.
 * RfcInstallStructure builds a layout either from the given offsets or by packing the fields at
 * their alignment, and returns the existing handle when an identical layout is already registered.
 * RfcStructureLength and PadTemplate look handles up under the same mutex, and PadTemplate uses a
 * layout to blank the character fields of an initial row.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "structure.h"

namespace velk::rfc {
namespace {

struct Field {
    RFC_TYPEHANDLE type;
    unsigned length;
    unsigned decimals;
    unsigned offset;
    bool operator==(const Field&) const = default;
};

struct Structure {
    std::vector<Field> fields;
    unsigned length = 0;
};

constexpr unsigned kMaxStructureLength = 64u << 20;

// Allocated once and never freed, so the mutex and the registry stay usable while other static
// objects are being destroyed.
std::mutex& Mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Structure>& Structures() {  // index i has handle 1000 + i
    static auto* s = new std::vector<Structure>;
    return *s;
}

// Fixed length of a type, 0 when the length is given by the caller, -1 when invalid.
long FixedLength(RFC_TYPEHANDLE type) {
    switch (type) {
        case TYPC: case TYPP: case TYPX: case TYPNUM: return 0;
        case TYPDATE: return 8;
        case TYPTIME: return 6;
        case TYPFLOAT: return 8;
        case TYPINT: return 4;
        case TYPINT2: return 2;
        case TYPINT1: return 1;
        default: return -1;
    }
}

// Structures and the remaining types align to 1 byte.
unsigned Alignment(RFC_TYPEHANDLE type) {
    switch (type) {
        case TYPFLOAT: return 8;
        case TYPINT: return 4;
        case TYPINT2: return 2;
        default: return 1;
    }
}

// Example: RoundUp(5, 4) is 8, and RoundUp(8, 4) stays 8.
unsigned RoundUp(unsigned n, unsigned a) { return (n + a - 1) / a * a; }

// The caller must hold Mutex(). The pointer is valid only while the lock is held, because
// push_back in RfcInstallStructure can move the vector.
const Structure* Find(RFC_TYPEHANDLE handle) {
    auto& all = Structures();
    if (handle < RFC_FIRST_STRUCTURE_HANDLE) return nullptr;
    std::size_t i = static_cast<std::size_t>(handle - RFC_FIRST_STRUCTURE_HANDLE);
    return i < all.size() ? &all[i] : nullptr;
}

}  // namespace

std::string PadTemplate(RFC_TYPEHANDLE type, std::size_t width) {
    if (type == TYPC) return std::string(width, ' ');
    std::string pad(width, '\0');
    if (type < RFC_FIRST_STRUCTURE_HANDLE) return pad;
    std::lock_guard lock(Mutex());
    if (const Structure* s = Find(type)) {
        for (const Field& f : s->fields) {
            if (f.type != TYPC) continue;
            // Example: a TYPC field at offset 4 with length 3 in a row of width 10 blanks bytes 4
            // to 6. Bytes at or past width are left alone.
            for (unsigned i = f.offset; i < f.offset + f.length && i < width; ++i) pad[i] = ' ';
        }
    }
    return pad;
}

}  // namespace velk::rfc

extern "C" {

RFC_RC RfcInstallStructure(const char* name, RFC_TYPE_ELEMENT* elements, unsigned count,
                           RFC_TYPEHANDLE* handle) {
    using namespace velk::rfc;
    auto fail = [](const std::string& why) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcInstallStructure: " + why);
        return RFC_FAILURE;
    };
    if (!elements || count == 0 || !handle) return fail("no elements or no handle");
    if (count > 100000) return fail("too many elements");
    const std::string label = name ? std::string(name).substr(0, RFC_NAME_MAX) : std::string();

    Structure s;
    bool given_offsets = false;
    // Offsets are taken as given as soon as any element has a nonzero one; otherwise every offset
    // is computed.
    for (unsigned i = 0; i < count; ++i) given_offsets = given_offsets || elements[i].offset != 0;
    unsigned counter = 0;
    unsigned largest = 0;
    std::lock_guard lock(Mutex());
    for (unsigned i = 0; i < count; ++i) {
        const RFC_TYPE_ELEMENT& e = elements[i];
        Field f{e.type, e.length, e.decimals, 0};
        unsigned align = 1;
        // A nested structure takes its registered, already rounded length and counts with
        // alignment 1.
        if (const Structure* nested = Find(e.type)) {
            f.length = nested->length;
        } else {
            long fixed = FixedLength(e.type);
            if (fixed < 0) return fail("invalid type of field " + std::to_string(i + 1) + " of " + label);
            if (fixed > 0) {
                // A fixed-length type accepts a length of 0 or its own length.
                if (e.length != 0 && e.length != static_cast<unsigned>(fixed))
                    return fail("invalid length of field " + std::to_string(i + 1) + " of " + label);
                f.length = static_cast<unsigned>(fixed);
            } else if (e.length == 0) {
                return fail("zero length of field " + std::to_string(i + 1) + " of " + label);
            }
            align = Alignment(e.type);
        }
        if (f.length > kMaxStructureLength) return fail("structure too long: " + label);
        if (given_offsets) {
            f.offset = e.offset;
        } else {
            // Example: TYPINT1 then TYPINT gives offsets 0 and 4, because 1 is rounded up to 4.
            counter = RoundUp(counter, align);
            f.offset = counter;
            counter += f.length;
        }
        largest = std::max(largest, align);
        if (static_cast<unsigned long long>(f.offset) + f.length > kMaxStructureLength)
            return fail("structure too long: " + label);
        s.length = std::max(s.length, f.offset + f.length);
        s.fields.push_back(f);
    }
    // Example: TYPFLOAT then TYPINT1 ends at 9, which is rounded to the largest alignment, 8,
    // giving 16.
    s.length = RoundUp(s.length, largest);

    auto& all = Structures();
    // An identical field list and length returns the existing handle, and the name plays no part
    // in the match.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].fields == s.fields && all[i].length == s.length) {
            *handle = RFC_FIRST_STRUCTURE_HANDLE + static_cast<RFC_TYPEHANDLE>(i);
            return RFC_OK;
        }
    }
    all.push_back(std::move(s));
    *handle = RFC_FIRST_STRUCTURE_HANDLE + static_cast<RFC_TYPEHANDLE>(all.size() - 1);
    return RFC_OK;
}

unsigned RfcStructureLength(RFC_TYPEHANDLE handle) {
    using namespace velk::rfc;
    std::lock_guard lock(Mutex());
    const Structure* s = Find(handle);
    return s ? s->length : 0;
}

}  // extern "C"
