#pragma once
// What the modules share: reading a call's imports and building a reply by the interface that
// the repository describes. Private to the modules.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sapsim/inbound.h"
#include "sapsim/layout.h"
#include "sapsim/repository.h"
#include "sapsim/value.h"

namespace sapsim::module {

using model::Call;
using model::Reply;
using model::Table;
using model::Value;

std::string Upper(std::string s);
// Without leading and trailing blanks and NULs.
std::string Trim(std::string_view s);
// A simple import as text, trimmed; empty when the caller did not send it.
std::string ImportText(const Call& call, const std::string& name);
// A field of the given type; length 0 takes the type's fixed length.
Field F(const char* name, char type, int length);
// Fits a row to the width the caller declared (blank padding, as for character records).
std::string FitRow(std::string row, std::size_t width);
// The failure of a module whose interface the repository does not describe as it needs.
Reply MissingInterface(const std::string& function, const std::string& what);

// The reply of one module: tables start as the caller sent them, exports at their initial values.
// Keeps references to the repository and the call, which must outlive it.
class ReplyBuilder {
public:
    ReplyBuilder(const Repository& repo, const Call& call);
    ReplyBuilder(const ReplyBuilder&) = delete;
    ReplyBuilder& operator=(const ReplyBuilder&) = delete;

    const FunctionInterface* Interface() const { return m_iface; }

    // Sets a simple export by text; without an interface the text goes as it is.
    void Export(const std::string& name, const std::string& text);
    void ExportInt(const std::string& name, std::int64_t value);
    // Raw bytes of an export, cut or zero-padded to its declared length.
    void ExportRaw(const std::string& name, const std::string& bytes);
    // Fields of a structure export, by field name; fields the structure lacks are skipped.
    void ExportFields(const std::string& name, const std::map<std::string, std::string>& values);

    // Replaces a table's rows; the width is the caller's, else the dictionary's.
    void SetRows(const std::string& name, std::vector<std::string> rows);
    void AppendRow(const std::string& name, std::string row);

    // The dictionary structure of a table or structure parameter of this module; null when the
    // repository does not describe it.
    const Structure* StructureOf(char paramClass, const std::string& name) const;
    // The row width the caller declared for a table; 0 when it sent none.
    std::size_t CallerWidth(const std::string& name) const;

    Reply Take() { return std::move(m_reply); }

private:
    Value* FindExport(const std::string& name);
    Table* FindTable(const std::string& name);
    int TableLength(const std::string& name) const;

    const Repository& m_repo;
    const Call& m_call;
    const FunctionInterface* m_iface = nullptr;
    Reply m_reply;
};

// The modules by name (each in the file of its group).
Reply GetFunctionInterface(const Repository& repo, const Call& call);
Reply GetStructureDefinition(const Repository& repo, const Call& call);
Reply SystemInfo(const Repository& repo, const Call& call);
Reply SystemParameters(const Repository& repo, const Call& call);
Reply Ping(const Repository& repo, const Call& call);
Reply Connection(const Repository& repo, const Call& call);
Reply ReadTable(const Repository& repo, const Call& call);
Reply IdocTypeReadComplete(const Repository& repo, const Call& call);
Reply FillSyidoc01(const Repository& repo, const Call& call);
Reply TestRaise(const Repository& repo, const Call& call);
Reply TestAbort(const Repository& repo, const Call& call);
Reply TestEcho(const Repository& repo, const Call& call);
Reply InboundIdocs(const Repository& repo, Inbound& inbound, const Call& call);

}  // namespace sapsim::module
