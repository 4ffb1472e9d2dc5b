// Every test of the build carries a CTest timeout, so a test that hangs ends with a failure
// instead of holding a plain `ctest` for its default of 1,500 seconds.
#include "velktest/command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

TEST(TestProperties, EveryTestOfTheBuildHasATimeout) {
    const velktest::CommandResult listed = velktest::RunCommand(std::string("'") + VELK_CTEST_COMMAND +
                                                                "' --test-dir '" + VELK_BINARY_DIR +
                                                                "' --show-only=json-v1 2>/dev/null");
    ASSERT_EQ(listed.status, 0) << listed.output;
    const nlohmann::json tests = nlohmann::json::parse(listed.output).at("tests");
    ASSERT_GT(tests.size(), 1u);
    std::string without;
    for (const nlohmann::json& test : tests) {
        double timeout = 0;
        for (const nlohmann::json& property : test.value("properties", nlohmann::json::array()))
            if (property.at("name") == "TIMEOUT") timeout = property.at("value").get<double>();
        if (timeout <= 0) without += "\n  " + test.at("name").get<std::string>();
    }
    EXPECT_EQ(without, "") << "tests without a timeout:";
}
