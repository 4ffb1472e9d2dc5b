#pragma once
// The argument and environment vectors that posix_spawn takes for a child of a test.
#include <map>
#include <string>
#include <vector>

namespace velktest {

class SpawnArgs {
public:
    // The arguments are `program` and then `args`. The environment is the test's own, less the service
    // manager's NOTIFY_SOCKET and INVOCATION_ID (a child must not report to the test's
    // manager), with each name of `env` set to its value in place of the inherited one.
    SpawnArgs(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
    // The vectors point into this object's strings.
    SpawnArgs(const SpawnArgs&) = delete;
    SpawnArgs& operator=(const SpawnArgs&) = delete;

    const std::string& Program() const { return m_args.front(); }
    char* const* Argv() const { return m_argv.data(); }
    char* const* Envp() const { return m_envp.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<std::string> m_env;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

}  // namespace velktest
