#pragma once
// Fixtures for the IDoc class library tests: the 4.x record layouts, a host that plays the
// IDoc link, metadata built by hand, data records and a temporary working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crfctabl.h"
#include "idocdoc.h"
#include "idocglob.h"
#include "idocmeta.h"
#include "rfcfields.h"
#include "velktest/tempdir.h"

namespace idoctest {

using rfctest::F;

// The IDoc records of release 4.0 and later (EDI_DC40, 524 characters; EDI_DD40, 1063), as
// SAP documents them publicly.
inline std::vector<F> ControlRecord40() {
    return {{"TABNAM", 0, 10}, {"MANDT", 0, 3},   {"DOCNUM", 6, 16}, {"DOCREL", 0, 4},  {"STATUS", 0, 2},
            {"DIRECT", 0, 1},  {"OUTMOD", 0, 1},  {"EXPRSS", 0, 1},  {"TEST", 0, 1},    {"IDOCTYP", 0, 30},
            {"CIMTYP", 0, 30}, {"MESTYP", 0, 30}, {"MESCOD", 0, 3},  {"MESFCT", 0, 3},  {"STD", 0, 1},
            {"STDVRS", 0, 6},  {"STDMES", 0, 6},  {"SNDPOR", 0, 10}, {"SNDPRT", 0, 2},  {"SNDPFC", 0, 2},
            {"SNDPRN", 0, 10}, {"SNDSAD", 0, 21}, {"SNDLAD", 0, 70}, {"RCVPOR", 0, 10}, {"RCVPRT", 0, 2},
            {"RCVPFC", 0, 2},  {"RCVPRN", 0, 10}, {"RCVSAD", 0, 21}, {"RCVLAD", 0, 70}, {"CREDAT", 0, 8},
            {"CRETIM", 0, 6},  {"REFINT", 0, 14}, {"REFGRP", 0, 14}, {"REFMES", 0, 14}, {"ARCKEY", 0, 70},
            {"SERIAL", 0, 20}};
}

inline std::vector<F> DataRecord40() {
    return {{"SEGNAM", 0, 30}, {"MANDT", 0, 3},  {"DOCNUM", 6, 16},  {"SEGNUM", 6, 6},
            {"PSGNUM", 6, 6},  {"HLEVEL", 0, 2}, {"SDATA", 0, 1000}};
}

// The records before release 4.0 (EDI_DC, 464 characters; EDI_DD, 1055).
inline std::vector<F> ControlRecord3x() {
    return {{"TABNAM", 0, 10}, {"MANDT", 0, 3},   {"DOCNUM", 6, 16}, {"DOCREL", 0, 4},  {"STATUS", 0, 2},
            {"DOCTYP", 0, 8},  {"DIRECT", 0, 1},  {"RCVPOR", 0, 10}, {"RCVPRT", 0, 2},  {"RCVPRN", 0, 10},
            {"RCVSAD", 0, 21}, {"RCVLAD", 0, 70}, {"STD", 0, 1},     {"STDVRS", 0, 6},  {"STDMES", 0, 6},
            {"MESCOD", 0, 3},  {"MESFCT", 0, 3},  {"OUTMOD", 0, 1},  {"TEST", 0, 1},    {"SNDPOR", 0, 10},
            {"SNDPRT", 0, 2},  {"SNDPRN", 0, 10}, {"SNDSAD", 0, 21}, {"SNDLAD", 0, 70}, {"REFINT", 0, 14},
            {"REFGRP", 0, 14}, {"REFMES", 0, 14}, {"ARCKEY", 0, 70}, {"CREDAT", 0, 8},  {"CRETIM", 0, 6},
            {"MESTYP", 0, 6},  {"IDOCTYP", 0, 8}, {"CIMTYP", 0, 8},  {"RCVPFC", 0, 2},  {"SNDPFC", 0, 2},
            {"SERIAL", 0, 20}, {"EXPRSS", 0, 1}};
}

inline std::vector<F> DataRecord3x() {
    return {{"TABNAM", 0, 10}, {"MANDT", 0, 3},  {"DOCNUM", 6, 16}, {"SEGNUM", 6, 6},   {"SEGNAM", 0, 10},
            {"PSGNUM", 6, 6},  {"HLEVEL", 0, 2}, {"DTINT2", 0, 2},  {"SDATA", 0, 1000}};
}

// A table parameter described by the fields (no rows).
inline std::unique_ptr<CRfcTableParam> Table(const char* name, const std::vector<F>& fields) {
    auto table = std::make_unique<CRfcTableParam>(name, 0);
    std::vector<RFC_FIELD_INFO> infos = rfctest::Fields(fields);
    table->AddFieldInfo(infos.data(), static_cast<int>(infos.size()));
    return table;
}

// One segment of hand-made metadata; a name is derived from the type ("Z1X" -> "Z2X000").
struct Seg {
    std::string type;
    int level;
    std::string parentType;  // "" for the root
    bool group = false;
    int max = 99;
    std::vector<std::pair<std::string, int>> fields = {};
};

// `text` with the first `from` replaced by `to`; a failure, and `text` as it is, without one.
inline std::string Changed(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

inline std::string NameOf(const std::string& type) {
    std::string name = type;
    name[1] = '2';
    return name + "000";
}

// The segment definitions, fields laid out one after the other, hierarchy built.
inline void Fill(CIDocMetaDataTree& tree, const std::vector<Seg>& segs) {
    int number = 0;
    for (const Seg& s : segs) {
        const std::string parentType = s.parentType.empty() ? TopText() : PaddedTo30(s.parentType);
        const std::string parentName = s.parentType.empty() ? TopText() : PaddedTo30(NameOf(s.parentType));
        CIDocDataSegment seg(++number, PaddedTo30(NameOf(s.type)), PaddedTo30(s.type), 0, parentName, parentType, -1,
                             s.group ? 1 : 0, 0, s.group ? 1 : 0, s.group ? 1 : s.max, s.level, 0, 0,
                             s.group ? s.max : 0, 0, "");
        int offset = 0;
        for (const auto& [field, length] : s.fields) {
            seg.AddField(CIDocFieldDef(PaddedTo30(field), offset, length, "CHAR", 0));
            offset += length;
        }
        tree.Segments().push_back(seg);
    }
    BuildHierarchy(tree.Segments());
}

// Plays the IDoc link: 4.x layouts, and metadata made by `make` on first use of a key.
class TestHost : public CIDocHost {
public:
    using Maker = std::function<std::unique_ptr<CIDocMeta>(const std::string&, const std::string&, const std::string&,
                                                           const std::string&)>;
    explicit TestHost(int linkType = 1, Maker make = {})
        : m_linkType(linkType),
          m_make(std::move(make)),
          m_control(Table("IDOC_CONTROL_REC_40", ControlRecord40())),
          m_data(Table("IDOC_DATA_REC_40", DataRecord40())) {}
    // Metadata of the given segments for every key.
    TestHost(int linkType, std::vector<Seg> segs)
        : TestHost(linkType, [segs](const std::string& t, const std::string& t2, const std::string& e,
                                    const std::string& r) {
              auto meta = std::make_unique<CIDocMeta>(t, t2, e, r);
              Fill(meta->GetTree(), segs);
              meta->AddRootSegment();
              return meta;
          }) {}

    int GetLinkType() const override { return m_linkType; }
    const CRfcTableParam& GetControlTemplate() const override { return *m_control; }
    const CRfcTableParam& GetDataTemplate() const override { return *m_data; }
    CIDocMeta* GetMetaData(const std::string& t, const std::string& e, const std::string& r) override {
        return GetMetaData(t, "", e, r);
    }
    CIDocMeta* GetMetaData(const std::string& t, const std::string& t2, const std::string& e,
                           const std::string& r) override {
        for (auto& m : m_metas)
            if (m->GetIDocType() == t && m->GetIDocType2() == t2 && m->GetExtension() == e && m->GetRelease() == r) {
                m->AddRef();
                return m.get();
            }
        if (!m_make) return nullptr;
        m_metas.push_back(m_make(t, t2, e, r));
        m_requests.push_back(t + "|" + t2 + "|" + e + "|" + r);
        return m_metas.back().get();
    }
    void SetLayouts(std::unique_ptr<CRfcTableParam> control, std::unique_ptr<CRfcTableParam> data) {
        m_control = std::move(control);
        m_data = std::move(data);
    }
    const std::vector<std::string>& Requests() const { return m_requests; }

private:
    int m_linkType;
    Maker m_make;
    std::unique_ptr<CRfcTableParam> m_control;
    std::unique_ptr<CRfcTableParam> m_data;
    std::vector<std::unique_ptr<CIDocMeta>> m_metas;
    std::vector<std::string> m_requests;
};

// Writes `text` into the field `name` of a row of `table`, blank-padded to the field.
inline void Put(CRfcTableParam& table, int row, const char* name, const std::string& text) {
    const RFC_FIELD_INFO* f = table.GetFieldInfo(name);
    char* p = static_cast<char*>(table.GetRowForUpdate(row)) + f->nOffset;
    std::memset(p, ' ', static_cast<std::size_t>(f->nLength));
    std::memcpy(p, text.data(), std::min(text.size(), static_cast<std::size_t>(f->nLength)));
}

inline std::string Get(const CRfcTableParam& table, int row, const char* name) {
    const RFC_FIELD_INFO* f = table.GetFieldInfo(name);
    return std::string(static_cast<const char*>(table.GetRow(row)) + f->nOffset, static_cast<std::size_t>(f->nLength));
}

// Appends a data record with this SEGNAM and segment data.
inline void AddRecord(CIDoc& idoc, const std::string& segnam, const std::string& sdata = "") {
    CRfcTableParam& data = *idoc.GetDataTable();
    data.AppendInitialRow();
    const int row = data.GetRowCount() - 1;
    Put(data, row, "SEGNAM", segnam);
    Put(data, row, "SDATA", sdata);
}

// Level 1 at the top: a group P with plain A, group G (holding X) and plain B; a plain Q.
inline std::vector<Seg> Level1() {
    return {{"E1P", 1, "", true, 9, {{"PF", 5}}},
            {"E1A", 2, "E1P", false, 3, {{"AF", 4}, {"AG", 6}}},
            {"E1G", 2, "E1P", true, 3, {{"GF", 3}}},
            {"E1X", 3, "E1G", false, 9, {{"XF", 2}}},
            {"E1B", 2, "E1P", false, 2, {{"BF", 10}}},
            {"E1Q", 1, "", false, 1, {{"QF", 1}}}};
}

// Level 2 at the top, as SAP's own types: a plain header and an item group with texts.
inline std::vector<Seg> Level2() {
    return {{"Z1HEAD", 2, "", false, 1, {{"ORDERNO", 10}}},
            {"Z1ITEM", 2, "", true, 99, {{"ITEMNO", 6}}},
            {"Z1TEXT", 3, "Z1ITEM", false, 9, {{"TEXTLINE", 20}}}};
}

inline std::unique_ptr<CIDoc> Build(TestHost& host, const std::vector<std::string>& segnams, const char* type = "ZTYPE") {
    auto idoc = std::make_unique<CIDoc>(type, "", "46C", host);
    for (const std::string& s : segnams) AddRecord(*idoc, s);
    idoc->BuildSegmentAccessTable();
    return idoc;
}

// The tree as text: "name@row" for groups, "name@row*count" for runs, children in brackets.
inline std::string Shape(const CSegAccessEntry& e) {
    std::string out;
    for (int i = 0; i < e.GetChildCount(); ++i) {
        const CSegAccessEntry& c = *e.GetChild(i);
        out += (i ? " " : "") + TrimmedTrailingBlanks(c.m_strType) + "@" + std::to_string(c.m_nFirstRow);
        if (!c.m_bGroup) out += "*" + std::to_string(c.m_nCount);
        if (c.m_bGroup) out += "[" + Shape(c) + "]";
        if (c.m_pParent != &e) out += "!parent";
    }
    return out;
}

template <class Fn>
IDOC_ERROR_INFO Raised(Fn f) {
    try {
        f();
    } catch (const IDOC_ERROR_INFO& e) {
        return e;
    }
    IDOC_ERROR_INFO none;
    none.m_strMessage = "(nothing raised)";
    return none;
}

// ---- RSEIDOC5 reports ----

// A line with the texts at the given 0-based columns.
inline std::string At(std::initializer_list<std::pair<std::size_t, std::string>> parts) {
    std::string line;
    for (const auto& [pos, text] : parts) {
        if (line.size() < pos + text.size()) line.resize(pos + text.size(), ' ');
        line.replace(pos, text.size(), text);
    }
    return line;
}

inline std::string SegmentLine(const std::string& name, const std::string& type, const std::string& parent,
                        const std::string& status) {
    std::string line = At({{2, "Segment name"}, {15, name}, {39, type}});
    if (!parent.empty()) line = At({{2, "Segment name"}, {15, name}, {39, type}, {55, "Parent"}, {71, parent}});
    if (!status.empty()) line = At({{0, line}, {95, status}});
    return line;
}

inline std::vector<std::string> Block(const std::string& level, const std::string& min, const std::string& max) {
    return {At({{2, "Hierarchy"}, {18, level}}), At({{2, "Repetition"}, {25, min}, {41, max}}), "  (not read)"};
}

inline std::vector<std::string> FieldLines(const std::string& name, const std::string& length, bool character,
                                    const std::string& position) {
    return {At({{9, name}, {30, "field text"}}),
            At({{2, character ? "CHARACTER" : "NUMC     "}, {50, length}}),
            At({{2, "Position from byte"}, {50, position}})};
}

// A report of four segments, top level 1: a header, a group with a child, a last segment.
inline std::vector<std::string> SampleReport() {
    std::vector<std::string> lines = {"RSEIDOC5  documentation of ZREP01", std::string(400, '='), ""};
    auto add = [&](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
    lines.push_back(SegmentLine("Z2HEADR", "Z1HEADR", "", "Mandatory"));
    add(Block("01", "0000000001", "0000000001"));
    lines.push_back("");
    lines.push_back(At({{2, "Segment group 1"}, {40, "Mandatory"}}));
    add(Block("01", "0000000001", "9999999999"));
    lines.push_back(SegmentLine("Z2ITEMS", "Z1ITEMS", "", ""));
    lines.push_back("  (not used)");
    lines.push_back("  (not used)");
    lines.push_back(SegmentLine("Z2TEXTS", "Z1TEXTS", "Z1ITEMS", ""));
    add(Block("02", "0000000000", "0000000099"));
    lines.push_back(SegmentLine("Z2TAILS", "Z1TAILS", "Z1ITEMS", "Optional"));
    add(Block("01", "0000000000", "0000000001"));
    lines.push_back("");
    lines.push_back(At({{2, "description of field"}, {62, "Z2HEADR"}}));
    lines.push_back("  Field     Description");
    lines.push_back("  -----     -----------");
    add(FieldLines("BELNR", "000035", true, "000056"));
    lines.push_back("");
    auto curcy = FieldLines("CURCY", "000005", false, "000091");
    curcy.insert(curcy.begin() + 1, "");  // empty lines inside a field do not disturb it
    add(curcy);
    lines.push_back(At({{2, "Position Field"}, {62, "Z2ITEMS"}}));
    add(FieldLines("POSNR", "000006", true, "000056"));
    lines.push_back(At({{2, "Position Field"}, {62, "Z2TEXTS"}}));
    add(FieldLines("TDLINE", "000070", true, "000056"));
    return lines;
}

inline std::string Join(const std::vector<std::string>& lines, const char* end) {
    std::string out;
    for (const std::string& l : lines) out += l + end;
    return out;
}

// Runs the test in a fresh working directory (cache, report and trace files live there).
class InTempDir {
public:
    InTempDir() : m_old(std::filesystem::current_path()) { std::filesystem::current_path(m_dir.path()); }
    ~InTempDir() { std::filesystem::current_path(m_old); }
    const velktest::TempDir& Dir() const { return m_dir; }

private:
    velktest::TempDir m_dir;
    std::filesystem::path m_old;
};

}  // namespace idoctest
