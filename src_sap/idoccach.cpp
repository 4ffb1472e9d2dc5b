/*
 * Saves IDoc metadata trees to cache files and loads them back, in two formats: 45B00 uses
 * fixed-width columns with no line breaks, and 45B01 puts one value on each line.
 * MetaCacheFileName builds the file name from the IDoc type, extension and release. Each writer
 * skips the root segment, builds the whole content in memory, and writes nothing when a value
 * would break the layout. Each reader clears the tree first and checks the header against the
 * requested type and release. It then checks every definition with UsableDefinition and ends with
 * Finish, so every false return leaves the tree empty.
 */
#include "idoccach.h"

#include <climits>
#include <string_view>

#include "file_contents.h"
#include "idocglob.h"
#include "idocmeta.h"

namespace {

// Written in place of an empty extension in a 45B01 header; the 45B01 reader reads that line but
// never compares it.
constexpr const char* kNotApplicableExtension = "NOT_APPLICABLE";
// The size limit handed to ReadFileContents: 64 shifted left by 20, i.e. 64 MiB.
constexpr std::size_t kMaxCacheFile = 64u << 20;
// Bounds the number of segment definitions that one read accepts; the count is checked before each
// record is parsed.
constexpr int kMaxRecords = 100000;
// Bytes in one 45B00 segment record. Name 30 + type 30 + length 4 + parent name 30 + parent type
// 30 + two flags 2+2 + occurrences 10+10 + level 2 + group flag 2 + group occurrences 10+10 +
// field count 4 = 176. These are the column offsets the reader passes to number.
constexpr int k45B00Record = 176;
// Bytes in one 45B00 field record: name 30 + offset 6 + length 6 + kind 2 + type 4 = 48.
constexpr int k45B00Field = 48;

// The root is the definition named TopText(); both writers leave it out of the file.
bool IsRoot(const CIDocDataSegment& seg) { return seg.GetName() == TopText(); }
// Any nonzero char becomes 1, so flags are written as 0 or 1, and any nonzero value read back
// becomes 1.
char Flag(char c) { return c != 0 ? 1 : 0; }

// ---- Writing ----

// Appends s, blank-padded to width (on the left when bRight); false when it is wider.
bool Put(std::string& out, const std::string& s, std::size_t width, bool bRight = false) {
    // Example: Put(out, "AB", 4) appends "AB  ", and with bRight it appends "  AB". A
    // five-character value in width 4 appends nothing and returns false.
    if (s.size() > width) return false;
    if (bRight) out.append(width - s.size(), ' ');
    out += s;
    if (!bRight) out.append(width - s.size(), ' ');
    return true;
}

// Numbers are right-aligned, so their digits run to the end of the column, which is the shape
// ParseColumn accepts: 7 in width 4 becomes "   7".
bool PutNum(std::string& out, long long value, std::size_t width) { return Put(out, std::to_string(value), width, true); }

bool Write(const std::string& name, const std::string& content) {
    std::string reason;
    // The reason ReplaceFileContents gives is dropped; only the file name reaches the trace.
    if (ReplaceFileContents(name, content, reason)) return true;
    g_IDocTrace.WriteLine("Failure to open metadata file for writing: " + name);
    g_IDocTrace.WriteLine("Failure writing to metadata file!");
    return false;
}

// ---- Reading ----

// An integer that fills a column: leading blanks, an optional '-', digits to the end.
bool ParseColumn(std::string_view s, int& value) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool bNegative = false;
    if (i < s.size() && s[i] == '-') {
        bNegative = true;
        ++i;
    }
    // An empty column, an all-blank column or a lone '-' fails.
    if (i == s.size()) return false;
    long long n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        n = n * 10 + (s[i] - '0');
        // The check after each digit keeps n inside long long, so the accepted range is -INT_MAX
        // to INT_MAX. A trailing blank or any other non-digit fails, so a left-aligned number is
        // rejected.
        if (n > INT_MAX) return false;
    }
    value = static_cast<int>(bNegative ? -n : n);
    return true;
}

// Reads a file of a cache format, tracing as the readers do.
bool Open(const std::string& name, std::string& content) {
    if (!ReadFileContents(name, content, kMaxCacheFile)) {
        g_IDocTrace.WriteLine("Failure to open metadata file for reading: " + name);
        return false;
    }
    g_IDocTrace.WriteLine("Reading metadata file: " + name);
    return true;
}

// Every failed read returns through here, so the caller never sees a half-filled tree.
bool Fail(CIDocMetaDataTree& tree) {
    tree.Clear();
    return false;
}

// Only blanks and tabs are stripped, so a '\r' from a CRLF line stays in the text.
std::string_view Trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// A line's word, padded to 30; false for a blank line.
bool WordOf30(std::string_view line, std::string& value) {
    const std::string_view v = Trimmed(line);
    if (v.empty()) return false;
    value = PaddedTo30(std::string(v));
    return true;
}

class Lines {
public:
    explicit Lines(std::string_view text) : m_text(text) {}
    // Lines are split on '\n' alone, and the last line needs no line end. After a final '\n' there
    // is no empty line: the next call returns false.
    bool Next(std::string_view& line) {
        if (m_pos >= m_text.size()) return false;
        const std::size_t end = m_text.find('\n', m_pos);
        if (end == std::string_view::npos) {
            line = m_text.substr(m_pos);
            m_pos = m_text.size();
        } else {
            line = m_text.substr(m_pos, end - m_pos);
            m_pos = end + 1;
        }
        return true;
    }
    bool Next(std::string& line) {
        std::string_view v;
        if (!Next(v)) return false;
        line.assign(v);
        return true;
    }
    // Leading blanks and tabs are skipped here but trailing ones are not, so a line "12 " fails in
    // ParseColumn.
    bool Number(int& value) {
        std::string_view v;
        if (!Next(v)) return false;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        return ParseColumn(v, value);
    }
    // The next line as a word padded to 30, as names are stored.
    bool Word30(std::string& value) {
        std::string_view v;
        return Next(v) && WordOf30(v, value);
    }
    // True once the position has passed the last character or the final '\n'.
    bool AtEnd() const { return m_pos >= m_text.size(); }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Only the first two characters of s are compared, so prefix must be two characters long to ever
// match.
bool Begins(const std::string& s, const char* prefix) { return s.compare(0, 2, prefix) == 0; }

// What the segment classes need of a definition: an "E2"/"Z2" name with the "E1"/"Z1" type of
// the same letter, a parent type that is TOP or a segment type, all 30 characters wide, and a
// level of a data record (1 to 99). A file that breaks this is damaged, not metadata.
bool UsableDefinition(const CIDocDataSegment& seg) {
    const std::string& name = seg.GetName();
    const std::string& type = seg.GetType();
    const std::string& parent = seg.GetParentType();
    const bool bPair = (Begins(name, "E2") && Begins(type, "E1")) || (Begins(name, "Z2") && Begins(type, "Z1"));
    const bool bParent = parent == TopText() || Begins(parent, "E1") || Begins(parent, "Z1");
    return bPair && bParent && name.size() == 30 && type.size() == 30 && parent.size() == 30 && seg.GetLevel() >= 1 &&
           seg.GetLevel() <= 99 && FieldsWithinSegmentData(seg);
}

// An empty segment list fails. Anything BuildHierarchy throws empties the tree and turns into
// false.
bool Finish(CIDocMetaDataTree& tree) {
    if (tree.Segments().empty()) return Fail(tree);
    try {
        BuildHierarchy(tree.Segments());
    } catch (...) {
        return Fail(tree);  // traced where it was raised
    }
    return true;
}

}  // namespace

// Example: "/X/Y" becomes "#X#Y". A blank, a '.' or any other character outside letters, digits
// and '_' raises. An empty value passes and gives an empty part.
std::string FileNamePart(const std::string& value) {
    std::string out = value;
    for (char& c : out) {
        if (c == '/') {
            c = '#';
        } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            IDOC_ERROR_INFO e = MakeIDocError("CIDocMeta: IDoc type, extension or release unfit for a file name: '" +
                                              value + "'");
            RaiseIDocError(e);
        }
    }
    return out;
}

std::string MetaCacheFileName(const std::string& strIDocType, const std::string& strExtension,
                              const std::string& strRelease) {
    // The extension may be empty: type T, no extension and release R give "T__R.ido".
    if (strIDocType.empty() || strRelease.empty()) {
        IDOC_ERROR_INFO e = MakeIDocError("CIDocMeta: IDoc type or release is empty");
        e.m_strIDocType = strIDocType;
        e.m_strRelease = strRelease;
        RaiseIDocError(e);
    }
    return FileNamePart(strIDocType) + "_" + FileNamePart(strExtension) + "_" + FileNamePart(strRelease) + ".ido";
}

// ---- 45B00 ----

bool WriteMetaFile45B00(const CIDocMetaDataTree& tree, const std::string& strIDocType,
                        const std::string& strExtension, const std::string& strRelease) {
    const std::string name = MetaCacheFileName(strIDocType, strExtension, strRelease);
    std::string out = "45B00";
    // The header is "45B00" followed by type (8), extension (8) and release (4), each
    // left-aligned, 25 bytes in all; these are the offsets ReadMetaFile45B00 checks.
    bool bFits = Put(out, strIDocType, 8) && Put(out, strExtension, 8) && Put(out, strRelease, 4);
    for (const CIDocDataSegment& seg : tree.Segments()) {
        if (!bFits) break;
        if (IsRoot(seg)) continue;
        // Qualifier, reference segment type and segment number have no column in this format and
        // are not written.
        bFits = Put(out, seg.GetName(), 30) && Put(out, seg.GetType(), 30) && PutNum(out, seg.GetLength(), 4) &&
                Put(out, seg.GetParentName(), 30) && Put(out, seg.GetParentType(), 30) &&
                PutNum(out, Flag(seg.IsParent()), 2) && PutNum(out, Flag(seg.GetMandatory()), 2) &&
                PutNum(out, seg.GetMinOccurs(), 10) && PutNum(out, seg.GetMaxOccurs(), 10) &&
                PutNum(out, seg.GetLevel(), 2) && PutNum(out, Flag(seg.GetGroupMandatory()), 2) &&
                PutNum(out, seg.GetGroupMinOccurs(), 10) && PutNum(out, seg.GetGroupMaxOccurs(), 10) &&
                PutNum(out, seg.GetFieldCount(), 4);
        for (const CIDocFieldDef& f : seg.GetFields()) {
            if (!bFits) break;
            // The field type is right-aligned, and the reader strips its leading blanks: "C" is
            // written as "   C" and read back as "C".
            bFits = Put(out, f.GetName(), 30) && PutNum(out, f.GetOffset(), 6) && PutNum(out, f.GetLength(), 6) &&
                    PutNum(out, f.GetKind(), 2) && Put(out, f.GetType(), 4, true);
        }
    }
    if (!bFits) {
        // A value wider than its column would shift every later byte of the file.
        g_IDocTrace.WriteLine("Failure writing to metadata file!");
        g_IDocTrace.WriteLine("A value does not fit its column in format 45B00: " + name);
        return false;
    }
    // The end marker is 30 wide, the width of a name column, so the reader can test for it where
    // the next segment name would start.
    out += PaddedTo30("IDOEND");
    return Write(name, out);
}

bool ReadMetaFile45B00(CIDocMetaDataTree& tree, const std::string& strIDocType, const std::string& strExtension,
                       const std::string& strRelease) {
    const std::string name = MetaCacheFileName(strIDocType, strExtension, strRelease);
    // The tree is cleared before the file is opened, so a missing file also leaves the tree empty.
    tree.Clear();
    std::string content;
    if (!Open(name, content)) return false;
    const std::string_view file(content);
    if (file.size() < 25 || file.substr(0, 5) != "45B00") return Fail(tree);
    // All three header columns, extension included, are compared after trailing blanks are
    // removed.
    if (TrimmedTrailingBlanks(std::string(file.substr(5, 8))) != strIDocType ||
        TrimmedTrailingBlanks(std::string(file.substr(13, 8))) != strExtension ||
        TrimmedTrailingBlanks(std::string(file.substr(21, 4))) != strRelease) {
        g_IDocTrace.WriteLine("IDoc Type Or Release mismatch while reading from file!!");
        return Fail(tree);
    }
    const std::string endMarker = PaddedTo30("IDOEND");
    std::size_t pos = 25;
    // Both lambdas read at offsets relative to pos, the start of the current record. The size
    // checks that run before each use keep every offset inside the file.
    auto text = [&](std::size_t at, std::size_t width) { return std::string(file.substr(pos + at, width)); };
    auto number = [&](std::size_t at, std::size_t width, int& value) {
        return ParseColumn(file.substr(pos + at, width), value);
    };
    for (int nRecords = 0;; ++nRecords) {
        // pos never passes the file size, so the subtraction cannot wrap. Fewer than 30 bytes left
        // means the end marker is missing.
        if (nRecords > kMaxRecords || file.size() - pos < 30) return Fail(tree);
        if (file.substr(pos, 30) == endMarker) {
            // The marker ends the file; anything behind it is another writer's leftover.
            if (pos + 30 != file.size()) return Fail(tree);
            break;
        }
        if (file.size() - pos < k45B00Record) return Fail(tree);
        int nLength, bIsParent, bMandatory, nMin, nMax, nLevel, bGroupMandatory, nGroupMin, nGroupMax, nFields;
        if (!number(60, 4, nLength) || !number(124, 2, bIsParent) || !number(126, 2, bMandatory) ||
            !number(128, 10, nMin) || !number(138, 10, nMax) || !number(148, 2, nLevel) ||
            !number(150, 2, bGroupMandatory) || !number(152, 10, nGroupMin) || !number(162, 10, nGroupMax) ||
            !number(172, 4, nFields) || nFields < 0)
            return Fail(tree);
        // Text columns keep their trailing blanks, so names stay 30 wide, as UsableDefinition
        // requires.
        CIDocDataSegment seg(text(0, 30), text(30, 30), nLength, text(64, 30), text(94, 30), -1, Flag(bIsParent),
                             Flag(bMandatory), nMin, nMax, nLevel, Flag(bGroupMandatory), nGroupMin, nGroupMax);
        pos += k45B00Record;
        // Dividing the remaining bytes avoids multiplying nFields by 48. Example: 100 bytes left
        // hold 2 whole field records, so a count of 3 fails.
        if ((file.size() - pos) / k45B00Field < static_cast<std::size_t>(nFields)) return Fail(tree);
        for (int i = 0; i < nFields; ++i, pos += k45B00Field) {
            int nOffset, nFieldLength, nKind;
            if (!number(30, 6, nOffset) || !number(36, 6, nFieldLength) || !number(42, 2, nKind)) return Fail(tree);
            std::string type = text(44, 4);
            const std::size_t first = type.find_first_not_of(' ');
            type.erase(0, first == std::string::npos ? type.size() : first);
            seg.AddField(CIDocFieldDef(text(0, 30), nOffset, nFieldLength, type, nKind));
        }
        if (!UsableDefinition(seg)) return Fail(tree);
        tree.Segments().push_back(std::move(seg));
    }
    // NumberSegments runs here because 45B00 has no number column; 45B01 reads each number from
    // the file instead.
    NumberSegments(tree.Segments());
    return Finish(tree);
}

// ---- 45B01 ----

bool WriteMetaFile45B01(const CIDocMetaDataTree& tree, const std::string& strIDocType,
                        const std::string& strExtension, const std::string& strRelease) {
    const std::string name = MetaCacheFileName(strIDocType, strExtension, strRelease);
    std::string out;
    bool bFits = true;
    // bFits is tested only after the whole content is built; nothing is written when any value
    // held a '\n'.
    auto line = [&](const std::string& s) {
        // A line break inside a value would shift every later line.
        if (s.find('\n') != std::string::npos) bFits = false;
        out += s;
        out += '\n';
    };
    auto num = [&](long long n) { line(std::to_string(n)); };
    line("45B01");
    line(strIDocType);
    line(strExtension.empty() ? kNotApplicableExtension : strExtension);
    line(strRelease);
    // The nine header values go out in a fixed order, and the setter table in ReadMetaFile45B01
    // repeats that order.
    for (const std::string* s : {&tree.GetIDOCTYP(), &tree.GetCIMTYP(), &tree.GetSTRUCTTYPE(), &tree.GetDESCRP(),
                                 &tree.GetPRETYP(), &tree.GetRELEASED(), &tree.GetPRESP(), &tree.GetPWORK(),
                                 &tree.GetPLAST()})
        line(*s);
    for (const CIDocDataSegment& seg : tree.Segments()) {
        if (IsRoot(seg)) continue;
        line(seg.GetName());
        line(seg.GetType());
        num(seg.GetLength());
        line(seg.GetParentName());
        line(seg.GetParentType());
        num(Flag(seg.IsParent()));
        num(Flag(seg.GetMandatory()));
        num(seg.GetMinOccurs());
        num(seg.GetMaxOccurs());
        num(seg.GetLevel());
        num(Flag(seg.GetGroupMandatory()));
        num(seg.GetGroupMinOccurs());
        num(seg.GetGroupMaxOccurs());
        num(Flag(seg.GetQualifier()));
        line(seg.GetRefSegType());
        num(seg.GetNumber());
        num(seg.GetFieldCount());
        for (const CIDocFieldDef& f : seg.GetFields()) {
            line(f.GetName());
            num(f.GetOffset());
            num(f.GetLength());
            num(f.GetKind());
            // A field with an empty type is written as "X".
            line(f.GetType().empty() ? std::string("X") : f.GetType());
        }
    }
    // No line end follows the marker; the reader rejects a file that has one.
    out += "IDOEND";
    if (!bFits) {
        g_IDocTrace.WriteLine("Failure writing to metadata file!");
        g_IDocTrace.WriteLine("A value holds a line break: " + name);
        return false;
    }
    return Write(name, out);
}

bool ReadMetaFile45B01(CIDocMetaDataTree& tree, const std::string& strIDocType, const std::string& strExtension,
                       const std::string& strRelease) {
    const std::string name = MetaCacheFileName(strIDocType, strExtension, strRelease);
    tree.Clear();
    std::string content;
    if (!Open(name, content)) return false;
    Lines in(content);
    std::string format, type, extension, release;
    // The format line must match exactly. The extension line is read but never compared.
    if (!in.Next(format) || !in.Next(type) || !in.Next(extension) || !in.Next(release) || format != "45B01")
        return Fail(tree);
    if (TrimmedTrailingBlanks(type) != strIDocType || TrimmedTrailingBlanks(release) != strRelease) {
        g_IDocTrace.WriteLine("IDoc Type Or Release mismatch!!");
        return Fail(tree);
    }
    // Same order as the nine header lines the writer emits; a missing line fails the read.
    void (CIDocMetaDataTree::*setters[])(const std::string&) = {
        &CIDocMetaDataTree::SetIDOCTYP, &CIDocMetaDataTree::SetCIMTYP, &CIDocMetaDataTree::SetSTRUCTTYPE,
        &CIDocMetaDataTree::SetDESCRP,  &CIDocMetaDataTree::SetPRETYP, &CIDocMetaDataTree::SetRELEASED,
        &CIDocMetaDataTree::SetPRESP,   &CIDocMetaDataTree::SetPWORK,  &CIDocMetaDataTree::SetPLAST,
    };
    for (auto setter : setters) {
        std::string text;
        if (!in.Next(text)) return Fail(tree);
        (tree.*setter)(text);
    }
    for (int nRecords = 1;; ++nRecords) {
        if (nRecords > kMaxRecords) return Fail(tree);
        std::string line;
        if (!in.Next(line)) return Fail(tree);
        // Example: a file ending in "IDOEND\n" passes the trim test but fails because the content
        // ends in '\n'. A line "IDOEND " fails the exact comparison.
        if (Trimmed(line) == "IDOEND") {
            // The marker is the file's last line, exactly, without a line end.
            if (line != "IDOEND" || !in.AtEnd() || content.back() == '\n') return Fail(tree);
            break;
        }
        std::string segName;
        // A blank line where a segment name belongs fails the read.
        if (!WordOf30(line, segName)) return Fail(tree);
        std::string segType, parentName, parentType, refSegType;
        int nLength, bIsParent, bMandatory, nMin, nMax, nLevel, bGroupMandatory, nGroupMin, nGroupMax, bQualifier,
            nNumber, nFields;
        // Parent name, parent type and reference segment type are taken as they stand, without
        // padding. So the parent type line must already be 30 wide to pass UsableDefinition.
        if (!in.Word30(segType) || !in.Number(nLength) || !in.Next(parentName) || !in.Next(parentType) ||
            !in.Number(bIsParent) || !in.Number(bMandatory) || !in.Number(nMin) || !in.Number(nMax) ||
            !in.Number(nLevel) || !in.Number(bGroupMandatory) || !in.Number(nGroupMin) || !in.Number(nGroupMax) ||
            !in.Number(bQualifier) || !in.Next(refSegType) || !in.Number(nNumber) || !in.Number(nFields) ||
            nFields < 0)
            return Fail(tree);
        CIDocDataSegment seg(nNumber, segName, segType, nLength, parentName, parentType, -1, Flag(bIsParent),
                             Flag(bMandatory), nMin, nMax, nLevel, Flag(bGroupMandatory), nGroupMin, nGroupMax,
                             Flag(bQualifier), refSegType);
        for (int i = 0; i < nFields; ++i) {
            std::string fieldName, fieldType;
            int nOffset, nFieldLength, nKind;
            if (!in.Word30(fieldName) || !in.Number(nOffset) || !in.Number(nFieldLength) || !in.Number(nKind) ||
                !in.Next(fieldType))
                return Fail(tree);
            seg.AddField(CIDocFieldDef(fieldName, nOffset, nFieldLength, fieldType, nKind));
        }
        if (!UsableDefinition(seg)) return Fail(tree);
        tree.Segments().push_back(std::move(seg));
    }
    // NumberSegments is not called here, because each definition carries the number read from the
    // file.
    return Finish(tree);
}
