#pragma once
// The demo repository, loaded once per test process.
#include <string>

#include "sapsim/repository.h"
#include "velktest/tempdir.h"

namespace sapsimtest {

inline std::string DemoRepositoryPath() {
    return (velktest::SourceDir() / "demo" / "sapsim-repo.json").string();
}

inline const sapsim::Repository& Demo() {
    static const sapsim::Repository repo = sapsim::Repository::Load(DemoRepositoryPath());
    return repo;
}

}  // namespace sapsimtest
