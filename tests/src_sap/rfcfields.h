#pragma once
// Field lists for layout tests, and a stand-in for SAP's structure description.
#include <cstring>
#include <string>
#include <vector>

#include "crfccomp.h"

namespace rfctest {

struct F {
    const char* name;
    int type;
    int length;
    int decimals = 0;
};

inline std::vector<RFC_FIELD_INFO> Fields(const std::vector<F>& fields) {
    std::vector<RFC_FIELD_INFO> out;
    for (const F& f : fields) {
        RFC_FIELD_INFO info{};
        std::strncpy(info.szName, f.name, FIELDNAME_LEN);
        info.nColumn = static_cast<int>(out.size());
        info.nOffset = 0;
        info.nType = f.type;
        info.nLength = f.length;
        info.nDecimals = f.decimals;
        out.push_back(info);
    }
    return out;
}

// What the fake describer hands to AddFieldInfo, and what it was asked for.
inline std::vector<F>& DescribedFields() {
    static std::vector<F> fields;
    return fields;
}
inline std::string& DescribedStruct() {
    static std::string name;
    return name;
}

inline CRfcString FakeDescriber(CRfcComplexParam* pParam, CSTR strStructName, CRfcConnection*) {
    DescribedStruct() = strStructName ? strStructName : "";
    std::vector<RFC_FIELD_INFO> infos = Fields(DescribedFields());
    pParam->AddFieldInfo(infos.data(), static_cast<int>(infos.size()));
    return CRfcString("46C");
}

// Installs the fake describer for one test.
struct DescriberScope {
    explicit DescriberScope(std::vector<F> fields) {
        DescribedFields() = std::move(fields);
        SetRfcStructDescriber(&FakeDescriber);
    }
    ~DescriberScope() { SetRfcStructDescriber(nullptr); }
};

template <class Fn>
std::string Thrown(Fn f) {
    try {
        f();
    } catch (const char* e) {
        return e;
    }
    return "";
}

}  // namespace rfctest
