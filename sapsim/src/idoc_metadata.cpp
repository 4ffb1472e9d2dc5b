// IDOCTYPE_READ_COMPLETE and EDI_FILL_SYIDOC01_FOR_RFC: the metadata of an IDoc type.
#include <string>
#include <vector>

#include "reply_builder.h"

namespace sapsim::module {
namespace {

// Left-pads the decimal form of v with zeros up to width characters; longer numbers stay whole, so
// Num(7, 4) gives "0007" and Num(12345, 4) gives "12345".
std::string Num(std::int64_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

// Without an extension, the basic type is looked up by name. With one, the extension is looked up
// and accepted only if its name equals the requested basic type; any mismatch yields null, which
// the caller raises as OBJECT_UNKNOWN.
const IdocType* IdocTypeOf(const Repository& repo, const std::string& type, const std::string& extension) {
    if (extension.empty()) return repo.FindIdocType(type);
    const IdocType* withExtension = repo.FindIdocExtension(extension);
    return withExtension && withExtension->name == type ? withExtension : nullptr;
}

}  // namespace

Reply IdocTypeReadComplete(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    // Both import values are upper-cased before the lookup, so names given in lower case find the
    // same type.
    const IdocType* type = IdocTypeOf(repo, Upper(ImportText(call, "PI_IDOCTYP")), Upper(ImportText(call, "PI_CIMTYP")));
    if (!type) return Reply::Raise("OBJECT_UNKNOWN");
    const Structure* segS = out.StructureOf('T', "PT_SEGMENTS");
    const Structure* fldS = out.StructureOf('T', "PT_FIELDS");
    // Nothing is exported unless both table structures exist in the interface.
    if (!segS || !fldS) return MissingInterface(call.function, "tables PT_SEGMENTS and PT_FIELDS");

    out.ExportFields("PE_HEADER", {{"IDOCTYP", type->name},
                                   {"CIMTYP", type->extension},
                                   {"STRUCTTYPE", "B"},
                                   {"DESCRP", type->description},
                                   {"PRETYP", ""},
                                   {"RELEASED", type->released},
                                   {"PRESP", "SAPSIM"},
                                   {"PWORK", "SAPSIM"},
                                   {"PLAST", "SAPSIM"}});

    // Writes text into the named field of a row, cut to the field's length. A field the structure
    // lacks is skipped without error, so a smaller structure still gets rows.
    auto put = [](std::string& row, const Structure& s, const char* name, const std::string& text) {
        if (const Field* f = s.FindField(name)) PutText(row, *f, text.substr(0, static_cast<std::size_t>(f->length)));
    };
    std::vector<std::string> segRows, fieldRows;
    for (const IdocSegment& seg : type->segments) {
        std::string row = InitialRecord(segS->fields, segS->length);
        put(row, *segS, "NR", std::to_string(seg.number));
        put(row, *segS, "SEGMENTTYP", seg.type);
        put(row, *segS, "SEGMENTDEF", seg.definition);
        put(row, *segS, "QUALIFIER", seg.qualified ? "X" : "");
        put(row, *segS, "SEGLEN", std::to_string(seg.length));
        // parent is the 1-based number of the parent segment, and 0 means top level: parent 3
        // reads segments[2].
        put(row, *segS, "PARSEG", seg.parent ? type->segments[static_cast<std::size_t>(seg.parent - 1)].type : "");
        put(row, *segS, "PARPNO", std::to_string(seg.parent));
        put(row, *segS, "PARFLG", seg.groupHead ? "X" : "");
        put(row, *segS, "HLEVEL", std::to_string(seg.level));
        put(row, *segS, "DESCRP", seg.text);
        // For a group head, the segment itself is reported as mandatory exactly once, and its own
        // mandatory flag and min/max describe the group in the GRP_ fields.
        if (seg.groupHead) {
            put(row, *segS, "MUSTFL", "X");
            put(row, *segS, "OCCMIN", "1");
            put(row, *segS, "OCCMAX", "1");
            put(row, *segS, "GRP_MUSTFL", seg.mandatory ? "X" : "");
            put(row, *segS, "GRP_OCCMIN", std::to_string(seg.min));
            put(row, *segS, "GRP_OCCMAX", std::to_string(seg.max));
        } else {
            put(row, *segS, "MUSTFL", seg.mandatory ? "X" : "");
            put(row, *segS, "OCCMIN", std::to_string(seg.min));
            put(row, *segS, "OCCMAX", std::to_string(seg.max));
        }
        segRows.push_back(std::move(row));
        // Field positions count from 1 and restart for each segment.
        int position = 0;
        for (const IdocField& f : seg.fields) {
            std::string frow = InitialRecord(fldS->fields, fldS->length);
            put(frow, *fldS, "SEGMENTTYP", seg.type);
            put(frow, *fldS, "FIELDNAME", f.name);
            put(frow, *fldS, "INTLEN", std::to_string(f.length));
            put(frow, *fldS, "EXTLEN", std::to_string(f.length));
            put(frow, *fldS, "FIELD_POS", std::to_string(++position));
            // Positions in the data record: SDATA begins at its 64th character.
            put(frow, *fldS, "BYTE_FIRST", std::to_string(64 + f.offset));
            // Both bounds are inclusive: offset 0 and length 10 give BYTE_FIRST 64 and BYTE_LAST
            // 73.
            put(frow, *fldS, "BYTE_LAST", std::to_string(63 + f.offset + f.length));
            put(frow, *fldS, "DATATYPE", f.dataType);
            put(frow, *fldS, "DOMNAME", f.domain);
            put(frow, *fldS, "DESCRP", f.text);
            fieldRows.push_back(std::move(frow));
        }
    }
    out.SetRows("PT_SEGMENTS", std::move(segRows));
    out.SetRows("PT_FIELDS", std::move(fieldRows));
    return out.Take();
}

// The metadata as an IDoc of type SYIDOC01: one E2SEGMH record per segment, followed by one
// E2SEGMF001 record per field of it.
Reply FillSyidoc01(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    // The object is a basic type or an extension.
    const std::string object = Upper(ImportText(call, "OBJECT"));
    // The basic type is tried first, so it wins when an extension has the same name.
    const IdocType* type = repo.FindIdocType(object);
    if (!type) type = repo.FindIdocExtension(object);
    if (!type) return Reply::Raise("OBJECT_UNKNOWN");
    const Structure* s = out.StructureOf('T', "T_EDIDD");
    const Field* segnam = s ? s->FindField("SEGNAM") : nullptr;
    const Field* sdata = s ? s->FindField("SDATA") : nullptr;
    if (!segnam || !sdata) return MissingInterface(call.function, "table T_EDIDD with SEGNAM and SDATA");
    // Writes text at pos only if all of it fits in the row; otherwise the row is left unchanged,
    // so an SDATA shorter than the layout leaves those columns blank.
    auto at = [](std::string& row, std::size_t pos, const std::string& text) {
        if (pos + text.size() <= row.size()) row.replace(pos, text.size(), text);
    };
    std::vector<std::string> rows;
    for (const IdocSegment& seg : type->segments) {
        std::string row = InitialRecord(s->fields, s->length);
        PutText(row, *segnam, "E2SEGMH");
        // d is the SDATA image. It starts as all blanks; columns 0–29 take the type, 30–59 the
        // definition, 60–63 the length, 64–93 the parent's type, 98 and 99 the flags, 100–119 min
        // and max, and 120–121 the level.
        std::string d(static_cast<std::size_t>(sdata->length), ' ');
        at(d, 0, PadRight(seg.type, 30));
        at(d, 30, PadRight(seg.definition, 30));
        at(d, 60, Num(seg.length, 4));
        at(d, 64, PadRight(seg.parent ? type->segments[static_cast<std::size_t>(seg.parent - 1)].type : "", 30));
        at(d, 98, seg.groupHead ? "X" : " ");
        at(d, 99, seg.mandatory ? "X" : " ");
        // A group head reports 1..1 for itself, and its own occurrences go to columns 183 and 193.
        const std::int64_t min = seg.groupHead ? 1 : seg.min;
        const std::int64_t max = seg.groupHead ? 1 : seg.max;
        at(d, 100, Num(min, 10));
        // A maximum that does not begin with 0 reads as unbounded.
        at(d, 110, max == 0 ? std::string(10, '9') : Num(max, 10));
        at(d, 120, Num(seg.level, 2));
        if (seg.groupHead) {
            at(d, 183, Num(seg.min, 10));
            at(d, 193, seg.max == 0 ? std::string(10, '9') : Num(seg.max, 10));
        }
        PutText(row, *sdata, d);
        rows.push_back(std::move(row));
        for (const IdocField& f : seg.fields) {
            std::string frow = InitialRecord(s->fields, s->length);
            PutText(frow, *segnam, "E2SEGMF001");
            // The reader of these records takes name, length and data type from fixed positions of
            // the whole record.
            at(frow, 46, PadRight(f.name, 30));
            // Name at 46–75, length at 82–87 and data type at 166–169, all counted from the start
            // of the record rather than of SDATA.
            at(frow, 82, Num(f.length, 6));
            at(frow, 166, PadRight(f.dataType, 4));
            rows.push_back(std::move(frow));
        }
    }
    // The rows keep segment order, each segment's header followed directly by its fields.
    out.SetRows("T_EDIDD", std::move(rows));
    return out.Take();
}

}  // namespace sapsim::module
