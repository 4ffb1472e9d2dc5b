#pragma once
// The sender against sapsim in-process: the demo database's structure rows for the demo
// IDoc type, the logon settings of the demo user, a working folder of the test (TID store,
// metadata cache, failed-transmission files), and readers of the IDocs sapsim received.
#include <cstring>
#include <string>
#include <vector>

#include "idocfixture.h"
#include "sap_fixture.h"
#include "sender.h"
#include "sender_db.h"
#include "svcrfc.h"
#include "unitbackoff.h"
#include "unitlines.h"
#include "unittid.h"

namespace sendertest {

// The demo unit type ORD: an order of header, item and item text in 76 characters, ten
// fields cut from the data (positions 1 to 10, so that text order would put 10 after 1)
// and three constants.
struct OrderUnit {
    std::string orderNo = "ORDER00001";   // 10
    std::string currency = "EUR  ";       // 5
    std::string customer = "CUST0001";    // 8
    std::string itemNo = "000010";        // 6
    std::string material = "MAT-4711    ";  // 12
    std::string quantity = "0012";        // 4, NONULL
    std::string price = "0099.50";        // 7
    std::string textId = "ZT01";          // 4
    std::string textLine = "first text line     ";  // 20
    std::string Data() const {
        return orderNo + currency + customer + itemNo + material + quantity + price + textId + textLine;
    }
};

class SenderSap : public SenderDb {
protected:
    void SetUp() override {
        SenderDb::SetUp();
        if (IsSkipped()) return;
        m_dir = std::make_unique<idoctest::InTempDir>();
        m_sap = std::make_unique<saptest::Sapsim>();
        CServiceSettings& s = g_Settings;
        CopySetting(s.m_szSapUser, "DEMO");
        CopySetting(s.m_szSapPassword, "demo-only-1");
        CopySetting(s.m_szClient, "100");
        CopySetting(s.m_szLanguage, "E");
        CopySetting(s.m_szIDocVersion, "4");
        CopySetting(s.m_szSapLogin, ("ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port())).c_str());
        ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
        SetSenderInstance("testhost/TALVEX");
        g_UnitLines.Clear();
        InsertStructure();
    }
    void TearDown() override {
        g_RfcConnection.Close();
        m_sap.reset();
        m_dir.reset();
        g_UnitLines.Clear();
        SenderDb::TearDown();
    }

    // The structure rows of the demo type ORD, replacing whatever the tables hold.
    void InsertStructure() {
        Exec("delete from talvburtype");
        Exec("delete from talvidocstr");
        Exec("delete from talvbustr");
        Exec("insert into talvburtype values ('ORD', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
        Exec("insert into talvidocstr values ('ZVKORD01', 'Z1VKHDR', 1), ('ZVKORD01', 'Z1VKITM', 2), "
             "('ZVKORD01', 'Z1VKSUB', 3)");
        Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
             "('ORD', 'Z1VKSUB', 'TEXTLINE', 20, '10', NULL, NULL), "
             "('ORD', 'Z1VKHDR', 'ORDERNO', 10, '1', NULL, NULL), "
             "('ORD', 'Z1VKHDR', 'ORDERDATE', 0, 'K', '#DATE', NULL), "
             "('ORD', 'Z1VKHDR', 'CURRENCY', 5, '2', NULL, NULL), "
             "('ORD', 'Z1VKHDR', 'CUSTOMER', 8, '3', NULL, NULL), "
             "('ORD', 'Z1VKHDR', 'REMARK', 0, 'k', '  #STATION ', NULL), "
             "('ORD', 'Z1VKITM', 'ITEMNO', 6, '4', NULL, NULL), "
             "('ORD', 'Z1VKITM', 'MATERIAL', 12, '5', NULL, NULL), "
             "('ORD', 'Z1VKITM', 'QUANTITY', 4, '6', NULL, 'NONULL'), "
             "('ORD', 'Z1VKITM', 'UNIT', 0, 'K', 'PCE', NULL), "
             "('ORD', 'Z1VKITM', 'PRICE', 7, '7', NULL, NULL), "
             "('ORD', 'Z1VKSUB', 'TEXTID', 4, '8', NULL, NULL)");
    }

    void AddOrder(const std::string& status, int number, const std::string& datetime, const std::string& station,
                  const OrderUnit& unit = {}) {
        AddUnit("ORD", status, number, datetime, unit.Data(), station);
    }

    std::vector<sapsim::Inbound::Received> Received() { return m_sap->Server().Received().ReceivedIdocs(); }
    // A control field of a received IDoc, without trailing blanks.
    std::string Control(const sapsim::Inbound::Received& r, const std::string& field) {
        const sapsim::Field* f = m_sap->Server().Repo().FindStructure("EDI_DC40")->FindField(field);
        return TrimmedTrailingBlanks(r.idoc.control.substr(static_cast<std::size_t>(f->offset),
                                                           static_cast<std::size_t>(f->length)));
    }
    // A field of the first record of a segment type in a received IDoc, without trailing blanks.
    std::string Value(const sapsim::Inbound::Received& r, const std::string& segmentType, const std::string& field) {
        const sapsim::IdocType* type = m_sap->Server().Repo().FindIdocType("ZVKORD01");
        const int sdata = m_sap->Server().Repo().FindStructure("EDI_DD40")->FindField("SDATA")->offset;
        for (const sapsim::IdocSegment& seg : type->segments) {
            if (seg.type != segmentType) continue;
            for (const std::string& row : r.idoc.data) {
                if (TrimmedTrailingBlanks(row.substr(0, 30)) != seg.definition) continue;
                for (const sapsim::IdocField& f : seg.fields)
                    if (f.name == field)
                        return TrimmedTrailingBlanks(row.substr(static_cast<std::size_t>(sdata + f.offset),
                                                                static_cast<std::size_t>(f.length)));
            }
        }
        return "(none)";
    }
    // The ORDERNO of every IDoc sapsim received, in order.
    std::string Orders() {
        std::string out;
        for (const auto& r : Received()) out += (out.empty() ? "" : " ") + Value(r, "Z1VKHDR", "ORDERNO");
        return out;
    }
    std::string RecordedTid(int number) {
        const auto rows = Query("select tid from talvex_unit_tid where snummer = '" + std::to_string(number) + "'");
        return rows.empty() ? "(no row)" : rows[0][0].value_or("NULL");
    }
    // The protocol's lines of level E and W, without their timestamps.
    std::vector<std::string> Warnings() {
        std::vector<std::string> out;
        const std::string p = Protocol();
        for (std::size_t at = 0, end; at < p.size(); at = end + 1) {
            end = p.find('\n', at);
            if (end == std::string::npos) end = p.size();
            if (p[at] == 'E' || p[at] == 'W') out.push_back(p.substr(at, 1) + p.substr(at + 16, end - at - 16));
        }
        return out;
    }
    std::size_t Lines(const std::string& text) {
        const std::string p = Protocol();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = p.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }

    std::unique_ptr<idoctest::InTempDir> m_dir;
    std::unique_ptr<saptest::Sapsim> m_sap;
};

}  // namespace sendertest
