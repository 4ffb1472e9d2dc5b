// IDoc flat files: line 1 the IDoc type, line 2 the extension or "NOT_APPLICABLE", line 3
// the release, line 4 the control record, then one data record per line, each record at its
// table's full line length, every line ended by a line feed. Records are read by their
// length, so a record may hold any byte. Empty lines after the last record are ignored.

#include <fstream>

#include "crfctabl.h"
#include "file_contents.h"
#include "idocdoc.h"
#include "idocglob.h"

namespace {
constexpr const char* kNoExtension = "NOT_APPLICABLE";

// Empty lines at the end of the file, as an editor leaves them, end it; an empty line with
// a record after it is no record. The stream is left where it was when more follows.
bool OnlyEmptyLinesFollow(std::istream& in) {
    const std::istream::pos_type at = in.tellg();
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        if (c == '\r') c = in.get();
        if (c != '\n') {
            in.clear();
            in.seekg(at);
            return false;
        }
    }
    return true;
}
}  // namespace

CIDoc::CIDoc(const std::string& strFileName, CIDocHost& host) {
    m_pHost = &host;
    if (host.GetLinkType() == 2)
        RaiseIDocError("CIDoc::CIDoc(const string&, ...): Adding IDoc by file not allowed in outbound link");
    MakeRoot();
    MakeTables();
    ReadFile(strFileName);
    m_bNumbered = 1;
    m_strIDocType = TrimmedTrailingBlanks(GetControlField("IDOCTYP"));
    m_strExtension = TrimmedTrailingBlanks(GetControlField("CIMTYP"));
    m_strRelease = TrimmedTrailingBlanks(GetControlField("DOCREL"));
    m_strIDocNumber = TrimmedTrailingBlanks(GetControlField("DOCNUM"));
    const RFC_FIELD_INFO& sdata = DataField("SDATA");
    m_nSDataOffset = sdata.nOffset;
    m_nSDataLength = sdata.nLength;
    m_pMetaData = host.GetMetaData(m_strIDocType, m_strExtension, m_strRelease);
    BuildSegmentAccessTable();
}

void CIDoc::ReadFile(const std::string& strFileName) {
    std::ifstream in(strFileName, std::ios::in | std::ios::binary);
    if (!in.is_open()) RaiseIDocError("CIDoc constructor: Failure opening file to read IDoc");
    const std::size_t nControlLength = static_cast<std::size_t>(m_pControlTable->GetLength());
    const std::size_t nDataLength = static_cast<std::size_t>(m_pDataTable->GetLength());
    int nLine = 0;
    auto wrongLength = [&] {
        IDOC_ERROR_INFO e = MakeIDocError("CIDoc constructor: Record of wrong length in IDoc file, line " +
                                          std::to_string(nLine));
        RaiseIDocError(e);
    };
    // The three header lines only separate the header from the records; the texts are taken
    // from the control record.
    std::string line;
    for (int i = 0; i < 3; ++i, ++nLine)
        if (!std::getline(in, line)) RaiseIDocError("CIDoc constructor: IDoc file has no control record");
    // A record is exactly its length in bytes, whatever they are (a line feed in a field
    // included), then LF or CR LF; the last one may end with the file instead.
    std::string record;
    auto next = [&](std::size_t nLength) {
        const int first = in.peek();
        if (first == std::char_traits<char>::eof()) return false;
        if ((first == '\n' || first == '\r') && OnlyEmptyLinesFollow(in)) return false;
        ++nLine;
        record.resize(nLength);
        in.read(record.data(), static_cast<std::streamsize>(nLength));
        if (static_cast<std::size_t>(in.gcount()) != nLength) wrongLength();
        int c = in.get();
        if (c == '\r') c = in.get();
        if (c != '\n' && c != std::char_traits<char>::eof()) wrongLength();
        return true;
    };
    if (!next(nControlLength)) RaiseIDocError("CIDoc constructor: IDoc file has no control record");
    m_pControlTable->AppendEmptyRow();
    m_pControlTable->CopyLineFrom(0, record.data());
    while (next(nDataLength)) {
        m_pDataTable->AppendEmptyRow();
        m_pDataTable->CopyLineFrom(m_pDataTable->GetRowCount() - 1, record.data());
    }
    if (in.bad()) RaiseIDocError("CIDoc constructor: Failure reading IDoc file");
}

int CIDoc::WriteToFile(const std::string& strFileName) {
    if (!m_pDataTable || !m_pControlTable || GetTop() == nullptr) return 0;
    try {
        if (!m_bNumbered) {
            Renumber(*GetTop());
            m_bNumbered = 1;
        }
    } catch (const IDOC_ERROR_INFO&) {
        return 0;  // traced where it was raised
    }
    if (m_pControlTable->GetRowCount() < 1) return 0;
    const std::size_t nControlLength = static_cast<std::size_t>(m_pControlTable->GetLength());
    const std::size_t nDataLength = static_cast<std::size_t>(m_pDataTable->GetLength());
    std::string out = m_strIDocType + "\n" + (m_strExtension.empty() ? kNoExtension : m_strExtension) + "\n" +
                      m_strRelease + "\n";
    out.reserve(out.size() + nControlLength + 1 + (nDataLength + 1) * static_cast<std::size_t>(m_pDataTable->GetRowCount()));
    out.append(static_cast<const char*>(m_pControlTable->GetRow(0)), nControlLength);
    out += '\n';
    for (int r = 0; r < m_pDataTable->GetRowCount(); ++r) {
        out.append(static_cast<const char*>(m_pDataTable->GetRow(r)), nDataLength);
        out += '\n';
    }
    std::string reason;
    return ReplaceFileContents(strFileName, out, reason) ? 1 : 0;
}
