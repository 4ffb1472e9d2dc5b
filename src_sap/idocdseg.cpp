/*
 * Defines value types for IDoc segment names and segment types. A type must begin with "E1" or
 * "Z1", a name with "E2" or "Z2", and each is at most 30 characters, stored blank-padded to 30.
 * CSegNameType holds a name and type pair, or a lookup key in which the unknown half is the
 * literal "INVALID". Its equality compares only the half of the right-hand side that is not
 * "INVALID". CIDocDataSegment describes one segment: its occurrence limits, its field definitions
 * and the name and type pairs of its children. HasChild turns a string into such a key and scans
 * the children with that equality.
 */
#include "idocdseg.h"

#include "idocglob.h"
#include "velk/assert.h"

namespace {
constexpr const char* kInvalid = "INVALID";
constexpr std::size_t kNameWidth = 30;

// Only the first two characters are compared. A string shorter than two, such as "E", therefore
// never matches.
bool Begins(const std::string& s, const char* prefix) { return s.compare(0, 2, prefix) == 0; }
bool IsType(const std::string& s) { return Begins(s, "E1") || Begins(s, "Z1"); }
bool IsName(const std::string& s) { return Begins(s, "E2") || Begins(s, "Z2"); }
}  // namespace

const std::string& TopText() {
    // Built once, on first use. The leading blank means TOP can never pass IsType or IsName.
    static const std::string top = PaddedTo30(" TOP");
    return top;
}

// ---- CIDocFieldDef ----

CIDocFieldDef::CIDocFieldDef(const std::string& strName) : m_strName(strName) {}

CIDocFieldDef::CIDocFieldDef(const std::string& strName, int nOffset, int nLength, const std::string& strType,
                             int nKind)
    : m_strName(strName), m_nOffset(nOffset), m_nLength(nLength), m_nKind(nKind), m_strType(strType) {}

// Overwrites the field's position, length, type and kind in place; the name is kept.
void CIDocFieldDef::Set(int nOffset, int nLength, const std::string& strType, int nKind) {
    m_nOffset = nOffset;
    m_nLength = nLength;
    m_strType = strType;
    m_nKind = nKind;
}

// ---- CSegType, CSegName ----

CSegType::CSegType(const std::string& str) {
    // Rejecting anything over 30 characters means padding always yields exactly 30. For example,
    // "E1ABC" becomes 5 characters plus 25 blanks.
    if (!IsType(str) || str.size() > kNameWidth)
        RaiseIDocError("CSegType constructor: " + str + " does not form type of a segment");
    m_strValue = PaddedTo30(str);
}

CSegType& CSegType::operator=(const std::string& str) {
    if (!IsType(str) || str.size() > kNameWidth)
        RaiseIDocError("CSegType operator=: " + str + " does not form type of a segment");
    m_strValue = PaddedTo30(str);
    return *this;
}

CSegName::CSegName(const std::string& str) {
    if (!IsName(str) || str.size() > kNameWidth)
        RaiseIDocError("CSegName constructor: " + str + " does not form name of a segment");
    m_strValue = PaddedTo30(str);
}

CSegName& CSegName::operator=(const std::string& str) {
    if (!IsName(str) || str.size() > kNameWidth)
        RaiseIDocError("CSegName operator=: '" + str + "' does not form name of a segment");
    m_strValue = PaddedTo30(str);
    return *this;
}

// ---- CSegNameType ----

CSegNameType::CSegNameType() : m_strName(PaddedTo30("E2")), m_strType(PaddedTo30("E1")) {}

// The name and type may be given in either order. The E pair is not length-checked here, but the
// assignments below raise for anything over 30 characters.
CSegNameType::CSegNameType(const std::string& a, const std::string& b) {
    const bool bE = (Begins(a, "E1") && Begins(b, "E2")) || (Begins(a, "E2") && Begins(b, "E1"));
    const bool bZ = ((Begins(a, "Z1") && Begins(b, "Z2")) || (Begins(a, "Z2") && Begins(b, "Z1"))) &&
                    a.size() <= kNameWidth && b.size() <= kNameWidth;
    if (!bE && !bZ)
        RaiseIDocError("CSegNameType constructor: " + a + " and " + b + " do not form name and type of a segment");
    // Whichever argument starts with "E1" or "Z1" becomes the type, and the other becomes the
    // name.
    const bool bTypeFirst = IsType(a);
    CSegType type;
    type = bTypeFirst ? a : b;
    CSegName name;
    name = bTypeFirst ? b : a;
    m_strType = type;
    m_strName = name;
}

CSegNameType::CSegNameType(const std::string& key) {
    // Reported under the expression text "valid"; going on would compare against garbage.
    if (!velk::CheckAssertion(IsType(key) || IsName(key), "valid", __FILE__, __LINE__))
        RaiseIDocError("CSegNameType constructor: " + key + " does not form name or type of a segment");
    // A key fills only one half. The other half is the unpadded "INVALID", which padded values can
    // never equal.
    if (IsType(key)) {
        CSegType type;
        type = key;
        m_strType = type;
        m_strName = kInvalid;
    } else {
        CSegName name;
        name = key;
        m_strName = name;
        m_strType = kInvalid;
    }
}

// Only the right-hand side's "INVALID" markers matter. For example, a full child pair compared
// with a key built from "E2X" compares names alone. If both halves are "INVALID", the result is
// false.
bool CSegNameType::operator==(const CSegNameType& rhs) const {
    if (rhs.m_strType != kInvalid) return m_strType == rhs.m_strType;
    if (rhs.m_strName != kInvalid) return m_strName == rhs.m_strName;
    return false;
}

// ---- CIDocDataSegment ----

CIDocDataSegment::CIDocDataSegment(const std::string& strName, const std::string& strType, int nLength,
                                   const std::string& strParentName, const std::string& strParentType, int nParentPos,
                                   char bIsParent, char bMandatory, int nMinOccurs, int nMaxOccurs, int nLevel,
                                   char bGroupMandatory, int nGroupMin, int nGroupMax)
    : CIDocDataSegment(0, strName, strType, nLength, strParentName, strParentType, nParentPos, bIsParent, bMandatory,
                       nMinOccurs, nMaxOccurs, nLevel, bGroupMandatory, nGroupMin, nGroupMax, 0, "") {}

CIDocDataSegment::CIDocDataSegment(int nNumber, const std::string& strName, const std::string& strType, int nLength,
                                   const std::string& strParentName, const std::string& strParentType, int nParentPos,
                                   char bIsParent, char bMandatory, int nMinOccurs, int nMaxOccurs, int nLevel,
                                   char bGroupMandatory, int nGroupMin, int nGroupMax, char bQualifier,
                                   const std::string& strRefSegType)
    : m_nNumber(nNumber),
      m_strName(strName),
      m_strType(strType),
      m_nLength(nLength),
      m_strParentName(strParentName),
      m_strParentType(strParentType),
      m_nParentPos(nParentPos),
      m_bIsParent(bIsParent),
      m_bMandatory(bMandatory),
      m_nMinOccurs(nMinOccurs),
      m_nMaxOccurs(nMaxOccurs),
      m_nLevel(nLevel),
      m_bGroupMandatory(bGroupMandatory),
      m_nGroupMin(nGroupMin),
      m_nGroupMax(nGroupMax),
      m_bQualifier(bQualifier),
      m_strRefSegType(strRefSegType) {
    // Space is reserved up front for 32 field definitions and 10 children.
    m_Fields.reserve(32);
    m_ChildSegments.reserve(10);
}

// Unlike CSegNameType, the key is stored exactly as given, without padding or a length check.
CIDocDataSegment::CIDocDataSegment(const std::string& key) {
    if (IsType(key)) {
        m_strType = key;
        m_strName = kInvalid;
    } else if (IsName(key)) {
        m_strName = key;
        m_strType = kInvalid;
    } else {
        RaiseIDocError("CIDocDataSegment constructor(string): " + key + " does not form name or type of a segment");
    }
}

CIDocDataSegment::CIDocDataSegment(const CIDocDataSegment& other)
    : m_nNumber(other.m_nNumber),
      m_strName(other.m_strName),
      m_strType(other.m_strType),
      m_nLength(other.m_nLength),
      m_strParentName(other.m_strParentName),
      m_strParentType(other.m_strParentType),
      m_nParentPos(other.m_nParentPos),
      m_bIsParent(other.m_bIsParent),
      m_bMandatory(other.m_bMandatory),
      m_nMinOccurs(other.m_nMinOccurs),
      m_nMaxOccurs(other.m_nMaxOccurs),
      m_nLevel(other.m_nLevel),
      m_bGroupMandatory(other.m_bGroupMandatory),
      m_nGroupMin(other.m_nGroupMin),
      m_nGroupMax(other.m_nGroupMax),
      m_bQualifier(other.m_bQualifier),
      m_strRefSegType(other.m_strRefSegType) {
    m_Fields.reserve(32);
    m_ChildSegments.reserve(10);
    // Field definitions and child pairs are copied element by element after the same reservations
    // as the main constructor.
    m_Fields.insert(m_Fields.end(), other.m_Fields.begin(), other.m_Fields.end());
    m_ChildSegments.insert(m_ChildSegments.end(), other.m_ChildSegments.begin(), other.m_ChildSegments.end());
}

CIDocDataSegment& CIDocDataSegment::operator=(const CIDocDataSegment& other) {
    if (this != &other) {
        // The whole copy is built before *this changes, so a copy that throws leaves this object
        // untouched.
        CIDocDataSegment copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void CIDocDataSegment::TraceFields() const {
    // Writes one trace line per field, giving its name.
    for (const CIDocFieldDef& f : m_Fields) g_IDocTrace.WriteLine(f.GetName());
}

void CIDocDataSegment::AddChild(const std::string& type, const std::string& name) {
    // The type and name are passed through to CSegNameType, which validates the pair in either
    // order.
    m_ChildSegments.emplace_back(type, name);
}

const CSegNameType& CIDocDataSegment::GetChild(unsigned nIndex) const {
    // An out-of-range index is first reported by the assertion and then raised as an IDoc error,
    // so the vector is never read past its end.
    if (!VELK_ASSERT(nIndex < m_ChildSegments.size()))
        RaiseIDocError("CIDocDataSegment::GetChild: index exceeds number of children");
    return m_ChildSegments[nIndex];
}

bool CIDocDataSegment::HasChild(const std::string& key) const {
    // A key not starting with E1, Z1, E2 or Z2 raises here, before the scan begins.
    const CSegNameType wanted(key);
    for (const CSegNameType& child : m_ChildSegments)
        if (child == wanted) return true;
    return false;
}

// Uses the same rule as CSegNameType's equality: the right-hand side's known half decides. Two
// keys with both halves "INVALID" compare unequal.
bool CIDocDataSegment::operator==(const CIDocDataSegment& rhs) const {
    if (rhs.m_strType != kInvalid) return m_strType == rhs.m_strType;
    if (rhs.m_strName != kInvalid) return m_strName == rhs.m_strName;
    return false;
}
