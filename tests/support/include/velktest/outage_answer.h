#pragma once
// What a protocol (a journal, a protocol file) must say after a service ended on a database
// outage and a later start of it connected: the last end on the outage (exit code 33 or 34) is
// followed by "Database <dsn> is connected again", written once.
#include <gtest/gtest.h>

#include <string>

namespace velktest {

inline testing::AssertionResult OutageAnswered(const std::string& protocol, const std::string& program,
                                               const std::string& dsn) {
    std::size_t lastEnd = std::string::npos;
    for (const char* code : {"33", "34"}) {
        const std::size_t at = protocol.rfind(program + " ends with exit code " + code + ": ");
        if (at != std::string::npos && (lastEnd == std::string::npos || at > lastEnd)) lastEnd = at;
    }
    if (lastEnd == std::string::npos) return testing::AssertionFailure() << "no end on the outage in:\n" << protocol;
    const std::string answer = "Database " + dsn + " is connected again";
    std::size_t answers = 0;
    for (std::size_t at = protocol.find(answer); at != std::string::npos; at = protocol.find(answer, at + 1)) ++answers;
    if (protocol.find(answer, lastEnd) == std::string::npos)
        return testing::AssertionFailure() << "'" << answer << "' does not follow the last end line:\n"
                                           << protocol.substr(lastEnd);
    if (answers != 1) return testing::AssertionFailure() << "'" << answer << "' " << answers << " times:\n" << protocol;
    return testing::AssertionSuccess();
}

}  // namespace velktest
