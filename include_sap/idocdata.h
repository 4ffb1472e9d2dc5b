#pragma once
// The value of one field of one IDoc segment: a view onto the characters the field occupies
// in a data record's segment data. The characters are NOT owned: the data row must stay
// live and in place while the value is bound to it.

#include <string>

#include "crfcsdk.h"

class CIDocData {
public:
    CIDocData() = default;
    CIDocData(const CIDocData&) = delete;
    CIDocData& operator=(const CIDocData&) = delete;
    ~CIDocData() = default;

    // Binds the value to nLength characters at pValue. A null pointer or a negative length
    // is refused (IDOC_ERROR_INFO) and leaves the value unbound.
    void SetField(char* pValue, int nKind, int nLength, const std::string& strType, const std::string& strFieldName);

    // Text, left-aligned and blank-filled; longer than the field throws and changes nothing.
    CIDocData& operator=(const std::string& str);
    CIDocData& operator=(const char* str);
    // Decimal, left-aligned and blank-filled; wider than the field throws and changes nothing.
    CIDocData& operator=(int nValue);
    CIDocData& operator=(RFC_INT1 nValue);
    CIDocData& operator=(RFC_INT2 nValue);
    // Ten significant digits, fixed or exponent notation as printf's %g.
    CIDocData& operator=(RFC_FLOAT dValue);

    // The field read as a decimal number from its leading characters (blanks skipped); a
    // field that holds no number reads as 0. A number beyond int throws.
    operator int() const;
    operator RFC_INT1() const;
    operator RFC_INT2() const;
    operator RFC_FLOAT() const;

    // The text without trailing blanks (one blank for a field of blanks); valid until the
    // next GetValue or the end of the object.
    const char* GetValue();
    // GetValue's text as a whole: the pointer of GetValue ends at a NUL byte the field holds.
    const std::string& GetValueText();

    int GetKind() const { return m_nKind; }
    int GetLength() const { return m_nLength; }
    const std::string& GetType() const { return m_strType; }
    const std::string& GetFieldName() const { return m_strFieldName; }
    bool IsBound() const { return m_pValue != nullptr; }

private:
    [[noreturn]] void Fail(const std::string& message) const;
    void CheckBound() const;
    void Store(const std::string& text, const char* message);
    long long ReadInteger(const char* called) const;

    int m_nKind = 0;
    char* m_pValue = nullptr;  // not owned
    int m_nLength = 0;
    std::string m_strType;
    std::string m_strFieldName;
    std::string m_strText;  // last result of GetValue
};
