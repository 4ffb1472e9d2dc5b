#pragma once
// A registered server program against sapsim's gateway, and server functions for the tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crfcsapp.h"
#include "crfcsimp.h"
#include "crfctabl.h"
#include "crfctapp.h"
#include "sap_fixture.h"

namespace saptest {

inline constexpr const char* kProgram = "ZCLASSTEST";

// Z_ECHO: TEXT (C 20) comes back as ECHOTEXT, LINES (rows of 10) gets one row more. It can
// be cloned, and it notes the table each call received.
class EchoFunc : public CRfcServerFunc {
public:
    explicit EchoFunc(CSTR strName = "Z_ECHO") : CRfcServerFunc(strName) {
        auto* pText = new CRfcSimpleParam("TEXT", TYPC, 20);
        auto* pEcho = new CRfcSimpleParam("ECHOTEXT", TYPC, 20);
        auto* pLines = new CRfcTableParam("LINES", 10);
        Adopt(static_cast<CRfcImpExpParam*>(pText));
        Adopt(static_cast<CRfcImpExpParam*>(pEcho));
        Adopt(pLines);
        AddImport(*pText);
        AddExport(*pEcho);
        AddTable(*pLines);
    }
    EchoFunc(const EchoFunc& other) : CRfcServerFunc(other), onProcess(other.onProcess) {}
    CRfcServerFunc* clone() override { return new EchoFunc(*this); }

    void Process() override {
        onProcess();
        std::string text = static_cast<CSTR>(*static_cast<CRfcSimpleParam*>(Importing("TEXT"))->GetDataPtr());
        *static_cast<CRfcSimpleParam*>(Exporting("ECHOTEXT"))->GetDataPtr() = text.c_str();
        CRfcTableParam* pLines = Tables("LINES");
        {
            std::lock_guard lock(mutex);
            tablesSeen.push_back(pLines->GetHandle());
        }
        std::memcpy(pLines->AppendEmptyRow(), "ADDED     ", 10);
    }

    std::function<void()> onProcess = [] {};
    std::mutex mutex;
    std::vector<ITAB_H> tablesSeen;
};

// Tests wait a little in the idle hook: the listen loop would spin otherwise.
class TestServerApp : public CRfcTransServerApp {
public:
    using CRfcTransServerApp::CRfcTransServerApp;
    bool OnIdle() override {
        ++idles;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;  // Run goes on regardless
    }
    int OnCheckID(char* strTid) override {
        Note("check", strTid);
        return checkResult;
    }
    void OnCommit(char* strTid) override { Note("commit", strTid); }
    void OnRollBack(char* strTid) override { Note("rollback", strTid); }
    void OnConfirmID(char* strTid) override { Note("confirm", strTid); }

    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void Note(const std::string& what, const std::string& tid = "") {
        std::lock_guard lock(m_mutex);
        m_events.push_back(tid.empty() ? what : what + " " + tid);
    }

    std::atomic<int> idles{0};
    int checkResult = 0;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// A call of a function module with text values and tables of rows.
inline velk::rfc::Call CallOf(const std::string& function, std::vector<velk::rfc::Value> values = {},
                              std::vector<velk::rfc::Table> tables = {}, const std::string& tid = "") {
    velk::rfc::Call call;
    call.function = function;
    call.values = std::move(values);
    call.tables = std::move(tables);
    call.tid = tid;
    return call;
}

inline velk::rfc::Table Rows(const std::string& name, std::uint32_t width, const std::vector<std::string>& rows) {
    velk::rfc::Table t;
    t.name = name;
    t.width = width;
    for (const std::string& r : rows) t.AddRow(r);
    return t;
}

// Runs the application's listen loop on a thread until the gateway ends the registration.
class RunningServer {
public:
    RunningServer(CRfcServerApp& app, TestSap& sap) : m_sap(sap), m_thread([this, &app] {
        try {
            result = app.Run(0);
        } catch (...) {
            failed = true;
        }
    }) {}
    ~RunningServer() { Stop(); }
    // Cancels the registration and waits for Run to return.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_sap.Gateway().CancelRegistration(kProgram);
        m_thread.join();
    }
    std::atomic<int> result{-1};
    std::atomic<bool> failed{false};

private:
    TestSap& m_sap;
    std::thread m_thread;
};

}  // namespace saptest
