// What a connection tells about itself and its partner, and its settings.
#include <cstring>
#include <string>

#include "connection.h"
#include "velk/rfc/codepage.h"
#include "errors.h"

namespace velk::rfc {
namespace {

template <std::size_t N>
void CopyText(char (&dest)[N], const std::string& text, std::size_t pad_to = 0) {
    std::string t = text.substr(0, N - 1);
    if (!t.empty() && t.size() < pad_to && pad_to < N) t.resize(pad_to, ' ');
    std::memcpy(dest, t.data(), t.size());
    dest[t.size()] = '\0';
}


}  // namespace
}  // namespace velk::rfc

using namespace velk::rfc;

extern "C" {

RFC_RC RfcGetAttributes(RFC_HANDLE handle, RFC_ATTRIBUTES* attributes) {
    auto c = Lookup(handle, "RfcGetAttributes");
    if (!c) return RFC_FAILURE;
    if (!attributes) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcGetAttributes: no record");
    RFC_ATTRIBUTES a{};
    // On a server handle the partner is the caller of the call served now or last.
    Attributes partner = c->system;
    if (c->registered) {
        const Attributes& caller = c->serving.empty() ? c->last_caller : c->serving.back()->call.caller;
        if (!caller.release.empty() || !caller.kernel_release.empty()) {
            partner.release = caller.release;
            partner.kernel_release = caller.kernel_release;
        }
        if (!c->serving.empty()) CopyText(a.user, c->serving.back()->call.caller.user);
        CopyText(a.progname, c->own.program);
    } else {
        CopyText(a.user, c->own.user);
    }
    CopyText(a.dest, c->dest);
    CopyText(a.own_host, c->own.host);
    CopyText(a.partner_host, partner.host.empty() ? c->channel.PeerAddress() : partner.host);
    CopyText(a.sysid, partner.sysid);
    CopyText(a.client, c->registered ? partner.client : c->own.client);
    CopyText(a.language, c->own.language);
    a.trace = c->trace;
    // SAP's code page: the one set for the connection, else the one the partner told, else
    // that of a non-Unicode system. The program sees SAP's bytes unchanged, so its own code
    // page is the same.
    const std::string codepage =
        !c->codepage.empty() ? c->codepage : !c->system.codepage.empty() ? c->system.codepage : kDefaultCodePage;
    CopyText(a.own_codepage, codepage);
    CopyText(a.partner_codepage, codepage);
    a.rfc_role = c->registered ? 'S' : 'C';
    a.own_type = 'E';
    a.partner_type = '3';
    CopyText(a.own_rel, c->own.release, 4);
    CopyText(a.partner_rel, partner.release, 4);
    CopyText(a.kernel_rel, partner.kernel_release, 4);
    *attributes = a;
    return RFC_OK;
}

RFC_RC RfcSetTrace(RFC_HANDLE handle, int level) {
    auto c = Lookup(handle, "RfcSetTrace");
    if (!c) return RFC_FAILURE;
    c->trace = level;
    return RFC_OK;
}

RFC_RC RfcSetCodePage(RFC_HANDLE handle, const char* codepage) {
    auto c = Lookup(handle, "RfcSetCodePage");
    if (!c) return RFC_FAILURE;
    const std::string name = codepage ? codepage : "";
    if (!name.empty() && IconvCodePage(name) == nullptr)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                    "RfcSetCodePage: SAP code page '" + name + "' is not known (known: " + KnownCodePages() + ")");
    c->codepage = name;
    return RFC_OK;
}

RFC_RC RfcAllowStartProgram(const char*) { return RFC_OK; }  // this library never starts programs

RFC_RC RfcSncMode(RFC_HANDLE handle, RFC_SNC_MODE* mode) {
    if (!Lookup(handle, "RfcSncMode")) return RFC_FAILURE;
    if (mode) *mode = RFC_SNC_MODE_OFF;
    return RFC_OK;
}

RFC_RC RfcSncPartnerName(RFC_HANDLE, char*, unsigned) {
    return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_SNC_NOT_ACTIVE", "SNC is not active");
}

RFC_RC RfcSncPartnerAclKey(RFC_HANDLE, unsigned char*, unsigned, unsigned*) {
    return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_SNC_NOT_ACTIVE", "SNC is not active");
}

}  // extern "C"
