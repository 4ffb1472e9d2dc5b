// Mutation fuzzing of the readers of outside files, with a fixed seed so every run sees the
// same inputs: the metadata caches "45B00" and "45B01", the RSEIDOC5 report, the IDoc flat
// file, the interface description file, the TID store file and the registry store. Each
// mutated input is refused cleanly or read into something the classes can use: never a
// crash, a sanitizer report, an assertion on the console, an exception of another kind, or a
// cache file that stays in use although it cannot be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "crfcclnt.h"
#include "crfcpers.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "crfctabl.h"
#include "descfile.h"
#include "idoccach.h"
#include "idocdoc.h"
#include "idocfixture.h"
#include "idociter.h"
#include "idocmeta.h"
#include "idocrept.h"
#include "idoctid.h"
#include "velk/registry.h"
#include "velk/winerror.h"

namespace {

using idoctest::InTempDir;
using idoctest::TestHost;

// Mutated inputs per reader: enough to reach the corners of each format, few enough to
// run in seconds under the sanitizers.
constexpr int kInputs = 2000;
// Inputs whose check writes files (each write is synced to disk) are taken every so often.
constexpr int kWritingEvery = 25;

// One to four changes of the kinds that damage files: a flipped bit, a byte that matters to
// the formats, bytes lost, inserted or repeated, the end cut off.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : m_rng(seed) {}

    std::string operator()(const std::string& original) {
        std::string s = original;
        for (int n = Pick(1, 4); n > 0; --n) Change(s);
        return s;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }
    std::size_t At(const std::string& s) { return s.empty() ? 0 : static_cast<std::size_t>(Pick(0, static_cast<int>(s.size()) - 1)); }
    char Byte() {
        static const char kBytes[] = {'\n', '\r', ' ', '\t', '0', '1', '9', '-', '=', 'A', 'E', 'Z', 'X', '\0', '\x7f', '\xff'};
        return kBytes[Pick(0, sizeof kBytes - 1)];
    }

    void Change(std::string& s) {
        const std::size_t at = At(s);
        switch (Pick(0, 6)) {
            case 0:
                if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << Pick(0, 7)));
                break;
            case 1:
                if (!s.empty()) s[at] = Byte();
                break;
            case 2:
                if (!s.empty()) s[at] = static_cast<char>('0' + Pick(0, 9));
                break;
            case 3:
                s.erase(at, static_cast<std::size_t>(Pick(1, 8)));
                break;
            case 4:
                for (int i = Pick(1, 4); i > 0; --i) s.insert(s.begin() + static_cast<std::ptrdiff_t>(std::min(at, s.size())), Byte());
                break;
            case 5: {
                const std::string chunk = s.substr(at, static_cast<std::size_t>(Pick(1, 64)));
                s.insert(At(s), chunk);
                break;
            }
            default:
                s.resize(at);
                break;
        }
    }

    std::mt19937 m_rng;
};

// What the segment classes need of a definition, asked of the classes themselves: a name
// and type they take as a pair, a parent type that is TOP or a type, the level of a record.
void ExpectUsable(const CIDocMetaDataTree& tree, int input) {
    ASSERT_FALSE(tree.Segments().empty()) << "input " << input;
    for (const CIDocDataSegment& seg : tree.Segments()) {
        EXPECT_NO_THROW(CSegNameType(seg.GetType(), seg.GetName())) << "input " << input;
        if (seg.GetParentType() != TopText()) {
            EXPECT_NO_THROW(CSegType(seg.GetParentType())) << "input " << input;
        }
        EXPECT_EQ(seg.GetName().size(), 30u) << "input " << input;
        EXPECT_GE(seg.GetLevel(), 1) << "input " << input;
        EXPECT_LE(seg.GetLevel(), 99) << "input " << input;
        EXPECT_TRUE(FieldsWithinSegmentData(seg)) << "input " << input;
    }
}

// Metadata in use: IDocs of the type are built from records and by appending, and either
// succeed or are refused with the library's error.
void UseMetadata(const CIDocMetaDataTree& tree) {
    TestHost host(1, [&tree](const std::string& t, const std::string& t2, const std::string& e, const std::string& r) {
        auto meta = std::make_unique<CIDocMeta>(t, t2, e, r);
        meta->GetTree() = tree;
        meta->AddRootSegment();
        return meta;
    });
    try {
        CIDoc built("ZREP01", "", "30F", host);
        for (const char* segnam : {"Z2HEADR", "Z2ITEMS", "Z2TEXTS", "Z2TEXTS", "Z2ITEMS", "Z2TAILS"})
            idoctest::AddRecord(built, segnam, "x");
        built.BuildSegmentAccessTable();
    } catch (const IDOC_ERROR_INFO&) {
    }
    try {
        CIDoc appended("ZREP01", "", "30F", host);
        for (const CIDocDataSegment& seg : tree.Segments()) appended.AppendSegment(seg.GetType());
    } catch (const IDOC_ERROR_INFO&) {
    }
}

// A cache file that was read gives metadata in use as above; one that was refused leaves the
// tree empty.
void CheckCacheRead(const CIDocMetaDataTree& tree, bool read, int input) {
    if (read) {
        ExpectUsable(tree, input);
        UseMetadata(tree);
    } else {
        EXPECT_TRUE(tree.Segments().empty()) << "input " << input;
    }
}

// Writes 1 into a value in the form its type takes, and reads it back.
void SetOne(CRfcData& value, int nType) {
    try {
        if (nType == TYPINT || nType == TYPINT2 || nType == TYPINT1) {
            value = static_cast<RFC_INT>(1);
            (void)static_cast<RFC_INT>(value);
        } else if (nType == TYPFLOAT) {
            value = static_cast<RFC_FLOAT>(1);
            (void)static_cast<RFC_FLOAT>(value);
        } else if (nType != TYPX) {
            value = "1";
            (void)static_cast<CSTR>(value);
        }
    } catch (const char*) {
        // a value the field cannot hold is refused
    }
}

class FileFuzz : public testing::Test {
protected:
    // The report's metadata, and the 45B00 cache file loading it writes.
    void LoadReport() {
        m_dir.Dir().write("ZREP01_30F.mtd", m_report);
        CIDocMeta meta("ZREP01", "", "", "30F");
        meta.Load("30F");
        m_tree = meta.GetTree();
        m_tree.Segments().erase(m_tree.Segments().begin());  // the root is never in a file
        m_cache45B00 = m_dir.Dir().read("ZREP01__30F.ido");
    }

    // Writes an input over the file, as a new file (overwriting in place syncs on some systems).
    void Put(const std::string& name, const std::string& content) {
        std::filesystem::remove(m_dir.Dir() / name);
        m_dir.Dir().write(name, content);
    }

    void SetUp() override { testing::internal::CaptureStderr(); }
    void TearDown() override {
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(console.find("Assertion failed"), std::string::npos) << console.substr(0, 2000);
    }

    InTempDir m_dir;
    Mutator m_mutate{20261212};
    std::string m_report = idoctest::Join(idoctest::SampleReport(), "\n");
    CIDocMetaDataTree m_tree;
    std::string m_cache45B00;
};

TEST_F(FileFuzz, Cache45B00) {
    LoadReport();
    int accepted = 0;
    for (int i = 0; i < kInputs; ++i) {
        const std::string input = m_mutate(m_cache45B00);
        Put("ZREP01__30F.ido", input);
        CIDocMetaDataTree tree;
        bool ok = false;
        ASSERT_NO_THROW(ok = ReadMetaFile45B00(tree, "ZREP01", "", "30F")) << "input " << i;
        if (ok) ++accepted;
        CheckCacheRead(tree, ok, i);
        if (i % kWritingEvery != 0) continue;
        // Loading never fails over the file: it is used, or the report is read again and
        // the file rewritten.
        CIDocMeta meta("ZREP01", "", "", "30F");
        ASSERT_NO_THROW(meta.Load("30F")) << "input " << i;
        const std::string after = m_dir.Dir().read("ZREP01__30F.ido");
        EXPECT_EQ(after, ok ? input : m_cache45B00) << "input " << i;
        CIDocMetaDataTree inUse = meta.GetTree();
        ASSERT_EQ(inUse.Segments().front().GetName(), TopText());
        inUse.Segments().erase(inUse.Segments().begin());
        ExpectUsable(inUse, i);
    }
    // The mutations reach both outcomes.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, kInputs);
}

TEST_F(FileFuzz, Cache45B01) {
    LoadReport();
    ASSERT_TRUE(WriteMetaFile45B01(m_tree, "ZREP01", "", "30F"));
    const std::string seed = m_dir.Dir().read("ZREP01__30F.ido");
    int accepted = 0;
    for (int i = 0; i < kInputs; ++i) {
        Put("ZREP01__30F.ido", m_mutate(seed));
        CIDocMetaDataTree tree;
        bool ok = false;
        ASSERT_NO_THROW(ok = ReadMetaFile45B01(tree, "ZREP01", "", "30F")) << "input " << i;
        if (ok) ++accepted;
        CheckCacheRead(tree, ok, i);
    }
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, kInputs);
}

// An administrator's report: refused with the library's error, or read.
TEST_F(FileFuzz, Report) {
    int read = 0;
    for (int i = 0; i < kInputs; ++i) {
        Put("ZREP01_30F.mtd", m_mutate(m_report));
        CIDocMetaDataTree tree;
        try {
            ReadReport(tree, "ZREP01", "30F");
            NumberSegments(tree.Segments());
            BuildHierarchy(tree.Segments());
            ++read;
            for (const CIDocDataSegment& seg : tree.Segments()) EXPECT_TRUE(FieldsWithinSegmentData(seg)) << "input " << i;
        } catch (const IDOC_ERROR_INFO&) {
        } catch (...) {
            ADD_FAILURE() << "input " << i << ": an exception of another kind";
        }
    }
    EXPECT_GT(read, 0);
    EXPECT_LT(read, kInputs);
}

// A flat file: refused with the library's error, or read; what is read writes back the same.
TEST_F(FileFuzz, FlatFile) {
    TestHost host(1, idoctest::Level2());
    {
        CIDoc idoc("ZTYPE", "", "46C", host);
        idoc.SetControlField("DOCNUM", "0000000000004711");
        idoctest::AddRecord(idoc, "Z2HEAD", "4711");
        idoctest::AddRecord(idoc, "Z2ITEM", "000010");
        idoctest::AddRecord(idoc, "Z2TEXT", "first line");
        idoctest::AddRecord(idoc, "Z2TEXT", "second line");
        idoc.BuildSegmentAccessTable();
        ASSERT_EQ(idoc.WriteToFile("seed.idoc"), 1);
    }
    const std::string seed = m_dir.Dir().read("seed.idoc");
    int read = 0;
    for (int i = 0; i < kInputs; ++i) {
        Put("in.idoc", m_mutate(seed));
        std::unique_ptr<CIDoc> idoc;
        try {
            idoc = std::make_unique<CIDoc>("in.idoc", host);
        } catch (const IDOC_ERROR_INFO&) {
            continue;
        } catch (...) {
            ADD_FAILURE() << "input " << i << ": an exception of another kind";
            continue;
        }
        if (read++ % kWritingEvery != 0) continue;
        ASSERT_EQ(idoc->WriteToFile("out.idoc"), 1) << "input " << i;
        CIDoc back("out.idoc", host);
        const CRfcTableParam& a = *idoc->GetDataTable();
        const CRfcTableParam& b = *back.GetDataTable();
        ASSERT_EQ(a.GetRowCount(), b.GetRowCount()) << "input " << i;
        for (int r = 0; r < a.GetRowCount(); ++r)
            EXPECT_EQ(std::string(static_cast<const char*>(a.GetRow(r)), 1063),
                      std::string(static_cast<const char*>(b.GetRow(r)), 1063))
                << "input " << i << " row " << r;
    }
    EXPECT_GT(read, 0);
    EXPECT_LT(read, kInputs);
}

// An interface description file: the function is described, or Read says 0; what it
// describes holds values.
TEST_F(FileFuzz, DescriptionFile) {
    using namespace descfile;
    const std::string seed = Function("Z_DESC") + Simple("import", "TEXT", 0, 10) +
                             Simple("export", "AMOUNT", 2, 6, 2) + Struct("import", "MIX", "ZMIX") +
                             StructType("ZMIX", 16, {kCode, kCount, {"PRICE", 8, 2, 5, 2}}) +
                             Struct("export", "MIXOUT", "ZMIX") + LinesTable();
    const std::string path = (m_dir.Dir() / "desc.txt").string();
    int described = 0;
    for (int i = 0; i < kInputs; ++i) {
        Put("desc.txt", m_mutate(seed));
        CRfcMetaFile in(path.c_str(), DIR_INPUT);
        CRfcClientFunc f(nullptr, "Z_DESC");
        int result = 0;
        try {
            result = f.Read(in);
        } catch (const char* text) {
            ADD_FAILURE() << "input " << i << ": " << text;
        }
        if (result != 1) continue;
        ++described;
        // Every value of the description can be written and read within its buffer.
        auto fill = [i](CRfcImpExpParam* p) {
            if (auto* simple = dynamic_cast<CRfcSimpleParam*>(p)) {
                if (simple->GetLength() > 0) SetOne(*simple->GetDataPtr(), simple->GetType());
            } else if (auto* st = dynamic_cast<CRfcStructParam*>(p)) {
                for (int c = 0; c < st->GetFieldCount(); ++c)
                    SetOne(st->FieldValue(st->GetFieldInfo(c)->szName), st->GetFieldInfo(c)->nType);
            } else {
                ADD_FAILURE() << "input " << i << ": a parameter of no known kind";
            }
        };
        for (int p = 0; p < f.GetImportCount(); ++p) fill(f.GetImport(p));
        for (int p = 0; p < f.GetExportCount(); ++p) fill(f.GetExport(p));
        for (int t = 0; t < f.GetTableCount(); ++t) {
            CRfcTableParam& table = *f.GetTable(t);
            table.AppendInitialRow();
            for (int c = 0; c < table.GetFieldCount(); ++c)
                SetOne(table.FieldValue(table.GetFieldInfo(c)->szName), table.GetFieldInfo(c)->nType);
        }
    }
    EXPECT_GT(described, 0);
    EXPECT_LT(described, kInputs);
}

// The last record of every TID in a TID file, by the rules of the format, as (line number,
// state word); a line that is not exactly a record counts for nothing.
std::map<std::string, std::pair<std::size_t, std::string>> LastRecords(const std::string& text) {
    std::map<std::string, std::pair<std::size_t, std::string>> last;
    std::size_t number = 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        ++number;
        if (line.size() < 59 || line.compare(24, 2, "  ") != 0 || line.compare(50, 2, "  ") != 0) continue;
        const std::string tid = line.substr(26, 24), word = line.substr(52);
        if (!std::all_of(tid.begin(), tid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
            continue;
        if (word == "CREATED" || word == "EXECUTED" || word == "CONFIRMED" || word == "ROLLBACK") last[tid] = {number, word};
    }
    return last;
}

// A damaged TID file: an operation on one TID never changes what the file says of another,
// apart from the compaction forgetting confirmed ones; Check and SearchCreated answer what
// the file says.
TEST_F(FileFuzz, TidStoreFile) {
    CTidManager::SetCompactionThreshold(1);
    auto record = [](const char* tid, const char* word) { return std::string("Sun Mar  2 14:03:09 2008  ") + tid + "  " + word + "\n"; };
    const char* const tids[] = {"0A0B0C0D0E0F101112131415", "FFEEDDCCBBAA998877665544", "000000000000000000000003",
                                "123456789ABCDEF012345678", "AAAAAAAAAAAAAAAAAAAAAAAA", "0000000000000000000000FF"};
    const std::string seed = "***   TID-MANAGEMENT FOR TRANSACTIONAL RFC (Server Program)   ***\n" +
                             record(tids[0], "CREATED") + record(tids[1], "CREATED") + record(tids[1], "EXECUTED") +
                             record(tids[2], "CREATED") + record(tids[2], "CONFIRMED") + record(tids[3], "ROLLBACK") +
                             "Sun Mar  2 14:03:09 2008  0A0B0C0D0E0F1011121314\n" + record(tids[4], "CREATED") +
                             record(tids[5], "EXECUTED") + record(tids[3], "CREATED") + record(tids[0], "CONFIRMED") +
                             record(tids[0], "CREATED");
    const char* const fresh = "0123456789ABCDEF01234567";
    int created = 0;
    for (int i = 0; i < kInputs; ++i) {
        const std::string input = m_mutate(seed);
        Put("fuzz.tid", input);
        const auto before = LastRecords(input);
        const std::string target = i % 7 == 6 || before.empty() ? fresh : std::next(before.begin(), i % before.size())->first;
        const auto found = before.find(target);
        const std::string was = found == before.end() ? "" : found->second.second;

        CTidManager store("fuzz.tid", "fuzz.lck", "mms");
        const int check = store.Check(target.c_str());
        if (was == "CONFIRMED") {
            EXPECT_TRUE(check == 0 || check == 1) << "input " << i;  // 0 when the compaction forgot it
        } else {
            EXPECT_EQ(check, was == "EXECUTED" ? 1 : 0) << "input " << i;
        }
        ASSERT_EQ(store.Update(target.c_str(), CTidManager::EXECUTED), 0) << "input " << i;
        char tid[25];
        const int search = store.SearchCreated(tid);
        std::string first;
        std::size_t firstLine = 0;
        for (const auto& [t, last] : before)
            if (t != target && last.second == "CREATED" && (first.empty() || last.first < firstLine)) {
                first = t;
                firstLine = last.first;
            }
        EXPECT_EQ(search, first.empty() ? 0 : 1) << "input " << i;
        if (search == 1) {
            ++created;
            EXPECT_EQ(std::string(tid), first) << "input " << i;
        }

        const auto after = LastRecords(m_dir.Dir().read("fuzz.tid"));
        ASSERT_TRUE(after.count(target)) << "input " << i;
        EXPECT_EQ(after.at(target).second, "EXECUTED") << "input " << i;
        for (const auto& [t, last] : after) {
            if (t != target) {
                EXPECT_TRUE(before.count(t)) << "input " << i << ": " << t << " appeared";
            }
        }
        for (const auto& [t, last] : before) {
            if (t == target) continue;
            const auto now = after.find(t);
            if (last.second == "CONFIRMED" && now == after.end()) continue;
            ASSERT_NE(now, after.end()) << "input " << i << ": " << t << " lost";
            EXPECT_EQ(now->second.second, last.second) << "input " << i << ": " << t;
        }
    }
    EXPECT_GT(created, 0);
    EXPECT_LT(created, kInputs);
}

// A damaged registry store is refused and left as it is; one that is read keeps every value
// it held through a write of another.
TEST_F(FileFuzz, RegistryStore) {
    const std::string store = (m_dir.Dir() / "registry.reg").string();
    setenv("VELK_REGISTRY_FILE", store.c_str(), 1);
    const std::string seed =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n"
        "\"DSN\"=\"velk\"\n"
        "\"ARGS\"=\"-P \\\"C:\\\\prot files\\\\p.txt\\\"\"\n"
        "\"Count\"=dword:00000064\n"
        "\"Blob\"=hex:01,ff,\\\n  7f\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK\\ordvik]\n"
        "\"MODE\"=\"2\"\n";
    const char* const key = "SYSTEM\\CurrentControlSet\\Services\\VELK";
    const char* const sub = "SYSTEM\\CurrentControlSet\\Services\\VELK\\ordvik";
    const std::pair<const char*, const char*> values[] = {{key, "DSN"},   {key, "ARGS"}, {key, "Count"},
                                                          {key, "Blob"},  {sub, "MODE"}, {sub, "DSN"}};
    // The type and bytes of a value, or the error number.
    auto get = [](const char* path, const char* name) {
        velk::HKEY k = nullptr;
        long rc = velk::RegOpenKeyExA(velk::HKEY_LOCAL_MACHINE, path, 0, velk::KEY_READ, &k);
        if (rc) return "error " + std::to_string(rc);
        unsigned char data[512] = {};
        uint32_t size = sizeof data, type = 0;
        rc = velk::RegQueryValueExA(k, name, nullptr, &type, data, &size);
        velk::RegCloseKey(k);
        if (rc) return "error " + std::to_string(rc);
        return std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(data), size);
    };
    const std::string damaged = "error " + std::to_string(velk::ERROR_INVALID_DATA);
    int read = 0;
    for (int i = 0; i < kInputs; ++i) {
        const std::string input = m_mutate(seed);
        Put("registry.reg", input);
        chmod(store.c_str(), 0600);
        std::vector<std::string> before;
        for (const auto& [path, name] : values) before.push_back(get(path, name));
        velk::HKEY k = nullptr;
        if (before.front() == damaged) {
            for (const std::string& b : before) EXPECT_EQ(b, damaged) << "input " << i;
            EXPECT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, "FUZZ", 0, nullptr, 0, velk::KEY_ALL_ACCESS,
                                            nullptr, &k, nullptr),
                      static_cast<long>(velk::ERROR_INVALID_DATA))
                << "input " << i;
            EXPECT_EQ(m_dir.Dir().read("registry.reg"), input) << "input " << i;
            continue;
        }
        ++read;
        if (i % kWritingEvery != 0) continue;
        ASSERT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, "FUZZ", 0, nullptr, 0, velk::KEY_ALL_ACCESS, nullptr,
                                        &k, nullptr),
                  0)
            << "input " << i;
        EXPECT_EQ(velk::RegSetValueExA(k, "NEW", 0, velk::REG_SZ, reinterpret_cast<const unsigned char*>("x"), 2), 0)
            << "input " << i;
        velk::RegCloseKey(k);
        EXPECT_EQ(get("FUZZ", "NEW"), "1:x" + std::string(1, '\0')) << "input " << i;
        for (std::size_t v = 0; v < std::size(values); ++v)
            EXPECT_EQ(get(values[v].first, values[v].second), before[v]) << "input " << i << " " << values[v].second;
    }
    EXPECT_GT(read, 0);
    EXPECT_LT(read, kInputs);
}

}  // namespace
