#pragma once
// IDoc records of the demo type ZVKORD01 for tests: the 4.x control record (EDI_DC40, 524
// characters) and data records (EDI_DD40, 1063), laid out as SAP documents them publicly,
// and the segment data of the demo segments as the demo repository describes them.
#include <string>
#include <vector>

namespace velktest {

// `text` cut or blank-padded to `width`.
inline std::string Fixed(const std::string& text, std::size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// A number right-aligned with leading zeros over the width.
inline std::string Zeros(long long value, std::size_t width) {
    std::string s = std::to_string(value);
    return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

struct ControlFields {
    std::string docnum;                 // 16 digits
    std::string idoctyp = "ZVKORD01";
    std::string cimtyp;
    std::string mestyp = "ZVKORD";
    std::string sndprt = "LS";
    std::string sndprn = "SAPVK1";
    std::string docrel = "46C";
};

inline std::string ControlRecord40(const ControlFields& c) {
    std::string r = Fixed("EDI_DC40", 10) + "100" + Fixed(c.docnum, 16) + Fixed(c.docrel, 4) + "30" + "1" + " " +
                    " " + " " + Fixed(c.idoctyp, 30) + Fixed(c.cimtyp, 30) + Fixed(c.mestyp, 30) + Fixed("", 3) +
                    Fixed("", 3) + " " + Fixed("", 6) + Fixed("", 6) + Fixed("SAPVK1", 10) + Fixed(c.sndprt, 2) +
                    Fixed("", 2) + Fixed(c.sndprn, 10);
    return Fixed(r, 524);
}

inline std::string DataRecord40(const std::string& segnam, const std::string& docnum, int segnum, int psgnum,
                                int hlevel, const std::string& sdata) {
    return Fixed(segnam, 30) + "100" + Fixed(docnum, 16) + Zeros(segnum, 6) + Zeros(psgnum, 6) + Zeros(hlevel, 2) +
           Fixed(sdata, 1000);
}

// The 3.x records (EDI_DC, 464 characters; EDI_DD, 1055), with the document type in DOCTYP.
inline std::string ControlRecord30(const ControlFields& c, const std::string& doctyp) {
    std::string r(464, ' ');
    auto put = [&r](std::size_t offset, std::size_t width, const std::string& text) {
        r.replace(offset, width, Fixed(text, width));
    };
    put(0, 10, "EDI_DC");
    put(10, 3, "100");
    put(13, 16, c.docnum);
    put(29, 4, c.docrel);
    put(35, 8, doctyp);
    put(188, 2, c.sndprt);
    put(190, 10, c.sndprn);
    put(417, 6, c.mestyp);
    put(423, 8, c.idoctyp);
    put(431, 8, c.cimtyp);
    return r;
}

inline std::string DataRecord30(const std::string& segnam, const std::string& docnum, int segnum, int psgnum,
                                int hlevel, const std::string& sdata) {
    return Fixed("EDI_DD", 10) + "100" + Fixed(docnum, 16) + Zeros(segnum, 6) + Fixed(segnam, 10) +
           Zeros(psgnum, 6) + Zeros(hlevel, 2) + "  " + Fixed(sdata, 1000);
}

// Segment data of the demo segments.
inline std::string HeaderData(const std::string& orderno, const std::string& date, const std::string& customer,
                              const std::string& currency, const std::string& remark) {
    return Fixed(orderno, 10) + Fixed(date, 8) + Fixed(customer, 10) + Fixed(currency, 5) + Fixed(remark, 40);
}
inline std::string ItemData(const std::string& itemno, const std::string& material, const std::string& quantity,
                            const std::string& unit, const std::string& price) {
    return Fixed(itemno, 6) + Fixed(material, 18) + Fixed(quantity, 15) + Fixed(unit, 3) + Fixed(price, 15);
}
inline std::string TextData(const std::string& textid, const std::string& line) {
    return Fixed(textid, 4) + Fixed(line, 70);
}

struct DemoItem {
    std::string itemno, material, quantity, unit, price;
    std::vector<std::string> texts;  // one Z1VKSUB each
};

struct DemoOrder {
    ControlFields control;
    std::string orderno, date = "20260312", customer = "C-100", currency = "EUR", remark;
    std::vector<DemoItem> items;

    std::string Control() const { return ControlRecord40(control); }
    // Header, then each item with its texts, numbered as SAP numbers them.
    std::vector<std::string> Data() const {
        std::vector<std::string> rows;
        int segnum = 0;
        rows.push_back(DataRecord40("Z2VKHDR000", control.docnum, ++segnum, 0, 2,
                                    HeaderData(orderno, date, customer, currency, remark)));
        for (const DemoItem& item : items) {
            const int parent = ++segnum;
            rows.push_back(DataRecord40("Z2VKITM000", control.docnum, parent, 0, 2,
                                        ItemData(item.itemno, item.material, item.quantity, item.unit, item.price)));
            for (const std::string& text : item.texts)
                rows.push_back(DataRecord40("Z2VKSUB000", control.docnum, ++segnum, parent, 3, TextData("0001", text)));
        }
        return rows;
    }
};

// An order with `items` items (no texts) and the given IDoc number.
inline DemoOrder SimpleOrder(long long number, int items = 1) {
    DemoOrder o;
    o.control.docnum = Zeros(number, 16);
    o.orderno = "45" + Zeros(number, 8);
    o.remark = "Order " + std::to_string(number);
    for (int i = 1; i <= items; ++i)
        o.items.push_back({Zeros(i * 10, 6), "VK-PART-" + std::to_string(i), std::to_string(i), "PC", "1.50", {}});
    return o;
}

}  // namespace velktest
