#pragma once

// The tagged tree form that toml_oracle.py compares against, made from our own
// value model.

#include <string>

#include "qem_common/config/toml_form.hpp"

namespace config_test {

std::string tagged_json(const qem_common::config::TomlTable& document);

// Writes `text` and the expected tree of `document` to files under `dir` and asks
// tomllib whether the text parses to exactly that data. Returns "" when it does,
// else the oracle's report.
std::string tomllib_mismatch(const std::string& dir, const std::string& text,
                             const qem_common::config::TomlTable& document);

}  // namespace config_test
