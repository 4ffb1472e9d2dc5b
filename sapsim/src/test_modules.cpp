// The modules that exist for tests: an exception, a system failure and an echo.
#include "reply_builder.h"

namespace sapsim::module {

Reply TestRaise(const Repository&, const Call&) { return Reply::Raise("SAPSIM_TEST_EXCEPTION"); }

Reply TestAbort(const Repository&, const Call& call) {
    return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", call.function + " ended in a system failure on request");
}

// Echoes TEXT and the structure MIXIN, counts the rows of LINES and appends one row to it.
Reply TestEcho(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    if (const Value* mix = call.FindValue("MIXIN")) out.ExportRaw("MIXOUT", mix->bytes);
    out.Export("ECHOTEXT", RightTrim(call.FindValue("TEXT") ? call.FindValue("TEXT")->bytes : ""));
    const Table* lines = call.FindTable("LINES");
    const std::size_t n = lines ? lines->rows.size() : 0;
    out.ExportInt("ROWS", static_cast<std::int64_t>(n));
    out.AppendRow("LINES", "ROWS " + std::to_string(n));
    return out.Take();
}

}  // namespace sapsim::module
