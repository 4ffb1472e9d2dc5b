// IDOC_INBOUND_ASYNCHRONOUS and INBOUND_IDOC_PROCESS: IDocs that callers send to sapsim.
#include <string>
#include <vector>

#include "reply_builder.h"
#include "sapsim/inbound.h"

namespace sapsim::module {

// Cuts the tables of an inbound call into IDocs: each control record takes the data records with
// its DOCNUM. Data records that belong to no control record make the whole call fail.
Reply InboundIdocs(const Repository& repo, Inbound& inbound, const Call& call) {
    ReplyBuilder out(repo, call);
    const FunctionInterface* fi = out.Interface();
    std::vector<const Parameter*> tables;
    if (fi)
        for (const Parameter& p : fi->parameters)
            if (p.paramClass == 'T') tables.push_back(&p);
    if (tables.size() < 2) return MissingInterface(call.function, "control and data tables");
    // The interface lists the control records first, then the data records.
    const Parameter& controlP = *tables[0];
    const Parameter& dataP = *tables[1];
    const Structure* cs = repo.FindStructure(controlP.structure);
    const Structure* ds = repo.FindStructure(dataP.structure);
    const Field* cDocnum = cs ? cs->FindField("DOCNUM") : nullptr;
    const Field* dDocnum = ds ? ds->FindField("DOCNUM") : nullptr;
    const Field* idoctyp = cs ? cs->FindField("IDOCTYP") : nullptr;
    if (!cDocnum || !dDocnum || !idoctyp)
        return MissingInterface(call.function, "DOCNUM and IDOCTYP fields of the IDoc records");
    const Field* cimtyp = cs->FindField("CIMTYP");
    const Field* docrel = cs->FindField("DOCREL");
    const Field* doctyp = cs->FindField("DOCTYP");

    static const Table kEmpty;
    const Table* control = call.FindTable(controlP.name);
    const Table* data = call.FindTable(dataP.name);
    if (!control) control = &kEmpty;
    if (!data) data = &kEmpty;

    std::vector<FlatIdoc> idocs;
    std::vector<bool> taken(data->rows.size(), false);
    for (const std::string& raw : control->rows) {
        FlatIdoc idoc;
        idoc.control = FitRow(raw, static_cast<std::size_t>(cs->length));
        idoc.type = FieldText(idoc.control, *idoctyp);
        if (idoc.type.empty() && doctyp) idoc.type = FieldText(idoc.control, *doctyp);  // older 3.x IDocs
        idoc.extension = cimtyp ? FieldText(idoc.control, *cimtyp) : "";
        idoc.release = docrel ? FieldText(idoc.control, *docrel) : "";
        const std::string_view docnum = FieldBytes(idoc.control, *cDocnum);
        for (std::size_t i = 0; i < data->rows.size(); ++i) {
            if (taken[i]) continue;
            const std::string row = FitRow(data->rows[i], static_cast<std::size_t>(ds->length));
            if (FieldBytes(row, *dDocnum) == docnum) {
                idoc.data.push_back(row);
                taken[i] = true;
            }
        }
        idocs.push_back(std::move(idoc));
    }
    for (std::size_t i = 0; i < taken.size(); ++i)
        if (!taken[i])
            return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE",
                                  "data record " + std::to_string(i + 1) + " belongs to no control record");
    try {
        inbound.Execute(call.tid.value_or(""), call.function, std::move(idocs));
    } catch (const std::exception& e) {
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", std::string("IDocs not stored: ") + e.what());
    }
    // The tables are not sent back: the caller gets an empty answer for them.
    Reply r = out.Take();
    for (Table& t : r.tables) t.rows.clear();
    return r;
}

}  // namespace sapsim::module
