#pragma once
// Segment definitions of IDoc metadata: a segment with its fields and direct children, one
// field, and the validated segment type ("E1"/"Z1"), segment name ("E2"/"Z2") and their pair.
// Names and types are compared as stored: blank-padded to 30 characters.

#include <string>
#include <vector>

class CIDocFieldDef {
public:
    CIDocFieldDef() = default;
    explicit CIDocFieldDef(const std::string& strName);
    CIDocFieldDef(const std::string& strName, int nOffset, int nLength, const std::string& strType, int nKind);

    void Set(int nOffset, int nLength, const std::string& strType, int nKind);

    const std::string& GetName() const { return m_strName; }
    int GetOffset() const { return m_nOffset; }
    int GetLength() const { return m_nLength; }
    int GetKind() const { return m_nKind; }
    const std::string& GetType() const { return m_strType; }

    bool operator==(const CIDocFieldDef& other) const { return m_strName == other.m_strName; }
    bool operator<(const CIDocFieldDef& other) const { return m_strName < other.m_strName; }

private:
    std::string m_strName;
    int m_nOffset = 0;
    int m_nLength = 0;
    int m_nKind = 0;
    std::string m_strType;
};

class CSegType {
public:
    CSegType() : m_strValue("E1") {}
    // Begins with "E1" or "Z1", at most 30 characters; stored blank-padded to 30.
    explicit CSegType(const std::string& str);
    CSegType& operator=(const std::string& str);
    operator const std::string&() const { return m_strValue; }
    const std::string& Get() const { return m_strValue; }

private:
    std::string m_strValue;
};

class CSegName {
public:
    CSegName() : m_strValue("E2") {}
    // Begins with "E2" or "Z2", at most 30 characters; stored blank-padded to 30.
    explicit CSegName(const std::string& str);
    CSegName& operator=(const std::string& str);
    operator const std::string&() const { return m_strValue; }
    const std::string& Get() const { return m_strValue; }

private:
    std::string m_strValue;
};

class CSegNameType {
public:
    CSegNameType();
    // A name and a type in either order.
    CSegNameType(const std::string& a, const std::string& b);
    // A search key: a type ("E1"/"Z1") or a name ("E2"/"Z2"); the other side is "INVALID".
    explicit CSegNameType(const std::string& key);

    const std::string& GetName() const { return m_strName; }
    const std::string& GetType() const { return m_strType; }
    // By type, or by name when the right-hand side's type is "INVALID".
    bool operator==(const CSegNameType& rhs) const;
    bool operator<(const CSegNameType& rhs) const { return m_strType < rhs.m_strType; }

private:
    std::string m_strName;
    std::string m_strType;
};

class CIDocDataSegment {
public:
    CIDocDataSegment() = default;
    CIDocDataSegment(const std::string& strName, const std::string& strType, int nLength,
                     const std::string& strParentName, const std::string& strParentType, int nParentPos,
                     char bIsParent, char bMandatory, int nMinOccurs, int nMaxOccurs, int nLevel,
                     char bGroupMandatory, int nGroupMin, int nGroupMax);
    CIDocDataSegment(int nNumber, const std::string& strName, const std::string& strType, int nLength,
                     const std::string& strParentName, const std::string& strParentType, int nParentPos,
                     char bIsParent, char bMandatory, int nMinOccurs, int nMaxOccurs, int nLevel,
                     char bGroupMandatory, int nGroupMin, int nGroupMax, char bQualifier,
                     const std::string& strRefSegType);
    // A search key: a type ("E1"/"Z1") or a name ("E2"/"Z2"), stored as given; the other
    // side is "INVALID". Any other beginning throws.
    explicit CIDocDataSegment(const std::string& key);
    CIDocDataSegment(const CIDocDataSegment& other);
    CIDocDataSegment& operator=(const CIDocDataSegment& other);
    CIDocDataSegment(CIDocDataSegment&&) noexcept = default;
    CIDocDataSegment& operator=(CIDocDataSegment&&) noexcept = default;
    ~CIDocDataSegment() = default;

    void AddField(const CIDocFieldDef& field) { m_Fields.push_back(field); }
    int GetFieldCount() const { return static_cast<int>(m_Fields.size()); }
    const std::vector<CIDocFieldDef>& GetFields() const { return m_Fields; }
    void TraceFields() const;

    // A type and a name in either order.
    void AddChild(const std::string& type, const std::string& name);
    int GetChildCount() const { return static_cast<int>(m_ChildSegments.size()); }
    // Throws when nIndex is not below the number of children.
    const CSegNameType& GetChild(unsigned nIndex) const;
    bool HasChild(const std::string& key) const;

    int GetNumber() const { return m_nNumber; }
    void SetNumber(int nNumber) { m_nNumber = nNumber; }
    const std::string& GetName() const { return m_strName; }
    const std::string& GetType() const { return m_strType; }
    int GetLength() const { return m_nLength; }
    const std::string& GetParentName() const { return m_strParentName; }
    const std::string& GetParentType() const { return m_strParentType; }
    int GetParentPosition() const { return m_nParentPos; }
    char IsParent() const { return m_bIsParent; }
    char GetMandatory() const { return m_bMandatory; }
    int GetMinOccurs() const { return m_nMinOccurs; }
    int GetMaxOccurs() const { return m_nMaxOccurs; }
    int GetLevel() const { return m_nLevel; }
    char GetGroupMandatory() const { return m_bGroupMandatory; }
    int GetGroupMinOccurs() const { return m_nGroupMin; }
    int GetGroupMaxOccurs() const { return m_nGroupMax; }
    char GetQualifier() const { return m_bQualifier; }
    const std::string& GetRefSegType() const { return m_strRefSegType; }

    // By type, or by name when the right-hand side's type is "INVALID" (a search key).
    bool operator==(const CIDocDataSegment& rhs) const;
    bool operator<(const CIDocDataSegment& rhs) const { return m_strType < rhs.m_strType; }

private:
    int m_nNumber = 0;
    std::string m_strName;
    std::string m_strType;
    int m_nLength = 0;
    std::string m_strParentName;
    std::string m_strParentType;
    int m_nParentPos = 0;
    char m_bIsParent = 0;
    char m_bMandatory = 0;
    int m_nMinOccurs = 0;
    int m_nMaxOccurs = 0;
    int m_nLevel = 0;
    char m_bGroupMandatory = 0;
    int m_nGroupMin = 0;
    int m_nGroupMax = 0;
    char m_bQualifier = 0;
    std::string m_strRefSegType;
    std::vector<CIDocFieldDef> m_Fields;
    std::vector<CSegNameType> m_ChildSegments;
};

// The root's name and type text: " TOP" blank-padded to 30.
const std::string& TopText();
