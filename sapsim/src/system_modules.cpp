// RFC_SYSTEM_INFO, RFC_GET_SAP_SYSTEM_PARAMETERS, RFCPING and STFC_CONNECTION.
#include <map>

#include "reply_builder.h"

namespace sapsim::module {

// Builds one name-to-text map from fixed defaults and the repository's system data. For example,
// host "h1" and sysid "ABC" give RFCDEST "h1_ABC_00".
Reply SystemInfo(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const SystemData& sys = repo.System();
    std::map<std::string, std::string> v{
        {"RFCPROTO", "011"},        {"RFCCHARTYP", "1100"},     {"RFCINTTYP", "LIT"},
        {"RFCFLOTYP", "IE3"},       {"RFCDEST", sys.host + "_" + sys.sysid + "_00"},
        {"RFCHOST", sys.host},      {"RFCSYSID", sys.sysid},    {"RFCDATABS", sys.sysid},
        {"RFCDBHOST", sys.host},    {"RFCDBSYS", "SAPSIM"},     {"RFCSAPRL", sys.release},
        {"RFCMACH", "  324"},       {"RFCOPSYS", "Linux"},      {"RFCTZONE", "     0"},
        {"RFCDAYST", ""},           {"RFCIPADDR", "127.0.0.1"}, {"RFCKERNRL", sys.kernelRelease},
        {"RFCHOST2", sys.host}};
    // Any entry of sys.info replaces the default of the same key or adds a new key, since
    // operator[] inserts.
    for (const auto& [k, val] : sys.info) v[k] = val;
    // Without the function's interface there is no list of export parameters to fill.
    if (!out.Interface()) return MissingInterface(call.function, "interface");
    for (const Parameter& p : out.Interface()->parameters)
        if (p.paramClass == 'E' && !p.IsSimple()) out.ExportFields(p.name, v);
    return out.Take();
}

Reply SystemParameters(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const SystemData& sys = repo.System();
    out.Export("DATE_FORMAT", sys.dateFormat);
    out.Export("DECIMAL_SIGN", sys.decimalSign);
    // Language and user come from the caller's session, not from the repository.
    out.Export("LANGUAGE", call.session.language);
    out.Export("SAP_SYSTEM_RELEASE", sys.release);
    out.Export("USER_NAME", call.session.user);
    return out.Take();
}

// Replies with nothing exported.
Reply Ping(const Repository& repo, const Call& call) { return ReplyBuilder(repo, call).Take(); }

Reply Connection(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const SystemData& sys = repo.System();
    const Value* req = call.FindValue("REQUTEXT");
    // ECHOTEXT is the right-trimmed REQUTEXT, or empty when the call sends no REQUTEXT.
    out.Export("ECHOTEXT", req ? RightTrim(req->bytes) : std::string());
    out.Export("RESPTEXT", "sapsim " + sys.sysid + " release " + sys.release + " client " + call.session.client +
                               " user " + call.session.user + " language " + call.session.language);
    return out.Take();
}

}  // namespace sapsim::module
