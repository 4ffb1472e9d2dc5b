/*
 * Reads the RSEIDOC5 text report for one IDoc type and release into a CIDocMetaDataTree.
 * ReadReport runs a ReportReader, which opens the file named by MetaReportFileName and reads it as
 * one stream in two sections. The segment section appends one definition for each segment or group
 * block and keeps a stack of open group names to find each parent. The field section then adds
 * field definitions to whichever segment the last header line selected. Errors are raised through
 * RaiseIDocError, and ReadReport then removes every segment the read appended before rethrowing.
 */
#include "idocrept.h"

#include <climits>
#include <fstream>
#include <vector>

#include "idoccach.h"
#include "idocglob.h"
#include "idocmeta.h"

namespace {

// Position of the segment data within a data record, as the report counts (from 1).
constexpr int kSDataPosition = 56;

bool Contains(const std::string& line, const char* word) { return line.find(word) != std::string::npos; }

// Returns at most width characters from pos; a line shorter than pos gives an empty column, so
// short report lines read as blanks instead of making substr throw.
std::string Column(const std::string& line, std::size_t pos, std::size_t width) {
    return pos < line.size() ? line.substr(pos, width) : std::string();
}

// The column counted from where the keyword begins; empty when the line lacks the keyword.
std::string KeywordColumn(const std::string& line, const char* keyword, std::size_t offset, std::size_t width) {
    const std::size_t at = line.find(keyword);
    return at == std::string::npos ? std::string() : Column(line, at + offset, width);
}

// The text of the segment line from "Segment name" on.
std::string FromSegmentName(const std::string& line) {
    const std::size_t at = line.find("Segment name");
    return at == std::string::npos ? std::string() : line.substr(at);
}

// Holds the state of one read: the input stream, the stack of open group names (its bottom entry
// is TopText()), the level of the previous segment line, and the index of the segment that field
// lines go to (-1 when none matched).
class ReportReader {
public:
    ReportReader(CIDocMetaDataTree& tree, const std::string& type, const std::string& release)
        : m_tree(tree), m_strIDocType(type), m_strRelease(release), m_strFile(MetaReportFileName(type, release)) {}

    // The sections must be read in this order: ReadSegmentSection returns right after the
    // "description of field" line, which leaves the stream where the field lines start. Reaching
    // end of file is no error; only a bad stream is, and the read still fails when the tree holds
    // no segments at all.
    void Read() {
        m_in.open(m_strFile, std::ios::in | std::ios::binary);
        if (!m_in.is_open()) Raise("Unable to open RSEIDOC5 report: " + m_strFile);
        m_stack.assign(1, TopText());
        m_nPrevLevel = 0;
        ReadSegmentSection();
        ReadFieldSection();
        if (m_in.bad()) Raise("Unable to read RSEIDOC5 report: " + m_strFile);
        if (m_tree.Segments().empty()) Raise("RSEIDOC5 report holds no segment definition: " + m_strFile);
    }

private:
    // Every error carries the type and release; segment and field are added only when given.
    // RaiseIDocError must not return, as the attribute promises.
    [[noreturn]] void Raise(const std::string& message, const std::string& segment = std::string(),
                            const std::string& field = std::string()) const {
        IDOC_ERROR_INFO e = MakeIDocError(message);
        e.m_strIDocType = m_strIDocType;
        e.m_strRelease = m_strRelease;
        if (!segment.empty()) e.m_strSegmentName = segment;
        if (!field.empty()) e.m_strFieldName = field;
        RaiseIDocError(e);
    }

    // Next line without its line end; empty at the end of the file.
    bool Next(std::string& line) {
        line.clear();
        if (!std::getline(m_in, line)) return false;
        // The file is opened in binary mode, so a CRLF line end leaves a '\r' that is stripped
        // here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    bool NextNonEmpty(std::string& line) {
        while (Next(line))
            if (!line.empty()) return true;
        return false;
    }

    // Skips leading blanks, then reads digits up to the first non-digit, so a blank or non-numeric
    // column gives 0. The value is kept in long long so a number above INT_MAX is caught and
    // raised before the cast.
    int Number(const std::string& column) const {
        std::size_t i = 0;
        while (i < column.size() && column[i] == ' ') ++i;
        long long n = 0;
        for (; i < column.size() && column[i] >= '0' && column[i] <= '9'; ++i) {
            n = n * 10 + (column[i] - '0');
            if (n > INT_MAX) Raise("RSEIDOC5 report: number out of range: '" + column + "' in " + m_strFile);
        }
        return static_cast<int>(n);
    }

    // Ten nines would overflow in Number and raise, so that exact column maps to 999999999
    // instead.
    int Maximum(const std::string& column) const { return column == "9999999999" ? 999999999 : Number(column); }

    void ReadSegmentSection() {
        std::string line;
        while (Next(line)) {
            if (line.empty()) continue;
            // A segment block is the name line plus three lines: hierarchy, repetition and one
            // skipped line.
            if (Contains(line, "Segment name")) {
                std::string hierarchy, repetition, unused;
                Next(hierarchy);
                Next(repetition);
                Next(unused);
                ReadReportSegment(line, hierarchy, repetition);
            } else if (Contains(line, "Segment group")) {
                std::string hierarchy, repetition, unused, segment, unused1, unused2;
                Next(hierarchy);
                Next(repetition);
                Next(unused);
                Next(segment);
                Next(unused1);
                Next(unused2);
                ReadReportGroup(line, hierarchy, repetition, segment);
            } else if (Contains(line, "description of field")) {
                SelectReportSegment(line);
                return;
            }
        }
    }

    // Keeps the last three non-empty lines. When the newest holds "Position from byte", the two
    // before it give the field's name and its length. With fewer than two lines after the segment
    // section, no fields are read.
    void ReadFieldSection() {
        std::string a, b, n;
        if (!NextNonEmpty(a) || !NextNonEmpty(b)) return;
        while (NextNonEmpty(n)) {
            if (Contains(n, "Position from byte"))
                ReadReportField(a, b, n);
            else if (Contains(n, "Position Field"))
                SelectReportSegment(n);
            a = std::move(b);
            b = n;
        }
    }

    // The parent of a segment at nLevel, from the stack of open groups.
    std::string ParentName(int nLevel) {
        // Only a drop in level closes groups, one per level dropped, and the bottom TopText()
        // entry is never popped. For example, going from level 4 to level 2 pops two names. A rise
        // pushes nothing here, because groups push their own name in AppendDefinition.
        if (nLevel < m_nPrevLevel && m_stack.back() != TopText()) {
            for (int n = m_nPrevLevel - nLevel; n > 0 && m_stack.size() > 1; --n) m_stack.pop_back();
        }
        m_nPrevLevel = nLevel;
        return PaddedTo30(m_stack.back());
    }

    void ReadReportSegment(const std::string& segment, const std::string& hierarchy, const std::string& repetition) {
        AppendDefinition(segment, segment, hierarchy, repetition, false);
    }

    // A group's level and limits come from its own lines, its name and type from the line of
    // the segment that heads it; "Mandatory" is looked for in the group line.
    void ReadReportGroup(const std::string& group, const std::string& hierarchy, const std::string& repetition,
                         const std::string& segment) {
        AppendDefinition(segment, group, hierarchy, repetition, true);
    }

    void AppendDefinition(const std::string& segment, const std::string& statusLine, const std::string& hierarchy,
                          const std::string& repetition, bool bGroup) {
        const std::string fromName = FromSegmentName(segment);
        // Columns are counted from where "Segment name" starts: the name begins 13 characters in
        // and the type 37 in, each 10 wide. The parent type is read relative to "Parent" within
        // that same text.
        const std::string name = PaddedTo30(KeywordColumn(segment, "Segment name", 13, 10));
        const std::string type = PaddedTo30(KeywordColumn(segment, "Segment name", 37, 10));
        std::string parentType = PaddedTo30(KeywordColumn(fromName, "Parent", 16, 10));
        const int nLevel = Number(KeywordColumn(hierarchy, "Hierarchy", 16, 2));
        const int nMin = Number(KeywordColumn(repetition, "Repetition", 23, 10));
        const int nMax = Maximum(KeywordColumn(repetition, "Repetition", 39, 10));
        // 0 when the segment line says Optional, 1 when the status line says Mandatory, '?' when
        // neither does. For a plain segment both lines are the segment line.
        const char mandatory = Contains(fromName, "Optional") ? 0 : Contains(statusLine, "Mandatory") ? 1 : '?';
        // ParentName must run before a group pushes its own name, or the group would become its
        // own parent.
        const std::string parentName = ParentName(nLevel);
        // A segment under the top gets TopText() as its parent type as well, whatever the Parent
        // column held.
        if (parentName == TopText()) parentType = TopText();
        // A group stays on the stack for the segments below it. Its repetition limits go into the
        // last two constructor arguments, while a plain segment's limits go into the earlier pair.
        if (bGroup) {
            m_stack.push_back(name);
            m_tree.Segments().emplace_back(name, type, 0, parentName, parentType, -1, 1, mandatory, 1, 1, nLevel,
                                           mandatory, nMin, nMax);
        } else {
            m_tree.Segments().emplace_back(name, type, 0, parentName, parentType, -1, 0, mandatory, nMin, nMax, nLevel,
                                           0, 0, 0);
        }
    }

    void ReadReportField(const std::string& first, const std::string& second, const std::string& third) {
        // Fields that follow a header naming no known segment are dropped.
        if (m_nCurrent < 0) return;
        CIDocDataSegment& seg = m_tree.GetSegment(m_nCurrent);
        // Report positions count from 1 and the segment data starts at 56, so a field at position
        // 56 gets offset 0 and one at 66 gets offset 10. The name comes from the first line and
        // the length from the second.
        const CIDocFieldDef field(PaddedTo30(Column(first, 9, 10)), Number(Column(third, 50, 6)) - kSDataPosition,
                                  Number(Column(second, 50, 6)), "CHAR", Contains(second, "CHARACTER") ? 0 : -1);
        // The sum is taken in long long so a large offset plus length cannot overflow before the
        // bound check.
        if (field.GetOffset() < 0 || field.GetLength() <= 0 ||
            field.GetOffset() + static_cast<long long>(field.GetLength()) > IDOC_SDATA_LENGTH)
            Raise("CIDocMeta: Field lies outside the segment data", TrimmedTrailingBlanks(seg.GetName()),
                  TrimmedTrailingBlanks(field.GetName()));
        seg.AddField(field);
    }

    void SelectReportSegment(const std::string& line) {
        // The key is the first seven characters of the column at 62. A leading E or Z gets "E1" or
        // "Z1" as its first two characters, so an E2 spelling matches the same definition as E1.
        std::string key = PaddedTo30(Column(line, 62, 10).substr(0, 7));
        if (key[0] == 'E') key.replace(0, 2, "E1");
        if (key[0] == 'Z') key.replace(0, 2, "Z1");
        const CIDocDataSegment wanted(key);
        // Reset before the search, so a header with no match turns off field reading until the
        // next header.
        m_nCurrent = -1;
        for (int i = 0; i < m_tree.GetSegmentCount(); ++i) {
            if (m_tree.GetSegment(i) == wanted) {
                m_nCurrent = i;
                return;
            }
        }
    }

    CIDocMetaDataTree& m_tree;
    std::string m_strIDocType;
    std::string m_strRelease;
    std::string m_strFile;
    std::ifstream m_in;
    std::vector<std::string> m_stack;
    int m_nPrevLevel = 0;
    int m_nCurrent = -1;
};

}  // namespace

// Both parts are required. The name is each part passed through FileNamePart, joined by '_', with
// the .mtd extension.
std::string MetaReportFileName(const std::string& strIDocType, const std::string& strRelease) {
    if (strIDocType.empty() || strRelease.empty()) {
        IDOC_ERROR_INFO e = MakeIDocError("CIDocMeta: IDoc type or release is empty");
        e.m_strIDocType = strIDocType;
        e.m_strRelease = strRelease;
        RaiseIDocError(e);
    }
    return FileNamePart(strIDocType) + "_" + FileNamePart(strRelease) + ".mtd";
}

void ReadReport(CIDocMetaDataTree& tree, const std::string& strIDocType, const std::string& strRelease) {
    // The count taken before reading lets a failure trim the tree back to it, so a failed read
    // leaves exactly the segments the tree already had.
    const std::size_t nBefore = tree.Segments().size();
    try {
        ReportReader(tree, strIDocType, strRelease).Read();
    } catch (...) {
        tree.Segments().erase(tree.Segments().begin() + static_cast<std::ptrdiff_t>(nBefore), tree.Segments().end());
        throw;
    }
}
