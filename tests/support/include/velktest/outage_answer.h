#pragma once
// What a protocol (a journal, a protocol file) must say after a service ended on a database
// outage and a later start of it connected: the last end on the outage (exit code 33 or 34) is
// followed by "Database <dsn> is connected again", written once.
#include <gtest/gtest.h>

#include <string>

namespace velktest {

// "Database <dsn> is connected again" follows position `from` of the protocol (the line named
// `what`) and is written once in all.
inline testing::AssertionResult AnswerFollows(const std::string& protocol, std::size_t from, const char* what,
                                              const std::string& dsn) {
    const std::string answer = "Database " + dsn + " is connected again";
    std::size_t answers = 0;
    for (std::size_t at = protocol.find(answer); at != std::string::npos; at = protocol.find(answer, at + 1)) ++answers;
    if (protocol.find(answer, from) == std::string::npos)
        return testing::AssertionFailure() << "'" << answer << "' does not follow the " << what << ":\n"
                                           << protocol.substr(from);
    if (answers != 1) return testing::AssertionFailure() << "'" << answer << "' " << answers << " times:\n" << protocol;
    return testing::AssertionSuccess();
}

inline testing::AssertionResult OutageAnswered(const std::string& protocol, const std::string& program,
                                               const std::string& dsn) {
    std::size_t lastEnd = std::string::npos;
    for (const char* code : {"33", "34"}) {
        const std::size_t at = protocol.rfind(program + " ends with exit code " + code + ": ");
        if (at != std::string::npos && (lastEnd == std::string::npos || at > lastEnd)) lastEnd = at;
    }
    if (lastEnd == std::string::npos) return testing::AssertionFailure() << "no end on the outage in:\n" << protocol;
    return AnswerFollows(protocol, lastEnd, "last end line", dsn);
}

// At any DEBUGLEVEL, also where the end line is not written (0 writes only A lines): the
// protocol's last failure line (level A or E) is followed by "Database <dsn> is connected
// again", written once. For a run whose outage is the last failure it meets.
inline testing::AssertionResult LastFailureAnswered(const std::string& protocol, const std::string& dsn) {
    auto isFailure = [&](std::size_t at) {
        if (at + 16 > protocol.size() || (protocol[at] != 'A' && protocol[at] != 'E') || protocol[at + 15] != ' ')
            return false;
        for (std::size_t i = at + 1; i < at + 15; ++i)
            if (protocol[i] < '0' || protocol[i] > '9') return false;
        return true;
    };
    std::size_t lastFailure = std::string::npos;
    for (std::size_t at = 0; at < protocol.size();) {
        if (isFailure(at)) lastFailure = at;
        const std::size_t end = protocol.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (lastFailure == std::string::npos) return testing::AssertionFailure() << "no failure line in:\n" << protocol;
    return AnswerFollows(protocol, lastFailure, "last failure line", dsn);
}

}  // namespace velktest
