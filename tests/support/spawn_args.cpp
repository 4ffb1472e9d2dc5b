/*
 * Builds the argument and environment strings for a child, then the null-terminated pointer arrays
 * over them.
 */
#include "velktest/spawn_args.h"

extern char** environ;

namespace velktest {

SpawnArgs::SpawnArgs(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env)
    : m_args{program} {
    m_args.insert(m_args.end(), args.begin(), args.end());
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        if (env.count(key) || key == "NOTIFY_SOCKET" || key == "INVOCATION_ID") continue;
        m_env.push_back(kv);
    }
    for (const auto& [k, v] : env) m_env.push_back(k + "=" + v);
    // Pointers are taken only after both string vectors are complete, since growing a vector could
    // move the strings and their characters.
    for (std::string& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    for (std::string& e : m_env) m_envp.push_back(e.data());
    m_envp.push_back(nullptr);
}

}  // namespace velktest
